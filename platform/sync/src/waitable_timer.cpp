// Waitable timers: the due time and period lie in shared memory on the monotonic clock, and a
// timer expires lazily when someone looks at it; waiters sleep until the due time or a change.
#include "futex.h"
#include "platform/sync.h"
#include "shared_block.h"

namespace platform::sync {
namespace {

using detail::Kind;
using detail::RobustLock;
using detail::SharedBlock;
using detail::TimerState;

// Keeps a timer's state in a shared block that several processes can map, with no thread that
// fires it. Arm stores a due time, and whoever looks next, in TryAcquire or Wait, calls Expire
// under the guard to turn a passed due time into the signalled state. An auto-reset timer loses
// that state to the first taker. Changes are made under the guard and then announced by
// WakeWaiters, which bumps the sequence number that sleeping waiters watch.
TimerState& StateOf(const std::shared_ptr<SharedBlock>& block) {
  return *block->state<TimerState>();
}

// Under the guard: turns elapsed due times into the signalled state and moves a periodic
// timer's due time past now.
void Expire(TimerState& state, std::int64_t now) {
  if (state.armed == 0 || now < state.due_nanos)
    return;
  state.signalled = 1;
  if (state.period_nanos > 0) {
    // Skips all missed periods at once, so they add up to one signal. With due 100, period 30 and
    // now 170, this gives 70 / 30 + 1 = 3 and a new due time of 190; at exactly 100 it gives 1 and
    // 130.
    std::int64_t periods = (now - state.due_nanos) / state.period_nanos + 1;
    state.due_nanos += periods * state.period_nanos;
  } else {
    state.armed = 0;
  }
}

// The sequence must change before the waiter count is read. Wait does the reverse, counting itself
// first and then reading the sequence, so either the waiter is seen here or it sees the new number
// and does not sleep.
void WakeWaiters(TimerState& state) {
  state.sequence.fetch_add(1);
  if (state.waiters.load() != 0)
    detail::FutexWakeAll(&state.sequence);
}

}  // namespace

WaitableTimer::WaitableTimer(std::shared_ptr<SharedBlock> block) : block_(std::move(block)) {}

Opened<WaitableTimer> WaitableTimer::Create(ObjectName name, bool manual_reset) {
  // Builds the state inside the shared memory itself; the result of setting up the guard is the
  // initializer's result.
  SharedBlock::Initializer init = [&](void* memory) {
    auto* state = new (memory) TimerState{};
    state->manual_reset = manual_reset ? 1 : 0;
    return detail::InitRobustMutex(&state->guard);
  };
  SharedBlock::Opened opened = name ? SharedBlock::Create(Kind::kTimer, *name, init)
                                    : SharedBlock::CreateUnnamed(Kind::kTimer, init);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<WaitableTimer>(std::move(opened.block)),
          opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS};
}

Opened<WaitableTimer> WaitableTimer::Open(std::string_view name) {
  SharedBlock::Opened opened = SharedBlock::Open(Kind::kTimer, name);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<WaitableTimer>(std::move(opened.block)), ERROR_SUCCESS};
}

DWORD WaitableTimer::TryAcquire() {
  TimerState& state = StateOf(block_);
  RobustLock lock(&state.guard);
  if (!lock.locked())
    return WAIT_FAILED;
  Expire(state, detail::MonotonicNanos());
  if (state.signalled == 0)
    return WAIT_TIMEOUT;
  if (state.manual_reset == 0)
    state.signalled = 0;
  return WAIT_OBJECT_0;
}

// Gives back a signal that TryAcquire took. A manual-reset timer never gave one up, so there is
// nothing to restore. Waiters are woken because one may have looked in between and gone back to
// sleep.
void WaitableTimer::UndoAcquire() {
  TimerState& state = StateOf(block_);
  if (state.manual_reset != 0)
    return;
  {
    RobustLock lock(&state.guard);
    state.signalled = 1;
  }
  WakeWaiters(state);
}

DWORD WaitableTimer::Wait(DWORD milliseconds) {
  TimerState& state = StateOf(block_);
  detail::Deadline deadline = detail::Deadline::After(milliseconds);
  state.waiters.fetch_add(1);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    // Read before the state is checked: a change made after the check alters the number, and the
    // futex wait then returns at once instead of missing it.
    std::uint32_t sequence = state.sequence.load();
    detail::Deadline wake = deadline;
    {
      RobustLock lock(&state.guard);
      if (!lock.locked()) {
        result = WAIT_FAILED;
        break;
      }
      Expire(state, detail::MonotonicNanos());
      if (state.signalled != 0) {
        if (state.manual_reset == 0)
          state.signalled = 0;
        result = WAIT_OBJECT_0;
        break;
      }
      // Nobody sends a wake-up when the due time comes, so the waiter must end its own sleep then
      // and run Expire in the next round.
      if (state.armed != 0)
        wake = deadline.EarlierOf(detail::Deadline::At(state.due_nanos));
    }
    // Tested after the state, so a wait of 0 ms still gets one look at the timer.
    if (deadline.Passed())
      break;
    detail::FutexWait(&state.sequence, sequence, wake);
  }
  state.waiters.fetch_sub(1);
  return result;
}

void WaitableTimer::Arm(std::int64_t due_monotonic_nanos, std::chrono::milliseconds period) {
  TimerState& state = StateOf(block_);
  {
    RobustLock lock(&state.guard);
    state.armed = 1;
    // Setting the timer again drops an expiry that nobody has taken yet.
    state.signalled = 0;
    state.due_nanos = due_monotonic_nanos;
    state.period_nanos = std::chrono::nanoseconds(period).count();
  }
  // Sleeping waiters still hold the old due time; waking them makes them work out a new one.
  WakeWaiters(state);
}

void WaitableTimer::SetRelative(std::chrono::nanoseconds due_in, std::chrono::milliseconds period) {
  std::int64_t delay = due_in.count() > 0 ? due_in.count() : 0;
  Arm(detail::MonotonicNanos() + delay, period);
}

void WaitableTimer::SetAbsolute(std::chrono::system_clock::time_point due_at,
                                std::chrono::milliseconds period) {
  // The wall-clock time is turned into a monotonic one now; a later change of the system clock
  // does not move the due time.
  auto delay = std::chrono::duration_cast<std::chrono::nanoseconds>(
      due_at - std::chrono::system_clock::now());
  // A moment already past gives a negative delay, which SetRelative raises to 0.
  SetRelative(delay, period);
}

// The signalled state is left alone, so an expiry already recorded can still be taken.
void WaitableTimer::Cancel() {
  TimerState& state = StateOf(block_);
  {
    RobustLock lock(&state.guard);
    state.armed = 0;
  }
  WakeWaiters(state);
}

}  // namespace platform::sync
