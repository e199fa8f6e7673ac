// KiBorq: the subprovider of CKWO_TestManager, its module object and its entry points.
#include <atomic>
#include <memory>

#include "CTestManagerProvider.h"
#include "cclib/CCAssemblyExports.h"
#include "platform/com/server.h"
#include "subproviders/CSubproviderImpl.h"
#include "subproviders/Identities.h"
#include "subproviders/SubproviderModule.h"

CCASSEMBLY_MODULE_EXPORTS(CCLibRevision::kStandard)

namespace kiborq {
namespace {

const subproviders::ModuleIdentity kIdentity = {
    "KiBorq",
    subproviders::CLSID_KiBorqImpl,
    subproviders::kKiBorqProgId,
    subproviders::kKiBorqViProgId,
    subproviders::APPID_KiBorq,
    "KiBorq.dll\\1.02",
};

std::atomic<bool> g_pinned{false};

class CKiBorqImpl : public subproviders::CSubproviderImpl {
 public:
  CKiBorqImpl()
      : CSubproviderImpl(kNames, std::make_unique<subproviders::CInstanceCache>(kNames),
                         std::make_unique<CTestManagerProvider>()) {}
};

// Made on the first call of an entry point, after the trace object: it then goes before it.
const subproviders::CSubproviderModule& Module() {
  static const subproviders::CSubproviderModule module(kNames, kIdentity);
  return module;
}

const platform::com::ClassEntry kClasses[] = {
    platform::com::ClassOf<CKiBorqImpl>(subproviders::CLSID_KiBorqImpl),
};

}  // namespace

void PinModule() {
  g_pinned.store(true);
}

}  // namespace kiborq

WENDREL_COM_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, LPVOID* ppv) {
  kiborq::Module();
  return platform::com::ModuleGetClassObject(kiborq::kClasses, clsid, riid, ppv);
}

WENDREL_COM_EXPORT HRESULT DllCanUnloadNow() {
  // The marshallers of the service's interfaces, once registered, point into this module.
  if (kiborq::g_pinned.load())
    return S_FALSE;
  return platform::com::ModuleCanUnloadNow();
}

WENDREL_COM_EXPORT HRESULT DllRegisterServer() {
  kiborq::Module();
  return subproviders::RegisterSubproviderModule(kiborq::kNames, kiborq::kIdentity);
}

WENDREL_COM_EXPORT HRESULT DllUnregisterServer() {
  kiborq::Module();
  return subproviders::UnregisterSubproviderModule(kiborq::kNames, kiborq::kIdentity);
}
