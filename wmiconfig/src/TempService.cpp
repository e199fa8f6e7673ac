// The temporary service "Qantel" over the platform's service control manager.
#include "wmiconfig/TempService.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/token.h"
#include "platform/trust.h"
#include "trace/CCVeskTrace.h"
#include "wmiconfig/ExitCodes.h"

namespace qantel {
namespace {

// Runs a job of this program as a short-lived LocalSystem service and brings its exit code back to
// the caller. On the starting side, RunAsService creates and starts the service, polls until it
// has stopped, decodes the code from the stopped report and removes the service again. In the
// process that the service manager starts, RegisterDispatcher stores the worker in the one
// ServiceState and enters the dispatcher, which calls ServiceMain to run the worker and report its
// result. The start arguments travel one way between the two processes, the SERVICE_STATUS fields
// the other.
constexpr DWORD kServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
constexpr DWORD kCreateAccess = DELETE | SERVICE_START | SERVICE_QUERY_STATUS;
constexpr DWORD kPollMs = 100;
// Five looks with a pause of 2000 ms before each hold ServiceDelete for up to about 10 seconds.
constexpr int kDeleteChecks = 5;
constexpr DWORD kDeleteCheckPauseMs = 2000;

// What ServiceMain and Handler need but cannot be given as arguments, because the service manager
// fixes their signatures. The status is kept whole, since SetServiceStatus sends the complete
// structure.
struct ServiceState {
  SERVICE_STATUS status{kServiceType, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  SERVICE_STATUS_HANDLE handle = nullptr;
  TempServiceWorker worker = nullptr;
  // A writable copy of the service name, as the dispatcher table takes a non-const pointer. The
  // zero fill supplies the terminator that strncpy leaves out when a name fills the space.
  char name[260] = {};
};

ServiceState& State() {
  static ServiceState state;
  return state;
}

const char* ErrorText(DWORD code) {
  return CCVeskTrace::GetErrorText(code);
}

// The program file the service runs: this process's own file, which only root may change.
bool TrustedProgram(std::string* path) {
  *path = platform::ModuleFilePath(nullptr);
  if (path->empty() || path->size() > 260)
    return false;
  return platform::WritableOnlyBy(*path, 0);
}

}  // namespace

// Both conditions count: a process that runs under LocalSystem but was not started by the service
// manager gets false.
bool CCTempService::IsLocalSystem() {
  return platform::IsLocalSystem() && platform::scm::StartedAsService();
}

bool CCTempService::IsAdmin() {
  return platform::IsAdministrator();
}

// Returns the job's own exit code when the service ran and stopped, else
// EXITCODE_ERR_GENERAL_ERROR, which is set at the start. A job that fails with 7 is reported as
// ERROR_SERVICE_SPECIFIC_ERROR with 7 beside it, and 7 comes back here. The call blocks for the
// wait and then for the deletion.
int CCTempService::RunAsService(int argc, char** argv) {
  gg_trace.Trace(3, "CCTempService::RunAsService", "Enter", "", "argc=%d", argc);
  int code = EXITCODE_ERR_GENERAL_ERROR;
  SC_HANDLE service = nullptr;
  DWORD started = StartAsService(&service, argc, argv);
  SERVICE_STATUS_PROCESS status{};
  // The start result is tested first: after a failed start there is no end to wait for, and the
  // handle may be null.
  if (started == ERROR_SUCCESS && WaitForServiceEnd(service, &status)) {
    // The job's code travels in the stopped report; a program that ended without one
    // (ERROR_PROCESS_ABORTED) ran no job to its end.
    if (status.dwWin32ExitCode == ERROR_SUCCESS)
      code = EXITCODE_OK;
    else if (status.dwWin32ExitCode == ERROR_SERVICE_SPECIFIC_ERROR)
      code = static_cast<int>(status.dwServiceSpecificExitCode);
  }
  // A service that was created goes again, also when it could not be started: a LocalSystem
  // service of this program must not stay registered.
  if (service != nullptr)
    CleanUp(service);
  gg_trace.Trace(3, "CCTempService::RunAsService", "Leave", "", "ret=%d", code);
  return code;
}

// Creates the service with this program as its image and starts it with the caller's arguments.
// The handle in *service belongs to the caller and can be set even when an error is returned,
// because creation may succeed and the start fail. The caller must therefore test the handle and
// not just the code.
DWORD CCTempService::StartAsService(SC_HANDLE* service, int argc, char** argv) {
  static constexpr const char* kFn = "CCTempService::StartAsService";
  gg_trace.Trace(3, kFn, "Enter", "", "argc=%d", argc);
  *service = nullptr;
  std::string program;
  if (!TrustedProgram(&program)) {
    gg_trace.Trace(1, kFn, "Internal",
                   "The program file is not in a folder only root can write: not run as service",
                   "path='%s'", program.c_str());
    gg_trace.Trace(3, kFn, "Leave", "", "ret=0x%8.8lx, %s",
                   static_cast<unsigned long>(ERROR_ACCESS_DENIED), ErrorText(ERROR_ACCESS_DENIED));
    return ERROR_ACCESS_DENIED;
  }
  SC_HANDLE manager = OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASEA, SC_MANAGER_CREATE_SERVICE);
  if (manager == nullptr) {
    DWORD error = GetLastError();
    gg_trace.Trace(1, kFn, "Internal", "OpenSCManager failed", "err=0x%X", error);
    return error;
  }
  const std::string image = platform::QuoteArgument(program);
  // Two rounds at most: if the name is taken in the first, the old service is deleted and the
  // second tries again. If the name is still taken then, the loop ends with a null handle.
  for (int attempt = 0; attempt < 2 && *service == nullptr; ++attempt) {
    // Cleared so that a nonzero code after a successful create does not stem from an earlier call.
    // Such a code is merely traced, and the service is used all the same.
    SetLastError(0);
    *service = CreateServiceA(manager, kServiceName, kServiceName, kCreateAccess, kServiceType,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr);
    DWORD error = GetLastError();
    if (*service != nullptr) {
      if (error != 0)
        gg_trace.Trace(2, kFn, "Internal", "CreateService failed", "err=0x%X, '%s'", error,
                       ErrorText(error));
    } else if (error == ERROR_SERVICE_EXISTS) {
      // Left over from an interrupted run; one that is there still after its deletion is not
      // traced here: the start without a handle below says so.
      if (attempt == 0)
        ServiceDelete();
    } else {
      gg_trace.Trace(1, kFn, "Internal", "CreateService failed", "err=0x%X, '%s'", error,
                     ErrorText(error));
      break;
    }
  }
  DWORD result = ERROR_SUCCESS;
  std::vector<LPCSTR> args(argv, argv + argc);
  if (*service == nullptr) {
    // Stands for every failed creation; the code that CreateServiceA gave does not reach the
    // caller.
    result = ERROR_INVALID_HANDLE;
  } else if (!StartServiceA(*service, static_cast<DWORD>(args.size()), args.data())) {
    result = GetLastError();
  }
  if (result != ERROR_SUCCESS)
    gg_trace.Trace(1, kFn, "Internal", "StartService failed", "err=0x%X, '%s'", result,
                   ErrorText(result));
  CloseServiceHandle(manager);
  gg_trace.Trace(3, kFn, "Leave", "", "ret=0x%8.8lx, %s", static_cast<unsigned long>(result),
                 ErrorText(result));
  return result;
}

// Queries the state every 100 ms until the service has stopped, the query fails or the bound is
// reached. True means that status holds the final report with the exit codes; after false it must
// not be read as a result.
bool CCTempService::CheckForServiceEnd(SC_HANDLE service, SERVICE_STATUS_PROCESS* status,
                                      DWORD bound_ms) {
  static constexpr const char* kFn = "CCTempService::CheckForServiceEnd";
  gg_trace.Trace(3, kFn, "Enter", "", "handle=0x%8.8lx",
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(service)));
  // Taken before the first query. The bound is tested after a query, so even a bound of 0 gets one
  // look, and a service that stopped during the last pause is still seen.
  const ULONGLONG start = GetTickCount64();
  for (;;) {
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(status),
                              sizeof *status, &needed)) {
      DWORD error = GetLastError();
      gg_trace.Trace(1, kFn, "Internal", "QueryServiceStatusEx failed", "ret=0x%X, '%s'", error,
                     ErrorText(error));
      break;
    }
    if (status->dwCurrentState == SERVICE_STOPPED) {
      gg_trace.Trace(3, kFn, "Leave", "", "ret='%s'", "true");
      return true;
    }
    // Bounded, unlike a wait that lasts as long as the job: a job that hangs (a WMI call that
    // never returns, a service that never reports its stop) would hold the caller, and with it
    // the LocalSystem slot and the registered service, for ever.
    if (GetTickCount64() - start >= bound_ms) {
      gg_trace.Trace(1, kFn, "Internal", "The service did not end in time", "ms=%u",
                     static_cast<unsigned>(bound_ms));
      break;
    }
    Sleep(kPollMs);
  }
  gg_trace.Trace(3, kFn, "Leave", "", "ret='%s'", "false");
  return false;
}

