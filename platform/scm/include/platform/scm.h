// The service control manager: a service database in the registry, a supervisor process per
// running service that carries its controls and status over a socket, and the dispatcher a
// service program calls. platform::scm is the C++ interface; the Windows-shaped entry points
// (OpenSCManager, StartService, StartServiceCtrlDispatcher, ...) below are adapters over it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access.h"
#include "platform/error.h"
#include "platform/sync.h"
#include "platform/types.h"

// Service types. Only programs of their own process are run (interactive or not).
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr DWORD SERVICE_WIN32 = 0x00000030;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x00000100;
inline constexpr DWORD SERVICE_DRIVER = 0x0000000B;
inline constexpr DWORD SERVICE_TYPE_ALL = 0x0000013F;

// Start types.
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

// Error control.
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFFu;

// Current states.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

// Controls. 128 to 255 are the service's own (user-defined) controls.
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_NETBINDADD = 7;
inline constexpr DWORD SERVICE_CONTROL_NETBINDREMOVE = 8;
inline constexpr DWORD SERVICE_CONTROL_NETBINDENABLE = 9;
inline constexpr DWORD SERVICE_CONTROL_NETBINDDISABLE = 10;
inline constexpr DWORD SERVICE_USER_CONTROL_FIRST = 128;
inline constexpr DWORD SERVICE_USER_CONTROL_LAST = 255;

// Controls accepted.
inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x00000001;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x00000002;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x00000004;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x00000008;
inline constexpr DWORD SERVICE_ACCEPT_NETBINDCHANGE = 0x00000010;

// Access rights of the manager. Creating services, locking and the boot configuration change
// the database: they need root or the machine root's owner (platform::CallerOwnsMachine).
inline constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr DWORD SC_MANAGER_LOCK = 0x0008;
inline constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr DWORD SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x003F;

// Access rights of a service. Querying and interrogating are open to everyone; stopping,
// pausing, continuing and the service's own controls also to the admin group's members; the
// others need root or the machine root's owner.
inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr DWORD SERVICE_START = 0x0010;
inline constexpr DWORD SERVICE_STOP = 0x0020;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr DWORD SERVICE_INTERROGATE = 0x0080;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr DWORD SERVICE_ALL_ACCESS = STANDARD_RIGHTS_REQUIRED | 0x01FF;

// EnumServicesStatus filters.
inline constexpr DWORD SERVICE_ACTIVE = 0x00000001;
inline constexpr DWORD SERVICE_INACTIVE = 0x00000002;
inline constexpr DWORD SERVICE_STATE_ALL = 0x00000003;

inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SERVICE_RUNS_IN_SYSTEM_PROCESS = 0x00000001;

#define SERVICES_ACTIVE_DATABASEA "ServicesActive"
#define SERVICES_ACTIVE_DATABASE SERVICES_ACTIVE_DATABASEA
#define SC_GROUP_IDENTIFIERA '+'
#define SC_GROUP_IDENTIFIER SC_GROUP_IDENTIFIERA

