// Kernel objects for synchronisation: mutexes, semaphores, events and waitable timers, named
// (shared by every process of one machine root) or unnamed, and the Windows-shaped entry points
// over them. Critical sections, interlocked operations and multimedia timers come with this header.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/access.h"
#include "platform/critical_section.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/mmtimer.h"
#include "platform/types.h"

namespace platform::sync {

namespace detail {
class SharedBlock;
}

// What Create and Open hand back. `error` is ERROR_SUCCESS for a new object, ERROR_ALREADY_EXISTS
// when Create opened an existing named object, and otherwise the failure (object null):
// ERROR_FILE_NOT_FOUND when Open finds no object, ERROR_INVALID_HANDLE when the name belongs to
// an object of another kind, ERROR_INVALID_PARAMETER for bad arguments.
template <class T>
struct Opened {
  std::shared_ptr<T> object;
  DWORD error = ERROR_SUCCESS;
};

// An object name as callers pass it; std::nullopt makes an unnamed object. A leading "Global\"
// or "Local\" is dropped (one namespace per machine root); names are case-sensitive and may hold
// any character.
using ObjectName = std::optional<std::string_view>;

// A mutex owned by one thread at a time, recursively. When its owner (thread or process) ends
// while holding it, the next wait returns WAIT_ABANDONED and owns it.
class Mutex final : public KernelObject {
 public:
  // With `initial_owner` the calling thread owns the mutex when this call made it; a mutex that
  // existed already is opened as it is.
  static Opened<Mutex> Create(ObjectName name, bool initial_owner);
  static Opened<Mutex> Open(std::string_view name);

  explicit Mutex(std::shared_ptr<detail::SharedBlock> block);

  DWORD TryAcquire() override;
  void UndoAcquire() override;
  DWORD Wait(DWORD milliseconds) override;

  // One release of the calling thread's ownership: ERROR_SUCCESS or ERROR_NOT_OWNER.
  DWORD Release();

 private:
  DWORD Acquired(int lock_result);
  std::shared_ptr<detail::SharedBlock> block_;
};

class Semaphore final : public KernelObject {
 public:
  // initial in [0, maximum], maximum > 0 (else ERROR_INVALID_PARAMETER); an existing object
  // keeps its own counts.
  static Opened<Semaphore> Create(ObjectName name, LONG initial, LONG maximum);
  static Opened<Semaphore> Open(std::string_view name);

  explicit Semaphore(std::shared_ptr<detail::SharedBlock> block);

  DWORD TryAcquire() override;
  void UndoAcquire() override;
  DWORD Wait(DWORD milliseconds) override;

  // Adds `count` (> 0); ERROR_TOO_MANY_POSTS, with the count unchanged, when that would pass the
  // maximum. `previous` (may be null) receives the count before.
  DWORD Release(LONG count, LONG* previous);

 private:
  std::shared_ptr<detail::SharedBlock> block_;
};

// A manual-reset event stays signalled until reset and releases every waiter; an auto-reset
// event releases exactly one waiter and resets itself.
class Event final : public KernelObject {
 public:
  static Opened<Event> Create(ObjectName name, bool manual_reset, bool initially_set);
  static Opened<Event> Open(std::string_view name);

  explicit Event(std::shared_ptr<detail::SharedBlock> block);

  DWORD TryAcquire() override;
  void UndoAcquire() override;
  DWORD Wait(DWORD milliseconds) override;

  void Set();
  void Reset();
  // Releases the threads waiting now (manual reset) or one of them (auto reset) and leaves the
  // event reset.
  void Pulse();

 private:
  std::shared_ptr<detail::SharedBlock> block_;
};

// A timer that becomes signalled at its due time and, with a period, again after every period.
// A manual-reset timer stays signalled until it is set again; an auto-reset timer releases one
// waiter per expiry (expiries nobody waited for do not pile up).
class WaitableTimer final : public KernelObject {
 public:
  static Opened<WaitableTimer> Create(ObjectName name, bool manual_reset);
  static Opened<WaitableTimer> Open(std::string_view name);

  explicit WaitableTimer(std::shared_ptr<detail::SharedBlock> block);

