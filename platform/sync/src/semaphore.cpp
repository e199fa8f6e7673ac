// Semaphores: a count word in shared memory that waiters sleep on while it is zero.
#include "futex.h"
#include "platform/sync.h"
#include "shared_block.h"

namespace platform::sync {
namespace {

using detail::Kind;
using detail::SemaphoreState;
using detail::SharedBlock;

// Keeps the count in shared memory and, once the object exists, changes it only by
// compare-and-swap, so threads and processes can compete without a lock. TryAcquire takes one unit
// if there is one, and Wait repeats it around a futex sleep. Release adds units and makes the wake
// call only when the waiter count is not zero.
SemaphoreState& SemaphoreStateOf(const std::shared_ptr<SharedBlock>& block) {
  return *block->state<SemaphoreState>();
}

}  // namespace

Semaphore::Semaphore(std::shared_ptr<SharedBlock> block) : block_(std::move(block)) {}

Opened<Semaphore> Semaphore::Create(ObjectName name, LONG initial, LONG maximum) {
  if (maximum <= 0 || initial < 0 || initial > maximum)
    return {nullptr, ERROR_INVALID_PARAMETER};
  // Runs only when the object is made: opening an existing name keeps its count and maximum and
  // ignores the ones passed here.
  SharedBlock::Initializer init = [&](void* memory) {
    auto* state = new (memory) SemaphoreState{};
    state->maximum = static_cast<std::uint32_t>(maximum);
    state->count.store(static_cast<std::uint32_t>(initial));
    return true;
  };
  SharedBlock::Opened opened = name ? SharedBlock::Create(Kind::kSemaphore, *name, init)
                                    : SharedBlock::CreateUnnamed(Kind::kSemaphore, init);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<Semaphore>(std::move(opened.block)),
          opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS};
}

Opened<Semaphore> Semaphore::Open(std::string_view name) {
  SharedBlock::Opened opened = SharedBlock::Open(Kind::kSemaphore, name);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<Semaphore>(std::move(opened.block)), ERROR_SUCCESS};
}

DWORD Semaphore::TryAcquire() {
  SemaphoreState& state = SemaphoreStateOf(block_);
  std::uint32_t count = state.count.load();
  while (count > 0) {
    // A failed exchange reloads count, so the loop ends as soon as another taker brings it to
    // zero.
    if (state.count.compare_exchange_weak(count, count - 1))
      return WAIT_OBJECT_0;
  }
  return WAIT_TIMEOUT;
}

void Semaphore::UndoAcquire() {
  Release(1, nullptr);
}

DWORD Semaphore::Wait(DWORD milliseconds) {
  if (TryAcquire() == WAIT_OBJECT_0)
    return WAIT_OBJECT_0;
  if (milliseconds == 0)
    return WAIT_TIMEOUT;
  SemaphoreState& state = SemaphoreStateOf(block_);
  detail::Deadline deadline = detail::Deadline::After(milliseconds);
  // Registering before the next look at the count closes a gap: Release raises the count first and
  // reads waiters afterwards, so either it sees this waiter or this waiter sees the new count.
  state.waiters.fetch_add(1);
  DWORD result = WAIT_TIMEOUT;
  for (;;) {
    if (TryAcquire() == WAIT_OBJECT_0) {
      result = WAIT_OBJECT_0;
      break;
    }
    if (deadline.Passed())
      break;
    // The expected value 0 keeps the thread from sleeping if a Release raised the count after the
    // failed attempt above.
    detail::FutexWait(&state.count, 0, deadline);
  }
  state.waiters.fetch_sub(1);
  return result;
}

DWORD Semaphore::Release(LONG count, LONG* previous) {
  if (count <= 0)
    return ERROR_INVALID_PARAMETER;
  SemaphoreState& state = SemaphoreStateOf(block_);
  std::uint32_t current = state.count.load();
  do {
    // The release is all or nothing: with a maximum of 5 and a count of 4, releasing 2 fails and
    // leaves the count at 4.
    if (static_cast<std::uint64_t>(current) + static_cast<std::uint32_t>(count) > state.maximum) {
      return ERROR_TOO_MANY_POSTS;
    }
  } while (
      !state.count.compare_exchange_weak(current, current + static_cast<std::uint32_t>(count)));
  // A successful exchange leaves current at the old value: releasing 2 onto a count of 1 stores 3
  // and reports 1.
  if (previous != nullptr)
    *previous = static_cast<LONG>(current);
  // Every sleeper is woken: one woken alone might be timing out and leave the count unclaimed.
  if (state.waiters.load() != 0)
    detail::FutexWakeAll(&state.count);
  return ERROR_SUCCESS;
}

}  // namespace platform::sync
