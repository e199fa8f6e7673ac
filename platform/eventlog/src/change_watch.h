// Change notification for NotifyChangeEventLog: one thread per process watches the eventlog
// folders with inotify and sets each registered event when its log has a new newest record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog.h"
#include "platform/sync.h"

namespace platform::eventlog::detail {

class ChangeWatch {
 public:
  static ChangeWatch& Instance();

  // Watches `log` for `event`; `id` is the registration's key for Remove.
  DWORD Add(std::string_view log, std::shared_ptr<sync::Event> event, std::uint64_t& id);
  void Remove(std::uint64_t id);
  // Checks the logs now (after this process appended a record).
  void Poke();

 private:
  struct Watch {
    std::uint64_t id;
    std::unique_ptr<LogStore> store;
    std::shared_ptr<sync::Event> event;
    LogStore::Summary seen;
  };
  struct Runner;

  void CheckLocked();
  void Run(std::shared_ptr<Runner> runner);

  std::mutex mutex_;
  std::vector<Watch> watches_;
  std::uint64_t next_id_ = 1;
  std::shared_ptr<Runner> runner_;
  std::thread thread_;
};

}  // namespace platform::eventlog::detail
