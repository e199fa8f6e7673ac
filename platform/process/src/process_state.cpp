// Process states: waiting on a pidfd, reaping our children, exit codes; the table of living
// children and the reaper thread that collects children nobody waits for any more.
#include "process_state.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>
#include <unordered_map>

#include "pidfd.h"
#include "platform/clock.h"

namespace platform {
namespace detail {
namespace {

// Children reaped in the background: every child is registered at its start, so that one whose
// handles were all closed before its end (the service keeps none) does not stay a zombie.
class Reaper {
 public:
  static Reaper& Instance() {
    static Reaper* reaper = new Reaper;  // lives as long as the process: its thread never ends
    return *reaper;
  }

  void Add(const std::shared_ptr<ProcessState>& state) {
    std::lock_guard lock(mutex_);
    // Without the thread, waits on the handles still reap.
    if (!Start())
      return;
    std::uint64_t key = next_key_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, state->pidfd(), &event) == 0) {
      states_.emplace(key, state);
    }
  }

 private:
  bool Start() {
    if (epoll_.valid())
      return true;
    epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_.valid())
      return false;
    std::thread([this] { Run(); }).detach();
    return true;
  }

  void Run() {
    for (;;) {
      epoll_event events[16];
      int count = ::epoll_wait(epoll_.get(), events, 16, -1);
      if (count < 0) {
        if (errno != EINTR)
          PollPause(7);
        continue;
      }
      for (int i = 0; i < count; ++i)
        Collect(events[i].data.u64);
    }
  }

  void Collect(std::uint64_t key) {
    std::shared_ptr<ProcessState> state;
    {
      std::lock_guard lock(mutex_);
      auto it = states_.find(key);
      if (it == states_.end())
        return;
      state = it->second;
    }
    if (!state->Collect()) {
      // Readable but not yet reapable: the last threads are still leaving.
      PollPause(3);
      return;
    }
    std::lock_guard lock(mutex_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, state->pidfd(), nullptr);
    states_.erase(key);
  }

  std::mutex mutex_;
  OwnedFd epoll_;
  std::uint64_t next_key_ = 1;
  std::unordered_map<std::uint64_t, std::shared_ptr<ProcessState>> states_;
};

// Our living children by id. It never takes a state's lock: a state calls in while it holds its
// own.
class ChildTable {
 public:
  static ChildTable& Instance() {
    static ChildTable* table = new ChildTable;
    return *table;
  }

  void Add(const std::shared_ptr<ProcessState>& state) {
    std::lock_guard lock(mutex_);
    children_[state->pid()] = state;
  }

  std::shared_ptr<ProcessState> Find(pid_t pid) {
    std::lock_guard lock(mutex_);
    auto it = children_.find(pid);
    return it == children_.end() ? nullptr : it->second.lock();
  }

  // Only the entry of this state: the id may already belong to a newer child.
  void Remove(pid_t pid, const ProcessState* state) {
    std::lock_guard lock(mutex_);
    auto it = children_.find(pid);
    if (it == children_.end())
      return;
    std::shared_ptr<ProcessState> current = it->second.lock();
    if (current == nullptr || current.get() == state)
      children_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<pid_t, std::weak_ptr<ProcessState>> children_;
};

DWORD ExitCodeOf(const siginfo_t& info, const std::optional<DWORD>& terminate_code) {
  if (info.si_code == CLD_EXITED)
    return static_cast<DWORD>(info.si_status) & 0xFF;
  if (info.si_status == SIGKILL && terminate_code)
    return *terminate_code;
  return kSignalExitBase + static_cast<DWORD>(info.si_status);
}

}  // namespace

bool ProcessState::WaitEnded(DWORD milliseconds) {
  {
    std::lock_guard lock(mutex_);
    if (ended_)
      return true;
  }
  const ULONGLONG start = GetTickCount64();
  for (unsigned round = 0;; ++round) {
    int timeout = -1;
    if (milliseconds != INFINITE) {
      ULONGLONG elapsed = GetTickCount64() - start;
      ULONGLONG left = elapsed >= milliseconds ? 0 : milliseconds - elapsed;
      timeout = left > INT_MAX ? INT_MAX : static_cast<int>(left);
    }
    pollfd entry{pidfd_.get(), POLLIN, 0};
    int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) {
      if (Collect())
        return true;
      PollPause(round);  // readable a moment before it can be reaped
    } else if (ready < 0 && errno != EINTR) {
      return false;
    } else if (ready == 0 && timeout == 0) {
      return Collect();
    }
  }
}

bool ProcessState::Collect() {
  std::lock_guard lock(mutex_);
  return ended_ || CollectLocked();
}

