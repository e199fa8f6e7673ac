// KiTrop: the subprovider of CKWO_TestInfo, its module object and its entry points.
#include <memory>

#include "CTestInfoProvider.h"
#include "cclib/CCAssemblyExports.h"
#include "platform/com/server.h"
#include "subproviders/CSubproviderImpl.h"
#include "subproviders/Identities.h"
#include "subproviders/SubproviderModule.h"

// Makes the CKWO_TestInfo subprovider reachable through COM: one creatable class and the four DLL
// entry points. Three of these call Module() first, so that the module object exists before a
// class object is handed out or a registration is changed; DllCanUnloadNow only asks the platform
// layer. The object created for a client joins an instance cache with the bridge that fills it,
// and both work with the names in kNames.
CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace kitrop {
namespace {

const subproviders::ModuleIdentity kIdentity = {
    "KiTrop",
    subproviders::CLSID_KiTropImpl,
    subproviders::kKiTropProgId,
    subproviders::kKiTropViProgId,
    subproviders::APPID_KiTrop,
    "KiTrop.dll\\1.01",
};

class CKiTropImpl : public subproviders::CSubproviderImpl {
 public:
  CKiTropImpl()
      : CSubproviderImpl(kNames, std::make_unique<subproviders::CInstanceCache>(kNames),
                         std::make_unique<CTestInfoProvider>()) {}
};

// Made on the first call of an entry point, after the trace object: it then goes before it.
const subproviders::CSubproviderModule& Module() {
  // A function-local static is built once, even when two threads make the first call together. At
  // namespace scope it would be built while the library loads.
  static const subproviders::CSubproviderModule module(kNames, kIdentity);
  return module;
}

const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CKiTropImpl>(subproviders::CLSID_KiTropImpl),
};

}  // namespace
}  // namespace kitrop

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  kitrop::Module();
  return platform::com::ModuleGetClassObject(kitrop::kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  kitrop::Module();
  return subproviders::RegisterSubproviderModule(kitrop::kNames, kitrop::kIdentity);
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  kitrop::Module();
  return subproviders::UnregisterSubproviderModule(kitrop::kNames, kitrop::kIdentity);
}