bool CCTempService::WaitForServiceEnd(SC_HANDLE service, SERVICE_STATUS_PROCESS* status,
                                     DWORD bound_ms) {
  static constexpr const char* kFn = "CCTempService::WaitForServiceEnd";
  gg_trace.Trace(3, kFn, "Enter", "", "handle=0x%8.8lx",
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(service)));
  bool ended = CheckForServiceEnd(service, status, bound_ms);
  if (!ended)
    Sleep(kPollMs);
  gg_trace.Trace(3, kFn, "Leave", "", "ret='%s'", ended ? "true" : "false");
  return ended;
}

// Takes over the handle, which must not be used afterwards. It is closed before the deletion
// because the service manager keeps a deleted service registered while a handle to it is open;
// ServiceDelete would otherwise go on finding the service.
void CCTempService::CleanUp(SC_HANDLE service) {
  gg_trace.Trace(3, "CCTempService::CleanUp", "Enter", "", "name=%s, handle=0x%8.8lx", kServiceName,
                 static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(service)));
  if (!CloseServiceHandle(service))
    gg_trace.Trace(2, "CCTempService::CleanUp", "Internal", "CloseServiceHandle failed", "");
  ServiceDelete();
  gg_trace.Trace(3, "CCTempService::CleanUp", "Leave", "", "");
}