bool ProcessState::CollectLocked() {
  if (child_) {
    siginfo_t info{};
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    if (rc == 0) {
      if (info.si_pid == 0)
        return false;
      exit_code_ = ExitCodeOf(info, terminate_code_);
      if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        end_signal_ = info.si_status;
    } else if (errno == EINVAL) {
      // A kernel without waits on process descriptors: the id is still this child's, since
      // nobody else reaps it.
      rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG);
      if (rc != 0 || info.si_pid == 0)
        return rc != 0 && errno == ECHILD && Vanished();
      exit_code_ = ExitCodeOf(info, terminate_code_);
      if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
        end_signal_ = info.si_status;
    } else if (errno == ECHILD) {
      if (!Vanished())
        return false;
    } else {
      return false;
    }
  } else {
    pollfd entry{pidfd_.get(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0)
      return false;
    exit_code_ = terminate_code_;
  }
  ended_ = true;
  // Once reaped, the id may be given to another process.
  if (child_)
    ForgetChild(pid_, this);
  return true;
}

bool ProcessState::Vanished() {
  // Reaped behind our back (SIGCHLD ignored, or a wait for any child elsewhere): it has ended,
  // with a code nobody can tell.
  pollfd entry{pidfd_.get(), POLLIN, 0};
  if (::poll(&entry, 1, 0) <= 0)
    return false;
  exit_code_ = terminate_code_;
  return true;
}

std::optional<DWORD> ProcessState::ExitCode() {
  std::lock_guard lock(mutex_);
  if (!ended_ && !CollectLocked())
    return std::nullopt;
  return exit_code_;
}

std::optional<int> ProcessState::EndSignal() {
  std::lock_guard lock(mutex_);
  if (!ended_ && !CollectLocked())
    return std::nullopt;
  return end_signal_;
}

bool ProcessState::Terminate(DWORD exit_code) {
  std::lock_guard lock(mutex_);
  if (ended_ || CollectLocked()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  if (PidfdSendSignal(pidfd_.get(), SIGKILL) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  // A second Terminate while the first is under way keeps the first code.
  if (!terminate_code_)
    terminate_code_ = exit_code;
  return true;
}

void AdoptChild(const std::shared_ptr<ProcessState>& state) {
  ChildTable::Instance().Add(state);
  Reaper::Instance().Add(state);
}

std::shared_ptr<ProcessState> FindChild(pid_t pid) {
  return ChildTable::Instance().Find(pid);
}

void ForgetChild(pid_t pid, const ProcessState* state) {
  ChildTable::Instance().Remove(pid, state);
}

}  // namespace detail

namespace {

// Non-zero values that can never be handle table entries (those are multiples of 4 from 0x1000).
HANDLE const kCurrentProcess = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
HANDLE const kCurrentThread = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));

}  // namespace

bool IsCurrentProcessPseudoHandle(HANDLE handle) {
  return handle == kCurrentProcess;
}
bool IsCurrentThreadPseudoHandle(HANDLE handle) {
  return handle == kCurrentThread;
}

std::optional<pid_t> PidOfHandle(HANDLE handle) {
  if (IsCurrentProcessPseudoHandle(handle) || IsCurrentThreadPseudoHandle(handle)) {
    return ::getpid();
  }
  std::shared_ptr<ProcessObject> object = LookupHandleAs<ProcessObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return object->state()->pid();
}

pid_t Process::pid() const {
  return state_ ? state_->pid() : 0;
}
bool Process::is_child() const {
  return state_ && state_->child();
}
int Process::descriptor() const {
  return state_ ? state_->pidfd() : -1;
}

bool Process::Wait(DWORD milliseconds) {
  if (!state_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return state_->WaitEnded(milliseconds);
}

std::optional<DWORD> Process::ExitCode() {
  if (!state_)
    return std::nullopt;
  return state_->ExitCode();
}

std::optional<int> Process::EndSignal() {
  if (!state_)
    return std::nullopt;
  return state_->EndSignal();
}

bool Process::Terminate(DWORD exit_code) {
  if (!state_) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  return state_->Terminate(exit_code);
}

std::optional<Process> Process::Open(pid_t pid) {
  if (pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  if (std::shared_ptr<detail::ProcessState> child = detail::FindChild(pid)) {
    return Process(std::move(child));
  }
  int fd = detail::PidfdOpen(pid);
  if (fd < 0) {
    // No such process, or a thread id rather than a process id.
    SetLastError(errno == ESRCH || errno == EINVAL ? ERROR_INVALID_PARAMETER
                                                   : Win32ErrorFromErrno(errno));
    return std::nullopt;
  }
  return Process(std::make_shared<detail::ProcessState>(pid, OwnedFd(fd), false));
}

std::optional<Process> ProcessOfHandle(HANDLE handle) {
  if (IsCurrentProcessPseudoHandle(handle) || IsCurrentThreadPseudoHandle(handle)) {
    return Process::Open(::getpid());
  }
  std::shared_ptr<ProcessObject> object = LookupHandleAs<ProcessObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return std::nullopt;
  }
  return ProcessHandleAccess::Make(object->state());
}

}  // namespace platform

HANDLE GetCurrentProcess() {
  return platform::kCurrentProcess;
}
HANDLE GetCurrentThread() {
  return platform::kCurrentThread;
}
