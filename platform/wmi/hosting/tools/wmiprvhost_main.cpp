// wmiprvhost: the process that in-process WMI providers are loaded into, so that a provider
// that crashes takes only this process down, never wmid. wmid starts it through COM activation
// (its class is registered by wmid) and asks it for provider objects; it ends when wmid holds
// none of them any more, or when wmid itself has gone.
//
//   wmiprvhost [--idle-ms=N] [-Embedding]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "platform/com/localserver.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/com/server.h"
#include "platform/wmi/hosting/remote.h"

namespace {

class ProviderHostObject : public IWmiProviderHost {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IWmiProviderHost>>;

  HRESULT CreateProvider(REFCLSID clsid, IWbemProviderInit** provider) override {
    if (provider == nullptr)
      return E_POINTER;
    *provider = nullptr;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(provider));
  }
  HRESULT GetProcessId(DWORD* pid) override {
    if (pid == nullptr)
      return E_POINTER;
    *pid = static_cast<DWORD>(::getpid());
    return S_OK;
  }
};

// wmid is the parent that started us; once it has gone nobody can use our providers, and a
// provider call that hangs must not keep us alive.
void EndWithParent() {
  const pid_t parent = ::getppid();
  std::thread([parent] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (::getppid() != parent)
        ::_exit(0);
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  DWORD idle_ms = 10000;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind("--idle-ms=", 0) == 0)
      idle_ms = static_cast<DWORD>(std::strtoul(argv[i] + 10, nullptr, 10));
  }
  platform::wmi::remote::RegisterRemoteInterfaces();
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 1;
  // Only wmid (root, or our own user) may call us.
  platform::com::AccessPolicy policy = platform::com::AccessPolicy::Default();
  CoInitializeSecurity(&policy, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                       RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);

  platform::com::ClassRegistration reg;
  reg.clsid = CLSID_WmiProviderHost;
  reg.description = "WMI provider host";
  platform::com::LocalServerModule module(
      {{reg, &platform::com::LocalClassFactory<ProviderHostObject>}}, std::nullopt);
  int exit_code = 0;
  if (module.HandleRegistrationSwitch(argc, argv, &exit_code)) {
    CoUninitialize();
    return exit_code;
  }
  EndWithParent();
  if (FAILED(module.RegisterClassObjects()))
    return 2;
  module.Run(idle_ms);
  CoUninitialize();
  return 0;
}
