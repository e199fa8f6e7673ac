// A local user of its own for tests that play an unprivileged caller: created with useradd
// when the test is root and removed with userdel again at the end.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace platform::testing {

class ScopedTestUser {
 public:
  ScopedTestUser();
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
  bool created_ = false;
  std::string why_;
};

}  // namespace platform::testing