namespace platform::scm {

// One service's settings, as kept under HKLM\SYSTEM\CurrentControlSet\Services\<name>.
struct ServiceConfig {
  std::string name;  // as it was created; names compare without case
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start_type = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string image_path;  // a command line: the program (quoted where it has blanks), arguments
  std::string load_order_group;
  std::vector<std::string> dependencies;  // services; "+name" for a load order group
  std::string account = "LocalSystem";
  std::string display_name;  // empty: the name
  std::string description;
  bool marked_for_delete = false;  // read only: deleted while it ran, gone when it stops
};

// What ChangeConfig changes: only the fields that are set.
struct ConfigChange {
  std::optional<DWORD> type;
  std::optional<DWORD> start_type;
  std::optional<DWORD> error_control;
  std::optional<std::string> image_path;
  std::optional<std::string> load_order_group;
  std::optional<std::vector<std::string>> dependencies;
  std::optional<std::string> account;
  std::optional<std::string> display_name;
  std::optional<std::string> description;  // empty removes it
};

// A service's status. A service that never ran since its creation has the exit code
// ERROR_SERVICE_NEVER_STARTED; a stopped one keeps the codes of its last run: its own, or
// ERROR_PROCESS_ABORTED when its program ended without reporting stopped, or
// ERROR_SERVICE_REQUEST_TIMEOUT when it was killed because it did not stop in time.
struct ServiceStatus {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD state = SERVICE_STOPPED;
  DWORD controls_accepted = 0;
  DWORD win32_exit_code = ERROR_SERVICE_NEVER_STARTED;
  DWORD service_exit_code = 0;
  DWORD checkpoint = 0;
  DWORD wait_hint = 0;
  DWORD process_id = 0;  // while the program exists, also after its stopped report until it ends
  DWORD flags = 0;
};

// The bounds of every wait on a service, from HKLM\SYSTEM\CurrentControlSet\Control:
// ServicesPipeTimeout (REG_DWORD, ms; default 30000) for a started program to reach the
// dispatcher and for a control handler to return; WaitToKillServiceTimeout (REG_SZ or
// REG_DWORD, ms; default 20000) for a service to end after a stop control before it is killed.
// Both are held between 100 ms and 10 minutes.
struct Timeouts {
  DWORD start_ms = 30000;
  DWORD stop_ms = 20000;
};
Timeouts ReadTimeouts();

// Names: 1 to 256 characters of letters, digits, blank, '_', '-', '.', '$', '@' and '+', not
// starting with a blank or a dot; ERROR_INVALID_NAME otherwise. The same rule keeps a name safe
// as part of a file name under the run folder.
DWORD CheckServiceName(std::string_view name);

// The database. Changes need root or the machine root's owner (ERROR_ACCESS_DENIED); a registry
// failure is returned as its code. A key under Services without a Type value (the event log's
// sources, say) is no service.
class ServiceDatabase {
 public:
  // ERROR_SERVICE_EXISTS, ERROR_SERVICE_MARKED_FOR_DELETE, ERROR_INVALID_NAME, or
  // ERROR_INVALID_PARAMETER for a type, start type or error control this layer does not run (a
  // driver, a shared process, boot or system start), an empty image path; an account other than
  // LocalSystem gives ERROR_INVALID_SERVICE_ACCOUNT.
  static DWORD Create(const ServiceConfig& config);
  // ERROR_SERVICE_DOES_NOT_EXIST when there is none.
  static DWORD Read(std::string_view name, ServiceConfig& out);
  // The same checks as Create; ERROR_SERVICE_MARKED_FOR_DELETE for a deleted running service.
  static DWORD ChangeConfig(std::string_view name, const ConfigChange& change);
  // Removes a stopped service at once; a running one is marked and removed when it stops.
  // ERROR_SERVICE_MARKED_FOR_DELETE when it was marked already.
  static DWORD Delete(std::string_view name);
  // The names of all services, in creation order.
  static DWORD List(std::vector<std::string>& names);
};

// The status: from the service's supervisor while it runs, else the last run's exit codes.
DWORD QueryStatus(std::string_view name, ServiceStatus& out);

// Starts a service with arguments (its ServiceMain gets the name, then `args`). The program runs
// from the image path (environment variables expanded, split by the Windows command-line rules,
// never through a shell) in the machine root's Windows folder, with a small fixed environment
// (PATH, the WENDREL_ variables, locale, time zone, HOME, TMPDIR, the sanitizer options), its
// standard input and output on the null device and its standard error in the service's log
// under the run folder. A program that has reported stopped has the stop bound to end. The
// services it depends on are started first, each waited for until it runs; dependencies that
// are not our services count as running. Returns once the program has reached the dispatcher:
// ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED, ERROR_SERVICE_MARKED_FOR_DELETE,
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_FILE_NOT_FOUND (no such program), ERROR_PROCESS_ABORTED
// (it ended before reaching the dispatcher), ERROR_SERVICE_REQUEST_TIMEOUT (it did not reach it
// in time, and was killed), ERROR_SERVICE_DEPENDENCY_FAIL, ERROR_SERVICE_DEPENDENCY_DELETED,
// ERROR_CIRCULAR_DEPENDENCY, ERROR_ACCESS_DENIED.
DWORD Start(std::string_view name, const std::vector<std::string>& args = {});

// Sends a control and gives the status after the handler returned: ERROR_SERVICE_NOT_ACTIVE
// (stopped), ERROR_SERVICE_CANNOT_ACCEPT_CTRL (starting or stopping),
// ERROR_INVALID_SERVICE_CONTROL (not among the controls it accepts),
// ERROR_DEPENDENT_SERVICES_RUNNING (a stop while a service that depends on it runs),
// ERROR_SERVICE_REQUEST_TIMEOUT (the handler did not return in time), ERROR_INVALID_PARAMETER
// (no control one may send), ERROR_ACCESS_DENIED (anything but interrogate from a caller who is
// neither root nor the machine root's owner), or the error the handler returned. After an
// accepted stop the service is killed when it has not ended within the stop bound.
DWORD Control(std::string_view name, DWORD control, ServiceStatus& out);

// Polls until the service is in `state` or `milliseconds` have passed (WAIT_TIMEOUT).
DWORD WaitForState(std::string_view name, DWORD state, DWORD milliseconds, ServiceStatus& out);

// Starts every auto-start service that is not running, dependencies first. One result per
// auto-start service in the order they were handled; a service already running counts as a
// success; members of a dependency cycle get ERROR_CIRCULAR_DEPENDENCY.
struct BootResult {
  std::string name;
  DWORD error = ERROR_SUCCESS;
};
std::vector<BootResult> StartAutoServices();

// The services whose dependencies name `name`.
DWORD Dependents(std::string_view name, std::vector<std::string>& out);

// A systemd unit for a real install: the supervisor runs the service in the foreground, a stop
// of the unit is the stop control, and the dependencies on our services become After= and
// Requires=. `install_root` is the installation tree (its platform/ holds the supervisor).
std::string SystemdUnitName(std::string_view service_name);
std::string SystemdUnitText(const ServiceConfig& config, const std::filesystem::path& install_root,
                            const std::filesystem::path& machine_root);

// Root, the machine root's owner and the members of the admin group (platform::InAdminGroup)
// may send controls to running services; starting and changing them stays with the first two.
bool CallerMayControlServices();

// True in a program that the service control manager started as a service, before its
// dispatcher runs: StartServiceCtrlDispatcher would connect.
bool StartedAsService();

// True once the dispatcher of this service has lost its supervisor (it was killed): the stop it
// then hands the control handler was asked for by nobody.
bool ControllerLost();

// "RUNNING", "STOP_PENDING", ...; "UNKNOWN" for other values.
std::string_view StateName(DWORD state);

}  // namespace platform::scm

