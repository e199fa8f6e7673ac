// Where the service control manager keeps its run-time files: one folder under the machine
// root's run folder holding each service's socket, lock, last status and log, and the lock of
// the database.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"
#include "platform/types.h"

namespace platform::scm::detail {

struct RunFiles {
  std::filesystem::path socket;  // the supervisor listens here while the service is active
  std::filesystem::path own_socket;  // and here for root and its own user alone
  std::filesystem::path lock;    // held by the supervisor for its whole life
  std::filesystem::path status;  // exit codes of the last run
  std::filesystem::path log;     // standard error of the supervisor and the service
};

// The folder, created on first use (mode 0755: only the machine's owner creates sockets there).
std::filesystem::path ScmRunDir();

// The files of a service whose name passed CheckServiceName.
RunFiles FilesOf(std::string_view name);

std::filesystem::path DatabaseLockPath();

// An exclusive advisory lock on a file, held while the object lives (flock: it is released when
// the holder's process ends, however it ends).
class FileLock {
 public:
  FileLock() = default;
  // Null when another holder has it (or the file cannot be opened).
  static std::optional<FileLock> TryAcquire(const std::filesystem::path& path);
  // Waits up to `milliseconds` for it.
  static std::optional<FileLock> Acquire(const std::filesystem::path& path, DWORD milliseconds);

  bool held() const { return fd_.valid(); }
  // The descriptor that holds it: a process that inherits it holds the lock with us.
  int fd() const { return fd_.get(); }
  void Release() { fd_.Reset(); }

 private:
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// The exit codes a supervisor leaves behind when its service has stopped.
struct LastRun {
  DWORD win32_exit_code = 0;
  DWORD service_exit_code = 0;
};
void WriteLastRun(const std::filesystem::path& path, const LastRun& run);
std::optional<LastRun> ReadLastRun(const std::filesystem::path& path);

}  // namespace platform::scm::detail
