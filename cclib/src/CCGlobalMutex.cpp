// CCGlobalMutex over the platform's named mutexes, which are robust: a wait that finds the
// previous owner gone returns WAIT_ABANDONED and owns the mutex.
#include "cclib/CCGlobalMutex.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

#include "platform/ini.h"
#include "platform/sync.h"
#include "platform/winver.h"
#include "trace/CCVeskTrace.h"

namespace {

constexpr const char* kIniFile = "GlobalMutex.ini";
constexpr std::size_t kNameBuffer = 512;

// The locks that stand in for named mutexes that could not be made, one per name for the life
// of the process (a handful of names).
std::recursive_timed_mutex* ProcessLockOf(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::recursive_timed_mutex>> locks;
  std::lock_guard<std::mutex> hold(guard);
  std::unique_ptr<std::recursive_timed_mutex>& lock = locks[name];
  if (!lock)
    lock = std::make_unique<std::recursive_timed_mutex>();
  return lock.get();
}

}  // namespace

CCGlobalMutex::CCGlobalMutex(const char* szName) {
  static constexpr const char* kFn = "CCGlobalMutex::CCGlobalMutex";
  gg_trace.Trace(5, kFn, "Enter", "An instance of CCGlobalMutex is being created.", "szName: %s",
                 szName != nullptr ? szName : "(null)");
  const char* name = szName != nullptr ? szName : "";
  OSVERSIONINFOA version{};
  version.dwOSVersionInfoSize = sizeof version;
  bool known = GetVersionExA(&version) != FALSE && version.dwPlatformId == VER_PLATFORM_WIN32_NT;
  if (known) {
    char buffer[kNameBuffer] = {};
    bool named = true;
    if (version.dwMajorVersion >= 5) {
      gg_trace.Trace(6, kFn, "Internal",
                     "Windows 2000 or above detected. Creating Mutex with global prefix", "");
      std::snprintf(buffer, sizeof buffer, "Global\\%s", name);
    } else if (version.dwMajorVersion == 4) {
      gg_trace.Trace(6, kFn, "Internal", "NT4 detected. Create Mutex without global prefix.", "");
      std::snprintf(buffer, sizeof buffer, "%s", name);
    } else {
      gg_trace.Trace(6, kFn, "Internal", "NT 3.51 detected.", "");
      named = false;
    }
    m_szName = buffer;
    m_hMutex.Reset(CreateMutexA(nullptr, FALSE, named ? m_szName.c_str() : nullptr));
    if (!m_hMutex) {
      const DWORD error = GetLastError();
      gg_trace.Trace(1, kFn, "Internal", "CreateMutex failed", "Name: %s, LastErr=0x%8.8lx",
                     m_szName.c_str(), static_cast<unsigned long>(error));
      if (named && error == ERROR_DISK_FULL) {
        gg_trace.Trace(2, kFn, "Internal", "No room for the mutex: serialised in this process.",
                       "Name: %s", m_szName.c_str());
        m_pLocal = ProcessLockOf(m_szName);
      }
    }
  }
  gg_trace.Trace(5, kFn, "Leave", "An instance of CCGlobalMutex has been created.", "");
}

CCGlobalMutex::~CCGlobalMutex() {
  gg_trace.Trace(5, "CCGlobalMutex::~CCGlobalMutex", "Enter",
                 "An instance of CCGlobalMutex is being destroyed.", "");
  DeleteMutex();
  gg_trace.Trace(5, "CCGlobalMutex::~CCGlobalMutex", "Leave",
                 "An instance of CCGlobalMutex has been destroyed.", "");
}

DWORD CCGlobalMutex::ConfiguredTimeout() {
  // A missing file or key gives -1, which as a wait time is INFINITE.
  return static_cast<DWORD>(GetPrivateProfileIntA("GlobalMutex", "MilliSeconds", -1, kIniFile));
}

