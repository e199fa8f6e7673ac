// Making provider objects: an in-process provider is created inside the provider host process
// (which COM activation starts when none runs), a local-server provider by COM activation of
// its own program. Each new object is initialised with the context of the call that needs it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/wmi/hosting/remote.h"
#include "platform/wmi/model.h"
#include "provider_cache.h"
#include "registration.h"

namespace platform::wmi::hosting {

class ProviderFactory {
 public:
  using Log = std::function<void(const std::string& line)>;

  ProviderFactory(DWORD init_timeout_ms, Log log)
      : init_timeout_ms_(init_timeout_ms), log_(std::move(log)) {}

  // WBEM_E_PROVIDER_LOAD_FAILURE when the object cannot be created or fails to initialise,
  // WBEM_E_TIMED_OUT when its initialisation does not complete in time.
  HRESULT Make(const NamespaceName& ns, const Registration& reg, IWbemContext* ctx,
               std::shared_ptr<LoadedProvider>* out);

 private:
  HRESULT CreateObject(const Registration& reg, platform::com::ComPtr<IWbemProviderInit>& init,
                       std::shared_ptr<HostProcess>* host);
  // The host process of the provider host object, shared by every provider it serves.
  std::shared_ptr<HostProcess> HostOf(IWmiProviderHost* host);

  const DWORD init_timeout_ms_;
  Log log_;
  std::mutex mutex_;
  std::weak_ptr<HostProcess> current_host_;
};

}  // namespace platform::wmi::hosting
