// Kernel object handles: one process-wide table mapping HANDLE values to objects, shared by every
// area of the platform layer (sync objects, processes, pipes, files). A handle keeps its object
// alive until CloseHandle; several handles may share one object.
#pragma once

#include <memory>

#include "platform/error.h"
#include "platform/types.h"

namespace platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;

  // Waits: an object that can be waited on overrides TryAcquire. It returns WAIT_OBJECT_0 when
  // the object is signalled (and takes it where the object's kind says so: a mutex is owned, a
  // semaphore counted down, an auto-reset event reset), WAIT_ABANDONED for a mutex whose owner
  // died, WAIT_TIMEOUT when it is not signalled, WAIT_FAILED when it cannot be waited on.
  virtual DWORD TryAcquire() { return WAIT_FAILED; }

  // Gives back what a successful TryAcquire took; used when a wait for all objects fails.
  virtual void UndoAcquire() {}

  // Blocks up to `milliseconds` (INFINITE for no limit). The default polls TryAcquire; objects
  // with a blocking primitive of their own override it.
  virtual DWORD Wait(DWORD milliseconds);
};

// Registers an object and returns a new handle for it (null on failure).
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);

// The object of a handle, or null (last error ERROR_INVALID_HANDLE).
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Sleeps a short, growing interval for polling waits; `round` counts the polls so far.
void PollPause(unsigned round);

}  // namespace platform

BOOL CloseHandle(HANDLE handle);

// A second handle to the same object within this process.
BOOL DuplicateHandleInProcess(HANDLE source, HANDLE* target);

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
