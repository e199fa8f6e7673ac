// The Windows-shaped entry points of mutexes, semaphores, events and waitable timers: handles in
// the process-wide table over the objects of the C++ interface, results through the last error.
#include <time.h>

#include <climits>
#include <string>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/text.h"

namespace {

using platform::sync::Event;
using platform::sync::Mutex;
using platform::sync::ObjectName;
using platform::sync::Opened;
using platform::sync::Semaphore;
using platform::sync::WaitableTimer;

// Turns calls on handles into calls on shared objects. Create and open calls hand an object with
// its error code to Publish, which puts it into the handle table; the other calls find the object
// again through ObjectOf, which also checks its type. The wide forms convert the name to UTF-8 and
// call the narrow forms, so the rules for names stand in one place. Failure comes back as a null
// handle or FALSE, with the reason in the last error.
constexpr LONGLONG kFileTimeOfUnixEpoch = 116444736000000000LL;  // 100 ns units since 1601
// Due times beyond a century are held at a century; it keeps the arithmetic in range.
constexpr LONGLONG kLongestDelay100ns = 100LL * 365 * 24 * 3600 * 10'000'000;

// The last error is written on success too: a create that met an existing object returns a good
// handle together with ERROR_ALREADY_EXISTS, and a fresh one clears whatever an earlier call left
// there.
template <class T>
HANDLE Publish(Opened<T> opened) {
  if (!opened.object) {
    SetLastError(opened.error);
    return nullptr;
  }
  HANDLE handle = platform::InsertHandle(std::move(opened.object));
  // When no handle could be made, the last error is left as InsertHandle left it, since
  // opened.error speaks only of the object.
  if (handle != nullptr)
    SetLastError(opened.error);
  return handle;
}

// Null and empty names both mean an unnamed object. The result only points into the caller's
// string, so that string has to outlive the create call.
ObjectName NameOf(LPCSTR name) {
  if (name == nullptr || *name == '\0')
    return std::nullopt;
  return std::string_view(name);
}

// A null name becomes an empty string here, so callers test the original pointer again and pass
// null on. Without that, an open call with a null name would slip past the check in OpenNamed.
std::string NarrowName(LPCWSTR name) {
  return name == nullptr ? std::string() : platform::WideToUtf8(name);
}

// Unlike a create call, an open call needs a name: null is refused with ERROR_INVALID_PARAMETER.
// An empty string is not caught here and goes on to the opener.
template <class T, class Opener>
HANDLE OpenNamed(LPCSTR name, Opener open) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Publish<T>(open(std::string_view(name)));
}

// An unknown handle and a handle to another kind of object end the same way, because the cast of a
// null pointer is null as well. The returned shared pointer keeps the object alive for the rest of
// the call, even if another thread closes the handle meanwhile.
template <class T>
std::shared_ptr<T> ObjectOf(HANDLE handle) {
  std::shared_ptr<platform::KernelObject> object = platform::LookupHandle(handle);
  std::shared_ptr<T> typed = std::dynamic_pointer_cast<T>(object);
  if (!typed)
    SetLastError(ERROR_INVALID_HANDLE);
  return typed;
}

// Maps an error code to the BOOL convention; on success the last error stays untouched.
BOOL Succeeded(DWORD error) {
  if (error == ERROR_SUCCESS)
    return TRUE;
  SetLastError(error);
  return FALSE;
}

}  // namespace

// The security attributes are ignored. Any nonzero initialOwner counts as true, as is usual for
// BOOL.
HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCSTR name) {
  return Publish(Mutex::Create(NameOf(name), initialOwner != FALSE));
}

HANDLE CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return CreateMutexA(attributes, initialOwner, name == nullptr ? nullptr : narrow.c_str());
}

HANDLE OpenMutexA(DWORD, BOOL, LPCSTR name) {
  return OpenNamed<Mutex>(name, [](std::string_view n) { return Mutex::Open(n); });
}

HANDLE OpenMutexW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return OpenMutexA(access, inheritHandle, name == nullptr ? nullptr : narrow.c_str());
}

BOOL ReleaseMutex(HANDLE mutex) {
  std::shared_ptr<Mutex> object = ObjectOf<Mutex>(mutex);
  if (!object)
    return FALSE;
  return Succeeded(object->Release());
}

HANDLE CreateSemaphoreA(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount, LPCSTR name) {
  return Publish(Semaphore::Create(NameOf(name), initialCount, maximumCount));
}

HANDLE CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount, LONG maximumCount,
                        LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return CreateSemaphoreA(attributes, initialCount, maximumCount,
                          name == nullptr ? nullptr : narrow.c_str());
}

HANDLE OpenSemaphoreA(DWORD, BOOL, LPCSTR name) {
  return OpenNamed<Semaphore>(name, [](std::string_view n) { return Semaphore::Open(n); });
}

