// INI files on disk: where a name lives, reading, and the locked, atomic read-change-write
// cycle of every write.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include "platform/checked_dir.h"
#include "platform/clock.h"
#include "platform/handle.h"
#include "platform/ini.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/text.h"

namespace platform {
namespace {

// Anything larger is not a settings file; reading it whole would only waste memory.
constexpr off_t kMaxIniFileSize = 16 * 1024 * 1024;

// A temporary file in a checked folder that is removed unless it was renamed into place.
class TempFile {
 public:
  TempFile(const CheckedDir& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  ~TempFile() {
    if (!committed_)
      ::unlinkat(dir_.fd(), name_.c_str(), 0);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& name() const { return name_; }
  void Commit() { committed_ = true; }

 private:
  const CheckedDir& dir_;
  std::string name_;
  bool committed_ = false;
};

// Errors of a path's folder: Win32 reports a missing folder as "path not found"; a folder or
// file refused by its checks (a link, the wrong owner or mode, more than one link) is denied.
DWORD PathError(int err) {
  if (err == ENOENT || err == ENOTDIR)
    return ERROR_PATH_NOT_FOUND;
  if (err == EISDIR || err == ELOOP || err == EMLINK || err == EPERM)
    return ERROR_ACCESS_DENIED;
  return Win32ErrorFromErrno(err);
}

std::filesystem::path FolderOf(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

// A folder that only the caller and root may write: nobody else can have planted a link or a
// file in it, so a link there was made on purpose and a file's owner there is the real one.
bool OnlyCallerOrRootWrite(const CheckedDir& dir) {
  const struct stat& st = dir.status();
  return OwnerAllowed(st, CallerOrRoot()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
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

// Reads the regular file open at `fd` whole.
DWORD ReadIniBytes(int fd, std::string& bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return Win32ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return ERROR_ACCESS_DENIED;
  if (st.st_size > kMaxIniFileSize)
    return ERROR_INVALID_DATA;
  bytes.clear();
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return Win32ErrorFromErrno(errno);
    }
    if (n == 0)
      return ERROR_SUCCESS;
    bytes.append(chunk, static_cast<std::size_t>(n));
    if (bytes.size() > static_cast<std::size_t>(kMaxIniFileSize))
      return ERROR_INVALID_DATA;
  }
}

std::string TempName(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  static thread_local std::mt19937 random{std::random_device{}()};
  return "." + std::string(name) + ".tmp-" + std::to_string(::getpid()) + "-" +
         std::to_string(counter.fetch_add(1)) + "-" + std::to_string(random() % 100000);
}

// An INI file's folder, opened once and checked, and the file's name in it. Every later step
// (lock, read, temporary file, rename) works relative to the folder's descriptor.
struct IniPlace {
  CheckedDir dir;
  std::string name;
  bool trusted = false;  // OnlyCallerOrRootWrite(dir)
};

// Opens the folder of `path`: never through a link, of the caller or root, writable by
// others only with the sticky bit.
DWORD OpenPlace(const std::filesystem::path& path, IniPlace& place) {
  place.name = path.filename().string();
  if (place.name.empty() || place.name == "." || place.name == "..")
    return ERROR_ACCESS_DENIED;
  place.dir = CheckedDir::Open(FolderOf(path), CallerOrRoot(), OthersWrite::kWithSticky);
  if (!place.dir.valid())
    return PathError(errno);
  place.trusted = OnlyCallerOrRootWrite(place.dir);
  return ERROR_SUCCESS;
}

// Finds where a write of `path` goes. Writing replaces the file by rename, which would replace
// a symbolic link by a plain file: a link that the caller or root made in a folder only they
// write is followed to the file it names (the link stays). A link in a folder others may write
// could have been planted, and is refused.
DWORD FindPlace(const std::filesystem::path& path, IniPlace& place) {
  std::filesystem::path current = path;
  for (int hop = 0; hop < 40; ++hop) {
    if (DWORD err = OpenPlace(current, place); err != ERROR_SUCCESS)
      return err;
    struct stat st {};
    if (::fstatat(place.dir.fd(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(st.st_mode))
      return ERROR_SUCCESS;
    if (!place.trusted)
      return ERROR_ACCESS_DENIED;
    char target[4096];
    ssize_t n = ::readlinkat(place.dir.fd(), place.name.c_str(), target, sizeof target - 1);
    if (n < 0)
      return PathError(errno);
    std::filesystem::path next(std::string(target, static_cast<std::size_t>(n)));
    current = next.is_absolute() ? next : FolderOf(current) / next;
  }
  return PathError(ELOOP);
}

// The existing file of `place`, opened without following a link: any owner in a folder only
// the caller and root write, the caller's or root's (with one link) anywhere else. Invalid
// with errno ENOENT when there is none.
OwnedFd OpenExisting(const IniPlace& place) {
  if (!place.trusted)
    return place.dir.OpenFile(place.name, O_RDONLY, 0, CallerOrRoot());
  return OwnedFd(
      ::openat(place.dir.fd(), place.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
}

// Writes `bytes` to a new file beside the file of `place` and renames it over that file. A
// reader sees the old or the new file, never a part of one. `old_stat`: the old file's, or
// null when there is none.
DWORD ReplaceFile(const IniPlace& place, const struct stat* old_stat, std::string_view bytes) {
  // The rename needs only the folder's permission; a file the caller may not write stays so.
  if (old_stat != nullptr &&
      ::faccessat(place.dir.fd(), place.name.c_str(), W_OK, AT_SYMLINK_NOFOLLOW) != 0)
    return Win32ErrorFromErrno(errno);

  OwnedFd fd;
  std::string temp_name;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp_name = TempName(place.name);
    fd = place.dir.OpenFile(temp_name, O_WRONLY | O_CREAT | O_EXCL, 0666, CallerOrRoot());
    if (!fd.valid() && errno != EEXIST)
      return PathError(errno);
  }
  if (!fd.valid())
    return ERROR_ALREADY_EXISTS;
  TempFile temp(place.dir, temp_name);

  if (old_stat != nullptr) {
    // The new file keeps the old one's mode and, where the caller may set it, its owner: only
    // in a folder nobody else writes, where the old file's owner cannot be a planted one.
    ::fchmod(fd.get(), old_stat->st_mode & 07777);
    if (::geteuid() == 0 && place.trusted) {
      [[maybe_unused]] int ignored = ::fchown(fd.get(), old_stat->st_uid, old_stat->st_gid);
    }
  }
  if (!WriteAll(fd.get(), bytes) || ::fsync(fd.get()) != 0)
    return Win32ErrorFromErrno(errno);
  if (!fd.Close())
    return Win32ErrorFromErrno(errno);
  if (::renameat(place.dir.fd(), temp.name().c_str(), place.dir.fd(), place.name.c_str()) != 0)
    return PathError(errno);
  temp.Commit();
  return ERROR_SUCCESS;
}

// The folder of the caller's own INI write locks: a folder that only the caller (and root)
// can write, holding lock files that only the caller can open, so that no other user can take
// a lock that the caller's writes wait for. Root's and the machine owner's is run/ini; every
// other user's lies in its own run/users/<uid>. Empty when there is none.
std::filesystem::path OwnLockFolder() {
  const std::filesystem::path run = MachineRunDir();
  std::filesystem::path folder = TrustedOwner(::geteuid())
                                     ? run / "ini"
                                     : run / "users" / std::to_string(::geteuid());
  if (!EnsurePrivateDir(folder, 0700, ::geteuid()))
    return {};
  return folder;
}

// Holds an exclusive lock for one update of the files of a folder. The folder, not the file,
// is what is locked: the file is replaced by each write, so a lock on it would be lost with the
// old file, and a file that does not exist yet could not be locked at all. The lock is a file of
// the caller's own lock folder named after the folder's device and inode, which no other user
// can open; the caller's writers (its processes and threads) take turns on it. Writers of
// different users to one file do not wait for each other: each write is still whole, as the
// rename makes it. Where the caller has no lock folder (a machine root it refuses, a user's
// run/users/<uid> that cannot be made), root and the machine's owner take a lock of their own
// process, and any other user locks the INI folder itself, as anyone who may read it can.
class FolderLock {
 public:
  DWORD Acquire(const CheckedDir& folder, DWORD timeout_ms) {
    const std::filesystem::path locks = OwnLockFolder();
    if (!locks.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "ini-%llx-%llx.lock",
                    static_cast<unsigned long long>(folder.status().st_dev),
                    static_cast<unsigned long long>(folder.status().st_ino));
      fd_ = OpenOwnerLock(locks / name);
    }
    if (!fd_.valid() && TrustedOwner(::geteuid())) {
      process_lock_ = std::unique_lock<std::timed_mutex>(ProcessLock(), std::defer_lock);
      return process_lock_.try_lock_for(std::chrono::milliseconds(timeout_ms))
                 ? ERROR_SUCCESS
                 : ERROR_SHARING_VIOLATION;
    }
    if (!fd_.valid()) {
      // A description of its own (not a duplicate of the folder's), as every writer has one.
      fd_ = OwnedFd(::openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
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
  static std::timed_mutex& ProcessLock() {
    static std::timed_mutex* lock = new std::timed_mutex;  // writes may come during exit
    return *lock;
  }

  OwnedFd fd_;  // closing it releases the lock
  std::unique_lock<std::timed_mutex> process_lock_;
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
  std::string bytes;
  if (DWORD err = ReadIniBytes(fd.get(), bytes); err != ERROR_SUCCESS)
    return err;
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
  IniPlace place;
  if (DWORD err = FindPlace(path, place); err != ERROR_SUCCESS)
    return err;
  FolderLock lock;
  if (DWORD err = lock.Acquire(place.dir, lock_timeout_ms); err != ERROR_SUCCESS)
    return err;
  IniFile file;
  struct stat old_stat {};
  OwnedFd old_fd = OpenExisting(place);
  if (old_fd.valid()) {
    std::string bytes;
    if (::fstat(old_fd.get(), &old_stat) != 0)
      return Win32ErrorFromErrno(errno);
    if (DWORD err = ReadIniBytes(old_fd.get(), bytes); err != ERROR_SUCCESS)
      return err;
    file = IniFile::FromBytes(bytes);
  } else if (errno != ENOENT) {
    return PathError(errno);
  }
  if (!change(file))
    return ERROR_SUCCESS;
  return ReplaceFile(place, old_fd.valid() ? &old_stat : nullptr, file.ToBytes());
}

}  // namespace platform
