// INI files on disk: where a name lives, reading, and the locked, atomic read-change-write
// cycle of every write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <random>
#include <system_error>

#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/ini.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/text.h"

namespace platform {
namespace {

// Anything larger is not a settings file; reading it whole would only waste memory.
constexpr off_t kMaxIniFileSize = 16 * 1024 * 1024;

// A temporary file that is removed unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile() {
    if (!committed_)
      ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void Commit() { committed_ = true; }

 private:
  std::filesystem::path path_;
  bool committed_ = false;
};

// Errors of a path's folder: Win32 reports a missing folder as "path not found".
DWORD PathError(int err) {
  if (err == ENOENT || err == ENOTDIR)
    return ERROR_PATH_NOT_FOUND;
  if (err == EISDIR)
    return ERROR_ACCESS_DENIED;
  return Win32ErrorFromErrno(err);
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// Writing replaces the file by rename, which would replace a symbolic link by a plain file:
// follow links to the file they name.
std::filesystem::path FollowLinks(std::filesystem::path path) {
  std::error_code ec;
  for (int hop = 0; hop < 40 && std::filesystem::is_symlink(path, ec); ++hop) {
    std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec)
      break;
    path = target.is_absolute() ? target : FolderOf(path) / target;
  }
  return path;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string TempName(const std::filesystem::path& path) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 random{std::random_device{}()};
  return "." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 100000);
}

// Writes `bytes` to a new file beside `path` and renames it over `path`. A reader sees the old
// or the new file, never a part of one.
DWORD ReplaceFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::path folder = FolderOf(path);
  struct stat old_stat {};
  bool had_file = ::stat(path.c_str(), &old_stat) == 0;
  // The rename needs only the folder's permission; a file the caller may not write stays so.
  if (had_file && ::access(path.c_str(), W_OK) != 0)
    return Win32ErrorFromErrno(errno);

  OwnedFd fd;
  std::filesystem::path temp_path;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp_path = folder / TempName(path);
    fd = OwnedFd(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd.valid() && errno != EEXIST)
      return PathError(errno);
  }
  if (!fd.valid())
    return ERROR_ALREADY_EXISTS;
  TempFile temp(temp_path);

  if (had_file) {
    // The new file keeps the old one's mode and, where the caller may set it, its owner.
    ::fchmod(fd.get(), old_stat.st_mode & 07777);
    if (::geteuid() == 0) {
      [[maybe_unused]] int ignored = ::fchown(fd.get(), old_stat.st_uid, old_stat.st_gid);
    }
  }
  if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
    return Win32ErrorFromErrno(errno);
  if (!fd.Close())
    return Win32ErrorFromErrno(errno);
  if (::rename(temp.path().c_str(), path.c_str()) != 0)
    return PathError(errno);
  temp.Commit();
  return ERROR_SUCCESS;
}

// Holds an exclusive lock on a folder for one update. The folder, not the file, is locked:
// the file is replaced by each write, so a lock on it would be lost with the old file, and a
// file that does not exist yet could not be locked at all.
class FolderLock {
 public:
  DWORD Acquire(const std::filesystem::path& folder, DWORD timeout_ms) {
    fd_ = OwnedFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_.valid())
      return PathError(errno);
    ULONGLONG start = GetTickCount64();
    for (unsigned round = 0;; ++round) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0)
        return ERROR_SUCCESS;
      if (errno != EWOULDBLOCK && errno != EINTR)
        return Win32ErrorFromErrno(errno);
      if (GetTickCount64() - start >= timeout_ms)
        return ERROR_SHARING_VIOLATION;
      PollPause(round);
    }
  }

 private:
  OwnedFd fd_;  // closing it releases the lock
};

}  // namespace

std::filesystem::path ResolveIniPath(std::string_view name) {
  std::string text(name);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::filesystem::path path = text.find('/') == std::string::npos ? MachineWindowsDir() / text
                                                                   : std::filesystem::path(text);

  std::error_code ec;
  if (path.filename().empty() || std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return path;
  std::string wanted = path.filename().string();
  std::vector<std::filesystem::path> matches;
  std::filesystem::directory_iterator it(FolderOf(path), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (EqualsNoCase(it->path().filename().string(), wanted))
      matches.push_back(it->path());
  }
  if (matches.empty())
    return path;
  // Several spellings of one name: take a stable choice.
  std::sort(matches.begin(), matches.end());
  return matches.front();
}

DWORD IniFile::Load(const std::filesystem::path& path) {
  *this = IniFile();
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return errno == ENOENT ? ERROR_FILE_NOT_FOUND : PathError(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return Win32ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return ERROR_ACCESS_DENIED;
  if (st.st_size > kMaxIniFileSize)
    return ERROR_INVALID_DATA;

  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0)
      break;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > static_cast<std::size_t>(kMaxIniFileSize))
      return ERROR_INVALID_DATA;
  }
  *this = IniFile::FromBytes(bytes);
  return ERROR_SUCCESS;
}

DWORD IniFile::Save(const std::filesystem::path& path) const {
  return UpdateIniFile(path, [this](IniFile& file) {
    file = *this;
    return true;
  });
}

DWORD UpdateIniFile(const std::filesystem::path& path, const std::function<bool(IniFile&)>& change,
                    DWORD lock_timeout_ms) {
  std::filesystem::path target = FollowLinks(path);
  FolderLock lock;
  if (DWORD err = lock.Acquire(FolderOf(target), lock_timeout_ms); err != ERROR_SUCCESS) {
    return err;
  }
  IniFile file;
  DWORD err = file.Load(target);
  if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND)
    return err;
  if (!change(file))
    return ERROR_SUCCESS;
  return ReplaceFile(target, file.ToBytes());
}

}  // namespace platform
