// The program's switches, registration, service installation, COM security and its two ways of
// running.
#include "runwarden/RunwardenProgram.h"

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include "platform/cmdline.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "runwarden/CKWO_TestManager.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/ServiceLoop.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {
namespace {

using platform::com::AppIdRegistration;
using platform::com::ClassRegistration;
using platform::com::TypeLibRegistration;

// Turns the command line into either a registration or a run. RunwardenMain acts on the first
// known switch: registering and unregistering change the service database, the COM registration
// and, where SystemdUnitFolder names a folder, a systemd unit, and then the program exits. Without
// a switch, the AppID's LocalService value decides between service and local server. Both ways
// lead to Run, which sets up COM, publishes the class objects, drives a ServiceLoop and shuts the
// module down. The control handler and the signal handler reach that loop only through g_loop.
constexpr DWORD kLocalServerIdleMs = 5000;
constexpr DWORD kSystemctlWaitMs = 30000;
// SystemdUnitFolder compares the machine root with this path; under any other root no unit is
// written or removed.
constexpr const char* kSystemMachineRoot = "/var/lib/wendrel";

// The same record serves registration, removal and the class objects in Run, so all three agree on
// the ids.
ClassRegistration RunwardenClass() {
  ClassRegistration reg;
  reg.clsid = CLSID_CKWO_Runwarden;
  reg.description = "CKWO_Runwarden Class";
  reg.prog_id = kRunwardenProgId;
  reg.version_independent_prog_id = kRunwardenViProgId;
  reg.app_id = APPID_Runwarden;
  reg.type_lib = LIBID_RunwardenLib;
  return reg;
}

ClassRegistration TestManagerClass() {
  ClassRegistration reg;
  reg.clsid = CLSID_KWO_TestManager;
  reg.description = "KWO_TestManager Class";
  reg.prog_id = kTestManagerProgId;
  reg.version_independent_prog_id = kTestManagerViProgId;
  reg.app_id = APPID_Runwarden;
  reg.type_lib = LIBID_RunwardenLib;
  reg.programmable = true;
  return reg;
}

// The last field names the service only when the program is registered as one; RegisteredAsService
// later reads that choice back from the registry.
AppIdRegistration AppId(bool as_service) {
  return AppIdRegistration{APPID_Runwarden, kServiceName, "Runwarden.EXE",
                           as_service ? kServiceName : ""};
}

TypeLibRegistration TypeLibrary(const std::string& program_path) {
  return TypeLibRegistration{LIBID_RunwardenLib, "1.0", "Runwarden 1.0", program_path};
}

// What the Windows program showed in a message box captioned with the service name.
void Report(const char* text, DWORD error) {
  gg_trace.Trace(1, "CRunwardenModule::Install", "Internal", text, ": %u", error);
  std::fprintf(stderr, "%s: %s (%u)\n", kServiceName, text, error);
}

// Removes an installed service; missing is not an error.
HRESULT RemoveService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr)
    return HRESULT_FROM_WIN32(GetLastError());
  HRESULT hr = S_OK;
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (service != nullptr) {
    // A service already marked for deletion counts as removed; it goes once its last open handle
    // is closed.
    if (!DeleteService(service) && GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
      hr = HRESULT_FROM_WIN32(GetLastError());
    CloseServiceHandle(service);
  } else if (GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST) {
    hr = HRESULT_FROM_WIN32(GetLastError());
  }
  CloseServiceHandle(manager);
  // Done even if the deletion above failed, so that no unit stays behind to start the program.
  if (std::optional<std::filesystem::path> units = SystemdUnitFolder())
    RemoveSystemdUnit(*units, true);
  return hr;
}

HRESULT RegisterClasses(const std::string& program_path) {
  // Quoted because the path becomes part of a command line and may contain spaces.
  const std::string command = platform::QuoteArgument(program_path);
  for (const ClassRegistration& reg : {RunwardenClass(), TestManagerClass()}) {
    HRESULT hr = platform::com::RegisterLocalServer(reg, command);
    if (FAILED(hr))
      return hr;
  }
  return platform::com::RegisterTypeLibrary(TypeLibrary(program_path));
}

// Runs systemctl with the arguments, waiting a bounded time.
void Systemctl(const std::vector<std::string>& args) {
  std::optional<std::filesystem::path> program = platform::ResolveProgram("systemctl", true);
  if (!program)
    return;
  platform::SpawnOptions options;
  options.program = *program;
  // The first argument is the program's own name by convention; the caller's arguments follow it.
  options.argv = {"systemctl"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.std_input = platform::ChildStream::Null();
  // A program that cannot be started is passed over, and one still running after 30 seconds is
  // ended. Callers learn of neither, so registration does not depend on the outcome.
  std::optional<platform::Process> process = platform::Spawn(options);
  if (process && !process->Wait(kSystemctlWaitMs))
    process->Terminate(1);
}

// The service's loop and status, for the control handler and the signals.
std::atomic<ServiceLoop*> g_loop{nullptr};
// The stop came from the dispatcher because the service manager went away: nobody asked for it.
std::atomic<bool> g_stop_unrequested{false};
// Set by WINAPI_ServiceMain alone. It stays null in a local server, where ReportStatus then does
// nothing.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;

// Only a running service accepts stop and shutdown; while starting, stopping or stopped it
// announces no controls. The wait hint is in milliseconds.
void ReportStatus(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint = 0) {
  if (g_status_handle == nullptr)
    return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exit_code;
  status.dwWaitHint = wait_hint;
  SetServiceStatus(g_status_handle, &status);
}

void StopOnSignal(int) {
  // Only the eventfd write of RequestStop happens here, which is safe in a signal handler.
  if (ServiceLoop* loop = g_loop.load())
    loop->RequestStop();
}

DWORD ControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      // Noted before the loop is asked to stop, because Run reads the flag after the loop has
      // ended.
      if (platform::scm::ControllerLost())
        g_stop_unrequested.store(true);
      // Reported before the stop is requested, so that this state cannot arrive after the final
      // SERVICE_STOPPED.
      ReportStatus(SERVICE_STOP_PENDING, NO_ERROR, 30000);
      // The pointer is null before Run has set it and again after Run has cleared it.
      if (ServiceLoop* loop = g_loop.load())
        loop->RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// The service's run: COM on a single-threaded apartment, the security, the class objects, the
// module's timers and the loop; the shutdown steps afterwards.
int Run(bool as_service) {
  constexpr const char* kName = "CRunwardenModule::Run";
  ServiceLoop loop;
  // Set before the signal handlers are installed, so a signal that reaches them finds the loop.
  g_loop.store(&loop);
  struct sigaction action {};
  action.sa_handler = &StopOnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);

  int exit_code = 0;
  HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) {
    gg_trace.Trace(1, kName, "Internal", "CoInitializeEx failed: ", "0x%08X",
                   static_cast<unsigned>(hr));
    // The loop is a local of this function, so the pointer must not outlive it.
    g_loop.store(nullptr);
    return static_cast<int>(hr);
  }
  // Comes right after COM is initialised, since CoInitializeSecurity has to be called before any
  // interface is marshalled.
  InitializeSecurity();
  RegisterRunwardenInterfaces();
  {
    // The inner block destroys the module and the class objects while COM is still initialised;
    // CoUninitialize follows after it.
    CRunwardenModule module;
    // Runs before the class objects are registered, so no client can ask for a test before the
    // history is dealt with.
    module.RestoreHistoryAfterCrash();
    platform::com::LocalServerModule classes(
        {{RunwardenClass(), &platform::com::LocalClassFactory<CCKWO_Runwarden>},
         {TestManagerClass(), &platform::com::LocalClassFactory<CKWO_TestManager>}},
        AppId(as_service));
    hr = classes.RegisterClassObjects();
    if (FAILED(hr)) {
      gg_trace.Trace(1, kName, "Internal", "class objects not registered: ", "0x%08X",
                     static_cast<unsigned>(hr));
      exit_code = static_cast<int>(hr);
    } else {
      // Reported once the class objects are registered, so a client that waited for the running
      // state can create them. From here on the service manager may send a stop.
      if (as_service)
        ReportStatus(SERVICE_RUNNING);
      module.GlobalInit(loop);
      if (as_service) {
        loop.Run();
      } else {
        // A local server stays while anything of it is held or a program is connected.
        loop.Run(
            [&module] {
              return platform::com::ModuleLock::Count() > 0 ||
                     platform::com::ExportedObjectCount() > 0 ||
                     platform::com::IncomingCallCount() > 0 || module.server().GetClientCount() > 0;
            },
            kLocalServerIdleMs);
      }
      // Revoked first, so that no new client gets an object while the remaining calls are drained.
      classes.RevokeClassObjects();
      // Calls that came in just before the class objects went are still answered.
      while (platform::com::IncomingCallCount() > 0)
        platform::com::PumpApartment(10);
    }
    // Also reached when the class objects could not be registered. The argument is false only if
    // the stop came from a lost service manager; a signal, an ordinary stop or an idle local
    // server gives true.
    module.Shutdown(!g_stop_unrequested.load());
  }
  CoUninitialize();
  g_loop.store(nullptr);
  return exit_code;
}

