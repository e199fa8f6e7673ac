// Blocking on a 32-bit word in shared memory (futex) with an absolute CLOCK_MONOTONIC deadline;
// the waits of events, semaphores and waitable timers are built on it.
#pragma once

#include <time.h>

#include <atomic>
#include <cstdint>

#include "platform/types.h"

namespace platform::sync::detail {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

std::int64_t MonotonicNanos();
timespec ToTimespec(std::int64_t nanos);

// The end of a wait of `milliseconds` (INFINITE: none) on the monotonic clock.
class Deadline {
 public:
  static Deadline After(DWORD milliseconds);
  static Deadline At(std::int64_t monotonic_nanos) { return Deadline(false, monotonic_nanos); }
  static Deadline Never() { return Deadline(true, 0); }

  bool infinite() const { return infinite_; }
  std::int64_t nanos() const { return nanos_; }
  bool Passed() const { return !infinite_ && MonotonicNanos() >= nanos_; }
  Deadline EarlierOf(const Deadline& other) const;

 private:
  Deadline(bool infinite, std::int64_t nanos) : infinite_(infinite), nanos_(nanos) {}
  bool infinite_;
  std::int64_t nanos_;
};

// Sleeps while `*word == expected`, until woken or the deadline; spurious returns are possible,
// so callers re-check their condition.
void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const Deadline& deadline);
void FutexWakeAll(std::atomic<std::uint32_t>* word);

}  // namespace platform::sync::detail
