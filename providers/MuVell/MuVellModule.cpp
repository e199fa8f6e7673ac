// MuVell: the provider of CKWO_TestSuiteConfig as an in-process server, loaded into the WMI
// provider host; its module object and its entry points.
#include "cclib/CCAssemblyExports.h"
#include "platform/com/server.h"
#include "providers/CProviderImpl.h"
#include "providers/ProviderModule.h"

CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace {

class CMuVellImpl : public providers::CProviderImpl {
 public:
  CMuVellImpl() : CProviderImpl(providers::kMuVell) {}
};

// Made on the first call of an entry point, after the trace object: it then goes before it.
const providers::CProviderModule& Module() {
  static const providers::CProviderModule module(providers::kMuVell,
                                                 providers::ProviderKind::kInProcess);
  return module;
}

const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CMuVellImpl>(providers::CLSID_MuVellImpl),
};

}  // namespace

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  Module();
  return platform::com::ModuleGetClassObject(kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  Module();
  return providers::RegisterInprocProvider(providers::kMuVell);
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  Module();
  return providers::UnregisterInprocProvider(providers::kMuVell);
}
