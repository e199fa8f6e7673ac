// The instance counters: one read and one write of a registry value under a named mutex shared
// by all test programs, the service and the test manager subprovider.
#include "toolclient/InstanceCounter.h"

#include "cclib/CCHandle.h"
#include "framework_trace.h"
#include "platform/registry.h"
#include "platform/sync.h"

namespace toolclient {

namespace {

// Holds the mutex from a successful wait until the end of the scope.
class MutexLock {
 public:
  MutexLock(HANDLE mutex, DWORD wait_ms) : mutex_(mutex) {
    DWORD result = mutex_ != nullptr ? WaitForSingleObject(mutex_, wait_ms) : WAIT_FAILED;
    // An owner that died left the counter as it last wrote it: one registry write is whole.
    held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  }
  ~MutexLock() {
    if (held_)
      ReleaseMutex(mutex_);
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  bool held() const { return held_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
};

}  // namespace

DWORD TakeNextFreeId(const char* value_name) {
  LONG error = ERROR_SUCCESS;
  return TakeNextFreeId(value_name, &error);
}

DWORD TakeNextFreeId(const char* value_name, LONG* error) {
  static constexpr const char* kFn = "CThreadInfo::GetNextFreeId";
  *error = ERROR_INVALID_PARAMETER;
  if (value_name == nullptr)
    return kNoFreeId;
  CCHandle mutex(CreateMutexA(nullptr, FALSE, kCounterMutex));
  if (!mutex)
    *error = static_cast<LONG>(GetLastError());
  MutexLock lock(mutex.Get(), kCounterWaitMs);
  if (!lock.held()) {
    detail::Trace(1, kFn, "Internal", "The counter mutex could not be taken.", "%s", value_name);
    if (mutex)
      *error = ERROR_TIMEOUT;
    return kNoFreeId;
  }
  platform::registry::Key machine;
  platform::registry::Key key;
  LONG status = platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine);
  if (status == ERROR_SUCCESS)
    status = machine.Create(kParamKey, KEY_ALL_ACCESS, key);
  if (status != ERROR_SUCCESS) {
    detail::Trace(1, kFn, "Internal", "The Param key could not be opened or created.", "%s",
                  kParamKey);
    *error = status;
    return kNoFreeId;
  }
  DWORD id = 0;
  status = key.GetDword(value_name, id);
  if (status == ERROR_FILE_NOT_FOUND) {
    id = 0;
  } else if (status != ERROR_SUCCESS) {
    detail::Trace(1, kFn, "Internal", "The counter could not be read.", "%s: %ld", value_name,
                  static_cast<long>(status));
    *error = status;
    return kNoFreeId;
  }
  status = key.SetDword(value_name, id + 1);
  if (status != ERROR_SUCCESS) {
    detail::Trace(1, kFn, "Internal", "The counter could not be written.", "%s: %ld", value_name,
                  static_cast<long>(status));
    *error = status;
    return kNoFreeId;
  }
  *error = ERROR_SUCCESS;
  return id;
}

}  // namespace toolclient