// Called by the dispatcher. The control handler is registered first because its handle is needed
// for each status report, and SERVICE_STOPPED comes last, after Run has taken everything down: the
// manager may regard the process as finished from then on.
void WINAPI_ServiceMain(DWORD, LPSTR*) {
  g_status_handle = RegisterServiceCtrlHandlerExA(kServiceName, &ControlHandler, nullptr);
  if (g_status_handle == nullptr)
    return;
  ReportStatus(SERVICE_START_PENDING, NO_ERROR, 30000);
  int exit_code = Run(true);
  ReportStatus(SERVICE_STOPPED, exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR);
}

}  // namespace

// Returns the first switch it knows, in either case and with either prefix: "/regserver" and
// "-RegServer" are the same. Unknown arguments are passed over, and "--Service" is one of them, as
// only a single prefix character is removed.
ProgramSwitch FindSwitch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
      continue;
    arg.remove_prefix(1);
    if (platform::EqualsNoCase(arg, "RegServer"))
      return ProgramSwitch::kRegServer;
    if (platform::EqualsNoCase(arg, "UnregServer"))
      return ProgramSwitch::kUnregServer;
    if (platform::EqualsNoCase(arg, "Service"))
      return ProgramSwitch::kService;
  }
  return ProgramSwitch::kNone;
}

