// KiGant: the subprovider of CKWO_TestSuite, its module object and its entry points.
#include <memory>

#include "CTestSuiteProvider.h"
#include "cclib/CCAssemblyExports.h"
#include "platform/com/server.h"
#include "subproviders/CSubproviderImpl.h"
#include "subproviders/Identities.h"
#include "subproviders/SubproviderModule.h"

// Exposes the test suite subprovider to COM. A class request reaches DllGetClassObject, which
// looks the CLSID up in kClasses and can yield a CKiGantImpl. That object pairs an instance cache
// with a CTestSuiteProvider, which fills it. Registration and removal work from the same kNames
// and kIdentity.
CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace kigant {
namespace {

const subproviders::ModuleIdentity kIdentity = {
    "KiGant",
    subproviders::CLSID_KiGantImpl,
    subproviders::kKiGantProgId,
    subproviders::kKiGantViProgId,
    subproviders::APPID_KiGant,
    "KiGant.dll\\1.01",
};

class CKiGantImpl : public subproviders::CSubproviderImpl {
 public:
  // The base takes ownership of both parts through unique_ptr, so each CKiGantImpl has its own
  // cache and its own handler bridge.
  CKiGantImpl()
      : CSubproviderImpl(kNames, std::make_unique<subproviders::CInstanceCache>(kNames),
                         std::make_unique<CTestSuiteProvider>()) {}
};

// Made on the first call of an entry point, after the trace object: it then goes before it.
const subproviders::CSubproviderModule& Module() {
  // A function-local static is constructed once, even when several threads make the first call
  // together.
  static const subproviders::CSubproviderModule module(kNames, kIdentity);
  return module;
}

const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CKiGantImpl>(subproviders::CLSID_KiGantImpl),
};

}  // namespace
}  // namespace kigant

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  // Called for its side effect: the first call constructs the module object, later ones find it
  // made.
  kigant::Module();
  return platform::com::ModuleGetClassObject(kigant::kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  kigant::Module();
  return subproviders::RegisterSubproviderModule(kigant::kNames, kigant::kIdentity);
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  kigant::Module();
  return subproviders::UnregisterSubproviderModule(kigant::kNames, kigant::kIdentity);
}