bool CCGlobalMutex::Lock() {
  static constexpr const char* kFn = "CCGlobalMutex::Lock";
  gg_trace.Trace(5, kFn, "Enter", "Method Lock has been entered.", "");
  DWORD wait = ConfiguredTimeout();
  gg_trace.Trace(6, kFn, "Internal", "Checked GlobalMutex.ini for waiting time.", "Wait: %d",
                 static_cast<int>(wait));
  if (m_bLocked) {
    // The mutex is recursive: a second Lock of the same object would owe a second release
    // that Unlock never gives.
    gg_trace.Trace(6, kFn, "Internal", "Mutex is already locked by this object.", "");
  } else if (m_hMutex) {
    DWORD result = WaitForSingleObject(m_hMutex.Get(), wait);
    gg_trace.Trace(6, kFn, "Internal", "", "WaitForSingleObject returned: %d",
                   static_cast<int>(result));
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
      // After WAIT_ABANDONED this thread owns the mutex: counting it as locked lets Unlock
      // release it, so that other waiters are not left waiting for ever.
      if (result == WAIT_ABANDONED) {
        gg_trace.Trace(2, kFn, "Internal", "Mutex was abandoned by its previous owner.", "");
      }
      m_bLocked = true;
      gg_trace.Trace(6, kFn, "Internal", "Mutex is locked.", "");
    } else if (result == WAIT_TIMEOUT) {
      gg_trace.Trace(1, kFn, "Internal", "Timeout while waiting for the mutex.", "Name: %s",
                     m_szName.c_str());
    } else {
      gg_trace.Trace(1, kFn, "Internal", "Waiting for the mutex failed.",
                     "Name: %s, LastErr=0x%8.8lx", m_szName.c_str(),
                     static_cast<unsigned long>(GetLastError()));
    }
  } else if (m_pLocal != nullptr) {
    if (wait == INFINITE) {
      m_pLocal->lock();
      m_bLocked = true;
    } else {
      m_bLocked = m_pLocal->try_lock_for(std::chrono::milliseconds(wait));
    }
    if (!m_bLocked) {
      gg_trace.Trace(1, kFn, "Internal", "Timeout while waiting for the mutex.", "Name: %s",
                     m_szName.c_str());
    }
  } else {
    gg_trace.Trace(1, kFn, "Internal", "No mutex to lock.", "Name: %s", m_szName.c_str());
  }
  gg_trace.Trace(5, kFn, "Leave", "Method Lock has been left.", "Locked: %d", m_bLocked ? 1 : 0);
  return m_bLocked;
}

void CCGlobalMutex::Unlock() {
  static constexpr const char* kFn = "CCGlobalMutex::Unlock";
  gg_trace.Trace(5, kFn, "Enter", "Method Unlock has been entered.", "");
  // Only a hold of this object is released: the mutex is recursive, and a release without one
  // would give away a hold of another object on the same thread.
  if (m_pLocal != nullptr && m_bLocked) {
    m_pLocal->unlock();
    m_bLocked = false;
    gg_trace.Trace(6, kFn, "Internal", "Mutex is unlocked.", "");
  } else if (m_hMutex && m_bLocked) {
    if (ReleaseMutex(m_hMutex.Get()) != FALSE) {
      m_bLocked = false;
      gg_trace.Trace(6, kFn, "Internal", "Mutex is unlocked.", "");
    } else {
      gg_trace.Trace(1, kFn, "Internal", "ReleaseMutex failed", "LastErr=0x%8.8lx",
                     static_cast<unsigned long>(GetLastError()));
    }
  }
  gg_trace.Trace(5, kFn, "Leave", "Method Unlock has been left.", "Locked: %d", m_bLocked ? 1 : 0);
}

void CCGlobalMutex::DeleteMutex() {
  static constexpr const char* kFn = "CCGlobalMutex::DeleteMutex";
  gg_trace.Trace(5, kFn, "Enter", "Method DeleteMutex has been entered.", "");
  if (IsLocked())
    Unlock();
  m_hMutex.Reset();
  m_pLocal = nullptr;
  gg_trace.Trace(5, kFn, "Leave", "Method DeleteMutex has been left.", "");
}
