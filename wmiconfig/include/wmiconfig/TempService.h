// The temporary LocalSystem service "Qantel": the calling instance registers its own program
// file as a service, starts it with its arguments, waits for its end and deletes it again; in
// the service process the same program runs the job under the dispatcher. LocalSystem is root
// in a process the service control manager started.
#pragma once

#include "platform/scm.h"
#include "platform/types.h"

namespace qantel {

// The worker that the service runs: the job of the start arguments; its exit code.
using TempServiceWorker = int (*)(int argc, char** argv);

class CCTempService {
 public:
  static constexpr const char* kServiceName = "Qantel";
  // How long the calling instance waits for the job in the service.
  static constexpr DWORD kJobBoundMs = 30 * 60 * 1000;

  // True in the process the service control manager started as root.
  static bool IsLocalSystem();
  // True when the process holds the administrators' rights unfiltered (root).
  static bool IsAdmin();

  // Creates, starts, waits for and deletes the service; the exit code of the job it ran, or
  // EXITCODE_ERR_GENERAL_ERROR when it did not run to its end.
  static int RunAsService(int argc, char** argv);
  // 0 when the service was started, else the Win32 error; the handle of a service it created
  // is in *service either way, for CleanUp.
  static DWORD StartAsService(SC_HANDLE* service, int argc, char** argv);
  // True when the service stopped within `bound_ms`; its stopped status in *status.
  static bool WaitForServiceEnd(SC_HANDLE service, SERVICE_STATUS_PROCESS* status,
                                DWORD bound_ms = kJobBoundMs);
  static bool CheckForServiceEnd(SC_HANDLE service, SERVICE_STATUS_PROCESS* status,
                                 DWORD bound_ms = kJobBoundMs);
  static void CleanUp(SC_HANDLE service);
  // True when the service is gone or will go.
  static bool ServiceDelete();

  // In the service process: runs `worker` on the service thread; 0 when the dispatcher ran,
  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not started as the service.
  static DWORD RegisterDispatcher(TempServiceWorker worker);

 private:
  static void ServiceMain(DWORD argc, LPSTR* argv);
  static void Handler(DWORD control);
};

}  // namespace qantel