// Creates the service, or returns S_OK without touching one that exists. RegisterServer removes
// the old service beforehand, so that its settings are written anew.
HRESULT InstallService(const std::string& program_path) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    Report("Could not open Service Manager", GetLastError());
    return HRESULT_FROM_WIN32(GetLastError());
  }
  SC_HANDLE existing = OpenServiceA(manager, kServiceName, SERVICE_QUERY_CONFIG);
  if (existing != nullptr) {
    CloseServiceHandle(existing);
    CloseServiceHandle(manager);
    return S_OK;
  }
  // The length is checked before anything is created; MAX_PATH counts the terminating null, so a
  // path of exactly that size is already too long.
  if (program_path.empty() || program_path.size() >= MAX_PATH) {
    CloseServiceHandle(manager);
    Report("Could not start service", ERROR_FILENAME_EXCED_RANGE);
    return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  }
  // Without the quotes, a path with spaces could be split at the first space when the service is
  // started.
  const std::string image = "\"" + program_path + "\"";
  SC_HANDLE service =
      CreateServiceA(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                     image.c_str(), nullptr, nullptr, "RPCSS\0", nullptr, nullptr);
  if (service == nullptr) {
    // Saved at once, because closing the handle may change the last error.
    DWORD error = GetLastError();
    CloseServiceHandle(manager);
    Report("Could not start service", error);
    return HRESULT_FROM_WIN32(error);
  }
  HRESULT hr = S_OK;
  SERVICE_DESCRIPTIONA description{const_cast<LPSTR>(kServiceDescription)};
  // CreateServiceA was given the service name as display name too; the proper display name and the
  // description are set here.
  if (!ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                            nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            kServiceDisplayName) ||
      !ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    hr = HRESULT_FROM_WIN32(GetLastError());
  }
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return hr;
}

