// A local user of its own for tests that play an unprivileged caller: created with useradd
// when the test is root and removed with userdel again at the end.
#pragma once

#include <sys/types.h>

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
  // the user's name, so that a test's users can be told from those of other tests.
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

}  // namespace platform::testing