// ---- Windows-shaped entry points ----
// Handles of the manager and of services are handles of the platform's table, closed with
// CloseServiceHandle. The 8-bit forms take UTF-8; the wide forms convert.

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};
using LPSERVICE_STATUS_PROCESS = SERVICE_STATUS_PROCESS*;
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36);

enum SC_STATUS_TYPE { SC_STATUS_PROCESS_INFO = 0 };

using LPSERVICE_MAIN_FUNCTIONA = void (*)(DWORD argc, LPSTR* argv);
using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control, DWORD event_type, LPVOID event_data,
                                        LPVOID context);

struct SERVICE_TABLE_ENTRYA {
  LPSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONA lpServiceProc;
};
struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};
using LPSERVICE_TABLE_ENTRYA = SERVICE_TABLE_ENTRYA*;
using SERVICE_TABLE_ENTRY = SERVICE_TABLE_ENTRYA;
using LPSERVICE_TABLE_ENTRY = SERVICE_TABLE_ENTRYA*;

// Pointers into the same buffer, after the record.
struct QUERY_SERVICE_CONFIGA {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPSTR lpBinaryPathName;
  LPSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPSTR lpDependencies;  // "a\0b\0\0"
  LPSTR lpServiceStartName;
  LPSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGA = QUERY_SERVICE_CONFIGA*;
using QUERY_SERVICE_CONFIG = QUERY_SERVICE_CONFIGA;
using LPQUERY_SERVICE_CONFIG = QUERY_SERVICE_CONFIGA*;

struct SERVICE_DESCRIPTIONA {
  LPSTR lpDescription;
};
struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};
using LPSERVICE_DESCRIPTIONA = SERVICE_DESCRIPTIONA*;
using SERVICE_DESCRIPTION = SERVICE_DESCRIPTIONA;
using LPSERVICE_DESCRIPTION = SERVICE_DESCRIPTIONA*;

