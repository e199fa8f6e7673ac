// CCAssembly: creating COM components and loading DLL modules of the dependency table, each
// with the creator's feature context.
#include <cstdint>
#include <string>

#include "cclib/CCAssembly.h"
#include "cclib/IComponentInit.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;

// Creates COM objects and loads DLLs by looking their names up in the two dependency maps, and
// offers each one the assembly's feature name, feature version and context name. CoCreateInstance
// resolves its class through CLSIDFromProgID, which swaps the caller's ProgID for the one in the
// table entry, and then passes the context through IComponentInit. LoadModule passes it through
// the DLL's DllInitialize export, and UnloadModule calls DllUninitialize before it frees the DLL.
// Resolving, creating and loading need an initialized assembly.
const char* TextOrEmpty(const char* text) {
  return text != nullptr ? text : "";
}

// Keeps the low 32 bits for the %08X trace fields, so 0x7F0012345678 is traced as 0x12345678.
unsigned HandleValue(const void* handle) {
  return static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(handle));
}

constexpr const char* kNotInitialized = "Component model not intialized. No work can be done!";

}  // namespace

// Resolves in two steps: szProgID is the key into m_mapCOM, and the ProgID stored in the entry is
// what COM is asked for. A null name is looked up as an empty one. Once the pointer and
// initialization checks have passed, a name that is not found leaves CLSID_NULL in *pclsid.
HRESULT CCAssembly::CLSIDFromProgID(const char* szProgID, CLSID* pclsid) const {
  static constexpr const char* kFn = "CCAssembly::CLSIDFromProgID";
  Trace(5, kFn, "Enter", "Method CLSIDFromProgID has been called", "szProgID: %s",
        TextOrEmpty(szProgID));
  HRESULT hr = E_FAIL;
  if (pclsid == nullptr) {
    hr = E_POINTER;
  } else if (!IsInitialized()) {
    Trace(1, kFn, "Internal", kNotInitialized, "");
  } else {
    *pclsid = CLSID_NULL;
    auto found = m_mapCOM.find(std::string_view(TextOrEmpty(szProgID)));
    if (found == m_mapCOM.end()) {
      hr = CLASS_E_CLASSNOTAVAILABLE;
      Trace(1, kFn, "Internal", "ProgId not found in dep table", "szProgID: %s", TextOrEmpty(szProgID));
    } else {
      std::wstring versioned = platform::Utf8ToWide(found->second.progID);
      // The leading :: is needed to reach the COM function, because the member of the same name
      // hides it here.
      hr = ::CLSIDFromProgID(versioned.c_str(), pclsid);
    }
  }
  Trace(5, kFn, "Leave", "Method CLSIDFromProgID has been called", "hReturn: 0x%08X",
        static_cast<unsigned>(hr));
  return hr;
}

// One chain of checks in which the first failure sets hr and ends the work. A failure code does
// not always mean a null *ppv: once the requested interface is handed out, a refused context still
// returns an error, so the caller must release a non-null *ppv whatever the result.
HRESULT CCAssembly::CoCreateInstance(const char* szProgID, void** ppv, IUnknown* pUnkOuter,
                                     DWORD dwClsContext, REFIID riid) const {
  static constexpr const char* kFn = "CCAssembly::CoCreateInstance";
  Trace(5, kFn, "Enter", "Method CoCreateInstance has been called", "szProgID: %s",
        TextOrEmpty(szProgID));
  HRESULT hr = S_OK;
  CLSID clsid{};
  ComPtr<IUnknown> unknown;
  if (ppv != nullptr)
    *ppv = nullptr;
  if (ppv == nullptr) {
    hr = E_POINTER;
  } else if (m_revision == CCLibRevision::kEncoder) {
    hr = E_NOTIMPL;
  } else if (!IsInitialized()) {
    hr = E_FAIL;
    Trace(1, kFn, "Internal", kNotInitialized, "");
  } else if (FAILED(hr = CLSIDFromProgID(szProgID, &clsid))) {
    Trace(1, kFn, "Internal", "CLSIDFromProgId returned an error!", "hr: 0x%08X",
          static_cast<unsigned>(hr));
  } else if (FAILED(hr = ::CoCreateInstance(clsid, pUnkOuter, dwClsContext, IID_IUnknown,
                                            reinterpret_cast<void**>(&unknown))) ||
             !unknown) {
    // Whatever the creation left behind goes with the holder: no pointer with a failure.
    unknown = nullptr;
    if (SUCCEEDED(hr))
      hr = E_NOINTERFACE;
    Trace(1, kFn, "Internal", "CoCreateInstance on IUnknown failed!", "hr: 0x%08X",
          static_cast<unsigned>(hr));
  } else {
    void* requested = nullptr;
    // The object was created as IUnknown, which COM demands when pUnkOuter aggregates it, and
    // which lets the same object be asked for both riid and IComponentInit. The reference gained
    // here passes to the caller.
    hr = unknown->QueryInterface(riid, &requested);
    if (FAILED(hr) || requested == nullptr) {
      if (requested != nullptr)
        static_cast<IUnknown*>(requested)->Release();
      if (SUCCEEDED(hr))
        hr = E_NOINTERFACE;
      Trace(1, kFn, "Internal", "QueryInterface on the requested Interface failed!", "hr: 0x%08X",
            static_cast<unsigned>(hr));
    } else {
      // From here the object is handed out whatever follows: a component that does not take
      // the context is still usable, and the result tells the creator so.
      *ppv = requested;
      Trace(6, kFn, "Internal", "COM creation succeeded, now calling IComponentInit!", "");
      ComPtr<IComponentInit> init;
      hr = unknown->QueryInterface(IID_IComponentInit, reinterpret_cast<void**>(&init));
      if (FAILED(hr) || !init) {
        if (SUCCEEDED(hr))
          hr = E_NOINTERFACE;
        Trace(1, kFn, "Internal", "QueryInterface on IComponentInit failed!", "hr: 0x%08X",
              static_cast<unsigned>(hr));
      } else {
        ComBstr name = ComBstr::FromUtf8(m_szFeatureName);
        ComBstr version = ComBstr::FromUtf8(m_szFeatureVersion);
        ComBstr context = ComBstr::FromUtf8(m_szContextName);
        SHORT success = 0;
        if (name.Get() == nullptr || version.Get() == nullptr || context.Get() == nullptr) {
          hr = E_OUTOFMEMORY;
        } else {
          hr = init->Initialize(name, version, context, &success);
        }
        // The success flag decides, not hr. It starts at 0, so a failed string allocation also
        // ends here with E_OUTOFMEMORY, while an Initialize that returns S_OK but leaves the flag
        // at 0 is reported as E_UNEXPECTED.
        if (success == 0) {
          Trace(1, kFn, "Internal", "Calling IComponentInit->Initialize failed!", "hr: 0x%08X",
                static_cast<unsigned>(hr));
          if (SUCCEEDED(hr))
            hr = E_UNEXPECTED;
        }
      }
    }
  }
  Trace(5, kFn, "Leave", "Method CoCreateInstance has been called", "hReturn: 0x%08X",
        static_cast<unsigned>(hr));
  return hr;
}

