// The cclib test server module: a component that takes its context through CCComponentT, one
// without IComponentInit and one that refuses every context, their registration, and the
// component assembly's exports with a few probes of the module-global assembly.
#include <optional>
#include <string>
#include <vector>

#include "cclib/CCAssemblyExports.h"
#include "cclib/CCComponentT.h"
#include "platform/com/ptr.h"
#include "platform/com/registration.h"
#include "platform/com/server.h"
#include "test_interfaces.h"

// Provides a COM server module whose three classes answer the same probe interface but treat a
// feature context differently: one takes it, one cannot be given it and one refuses it. Class
// creation goes through kClasses, and registration and removal both go through Registrations, so a
// new class has to be added to both. CTestComponent answers from the assembly of its own object,
// while the plain exports at the end work on the module-global one, so the two can report
// different contexts.
CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace {

using platform::com::ComBstr;
using platform::com::Entry;
using platform::com::InterfaceMap;

// Hands a new BSTR to the caller, who frees it. A null result counts as lack of memory, so an
// empty text still has to arrive as a non-null BSTR.
HRESULT PutText(const std::string& text, BSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  *out = platform::com::BstrFromUtf8(text);
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// Takes its context through CCComponentT and lists IComponentInit beside the probe, so that its
// creator can ask for it.
class CTestComponent : public ICCLibTestProbe, public CCComponentT<CCAssembly> {
 public:
  using Interfaces = InterfaceMap<Entry<ICCLibTestProbe>, Entry<IComponentInit>>;

  HRESULT GetContext(BSTR* name, BSTR* version, BSTR* context) override {
    // Stops at the first failure and leaves earlier results with the caller. With a null version,
    // name is already filled, E_POINTER comes back and context is not touched.
    HRESULT hr = PutText(m_Assembly.FeatureName(), name);
    if (SUCCEEDED(hr))
      hr = PutText(m_Assembly.FeatureVersion(), version);
    if (SUCCEEDED(hr))
      hr = PutText(m_Assembly.ContextName(), context);
    return hr;
  }
  HRESULT IsAssemblyInitialized(SHORT* initialized) override {
    if (initialized == nullptr)
      return E_POINTER;
    *initialized = m_Assembly.IsInitialized() ? 1 : 0;
    return S_OK;
  }
  HRESULT CreateChild(BSTR viProgId, ICCLibTestProbe** child) override {
    std::string prog_id = platform::com::Utf8FromBstr(viProgId);
    // The child is requested through this object's assembly, not the module-global one, so the
    // lookup depends on the context this object was given. prog_id is a local so that its
    // characters outlive the call.
    return m_Assembly.CoCreateInstance(prog_id.c_str(), child, nullptr, CLSCTX_INPROC_SERVER);
  }
};

// Has no IComponentInit and therefore reports empty texts and 0. CTestRefusing inherits these
// answers but declares its own Interfaces, since the alias here would leave its IComponentInit
// out.
class CTestNoInit : public ICCLibTestProbe {
 public:
  using Interfaces = InterfaceMap<Entry<ICCLibTestProbe>>;

  HRESULT GetContext(BSTR* name, BSTR* version, BSTR* context) override {
    HRESULT hr = PutText("", name);
    if (SUCCEEDED(hr))
      hr = PutText("", version);
    if (SUCCEEDED(hr))
      hr = PutText("", context);
    return hr;
  }
  HRESULT IsAssemblyInitialized(SHORT* initialized) override {
    if (initialized == nullptr)
      return E_POINTER;
    *initialized = 0;
    return S_OK;
  }
  HRESULT CreateChild(BSTR, ICCLibTestProbe** child) override {
    // COM callers expect a null out pointer after a failure, so the child is cleared before the
    // error is returned.
    if (child != nullptr)
      *child = nullptr;
    return E_NOTIMPL;
  }
};

// Reports the refusal with S_OK, as a component may.
class CTestRefusing : public CTestNoInit, public IComponentInit {
 public:
  using Interfaces = InterfaceMap<Entry<ICCLibTestProbe>, Entry<IComponentInit>>;

  // The refusal travels only in *success; a caller that looks at the HRESULT alone would take it
  // for acceptance.
  HRESULT Initialize(BSTR, BSTR, BSTR, SHORT* success) override {
    if (success != nullptr)
      *success = 0;
    return S_OK;
  }
};

// The table DllGetClassObject searches. A class that is registered but absent here would be found
// by its id and then fail to be created.
const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CTestComponent>(CLSID_CCLibTestComponent),
    platform::com::ClassOf<CTestNoInit>(CLSID_CCLibTestNoInit),
    platform::com::ClassOf<CTestRefusing>(CLSID_CCLibTestRefusing),
};

platform::com::ClassRegistration Registration(const CLSID& clsid, const char* vi_prog_id) {
  platform::com::ClassRegistration reg;
  reg.clsid = clsid;
  reg.description = vi_prog_id;
  // "CCLibTest.Component" becomes "CCLibTest.Component.1", the form the fixture's feature list
  // uses as progID; changing the suffix means changing both.
  reg.prog_id = std::string(vi_prog_id) + ".1";
  reg.version_independent_prog_id = vi_prog_id;
  // In COM, "Both" lets an object be created directly in its creator's apartment, including the
  // multithreaded one the fixture enters.
  reg.threading_model = "Both";
  return reg;
}

std::vector<platform::com::ClassRegistration> Registrations() {
  return {Registration(CLSID_CCLibTestComponent, kTestComponentProgId),
          Registration(CLSID_CCLibTestNoInit, kTestNoInitProgId),
          Registration(CLSID_CCLibTestRefusing, kTestRefusingProgId)};
}

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  // The path is that of the module running this code, so the copy whose export is called is the
  // one COM will load.
  return platform::com::RegisterModule(Registrations(), std::nullopt,
                                       platform::com::ThisModulePath());
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  // Uses the same list as registration, so removal covers exactly the classes that were entered.
  return platform::com::UnregisterModule(Registrations(), std::nullopt);
}

// Probes of the module-global assembly for the module loading tests.
extern "C" __attribute__((visibility("default"))) void CCLibTest_ModuleContext(char* name,
                                                                               char* version,
                                                                               char* context) {
  // No sizes are passed, so the caller must supply three buffers large enough for the texts.
  CCModuleAssembly().GetFeatureName(name);
  CCModuleAssembly().GetFeatureVersion(version);
  CCModuleAssembly().GetContextName(context);
}

extern "C" __attribute__((visibility("default"))) void CCLibTest_SetModuleMutexTimeout(
    DWORD milliseconds) {
  // Acts on the module-global assembly of the loaded copy only; another copy of the module has its
  // own.
  CCModuleAssembly().SetModuleMutexTimeout(milliseconds);
}

extern "C" __attribute__((visibility("default"))) bool CCLibTest_InitializeFromConfig() {
  return CCModuleAssembly().Initialize();
}

// Switches the module's own trace object on, into `file`.
extern "C" __attribute__((visibility("default"))) bool CCLibTest_EnableTrace(const char* file) {
  // The comparison turns the BOOL result into the bool this export returns.
  return gg_trace.Enable_By_Param(file, 6, 0) != FALSE;
}
