// The cache of provider objects.
#include "provider_cache.h"

namespace platform::wmi::hosting {

// Keeps one provider object per key and lets calls share it. Get uses two locks: the slot's
// `making` lets one caller per key run the factory while others wait for its result, and mutex_,
// held only briefly, guards the map and the slots' pointers. The factory runs without mutex_, so a
// slow provider does not hold up other keys. The other methods empty slots under mutex_; a call
// that is using a removed provider keeps it alive through its own shared pointer.
HRESULT ProviderCache::Get(const std::string& key, const Factory& factory,
                           std::shared_ptr<LoadedProvider>* out) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    std::shared_ptr<Slot>& s = slots_[key];
    if (!s)
      s = std::make_shared<Slot>();
    slot = s;
  }
  std::lock_guard<std::mutex> making(slot->making);
  std::shared_ptr<LoadedProvider> held;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    held = slot->provider;
  }
  if (held && held->host && !held->host->Alive()) {
    // The host process has gone: all of its providers with it.
    DropHost(held->host.get());
    held.reset();
  }
  if (held) {
    held->Touch();
    *out = std::move(held);
    return S_OK;
  }
  std::shared_ptr<LoadedProvider> made;
  HRESULT hr = factory(&made);
  // The slot stays empty after a failure, so the next caller waiting on `making` runs its own
  // factory.
  if (FAILED(hr))
    return hr;
  made->Touch();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    slots_[key] = slot;  // it may have been dropped meanwhile
    slot->provider = made;
  }
  *out = std::move(made);
  return S_OK;
}

void ProviderCache::Drop(const std::string& key, const std::shared_ptr<LoadedProvider>& provider) {
  // Declared before the guard, so it is destroyed after the unlock and the provider is not
  // released under mutex_.
  std::shared_ptr<LoadedProvider> gone;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second->provider == provider)
    gone = std::move(it->second->provider);
}

void ProviderCache::DropHost(const HostProcess* host) {
  std::vector<std::shared_ptr<LoadedProvider>> gone;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [key, slot] : slots_) {
    // A null `host` would match the local-server providers, so callers check it first.
    if (slot->provider && slot->provider->host.get() == host)
      gone.push_back(std::move(slot->provider));
  }
}

std::vector<std::shared_ptr<LoadedProvider>> ProviderCache::TakeIdle(
    std::chrono::milliseconds idle) {
  std::vector<std::shared_ptr<LoadedProvider>> out;
  auto limit = LoadedProvider::Clock::now() - idle;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [key, slot] : slots_) {
    std::shared_ptr<LoadedProvider>& p = slot->provider;
    // A count of one is the cache's own pointer; Get copies it only under mutex_, so no call can
    // pick it up here.
    if (p && p.use_count() == 1 && p->LastUsed() <= limit)
      out.push_back(std::move(p));
  }
  return out;
}

std::vector<std::shared_ptr<LoadedProvider>> ProviderCache::TakeAll() {
  std::vector<std::shared_ptr<LoadedProvider>> out;
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto& [key, slot] : slots_) {
    if (slot->provider)
      out.push_back(std::move(slot->provider));
  }
  slots_.clear();
  return out;
}

}  // namespace platform::wmi::hosting
