// A local user of its own for tests that play an unprivileged caller: created with useradd
// when the test is root and removed with userdel again at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// A local group of its own, made with groupadd and removed with groupdel again.
class ScopedTestGroup {
 public:
  ScopedTestGroup();
  ~ScopedTestGroup();
  ScopedTestGroup(const ScopedTestGroup&) = delete;
  ScopedTestGroup& operator=(const ScopedTestGroup&) = delete;

  bool valid() const { return created_; }
  const std::string& why() const { return why_; }
  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  std::string name_;
  gid_t gid_ = 0;
  bool created_ = false;
  std::string why_;
};

class ScopedTestUser {
 public:
  // `groups`: further groups the user is a member of (RunAs takes them along); `stem` begins
  // its name, so that a test area's users are known as its own.
  explicit ScopedTestUser(const std::vector<std::string>& groups = {},
                          const char* stem = "wdtest");
  ~ScopedTestUser();
  ScopedTestUser(const ScopedTestUser&) = delete;
  ScopedTestUser& operator=(const ScopedTestUser&) = delete;

  // False (with why() saying why) where the machine does not allow it: not root, no useradd.
  bool valid() const { return uid_ != 0; }
  const std::string& why() const { return why_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // Runs `body` in a forked child that has become the user, and gives its exit code (-1 when
  // it did not end within `timeout_ms` and was killed). The child ends with body's return.
  int RunAs(const std::function<int()>& body, int timeout_ms = 30000) const;

 private:
  std::string name_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  bool created_ = false;
  std::string why_;
};

// Something the user holds while the test goes on: `take` runs as the user in a child process,
// which then keeps what it took (descriptors, locks) until Release(). Its result (0 to 255) is
// what Ready() gives, and the child's exit code.
class HeldByUser {
 public:
  HeldByUser(const ScopedTestUser& user, std::function<int()> take);
  ~HeldByUser();
  HeldByUser(const HeldByUser&) = delete;
  HeldByUser& operator=(const HeldByUser&) = delete;

  // Waits (up to 30 s) until `take` has run: its result, -1 when it did not come.
  int Ready();
  // Lets the child end and gives its exit code (-1 when it had to be killed).
  int Release();

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  int exit_code_ = -2;
  bool released_ = false;
  std::thread thread_;
};

// The user exchanges two names again and again (renameat2 with RENAME_EXCHANGE) until Stop():
// the race of a user who swaps a folder for a link while root works below it. The exchanging
// process keeps none of the descriptors it took along at the fork, so that no output pipe of a
// program the test runs meanwhile stays open in it.
class SwappedByUser {
 public:
  SwappedByUser(const ScopedTestUser& user, std::filesystem::path first,
                std::filesystem::path second);
  ~SwappedByUser();
  SwappedByUser(const SwappedByUser&) = delete;
  SwappedByUser& operator=(const SwappedByUser&) = delete;

  // Waits (up to 60 s) until an exchange has shown at `first`; false when none came.
  bool Started();
  // Ends the exchanges: true when they ran and none of them failed.
  bool Stop();

 private:
  std::filesystem::path first_;
  ino_t first_inode_ = 0;
  int stop_[2] = {-1, -1};
  int exit_code_ = -2;
  std::thread thread_;
};

// A member of a group of the test's own that stands for the installation's admin group, for
// tests of what such a member can make root do. Open names the group in WENDREL_ADMIN_GROUP
// (before the test's servers start, so that they take it) and opens the machine root to it as
// the installation does; the destructor unsets the variable again.
class AdminGroupMember {
 public:
  AdminGroupMember();
  ~AdminGroupMember();
  AdminGroupMember(const AdminGroupMember&) = delete;
  AdminGroupMember& operator=(const AdminGroupMember&) = delete;

  bool valid() const { return group_.valid() && member_.valid(); }
  std::string why() const { return group_.why() + member_.why(); }
  uid_t uid() const { return member_.uid(); }

  // False when the machine root could not be given to the group.
  bool Open(const std::filesystem::path& machine_root);
  // Writes `text` into `file` (readable by everyone) and runs `program` with the file as the
  // member: the program's exit code, -1 when it did not end within `timeout_ms`.
  int RunOn(const std::string& program, const std::filesystem::path& file,
            const std::string& text, int timeout_ms = 60000) const;

 private:
  ScopedTestGroup group_;
  ScopedTestUser member_;
};

}  // namespace platform::testing
