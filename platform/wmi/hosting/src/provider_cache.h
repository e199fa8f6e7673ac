// The provider objects wmid holds, one per namespace and CLSID. A provider is made once even
// when several calls ask for it at the same time; a provider whose host process has ended is
// replaced on the next call; providers no call has used for a while are handed back for release.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ptr.h"
#include "platform/process.h"
#include "platform/wmi/wbemcli.h"

namespace platform::wmi::hosting {

// The provider host process a provider lives in.
class HostProcess {
 public:
  explicit HostProcess(platform::Process process) : process_(std::move(process)) {}
  pid_t pid() const { return process_.pid(); }
  bool Alive() { return !process_.HasEnded(); }

 private:
  platform::Process process_;
};

struct LoadedProvider {
  using Clock = std::chrono::steady_clock;

  platform::com::ComPtr<IWbemProviderInit> init;
  platform::com::ComPtr<IWbemServices> services;
  std::shared_ptr<HostProcess> host;  // null for a local server
  std::string description;            // for the log

  void Touch() { last_used_ = Clock::now().time_since_epoch().count(); }
  Clock::time_point LastUsed() const {
    return Clock::time_point(Clock::duration(last_used_.load()));
  }

 private:
  std::atomic<Clock::rep> last_used_{Clock::now().time_since_epoch().count()};
};

class ProviderCache {
 public:
  using Factory = std::function<HRESULT(std::shared_ptr<LoadedProvider>* made)>;

  // The provider held under `key`, or the one `factory` makes (kept when it succeeds).
  HRESULT Get(const std::string& key, const Factory& factory, std::shared_ptr<LoadedProvider>* out);
  // Forgets `provider` if it is still the one held under `key`.
  void Drop(const std::string& key, const std::shared_ptr<LoadedProvider>& provider);
  // Forgets every provider of the host process.
  void DropHost(const HostProcess* host);
  // Takes out the providers that no call holds and that have been idle for `idle`.
  std::vector<std::shared_ptr<LoadedProvider>> TakeIdle(std::chrono::milliseconds idle);
  std::vector<std::shared_ptr<LoadedProvider>> TakeAll();

 private:
  struct Slot {
    std::mutex making;  // held while the provider is made, not while it is used
    std::shared_ptr<LoadedProvider> provider;
  };

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Slot>> slots_;
};

}  // namespace platform::wmi::hosting