// Starts from a removed service, so a switch from service to local server leaves no service
// behind. The order matters further down: WriteSystemdUnit reads the configuration that
// InstallService has just stored. The first failure ends the registration, and the steps done by
// then remain.
HRESULT RegisterServer(const std::string& program_path, bool as_service) {
  HRESULT hr = RemoveService();
  if (FAILED(hr))
    return hr;
  hr = platform::com::RegisterAppId(AppId(as_service));
  if (FAILED(hr))
    return hr;
  if (as_service) {
    hr = InstallService(program_path);
    if (FAILED(hr))
      return hr;
    if (std::optional<std::filesystem::path> units = SystemdUnitFolder()) {
      hr = WriteSystemdUnit(*units, program_path, true);
      if (FAILED(hr))
        return hr;
    }
  }
  return RegisterClasses(program_path);
}

// Goes through all steps even when one fails, so that as much as possible is removed, and returns
// the last failure met.
HRESULT UnregisterServer() {
  HRESULT result = RemoveService();
  for (const ClassRegistration& reg : {TestManagerClass(), RunwardenClass()}) {
    HRESULT hr = platform::com::UnregisterServer(reg);
    if (FAILED(hr))
      result = hr;
  }
  HRESULT hr = platform::com::UnregisterTypeLibrary(TypeLibrary(""));
  if (FAILED(hr))
    result = hr;
  hr = platform::com::UnregisterAppId(AppId(false));
  if (FAILED(hr))
    result = hr;
  return result;
}

// RunwardenMain asks this when no switch is given. A missing AppID key and a missing or empty
// LocalService value all mean local server.
bool RegisteredAsService() {
  platform::registry::Key classes, app;
  if (platform::registry::Key::OpenRoot(platform::registry::Root::ClassesRoot, classes) !=
          ERROR_SUCCESS ||
      classes.Open("AppID\\" + platform::com::GuidToString(APPID_Runwarden), KEY_READ, app) !=
          ERROR_SUCCESS) {
    return false;
  }
  std::string service;
  return app.GetString("LocalService", service) == ERROR_SUCCESS && !service.empty();
}

// Admits root, the user the program runs as and the owner of the machine root, together with the
// administrators' group if there is one.
platform::com::AccessPolicy ServiceAccessPolicy() {
  platform::com::AccessPolicy policy;
  // Keeps the list free of duplicates: if root runs the program and owns the machine root, the
  // list holds just 0.
  auto admit_uid = [&policy](uid_t uid) {
    if (std::find(policy.uids.begin(), policy.uids.end(), uid) == policy.uids.end())
      policy.uids.push_back(uid);
  };
  admit_uid(0);
  admit_uid(::geteuid());
  struct stat root {};
  // If the folder cannot be examined, its owner is left out and the other entries stand.
  if (::stat(platform::MachineRoot().c_str(), &root) == 0)
    admit_uid(root.st_uid);
  if (std::optional<gid_t> admin = platform::AdminGroupId())
    policy.groups.push_back(*admin);
  return policy;
}

