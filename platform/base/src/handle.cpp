// The process-wide handle table and the generic waits over it.
#include <time.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/handle.h"

namespace platform {
namespace {

// Maps opaque handle values to shared kernel objects and waits on those objects by polling.
// InsertHandle gives an object a value, LookupHandle returns a shared reference, and CloseHandle
// drops the table's reference, so an object lives until its last handle is closed and no running
// call still refers to it. Waits look up their objects first, then repeat TryAcquire with growing
// pauses until it succeeds, fails or the time is up. The table's mutex is not held during a wait.
class HandleTable {
 public:
  HANDLE Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    std::uintptr_t value = next_;
    // Values run 0x1000, 0x1004, 0x1008 and are not reused after a close, so a stale handle is not
    // found instead of reaching a newer object.
    next_ += 4;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
  }

  std::shared_ptr<KernelObject> Lookup(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
  }

  // Removes the handle; the object is destroyed outside the lock when this was its last handle.
  std::shared_ptr<KernelObject> Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    // The reference moves out to the caller, so a destructor that closes other handles can take
    // the mutex again without deadlock.
    std::shared_ptr<KernelObject> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  std::mutex mutex_;
  std::uintptr_t next_ = 0x1000;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable;  // outlives static destructors that close handles
  return *table;
}

bool TimedOut(ULONGLONG start, DWORD milliseconds) {
  // A wait of 0 ms counts as over at the first check, yet the wait loops try once before checking,
  // so it acts as a single test.
  return milliseconds != INFINITE && GetTickCount64() - start >= milliseconds;
}

}  // namespace

void PollPause(unsigned round) {
  // 50 us doubling up to 5 ms: short waits stay responsive, long waits stay cheap.
  long micros = 50L << (round < 7 ? round : 7);
  // Round 6 gives 3200 us; round 7 gives 6400, cut to 5000. The shift stops at 7 so that a long
  // wait cannot overflow it.
  if (micros > 5000) micros = 5000;
  timespec ts{0, micros * 1000L};
  nanosleep(&ts, nullptr);
}

DWORD KernelObject::Wait(DWORD milliseconds) {
  ULONGLONG start = GetTickCount64();
  for (unsigned round = 0;; ++round) {
    DWORD result = TryAcquire();
    if (result != WAIT_TIMEOUT) return result;
    if (TimedOut(start, milliseconds)) return WAIT_TIMEOUT;
    PollPause(round);
  }
}

HANDLE InsertHandle(std::shared_ptr<KernelObject> object) {
  if (!object) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return Table().Insert(std::move(object));
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> object = Table().Lookup(handle);
  if (!object) SetLastError(ERROR_INVALID_HANDLE);
  return object;
}

}  // namespace platform

BOOL CloseHandle(HANDLE handle) {
  if (!platform::Table().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL DuplicateHandleInProcess(HANDLE source, HANDLE* target) {
  if (target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The new handle leads to the same object, which then needs both handles closed.
  std::shared_ptr<platform::KernelObject> object = platform::LookupHandle(source);
  if (!object) return FALSE;
  *target = platform::InsertHandle(std::move(object));
  return *target != nullptr;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  std::shared_ptr<platform::KernelObject> object = platform::LookupHandle(handle);
  if (!object) return WAIT_FAILED;
  DWORD result = object->Wait(milliseconds);
  // Fills in a code only where the last error is ERROR_SUCCESS, so one already set is kept.
  if (result == WAIT_FAILED && GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_INVALID_HANDLE);
  return result;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                             DWORD milliseconds) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<std::shared_ptr<platform::KernelObject>> objects;
  objects.reserve(count);
  for (DWORD i = 0; i < count; ++i) {
    // Holding a reference for the whole wait keeps the object alive if another thread closes its
    // handle.
    objects.push_back(platform::LookupHandle(handles[i]));
    if (!objects.back()) return WAIT_FAILED;
  }
  if (count == 1) {
    DWORD result = objects[0]->Wait(milliseconds);
    return result;
  }

  ULONGLONG start = GetTickCount64();
  for (unsigned round = 0;; ++round) {
    if (waitAll) {
      // Take all objects in one pass or none: what was taken is given back before the next try.
      bool abandoned = false;
      DWORD taken = 0;
      for (; taken < count; ++taken) {
        DWORD result = objects[taken]->TryAcquire();
        if (result == WAIT_FAILED) {
          for (DWORD k = 0; k < taken; ++k) objects[k]->UndoAcquire();
          return WAIT_FAILED;
        }
        if (result == WAIT_TIMEOUT) break;
        abandoned = abandoned || result == WAIT_ABANDONED;
      }
      if (taken == count) return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
      // With three handles and the third busy, the first two are given back here, so this wait
      // holds nothing while it pauses.
      for (DWORD k = 0; k < taken; ++k) objects[k]->UndoAcquire();
    } else {
      for (DWORD i = 0; i < count; ++i) {
        DWORD result = objects[i]->TryAcquire();
        // The lowest index wins when several are ready; index 2 returns WAIT_OBJECT_0 + 2.
        if (result == WAIT_OBJECT_0) return WAIT_OBJECT_0 + i;
        if (result == WAIT_ABANDONED) return WAIT_ABANDONED_0 + i;
        if (result == WAIT_FAILED) return WAIT_FAILED;
      }
    }
    if (platform::TimedOut(start, milliseconds)) return WAIT_TIMEOUT;
    platform::PollPause(round);
  }
}
