// The service side: the dispatcher that connects a service program to the supervisor that
// started it, runs its ServiceMain, calls its control handler and carries its status reports.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/clock.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "wire.h"

namespace platform::scm {
namespace {

constexpr int kStartMessageMs = 30000;
constexpr DWORD kServiceThreadGraceMs = 2000;
constexpr const char* kChannelVariable = "WENDREL_SCM_CHANNEL";
constexpr const char* kLockVariable = "WENDREL_SCM_LOCK";

// One per process, never destroyed: a service's threads may still report while the program
// ends.
struct Dispatcher {
  std::mutex mutex;
  bool running = false;
  int channel = -1;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  bool stopped = false;
  bool main_returned = false;
  bool lost = false;
  int wake = -1;
  std::mutex send_mutex;
  // The arguments handed to ServiceMain stay valid for the life of the process.
  std::vector<std::string> args;
  std::vector<char*> argv;
  std::vector<std::wstring> wide_args;
  std::vector<wchar_t*> wide_argv;
};

Dispatcher& State() {
  static Dispatcher* state = new Dispatcher;
  return *state;
}

char status_handle_token;
SERVICE_STATUS_HANDLE StatusHandle() {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&status_handle_token);
}

void Wake(Dispatcher& state) {
  std::uint64_t one = 1;
  ssize_t ignored = ::write(state.wake, &one, sizeof one);
  (void)ignored;
}

// The channel the supervisor handed us: a SOCK_SEQPACKET socket whose peer is our parent. A
// program started another way has none, and neither has its own child, which may inherit the
// variable but never the socket.
int ChannelFromEnvironment() {
  const char* text = std::getenv(kChannelVariable);
  if (text == nullptr)
    return -1;
  int fd = -1;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), fd);
  if (ec != std::errc() || *end != '\0' || fd < 3)
    return -1;
  struct stat st {};
  int type = 0;
  socklen_t size = sizeof type;
  detail::Peer peer;
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET ||
      !detail::PeerOf(fd, peer) || peer.pid != ::getppid())
    return -1;
  return fd;
}

// The supervisor's lock of the service, which it hands us: held for the life of this process,
// so that no supervisor starts the service again while this one still runs, even after ours
// is gone. No child of ours holds it.
void KeepServiceLock() {
  const char* text = std::getenv(kLockVariable);
  if (text == nullptr)
    return;
  ::unsetenv(kLockVariable);
  int fd = -1;
  auto [end, ec] = std::from_chars(text, text + std::strlen(text), fd);
  struct stat st {};
  if (ec != std::errc() || *end != '\0' || fd < 3 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

DWORD CallHandler(Dispatcher& state, DWORD control) {
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handler_ex;
  void* context;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    handler = state.handler;
    handler_ex = state.handler_ex;
    context = state.context;
  }
  if (handler_ex != nullptr)
    return handler_ex(control, 0, nullptr, context);
  if (handler != nullptr) {
    handler(control);
    return NO_ERROR;
  }
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// Connects, runs `service_main` on its own thread with the start arguments and serves controls
// until the service reports stopped.
BOOL RunDispatcher(std::function<void(const std::vector<std::string>&)> service_main) {
  Dispatcher& state = State();
  int fd;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (state.running) {
      SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
      return FALSE;
    }
    fd = ChannelFromEnvironment();
    if (fd < 0) {
      SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
      return FALSE;
    }
    // Our children must not take the variable for their own.
    ::unsetenv(kChannelVariable);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    KeepServiceLock();
  }
  OwnedFd channel(fd);
  detail::Message hello;
  hello.kind = detail::Kind::kHello;
  hello.code = static_cast<std::uint32_t>(::getpid());
  detail::Message start;
  if (!detail::SendMessage(channel.get(), hello) ||
      detail::ReceiveMessage(channel.get(), start, kStartMessageMs) != detail::Received::kMessage ||
      start.kind != detail::Kind::kStart) {
    SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    return FALSE;
  }
  OwnedFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    SetLastErrorFromErrno();
    return FALSE;
  }
  std::vector<std::string> args = detail::SplitArguments(start.payload);
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.running = true;
    state.channel = channel.get();
    state.wake = wake.get();
    state.stopped = false;
    state.main_returned = false;
    state.lost = false;
    state.handler = nullptr;
    state.handler_ex = nullptr;
  }

  // The thread holds copies: one left running outlives this call.
  std::thread service([&state, service_main, args] {
    service_main(args);
    std::lock_guard<std::mutex> guard(state.mutex);
    state.main_returned = true;
    Wake(state);
  });

  bool lost = false;
  ULONGLONG lost_deadline = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      if (state.stopped)
        break;
    }
    int timeout = -1;
    if (lost) {
      ULONGLONG now = GetTickCount64();
      if (now >= lost_deadline)
        break;
      timeout = static_cast<int>(lost_deadline - now);
    }
    pollfd fds[2] = {{wake.get(), POLLIN, 0}, {lost ? -1 : channel.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR)
      break;
    if (fds[0].revents) {
      std::uint64_t count;
      ssize_t ignored = ::read(wake.get(), &count, sizeof count);
      (void)ignored;
    }
    if (!lost && fds[1].revents) {
      detail::Message message;
      detail::Received received = detail::ReceiveMessage(channel.get(), message, 0);
      if (received == detail::Received::kMessage && message.kind == detail::Kind::kHandlerCall) {
        detail::Message done;
        done.kind = detail::Kind::kHandlerDone;
        done.seq = message.seq;
        done.code = CallHandler(state, message.code);
        std::lock_guard<std::mutex> guard(state.send_mutex);
        detail::SendMessage(channel.get(), done);
      } else if (received == detail::Received::kClosed || received == detail::Received::kBad) {
        // The supervisor is gone: nobody will send the stop, so the service gets it now, and
        // the stop bound to act on it.
        lost = true;
        lost_deadline = GetTickCount64() + ReadTimeouts().stop_ms;
        bool stopped;
        {
          std::lock_guard<std::mutex> guard(state.mutex);
          stopped = state.stopped;
          state.lost = true;
        }
        if (!stopped)
          CallHandler(state, SERVICE_CONTROL_STOP);
      }
    }
  }

  // ServiceMain usually returns right after its stopped report; one that goes on working is
  // left to the program's end.
  ULONGLONG grace_end = GetTickCount64() + kServiceThreadGraceMs;
  for (unsigned round = 0;; ++round) {
    {
      std::lock_guard<std::mutex> guard(state.mutex);
      if (state.main_returned)
        break;
    }
    if (GetTickCount64() >= grace_end)
      break;
    Sleep(round < 20 ? 5 : 20);
  }
  bool joined;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    joined = state.main_returned;
  }
  if (joined)
    service.join();
  else
    service.detach();
  {
    std::lock_guard<std::mutex> send_guard(state.send_mutex);
    std::lock_guard<std::mutex> guard(state.mutex);
    state.running = false;
    state.channel = -1;
    state.wake = -1;
    channel.Reset();
  }
  if (lost) {
    SetLastError(ERROR_BROKEN_PIPE);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

SERVICE_STATUS_HANDLE Register(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handler_ex,
                               void* context) {
  Dispatcher& state = State();
  std::lock_guard<std::mutex> guard(state.mutex);
  if (!state.running) {
    SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
    return nullptr;
  }
  state.handler = handler;
  state.handler_ex = handler_ex;
  state.context = context;
  return StatusHandle();
}

}  // namespace