HANDLE OpenSemaphoreW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return OpenSemaphoreA(access, inheritHandle, name == nullptr ? nullptr : narrow.c_str());
}

// Both arguments go to Release unchecked by this layer, so its error code decides about bad
// counts.
BOOL ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
  std::shared_ptr<Semaphore> object = ObjectOf<Semaphore>(semaphore);
  if (!object)
    return FALSE;
  return Succeeded(object->Release(releaseCount, previousCount));
}

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCSTR name) {
  return Publish(Event::Create(NameOf(name), manualReset != FALSE, initialState != FALSE));
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                    LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return CreateEventA(attributes, manualReset, initialState,
                      name == nullptr ? nullptr : narrow.c_str());
}

HANDLE OpenEventA(DWORD, BOOL, LPCSTR name) {
  return OpenNamed<Event>(name, [](std::string_view n) { return Event::Open(n); });
}

HANDLE OpenEventW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return OpenEventA(access, inheritHandle, name == nullptr ? nullptr : narrow.c_str());
}

BOOL SetEvent(HANDLE event) {
  std::shared_ptr<Event> object = ObjectOf<Event>(event);
  if (!object)
    return FALSE;
  object->Set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  std::shared_ptr<Event> object = ObjectOf<Event>(event);
  if (!object)
    return FALSE;
  object->Reset();
  return TRUE;
}

BOOL PulseEvent(HANDLE event) {
  std::shared_ptr<Event> object = ObjectOf<Event>(event);
  if (!object)
    return FALSE;
  object->Pulse();
  return TRUE;
}

HANDLE CreateWaitableTimerA(LPSECURITY_ATTRIBUTES, BOOL manualReset, LPCSTR name) {
  return Publish(WaitableTimer::Create(NameOf(name), manualReset != FALSE));
}

HANDLE CreateWaitableTimerW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return CreateWaitableTimerA(attributes, manualReset, name == nullptr ? nullptr : narrow.c_str());
}

HANDLE OpenWaitableTimerA(DWORD, BOOL, LPCSTR name) {
  return OpenNamed<WaitableTimer>(name, [](std::string_view n) { return WaitableTimer::Open(n); });
}

HANDLE OpenWaitableTimerW(DWORD access, BOOL inheritHandle, LPCWSTR name) {
  std::string narrow = NarrowName(name);
  return OpenWaitableTimerA(access, inheritHandle, name == nullptr ? nullptr : narrow.c_str());
}

// A negative due time is a delay from now, and zero or more is an absolute file time, both in 100
// ns units. For example, -10,000,000 means one second from now. The last two arguments are
// ignored.
BOOL SetWaitableTimer(HANDLE timer, const LARGE_INTEGER* dueTime, LONG period,
                      PTIMERAPCROUTINE completionRoutine, LPVOID, BOOL) {
  std::shared_ptr<WaitableTimer> object = ObjectOf<WaitableTimer>(timer);
  if (!object)
    return FALSE;
  if (dueTime == nullptr || period < 0)
    return Succeeded(ERROR_INVALID_PARAMETER);
  // A completion routine is refused before the timer is touched, so an earlier setting stays in
  // force.
  if (completionRoutine != nullptr)
    return Succeeded(ERROR_NOT_SUPPORTED);
  LONGLONG delay = 0;  // 100 ns units from now
  if (dueTime->QuadPart < 0) {
    // The limit is compared before the sign is turned, because the smallest LONGLONG has no
    // positive counterpart.
    delay = dueTime->QuadPart < -kLongestDelay100ns ? kLongestDelay100ns : -dueTime->QuadPart;
  } else {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    LONGLONG now_filetime =
        kFileTimeOfUnixEpoch + static_cast<LONGLONG>(now.tv_sec) * 10'000'000 + now.tv_nsec / 100;
    LONGLONG ahead = dueTime->QuadPart - now_filetime;
    // A due time already past, which includes 0, becomes a delay of 0 and the timer is due at
    // once.
    delay = ahead <= 0 ? 0 : (ahead > kLongestDelay100ns ? kLongestDelay100ns : ahead);
  }
  // The limit makes this product fit: 31,536,000,000,000,000 units times 100 is about 3.15e18 ns,
  // below the 64-bit maximum of about 9.22e18.
  object->SetRelative(std::chrono::nanoseconds(delay * 100), std::chrono::milliseconds(period));
  return TRUE;
}

BOOL CancelWaitableTimer(HANDLE timer) {
  std::shared_ptr<WaitableTimer> object = ObjectOf<WaitableTimer>(timer);
  if (!object)
    return FALSE;
  object->Cancel();
  return TRUE;
}

// The alertable flag is ignored, so the full sleep is the only outcome and the result is 0.
DWORD SleepEx(DWORD milliseconds, BOOL) {
  Sleep(milliseconds);
  return 0;
}
