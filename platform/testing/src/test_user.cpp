/*
 * Makes throwaway groups and users with the system's tools and runs test code under their ids.
 * Everything rests on RunAs, which forks, takes on the user's ids in the child and hands back the
 * body's exit code. The holder and the swapper each call it on a thread of their own and steer the
 * child through pipes, so the test can act at the same time; they keep a reference to the user,
 * which must outlive them. Making the accounts needs root, and a failure leaves its reason in
 * why_.
 */
#include "platform/test_user.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/child_process.h"

namespace platform::testing {
namespace {

// Runs a system tool without a shell; its exit code, -1 when it could not be run. The argument
// vector is made before the fork: the child of a process with other threads must not allocate,
// since another thread may have held the allocator's lock at the fork.
int RunTool(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A tool that could not be executed shows up as 127, from the child's _exit; -1 means a failed
  // fork or an end by a signal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names unique on the machine: the process id and a count within the process.
std::string UniqueName(const char* stem) {
  static std::atomic<int> count{0};
  return stem + std::to_string(::getpid()) + "_" + std::to_string(count++);
}

}  // namespace

ScopedTestGroup::ScopedTestGroup() {
  if (::geteuid() != 0) {
    why_ = "creating a group needs root";
    return;
  }
  name_ = UniqueName("wdgrp");
  int rc = RunTool({"groupadd", name_});
  if (rc != 0) {
    why_ = "groupadd " + name_ + " failed (exit " + std::to_string(rc) + ")";
    return;
  }
  // Set before the lookup, so the destructor deletes the group even when the lookup fails.
  created_ = true;
  std::vector<char> buffer(16384);
  group gr{};
  group* found = nullptr;
  if (::getgrnam_r(name_.c_str(), &gr, buffer.data(), buffer.size(), &found) != 0 || !found) {
    why_ = "the new group " + name_ + " cannot be looked up";
    return;
  }
  gid_ = found->gr_gid;
}

ScopedTestGroup::~ScopedTestGroup() {
  if (created_)
    RunTool({"groupdel", name_});
}

ScopedTestUser::ScopedTestUser(const std::vector<std::string>& groups, const char* stem) {
  if (::geteuid() != 0) {
    why_ = "creating a second user needs root";
    return;
  }
  name_ = UniqueName(stem);
  std::vector<std::string> useradd = {"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin",
                                      "--user-group"};
  if (!groups.empty()) {
    std::string list;
    for (const std::string& group : groups)
      list += (list.empty() ? "" : ",") + group;
    useradd.insert(useradd.end(), {"--groups", list});
  }
  useradd.push_back(name_);
  int rc = RunTool(useradd);
  if (rc != 0) {
    why_ = "useradd " + name_ + " failed (exit " + std::to_string(rc) + ")";
    return;
  }
  created_ = true;
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwnam_r(name_.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || !found) {
    why_ = "the new user " + name_ + " cannot be looked up";
    return;
  }
  uid_ = found->pw_uid;
  gid_ = found->pw_gid;
  // Looked up here: the child of RunAs may not use the group database after the fork.
  int count = 64;
  groups_.resize(static_cast<std::size_t>(count));
  // When the list is too short, getgrouplist returns -1 and puts the needed size in count: with 70
  // groups, the list grows from 64 to 70 and is filled by a second call. Otherwise count is the
  // number found, and the last resize cuts the list to it.
  if (::getgrouplist(name_.c_str(), gid_, groups_.data(), &count) < 0) {
    groups_.resize(static_cast<std::size_t>(count));
    ::getgrouplist(name_.c_str(), gid_, groups_.data(), &count);
  }
  groups_.resize(static_cast<std::size_t>(count));
}

ScopedTestUser::~ScopedTestUser() {
  if (created_)
    RunTool({"userdel", name_});
}

int ScopedTestUser::RunAs(const std::function<int()>& body, int timeout_ms) const {
  pid_t pid = ::fork();
  if (pid < 0)
    return -1;
  if (pid == 0) {
    // The user id changes last, since without root the other two calls would be refused. Exit code
    // 126 means the ids could not be taken on.
    if (::setgroups(groups_.size(), groups_.data()) != 0 || ::setgid(gid_) != 0 ||
        ::setuid(uid_) != 0)
      ::_exit(126);
    ::_exit(body());
  }
  // A pidfd becomes readable when the process ends, which bounds the wait without reaping the
  // child. If none can be opened, the child is killed and the result is -1, as for a time-out.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  pollfd entry{pidfd, POLLIN, 0};
  bool ended = pidfd >= 0 && ::poll(&entry, 1, timeout_ms) == 1;
  if (pidfd >= 0)
    ::close(pidfd);
  if (!ended)
    ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The child sends the result of take through ready_, then stays alive, holding what it took, until
// a byte comes through done_ or 60 seconds pass. The result travels as one byte and is also the
// exit code, so it must lie within 0 to 255.
HeldByUser::HeldByUser(const ScopedTestUser& user, std::function<int()> take) {
  if (::pipe2(ready_, O_CLOEXEC) != 0 || ::pipe2(done_, O_CLOEXEC) != 0)
    return;
  thread_ = std::thread([this, &user, take = std::move(take)] {
    exit_code_ = user.RunAs([this, &take] {
      unsigned char result = static_cast<unsigned char>(take());
      if (::write(ready_[1], &result, 1) != 1)
        return 125;
      pollfd entry{done_[0], POLLIN, 0};
      ::poll(&entry, 1, 60000);
      return static_cast<int>(result);
    });
  });
}

HeldByUser::~HeldByUser() {
  Release();
  for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) {
    if (fd >= 0)
      ::close(fd);
  }
}

// Takes the byte out of the pipe, so call it once: a second call would wait out its 30 seconds and
// return -1.
int HeldByUser::Ready() {
  pollfd entry{ready_[0], POLLIN, 0};
  unsigned char result = 0;
  if (ready_[0] < 0 || ::poll(&entry, 1, 30000) != 1 || ::read(ready_[0], &result, 1) != 1)
    return -1;
  return result;
}

int HeldByUser::Release() {
  if (!released_) {
    released_ = true;
    // A byte is needed here, as closing the pipe would not wake the child, which holds its own
    // copy of the write end.
    if (done_[1] >= 0) {
      [[maybe_unused]] ssize_t ignored = ::write(done_[1], "x", 1);
    }
    if (thread_.joinable())
      thread_.join();
  }
  return exit_code_;
}

SwappedByUser::SwappedByUser(const ScopedTestUser& user, std::filesystem::path first,
                             std::filesystem::path second)
    : first_(std::move(first)) {
  struct stat st {};
  if (::lstat(first_.c_str(), &st) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0)
    return;
  first_inode_ = st.st_ino;
  thread_ = std::thread([this, &user, second = std::move(second)] {
    exit_code_ = user.RunAs(
        [this, &second] {
          // The child must drop its inherited copy of the pipe's write end, or the parent's close
          // in Stop would never show as a hang-up. With stop_[0] at 7, descriptors 3 to 6 and 8
          // upwards are closed; at 3 the lower range is empty and skipped.
          const unsigned keep = static_cast<unsigned>(stop_[0]);
          if ((keep > 3 && ::close_range(3, keep - 1, 0) != 0) ||
              ::close_range(keep + 1, ~0U, 0) != 0)
            return 4;
          long n = 0;
          for (;; ++n) {
            pollfd p{stop_[0], POLLIN, 0};
            // Looks for the hang-up on rounds 0, 64, 128 and so on, to keep the swapping fast.
            // Stopped at round 0, it has swapped nothing and returns 3.
            if ((n & 63) == 0 && ::poll(&p, 1, 0) != 0)
              break;
            if (::renameat2(AT_FDCWD, first_.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) !=
                0)
              return 2;
          }
          return n > 0 ? 0 : 3;
        },
        600000);
  });
}

SwappedByUser::~SwappedByUser() {
  Stop();
  for (int fd : stop_) {
    if (fd >= 0)
      ::close(fd);
  }
}

// Another inode under the first name proves that at least one exchange has happened.
bool SwappedByUser::Started() {
  if (!thread_.joinable())
    return false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    struct stat st {};
    if (::lstat(first_.c_str(), &st) == 0 && st.st_ino != first_inode_)
      return true;
    std::this_thread::yield();
  }
  return false;
}

bool SwappedByUser::Stop() {
  if (thread_.joinable()) {
    ::close(stop_[1]);
    // Keeps the destructor from closing this number again, which may belong to another file by
    // then.
    stop_[1] = -1;
    thread_.join();
  }
  return exit_code_ == 0;
}

AdminGroupMember::AdminGroupMember() : member_({group_.name()}) {}

AdminGroupMember::~AdminGroupMember() {
  ::unsetenv("WENDREL_ADMIN_GROUP");
}

bool AdminGroupMember::Open(const std::filesystem::path& machine_root) {
  ::setenv("WENDREL_ADMIN_GROUP", group_.name().c_str(), 1);
  // Members of the group can list and enter the root but not create entries in it; other users are
  // shut out.
  return ::chown(machine_root.c_str(), 0, group_.gid()) == 0 &&
         ::chmod(machine_root.c_str(), 0750) == 0;
}

int AdminGroupMember::RunOn(const std::string& program, const std::filesystem::path& file,
                            const std::string& text, int timeout_ms) const {
  std::ofstream(file) << text;
  if (::chmod(file.c_str(), 0644) != 0)
    return -1;
  const std::vector<std::string> argv{program, file.string()};
  return member_.RunAs([&] { return Run(argv).exit_code; }, timeout_ms);
}

}  // namespace platform::testing
