// A daemon a test started ends with its test: wmid goes when the test's machine root is
// removed, and when the test program ends without removing it (killed by its time-out).
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Far beyond the second wmid takes at most to see either end, and its drain.
constexpr int kEndBoundMs = 60000;

// Starts this machine root's wmid through the client library; its pid, 0 when it did not start.
pid_t StartWmid() {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  std::unique_ptr<platform::wmi::Session> session;
  if (platform::wmi::Session::Open("root", {}, &session) != WBEM_S_NO_ERROR)
    return 0;
  session.reset();
  platform::wmi::ResetConnections();
  std::ifstream pid_file(platform::wmi::protocol::PidPath());
  long pid = 0;
  return pid_file >> pid && pid > 0 ? static_cast<pid_t>(pid) : 0;
}

platform::OwnedFd ProcessFd(pid_t pid) {
  return platform::OwnedFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the process of `fd` ends within `ms`.
bool EndsWithin(const platform::OwnedFd& fd, int ms) {
  pollfd entry{fd.get(), POLLIN, 0};
  return ::poll(&entry, 1, ms) == 1;
}

// Run as the child below: starts wmid, says where, and waits to be killed.
TEST(TestDaemonEnd, ChildStartsWmidAndWaits) {
  const char* report = std::getenv("DAEMON_END_REPORT");
  if (report == nullptr)
    GTEST_SKIP() << "run by KilledTestProgram_EndsItsWmid";
  const pid_t wmid = StartWmid();
  ASSERT_NE(wmid, 0);
  {
    std::ofstream out(std::string(report) + ".part");
    out << wmid << "\n" << std::getenv("WENDREL_MACHINE") << "\n";
  }
  fs::rename(std::string(report) + ".part", report);
  // Bounded, though the parent kills it long before.
  std::this_thread::sleep_for(std::chrono::milliseconds(kEndBoundMs));
}

TEST(TestDaemonEnd, KilledTestProgram_EndsItsWmid) {
  const fs::path report = fs::path(std::getenv("WENDREL_MACHINE")) / "child.report";
  std::string filter = "--gtest_filter=TestDaemonEnd.ChildStartsWmidAndWaits";
  std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), filter.data(), nullptr};
  ::setenv("DAEMON_END_REPORT", report.c_str(), 1);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], nullptr, nullptr, argv.data(), environ);
  ::unsetenv("DAEMON_END_REPORT");
  ASSERT_EQ(spawned, 0);
  platform::OwnedFd child_fd = ProcessFd(child);
  // The child's report, or its end without one.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kEndBoundMs);
  while (!fs::exists(report) && !EndsWithin(child_fd, 20) && Clock::now() < deadline) {
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::ifstream in(report);
  long wmid = 0;
  std::string child_root;
  ASSERT_TRUE(in >> wmid >> child_root) << "the child reported no wmid";
  platform::OwnedFd wmid_fd = ProcessFd(static_cast<pid_t>(wmid));
  const bool ended = !wmid_fd.valid() || EndsWithin(wmid_fd, kEndBoundMs);
  // Killed, the child left its machine root: only its own end can have ended wmid.
  EXPECT_TRUE(fs::exists(child_root));
  if (!ended)
    ::kill(static_cast<pid_t>(wmid), SIGKILL);
  EXPECT_TRUE(ended) << "wmid " << wmid << " outlived the test program that started it";
  std::error_code ec;
  fs::remove_all(child_root, ec);
}

TEST(TestDaemonEnd, RemovedMachineRoot_EndsItsWmid) {
  pid_t wmid = 0;
  platform::OwnedFd wmid_fd;
  {
    platform::testing::ScopedMachineRoot root;
    wmid = StartWmid();
    ASSERT_NE(wmid, 0);
    wmid_fd = ProcessFd(wmid);
    ASSERT_TRUE(wmid_fd.valid());
    EXPECT_FALSE(EndsWithin(wmid_fd, 0)) << "wmid ended before its root went";
  }
  const bool ended = EndsWithin(wmid_fd, kEndBoundMs);
  if (!ended)
    ::kill(wmid, SIGKILL);
  EXPECT_TRUE(ended) << "wmid " << wmid << " outlived its machine root";
}

}  // namespace
