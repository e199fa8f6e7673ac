// Folders worked in through a descriptor: the folder is reached one component at a time, never
// through a link or a folder that someone else could swap, and checked by fstat once; every
// file below it is then opened, made, moved or removed relative to that descriptor, so that no
// rename, exchange or link planted meanwhile can send the work anywhere else. A privileged
// process uses it for every folder that someone else may write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/owned_fd.h"

namespace platform {

// Who a checked folder or file must belong to.
struct OwnerRule {
  uid_t owner = static_cast<uid_t>(-1);  // that uid alone; -1: root or the machine's owner
  bool root_too = false;                 // root besides `owner`
};

// Who else a checked folder may let write in it.
enum class OthersWrite {
  kNever,       // nobody but its owner
  kWithSticky,  // others too, if the sticky bit keeps them from each other's entries
  kAnyMode,     // its owner puts the mode right itself
};

class CheckedDir {
 public:
  CheckedDir() = default;

  // Opens `path` and checks it: a folder of an owner `rule` allows, writable by others only as
  // `others` allows. Every component is opened from the folder before it (from "/", or from the
  // current folder for a relative path) without following a link, so that nothing swapped in
  // anywhere on the way can send the open elsewhere: a folder on the way must be one that only
  // the caller and root (or, where `rule` trusts them, the machine root's owner) can change, or
  // whose sticky bit keeps others to their own entries; a link is followed, and its target
  // walked the same way, only where it lies in a folder that nobody but those may write, at
  // most 40 links per open. Invalid, with errno set (ENOTDIR; ELOOP for a link that is not
  // followed or too many links; EPERM for the wrong owner or mode of the folder or of one on
  // the way) and refusal() saying why (a planted link and too many links each in their own
  // words), otherwise.
  static CheckedDir Open(const std::filesystem::path& path, OwnerRule rule = {},
                         OthersWrite others = OthersWrite::kNever);
  // The same for the folder `name` inside `parent`, never through a link.
  static CheckedDir OpenAt(const CheckedDir& parent, std::string_view name, OwnerRule rule = {},
                           OthersWrite others = OthersWrite::kNever);

  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const struct stat& status() const { return status_; }
  const std::filesystem::path& path() const { return path_; }
  // Of an invalid folder refused by its checks: which folder was refused and why ("<folder>
  // belongs to uid N: ..."); empty for any other failure.
  const std::string& refusal() const { return refusal_; }
  // Hands the folder's descriptor over; this object is invalid afterwards.
  OwnedFd Take() { return std::move(fd_); }

  // A path that reaches `name` in exactly this folder, for a library that takes only paths:
  // through /proc/self/fd, so that the folder's own path is never looked up again. It holds as
  // long as this object does, in this process only; the folder's path when /proc is missing.
  std::string PathOf(std::string_view name) const;

  // Opens the regular file `name` here without following a link and checks it by its
  // descriptor: one link, owned as `rule` allows. `flags` may add O_CREAT (O_EXCL is added
  // for files that must be new by the caller) and O_TRUNC, which cuts the file only once it
  // has passed the checks. Invalid with errno set (ELOOP, EMLINK for more than one link, EPERM
  // for the wrong owner, EINVAL for anything but a regular file), and for those `refusal`
  // (when given) saying which file was refused and why.
  OwnedFd OpenFile(std::string_view name, int flags, mode_t mode, OwnerRule rule = {},
                   std::string* refusal = nullptr) const;

  // Moves `name` out of the way inside this folder, under a name drawn at random now (so that
  // nobody can have made it first): "<prefix><name>-<random>". False with errno set.
  bool MoveAside(std::string_view name, std::string_view prefix = "planted-") const;

 private:
  OwnedFd fd_;
  struct stat status_ {};
  std::filesystem::path path_;
  std::string refusal_;
};

// The rule for a file or folder that a caller names: the caller's own, or root's.
OwnerRule CallerOrRoot();

// Opens the file at `path` through its folder, for a path that someone names and others may
// write in its folder: the folder as CheckedDir::Open checks it with `rule` and `others`, the
// file as CheckedDir::OpenFile does. Invalid with errno set as those give it.
OwnedFd OpenCheckedFile(const std::filesystem::path& path, int flags, mode_t mode,
                        OwnerRule rule = CallerOrRoot(),
                        OthersWrite others = OthersWrite::kWithSticky);

// Removes the file (never a folder) at `path` through its folder, checked as OpenCheckedFile
// checks it. False with errno set.
bool RemoveCheckedFile(const std::filesystem::path& path, OwnerRule rule = CallerOrRoot(),
                       OthersWrite others = OthersWrite::kWithSticky);

// Whether `st` belongs to an owner `rule` allows.
bool OwnerAllowed(const struct stat& st, const OwnerRule& rule);

// Acts with the file rights of the user `uid` on the calling thread while it lives: for root
// (and only then) the thread's file system uid and gid become the user's, so that whatever a
// library opens or makes meanwhile is checked and owned as that user's and nothing the user
// could not reach is reached. Other threads keep root's rights. For any other caller, or for
// uid 0, it changes nothing.
class ScopedFileRights {
 public:
  ScopedFileRights(uid_t uid, gid_t gid);
  ~ScopedFileRights();
  ScopedFileRights(const ScopedFileRights&) = delete;
  ScopedFileRights& operator=(const ScopedFileRights&) = delete;

  bool active() const { return active_; }

 private:
  bool active_ = false;
};

// The primary group of `uid` from the user database; the overflow group when it has none.
gid_t PrimaryGroupOf(uid_t uid);

}  // namespace platform
