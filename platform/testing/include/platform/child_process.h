// Starting a test's child processes: argv only, output captured, every wait bounded.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace platform::testing {

struct ChildResult {
  int exit_code = -1;  // -1 when it did not end by itself in time
  std::string out;
  std::string err;
};

class Child {
 public:
  // Starts `argv` (argv[0] is the program's path) with the test's environment.
  explicit Child(const std::vector<std::string>& argv) {
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
      return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (const std::string& arg : argv)
      args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0)
      close(out_fd_);
    if (err_fd_ >= 0)
      close(err_fd_);
  }

  bool started() const { return pid_ > 0; }

  // Collects the output until the child ends, killing it after `timeout`: a bound only, far
  // beyond the seconds a run takes, as under the sanitizers on a busy machine it can take a
  // minute.
  ChildResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(240)) {
    ChildResult result;
    if (pid_ <= 0)
      return result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
      if (poll(fds, 2, static_cast<int>(left.count())) < 0)
        break;
      Drain(fds[0], out_fd_, result.out);
      Drain(fds[1], err_fd_, result.err);
    }
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        reaped_ = true;
        result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return result;
      }
      usleep(1000);
    }
    return result;  // the destructor kills it
  }

 private:
  static void Drain(const pollfd& fd, int& owned, std::string& into) {
    if (owned < 0 || (fd.revents & (POLLIN | POLLHUP | POLLERR)) == 0)
      return;
    char buffer[4096];
    ssize_t n = read(owned, buffer, sizeof(buffer));
    if (n > 0) {
      into.append(buffer, static_cast<std::size_t>(n));
    } else {
      close(owned);
      owned = -1;
    }
  }

  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_fd_ = -1;
  int err_fd_ = -1;
};

inline ChildResult Run(const std::vector<std::string>& argv) {
  Child child(argv);
  return child.Wait();
}

}  // namespace platform::testing
