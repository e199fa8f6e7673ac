// The shared state behind Process objects and process handles: the pidfd, the reaping of our
// children, the exit code; the table of our living children and the background reaper.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "platform/owned_fd.h"
#include "platform/process.h"

namespace platform {
namespace detail {

class ProcessState {
 public:
  ProcessState(pid_t pid, OwnedFd pidfd, bool child)
      : pid_(pid), pidfd_(std::move(pidfd)), child_(child) {}

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  bool child() const { return child_; }

  // Polls the pidfd up to `milliseconds` (INFINITE for no limit); true once the process has
  // ended, after reaping it when it is our child.
  bool WaitEnded(DWORD milliseconds);

  // Reaps the child when it has ended (non-blocking); true once the process is known to have
  // ended.
  bool Collect();

  std::optional<DWORD> ExitCode();
  std::optional<int> EndSignal();
  bool Terminate(DWORD exit_code);

 private:
  bool CollectLocked();
  bool Vanished();

  const pid_t pid_;
  const OwnedFd pidfd_;
  const bool child_;
  std::mutex mutex_;
  bool ended_ = false;
  std::optional<DWORD> exit_code_;
  std::optional<int> end_signal_;
  std::optional<DWORD> terminate_code_;
};

// Registers a new child: it is reaped in the background when it ends, and OpenProcess of its id
// finds this state (so its exit code stays known).
void AdoptChild(const std::shared_ptr<ProcessState>& state);

// The state of a living child of ours with this id, if any.
std::shared_ptr<ProcessState> FindChild(pid_t pid);

// Forgets a child once it has been reaped (only this state's entry: the id may already belong to
// a newer child).
void ForgetChild(pid_t pid, const ProcessState* state);

}  // namespace detail

class ProcessHandleAccess {
 public:
  static Process Make(std::shared_ptr<detail::ProcessState> state) {
    return Process(std::move(state));
  }
  static const std::shared_ptr<detail::ProcessState>& State(const Process& process) {
    return process.state_;
  }
};

// The kernel object behind process handles and the thread handles CreateProcess returns: both
// are signalled when the process has ended.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(std::shared_ptr<detail::ProcessState> state, bool thread, bool may_terminate)
      : state_(std::move(state)), thread_(thread), may_terminate_(may_terminate) {}

  DWORD TryAcquire() override { return state_->WaitEnded(0) ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }
  DWORD Wait(DWORD milliseconds) override {
    return state_->WaitEnded(milliseconds) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  }

  const std::shared_ptr<detail::ProcessState>& state() const { return state_; }
  bool is_thread() const { return thread_; }
  bool may_terminate() const { return may_terminate_; }

 private:
  std::shared_ptr<detail::ProcessState> state_;
  bool thread_;
  bool may_terminate_;
};

// The pseudo-handles of GetCurrentProcess and GetCurrentThread.
bool IsCurrentProcessPseudoHandle(HANDLE handle);
bool IsCurrentThreadPseudoHandle(HANDLE handle);

// The process id behind a process or thread handle, or a pseudo-handle; null with
// ERROR_INVALID_HANDLE.
std::optional<pid_t> PidOfHandle(HANDLE handle);

}  // namespace platform
