// Mutexes: a robust, process-shared pthread mutex taken once by the owning thread, with the
// recursion counted beside it; owner death is reported as WAIT_ABANDONED.
#include <cerrno>

#include "futex.h"
#include "platform/sync.h"
#include "shared_block.h"
#include "thread_token.h"

namespace platform::sync {
namespace {

using detail::Kind;
using detail::MutexState;
using detail::SharedBlock;

MutexState& MutexStateOf(const std::shared_ptr<SharedBlock>& block) {
  return *block->state<MutexState>();
}

}  // namespace

Mutex::Mutex(std::shared_ptr<SharedBlock> block) : block_(std::move(block)) {}

Opened<Mutex> Mutex::Create(ObjectName name, bool initial_owner) {
  bool owned_at_birth = false;
  SharedBlock::Initializer init = [&](void* memory) {
    auto* state = new (memory) MutexState{};
    if (!detail::InitRobustMutex(&state->mutex))
      return false;
    if (initial_owner) {
      // Taken while the object is still private to this process, so no one gets in first.
      if (pthread_mutex_lock(&state->mutex) != 0)
        return false;
      state->owner.store(detail::ThreadToken());
      state->depth = 1;
      owned_at_birth = true;
    }
    return true;
  };
  SharedBlock::Opened opened = name ? SharedBlock::Create(Kind::kMutex, *name, init)
                                    : SharedBlock::CreateUnnamed(Kind::kMutex, init);
  if (!opened.block)
    return {nullptr, opened.error};
  if (owned_at_birth)
    opened.block->Pin();
  return {std::make_shared<Mutex>(std::move(opened.block)),
          opened.created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS};
}

Opened<Mutex> Mutex::Open(std::string_view name) {
  SharedBlock::Opened opened = SharedBlock::Open(Kind::kMutex, name);
  if (!opened.block)
    return {nullptr, opened.error};
  return {std::make_shared<Mutex>(std::move(opened.block)), ERROR_SUCCESS};
}

DWORD Mutex::Acquired(int lock_result) {
  MutexState& state = MutexStateOf(block_);
  DWORD result = WAIT_OBJECT_0;
  switch (lock_result) {
    case 0:
      break;
    case EOWNERDEAD:
      // The owner ended while holding it: this thread owns it now and is told so once.
      if (pthread_mutex_consistent(&state.mutex) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
      }
      result = WAIT_ABANDONED;
      break;
    case EBUSY:
    case ETIMEDOUT:
      return WAIT_TIMEOUT;
    default:
      SetLastErrorFromErrno(lock_result);
      return WAIT_FAILED;
  }
  state.owner.store(detail::ThreadToken(), std::memory_order_relaxed);
  state.depth = 1;
  block_->Pin();
  return result;
}

DWORD Mutex::TryAcquire() {
  MutexState& state = MutexStateOf(block_);
  if (state.owner.load(std::memory_order_relaxed) == detail::ThreadToken()) {
    ++state.depth;
    return WAIT_OBJECT_0;
  }
  return Acquired(pthread_mutex_trylock(&state.mutex));
}

void Mutex::UndoAcquire() {
  Release();
}

DWORD Mutex::Wait(DWORD milliseconds) {
  MutexState& state = MutexStateOf(block_);
  if (state.owner.load(std::memory_order_relaxed) == detail::ThreadToken()) {
    ++state.depth;
    return WAIT_OBJECT_0;
  }
  if (milliseconds == 0)
    return Acquired(pthread_mutex_trylock(&state.mutex));
  if (milliseconds == INFINITE)
    return Acquired(pthread_mutex_lock(&state.mutex));
  timespec until = detail::ToTimespec(detail::Deadline::After(milliseconds).nanos());
  return Acquired(pthread_mutex_clocklock(&state.mutex, CLOCK_MONOTONIC, &until));
}

DWORD Mutex::Release() {
  MutexState& state = MutexStateOf(block_);
  if (state.owner.load(std::memory_order_relaxed) != detail::ThreadToken())
    return ERROR_NOT_OWNER;
  if (--state.depth > 0)
    return ERROR_SUCCESS;
  state.owner.store(0, std::memory_order_relaxed);
  // The mapping must outlive the unlock; the pin may hold the last reference to it.
  std::shared_ptr<SharedBlock> pin = block_->TakePin();
  pthread_mutex_unlock(&state.mutex);
  return ERROR_SUCCESS;
}

}  // namespace platform::sync
