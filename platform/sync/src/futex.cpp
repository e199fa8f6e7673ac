// Futex waits on shared words; the word may live in a mapping shared between processes, so the
// private-futex flag is never used.
#include "futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>

namespace platform::sync::detail {

std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

timespec ToTimespec(std::int64_t nanos) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(nanos / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(nanos % 1'000'000'000);
  return ts;
}

Deadline Deadline::After(DWORD milliseconds) {
  if (milliseconds == INFINITE)
    return Never();
  return At(MonotonicNanos() + static_cast<std::int64_t>(milliseconds) * 1'000'000);
}

Deadline Deadline::EarlierOf(const Deadline& other) const {
  if (infinite_)
    return other;
  if (other.infinite_)
    return *this;
  return nanos_ <= other.nanos_ ? *this : other;
}

void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const Deadline& deadline) {
  timespec abs{};
  const timespec* timeout = nullptr;
  if (!deadline.infinite()) {
    abs = ToTimespec(deadline.nanos());
    timeout = &abs;
  }
  // FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC; EAGAIN, EINTR and ETIMEDOUT
  // all just send the caller back to its condition.
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected, timeout,
            nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<std::uint32_t>* word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
            nullptr, 0);
}

}  // namespace platform::sync::detail
