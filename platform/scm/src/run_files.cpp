// The run-time files of the service control manager and the locks on them.
#include "run_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "platform/acceptor.h"
#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/machine.h"
#include "platform/private_files.h"
#include "platform/text.h"

namespace platform::scm::detail {
namespace {

constexpr std::size_t kSocketPathLimit = sizeof(sockaddr_un{}.sun_path) - 1;

// A stable stand-in for a name too long for a socket path.
std::string HashedStem(std::string_view folded) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : folded) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[32];
  std::snprintf(text, sizeof text, "svc-%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// Only its owner can open a lock file, so no other user can hold it (a read-only descriptor
// would do for flock).
OwnedFd OpenLockFile(const std::filesystem::path& path) {
  return OpenOwnerLock(path);
}

}  // namespace

std::filesystem::path ScmRunDir() {
  std::filesystem::path dir = MachineFolder("run/scm");
  if (TrustedOwner(::geteuid()))
    EnsurePrivateDir(dir, 0755);
  return dir;
}

RunFiles FilesOf(std::string_view name) {
  std::filesystem::path dir = ScmRunDir();
  std::string stem = FoldCase(name);
  if (OwnSocketPath(dir / (stem + ".sock")).native().size() > kSocketPathLimit)
    stem = HashedStem(stem);
  RunFiles files;
  files.socket = dir / (stem + ".sock");
  files.own_socket = OwnSocketPath(files.socket);
  files.lock = dir / (stem + ".lock");
  files.status = dir / (stem + ".status");
  files.log = dir / (stem + ".log");
  return files;
}

std::filesystem::path DatabaseLockPath() {
  return ScmRunDir() / "database.lock";
}

std::optional<FileLock> FileLock::TryAcquire(const std::filesystem::path& path) {
  OwnedFd fd = OpenLockFile(path);
  if (!fd.valid())
    return std::nullopt;
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR)
      return std::nullopt;
  }
  return FileLock(std::move(fd));
}

std::optional<FileLock> FileLock::Acquire(const std::filesystem::path& path, DWORD milliseconds) {
  ULONGLONG start = GetTickCount64();
  for (unsigned round = 0;; ++round) {
    if (std::optional<FileLock> lock = TryAcquire(path))
      return lock;
    if (GetTickCount64() - start >= milliseconds)
      return std::nullopt;
    PollPause(round);
  }
}

void WriteLastRun(const std::filesystem::path& path, const LastRun& run) {
  // Written aside and renamed, so that a reader never sees half a record.
  std::filesystem::path temporary = path;
  temporary += ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << run.win32_exit_code << ' ' << run.service_exit_code << '\n';
    if (!out)
      return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
}

std::optional<LastRun> ReadLastRun(const std::filesystem::path& path) {
  std::ifstream in(path);
  LastRun run;
  if (!(in >> run.win32_exit_code >> run.service_exit_code))
    return std::nullopt;
  return run;
}

}  // namespace platform::scm::detail
