// The service's one thread: it serves the COM calls queued for its single-threaded apartment
// and runs its timers, in turn, until it is asked to stop or (as a local server) has been idle
// for long enough. A late timer tick is not repeated to catch up.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "platform/types.h"

namespace runwarden {

class ServiceLoop {
 public:
  ServiceLoop();
  ~ServiceLoop();
  ServiceLoop(const ServiceLoop&) = delete;
  ServiceLoop& operator=(const ServiceLoop&) = delete;

  // A timer that runs `tick` on the loop's thread every `period_ms`; its id, never 0.
  UINT SetTimer(DWORD period_ms, std::function<void()> tick);
  bool KillTimer(UINT id);

  // Ends Run; may be called from any thread (the service control handler's, a signal's).
  void RequestStop();

  // Runs until RequestStop. With `busy`, also ends once `busy()` has been false for
  // `idle_ms` (checked at least every 200 ms).
  void Run(std::function<bool()> busy = {}, DWORD idle_ms = 0);

  // The loop's work for up to `ms`, from inside a call or a tick that waits (a program's
  // connect): the COM calls that come, and the timers that are due, except those whose tick is
  // running already. False, at once, when a stop was asked for (Run still sees it).
  bool ServeFor(DWORD ms);

 private:
  struct Timer {
    DWORD period_ms;
    std::chrono::steady_clock::time_point due;
    std::function<void()> tick;
    // Its tick is running: a wait inside it does not run it again.
    bool running = false;
  };
  bool StopAsked() const;
  void RunDueTimers();

  int stop_fd_ = -1;
  UINT next_id_ = 1;
  std::map<UINT, Timer> timers_;
};

}  // namespace runwarden
