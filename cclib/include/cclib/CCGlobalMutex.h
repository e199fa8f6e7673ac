// A machine-wide named mutex that serialises one task between the processes of all
// users and services. How long Lock waits is set for the whole machine in "GlobalMutex.ini"
// (section GlobalMutex, key MilliSeconds) in the Windows folder; without it Lock waits as long
// as the mutex is held. When the disk that holds the machine's named objects is full, a mutex
// that does not exist yet cannot be made: the task is then serialised within this process only,
// so that work that needs no room goes on.
#pragma once

#include <mutex>
#include <string>

#include "cclib/CCHandle.h"
#include "platform/types.h"

class CCGlobalMutex {
 public:
  // Creates or opens the mutex, not owned. From Windows 2000 on the name gets the prefix
  // "Global\"; on NT 4 the name is used as it is; below that the mutex is unnamed. A named
  // mutex that cannot be made for want of room (ERROR_DISK_FULL) is replaced by a lock of the
  // same name shared by this process's objects.
  explicit CCGlobalMutex(const char* szName);
  // Releases a mutex still held and closes the handle.
  ~CCGlobalMutex();
  CCGlobalMutex(const CCGlobalMutex&) = delete;
  CCGlobalMutex& operator=(const CCGlobalMutex&) = delete;

  // Waits for the mutex up to the configured time-out. True when the calling thread now holds
  // it (also when the previous owner ended without releasing it). False after a time-out and
  // when there is neither mutex nor process lock: the caller must not do the guarded work then.
  bool Lock();
  // Releases the mutex when this object holds it; must run on the thread that locked it.
  void Unlock();
  bool IsLocked() const { return m_bLocked; }
  // Unlock when held, then closes the handle.
  void DeleteMutex();

  // The name the mutex was made with, the prefix included; empty for an unnamed one.
  const std::string& GetName() const { return m_szName; }
  bool HasMutex() const { return m_hMutex.IsValid(); }
  // No mutex could be made for want of room: Lock takes the process's lock of the name instead.
  bool IsProcessLocal() const { return m_pLocal != nullptr; }

  // The time-out Lock uses now, in milliseconds (INFINITE without "GlobalMutex.ini").
  static DWORD ConfiguredTimeout();

 private:
  CCHandle m_hMutex;
  std::recursive_timed_mutex* m_pLocal = nullptr;  // this process's lock of the name, or null
  bool m_bLocked = false;
  std::string m_szName;
};
