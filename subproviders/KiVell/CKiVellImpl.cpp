// KiVell: the subprovider of CKWO_TestSuiteConfig, its module object and its entry points.
#include <memory>

#include "CTestSuiteConfigProvider.h"
#include "cclib/CCAssemblyExports.h"
#include "platform/com/server.h"
#include "subproviders/CSubproviderImpl.h"
#include "subproviders/Identities.h"
#include "subproviders/SubproviderModule.h"

CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace kivell {
namespace {

const subproviders::ModuleIdentity kIdentity = {
    "KiVell",
    subproviders::CLSID_KiVellImpl,
    subproviders::kKiVellProgId,
    subproviders::kKiVellViProgId,
    subproviders::APPID_KiVell,
    "KiVell.dll\\1.01",
};

class CKiVellImpl : public subproviders::CSubproviderImpl {
 public:
  CKiVellImpl()
      // Each caller's rows carry that caller's own selection.
      : CSubproviderImpl(kNames,
                         std::make_unique<subproviders::CInstanceCache>(
                             kNames, subproviders::CacheScope::kPerCaller),
                         std::make_unique<CTestSuiteConfigProvider>()) {}
};

// Made on the first call of an entry point, after the trace object: it then goes before it.
const subproviders::CSubproviderModule& Module() {
  static const subproviders::CSubproviderModule module(kNames, kIdentity);
  return module;
}

const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CKiVellImpl>(subproviders::CLSID_KiVellImpl),
};

}  // namespace
}  // namespace kivell

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  kivell::Module();
  return platform::com::ModuleGetClassObject(kivell::kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  kivell::Module();
  return subproviders::RegisterSubproviderModule(kivell::kNames, kivell::kIdentity);
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  kivell::Module();
  return subproviders::UnregisterSubproviderModule(kivell::kNames, kivell::kIdentity);
}