// Marks the service for deletion and then looks repeatedly whether the name is gone, since
// DeleteService itself just sets a mark. The registration disappears when the service has stopped
// and the last handle is closed. A service that does not exist counts as deleted.
bool CCTempService::ServiceDelete() {
  static constexpr const char* kFn = "CCTempService::ServiceDelete";
  gg_trace.Trace(3, kFn, "Enter", "", "ServiceName='%s'", kServiceName);
  auto manager_failed = [](DWORD error) {
    gg_trace.Trace(1, kFn, "Internal",
                   "An error occurred while opening the Service Control Manager",
                   "Errorcode: %d, Message: %s", static_cast<int>(error), ErrorText(error));
  };
  SetLastError(0);
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    manager_failed(GetLastError());
    gg_trace.Trace(3, kFn, "Leave", "", "ret=%s", "false");
    return false;
  }
  SetLastError(0);
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service == nullptr) {
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    bool gone = error == ERROR_SERVICE_DOES_NOT_EXIST;
    if (gone)
      gg_trace.Trace(3, kFn, "Internal", "The service does not existe", "name='%s'", kServiceName);
    else
      gg_trace.Trace(1, kFn, "Internal", "An error occurred while opening the Service",
                     "Errorcode: %d, Message: %s", static_cast<int>(error), ErrorText(error));
    gg_trace.Trace(3, kFn, "Leave", "", "ret=%s", gone ? "true" : "false");
    return gone;
  }
  bool result = true;
  SetLastError(0);
  if (DeleteService(service)) {
    gg_trace.Trace(3, kFn, "Internal", "The service was successfully deleted", "name='%s'",
                   kServiceName);
  } else {
    DWORD error = GetLastError();
    gg_trace.Trace(1, kFn, "Internal", "An error occurred while deleting the Service",
                   "Errorcode: %d, Message: %s", static_cast<int>(error), ErrorText(error));
    result = error == ERROR_SERVICE_MARKED_FOR_DELETE;
  }
  CloseServiceHandle(manager);
  manager = nullptr;
  // A running service is removed only when it stops: wait a little for that.
  for (int check = 0; check < kDeleteChecks; ++check) {
    gg_trace.Trace(4, kFn, "Internal", "Waiting for SCM to complete delete", "");
    // In the first round this is the handle DeleteService was called on. It has to be closed
    // before the pause, or the service could not disappear during it.
    if (service != nullptr) {
      CloseServiceHandle(service);
      service = nullptr;
    }
    // The manager is given its time before each look.
    Sleep(kDeleteCheckPauseMs);
    SetLastError(0);
    manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
      manager_failed(GetLastError());
      result = false;
      break;
    }
    service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
    DWORD error = service == nullptr ? GetLastError() : ERROR_SUCCESS;
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
      gg_trace.Trace(3, kFn, "Internal", "The service doesn't exist => OK", "name='%s'",
                     kServiceName);
      result = true;
      break;
    }
    if (error == ERROR_ALREADY_EXISTS) {
      gg_trace.Trace(3, kFn, "Internal", "The service reported ERROR_ALREADY_EXISTS  => OK",
                     "\nname='%s'", kServiceName);
      result = true;
      break;
    }
    if (service == nullptr) {
      gg_trace.Trace(1, kFn, "Internal", "An error occurred while opening the Service",
                     "Errorcode: 0x%X, Message: %s", error, ErrorText(error));
      result = false;
    } else {
      // Still registered. The handle from this look is given back at once, because it would itself
      // hold up the removal.
      CloseServiceHandle(service);
      service = nullptr;
    }
    CloseServiceHandle(manager);
    manager = nullptr;
  }
  if (service != nullptr)
    CloseServiceHandle(service);
  if (manager != nullptr)
    CloseServiceHandle(manager);
  gg_trace.Trace(3, kFn, "Leave", "", "ret=%s", result ? "true" : "false");
  return result;
}