struct ENUM_SERVICE_STATUSA {
  LPSTR lpServiceName;
  LPSTR lpDisplayName;
  SERVICE_STATUS ServiceStatus;
};
using LPENUM_SERVICE_STATUSA = ENUM_SERVICE_STATUSA*;
using ENUM_SERVICE_STATUS = ENUM_SERVICE_STATUSA;
using LPENUM_SERVICE_STATUS = ENUM_SERVICE_STATUSA*;

// The machine is the local one: null, "", ".", "localhost" or this host's name, with or without
// a leading "\\" (another gives ERROR_BAD_NETPATH); the database null or "ServicesActive"
// (another gives ERROR_DATABASE_DOES_NOT_EXIST). Rights that change the database are refused
// with ERROR_ACCESS_DENIED to a caller who is neither root nor the machine root's owner.
SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access);
SC_HANDLE OpenSCManagerW(LPCWSTR machine, LPCWSTR database, DWORD access);
// ERROR_SERVICE_DOES_NOT_EXIST, ERROR_INVALID_NAME, ERROR_ACCESS_DENIED (rights as above). A
// service marked for delete can still be opened until it is gone.
SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR name, DWORD access);
BOOL CloseServiceHandle(SC_HANDLE handle);

// The manager needs SC_MANAGER_CREATE_SERVICE. A null display name is the name; null
// dependencies are none; a null account is LocalSystem; the password is not kept. `tag`, when
// given, receives 0 (no load order tags here). Results as ServiceDatabase::Create.
SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCSTR binary_path, LPCSTR load_order_group, LPDWORD tag,
                         LPCSTR dependencies, LPCSTR account, LPCSTR password);
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR name, LPCWSTR display_name, DWORD access,
                         DWORD service_type, DWORD start_type, DWORD error_control,
                         LPCWSTR binary_path, LPCWSTR load_order_group, LPDWORD tag,
                         LPCWSTR dependencies, LPCWSTR account, LPCWSTR password);
// SERVICE_NO_CHANGE and null pointers leave a setting as it is; "" (and an empty dependency
// list "\0") clears it.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD service_type, DWORD start_type,
                          DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                          LPDWORD tag, LPCSTR dependencies, LPCSTR account, LPCSTR password,
                          LPCSTR display_name);
// Level SERVICE_CONFIG_DESCRIPTION only (else ERROR_INVALID_LEVEL): `info` points to a
// SERVICE_DESCRIPTION; a null text leaves the description, "" removes it.
BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD info_level, LPVOID info);
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
// Too small a buffer: ERROR_INSUFFICIENT_BUFFER with the size needed in *bytes_needed.
BOOL QueryServiceConfigA(SC_HANDLE service, LPQUERY_SERVICE_CONFIGA config, DWORD buffer_size,
                         LPDWORD bytes_needed);
BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD info_level, LPBYTE buffer, DWORD buffer_size,
                          LPDWORD bytes_needed);
BOOL DeleteService(SC_HANDLE service);

// Arguments as platform::scm::Start.
BOOL StartServiceA(SC_HANDLE service, DWORD argc, LPCSTR* argv);
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// `status` receives the status also where the control was refused for the service's state.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// SC_STATUS_PROCESS_INFO into a SERVICE_STATUS_PROCESS (36 bytes; a smaller buffer gives
// ERROR_INSUFFICIENT_BUFFER with 36 in *bytes_needed).
BOOL QueryServiceStatusEx(SC_HANDLE service, SC_STATUS_TYPE info_level, LPBYTE buffer,
                          DWORD buffer_size, LPDWORD bytes_needed);
