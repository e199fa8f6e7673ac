// The state of each kind of sync object as it lies in shared memory. Every process that opens
// the object maps the same bytes, so the layout is fixed and holds no process-local pointers.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace platform::sync::detail {

enum class Kind : std::uint32_t { kNone = 0, kMutex = 1, kEvent = 2, kSemaphore = 3, kTimer = 4 };

struct MutexState {
  pthread_mutex_t mutex;  // robust, process-shared; taken once by the owning thread
  // Token of the owning thread (0: none) and its recursion depth; written only by the owner.
  std::atomic<std::uint64_t> owner;
  std::uint32_t depth;
};

struct EventState {
  std::atomic<std::uint32_t> signalled;
  std::atomic<std::uint32_t> sequence;  // bumped by every change; the word waiters sleep on
  std::atomic<std::uint32_t> pulses;    // manual-reset pulses so far
  std::atomic<std::uint32_t> waiters;
  std::uint32_t manual_reset;
};

struct SemaphoreState {
  std::atomic<std::uint32_t> count;  // the word waiters sleep on
  std::atomic<std::uint32_t> waiters;
  std::uint32_t maximum;
};

struct TimerState {
  pthread_mutex_t guard;  // robust, process-shared; held only briefly, never across a wait
  std::atomic<std::uint32_t> sequence;
  std::atomic<std::uint32_t> waiters;
  std::uint32_t manual_reset;
  std::uint32_t armed;
  std::uint32_t signalled;
  std::int64_t due_nanos;  // CLOCK_MONOTONIC, which all processes of the machine share
  std::int64_t period_nanos;
};

struct BlockHeader {
  std::atomic<std::uint32_t> magic;  // written last by the creator
  std::uint32_t version;
  Kind kind;
  std::uint32_t name_length;
};

inline constexpr std::uint32_t kBlockMagic = 0x57535942;  // "BYSW"
inline constexpr std::uint32_t kBlockVersion = 1;
inline constexpr std::size_t kStateOffset = 64;
inline constexpr std::size_t kStateSize = 192;
inline constexpr std::size_t kNameOffset = kStateOffset + kStateSize;

static_assert(sizeof(BlockHeader) <= kStateOffset);
static_assert(sizeof(MutexState) <= kStateSize);
static_assert(sizeof(EventState) <= kStateSize);
static_assert(sizeof(SemaphoreState) <= kStateSize);
static_assert(sizeof(TimerState) <= kStateSize);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Initialises a robust, process-shared mutex in place; false when the system refuses.
bool InitRobustMutex(pthread_mutex_t* mutex);

// Holds a robust mutex for a short update; an owner that died in the middle leaves only plain
// fields behind, so the state is marked consistent and used as it is.
class RobustLock {
 public:
  explicit RobustLock(pthread_mutex_t* mutex);
  ~RobustLock();
  RobustLock(const RobustLock&) = delete;
  RobustLock& operator=(const RobustLock&) = delete;
  bool locked() const { return locked_; }

 private:
  pthread_mutex_t* mutex_;
  bool locked_ = false;
};

}  // namespace platform::sync::detail
