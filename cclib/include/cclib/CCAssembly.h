// The component assembly: the feature context (FeatureName, FeatureVersion, ContextName) of a
// module or COM object and, read from the feature's list file, its dependency table: the COM
// components and DLL modules this module may use in this context. Components are created by
// version-independent ProgID and get the context through IComponentInit; modules are loaded by
// name and get it through their DllInitialize export.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <string_view>

#include "cclib/CCHandle.h"
#include "cclib/CCLibRevision.h"
#include "platform/com/guid.h"
#include "platform/com/unknown.h"
#include "platform/critical_section.h"
#include "platform/module.h"
#include "platform/types.h"

struct IXMLDOMNode;

// One dependency of the table. `path` is the component root, name, version and name joined as
// folders.
struct AssemblyIdentity {
  std::string name;
  std::string version;
  std::string progID;
  std::string versionIndependentProgID;
  std::string path;
};

// Keys compare without case (ASCII letters fold).
struct CCNoCaseLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

using AssemblyIdentityMap = std::map<std::string, AssemblyIdentity, CCNoCaseLess>;

// The export every module that holds the assembly offers, resolved by name. The texts are 8-bit
// in every build; only the result's byte is tested.
using PFN_DLLINITIALIZE = bool (*)(const char* szFeatureName, const char* szFeatureVersion,
                                   const char* szContextName);
using PFN_DLLUNINITIALIZE = bool (*)();

class CCAssembly {
 public:
  // Feature names and versions are 1 to 64 of [A-Za-z0-9._-]: they become a file name.
  static constexpr std::size_t kMaxFeatureToken = 64;
  // The texts of the context are kept in buffers of MAX_PATH characters.
  static constexpr std::size_t kMaxText = MAX_PATH - 1;
  // How long DllInitialize waits for another thread's DllInitialize to DllUninitialize span of
  // the same module before it gives up.
  static constexpr DWORD kDefaultModuleMutexTimeout = 30000;

  explicit CCAssembly(CCLibRevision revision = CCLibRevision::kStandard);
  // A new object of the same revision, initialised with the other object's context.
  explicit CCAssembly(const CCAssembly& other);
  ~CCAssembly();
  CCAssembly& operator=(const CCAssembly&) = delete;

  // ---- Initialisation. Each reports by its result and a trace line.

  // InitializeCommon, then InitializeFeature with the texts.
  bool Initialize(const char* szFeatureName, const char* szFeatureVersion,
                  const char* szContextName);
  // The context from the module's configuration file (module path + ".config.xml").
  bool Initialize();
  // For the module's DllInitialize export: InitializeCommon, then the per-process module mutex
  // (held until DllUninitialize on this thread), then InitializeFeature. False, with the mutex
  // not held, when any step fails.
  bool DllInitialize(const char* szFeatureName, const char* szFeatureVersion,
                     const char* szContextName);
  // Releases the module mutex; true.
  bool DllUninitialize();

  bool InitializeCommon();
  bool InitializeFeature(const char* szFeatureName, const char* szFeatureVersion,
                         const char* szContextName);
  bool InitializeFileNames();
  bool InitializeFileVersion();
  bool InitializeDependencyTablesPath();
  bool InitializeFeatureList();

  // The module whose code holds this copy of the library (an executable or a shared module).
  HMODULE GetModuleHandleRaw() const;

  // The per-process module mutex "CCAssembly_PID_<pid>_<file name>_<file version>": opened or
  // created once, then waited for up to the module mutex time-out. True when this thread holds
  // it (also when a thread that held it ended without releasing it).
  bool CriticalEnter();
  // One release of the module mutex; on the thread that entered.
  void CriticalLeave();
  void SetModuleMutexTimeout(DWORD milliseconds) { m_dwModuleMutexTimeout = milliseconds; }
  std::string GetModuleMutexName() const;

  // ---- The context and the table.

  // Copy the text into a buffer of MAX_PATH characters when the pointer is not null.
  void GetFeatureName(char* szFeatureName) const;
  void GetFeatureVersion(char* szFeatureVersion) const;
  void GetContextName(char* szContextName) const;