HRESULT InitializeSecurity() {
  // Kept for the life of the process: the COM layer checks every call against it.
  static platform::com::AccessPolicy policy = ServiceAccessPolicy();
  HRESULT hr = CoInitializeSecurity(&policy, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_CONNECT,
                                    RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  if (FAILED(hr)) {
    gg_trace.Trace(1, "CRunwardenModule::InitializeSecurity", "Internal",
                   "CoInitializeSecurity failed: ", "0x%08X", static_cast<unsigned>(hr));
  }
  return hr;
}

// Gives a folder only to root, with the system's machine root, on a host that runs systemd;
// /run/systemd/system exists only when systemd is the init system. In all other cases callers skip
// the unit.
std::optional<std::filesystem::path> SystemdUnitFolder() {
  std::error_code ec;
  if (::geteuid() != 0 || platform::MachineRoot() != std::filesystem::path(kSystemMachineRoot) ||
      !std::filesystem::is_directory("/run/systemd/system", ec)) {
    return std::nullopt;
  }
  return std::filesystem::path("/etc/systemd/system");
}

// Builds the unit from the stored service configuration, so the service must be installed already;
// otherwise the read error is returned and no file is touched. For /opt/app/Bin/prog the
// installation root is /opt/app.
HRESULT WriteSystemdUnit(const std::filesystem::path& folder, const std::string& program_path,
                         bool reload) {
  platform::scm::ServiceConfig config;
  DWORD rc = platform::scm::ServiceDatabase::Read(kServiceName, config);
  if (rc != ERROR_SUCCESS)
    return HRESULT_FROM_WIN32(rc);
  // The installation tree: the program lives in its Bin folder.
  std::filesystem::path install_root =
      std::filesystem::path(program_path).parent_path().parent_path();
  const std::string unit = platform::scm::SystemdUnitName(kServiceName);
  const std::string text =
      platform::scm::SystemdUnitText(config, install_root, platform::MachineRoot());
  std::filesystem::path target = folder / unit;
  // Written beside the target, because a rename replaces a file in one step only within the same
  // file system. A reader sees either the old unit or the complete new one.
  std::filesystem::path temporary = folder / (unit + ".new");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushed and checked before the rename, so that a failed open or a full disk does not replace
    // the existing unit.
    if (!out.flush())
      return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
  ::chmod(temporary.c_str(), 0644);
  std::error_code ec;
  std::filesystem::rename(temporary, target, ec);
  if (ec) {
    std::filesystem::remove(temporary, ec);
    return HRESULT_FROM_WIN32(ERROR_WRITE_FAULT);
  }
  if (reload) {
    // systemd has to read the new file before the unit is enabled.
    Systemctl({"daemon-reload"});
    Systemctl({"enable", unit});
  }
  return S_OK;
}

// Does nothing if the unit is not there, so it can be called whether or not the program was a
// service.
void RemoveSystemdUnit(const std::filesystem::path& folder, bool reload) {
  const std::string unit = platform::scm::SystemdUnitName(kServiceName);
  std::error_code ec;
  if (!std::filesystem::exists(folder / unit, ec))
    return;
  // Disabled while the file still exists, since systemctl needs the unit to find the links it has
  // to remove. The reload after the deletion makes systemd forget it.
  if (reload)
    Systemctl({"disable", unit});
  std::filesystem::remove(folder / unit, ec);
  if (reload)
    Systemctl({"daemon-reload"});
}

int RunAsLocalServer() {
  return Run(false);
}

// The dispatcher runs WINAPI_ServiceMain and returns only when the service has stopped. It fails
// when the program was not started by the service manager, for example from a shell, and that
// error becomes the exit code.
int RunAsService() {
  SERVICE_TABLE_ENTRYA table[] = {{const_cast<LPSTR>(kServiceName), &WINAPI_ServiceMain},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherA(table)) {
    DWORD error = GetLastError();
    gg_trace.Trace(1, "CRunwardenModule::Start", "Internal",
                   "StartServiceCtrlDispatcher failed: ", "%u", error);
    std::fprintf(stderr, "%s: not started by the service control manager (%u)\n", kServiceName,
                 error);
    return static_cast<int>(error);
  }
  return 0;
}

int RunwardenMain(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Comes ahead of the switches, so that registration is traced as well.
  gg_trace.Enable_By_RegKey("Runwarden.exe", 0x24);
  const std::string program = platform::ModuleFilePath(nullptr);
  HRESULT hr = S_OK;
  switch (FindSwitch(argc, argv)) {
    case ProgramSwitch::kRegServer:
      hr = RegisterServer(program, false);
      break;
    case ProgramSwitch::kService:
      hr = RegisterServer(program, true);
      break;
    case ProgramSwitch::kUnregServer:
      hr = UnregisterServer();
      break;
    case ProgramSwitch::kNone:
      // Returns straight from here; the conversion of an HRESULT below is for the registration
      // switches.
      return RegisteredAsService() ? RunAsService() : RunAsLocalServer();
  }
  if (SUCCEEDED(hr))
    return 0;
  // An exit code keeps the low 8 bits of the HRESULT; a failure must not read as 0.
  int code = static_cast<int>(static_cast<DWORD>(hr) & 0xFF);
  // 0x80070005 gives 5, while 0x80040200 has a low byte of 0 and gives 1.
  return code == 0 ? 1 : code;
}

}  // namespace runwarden
