// The test provider as a local-server program, started by COM activation with -Embedding.
//
//   wmi_test_provider_server [/RegServer | /UnregServer] [-Embedding]
#include "platform/com/localserver.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/wmi/hosting/remote.h"
#include "test_provider.h"

namespace {

// Runs the test provider as a process of its own. main sets up COM and its security, then either
// handles a registration switch and exits, or registers the class objects and stays in Run.
// Activation requests reach CreateFactory, and the factory's CreateInstance makes the provider
// objects through CreateTestProvider.
class Factory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG left = --refs_;
    if (left == 0)
      delete this;
    return left;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    *out = nullptr;
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return wmi_test::CreateTestProvider(riid, out);
  }
  // Succeeds without counting anything, so a lock taken here leaves this factory's reference count
  // as it was.
  HRESULT LockServer(BOOL) override { return S_OK; }

 private:
  std::atomic<ULONG> refs_{0};
};

HRESULT CreateFactory(REFIID riid, void** out) {
  auto* factory = new (std::nothrow) Factory();
  if (factory == nullptr)
    return E_OUTOFMEMORY;
  // Holds the factory across the query: if riid is refused, the Release below takes the count from
  // 1 to 0 and frees it; otherwise the caller's reference remains.
  factory->AddRef();
  HRESULT hr = factory->QueryInterface(riid, out);
  factory->Release();
  return hr;
}

}  // namespace

int main(int argc, char** argv) {
  platform::wmi::remote::RegisterRemoteInterfaces();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 1;
  platform::com::AccessPolicy policy = platform::com::AccessPolicy::Default();
  CoInitializeSecurity(&policy, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  platform::com::ClassRegistration reg;
  reg.clsid = CLSID_TestLocalProvider;
  reg.description = "Wendrel test provider";
  platform::com::LocalServerModule module({{reg, &CreateFactory}}, std::nullopt);
  int exit_code = 0;
  // A handled switch ends the program here with the exit code it filled in, before any class
  // object is registered.
  if (module.HandleRegistrationSwitch(argc, argv, &exit_code)) {
    CoUninitialize();
    return exit_code;
  }
  if (FAILED(module.RegisterClassObjects()))
    return 2;
  // The argument is the idle time in milliseconds, so 1000 is one second.
  module.Run(1000);
  CoUninitialize();
  return 0;
}
