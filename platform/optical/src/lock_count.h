// The media removal locks of the process, per device: the drive is locked by the first lock
// and unlocked by the release of the last.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace platform::optical::detail {

class LockCount {
 public:
  // `lock` runs when the device had no lock; a failed `lock` leaves the count unchanged.
  bool Acquire(const std::string& device, const std::function<bool()>& lock);
  // False when the device holds no lock; `unlock` runs for the last one.
  bool Release(const std::string& device, const std::function<bool()>& unlock);

 private:
  std::mutex mutex_;
  std::map<std::string, int> counts_;
};

LockCount& ProcessLocks();

// The locks one handle holds on its device, counted into the process's locks. `apply` sets the
// device's lock (true) or clears it (false) and says whether that worked.
class HandleLocks {
 public:
  using Apply = std::function<bool(bool prevent)>;
  HandleLocks(std::string device, Apply apply)
      : device_(std::move(device)), apply_(std::move(apply)) {}
  // Gives up every lock still held.
  ~HandleLocks();
  HandleLocks(const HandleLocks&) = delete;
  HandleLocks& operator=(const HandleLocks&) = delete;

  bool Set(bool prevent);
  int Held() const;

 private:
  std::string device_;
  Apply apply_;
  mutable std::mutex mutex_;
  int held_ = 0;
};

}  // namespace platform::optical::detail