// Returns null for an unknown name, an incomplete entry, a failed load or a DLL that refuses the
// context. Only the entry's path is used for loading; its name and version just have to be
// present.
HMODULE CCAssembly::LoadModule(const char* szName) const {
  static constexpr const char* kFn = "CCAssembly::LoadModule";
  Trace(5, kFn, "Enter", "Method LoadModule has been called", "szName: %s", TextOrEmpty(szName));
  HMODULE module = nullptr;
  if (m_revision == CCLibRevision::kEncoder) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
  } else if (!IsInitialized()) {
    Trace(1, kFn, "Internal", kNotInitialized, "");
  } else {
    auto found = m_mapWin32.find(std::string_view(TextOrEmpty(szName)));
    if (found == m_mapWin32.end()) {
      Trace(1, kFn, "Internal", "Win32 dll not found in dep table", "szName: %s", TextOrEmpty(szName));
    } else if (found->second.name.empty() || found->second.version.empty()) {
      Trace(1, kFn, "Internal", "Corrupt data in dependency table", "szName: %s", TextOrEmpty(szName));
    } else if ((module = LoadLibraryA(found->second.path.c_str())) == nullptr) {
      Trace(1, kFn, "Internal", "Error loading library", "GetLastError: %d",
            static_cast<int>(GetLastError()));
    } else {
      auto initialize =
          reinterpret_cast<PFN_DLLINITIALIZE>(GetProcAddress(module, "DllInitialize"));
      // The export is optional: a DLL without it is traced and stays loaded.
      if (initialize == nullptr) {
        Trace(2, kFn, "Internal", "Unable to get 'DllInitialize' export, is it exported?",
              "GetLastError: %d", static_cast<int>(GetLastError()));
      } else if (!initialize(m_szFeatureName.c_str(), m_szFeatureVersion.c_str(),
                             m_szContextName.c_str())) {
        Trace(1, kFn, "Internal",
              "Error initializing the context of the dll. Freeing library again!", "");
        // Gives back the reference LoadLibraryA took; the handle is then cleared so that the
        // caller gets null and not a freed module.
        FreeLibrary(module);
        module = nullptr;
      }
    }
  }
  Trace(5, kFn, "Leave", "Method LoadModule has been called", "hReturn: 0x%08X",
        HandleValue(module));
  return module;
}

// The result depends on FreeLibrary alone: a missing or failing DllUninitialize is traced and the
// module is freed all the same. A null handle gives false.
bool CCAssembly::UnloadModule(HMODULE hModule) {
  static constexpr const char* kFn = "CCAssembly::UnloadModule";
  gg_trace.Trace(5, kFn, "Enter", "Method UnloadModule has been called", "hModule: 0x%08X",
                 HandleValue(hModule));
  bool result = false;
  if (hModule != nullptr) {
    // This must come before FreeLibrary, since the function's code lives in the module and may be
    // unmapped with it.
    auto uninitialize =
        reinterpret_cast<PFN_DLLUNINITIALIZE>(GetProcAddress(hModule, "DllUninitialize"));
    if (uninitialize == nullptr) {
      gg_trace.Trace(2, kFn, "Internal", "Unable to get 'DllUninitialize' export, is it exported?",
                     "");
    } else if (!uninitialize()) {
      gg_trace.Trace(1, kFn, "Internal", "'DllUninitialize' returned an error. ", "");
    }
    if (FreeLibrary(hModule) == FALSE) {
      gg_trace.Trace(1, kFn, "Internal", "Error freeing the library. ", "GetLastError: %d",
                     static_cast<int>(GetLastError()));
    } else {
      result = true;
    }
  }
  gg_trace.Trace(5, kFn, "Leave", "Method UnloadModule has been called", "bReturn: %d",
                 result ? 1 : 0);
  return result;
}