  DWORD TryAcquire() override;
  void UndoAcquire() override;
  DWORD Wait(DWORD milliseconds) override;

  // Arms the timer (and makes it non-signalled): due after `due_in` from now (negative counts as
  // now), then every `period` (zero: once).
  void SetRelative(std::chrono::nanoseconds due_in, std::chrono::milliseconds period);
  // Due at a wall-clock time; a time in the past makes it due at once.
  void SetAbsolute(std::chrono::system_clock::time_point due_at, std::chrono::milliseconds period);
  // Disarms the timer; its signalled state stays as it is.
  void Cancel();

 private:
  void Arm(std::int64_t due_monotonic_nanos, std::chrono::milliseconds period);
  std::shared_ptr<detail::SharedBlock> block_;
};

}  // namespace platform::sync

// Windows-shaped entry points. Security attributes are accepted and ignored (handles are never
// inherited by child processes); access masks of the Open forms are accepted and not checked.

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0001;
inline constexpr DWORD SEMAPHORE_MODIFY_STATE = 0x0002;
inline constexpr DWORD SEMAPHORE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;
inline constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
inline constexpr DWORD EVENT_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;
inline constexpr DWORD TIMER_QUERY_STATE = 0x0001;
inline constexpr DWORD TIMER_MODIFY_STATE = 0x0002;
inline constexpr DWORD TIMER_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x0003;

// Create: a new object sets the last error to 0, an existing named one to ERROR_ALREADY_EXISTS
// (its own state and counts are kept); a name used by another kind of object gives null with
// ERROR_INVALID_HANDLE. Open: null with ERROR_FILE_NOT_FOUND when there is no such object.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name);
HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name);
HANDLE OpenMutexA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseMutex(HANDLE mutex);

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCSTR name);
HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCWSTR name);
HANDLE OpenSemaphoreA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenSemaphoreW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount);

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCSTR name);
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name);
HANDLE OpenEventA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL PulseEvent(HANDLE event);

// Completion routines are not supported: SetWaitableTimer with one fails with
// ERROR_NOT_SUPPORTED.
using PTIMERAPCROUTINE = void (*)(LPVOID argument, DWORD timerLowValue, DWORD timerHighValue);
HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCSTR name);
HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name);
HANDLE OpenWaitableTimerA(DWORD access, BOOL inheritHandle, LPCSTR name);
HANDLE OpenWaitableTimerW(DWORD access, BOOL inheritHandle, LPCWSTR name);
// `dueTime` negative: relative, in 100 ns units; positive or zero: absolute FILETIME (100 ns
// units since 1601-01-01 UTC). `period` in milliseconds, 0 for a one-shot timer.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completionRoutine, LPVOID argument, BOOL resume);
BOOL CancelWaitableTimer(HANDLE timer);

// No asynchronous procedure calls exist, so an alertable sleep is a plain sleep; returns 0.
DWORD SleepEx(DWORD milliseconds, BOOL alertable);

// The names without suffix, for the 8-bit builds (TCHAR is char).
inline HANDLE CreateMutex(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
  return CreateMutexA(attributes, initialOwner, name);
}
inline HANDLE OpenMutex(DWORD access, BOOL inheritHandle, LPCSTR name) {
  return OpenMutexA(access, inheritHandle, name);
}
inline HANDLE CreateSemaphore(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                              LONG maximumCount, LPCSTR name) {
  return CreateSemaphoreA(attributes, initialCount, maximumCount, name);
}
inline HANDLE OpenSemaphore(DWORD access, BOOL inheritHandle, LPCSTR name) {
  return OpenSemaphoreA(access, inheritHandle, name);
}
inline HANDLE CreateEvent(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                          LPCSTR name) {
  return CreateEventA(attributes, manualReset, initialState, name);
}
inline HANDLE OpenEvent(DWORD access, BOOL inheritHandle, LPCSTR name) {
  return OpenEventA(access, inheritHandle, name);
}
inline HANDLE CreateWaitableTimer(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCSTR name) {
  return CreateWaitableTimerA(attributes, manualReset, name);
}
inline HANDLE OpenWaitableTimer(DWORD access, BOOL inheritHandle, LPCSTR name) {
  return OpenWaitableTimerA(access, inheritHandle, name);
}
