// CCAssembly: construction, the initialisation steps, the module mutex and the reading of the
// configuration and feature list files.
#include "cclib/CCAssembly.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "assembly_text.h"
#include "assembly_xml.h"
#include "cclib/CCRegistryKey.h"
#include "platform/environment.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/version.h"
#include "trace/CCVeskTrace.h"

namespace {

using cclib::detail::AttributeOf;
using cclib::detail::ComPtr;
using cclib::detail::XPathLiteral;

// Parent key of two values, DependencyTables and ComponentRoot. Both are read from
// HKEY_LOCAL_MACHINE with query access only.
constexpr const char* kCommonKey = "SOFTWARE\\Norvane\\Common";

// Its address lies in the code of the module that holds this copy of the library.
void AnchorInThisModule() {}

// The size of out is not passed, so the caller must supply room for kMaxText characters and the
// terminator. The extra byte in the copy is that terminator. A null out is ignored.
void CopyOut(const std::string& text, char* out) {
  if (out == nullptr)
    return;
  std::string cut = cclib::detail::CutText(text, CCAssembly::kMaxText);
  std::memcpy(out, cut.c_str(), cut.size() + 1);
}

// Lets a null argument reach a %s format or strlen as an empty string.
const char* OrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

// m_csLock held for one scope.
class CCAssembly::Lock {
 public:
  // Holds a reference, so the section must outlive the guard. Methods that wait for the module
  // mutex end this scope first.
  explicit Lock(CRITICAL_SECTION& section) : section_(section) { EnterCriticalSection(&section_); }
  ~Lock() { LeaveCriticalSection(&section_); }
  // A copy would leave the section a second time on destruction, though it was entered once.
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  CRITICAL_SECTION& section_;
};

// Folding both sides makes "Foo.Bar" and "foo.bar" equivalent, since neither is less than the
// other. A map ordered by this keeps them as one key.
bool CCNoCaseLess::operator()(std::string_view a, std::string_view b) const {
  return platform::FoldCase(a) < platform::FoldCase(b);
}

// The arguments follow printf rules, so each must match its format exactly: hence the casts at the
// call sites. They are evaluated even when tracing is off; only the formatting is skipped.
void CCAssembly::Trace(DWORD level, const char* function, const char* kind, const char* text,
                       const char* format, ...) const {
  if (!Traces() || !gg_trace.IsEnabled())
    return;
  va_list args;
  va_start(args, format);
  gg_trace.VTrace(level, function, kind, text, format, args);
  va_end(args);
}

// Sets up only the revision and the lock. Paths, version and dependencies stay unread until
// Initialize or DllInitialize runs. The revision is passed on when XML documents are created and
// decides whether some failures are traced.
CCAssembly::CCAssembly(CCLibRevision revision) : m_revision(revision) {
  InitializeCriticalSection(&m_csLock);
  Trace(5, "CCAssembly::CCAssembly", "Internal", "An instance of CCAssembly has been constructed",
        "");
}

// Copies the revision and the three names, then builds everything else afresh by reading the
// registry and the files again. The mutex handle is not shared: the copy opens its own on its
// first CriticalEnter. A source without names gives empty ones, which InitializeFeature refuses,
// so no feature list is read for the copy.
CCAssembly::CCAssembly(const CCAssembly& other) : m_revision(other.m_revision) {
  InitializeCriticalSection(&m_csLock);
  Trace(5, "CCAssembly::CCAssembly", "Enter", "An instance of CCAssembly is being created.", "");
  std::string name;
  std::string version;
  std::string context;
  {
    // The source's lock covers just the copying of the strings. It is released before Initialize
    // takes this object's lock, so the two are not held together and two objects copied from each
    // other cannot deadlock here.
    Lock lock(other.m_csLock);
    name = other.m_szFeatureName;
    version = other.m_szFeatureVersion;
    context = other.m_szContextName;
  }
  Initialize(name.c_str(), version.c_str(), context.c_str());
  Trace(5, "CCAssembly::CCAssembly", "Leave", "An instance of CCAssembly has been created.", "");
}

CCAssembly::~CCAssembly() {
  // Drops the handle without calling ReleaseMutex. A hold gained by a successful DllInitialize has
  // to be given back through DllUninitialize before the object goes.
  m_hProcessMutex.Reset();
  DeleteCriticalSection(&m_csLock);
  Trace(5, "CCAssembly::~CCAssembly", "Internal", "An instance of CCAssembly has been destructed",
        "");
}

// Runs both steps under one hold of m_csLock and without the module mutex, unlike DllInitialize.
// InitializeCommon must come first: the feature step needs the tables folder, module file name and
// file version it stores. If it fails, the names passed in are not even checked.
bool CCAssembly::Initialize(const char* szFeatureName, const char* szFeatureVersion,
                            const char* szContextName) {
  static constexpr const char* kFn = "CCAssembly::Initialize";
  Trace(5, kFn, "Enter", "Method Initialize has been called",
        "szFeatureName: %s szFeatureVersion: %s szContextName: %s", OrEmpty(szFeatureName),
        OrEmpty(szFeatureVersion), OrEmpty(szContextName));
  bool result = false;
  {
    Lock lock(m_csLock);
    result =
        InitializeCommon() && InitializeFeature(szFeatureName, szFeatureVersion, szContextName);
  }
  Trace(5, kFn, "Leave", "Method Initialize has been called", "bReturn: %d", result ? 1 : 0);
  return result;
}

// Takes the names from the module's configuration file instead of from the caller.
// InitializeCommon has to succeed first because it sets the path of that file.
bool CCAssembly::Initialize() {
  static constexpr const char* kFn = "CCAssembly::Initialize";
  Trace(5, kFn, "Enter", "Method Initialize has been called", "");
  bool result = false;
  {
    Lock lock(m_csLock);
    result = InitializeCommon() && InitializeFromConfigFile();
  }
  Trace(5, kFn, "Leave", "Method Initialize has been called", "bReturn: %d", result ? 1 : 0);
  return result;
}

// The caller holds m_csLock and has run InitializeCommon. A file that cannot be loaded ends the
// initialisation here, before any stored name changes.
bool CCAssembly::InitializeFromConfigFile() {
  static constexpr const char* kFn = "CCAssembly::Initialize";
  ComPtr<IXMLDOMDocument> document;
  HRESULT hr = cclib::detail::CreateDocument(m_revision, document);
  if (FAILED(hr)) {
    Trace(1, kFn, "Internal", "Failed to create MSXML2.Dom object to parse XML.",
          "hr: 0x%08X, '%s'", static_cast<unsigned>(hr), m_szConfigFile.c_str());
    return false;
  }
  cclib::detail::XmlLoadError error;
  if (!cclib::detail::LoadDocument(document.Get(), m_szConfigFile, error)) {
    Trace(1, kFn, "Internal", "xmlDoc->load failed", "path='%s', Line=%d, Col=%d, reason='%s'",
          m_szConfigFile.c_str(), static_cast<int>(error.line), static_cast<int>(error.column),
          error.reason.c_str());
    return false;
  }
  // The key goes between double quotes unescaped, so it must not contain one. For FeatureName the
  // query is //configuration/appSettings/add[@key = "FeatureName"], and the value attribute of
  // that node is the result.
  auto setting = [&](const char* key) {
    std::string xpath = std::string("//configuration/appSettings/add[@key = \"") + key + "\"]";
    return AttributeOf(cclib::detail::SelectSingleNode(document.Get(), xpath).Get(), "value");
  };
  std::string name = setting("FeatureName");
  std::string version = setting("FeatureVersion");
  std::string context = setting("ContextName");
  Trace(6, kFn, "Internal", "Initialization from configuration file",
        "szFeatureName: %s szFeatureVersion: %s szContextName: %s", name.c_str(), version.c_str(),
        context.c_str());
  // The values get the same checks as names passed by a caller: an empty name or version is
  // refused, while an empty context is accepted.
  return InitializeFeature(name.c_str(), version.c_str(), context.c_str());
}

// On success the calling thread leaves here still owning the module mutex, and keeps it until
// DllUninitialize. On failure it owns nothing. This serialises objects in the process that have
// the same module file name and version.
bool CCAssembly::DllInitialize(const char* szFeatureName, const char* szFeatureVersion,
                               const char* szContextName) {
  static constexpr const char* kFn = "CCAssembly::DllInitialize";
  Trace(5, kFn, "Enter", "Method DllInitialize has been called",
        "szFeatureName: %s szFeatureVersion: %s szContextName: %s", OrEmpty(szFeatureName),
        OrEmpty(szFeatureVersion), OrEmpty(szContextName));
  bool result = false;
  bool common = false;
  {
    Lock lock(m_csLock);
    // Must precede CriticalEnter, because the mutex name is made from the module file name and
    // file version found here.
    common = InitializeCommon();
  }
  // The module mutex is never waited for with m_csLock held: its owner may need the lock.
  if (common && CriticalEnter()) {
    {
      // The order is module mutex first, then m_csLock. Taking them the other way round in another
      // method could deadlock with this one.
      Lock lock(m_csLock);
      result = InitializeFeature(szFeatureName, szFeatureVersion, szContextName);
    }
    // A module whose initialisation failed is freed without DllUninitialize: its hold must not
    // outlive it.
    if (!result)
      CriticalLeave();
  }
  Trace(5, kFn, "Leave", "Method DllInitialize has been called", "bReturn: %d", result ? 1 : 0);
  return result;
}

// Reports true even if the mutex could not be released; that failure shows only in the trace. It
// must run on the thread that called DllInitialize, since Windows lets only the owning thread
// release a mutex.
bool CCAssembly::DllUninitialize() {
  Trace(5, "CCAssembly::DllUninitialize", "Enter", "Method DllUninitialize has been called", "");
  CriticalLeave();
  Trace(5, "CCAssembly::DllUninitialize", "Leave", "Method DllUninitialize has been called",
        "bReturn: %d", 1);
  return true;
}

// Stops at the first step that fails. File names come before the file version, which is read from
// m_szModulePath. The caller holds m_csLock.
bool CCAssembly::InitializeCommon() {
  static constexpr const char* kFn = "CCAssembly::InitializeCommon";
  Trace(5, kFn, "Enter", "Method InitializeCommon has been called", "");
  // Affects tracing alone: the newer revision adds a line naming the failed step, and the result
  // is the same for both.
  bool newer = m_revision == CCLibRevision::kNewer;
  bool result = false;
  if (!InitializeFileNames()) {
    if (newer)
      Trace(1, kFn, "Internal", "InitializeFileNames failed", "");
  } else if (!InitializeFileVersion()) {
    if (newer)
      Trace(1, kFn, "Internal", "InitializeFileVersion failed", "");
  } else if (!InitializeDependencyTablesPath()) {
    if (newer)
      Trace(1, kFn, "Internal", "InitializeDependencyTablesPath failed", "");
  } else {
    result = true;
  }
  Trace(5, kFn, "Leave", "Method InitializeCommon has been called", "bReturn: %d", result ? 1 : 0);
  return result;
}

// The caller holds m_csLock and has run InitializeCommon. Null or malformed names and versions are
// refused; a null context counts as empty.
bool CCAssembly::InitializeFeature(const char* szFeatureName, const char* szFeatureVersion,
                                   const char* szContextName) {
  static constexpr const char* kFn = "CCAssembly::InitializeFeature";
  Trace(5, kFn, "Enter", "Method InitializeFeature has been called",
        "szFeatureName: %s szFeatureVersion: %s szContextName: %s", OrEmpty(szFeatureName),
        OrEmpty(szFeatureVersion), OrEmpty(szContextName));
  bool result = false;
  // The name and version become a file name and, like the context, XPath literals: a context
  // that does not fit is refused before anything stored changes.
  if (!IsValidFeatureToken(szFeatureName) || !IsValidFeatureToken(szFeatureVersion)) {
    Trace(1, kFn, "Internal", "Invalid feature name or version",
          "allowed: 1 to %u of [A-Za-z0-9._-]", static_cast<unsigned>(kMaxFeatureToken));
  } else if (std::strlen(OrEmpty(szContextName)) > kMaxText) {
    // szContextName cannot be null here: OrEmpty would have turned it into a text of length 0,
    // which does not exceed kMaxText.
    Trace(1, kFn, "Internal", "Context name too long", "length: %u",
          static_cast<unsigned>(std::strlen(szContextName)));
  } else {
    // Stored before the list is read, because GetFeatureListPath and the XPath queries take them
    // from the members. They stay stored if reading the list then fails.
    m_szFeatureName = szFeatureName;
    m_szFeatureVersion = szFeatureVersion;
    m_szContextName = OrEmpty(szContextName);
    result = InitializeFeatureList();
    // Set last and with release order, so a thread that sees the flag through an acquire load also
    // sees the names and maps written before it.
    if (result)
      m_bInitialized.store(true, std::memory_order_release);
  }
  Trace(5, kFn, "Leave", "Method InitializeFeature has been called", "bReturn: %d", result ? 1 : 0);
  return result;
}

// Finds the module through an address in its own code. GetModuleHandle with a null name would
// return the executable of the process, even when this library is linked into a DLL.
HMODULE CCAssembly::GetModuleHandleRaw() const {
  return platform::ModuleOfAddress(reinterpret_cast<const void*>(&AnchorInThisModule));
}

bool CCAssembly::InitializeFileNames() {
  static constexpr const char* kFn = "CCAssembly::InitializeFileNames";
  Trace(5, kFn, "Enter", "Method InitializeFileName has been called", "");
  bool result = false;
  char path[MAX_PATH] = {};
  HMODULE module = GetModuleHandleRaw();
  // GetModuleFileNameA returns 0 on failure and the buffer size when the path was cut, so a usable
  // length runs from 1 to MAX_PATH - 1.
  DWORD length = module != nullptr ? GetModuleFileNameA(module, path, MAX_PATH) : 0;
  // Gives the trace below a meaningful code when the module lookup failed without setting one.
  if (module == nullptr && GetLastError() == ERROR_SUCCESS)
    SetLastError(ERROR_MOD_NOT_FOUND);
  // A path cut to the buffer would name another file.
  if (length == 0 || length >= MAX_PATH) {
    Trace(1, kFn, "Internal", "GetModuleFileName failed", "LastErr=0x%8.8lx",
          static_cast<unsigned long>(GetLastError()));
  } else {
    m_szModulePath.assign(path, length);
    // Appended to the full file name, extension included: C:\app\foo.dll gives
    // C:\app\foo.dll.config.xml. Whether that file exists is not checked here, as only Initialize
    // without arguments reads it.
    m_szConfigFile = m_szModulePath + ".config.xml";
    std::error_code error;
    std::filesystem::path file(m_szModulePath);
    // This overload reports through error instead of throwing. A file that is simply absent leaves
    // error clear, so ERROR_FILE_NOT_FOUND is supplied for that case.
    if (!std::filesystem::exists(file, error)) {
      SetLastError(error ? platform::Win32ErrorFromErrno(error.value()) : ERROR_FILE_NOT_FOUND);
      Trace(1, kFn, "Internal", "::FindFirstFile failed", "LastErr=0x%8.8lx",
            static_cast<unsigned long>(GetLastError()));
    } else {
      // The name without its folder but with its extension. It must match the name of an
      // assemblyIdentity in the feature list, and it is also part of the mutex name.
      m_szModuleFileName = file.filename().string();
      result = true;
    }
  }
  Trace(5, kFn, "Leave", "Method InitializeFileName has been called", "bReturn: %d",
        result ? 1 : 0);
  return result;
}

bool CCAssembly::InitializeFileVersion() {
  static constexpr const char* kFn = "CCAssembly::InitializeFileVersion";
  Trace(5, kFn, "Enter", "Method InitializeFileVersion has been called", "");
  bool result = false;
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeA(m_szModulePath.c_str(), &handle);
  std::vector<char> block(size);
  // A size of 0 means no version resource could be read. The test comes first, so the empty block
  // is never passed to GetFileVersionInfoA.
  if (size == 0 ||
      GetFileVersionInfoA(m_szModulePath.c_str(), handle, size, block.data()) == FALSE) {
    Trace(1, kFn, "Internal", "GetFileVersionInfo failed", "LastErr=0x%8.8lx",
          static_cast<unsigned long>(GetLastError()));
  } else {
    // The default string table, used if the module has no translation entry of at least two WORDs.
    // The longest text built here takes 16 + 8 + 1 characters, then 11 for FileVersion: 36 and a
    // terminator, within 64.
    char sub_block[64] = "\\StringFileInfo\\040904b0\\";
    LPVOID translation = nullptr;
    UINT translation_length = 0;
    if (VerQueryValueA(block.data(), "\\VarFileInfo\\Translation", &translation,
                       &translation_length) != FALSE &&
        translation_length >= 2 * sizeof(WORD)) {
      WORD pair[2] = {};
      // Copied out because the pointer leads into a raw byte block. Only the first pair is used,
      // even if the module lists several; the pair 0x0409, 0x04b0 gives \StringFileInfo\040904b0\.
      std::memcpy(pair, translation, sizeof pair);
      std::snprintf(sub_block, sizeof sub_block, "\\StringFileInfo\\%04x%04x\\", pair[0], pair[1]);
    }
    // strncat's limit excludes the terminator, hence the - 1. With 25 characters already present,
    // 64 - 25 - 1 leaves 38, and 11 are needed.
    std::strncat(sub_block, "FileVersion", sizeof sub_block - std::strlen(sub_block) - 1);
    LPVOID text = nullptr;
    UINT text_length = 0;
    if (VerQueryValueA(block.data(), sub_block, &text, &text_length) == FALSE || text == nullptr) {
      Trace(1, kFn, "Internal", "VerQueryValue failed", "SubBlock: %s", sub_block);
    } else {
      // text points into block, which is freed on return, so the member takes its own copy. The
      // stored text is later compared with the version attribute in the feature list as a string,
      // not number by number.
      m_szFileVersion = cclib::detail::CutText(static_cast<const char*>(text), kMaxText);
      result = true;
    }
  }
  Trace(5, kFn, "Leave", "Method InitializeFileVersion has been called", "bReturn: %d",
        result ? 1 : 0);
  return result;
}

// A missing key or value here fails the whole initialisation, unlike ComponentRoot, because
// without this folder no feature list can be found.
bool CCAssembly::InitializeDependencyTablesPath() {
  static constexpr const char* kFn = "CCAssembly::InitializeDependencyTablesPath";
  Trace(5, kFn, "Enter", "Method InitializeDependencyTablesPath has been called", "");
  bool result = false;
  LONG opened = ERROR_SUCCESS;
  CCRegistryKey key(HKEY_LOCAL_MACHINE, kCommonKey, KEY_QUERY_VALUE, &opened);
  if (!key.IsOpen()) {
    Trace(1, kFn, "Internal", "Error opening the registry key", "Error: %d",
          static_cast<int>(opened));
  } else {
    char buffer[MAX_PATH] = {};
    DWORD size = sizeof buffer;
    LONG read = RegKeyQueryString(key.GetHandle(), "DependencyTables", buffer, &size);
    if (read != ERROR_SUCCESS) {
      Trace(1, kFn, "Internal", "Error reading DependencyTables", "Error: %d",
            static_cast<int>(read));
    } else {
      // The value may contain environment variables, which are expanded once, now. Later changes
      // to the environment have no effect until the next initialisation.
      m_szDependencyTables = platform::ExpandEnvironment(buffer);
      result = true;
    }
  }
  Trace(5, kFn, "Leave", "Method InitializeDependencyTablesPath has been called", "bReturn: %d",
        result ? 1 : 0);
  return result;
}

// Name Billing and version 1.2 give Billing_1.2.xml in the tables folder. The tokens are checked
// again because they become part of a file name; an empty result tells the caller that they are
// unset or invalid.
std::string CCAssembly::GetFeatureListPath() const {
  if (!cclib::detail::IsFeatureToken(m_szFeatureName, kMaxFeatureToken) ||
      !cclib::detail::IsFeatureToken(m_szFeatureVersion, kMaxFeatureToken)) {
    return {};
  }
  return cclib::detail::JoinPath(m_szDependencyTables,
                                 m_szFeatureName + "_" + m_szFeatureVersion + ".xml");
}

// An entry counts as COM only if it has both program IDs, and is then keyed by the
// version-independent one. With one or neither it goes to the Win32 map under its name.
void CCAssembly::AddDependency(AssemblyIdentity identity) {
  // Overwritten whole, key included: names that differ only in case are one entry, the later.
  AssemblyIdentityMap& map = !identity.progID.empty() && !identity.versionIndependentProgID.empty()
                                 ? m_mapCOM
                                 : m_mapWin32;
  // A separate copy, since identity is moved into the map together with it.
  std::string key = &map == &m_mapCOM ? identity.versionIndependentProgID : identity.name;
  map.erase(key);
  map.emplace(std::move(key), std::move(identity));
}

// Must run before ReadDependencies, which builds each path from m_szComponentRoot. Failure to read
// the registry does not stop the initialisation.
void CCAssembly::ReadComponentRoot(IXMLDOMNode* feature) {
  static constexpr const char* kFn = "CCAssembly::InitializeFeatureList";
  // The registry's root, unless the feature names its own. An unreadable value leaves the
  // earlier root.
  LONG opened = ERROR_SUCCESS;
  CCRegistryKey key(HKEY_LOCAL_MACHINE, kCommonKey, KEY_QUERY_VALUE, &opened);
  char buffer[MAX_PATH] = {};
  DWORD size = sizeof buffer;
  // If the key did not open, its error stands in for the read result, so one test below covers
  // both failures.
  LONG read =
      key.IsOpen() ? RegKeyQueryString(key.GetHandle(), "ComponentRoot", buffer, &size) : opened;
  if (read == ERROR_SUCCESS) {
    m_szComponentRoot = platform::ExpandEnvironment(buffer);
  } else if (m_revision == CCLibRevision::kNewer) {
    Trace(2, kFn, "Internal", "Error accessing registry for getting GAC root", "Error: %d",
          static_cast<int>(read));
  }
  // Applied after the registry value, so a non-empty attribute wins.
  std::string root_folder = AttributeOf(feature, "rootFolder");
  if (!root_folder.empty()) {
    m_szComponentRoot =
        cclib::detail::WithoutTrailingSeparator(platform::ExpandEnvironment(root_folder));
  }
}

// own is this module's assemblyIdentity node, and the query is relative to it, so dependencies of
// other modules are not picked up. A bad entry is skipped and the rest are still read.
void CCAssembly::ReadDependencies(IXMLDOMNode* own) {
  static constexpr const char* kFn = "CCAssembly::InitializeFeatureList";
  using cclib::detail::JoinPath;
  for (const ComPtr<IXMLDOMNode>& node :
       cclib::detail::SelectNodes(own, "dependencies/assemblyIdentity")) {
    AssemblyIdentity identity;
    identity.name = AttributeOf(node.Get(), "name");
    identity.version = AttributeOf(node.Get(), "version");
    identity.progID = AttributeOf(node.Get(), "progID");
    identity.versionIndependentProgID = AttributeOf(node.Get(), "versionIndependentProgID");
    // The name and version are folders of the path: neither may lead out of the root.
    if (!cclib::detail::IsPathComponent(identity.name) ||
        !cclib::detail::IsPathComponent(identity.version)) {
      Trace(1, kFn, "Internal", "Dependency skipped: name or version is no folder name",
            "name %s, version %s", identity.name.c_str(), identity.version.c_str());
      continue;
    }
    // The name occurs twice, as folder and as file: root D:\comp, name foo.dll and version 1.0
    // give D:\comp\foo.dll\1.0\foo.dll. The file is not checked for existence.
    identity.path = JoinPath(JoinPath(JoinPath(m_szComponentRoot, identity.name), identity.version),
                             identity.name);
    if (!identity.progID.empty() && !identity.versionIndependentProgID.empty()) {
      Trace(6, kFn, "Internal", "Com entry found",
            "caller %s V%s: name %s, version %s, progId %s, viProgId %s",
            m_szModuleFileName.c_str(), m_szFileVersion.c_str(), identity.name.c_str(),
            identity.version.c_str(), identity.progID.c_str(),
            identity.versionIndependentProgID.c_str());
    } else {
      Trace(6, kFn, "Internal", "Win32 dll entry found", "caller %s V%s: name %s, version %s",
            m_szModuleFileName.c_str(), m_szFileVersion.c_str(), identity.name.c_str(),
            identity.version.c_str());
    }
    AddDependency(std::move(identity));
  }
}

// Succeeds once the feature element is found, even if this module is not listed under the context;
// it then simply adds no dependencies. A list that cannot be loaded, or that lacks the feature,
// gives false.
bool CCAssembly::InitializeFeatureList() {
  static constexpr const char* kFn = "CCAssembly::InitializeFeatureList";
  Trace(5, kFn, "Enter", "Method InitializeFeatureList has been called", "");
  bool result = false;
  std::string path = GetFeatureListPath();
  ComPtr<IXMLDOMDocument> document;
  HRESULT hr = S_OK;
  cclib::detail::XmlLoadError error;
  if (path.empty()) {
    Trace(1, kFn, "Internal", "Invalid feature name or version", "");
  } else if (FAILED(hr = cclib::detail::CreateDocument(m_revision, document))) {
    Trace(1, kFn, "Internal", "Failed to create MSXML2.Dom object to parse XML.",
          "hr: 0x%08X, '%s'", static_cast<unsigned>(hr), path.c_str());
  } else if (!cclib::detail::LoadDocument(document.Get(), path, error)) {
    Trace(1, kFn, "Internal", "Error loading dependency table",
          "path='%s', Line=%d, Col=%d, reason='%s'", path.c_str(), static_cast<int>(error.line),
          static_cast<int>(error.column), error.reason.c_str());
  } else {
    std::string feature_xpath = "//feature[(@name = " + XPathLiteral(m_szFeatureName) +
                                ") and (@version= " + XPathLiteral(m_szFeatureVersion) + ")]";
    ComPtr<IXMLDOMNode> feature = cclib::detail::SelectSingleNode(document.Get(), feature_xpath);
    if (feature) {
      ReadComponentRoot(feature.Get());
      // Relative to the feature node: first the context, then this module's entry with either its
      // exact file version or "*". The expression does not prefer the exact version when both are
      // present.
      std::string own_xpath = "context[@name = " + XPathLiteral(m_szContextName) +
                              "]/assemblyIdentity[(@name = " + XPathLiteral(m_szModuleFileName) +
                              ") and ((@version= " + XPathLiteral(m_szFileVersion) +
                              ") or (@version= \"*\"))]";
      ComPtr<IXMLDOMNode> own = cclib::detail::SelectSingleNode(feature.Get(), own_xpath);
      if (!own) {
        Trace(2, kFn, "Internal", "AssemblyIdentity node not found for current assembly.",
              "ContextName: %s, AssemblyIdentity: %s, Version: %s", m_szContextName.c_str(),
              m_szModuleFileName.c_str(), m_szFileVersion.c_str());
      } else {
        ReadDependencies(own.Get());
      }
      result = true;
    }
  }
  Trace(5, kFn, "Leave", "Method InitializeFeatureList has been called", "bReturn: %d",
        result ? 1 : 0);
  return result;
}

// The process ID keeps processes apart, while objects with equal module file name and version
// share one mutex. Process 4660 with foo.dll 1.0 gives CCAssembly_PID_00001234_foo.dll_1.0.
std::string CCAssembly::GetModuleMutexName() const {
  char name[3 * MAX_PATH] = {};
  std::snprintf(name, sizeof name, "CCAssembly_PID_%8.8lx_%s_%s",
                static_cast<unsigned long>(GetCurrentProcessId()), m_szModuleFileName.c_str(),
                m_szFileVersion.c_str());
  return name;
}

// Each successful call needs one CriticalLeave on the same thread; a thread that already owns the
// mutex gets it again at once. After false nothing is owned, so CriticalLeave must not follow.
bool CCAssembly::CriticalEnter() {
  static constexpr const char* kFn = "CCAssembly::CriticalEnter";
  Trace(5, kFn, "Enter", "Method CriticalEnter has been called", "");
  bool result = false;
  HANDLE mutex = nullptr;
  {
    // Opened once; threads that enter at the same time must not both open it.
    Lock lock(m_csLock);
    if (!m_hProcessMutex) {
      std::string name = GetModuleMutexName();
      // If another thread creates the mutex between the two calls, CreateMutexA returns a handle
      // to that same one. FALSE means not owned at creation: ownership comes only from the wait
      // below.
      HANDLE opened = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, name.c_str());
      if (opened == nullptr)
        opened = CreateMutexA(nullptr, FALSE, name.c_str());
      if (opened == nullptr) {
        Trace(1, kFn, "Internal", "Error creating the module mutex", "Name: %s, LastErr=0x%8.8lx",
              name.c_str(), static_cast<unsigned long>(GetLastError()));
      }
      // After a failure this stores null, so the next call tries again.
      m_hProcessMutex.Reset(opened);
    }
    // The handle is copied so that the wait can run after m_csLock is released.
    mutex = m_hProcessMutex.Get();
  }
  if (mutex != nullptr) {
    // Bounded: a thread that never calls DllUninitialize must not stop the others for ever.
    DWORD wait = WaitForSingleObject(mutex, m_dwModuleMutexTimeout);
    // WAIT_ABANDONED: the thread that held it ended; this one owns it now.
    result = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
    if (!result) {
      Trace(1, kFn, "Internal", "Waiting for the module mutex failed", "Result: %u, Timeout: %u",
            static_cast<unsigned>(wait), static_cast<unsigned>(m_dwModuleMutexTimeout));
    }
  }
  Trace(5, kFn, "Leave", "Method CriticalEnter has been called", "bReturn: %d", result ? 1 : 0);
  return result;
}

