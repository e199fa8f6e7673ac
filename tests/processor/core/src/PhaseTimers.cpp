// timerfd and eventfd with poll().
#include "numbrel/PhaseTimers.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

namespace numbrel {

namespace {

// Splits the value into whole seconds and a rest below 1000000000, the range timerfd_settime()
// accepts for tv_nsec: 1500000000 gives 1 s and 500000000 ns.
timespec ToTimespec(std::uint64_t nanoseconds) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(nanoseconds / 1000000000ull);
  t.tv_nsec = static_cast<long>(nanoseconds % 1000000000ull);
  return t;
}

// poll() on `fds`, restarted after signals; the revents are filled in.
int PollRestarting(pollfd* fds, nfds_t count, int timeout_ms) {
  for (;;) {
    int ready = ::poll(fds, count, timeout_ms);
    if (ready >= 0 || errno != EINTR)
      return ready;
  }
}

}  // namespace

OwnedFd::~OwnedFd() {
  if (m_nFd >= 0)
    ::close(m_nFd);
}

// The count starts at 0, so the descriptor is not readable until Set() writes to it.
QuitEvent::QuitEvent() : m_Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void QuitEvent::Set() {
  // The flag goes up before the write, so it is already set when a waiter wakes on the event.
  m_bSet.store(true, std::memory_order_release);
  // The counter is never read: once set, the event stays readable for the waits in poll().
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = ::write(m_Fd.get(), &one, sizeof one);
}

bool QuitEvent::Wait(std::chrono::milliseconds timeout) const {
  pollfd fd{m_Fd.get(), POLLIN, 0};
  // Any negative timeout becomes -1, which poll() takes as no limit.
  int limit = timeout.count() < 0 ? -1 : static_cast<int>(timeout.count());
  return PollRestarting(&fd, 1, limit) == 1 && (fd.revents & POLLIN) != 0;
}

PhaseTimer::PhaseTimer() : m_Fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {}

bool PhaseTimer::Arm(std::uint64_t due_ms, std::uint64_t period_ms) {
  itimerspec spec{};
  const std::uint64_t due_ns = due_ms * 1000000ull;
  // An it_value of zero would disarm the timer, so a due time of 0 becomes 1 ns and fires at once.
  spec.it_value = ToTimespec(due_ns == 0 ? 1 : due_ns);
  // A period of 0 leaves the interval zero, which makes the timer one-shot.
  spec.it_interval = ToTimespec(period_ms * 1000000ull);
  return ::timerfd_settime(m_Fd.get(), 0, &spec, nullptr) == 0;
}

std::uint64_t PhaseTimer::DueInMs() const {
  itimerspec spec{};
  if (::timerfd_gettime(m_Fd.get(), &spec) != 0)
    return 0;
  // Part milliseconds are dropped, so 0 can also mean due in less than 1 ms.
  return static_cast<std::uint64_t>(spec.it_value.tv_sec) * 1000u +
         static_cast<std::uint64_t>(spec.it_value.tv_nsec) / 1000000u;
}

void PhaseTimer::Consume() {
  // Reading resets the expiry count, so several missed expiries are taken as one.
  std::uint64_t expirations = 0;
  [[maybe_unused]] ssize_t got = ::read(m_Fd.get(), &expirations, sizeof expirations);
}

bool PhaseTimer::Signalled() {
  pollfd fd{m_Fd.get(), POLLIN, 0};
  if (PollRestarting(&fd, 1, 0) != 1 || (fd.revents & POLLIN) == 0)
    return false;
  Consume();
  return true;
}

std::int64_t PhaseDeadline::Now() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void PhaseDeadline::Arm(std::uint64_t due_ms) {
  // Held below the clock's end: a due time of centuries is still a due time.
  constexpr std::uint64_t kLongestMs = 1ull << 40;
  // The cap keeps the product near 1.1e18 ns, well inside the signed 64-bit range of about 9.2e18.
  m_nDueNs = Now() + static_cast<std::int64_t>(std::min(due_ms, kLongestMs)) * 1000000;
}

bool PhaseTimer::WaitOrQuit(const QuitEvent& quit) {
  pollfd fds[2] = {{m_Fd.get(), POLLIN, 0}, {quit.fd(), POLLIN, 0}};
  // Quit wins when both are ready; the expiry then stays unread.
  if (PollRestarting(fds, 2, -1) <= 0 || (fds[1].revents & POLLIN) != 0)
    return false;
  Consume();
  return true;
}

}  // namespace numbrel
