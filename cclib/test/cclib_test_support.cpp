// Test support of the cclib tests.
#include "cclib_test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "platform/machine.h"
#include "platform/registry.h"

// Writes small files and registry values for the tests and drives child processes over two pipes.
// ChildProcess keeps the pid and the parent's pipe ends, with -1 for what is not there, and
// ReadLine carries unread output from one call to the next in pending_. A child that runs until
// its input closes needs CloseInput before Wait, the order the destructor follows.
extern char** environ;

namespace cclib_test {

void SetWindowsVersion(const std::string& version) {
  WriteTextFile(platform::MachineWindowsDir() / "version", version);
}

void WriteTextFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A fatal assertion returns from this function only; the caller goes on unless it checks for the
  // failure itself.
  ASSERT_TRUE(out.good()) << path;
}

namespace {

// The caller owns the returned key and closes it. EXPECT is used because ASSERT needs a function
// returning void.
HKEY CreateCommonKey() {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Common", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  return key;
}

}  // namespace

void SetCommonString(const char* name, const std::string& value) {
  HKEY key = CreateCommonKey();
  // The size of a REG_SZ value counts the terminating null: "abc" is stored as 4 bytes.
  EXPECT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

void SetCommonDword(const char* name, DWORD value) {
  HKEY key = CreateCommonKey();
  EXPECT_EQ(
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  // Close-on-exec keeps the original pipe ends out of the child, while the dup2 copies on its
  // standard handles stay open. Otherwise the child would hold the write end of its own input and
  // never see it close.
  if (pipe2(in_pipe, O_CLOEXEC) != 0)
    return;
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  // posix_spawn takes a null-terminated array of writable pointers. They point into copies, which
  // must not change before the call.
  std::vector<std::string> copies = argv;
  std::vector<char*> args;
  for (std::string& arg : copies)
    args.push_back(arg.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0)
    pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  // The parent drops the child's ends; if it kept the write end of the output, read would never
  // report the end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  input_ = in_pipe[1];
  output_ = out_pipe[0];
}

ChildProcess::~ChildProcess() {
  CloseInput();
  if (pid_ > 0)
    Wait(10000);
  if (output_ >= 0)
    close(output_);
}

bool ChildProcess::ReadLine(std::string& line, int timeout_ms) {
  // One deadline covers the whole call, however many reads a line takes. A complete line already
  // in pending_ is returned even with a timeout of 0.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      line = pending_.substr(0, end);
      // Only the line and its newline are removed: "a\nb" yields "a" and keeps "b" for the next
      // call.
      pending_.erase(0, end + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || output_ < 0)
      return false;
    pollfd fd{output_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0)
      return false;
    char buffer[256];
    ssize_t got = read(output_, buffer, sizeof buffer);
    if (got <= 0)
      return false;
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

void ChildProcess::CloseInput() {
  if (input_ >= 0) {
    close(input_);
    input_ = -1;
  }
}

int ChildProcess::Wait(int timeout_ms) {
  if (pid_ <= 0)
    return -1;
  // Checks every 5 ms, counting sleeps rather than real time: a timeout of 12 checks at 0, 5, 10
  // and 15, then gives up.
  for (int waited = 0;; waited += 5) {
    int status = 0;
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the pid may be reused by the system, so it is forgotten and cannot be
      // signalled later.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (done < 0 || waited >= timeout_ms)
      break;
    timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
  }
  kill(pid_, SIGKILL);
  int status = 0;
  // The blocking wait after the kill collects the child, so no zombie remains.
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

}  // namespace cclib_test
