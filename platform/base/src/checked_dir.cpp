// Folders checked once by their descriptor and worked in relative to it, and a thread's file
// rights lent to a user.
#include "platform/checked_dir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "platform/private_files.h"

namespace platform {
namespace {

constexpr gid_t kOverflowGid = 65534;

bool ModeAllowed(const struct stat& st, OthersWrite others) {
  if (others == OthersWrite::kAnyMode || (st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return true;
  return others == OthersWrite::kWithSticky && (st.st_mode & S_ISVTX) != 0;
}

// Checks the folder open at `fd`; false with errno set when it is not one `rule` allows.
bool CheckFolder(int fd, const OwnerRule& rule, OthersWrite others, struct stat& st) {
  if (::fstat(fd, &st) != 0)
    return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  if (!OwnerAllowed(st, rule) || !ModeAllowed(st, others)) {
    errno = EPERM;
    return false;
  }
  return true;
}

// The bound of links one walk follows, as the kernel's own.
constexpr int kMaxLinks = 40;

bool OthersMayWrite(const struct stat& st) {
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Whether the walk may go on below the folder `st`: nobody but the caller and root (or the
// machine root's owner, where `rule` trusts that owner) can change what it holds, or others
// add only entries of their own, kept from ours by the sticky bit. Whoever else could change it
// could put anything in place of what lies below.
bool PassableOwner(const struct stat& st, const OwnerRule& rule) {
  return st.st_uid == 0 || st.st_uid == ::geteuid() ||
         (rule.owner == static_cast<uid_t>(-1) && TrustedOwner(st.st_uid));
}
bool Passable(const struct stat& st, const OwnerRule& rule) {
  return PassableOwner(st, rule) && (!OthersMayWrite(st) || (st.st_mode & S_ISVTX) != 0);
}

// Why the folder `folder` (status `st`) was refused, for the refusal's message: its owner
// (`owner_refused`), else its mode.
std::string RefusalOf(const std::filesystem::path& folder, const struct stat& st, int error,
                      bool owner_refused) {
  if (error == ELOOP)
    return folder.string() + " is a link that someone else could have placed";
  if (error == EMLINK)
    return folder.string() + " is a link beyond the " + std::to_string(kMaxLinks) +
           " that one path may follow";
  if (error != EPERM)
    return {};
  if (owner_refused)
    return folder.string() + " belongs to uid " + std::to_string(st.st_uid) +
           ": only folders of the caller's or root's are used";
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return folder.string() + " may be written by others (mode " + mode + ")";
}

// The path's components, in order; "." and empty ones (a trailing "/") left out.
void PrependComponents(const std::filesystem::path& path, std::deque<std::string>& rest) {
  std::vector<std::string> parts;
  for (const std::filesystem::path& part : path.relative_path()) {
    if (!part.empty() && part != ".")
      parts.push_back(part.string());
  }
  rest.insert(rest.begin(), parts.begin(), parts.end());
}

// Walks `path` from "/" (or the current folder) one component at a time, each opened from the
// folder before it without following a link, and gives the last folder (an O_PATH descriptor)
// and its status. A link is followed, its target walked the same way, only where it lies in a
// folder that nobody but the caller and root may write; a folder that someone else may change
// ends the walk (EPERM), as does a link anywhere else (ELOOP). `refusal` says why.
OwnedFd WalkTo(const std::filesystem::path& path, const OwnerRule& rule, struct stat& st,
               std::string& refusal) {
  if (path.empty()) {
    errno = ENOENT;
    return {};
  }
  std::deque<std::string> rest;
  PrependComponents(path, rest);
  std::filesystem::path shown = path.is_absolute() ? "/" : ".";
  OwnedFd current(::open(shown.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid() || ::fstat(current.get(), &st) != 0)
    return {};
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (!Passable(st, rule)) {
      refusal = RefusalOf(shown, st, EPERM, !PassableOwner(st, rule));
      errno = EPERM;
      return {};
    }
    OwnedFd next(::openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat next_st {};
    if (!next.valid() || ::fstat(next.get(), &next_st) != 0)
      return {};
    if (S_ISLNK(next_st.st_mode)) {
      const bool planted = OthersMayWrite(st);
      if (planted || ++links > kMaxLinks) {
        refusal = RefusalOf(shown / name, next_st, planted ? ELOOP : EMLINK, false);
        errno = ELOOP;
        return {};
      }
      // The link read through the descriptor of the very entry checked.
      char target[PATH_MAX];
      ssize_t n = ::readlinkat(next.get(), "", target, sizeof target - 1);
      if (n <= 0) {
        if (n == 0)
          errno = ENOENT;
        return {};
      }
      std::filesystem::path followed(std::string(target, static_cast<std::size_t>(n)));
      PrependComponents(followed, rest);
      if (followed.is_absolute()) {
        current = OwnedFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!current.valid() || ::fstat(current.get(), &st) != 0)
          return {};
        shown = "/";
      }
      continue;
    }
    if (!S_ISDIR(next_st.st_mode)) {
      errno = ENOTDIR;
      return {};
    }
    current = std::move(next);
    st = next_st;
    shown /= name;
  }
  return current;
}

}  // namespace

OwnerRule CallerOrRoot() {
  return OwnerRule{::geteuid(), true};
}

namespace {

// The checked folder of `path` and the file's name in it; an invalid folder (errno set) for a
// path that names no file.
CheckedDir FolderOf(const std::filesystem::path& path, OwnerRule rule, OthersWrite others,
                    std::string& name) {
  name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    errno = EINVAL;
    return {};
  }
  return CheckedDir::Open(path.has_parent_path() ? path.parent_path() : ".", rule, others);
}

}  // namespace

OwnedFd OpenCheckedFile(const std::filesystem::path& path, int flags, mode_t mode,
                        OwnerRule rule, OthersWrite others) {
  std::string name;
  CheckedDir dir = FolderOf(path, rule, others, name);
  return dir.valid() ? dir.OpenFile(name, flags, mode, rule) : OwnedFd();
}

bool RemoveCheckedFile(const std::filesystem::path& path, OwnerRule rule, OthersWrite others) {
  std::string name;
  CheckedDir dir = FolderOf(path, rule, others, name);
  return dir.valid() && ::unlinkat(dir.fd(), name.c_str(), 0) == 0;
}

bool OwnerAllowed(const struct stat& st, const OwnerRule& rule) {
  if (rule.owner == static_cast<uid_t>(-1))
    return TrustedOwner(st.st_uid);
  return st.st_uid == rule.owner || (rule.root_too && st.st_uid == 0);
}

CheckedDir CheckedDir::Open(const std::filesystem::path& path, OwnerRule rule,
                            OthersWrite others) {
  CheckedDir dir;
  struct stat st {};
  OwnedFd found = WalkTo(path, rule, st, dir.refusal_);
  if (!found.valid())
    return dir;
  // The folder the walk ended in, opened for use through its own descriptor: never looked up
  // by name again.
  OwnedFd fd(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return dir;
  if (!CheckFolder(fd.get(), rule, others, dir.status_)) {
    int error = errno;
    dir.refusal_ = RefusalOf(path, dir.status_, error, !OwnerAllowed(dir.status_, rule));
    errno = error;
    return dir;
  }
  dir.fd_ = std::move(fd);
  dir.path_ = path;
  return dir;
}

CheckedDir CheckedDir::OpenAt(const CheckedDir& parent, std::string_view name, OwnerRule rule,
                              OthersWrite others) {
  CheckedDir dir;
  if (!parent.valid() || name.empty() || name.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return dir;
  }
  std::string entry(name);
  OwnedFd fd(
      ::openat(parent.fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid() || !CheckFolder(fd.get(), rule, others, dir.status_)) {
    int error = errno;
    dir.refusal_ =
        RefusalOf(parent.path_ / entry, dir.status_, error, !OwnerAllowed(dir.status_, rule));
    errno = error;
    return dir;
  }
  dir.fd_ = std::move(fd);
  dir.path_ = parent.path_ / entry;
  return dir;
}

std::string CheckedDir::PathOf(std::string_view name) const {
  static const bool proc = ::access("/proc/self/fd", X_OK) == 0;
  if (!proc || !valid())
    return (path_ / std::string(name)).string();
  return "/proc/self/fd/" + std::to_string(fd_.get()) + "/" + std::string(name);
}

OwnedFd CheckedDir::OpenFile(std::string_view name, int flags, mode_t mode, OwnerRule rule,
                             std::string* refusal) const {
  if (!valid() || name.empty() || name.find('/') != std::string_view::npos) {
    errno = EINVAL;
    return {};
  }
  std::string entry(name);
  const std::string shown = (path_ / entry).string();
  auto refuse = [&](int error, std::string why) {
    if (refusal != nullptr)
      *refusal = shown + why;
    errno = error;
    return OwnedFd();
  };
  // The file is cut only once it has passed its checks: opened with O_TRUNC, a file linked in
  // from elsewhere would lose its contents before it is refused.
  OwnedFd fd(::openat(fd_.get(), entry.c_str(),
                      (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd.valid()) {
    if (errno == ELOOP)
      return refuse(ELOOP, " is a link: files here are used only as they stand");
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return {};
  if (!S_ISREG(st.st_mode))
    return refuse(EINVAL, " is not a regular file");
  if (st.st_nlink != 1)
    return refuse(EMLINK, " has " + std::to_string(st.st_nlink) +
                              " names (hard links): it may be someone else's file linked in");
  if (!OwnerAllowed(st, rule))
    return refuse(EPERM, " belongs to uid " + std::to_string(st.st_uid) +
                             ", whose files are not used here");
  if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY && ::ftruncate(fd.get(), 0) != 0)
    return {};
  // Regular files never block; later reads and writes are plain ones.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

bool CheckedDir::MoveAside(std::string_view name, std::string_view prefix) const {
  if (!valid()) {
    errno = EINVAL;
    return false;
  }
  std::string entry(name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
      return false;
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(nonce));
    std::string aside = std::string(prefix) + entry + "-" + suffix;
    int rc = ::renameat2(fd_.get(), entry.c_str(), fd_.get(), aside.c_str(), RENAME_NOREPLACE);
    // A file system without the flag: a plain rename replaces at most an empty folder.
    if (rc != 0 && errno == EINVAL)
      rc = ::renameat(fd_.get(), entry.c_str(), fd_.get(), aside.c_str());
    if (rc == 0)
      return true;
    if (errno != EEXIST && errno != ENOTEMPTY && errno != ENOTDIR && errno != EISDIR)
      return false;
  }
  return false;
}

ScopedFileRights::ScopedFileRights(uid_t uid, gid_t gid) {
  if (::geteuid() != 0 || uid == 0)
    return;
  // Per thread: the raw calls change the calling thread's credentials alone.
  ::syscall(SYS_setfsgid, gid);
  ::syscall(SYS_setfsuid, uid);
  active_ = true;
}

ScopedFileRights::~ScopedFileRights() {
  if (!active_)
    return;
  ::syscall(SYS_setfsuid, 0);
  ::syscall(SYS_setfsgid, ::getegid());
}

gid_t PrimaryGroupOf(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_gid;
  return kOverflowGid;
}

}  // namespace platform
