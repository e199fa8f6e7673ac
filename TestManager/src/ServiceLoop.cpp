// The message loop of the service's thread.
#include "runwarden/ServiceLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/com.h"

namespace runwarden {
namespace {

using Clock = std::chrono::steady_clock;

// Runs one thread's timers, COM calls and stop request from a single poll. Run is the outer loop;
// ServeFor is a bounded wait with the same steps that can be called inside a tick, so RunDueTimers
// can be entered again while a tick is still on the stack. The running flag of a timer keeps its
// tick from being nested in itself. A stop request stays readable in the eventfd until Run takes
// it.
constexpr auto kIdleCheck = std::chrono::milliseconds(200);

// Rounds down to whole milliseconds and gives 0 for a moment already past, since a negative
// timeout would make poll wait without end.
int MillisecondsUntil(Clock::time_point when) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left, 1 << 30));
}

}  // namespace

ServiceLoop::ServiceLoop() : stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ServiceLoop::~ServiceLoop() {
  if (stop_fd_ >= 0)
    ::close(stop_fd_);
}

UINT ServiceLoop::SetTimer(DWORD period_ms, std::function<void()> tick) {
  UINT id = next_id_++;
  // After the largest UINT the counter goes on at 1, so a wrap does not hand out 0.
  if (next_id_ == 0)
    next_id_ = 1;
  timers_[id] =
      Timer{period_ms, Clock::now() + std::chrono::milliseconds(period_ms), std::move(tick)};
  return id;
}

bool ServiceLoop::KillTimer(UINT id) {
  return timers_.erase(id) > 0;
}

void ServiceLoop::RequestStop() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t ignored = ::write(stop_fd_, &one, sizeof one);
}

void ServiceLoop::RunDueTimers() {
  // A tick may set or kill timers: take the due ids first, then look each one up again.
  std::vector<UINT> due;
  Clock::time_point now = Clock::now();
  for (const auto& [id, timer] : timers_) {
    if (timer.due <= now)
      due.push_back(id);
  }
  for (UINT id : due) {
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.running)
      continue;
    // Counted from the start of this tick, so missed periods are not made up: with a period of
    // 1000 ms, a tick that comes 3500 ms late runs once.
    it->second.due = Clock::now() + std::chrono::milliseconds(it->second.period_ms);
    it->second.running = true;
    // Called through a copy, because a tick that kills its own timer destroys the function stored
    // in the map.
    std::function<void()> tick = it->second.tick;
    tick();
    // The tick may have killed its timer.
    it = timers_.find(id);
    if (it != timers_.end())
      it->second.running = false;
  }
}

bool ServiceLoop::StopAsked() const {
  pollfd stop{stop_fd_, POLLIN, 0};
  return ::poll(&stop, 1, 0) > 0 && (stop.revents & POLLIN) != 0;
}

bool ServiceLoop::ServeFor(DWORD ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Only looks at the eventfd without reading it, so that the enclosing Run still finds the
    // request and ends too.
    if (StopAsked())
      return false;
    int timeout = MillisecondsUntil(end);
    for (const auto& [id, timer] : timers_) {
      // A running timer that is due again would give a timeout of 0 and make this loop spin, as
      // RunDueTimers passes it over.
      if (!timer.running)
        timeout = std::min(timeout, MillisecondsUntil(timer.due));
    }
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {platform::com::ApartmentEventFd(), POLLIN, 0}};
    nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR)
      return true;
    if ((fds[0].revents & POLLIN) != 0)
      return false;
    if (count == 2 && (fds[1].revents & POLLIN) != 0)
      platform::com::PumpApartment(0);
    RunDueTimers();
    if (Clock::now() >= end)
      return true;
  }
}

void ServiceLoop::Run(std::function<bool()> busy, DWORD idle_ms) {
  Clock::time_point last_busy = Clock::now();
  for (;;) {
    // Stays -1, a wait without limit, when there are neither timers nor a busy check.
    int timeout = -1;
    for (const auto& [id, timer] : timers_) {
      int until = MillisecondsUntil(timer.due);
      timeout = timeout < 0 ? until : std::min(timeout, until);
    }
    if (busy) {
      int check = static_cast<int>(kIdleCheck.count());
      timeout = timeout < 0 ? check : std::min(timeout, check);
    }
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {platform::com::ApartmentEventFd(), POLLIN, 0}};
    nfds_t count = fds[1].fd >= 0 ? 2 : 1;
    int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR)
      break;
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      std::uint64_t value = 0;
      // Sets the eventfd back to 0; otherwise the next Run would end at once.
      [[maybe_unused]] ssize_t ignored = ::read(stop_fd_, &value, sizeof value);
      break;
    }
    if (count == 2 && (fds[1].revents & POLLIN) != 0)
      platform::com::PumpApartment(0);
    RunDueTimers();
    if (busy) {
      Clock::time_point now = Clock::now();
      if (busy()) {
        last_busy = now;
      } else if (now - last_busy >= std::chrono::milliseconds(idle_ms)) {
        break;
      }
    }
  }
}

}  // namespace runwarden