// Does nothing if no mutex was ever opened. A thread that does not own it makes ReleaseMutex fail,
// which is traced and otherwise ignored.
void CCAssembly::CriticalLeave() {
  Trace(5, "CCAssembly::CriticalLeave", "Enter", "Method CriticalLeave has been called", "");
  HANDLE mutex = nullptr;
  {
    Lock lock(m_csLock);
    mutex = m_hProcessMutex.Get();
  }
  if (mutex != nullptr && ReleaseMutex(mutex) == FALSE) {
    Trace(2, "CCAssembly::CriticalLeave", "Internal", "ReleaseMutex failed", "LastErr=0x%8.8lx",
          static_cast<unsigned long>(GetLastError()));
  }
  Trace(5, "CCAssembly::CriticalLeave", "Leave", "Method CriticalLeave has been called", "");
}

void CCAssembly::GetFeatureName(char* szFeatureName) const {
  CopyOut(m_szFeatureName, szFeatureName);
}

void CCAssembly::GetFeatureVersion(char* szFeatureVersion) const {
  CopyOut(m_szFeatureVersion, szFeatureVersion);
}

void CCAssembly::GetContextName(char* szContextName) const {
  CopyOut(m_szContextName, szContextName);
}

// Looks in the COM map first, by version-independent program ID, then in the Win32 map by name,
// both without regard to case. A text present in both gives the COM entry. A versioned progID is
// not a key. When false is returned, *pAssemblyIdentity is left unchanged.
bool CCAssembly::GetAssemblyIdentity(const char* szViProgIdOrName,
                                     AssemblyIdentity* pAssemblyIdentity) const {
  static constexpr const char* kFn = "CCAssembly::GetAssemblyIdentity";
  Trace(5, kFn, "Enter", "Method GetAssemblyIdentity has been called",
        "szViProgIdOrName: %s pAssemblyIdentity: 0x%08X", OrEmpty(szViProgIdOrName),
        static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(pAssemblyIdentity)));
  bool result = false;
  if (szViProgIdOrName != nullptr && pAssemblyIdentity != nullptr) {
    auto found = m_mapCOM.find(std::string_view(szViProgIdOrName));
    if (found == m_mapCOM.end()) {
      found = m_mapWin32.find(std::string_view(szViProgIdOrName));
      if (found != m_mapWin32.end()) {
        *pAssemblyIdentity = found->second;
        result = true;
      }
    } else {
      *pAssemblyIdentity = found->second;
      result = true;
    }
  }
  Trace(5, kFn, "Leave", "Method GetAssemblyIdentity has been called", "bReturn: %d",
        result ? 1 : 0);
  return result;
}

// The null test must come first, as the token check works on text.
bool CCAssembly::IsValidFeatureToken(const char* szText) {
  return szText != nullptr && cclib::detail::IsFeatureToken(szText, kMaxFeatureToken);
}
