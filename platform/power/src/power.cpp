/*
 * Keeps one lock for the whole process, together with the last continuous state asked for.
 * SetThreadExecutionState derives from the flags whether the lock is wanted and acts only when
 * that differs from what is held, either by appending to the record file or by calling logind over
 * the system bus. One mutex guards the state and stays locked during that call, so KeepAwakeHeld
 * may have to wait for it.
 */
#include "platform/power.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

constexpr const char* kWhat = "sleep:idle";
constexpr const char* kWho = "Wendrel";
constexpr const char* kWhy = "A test suite runs";
constexpr const char* kMode = "block";

struct LockState {
  std::mutex mutex;
  EXECUTION_STATE state = ES_CONTINUOUS;
  int fd = -1;        // the inhibitor lock from logind
  bool held = false;  // also while recorded only
};

LockState& Lock() {
  static LockState state;
  return state;
}

const char* RecordFile() {
  const char* file = std::getenv("WENDREL_POWER_RECORD");
  return file != nullptr && *file != '\0' ? file : nullptr;
}

bool Record(const char* file, const std::string& line) {
  // O_APPEND keeps the earlier lines, and O_NOFOLLOW makes the open fail when the file is a
  // symbolic link.
  int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    return false;
  const std::string text = line + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// The lock's file descriptor from logind's Inhibit, or -1. The call waits at most 5 s.
int Inhibit() {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0)
    return -1;
  sd_bus_set_method_call_timeout(bus, 5'000'000);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  if (sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", kWhat,
                         kWho, kWhy, kMode) >= 0) {
    int received = -1;
    // The received descriptor belongs to the reply and is closed with it, so a duplicate is kept,
    // numbered 3 or above to stay clear of the standard streams.
    if (sd_bus_message_read(reply, "h", &received) >= 0 && received >= 0)
      fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return fd;
}

}  // namespace

EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags) {
  LockState& lock = Lock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  const EXECUTION_STATE previous = lock.state;
  if ((esFlags & ES_CONTINUOUS) == 0)
    return previous;
  const bool wanted = (esFlags & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED)) != 0;
  const char* record = RecordFile();
  if (wanted && !lock.held) {
    if (record != nullptr) {
      if (!Record(record,
                  std::string("inhibit\t") + kWhat + "\t" + kWho + "\t" + kWhy + "\t" + kMode))
        return 0;
    } else {
      lock.fd = Inhibit();
      // State and `held` are still unchanged here, so a later request tries again.
      if (lock.fd < 0)
        return 0;
    }
    lock.held = true;
  } else if (!wanted && lock.held) {
    // An open descriptor decides how to release, so a lock from logind is closed even if recording
    // was switched on meanwhile.
    if (lock.fd >= 0) {
      ::close(lock.fd);
      lock.fd = -1;
    } else if (record != nullptr && !Record(record, "release")) {
      return 0;
    }
    lock.held = false;
  }
  lock.state = esFlags;
  return previous;
}

namespace platform::power {

bool KeepAwakeHeld() {
  LockState& lock = Lock();
  std::lock_guard<std::mutex> guard(lock.mutex);
  return lock.held;
}

}  // namespace platform::power