// Called in the service's own process. StartServiceCtrlDispatcherA blocks until the service has
// stopped and runs ServiceMain on another thread meanwhile, so worker and name must be stored
// before it. It fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not
// started by the service manager, and that code is returned.
DWORD CCTempService::RegisterDispatcher(TempServiceWorker worker) {
  static constexpr const char* kFn = "CCTempService::RegisterDispatcher";
  ServiceState& state = State();
  gg_trace.Trace(3, kFn, "Enter", "", "pszServiceName='%s', proc=%p", kServiceName,
                 reinterpret_cast<void*>(worker));
  state.worker = worker;
  std::strncpy(state.name, kServiceName, sizeof state.name - 1);
  SERVICE_TABLE_ENTRYA table[] = {{state.name, &CCTempService::ServiceMain}, {nullptr, nullptr}};
  DWORD result = ERROR_SUCCESS;
  if (!StartServiceCtrlDispatcherA(table)) {
    result = GetLastError();
    gg_trace.Trace(2, kFn, "Internal", "StartServiceCtrlDispatcher failed", "err=0x%8.8lx, '%s'",
                   static_cast<unsigned long>(result), ErrorText(result));
  }
  gg_trace.Trace(3, kFn, "Leave", "", "ret=0x%8.8lx", static_cast<unsigned long>(result));
  return result;
}

void CCTempService::ServiceMain(DWORD argc, LPSTR* argv) {
  gg_trace.Trace(3, "CCTempService::ServiceMain", "Enter", "", "argc=%lu",
                 static_cast<unsigned long>(argc));
  ServiceState& state = State();
  // Filled before the handler is registered, because Handler sends this structure as it stands
  // when a control arrives.
  state.status = {kServiceType, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  state.handle = RegisterServiceCtrlHandlerA(state.name, &CCTempService::Handler);
  SetServiceStatus(state.handle, &state.status);
  int code = state.worker != nullptr ? state.worker(static_cast<int>(argc), argv)
                                     : EXITCODE_ERR_GENERAL_ERROR;
  // The job's code goes back in the stopped report, where the starter reads it.
  state.status.dwCurrentState = SERVICE_STOPPED;
  // The specific code counts just together with ERROR_SERVICE_SPECIFIC_ERROR. A code of -1 travels
  // as 0xFFFFFFFF and becomes -1 again through the cast in RunAsService.
  state.status.dwWin32ExitCode = code == EXITCODE_OK ? ERROR_SUCCESS : ERROR_SERVICE_SPECIFIC_ERROR;
  state.status.dwServiceSpecificExitCode = static_cast<DWORD>(code);
  // Traced before the stopped report: once the starter reads it, it may delete the service
  // and this process may end at any moment.
  gg_trace.Trace(3, "CCTempService::ServiceMain", "Leave", "", "code=%d", code);
  SetServiceStatus(state.handle, &state.status);
}

// The manager can ask for the status even of a service that accepts no controls; the answer is the
// current status once more.
void CCTempService::Handler(DWORD control) {
  gg_trace.Trace(3, "CCTempService::Handler", "Enter", "", "control=%lu",
                 static_cast<unsigned long>(control));
  // No control is accepted: the service ends when its job has ended.
  ServiceState& state = State();
  SetServiceStatus(state.handle, &state.status);
  gg_trace.Trace(3, "CCTempService::Handler", "Leave", "", "");
}

}  // namespace qantel