  // The record of a version-independent ProgID (first) or a DLL name; false when either
  // argument is null or the key is in neither map.
  bool GetAssemblyIdentity(const char* szViProgIdOrName, AssemblyIdentity* pAssemblyIdentity) const;
  const AssemblyIdentityMap& GetAssemblyIdentityMapCOM() const { return m_mapCOM; }
  const AssemblyIdentityMap& GetAssemblyIdentityMapWin32() const { return m_mapWin32; }

  // ---- Creation and loading through the table.

  // The CLSID of the versioned ProgID that the table gives for a version-independent one:
  // E_FAIL when not initialised, CLASS_E_CLASSNOTAVAILABLE when the table has no such entry,
  // else the system's answer.
  HRESULT CLSIDFromProgID(const char* szProgID, CLSID* pclsid) const;
  // Creates the component and hands it this object's context through IComponentInit. A failure
  // of the system's creation or of the query for `riid` leaves *ppv null. When the component
  // then refuses the context (no IComponentInit, or its flag stays 0), the result is that
  // failure (E_UNEXPECTED for a refusal reported with success) and *ppv still holds the usable
  // object, which the caller releases.
  HRESULT CoCreateInstance(const char* szProgID, void** ppv, IUnknown* pUnkOuter,
                           DWORD dwClsContext, REFIID riid) const;
  template <class Interface>
  HRESULT CoCreateInstance(const char* szProgID, Interface** pp, IUnknown* pUnkOuter,
                           DWORD dwClsContext) const {
    return CoCreateInstance(szProgID, reinterpret_cast<void**>(pp), pUnkOuter, dwClsContext,
                            platform::com::IidOf<Interface>());
  }
  // Loads a DLL of the table and calls its DllInitialize with this object's context. A module
  // without the export is loaded all the same; one whose DllInitialize fails is freed again.
  HMODULE LoadModule(const char* szName) const;
  // DllUninitialize of the module when it has one, then frees it.
  static bool UnloadModule(HMODULE hModule);

  // ---- State, for the module's own code and for tests.

  bool IsInitialized() const { return m_bInitialized.load(std::memory_order_acquire); }
  CCLibRevision GetRevision() const { return m_revision; }
  const std::string& GetModulePath() const { return m_szModulePath; }
  const std::string& GetConfigFile() const { return m_szConfigFile; }
  const std::string& GetDependencyTables() const { return m_szDependencyTables; }
  const std::string& FeatureName() const { return m_szFeatureName; }
  const std::string& FeatureVersion() const { return m_szFeatureVersion; }
  const std::string& ContextName() const { return m_szContextName; }
  const std::string& GetModuleFileName() const { return m_szModuleFileName; }
  const std::string& GetFileVersion() const { return m_szFileVersion; }
  const std::string& GetComponentRoot() const { return m_szComponentRoot; }
  // The feature list file of the stored name and version; empty when they are not valid.
  std::string GetFeatureListPath() const;

  // Whether a feature name or version may be used: 1 to 64 of [A-Za-z0-9._-].
  static bool IsValidFeatureToken(const char* szText);

 private:
  class Lock;

  bool Traces() const { return m_revision != CCLibRevision::kEncoder; }
  void Trace(DWORD level, const char* function, const char* kind, const char* text,
             const char* format, ...) const __attribute__((format(printf, 6, 7)));
  bool InitializeFromConfigFile();
  void ReadComponentRoot(IXMLDOMNode* feature);
  void ReadDependencies(IXMLDOMNode* own);
  void AddDependency(AssemblyIdentity identity);

  CCLibRevision m_revision;
  std::atomic<bool> m_bInitialized{false};
  std::string m_szModulePath;
  std::string m_szConfigFile;
  std::string m_szDependencyTables;
  std::string m_szFeatureName;
  std::string m_szFeatureVersion;
  std::string m_szContextName;
  std::string m_szModuleFileName;
  std::string m_szFileVersion;
  std::string m_szComponentRoot;
  AssemblyIdentityMap m_mapWin32;
  AssemblyIdentityMap m_mapCOM;
  mutable CRITICAL_SECTION m_csLock;
  CCHandle m_hProcessMutex;
  DWORD m_dwModuleMutexTimeout = kDefaultModuleMutexTimeout;
};
