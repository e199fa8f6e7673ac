// Events: a signalled word and a sequence word that waiters sleep on. Setting wakes every
// waiter; for an auto-reset event only the one that takes the signal returns.
#include "futex.h"
#include "platform/sync.h"
#include "shared_block.h"

namespace platform::sync {
namespace {

using detail::EventState;
using detail::Kind;
using detail::SharedBlock;

EventState& StateOf(const std::shared_ptr<SharedBlock>& block) {
  return *block->state<EventState>();
}

// The sequence moves before the waiter count is read: a waiter that registers too late to be
// counted then loads the new sequence and checks the state itself, so skipping the system call
// loses no wake-up.
void WakeWaiters(EventState& state) {
  state.sequence.fetch_add(1);
  if (state.waiters.load() != 0)
    detail::FutexWakeAll(&state.sequence);
}

}  // namespace

Event::Event(std::shared_ptr<SharedBlock> block) : block_(std::move(block)) {}

Opened<Event> Event::Create(ObjectName name, bool manual_reset, bool initially_set) {
  SharedBlock::Initializer init = [&](void* memory) {
    auto* state = new (memory) EventState{};
    state->manual_reset = manual_reset ? 1 : 0;
    state->signalled.store(initially_set ? 1 : 0);
    return true;
  };
  // An empty name still takes the named path; only an absent one makes an unnamed event.
  SharedBlock::Opened opened = name ? SharedBlock::Create(Kind::kEvent, *name, init)
                                    : SharedBlock::CreateUnnamed(Kind::kEvent, init);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<Event>(std::move(opened.block)),
          opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS};
}

Opened<Event> Event::Open(std::string_view name) {
  SharedBlock::Opened opened = SharedBlock::Open(Kind::kEvent, name);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<Event>(std::move(opened.block)), ERROR_SUCCESS};
}

DWORD Event::TryAcquire() {
  EventState& state = StateOf(block_);
  if (state.manual_reset != 0)
    return state.signalled.load() != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  std::uint32_t expected = 1;
  // The atomic swap from 1 to 0 has one winner: when one Set wakes three waiters, the first swap
  // succeeds and the other two see 0 and sleep again.
  return state.signalled.compare_exchange_strong(expected, 0) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

// A manual-reset acquire took nothing; an auto-reset signal goes back through Set so that sleeping
// waiters are woken for it.
void Event::UndoAcquire() {
  if (StateOf(block_).manual_reset == 0)
    Set();
}

DWORD Event::Wait(DWORD milliseconds) {
  EventState& state = StateOf(block_);
  if (TryAcquire() == WAIT_OBJECT_0)
    return WAIT_OBJECT_0;
  if (milliseconds == 0)
    return WAIT_TIMEOUT;
  detail::Deadline deadline = detail::Deadline::After(milliseconds);
  // Taken once, before the loop: a pulse moving the count from 4 to 5 releases this wait even
  // though the signal is already 0 again.
  std::uint32_t pulses_before = state.pulses.load();
  state.waiters.fetch_add(1);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    // Read before the condition: a Set in between changes the word, so FutexWait returns at once
    // instead of sleeping through it.
    std::uint32_t sequence = state.sequence.load();
    if (TryAcquire() == WAIT_OBJECT_0 ||
        (state.manual_reset != 0 && state.pulses.load() != pulses_before)) {
      result = WAIT_OBJECT_0;
      break;
    }
    // Tested after the condition, so a signal present at the deadline wins over the timeout.
    if (deadline.Passed())
      break;
    detail::FutexWait(&state.sequence, sequence, deadline);
  }
  state.waiters.fetch_sub(1);
  return result;
}

void Event::Set() {
  EventState& state = StateOf(block_);
  state.signalled.store(1);
  WakeWaiters(state);
}

void Event::Reset() {
  StateOf(block_).signalled.store(0);
}

void Event::Pulse() {
  EventState& state = StateOf(block_);
  if (state.manual_reset != 0) {
    // Waiters that began before this pulse see the pulse count move and return.
    state.pulses.fetch_add(1);
    state.signalled.store(0);
    // Comes last: a waiter woken before the pulse count moved would find no change and sleep
    // again.
    WakeWaiters(state);
  } else if (state.waiters.load() != 0) {
    // One waiter takes the signal; with no waiter the event simply stays reset.
    state.signalled.store(1);
    WakeWaiters(state);
  } else {
    state.signalled.store(0);
  }
}

}  // namespace platform::sync
