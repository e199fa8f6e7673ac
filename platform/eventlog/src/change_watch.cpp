// The per-process watcher behind NotifyChangeEventLog.
#include "change_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace platform::eventlog::detail {

// Turns file changes in the eventlog folder into event signals. Add notes a log's present state
// and starts the thread if none runs; the thread sleeps in poll until inotify reports a change or
// Remove wakes it, then compares each store's summary with the last one seen. Poke makes the same
// comparison on the caller's thread. The registrations are shared by all of these under mutex_,
// and removing the last one stops and joins the thread.
struct ChangeWatch::Runner {
  int inotify = -1;
  int wake = -1;
  std::atomic<bool> stop{false};
  ~Runner() {
    if (inotify >= 0)
      ::close(inotify);
    if (wake >= 0)
      ::close(wake);
  }
};

ChangeWatch& ChangeWatch::Instance() {
  // Never destroyed: handles still open at exit may still name registrations.
  static auto* instance = new ChangeWatch();
  return *instance;
}

DWORD ChangeWatch::Add(std::string_view log, std::shared_ptr<sync::Event> event,
                       std::uint64_t& id) {
  DWORD error = ERROR_SUCCESS;
  std::unique_ptr<LogStore> store = LogStore::OpenLog(log, error);
  if (!store)
    return error;
  // The baseline is taken before registration, so a record added in between still counts as new at
  // the next check.
  LogStore::Summary seen;
  error = store->Summarize(seen);
  if (error != ERROR_SUCCESS)
    return error;

  std::lock_guard<std::mutex> lock(mutex_);
  if (!runner_) {
    auto runner = std::make_shared<Runner>();
    // Non-blocking, so that the loop in Run that drains it ends once the queue is empty.
    runner->inotify = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    runner->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (runner->inotify < 0 || runner->wake < 0)
      return Win32ErrorFromErrno(errno);
    runner_ = runner;
    thread_ = std::thread(&ChangeWatch::Run, this, runner);
  }
  std::string folder = LogFile(log).parent_path().string();
  if (::inotify_add_watch(runner_->inotify, folder.c_str(),
                          IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO) < 0) {
    return Win32ErrorFromErrno(errno);
  }
  id = next_id_++;
  watches_.push_back(Watch{id, std::move(store), std::move(event), seen});
  return ERROR_SUCCESS;
}

void ChangeWatch::Remove(std::uint64_t id) {
  std::shared_ptr<Runner> runner;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    watches_.erase(std::remove_if(watches_.begin(), watches_.end(),
                                  [id](const Watch& watch) { return watch.id == id; }),
                   watches_.end());
    if (!watches_.empty() || !runner_)
      return;
    // Moved out under the lock but joined after its release: the thread takes mutex_ for its
    // check, and joining while holding it could deadlock.
    runner = std::move(runner_);
    thread = std::move(thread_);
  }
  // Set before the wake-up is written, so the woken thread finds it true.
  runner->stop.store(true);
  std::uint64_t one = 1;
  (void)::write(runner->wake, &one, sizeof one);
  thread.join();
}

void ChangeWatch::Poke() {
  std::lock_guard<std::mutex> lock(mutex_);
  CheckLocked();
}

void ChangeWatch::CheckLocked() {
  for (Watch& watch : watches_) {
    LogStore::Summary now;
    if (watch.store->Summarize(now) != ERROR_SUCCESS)
      continue;
    // A clear that leaves the log empty is no addition. The generation catches a log cleared and
    // refilled between checks: newest may be 5 both times.
    bool added = now.newest != 0 &&
                 (now.newest != watch.seen.newest || now.generation != watch.seen.generation);
    watch.seen = now;
    if (added)
      watch.event->Set();
  }
}

void ChangeWatch::Run(std::shared_ptr<Runner> runner) {
  alignas(inotify_event) char buffer[4096];
  pollfd watched[2] = {{runner->inotify, POLLIN, 0}, {runner->wake, POLLIN, 0}};
  while (!runner->stop.load()) {
    watched[0].revents = watched[1].revents = 0;
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (watched[1].revents != 0)
      continue;  // the loop condition decides
    // Every change in the folders counts; the stores themselves say whether records came.
    while (::read(runner->inotify, buffer, sizeof buffer) > 0) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    CheckLocked();
  }
}

}  // namespace platform::eventlog::detail