bool StartedAsService() {
  std::lock_guard<std::mutex> guard(State().mutex);
  return !State().running && ChannelFromEnvironment() >= 0;
}

bool ControllerLost() {
  std::lock_guard<std::mutex> guard(State().mutex);
  return State().lost;
}

}  // namespace platform::scm

using platform::scm::State;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
  if (table == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LPSERVICE_MAIN_FUNCTIONA service_main = table[0].lpServiceProc;
  std::string table_name = table[0].lpServiceName ? table[0].lpServiceName : "";
  return platform::scm::RunDispatcher([=](const std::vector<std::string>& args) {
    auto& state = State();
    state.args = args.empty() ? std::vector<std::string>{table_name} : args;
    state.argv.clear();
    for (std::string& arg : state.args)
      state.argv.push_back(arg.data());
    state.argv.push_back(nullptr);
    service_main(static_cast<DWORD>(state.args.size()), state.argv.data());
  });
}

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (table == nullptr || table[0].lpServiceProc == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  LPSERVICE_MAIN_FUNCTIONW service_main = table[0].lpServiceProc;
  std::wstring table_name = table[0].lpServiceName ? table[0].lpServiceName : L"";
  return platform::scm::RunDispatcher([=](const std::vector<std::string>& args) {
    auto& state = State();
    state.wide_args.clear();
    for (const std::string& arg : args)
      state.wide_args.push_back(platform::Utf8ToWide(arg));
    if (state.wide_args.empty())
      state.wide_args.push_back(table_name);
    state.wide_argv.clear();
    for (std::wstring& arg : state.wide_args)
      state.wide_argv.push_back(arg.data());
    state.wide_argv.push_back(nullptr);
    service_main(static_cast<DWORD>(state.wide_args.size()), state.wide_argv.data());
  });
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler) {
  return platform::scm::Register(handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION handler) {
  return platform::scm::Register(handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  return platform::scm::Register(nullptr, handler, context);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  return platform::scm::Register(nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
  auto& state = State();
  if (handle != platform::scm::StatusHandle()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (status == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED) {
    SetLastError(ERROR_INVALID_DATA);
    return FALSE;
  }
  platform::scm::detail::Message report;
  report.kind = platform::scm::detail::Kind::kStatus;
  report.status.type = status->dwServiceType;
  report.status.state = status->dwCurrentState;
  report.status.controls_accepted = status->dwControlsAccepted;
  report.status.win32_exit_code = status->dwWin32ExitCode;
  report.status.service_exit_code = status->dwServiceSpecificExitCode;
  report.status.checkpoint = status->dwCheckPoint;
  report.status.wait_hint = status->dwWaitHint;
  std::lock_guard<std::mutex> send_guard(state.send_mutex);
  int channel;
  {
    std::lock_guard<std::mutex> guard(state.mutex);
    if (!state.running) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    channel = state.channel;
  }
  // A supervisor that is gone cannot be told; the report still counts for the dispatcher.
  platform::scm::detail::SendMessage(channel, report);
  if (status->dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard<std::mutex> guard(state.mutex);
    state.stopped = true;
    platform::scm::Wake(state);
  }
  return TRUE;
}
