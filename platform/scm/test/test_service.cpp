// A service program for the tests. Its image path's options:
//   --log PATH           every event as one line ("main", "arg X", "running", "control N", ...)
//   --order PATH         appends "start NAME" when ServiceMain begins and "running NAME"
//                        before it reports running (one file shared by services)
//   --ignore-stop        accepts the stop control and does nothing about it
//   --exit-code N        stops with ERROR_SERVICE_SPECIFIC_ERROR and N
//   --exit-after-running ends the process (exit status 7) right after reporting running
//   --start-delay MS     stays start-pending this long
//   --no-pause           does not accept pause and continue
//   --stop-delay MS      stays stop-pending this long after the stop control
// A stop the dispatcher hands it after losing its supervisor adds the line "controller lost".
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/scm.h"

namespace {

struct Settings {
  std::string log;
  std::string order;
  bool ignore_stop = false;
  DWORD exit_code = 0;
  bool exit_after_running = false;
  DWORD start_delay = 0;
  DWORD stop_delay = 0;
  bool no_pause = false;
} settings;

SERVICE_STATUS_HANDLE status_handle = nullptr;
std::mutex mutex;
std::condition_variable stop_signal;
bool stop_requested = false;
SERVICE_STATUS status{};

void Append(const std::string& path, const char* format, ...) {
  if (path.empty())
    return;
  char line[512];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (length < 0)
    return;
  length = std::min<int>(length, sizeof line - 2);
  line[length++] = '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return;
  ssize_t ignored = ::write(fd, line, static_cast<std::size_t>(length));
  (void)ignored;
  ::close(fd);
}

void Report(DWORD state, DWORD checkpoint = 0, DWORD wait_hint = 0) {
  std::lock_guard<std::mutex> guard(mutex);
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED
          ? 0
          : SERVICE_ACCEPT_STOP | (settings.no_pause ? 0 : SERVICE_ACCEPT_PAUSE_CONTINUE);
  status.dwCheckPoint = checkpoint;
  status.dwWaitHint = wait_hint;
  if (state == SERVICE_STOPPED && settings.exit_code != 0) {
    status.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = settings.exit_code;
  }
  if (!SetServiceStatus(status_handle, &status))
    Append(settings.log, "SetServiceStatus failed %u", GetLastError());
}

DWORD Handler(DWORD control, DWORD, LPVOID, LPVOID) {
  Append(settings.log, "control %u", control);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      if (platform::scm::ControllerLost())
        Append(settings.log, "controller lost");
      if (settings.ignore_stop)
        return NO_ERROR;
      Report(SERVICE_STOP_PENDING, 1, 2000);
      {
        std::lock_guard<std::mutex> guard(mutex);
        stop_requested = true;
      }
      stop_signal.notify_all();
      return NO_ERROR;
    case SERVICE_CONTROL_PAUSE:
      Report(SERVICE_PAUSED);
      return NO_ERROR;
    case SERVICE_CONTROL_CONTINUE:
      Report(SERVICE_RUNNING);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE: {
      DWORD current;
      {
        std::lock_guard<std::mutex> guard(mutex);
        current = status.dwCurrentState;
      }
      Report(current);
      return NO_ERROR;
    }
    case 200:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceMain(DWORD argc, LPSTR* argv) {
  Append(settings.order, "start %s", argc > 0 ? argv[0] : "?");
  Append(settings.log, "main %u", argc);
  for (DWORD i = 0; i < argc; ++i)
    Append(settings.log, "arg %s", argv[i]);
  status_handle = RegisterServiceCtrlHandlerExA(argc > 0 ? argv[0] : "", Handler, nullptr);
  if (status_handle == nullptr) {
    Append(settings.log, "register failed %u", GetLastError());
    return;
  }
  Report(SERVICE_START_PENDING, 1, 3000);
  if (settings.start_delay)
    Sleep(settings.start_delay);
  // Written before the report, so that whoever sees the service running finds the lines.
  Append(settings.order, "running %s", argc > 0 ? argv[0] : "?");
  Append(settings.log, "running");
  Report(SERVICE_RUNNING);
  if (settings.exit_after_running)
    ::_exit(7);
  {
    std::unique_lock<std::mutex> lock(mutex);
    stop_signal.wait(lock, [] { return stop_requested; });
  }
  if (settings.stop_delay)
    Sleep(settings.stop_delay);
  Append(settings.log, "stopped");
  Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string option = argv[i];
    bool has_value = i + 1 < argc;
    if (option == "--log" && has_value)
      settings.log = argv[++i];
    else if (option == "--order" && has_value)
      settings.order = argv[++i];
    else if (option == "--ignore-stop")
      settings.ignore_stop = true;
    else if (option == "--exit-code" && has_value)
      settings.exit_code = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    else if (option == "--exit-after-running")
      settings.exit_after_running = true;
    else if (option == "--start-delay" && has_value)
      settings.start_delay = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    else if (option == "--stop-delay" && has_value)
      settings.stop_delay = static_cast<DWORD>(std::strtoul(argv[++i], nullptr, 10));
    else if (option == "--no-pause")
      settings.no_pause = true;
  }
  char name[] = "ScmTestService";
  SERVICE_TABLE_ENTRYA table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    Append(settings.log, "dispatcher failed %u", GetLastError());
    return 2;
  }
  Append(settings.log, "dispatcher returned");
  return 0;
}