// The records and their texts in one buffer; ERROR_MORE_DATA when not all fit, with the size
// still needed and *resume_handle set for the next call.
BOOL EnumServicesStatusA(SC_HANDLE manager, DWORD service_type, DWORD service_state,
                         LPENUM_SERVICE_STATUSA services, DWORD buffer_size, LPDWORD bytes_needed,
                         LPDWORD services_returned, LPDWORD resume_handle);

// The service side. The dispatcher connects to the supervisor that started the program, runs
// the first entry's ServiceMain on a new thread with the name and the start arguments, calls
// the control handler on the calling thread, and returns once the service has reported
// SERVICE_STOPPED (TRUE). A program that was not started as a service gets FALSE with
// ERROR_FAILED_SERVICE_CONTROLLER_CONNECT at once; a second call while one runs
// ERROR_SERVICE_ALREADY_RUNNING. When the supervisor goes away the handler is sent a stop,
// and the dispatcher returns FALSE with ERROR_BROKEN_PIPE once the service stopped or the stop
// bound passed.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table);
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// Only while the dispatcher runs (else null with ERROR_SERVICE_DOES_NOT_EXIST). The name is
// not checked: a program runs one service. A HandlerEx's result other than NO_ERROR is the
// error ControlService gives back.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(LPCSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR name, LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
// ERROR_INVALID_HANDLE for another handle, ERROR_INVALID_DATA for a state outside 1 to 7.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status);

// The unsuffixed names are the 8-bit forms: every deliverable is an 8-bit build.
inline SC_HANDLE OpenSCManager(LPCSTR m, LPCSTR d, DWORD a) {
  return OpenSCManagerA(m, d, a);
}
inline SC_HANDLE OpenService(SC_HANDLE m, LPCSTR n, DWORD a) {
  return OpenServiceA(m, n, a);
}
inline SC_HANDLE CreateService(SC_HANDLE m, LPCSTR n, LPCSTR dn, DWORD a, DWORD t, DWORD s, DWORD e,
                               LPCSTR p, LPCSTR g, LPDWORD tag, LPCSTR d, LPCSTR acc, LPCSTR pw) {
  return CreateServiceA(m, n, dn, a, t, s, e, p, g, tag, d, acc, pw);
}
inline BOOL ChangeServiceConfig(SC_HANDLE h, DWORD t, DWORD s, DWORD e, LPCSTR p, LPCSTR g,
                                LPDWORD tag, LPCSTR d, LPCSTR acc, LPCSTR pw, LPCSTR dn) {
  return ChangeServiceConfigA(h, t, s, e, p, g, tag, d, acc, pw, dn);
}
inline BOOL ChangeServiceConfig2(SC_HANDLE h, DWORD level, LPVOID info) {
  return ChangeServiceConfig2A(h, level, info);
}
inline BOOL QueryServiceConfig(SC_HANDLE h, LPQUERY_SERVICE_CONFIGA c, DWORD s, LPDWORD n) {
  return QueryServiceConfigA(h, c, s, n);
}
inline BOOL QueryServiceConfig2(SC_HANDLE h, DWORD level, LPBYTE b, DWORD s, LPDWORD n) {
  return QueryServiceConfig2A(h, level, b, s, n);
}
inline BOOL StartService(SC_HANDLE h, DWORD argc, LPCSTR* argv) {
  return StartServiceA(h, argc, argv);
}
inline BOOL EnumServicesStatus(SC_HANDLE m, DWORD t, DWORD s, LPENUM_SERVICE_STATUSA b, DWORD size,
                               LPDWORD needed, LPDWORD returned, LPDWORD resume) {
  return EnumServicesStatusA(m, t, s, b, size, needed, returned, resume);
}
inline BOOL StartServiceCtrlDispatcher(const SERVICE_TABLE_ENTRYA* table) {
  return StartServiceCtrlDispatcherA(table);
}
inline SERVICE_STATUS_HANDLE RegisterServiceCtrlHandler(LPCSTR n, LPHANDLER_FUNCTION h) {
  return RegisterServiceCtrlHandlerA(n, h);
}
inline SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerEx(LPCSTR n, LPHANDLER_FUNCTION_EX h,
                                                          LPVOID c) {
  return RegisterServiceCtrlHandlerExA(n, h, c);
}
