// Apartments inside the COM layer: the calling thread's apartment and the call queue of a
// single-threaded apartment, which other threads fill and the apartment's own thread runs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/com/runtime.h"

namespace platform::com::internal {

class StaQueue {
 public:
  // A task runs with true on the apartment's thread, or with false when the apartment ends
  // before it could run (the task then reports the call as failed).
  using Task = std::function<void(bool run)>;

  StaQueue();
  ~StaQueue();
  StaQueue(const StaQueue&) = delete;
  StaQueue& operator=(const StaQueue&) = delete;

  // False when the apartment has ended.
  bool Post(Task task);
  // Runs what is queued now; returns how many ran.
  int RunPending();
  // Runs tasks as they come until `milliseconds` pass.
  int Pump(DWORD milliseconds);
  // Waits until a task is queued or `milliseconds` pass (no task is run).
  void WaitForTask(DWORD milliseconds);
  int fd() const { return event_fd_; }
  void Close();

 private:
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  int event_fd_ = -1;
};

// The queue of the calling thread's single-threaded apartment; null in any other apartment.
std::shared_ptr<StaQueue> CurrentStaQueue();

}  // namespace platform::com::internal
