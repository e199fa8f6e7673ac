// The service control manager with real supervisors and real service processes: the database,
// starting and controlling services, the stop bound, the dispatcher's refusal outside a
// service, dependency order at boot, and deletion while running.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/test_user.h"
#include "scm_fixture.h"
#include "wire.h"

namespace scm_test {
namespace {

using platform::registry::Key;
using platform::registry::Root;

// A handle closed with CloseServiceHandle.
class ScHandle {
 public:
  // Takes ownership of the handle. An API call's result can be wrapped directly even when the call
  // failed, because null is held without ever being closed.
  explicit ScHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr)
      CloseServiceHandle(handle_);
  }
  // A copy would close the same handle a second time, so there is exactly one owner.
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  // Null when the open or create call failed. The destructor then makes no API call, so
  // GetLastError() still gives the reason after a temporary ScHandle is gone.
  SC_HANDLE handle_;
};

// Opens the service's key for reading. Both results are dropped on purpose of the callers: when
// the service has no key, the Key comes back as it was constructed, and IsValid() tells the two
// apart. Writing needs a separately opened key, as in the boot test.
Key ServiceKey(const std::string& name) {
  Key root;
  Key key;
  Key::OpenRoot(Root::LocalMachine, root);
  root.Open("SYSTEM\\CurrentControlSet\\Services\\" + name, KEY_READ, key);
  return key;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A line that is absent gives lines.size(). In a check that a comes before b, a missing a
// therefore fails, but a missing b passes, so the presence of b has to be checked in another way.
std::size_t IndexOf(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
}

TEST_F(ScmTest, CreateService_ConfigRoundTripsThroughTheRegistry) {
  ScHandle manager(OpenSCManagerA(nullptr, SERVICES_ACTIVE_DATABASE, SC_MANAGER_ALL_ACCESS));
  ASSERT_TRUE(manager) << GetLastError();
  std::string path = "\"/opt/wendrel/Bin/Runwarden\"";
  // The dependency list ends with two nulls: the one written in the literal and the one the
  // compiler adds. With a null account the service gets LocalSystem, which is checked below.
  ScHandle service(CreateServiceA(manager.get(), "Runwarden", "Runwarden", SERVICE_ALL_ACCESS,
                                  SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                                  SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, "RPCSS\0",
                                  nullptr, nullptr));
  ASSERT_TRUE(service) << GetLastError();
  // SERVICE_NO_CHANGE and the null pointers leave their fields alone, so only the display name
  // changes. The checks that follow would show if this call had overwritten the type, start type,
  // path or dependencies set at creation.
  ASSERT_TRUE(ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, "Norvane Diagnostic Runwarden"));
  char description[] = "Manages and controls the Norvane Diagnostic Tools.";
  SERVICE_DESCRIPTIONA info{description};
  ASSERT_TRUE(ChangeServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, &info));

  DWORD needed = 0;
  // Asking with no buffer has to fail, and that failure is what supplies the size for the real
  // call.
  EXPECT_FALSE(QueryServiceConfigA(service.get(), nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The strings the structure points to lie in the same buffer behind it, so the size must exceed
  // that of the bare structure.
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIGA));
  // Eight-byte elements align the buffer for the structure's pointers. The division rounds down,
  // so one element is added: for 100 bytes, 100 / 8 + 1 gives 13 elements, or 104 bytes.
  std::vector<std::uint64_t> buffer(needed / 8 + 1);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigA(service.get(), config, needed, &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_AUTO_START);
  EXPECT_EQ(config->dwErrorControl, SERVICE_ERROR_NORMAL);
  EXPECT_STREQ(config->lpBinaryPathName, path.c_str());
  EXPECT_STREQ(config->lpDependencies, "RPCSS");
  // Index 5 holds the null that ends "RPCSS" and index 6 the null that ends the list. Without the
  // second, a reader walking the list would run on into the next string.
  EXPECT_EQ(config->lpDependencies[std::strlen("RPCSS") + 1], '\0');
  EXPECT_STREQ(config->lpServiceStartName, "LocalSystem");
  EXPECT_STREQ(config->lpDisplayName, "Norvane Diagnostic Runwarden");

  BYTE text[256];
  ASSERT_TRUE(
      QueryServiceConfig2A(service.get(), SERVICE_CONFIG_DESCRIPTION, text, sizeof text, &needed));
  EXPECT_STREQ(reinterpret_cast<SERVICE_DESCRIPTIONA*>(text)->lpDescription, description);

  // The values a service's own key holds, as other components read them.
  Key key = ServiceKey("Runwarden");
  platform::registry::Value value;
  ASSERT_EQ(key.QueryValue("ImagePath", value), ERROR_SUCCESS);
  EXPECT_EQ(value.type, REG_EXPAND_SZ);
  ASSERT_EQ(key.QueryValue("DependOnService", value), ERROR_SUCCESS);
  EXPECT_EQ(value.type, REG_MULTI_SZ);
  DWORD number = 0;
  EXPECT_EQ(key.GetDword("Start", number), ERROR_SUCCESS);
  EXPECT_EQ(number, SERVICE_AUTO_START);
  EXPECT_EQ(key.GetDword("Type", number), ERROR_SUCCESS);
  EXPECT_EQ(number, SERVICE_WIN32_OWN_PROCESS);

  // The wide forms (the diagnostics program's), with the name in another case.
  ScHandle wide_manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  // Connecting to the manager is enough to open a service, and the handle carries just the right
  // asked for here. That is why the query below works and the delete does not.
  ScHandle wide(OpenServiceW(wide_manager.get(), L"RUNWARDEN", SERVICE_QUERY_STATUS));
  ASSERT_TRUE(wide) << GetLastError();
  SERVICE_STATUS never{};
  // A service that has not run still has a status: stopped, with an exit code that sets it apart
  // from one that ran and ended well.
  ASSERT_TRUE(QueryServiceStatus(wide.get(), &never));
  EXPECT_EQ(never.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(never.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
  EXPECT_FALSE(DeleteService(wide.get()));  // opened without DELETE
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The service is not running, so its key goes at once, even though `service` and `wide` are
  // still open.
  ASSERT_TRUE(DeleteService(service.get()));
  EXPECT_FALSE(ServiceKey("Runwarden").IsValid());
  ScHandle gone(OpenServiceA(manager.get(), "Runwarden", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmTest, DatabaseChanges_RefuseBadInput) {
  // Bravo depends on Alpha, which leaves one edge missing for a cycle; the change to Alpha further
  // down tries to add it.
  Create(TestService("Alpha"));
  Create(TestService("Bravo", {}, SERVICE_DEMAND_START, {"Alpha"}));
  struct Case {
    const char* what;
    // Spoils one field of an otherwise valid configuration, so the expected error can only come
    // from that field.
    std::function<void(ServiceConfig&)> change;
    DWORD expected;
  };
  const Case cases[] = {
      {"same name in other case", [](ServiceConfig& c) { c.name = "ALPHA"; }, ERROR_SERVICE_EXISTS},
      {"name with a slash", [](ServiceConfig& c) { c.name = "a/b"; }, ERROR_INVALID_NAME},
      {"name with a backslash", [](ServiceConfig& c) { c.name = "a\\b"; }, ERROR_INVALID_NAME},
      {"empty name", [](ServiceConfig& c) { c.name = ""; }, ERROR_INVALID_NAME},
      {"empty image path", [](ServiceConfig& c) { c.image_path = ""; }, ERROR_INVALID_PARAMETER},
      {"shared process", [](ServiceConfig& c) { c.type = SERVICE_WIN32_SHARE_PROCESS; },
       ERROR_INVALID_PARAMETER},
      {"driver", [](ServiceConfig& c) { c.type = SERVICE_KERNEL_DRIVER; }, ERROR_INVALID_PARAMETER},
      {"boot start", [](ServiceConfig& c) { c.start_type = SERVICE_BOOT_START; },
       ERROR_INVALID_PARAMETER},
      {"error control 4", [](ServiceConfig& c) { c.error_control = 4; }, ERROR_INVALID_PARAMETER},
      {"another account", [](ServiceConfig& c) { c.account = ".\\bob"; },
       ERROR_INVALID_SERVICE_ACCOUNT},
      {"depends on itself", [](ServiceConfig& c) { c.dependencies = {"new"}; },
       ERROR_CIRCULAR_DEPENDENCY},
      {"bad dependency name", [](ServiceConfig& c) { c.dependencies = {"../x"}; },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Built anew for each case, since a change left over from the case before would mix two
    // errors. The self-dependency case names "new" while the service is "New", so it also shows
    // that the cycle check ignores case.
    ServiceConfig config = TestService("New");
    c.change(config);
    EXPECT_EQ(ServiceDatabase::Create(config), c.expected) << c.what;
  }

  // Alpha would need Bravo, which already needs Alpha. The same change is then sent to a service
  // that does not exist, where the missing service is what gets reported.
  platform::scm::ConfigChange cycle;
  cycle.dependencies = std::vector<std::string>{"Bravo"};
  EXPECT_EQ(ServiceDatabase::ChangeConfig("Alpha", cycle), ERROR_CIRCULAR_DEPENDENCY);
  EXPECT_EQ(ServiceDatabase::ChangeConfig("Zulu", cycle), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(ServiceDatabase::Delete("Zulu"), ERROR_SERVICE_DOES_NOT_EXIST);

  // Nothing of the refused changes reached the database.
  std::vector<std::string> names;
  ASSERT_EQ(ServiceDatabase::List(names), ERROR_SUCCESS);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Bravo"}));
  ServiceConfig alpha;
  // Read by a name in another case. The empty dependency list proves that the refused cycle was
  // not written before it was detected.
  ASSERT_EQ(ServiceDatabase::Read("alpha", alpha), ERROR_SUCCESS);
  EXPECT_TRUE(alpha.dependencies.empty());

  // Another machine is refused, while a null name and "." both mean this one. The database name is
  // checked too: null and the active database are accepted, the failed one is not.
  EXPECT_EQ(OpenSCManagerA("\\\\elsewhere", nullptr, SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_NETPATH);
  EXPECT_EQ(OpenSCManagerA(nullptr, "ServicesFailed", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  ScHandle manager(OpenSCManagerA(".", nullptr, SC_MANAGER_CONNECT));
  ASSERT_TRUE(manager);
  // The arguments are valid, so the refusal can only come from the rights of the manager handle,
  // which lacks the one to create services.
  EXPECT_EQ(CreateServiceA(manager.get(), "Other", nullptr, SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           "/bin/true", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // the manager was opened to connect only
}

// Event sources live under a subkey of Services\EventLog. Creating that path also creates the
// EventLog key, but without a Type value, and such a key must neither open as a service nor be
// listed as one.
TEST_F(ScmTest, KeyWithoutType_IsNoService) {
  Key root;
  Key sources;
  ASSERT_EQ(Key::OpenRoot(Root::LocalMachine, root), ERROR_SUCCESS);
  ASSERT_EQ(root.Create("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application",
                        KEY_ALL_ACCESS, sources),
            ERROR_SUCCESS);
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // The temporary wraps a null handle and so closes nothing, which keeps the error of the open
  // intact for the next line.
  EXPECT_FALSE(ScHandle(OpenServiceA(manager.get(), "EventLog", SERVICE_QUERY_STATUS)));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  std::vector<std::string> names;
  ASSERT_EQ(ServiceDatabase::List(names), ERROR_SUCCESS);
  EXPECT_TRUE(names.empty());
}

TEST_F(ScmTest, StartAndControl_ThroughTheApi) {
  Create(TestService("Probe"));
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  // Opened as "probe" although it was created as "Probe". The log below shows that the service's
  // main is given the name as it was registered.
  ScHandle service(OpenServiceA(manager.get(), "probe", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service);
  // The service's main gets its own name ahead of these two, so it logs "main 3". The blank in the
  // second one shows that arguments arrive whole and are not split again on the way.
  LPCSTR args[] = {"first", "with blank"};
  ASSERT_TRUE(StartServiceA(service.get(), 2, args)) << GetLastError();
  // A successful start does not mean that the service is running yet, and the controls below need
  // it to be.
  WaitFor("Probe", SERVICE_RUNNING);

  EXPECT_FALSE(StartServiceA(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  DWORD needed = 0;
  // Deliberately too small: SERVICE_STATUS_PROCESS is nine DWORDs, or 36 bytes, and that is the
  // size the refused call has to report.
  BYTE small[20];
  EXPECT_FALSE(
      QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, small, sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 36u);
  SERVICE_STATUS_PROCESS process{};
  ASSERT_TRUE(QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<LPBYTE>(&process), sizeof process, &needed));
  EXPECT_EQ(process.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(process.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  ASSERT_NE(process.dwProcessId, 0u);
  // Signal 0 is not delivered; the call only tests that a process with this id exists.
  EXPECT_EQ(::kill(static_cast<pid_t>(process.dwProcessId), 0), 0);

  // One control sent to the running service, with the answer expected from ControlService and the
  // state it leaves in the status record.
  struct Step {
    DWORD control;
    BOOL ok;
    DWORD error;  // when refused
    DWORD state;  // afterwards; 0: the record is not filled in for a control nobody may send
  };
  // The order matters, because the steps act on one service in turn: the continue needs the pause
  // before it, and the stop has to come last. Control 201 is refused by the service's own handler,
  // whereas 5, 99 and 6 never reach the handler, as the log at the end shows.
  const Step steps[] = {
      {200, TRUE, 0, SERVICE_RUNNING},
      {201, FALSE, ERROR_CALL_NOT_IMPLEMENTED, SERVICE_RUNNING},
      {SERVICE_CONTROL_INTERROGATE, TRUE, 0, SERVICE_RUNNING},
      {SERVICE_CONTROL_PAUSE, TRUE, 0, SERVICE_PAUSED},
      {SERVICE_CONTROL_CONTINUE, TRUE, 0, SERVICE_RUNNING},
      {SERVICE_CONTROL_SHUTDOWN, FALSE, ERROR_INVALID_PARAMETER, 0},
      {99, FALSE, ERROR_INVALID_PARAMETER, 0},
      {SERVICE_CONTROL_PARAMCHANGE, FALSE, ERROR_INVALID_SERVICE_CONTROL, SERVICE_RUNNING},
      {SERVICE_CONTROL_STOP, TRUE, 0, SERVICE_STOP_PENDING},
  };
  for (const Step& step : steps) {
    // Zeroed for each step, so that a call which leaves the record alone is seen as state 0 and
    // not as the state of the step before.
    SERVICE_STATUS status{};
    EXPECT_EQ(ControlService(service.get(), step.control, &status), step.ok) << step.control;
    if (!step.ok) {
      EXPECT_EQ(GetLastError(), step.error) << step.control;
    }
    // The service's thread may have reported stopped by the time its stop handler returned.
    if (step.state == SERVICE_STOP_PENDING && status.dwCurrentState == SERVICE_STOPPED)
      continue;
    EXPECT_EQ(status.dwCurrentState, step.state) << step.control;
  }
  // Waiting for the stopped state alone would not do: the program logs "dispatcher returned" after
  // it has reported stopped, and the log is compared whole below.
  ServiceStatus stopped = WaitEnded("Probe");
  EXPECT_EQ(stopped.win32_exit_code, ERROR_SUCCESS);
  EXPECT_EQ(stopped.process_id, 0u);

  SERVICE_STATUS status{};
  // Even when there is no process to send the control to, the record is filled in with the stopped
  // state.
  EXPECT_FALSE(ControlService(service.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  std::vector<std::string> events = Events("Probe");
  // The numbers are control codes: 4 interrogate, 2 pause, 3 continue, 1 stop. Comparing the whole
  // log also proves what did not happen: no second main from the refused start, and no line for
  // the controls refused before they were sent.
  const std::vector<std::string> expected = {
      "main 3",      "arg Probe",   "arg first",          "arg with blank", "running",
      "control 200", "control 201", "control 4",          "control 2",      "control 3",
      "control 1",   "stopped",     "dispatcher returned"};
  EXPECT_EQ(events, expected);

  // A handle without the rights is refused before anything is sent.
  ScHandle query_only(OpenServiceA(manager.get(), "Probe", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(StartServiceA(query_only.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(ControlService(query_only.get(), SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(ScmTest, Controls_RefusedForTheServiceState) {
  // The start delay holds the service in the start-pending state long enough for the first checks
  // to meet it there. --no-pause leaves pausing out of the controls it accepts, for the second
  // half.
  Create(TestService("Slow", {"--start-delay", "500", "--no-pause"}));
  ASSERT_EQ(platform::scm::Start("Slow"), ERROR_SUCCESS);
  ServiceStatus status;
  // This relies on Start returning while the service is still pending rather than waiting for it
  // to run.
  ASSERT_EQ(platform::scm::QueryStatus("Slow", status), ERROR_SUCCESS);
  ASSERT_EQ(status.state, SERVICE_START_PENDING);
  // A pending service takes no stop, but the refusal still reports the current state. An
  // interrogate is answered even in this state.
  EXPECT_EQ(platform::scm::Control("Slow", SERVICE_CONTROL_STOP, status),
            ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_EQ(status.state, SERVICE_START_PENDING);
  EXPECT_EQ(platform::scm::Control("Slow", SERVICE_CONTROL_INTERROGATE, status), ERROR_SUCCESS);
  WaitFor("Slow", SERVICE_RUNNING);
  // The service is running now, so the error is a different one: the state would allow a control,
  // but this service does not accept this one.
  EXPECT_EQ(platform::scm::Control("Slow", SERVICE_CONTROL_PAUSE, status),
            ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(status.state, SERVICE_RUNNING);
  EXPECT_EQ(platform::scm::Start("Slow"), ERROR_SERVICE_ALREADY_RUNNING);
  // The refused pause (code 2) was held back before it got to the service's handler; otherwise the
  // handler would have logged it.
  EXPECT_FALSE(Contains(Events("Slow"), "control 2"));
}

TEST_F(ScmTest, EndOfARun_LeavesItsExitCodes) {
  // Lowers the stop bound from the fixture's 2000 ms to 300 ms, so that the service which ignores
  // its stop is killed sooner.
  SetBounds(5000, 300);
  struct Case {
    std::vector<std::string> options;
    // False for the service that ends by itself, which must not be sent a stop.
    bool send_stop;
    DWORD win32_exit_code;
    // Carries a value of its own only together with ERROR_SERVICE_SPECIFIC_ERROR; in the other
    // cases it has to be 0.
    DWORD service_exit_code;
    // Shows how far the program got: "dispatcher returned" is an orderly end, while "running" or
    // "control 1" as the last line means the process ended before it could log a stop.
    const char* last_event;
  };
  const Case cases[] = {
      {{"--exit-code", "42"}, true, ERROR_SERVICE_SPECIFIC_ERROR, 42, "dispatcher returned"},
      // Ends without a stopped report: the process terminated unexpectedly.
      {{"--exit-after-running"}, false, ERROR_PROCESS_ABORTED, 0, "running"},
      // Accepts the stop and ignores it: killed once the stop bound has passed.
      {{"--ignore-stop"}, true, ERROR_SERVICE_REQUEST_TIMEOUT, 0, "control 1"},
  };
  int index = 0;
  for (const Case& c : cases) {
    // A name of its own gives each case its own registry key, status and log: Case0, Case1 and
    // Case2.
    std::string name = "Case" + std::to_string(index++);
    Create(TestService(name, c.options));
    ASSERT_EQ(platform::scm::Start(name), ERROR_SUCCESS) << name;
    ServiceStatus status;
    // Only the cases that are sent a stop wait for the running state. The service that exits right
    // after reaching it may be gone before a wait could see it.
    if (c.send_stop) {
      WaitFor(name, SERVICE_RUNNING);
      EXPECT_EQ(platform::scm::Control(name, SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
    }
    status = WaitEnded(name);
    EXPECT_EQ(status.win32_exit_code, c.win32_exit_code) << name;
    EXPECT_EQ(status.service_exit_code, c.service_exit_code) << name;
    std::vector<std::string> events = Events(name);
    // Taking back() of an empty log would be undefined, so the test ends here if the program
    // logged nothing.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.last_event) << name;
  }
}

TEST_F(ScmTest, StartService_ReportsWhyAProgramDidNotBecomeAService) {
  // The start bound is how long a program may take to reach the dispatcher. At 200 ms the sleeping
  // program below runs into it quickly.
  SetBounds(200, 300);
  ServiceConfig disabled = TestService("Disabled", {}, SERVICE_DISABLED);
  Create(disabled);
  ServiceConfig missing = TestService("Missing");
  // The path contains blanks, so it is quoted to keep the program's name apart from its argument.
  // No such file exists under the machine root.
  missing.image_path = "\"" + (machine_root() / "no such program").string() + "\" -x";
  Create(missing);
  ServiceConfig quits = TestService("Quits");
  // Runs and exits at once without calling the dispatcher, so the start fails because the process
  // ended and not because time ran out.
  quits.image_path = "/bin/true";
  Create(quits);
  ServiceConfig sleeps = TestService("Sleeps");
  // Outlasts the 200 ms start bound by far, so only the bound can end the wait.
  sleeps.image_path = "/bin/sleep 30";
  Create(sleeps);

  struct Case {
    const char* name;
    DWORD result;
  };
  const Case cases[] = {
      {"Disabled", ERROR_SERVICE_DISABLED},
      {"Missing", ERROR_FILE_NOT_FOUND},
      {"Quits", ERROR_PROCESS_ABORTED},
      {"Sleeps", ERROR_SERVICE_REQUEST_TIMEOUT},  // never reaches the dispatcher: killed
      {"Nobody", ERROR_SERVICE_DOES_NOT_EXIST},
      {"bad/name", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    // Start does not return until the program has reached the dispatcher or failed to, which is
    // why it can give these reasons itself.
    EXPECT_EQ(platform::scm::Start(c.name), c.result) << c.name;
    // The last two names have no service whose state could be asked for. The others must come to
    // rest as stopped, with none left pending after its failed start.
    if (c.result != ERROR_SERVICE_DOES_NOT_EXIST && c.result != ERROR_INVALID_NAME) {
      WaitFor(c.name, SERVICE_STOPPED);
    }
  }
}

TEST_F(ScmTest, Dispatcher_OutsideAService_Returns1063) {
  // In this process, which no supervisor started.
  char name[] = "Qantel";
  // The entry with two nulls ends the table. The service main does nothing, as the dispatcher must
  // fail before it would call it.
  SERVICE_TABLE_ENTRYA table[] = {{name, [](DWORD, LPSTR*) {}}, {nullptr, nullptr}};
  EXPECT_FALSE(StartServiceCtrlDispatcherA(table));
  EXPECT_EQ(GetLastError(), ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  EXPECT_EQ(RegisterServiceCtrlHandlerA("Qantel", [](DWORD) {}), nullptr);
  SERVICE_STATUS status{};
  status.dwCurrentState = SERVICE_RUNNING;
  // Passes a handle that is not null but was never given out by a registration. It must be refused
  // as unknown, with the error of a bad handle.
  EXPECT_FALSE(SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(&status), &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // A program started by hand, also one whose environment names a channel it does not have
  // from a supervisor (its standard input is no such socket).
  for (const char* channel : {"", "0", "3"}) {
    // The empty string stands for no channel at all: the environment option is then left unset.
    // The other two values name a descriptor that is not a supervisor's socket.
    platform::SpawnOptions options;
    options.program = WENDREL_HELPER_SCM_TEST_SERVICE;
    options.argv = {options.program.string(), "--log", LogPath("byhand")};
    if (*channel != '\0') {
      options.environment = std::vector<std::string>{"WENDREL_MACHINE=" + machine_root().string(),
                                                     std::string("WENDREL_SCM_CHANNEL=") + channel};
    }
    options.std_input = platform::ChildStream::Null();
    std::optional<platform::Process> child = platform::Spawn(options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->Wait(kWaitMs));
    // The test service ends with 2 when its dispatcher call fails.
    EXPECT_EQ(child->ExitCode(), 2u);
  }
  // The three runs share one log and add to it, so it holds the same line three times.
  EXPECT_EQ(Events("byhand"), std::vector<std::string>(3, "dispatcher failed 1063"));
}

TEST_F(ScmTest, Boot_StartsAutoServicesDependenciesFirst) {
  // Alpha needs Bravo (slow to start), Bravo needs the platform's RPC subsystem; Delta needs
  // Echo, a demand-start service; Charlie starts on demand only; Golf and Hotel need each other.
  Create(TestService("Alpha", {}, SERVICE_AUTO_START, {"Bravo"}));
  // Bravo's delay is what makes the order checkable: if Alpha were started without waiting for
  // Bravo to run, "start Alpha" would come before "running Bravo" in the order file.
  Create(TestService("Bravo", {"--start-delay", "100"}, SERVICE_AUTO_START, {"RpcSs"}));
  Create(TestService("Charlie"));
  Create(TestService("Delta", {}, SERVICE_AUTO_START, {"Echo"}));
  Create(TestService("Echo"));
  Create(TestService("Golf", {}, SERVICE_AUTO_START));
  // Valid when it is created, since Golf depends on nothing yet. The edge back from Golf is added
  // below, past the database's own check, which refuses cycles.
  Create(TestService("Hotel", {}, SERVICE_AUTO_START, {"Golf"}));
  // A cycle that only a direct registry change can make.
  Key golf = ServiceKey("Golf");
  Key root;
  Key writable;
  ASSERT_EQ(Key::OpenRoot(Root::LocalMachine, root), ERROR_SUCCESS);
  ASSERT_EQ(root.Open("SYSTEM\\CurrentControlSet\\Services\\Golf", KEY_ALL_ACCESS, writable),
            ERROR_SUCCESS);
  // The first zero ends the string "Hotel", the second one the list.
  const BYTE hotel[] = {'H', 'o', 't', 'e', 'l', 0, 0};
  ASSERT_EQ(writable.SetValue("DependOnService", REG_MULTI_SZ, hotel), ERROR_SUCCESS);

  // Gives one result for each auto-start service. Echo is started only because Delta needs it and
  // so has no result of its own.
  std::vector<platform::scm::BootResult> results = platform::scm::StartAutoServices();
  std::vector<std::string> handled;
  for (const auto& result : results) {
    handled.push_back(result.name);
    // Both members of the cycle fail, and their failure must not keep the other services from
    // starting.
    bool cyclic = result.name == "Golf" || result.name == "Hotel";
    EXPECT_EQ(result.error, cyclic ? ERROR_CIRCULAR_DEPENDENCY : ERROR_SUCCESS) << result.name;
  }
  // Sorted because the order of the results is not what is tested; the order of the starts is read
  // from the order file.
  std::sort(handled.begin(), handled.end());
  EXPECT_EQ(handled, (std::vector<std::string>{"Alpha", "Bravo", "Delta", "Golf", "Hotel"}));

  for (const char* name : {"Alpha", "Bravo", "Delta", "Echo"})
    WaitFor(name, SERVICE_RUNNING);
  for (const char* name : {"Charlie", "Golf", "Hotel"}) {
    ServiceStatus status;
    ASSERT_EQ(platform::scm::QueryStatus(name, status), ERROR_SUCCESS);
    EXPECT_EQ(status.state, SERVICE_STOPPED) << name;
  }
  // Each dependency was running before the program that needs it was started.
  std::vector<std::string> order = Lines(OrderPath());
  // Two lines, "start" and "running", for each of Alpha, Bravo, Delta and Echo make 8. Any line of
  // Charlie, Golf or Hotel would raise the count.
  EXPECT_EQ(order.size(), 8u);
  EXPECT_LT(IndexOf(order, "running Bravo"), IndexOf(order, "start Alpha"));
  EXPECT_LT(IndexOf(order, "running Echo"), IndexOf(order, "start Delta"));
  EXPECT_TRUE(Contains(order, "running Alpha"));

  // A service others depend on does not stop under them; they go first.
  ServiceStatus status;
  // Alpha is running and needs Bravo, so the stop is refused and nothing is stopped on the
  // caller's behalf. Once Alpha has stopped, the same call succeeds.
  EXPECT_EQ(platform::scm::Control("Bravo", SERVICE_CONTROL_STOP, status),
            ERROR_DEPENDENT_SERVICES_RUNNING);
  EXPECT_EQ(status.state, SERVICE_RUNNING);
  EXPECT_EQ(platform::scm::Control("Alpha", SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  WaitFor("Alpha", SERVICE_STOPPED);
  EXPECT_EQ(platform::scm::Control("Bravo", SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  // Waits for the process to be gone as well, so that the second boot does not meet the old one
  // still ending.
  WaitEnded("Bravo");

  // A second boot leaves running services as they are.
  results = platform::scm::StartAutoServices();
  for (const auto& result : results) {
    if (result.name == "Delta") {
      // A service that is already running counts as a success at boot, not as an error.
      EXPECT_EQ(result.error, ERROR_SUCCESS);
    }
  }
  for (const char* name : {"Alpha", "Bravo"})
    WaitFor(name, SERVICE_RUNNING);
  // The 8 lines of the first boot, plus two each for Bravo and Alpha.
  EXPECT_EQ(Lines(OrderPath()).size(), 12u);  // Bravo and Alpha again, Delta not
}

TEST_F(ScmTest, DeleteService_WhileRunning_RemovesItWhenItStops) {
  Create(TestService("Doomed"));
  ASSERT_EQ(platform::scm::Start("Doomed"), ERROR_SUCCESS);
  WaitFor("Doomed", SERVICE_RUNNING);
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle service(OpenServiceA(manager.get(), "Doomed", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service);
  // On a running service this only marks it for deletion; the key stays until the service stops.
  ASSERT_TRUE(DeleteService(service.get())) << GetLastError();

  // Marked: still there, and still running, until it stops.
  EXPECT_FALSE(DeleteService(service.get()));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  // Opening still has to work on a marked service, since a caller needs a handle to stop it and so
  // let the deletion finish.
  ScHandle again(OpenServiceA(manager.get(), "Doomed", SERVICE_ALL_ACCESS));
  EXPECT_TRUE(again);
  // The name stays taken until the service is gone, and the error says so with the mark rather
  // than with "exists".
  EXPECT_EQ(ServiceDatabase::Create(TestService("Doomed")), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(StartServiceA(service.get(), 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(ChangeServiceConfigA(service.get(), SERVICE_NO_CHANGE, SERVICE_AUTO_START,
                                    SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  ServiceStatus status;
  ASSERT_EQ(platform::scm::QueryStatus("Doomed", status), ERROR_SUCCESS);
  EXPECT_EQ(status.state, SERVICE_RUNNING);

  SERVICE_STATUS stop{};
  ASSERT_TRUE(ControlService(service.get(), SERVICE_CONTROL_STOP, &stop));
  // The key is not removed by the time the stop call returns, so it is polled for up to kWaitMs.
  // The check after the loop tells a removal from a timeout.
  ULONGLONG start = GetTickCount64();
  while (ServiceKey("Doomed").IsValid() && GetTickCount64() - start < kWaitMs)
    Sleep(20);
  EXPECT_FALSE(ServiceKey("Doomed").IsValid());
  EXPECT_FALSE(ScHandle(OpenServiceA(manager.get(), "Doomed", SERVICE_QUERY_STATUS)));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  // Gone for good: the name may be used again.
  EXPECT_EQ(ServiceDatabase::Create(TestService("Doomed")), ERROR_SUCCESS);
  // The new service starts with a clean status: nothing of the deleted one's run is carried over
  // to the same name.
  ASSERT_EQ(platform::scm::QueryStatus("Doomed", status), ERROR_SUCCESS);
  EXPECT_EQ(status.win32_exit_code, ERROR_SERVICE_NEVER_STARTED);
}

// The parent of a process, from /proc/<pid>/stat (after the command's closing parenthesis).
pid_t ParentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // Reads the file whole. If the process is gone, the text is empty and the result is 0.
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // Searched from the end, because a command name may itself contain parentheses.
  const std::size_t close = text.rfind(')');
  // The parenthesis is followed by a blank, the one-letter state and another blank, so the
  // parent's id starts 4 characters on. For "42 (a) b) S 17 1", the text from there is "17 1", and
  // atoi stops at the blank and gives 17.
  return close == std::string::npos ? 0 : std::atoi(text.c_str() + close + 4);
}

// A supervisor killed under its running service: the service is told to stop, as by nobody,
// and a new start of the service waits for the old process to end rather than running a
// second one beside it.
TEST_F(ScmTest, SupervisorKilled_TheServiceStopsUnaskedAndANewStartWaitsForItsEnd) {
  // The stop delay keeps the old process alive for a while after it was told to stop, so that the
  // new start meets it still running.
  Create(TestService("Orphan", {"--stop-delay", "1500"}));
  ASSERT_EQ(platform::scm::Start("Orphan"), ERROR_SUCCESS);
  const ServiceStatus running = WaitFor("Orphan", SERVICE_RUNNING);
  const pid_t service = static_cast<pid_t>(running.process_id);
  const pid_t supervisor = ParentOf(service);
  // Must hold before the kill: 0 means the parent could not be read, and kill(0, ...) would hit
  // this test's own process group, while 1 is the init process.
  ASSERT_GT(supervisor, 1);
  ASSERT_EQ(::kill(supervisor, SIGKILL), 0);
  // The log is watched instead of the service's status, because the supervisor that answered for
  // the service is dead.
  ULONGLONG start = GetTickCount64();
  while (!Contains(Events("Orphan"), "control 1") && GetTickCount64() - start < kWaitMs)
    Sleep(10);
  ASSERT_TRUE(Contains(Events("Orphan"), "control 1")) << "the service was not told to stop";
  EXPECT_TRUE(Contains(Events("Orphan"), "controller lost"))
      << "the stop reads as one somebody asked for";

  // Started again while the old process is still stopping.
  ASSERT_EQ(platform::scm::Start("Orphan"), ERROR_SUCCESS);
  WaitFor("Orphan", SERVICE_RUNNING);
  const std::vector<std::string> events = Events("Orphan");
  // Skips the first line, which is the "main 1" of the first run. The log cannot be empty here,
  // since "control 1" was found in it.
  const auto second_main = std::find(events.begin() + 1, events.end(), "main 1");
  ASSERT_NE(second_main, events.end()) << "the service did not start again";
  const auto old_end = std::find(events.begin(), events.end(), "stopped");
  // The log is written in order, so the positions give the sequence of events. If the old process
  // never logged "stopped", old_end is the end of the list and the check fails.
  EXPECT_LT(old_end, second_main) << "two processes of the service ran at once";
}

TEST_F(ScmTest, EnumServicesStatus_ListsServicesAndResumes) {
  Create(TestService("One"));
  Create(TestService("Two"));
  Create(TestService("Three"));
  // With one service running and two stopped, the filter for active services has something to
  // leave out.
  ASSERT_EQ(platform::scm::Start("Two"), ERROR_SUCCESS);
  WaitFor("Two", SERVICE_RUNNING);
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ENUMERATE_SERVICE));
  // Eight-byte elements align the buffer for the records' pointers; 1024 of them make 8192 bytes.
  std::vector<std::uint64_t> buffer(1024);
  auto* entries = reinterpret_cast<LPENUM_SERVICE_STATUSA>(buffer.data());
  DWORD needed = 0, returned = 0, resume = 0;
  ASSERT_TRUE(EnumServicesStatusA(manager.get(), SERVICE_WIN32, SERVICE_ACTIVE, entries,
                                  buffer.size() * 8, &needed, &returned, &resume));
  ASSERT_EQ(returned, 1u);
  EXPECT_STREQ(entries[0].lpServiceName, "Two");
  EXPECT_EQ(entries[0].ServiceStatus.dwCurrentState, SERVICE_RUNNING);

  // Room for one record at a time.
  std::vector<std::string> seen;
  // Back to 0 so that the listing starts from the first service. From here on the call moves the
  // value forward itself, and it must be passed back unchanged.
  resume = 0;
  // Three services at one a call take three rounds. The limit of five keeps a resume value that
  // does not advance from looping forever.
  for (int round = 0; round < 5; ++round) {
    // The 16 bytes beyond the record leave room for its strings but not for a second record.
    BOOL done = EnumServicesStatusA(manager.get(), SERVICE_WIN32, SERVICE_STATE_ALL, entries,
                                    sizeof(ENUM_SERVICE_STATUSA) + 16, &needed, &returned, &resume);
    // The names are copied out before the next round, which overwrites the buffer they lie in.
    for (DWORD i = 0; i < returned; ++i)
      seen.push_back(entries[i].lpServiceName);
    if (done)
      break;
    // A call that returns false here has still delivered its record; the error only says that more
    // services follow.
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_GT(needed, 0u);
  }
  // This is the order of creation. Sorted by name it would be One, Three, Two.
  EXPECT_EQ(seen, (std::vector<std::string>{"One", "Two", "Three"}));
}

// Starts the service "Guarded" and runs the access probe as "nobody" on it; its report, or
// nullopt where it cannot become that user.
class ScmAccessTest : public ScmTest {
 protected:
  // The service must be running before the probe starts, as the probe's report includes its state.
  std::optional<std::string> StartAndProbe() {
    Create(TestService("Guarded"));
    EXPECT_EQ(platform::scm::Start("Guarded"), ERROR_SUCCESS);
    WaitFor("Guarded", SERVICE_RUNNING);
    return ProbeAsNobody(machine_root());
  }
  static std::optional<std::string> ProbeAsNobody(const std::filesystem::path& machine_root);
};

std::optional<std::string> ScmAccessTest::ProbeAsNobody(const std::filesystem::path& machine_root) {
  // Opens up the files and directories below the root, so that their modes are not what refuses
  // the probe. Sockets are neither of the two kinds and keep the modes they have.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_root)) {
    if (entry.is_regular_file())
      std::filesystem::permissions(entry.path(), std::filesystem::perms(0666));
    else if (entry.is_directory())
      std::filesystem::permissions(entry.path(), std::filesystem::perms(0777));
  }
  // Passable, not writable: root uses no machine root that others may write.
  std::filesystem::permissions(machine_root, std::filesystem::perms(0711));
  platform::PipeEnds output = platform::MakePipe();
  platform::SpawnOptions options;
  options.program = WENDREL_HELPER_SCM_ACCESS_PROBE;
  options.argv = {options.program.string(), "Guarded"};
  options.std_output = platform::ChildStream::Fd(output.write.get());
  std::optional<platform::Process> probe = platform::Spawn(options);
  EXPECT_TRUE(probe);
  // EXPECT_TRUE only records the failure, and ASSERT_TRUE cannot be used in a function that
  // returns a value, so the early return is written out.
  if (!probe)
    return std::string();
  // Closes this process's copy of the write end. While it stayed open, the read loop below would
  // never see the end of the output.
  output.write.Reset();
  std::string text;
  char chunk[256];
  // Drains the pipe before waiting for the exit: a probe blocked on a full pipe would never end.
  for (ssize_t n; (n = ::read(output.read.get(), chunk, sizeof chunk)) > 0;)
    text.append(chunk, static_cast<std::size_t>(n));
  EXPECT_TRUE(probe->Wait(kWaitMs));
  // The probe's code for not being able to become the other user, which the callers turn into a
  // skipped test.
  if (probe->ExitCode() == 3u)
    return std::nullopt;
  EXPECT_EQ(probe->ExitCode(), 0u);
  return text;
}

TEST_F(ScmAccessTest, OtherUsers_MayQueryButNotChange) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as another user needs root";
  std::optional<std::string> text = StartAndProbe();
  if (!text)
    GTEST_SKIP() << "cannot run as nobody";
  // Each line gives an action and its error code, 0 for success and 5 for access denied. The 4
  // after the query is the state it read, SERVICE_RUNNING.
  EXPECT_EQ(*text,
            "manager-all 5\n"
            "manager-connect 0\n"
            "open-query 0\n"
            "open-start 5\n"
            "query 0 4\n"
            "control-stop 5\n"
            "control-interrogate 0\n"
            "supervisor-stop 5\n"
            "create 5\n"
            "delete 5\n");
  // Asked again as root, to confirm that the refused stops and the refused delete had no effect.
  ServiceStatus status;
  ASSERT_EQ(platform::scm::QueryStatus("Guarded", status), ERROR_SUCCESS);
  EXPECT_EQ(status.state, SERVICE_RUNNING);
}

// A member of the admin group (here nobody's own group) sends controls, past the client's
// checks and the supervisor's; starting, creating and deleting stay refused.
TEST_F(ScmAccessTest, AdminGroupMembers_MayStopButNotStartOrChange) {
  if (geteuid() != 0)
    GTEST_SKIP() << "starting a process as another user needs root";
  group* nobody_group = ::getgrgid(65534);
  if (nobody_group == nullptr)
    GTEST_SKIP() << "no group 65534 here";
  struct AdminGroup {
    // Set before the service is started, so that the supervisor gets it too. The destructor clears
    // it on the skip and failure paths as well, and later tests in this process do not inherit it.
    explicit AdminGroup(const char* name) { ::setenv("WENDREL_ADMIN_GROUP", name, 1); }
    ~AdminGroup() { ::unsetenv("WENDREL_ADMIN_GROUP"); }
  } admin(nobody_group->gr_name);
  std::optional<std::string> text = StartAndProbe();
  if (!text)
    GTEST_SKIP() << "cannot run as nobody";
  // Looks for single lines, because the results of the others are not part of this test. The stop
  // succeeds here with 0, while starting, creating and deleting still give 5.
  for (const char* line :
       {"manager-all 5\n", "open-start 5\n", "control-stop 0\n", "create 5\n", "delete 5\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line << " in\n" << *text;
  }
  EXPECT_EQ(WaitFor("Guarded", SERVICE_STOPPED).state, static_cast<DWORD>(SERVICE_STOPPED));
  ServiceConfig config;
  // The service can still be read, so the refused delete did not take it out of the database.
  EXPECT_EQ(ServiceDatabase::Read("Guarded", config), ERROR_SUCCESS);
}

// The admin group is the one the machine root's configuration names, for the supervisor and for
// a user's own sc alike, whatever either's environment names: a member stops the service with
// another group in its environment, and a user outside it cannot by naming its own group.
TEST_F(ScmAccessTest, AdminGroupOfTheConfiguration_WhateverTheEnvironmentNames) {
  platform::testing::ScopedTestGroup admins;
  if (!admins.valid())
    GTEST_SKIP() << "no group of the test's own: " << admins.why();
  // Declared after the group it joins, so it is destroyed before that group.
  platform::testing::ScopedTestUser member({admins.name()});
  platform::testing::ScopedTestUser outsider;
  if (!member.valid() || !outsider.valid())
    GTEST_SKIP() << "no local users of the test's own: " << member.why() << outsider.why();
  group* outsiders_group = ::getgrgid(outsider.gid());
  ASSERT_NE(outsiders_group, nullptr);
  // Copied, because the record from getgrgid lives in static storage that a later lookup may
  // overwrite.
  const std::string outsiders = outsiders_group->gr_name;
  // The temporary stream is closed at the end of the statement, so the setting is in the file
  // before the supervisor starts.
  std::ofstream(machine_root() / "wendrel.conf") << "AdminGroup=" << admins.name() << "\n";
  // The supervisor's own environment names the other group.
  ::setenv("WENDREL_ADMIN_GROUP", outsiders.c_str(), 1);
  Create(TestService("Guarded"));
  // Started while the variable names the outsider's group. A supervisor that went by its
  // environment would let the outsider stop the service.
  EXPECT_EQ(platform::scm::Start("Guarded"), ERROR_SUCCESS);
  WaitFor("Guarded", SERVICE_RUNNING);
  ::unsetenv("WENDREL_ADMIN_GROUP");
  ::chmod(machine_root().c_str(), 0711);
  struct Case {
    const platform::testing::ScopedTestUser* user;
    const char* what;
    int exit_code;  // of `sc stop`
  };
  // The outsider goes first: its refused stop (5, access denied) leaves the service running for
  // the member, whose stop then ends it.
  const Case cases[] = {{&outsider, "a user outside the group", 5},
                        {&member, "a member", 0}};
  for (const Case& c : cases) {
    int code = c.user->RunAs([&] {
      ::setenv("WENDREL_ADMIN_GROUP", outsiders.c_str(), 1);
      ::execl(WENDREL_HELPER_SC, WENDREL_HELPER_SC, "stop", "Guarded", static_cast<char*>(nullptr));
      // Reached only if the exec failed. 127 matches neither expected code, so this cannot pass
      // for an answer of the program.
      return 127;
    });
    EXPECT_EQ(code, c.exit_code) << c.what;
  }
  EXPECT_EQ(WaitFor("Guarded", SERVICE_STOPPED).state, static_cast<DWORD>(SERVICE_STOPPED));
}

// Lock files as an older layout left them (0644), opened and held by another user: root's
// service changes and starts go on, under new locks that only root can open.
TEST_F(ScmTest, LocksHeldByAnotherUser_BlockNoChangeAndNoStart) {
  platform::testing::ScopedTestUser user;
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  ::chmod(machine_root().c_str(), 0711);
  // The path of the service's lock follows from the name alone, so the lock can be put there
  // before the service exists.
  const std::string locks[] = {platform::scm::detail::DatabaseLockPath().string(),
                               platform::scm::detail::FilesOf("Probe").lock.string()};
  for (const std::string& lock : locks) {
    // The mode given to open is cut down by the umask, so it is set once more explicitly; the
    // other user must be able to open the file.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << lock;
    ::fchmod(fd, 0644);
    ::close(fd);
  }
  platform::testing::HeldByUser holder(user, [&] {
    for (const std::string& lock : locks) {
      // A descriptor opened for reading is enough to take an exclusive flock, so read permission
      // alone lets another user hold the lock. The descriptors stay open, because closing them
      // would release it.
      int fd = ::open(lock.c_str(), O_RDONLY);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0)
        return 10;
    }
    return 0;
  });
  ASSERT_EQ(holder.Ready(), 0);

  // The time is measured because the change could also succeed late, after sitting out a wait for
  // the held lock.
  ULONGLONG start = GetTickCount64();
  Create(TestService("Probe"));
  EXPECT_LT(GetTickCount64() - start, 3000u) << "the database lock held no one up";
  ScHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ScHandle service(OpenServiceA(manager.get(), "Probe", SERVICE_ALL_ACCESS));
  ASSERT_TRUE(service);
  ASSERT_TRUE(StartServiceA(service.get(), 0, nullptr)) << GetLastError();
  WaitFor("Probe", SERVICE_RUNNING);
  // Released only now, so the old locks were held throughout the creation and the start.
  EXPECT_EQ(holder.Release(), 0);
  for (const std::string& lock : locks) {
    // The same paths no longer open for that user, not even for reading; the lambda gives 0 when
    // the open is refused.
    EXPECT_EQ(user.RunAs([&] { return ::open(lock.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0) << lock;
  }
}

// Connections other users hold open at a supervisor: each of `users` keeps `per_user` of them,
// connecting again as soon as one is dropped, until the flood ends.
class ConnectionFlood {
 public:
  // Starts one thread for each user, which runs the loop below as that user in another process.
  // The two sides talk only through files in `marks`, which the users must be able to write to.
  // The threads keep references to the users, so `users` has to outlive the flood.
  ConnectionFlood(const std::vector<std::unique_ptr<platform::testing::ScopedTestUser>>& users,
                  const std::filesystem::path& socket, const std::filesystem::path& marks,
                  int per_user)
      : stop_(marks / "stop") {
    for (std::size_t i = 0; i < users.size(); ++i) {
      std::filesystem::path ready = marks / ("ready." + std::to_string(i));
      ready_.push_back(ready);
      const platform::testing::ScopedTestUser& user = *users[i];
      threads_.emplace_back([&user, socket, ready, per_user, stop = stop_] {
        user.RunAs(
            [&] {
              // The descriptors start out invalid, so the first round opens all the connections by
              // the same path that later replaces dropped ones.
              std::vector<platform::OwnedFd> held(static_cast<std::size_t>(per_user));
              bool told = false;
              while (!std::filesystem::exists(stop)) {
                // Stays true only if all connections are open and quiet within one and the same
                // round.
                bool all = true;
                for (platform::OwnedFd& fd : held) {
                  pollfd entry{fd.get(), POLLIN, 0};
                  // The user sends nothing and so expects nothing back: anything to read is either
                  // a refusal or the supervisor closing the connection. Both free the slot for a
                  // new attempt.
                  if (fd.valid() && ::poll(&entry, 1, 0) > 0)
                    fd.Reset();  // dropped, or refused
                  if (!fd.valid())
                    fd = platform::scm::detail::ConnectTo(socket, 1000);
                  // Looks at the connection again, since one made just now may have been refused
                  // already and then does not count as held.
                  pollfd again{fd.get(), POLLIN, 0};
                  all = all && fd.valid() && ::poll(&again, 1, 0) == 0;
                }
                if (all && !told)
                  told = std::ofstream(ready).good();
                Sleep(10);
              }
              return 0;
            },
            120000);
      });
    }
  }
  // The stop file has to exist before the joins, because the users' loops end only when they see
  // it.
  ~ConnectionFlood() {
    std::ofstream(stop_).put('\n');
    for (std::thread& thread : threads_)
      thread.join();
  }
  // Waits until every user holds all its connections.
  bool Ready() const {
    // At most 3000 rounds of 10 ms, about 30 seconds.
    for (int round = 0; round < 3000; ++round) {
      if (std::all_of(ready_.begin(), ready_.end(),
                      [](const std::filesystem::path& p) { return std::filesystem::exists(p); }))
        return true;
      Sleep(10);
    }
    return false;
  }

 private:
  // Its existence is the signal to end; the content does not matter.
  std::filesystem::path stop_;
  // One file for each user, created once that user holds its full number of connections.
  std::vector<std::filesystem::path> ready_;
  std::vector<std::thread> threads_;
};

// Eight users holding eight idle connections each fill every share but root's: root's queries
// and controls are answered as the service stands, a user's further connection is told it was
// refused, and the service runs on untouched.
TEST_F(ScmTest, ConnectionsHeldByOtherUsers_LeaveRootServed) {
  std::vector<std::unique_ptr<platform::testing::ScopedTestUser>> users;
  for (int i = 0; i < 8; ++i) {
    users.push_back(std::make_unique<platform::testing::ScopedTestUser>());
    if (!users.back()->valid())
      GTEST_SKIP() << "no second local user: " << users.back()->why();
  }
  ::chmod(machine_root().c_str(), 0711);
  std::filesystem::path marks = machine_root() / "flood";
  std::filesystem::create_directory(marks);
  ::chmod(marks.c_str(), 01777);
  Create(TestService("Flooded"));
  ASSERT_EQ(platform::scm::Start("Flooded"), ERROR_SUCCESS);
  DWORD pid = WaitFor("Flooded", SERVICE_RUNNING).process_id;
  std::filesystem::path socket = platform::scm::detail::FilesOf("Flooded").socket;

  // Declared after `users`, so it is destroyed first and its threads are joined while the users
  // still exist.
  ConnectionFlood flood(users, socket, marks, 8);
  ASSERT_TRUE(flood.Ready());
  struct Case {
    const char* what;
    std::function<DWORD(ServiceStatus&)> call;
    DWORD rc;
    DWORD state;
  };
  const Case cases[] = {
      {"query", [](ServiceStatus& s) { return platform::scm::QueryStatus("Flooded", s); },
       ERROR_SUCCESS, SERVICE_RUNNING},
      {"interrogate",
       [](ServiceStatus& s) {
         return platform::scm::Control("Flooded", SERVICE_CONTROL_INTERROGATE, s);
       },
       ERROR_SUCCESS, SERVICE_RUNNING},
      {"start",
       [](ServiceStatus& s) {
         // Start gives back no status, so the state and process id are queried separately, while
         // the result of the start itself is what is returned.
         DWORD rc = platform::scm::Start("Flooded");
         platform::scm::QueryStatus("Flooded", s);
         return rc;
       },
       ERROR_SERVICE_ALREADY_RUNNING, SERVICE_RUNNING},
  };
  for (const Case& c : cases) {
    ServiceStatus status;
    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(c.call(status), c.rc) << c.what;
    // Within the supervisor's own wait for a running service's lock, which a refused query
    // would have made the start sit out.
    EXPECT_LT(GetTickCount64() - start, 10000u) << c.what;
    EXPECT_EQ(status.state, c.state) << c.what;
    // The same process id shows that the service was not restarted behind an answer that looks
    // right.
    EXPECT_EQ(status.process_id, pid) << c.what;
  }
  // One more connection of a user who holds a full share: refused, and told so, never closed
  // unanswered (a moment when the supervisor dropped the user's idle ones is tried again).
  EXPECT_EQ(users[0]->RunAs([&] {
    // The results are 0 for a refusal with an answer, 1 for a connection closed without one, and 2
    // if no attempt was refused.
    for (int attempt = 0; attempt < 20; ++attempt) {
      platform::OwnedFd fd = platform::scm::detail::ConnectTo(socket, 5000);
      platform::scm::detail::Message request, reply;
      request.kind = platform::scm::detail::Kind::kQuery;
      if (!fd.valid()) {
        Sleep(50);
        continue;
      }
      bool sent = platform::scm::detail::SendMessage(fd.get(), request);
      // The reply is read even if the request could not be sent, as a refusal may already be
      // waiting on a connection the supervisor has closed. There is then little to wait for, so
      // 100 ms are enough.
      switch (platform::scm::detail::ReceiveMessage(fd.get(), reply, sent ? 10000 : 100)) {
        case platform::scm::detail::Received::kMessage:
          // Any other reply means that one of the user's places was free at that moment, so the
          // next attempt tries again.
          if (reply.code == ERROR_BUSY)
            return 0;
          break;
        case platform::scm::detail::Received::kClosed:
          return 1;
        default:
          break;
      }
      Sleep(50);
    }
    return 2;
  }),
            0);
  // Root stops it while the flood goes on.
  ServiceStatus status;
  EXPECT_EQ(platform::scm::Control("Flooded", SERVICE_CONTROL_STOP, status), ERROR_SUCCESS);
  WaitFor("Flooded", SERVICE_STOPPED);
}

// Users who connect to a supervisor's socket and close again without a pause, from several
// processes each, until the churn ends. Connects do not wait for room in the queue. Each process
// is started once the one before it churns, so that no two are forked at once.
class ConnectChurn {
 public:
  // Like the flood, this works through threads, RunAs and files in `marks`, and the users must
  // outlive it. It returns once the processes churn or one of them has failed to report.
  ConnectChurn(const std::vector<const platform::testing::ScopedTestUser*>& users,
               int processes_per_user, const std::filesystem::path& socket,
               const std::filesystem::path& marks)
      : stop_(marks / "stop") {
    for (std::size_t i = 0; i < users.size() * processes_per_user && ready_; ++i) {
      std::filesystem::path ready = marks / ("churning." + std::to_string(i));
      // Gives consecutive processes to the same user: with two for each, numbers 4 and 5 both
      // belong to user 2.
      const platform::testing::ScopedTestUser& user = *users[i / processes_per_user];
      threads_.emplace_back([&user, socket, ready, stop = stop_] {
        user.RunAs(
            [&] {
              sockaddr_un address{};
              address.sun_family = AF_UNIX;
              // The path is copied without its terminator, which the zeroed structure supplies.
              std::memcpy(address.sun_path, socket.c_str(), socket.native().size());
              for (long round = 0;; ++round) {
                // Looks for the stop file only once in 1024 rounds, so that the check does not
                // slow the churn.
                if (round % 1024 == 0) {
                  if (::access(stop.c_str(), F_OK) == 0)
                    return 0;
                  // Reports after 4096 connections, once the churn is well under way. The number
                  // must be a multiple of 1024, or this line would never see it.
                  if (round == 4096)
                    std::ofstream(ready).put('\n');
                }
                // Without blocking, a connect to a full queue fails at once instead of waiting.
                // The result is ignored, because the next round simply tries again.
                int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                ::close(fd);
              }
            },
            180000);
      });
      // Set back for the process just started. If its file does not appear within about 30 seconds
      // it stays false, which ends the outer loop and makes Ready() report the failure.
      ready_ = false;
      for (int round = 0; round < 3000 && !ready_; ++round) {
        ready_ = std::filesystem::exists(ready);
        if (!ready_)
          Sleep(10);
      }
    }
  }
  ~ConnectChurn() {
    // A process looks for this file only between batches of connections, so the joins may take a
    // moment.
    std::ofstream(stop_).put('\n');
    for (std::thread& thread : threads_)
      thread.join();
  }
  // Every process churns.
  bool Ready() const { return ready_; }

 private:
  std::filesystem::path stop_;
  // Starts as true because the constructor's loop runs only while it holds.
  bool ready_ = true;
  std::vector<std::thread> threads_;
};

// Uses the steady clock, which setting the system's time does not move.
std::chrono::steady_clock::duration Timed(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::steady_clock::now() - start;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Root's queries and controls while other users connect and close on the service's socket as
// fast as they can: answered as the service stands, and about as fast as root's own queries of
// the quiet service (measured first): the churn may make root wait its turn for a processor,
// never behind the users' connections.
TEST_F(ScmTest, ConnectChurnOfOtherUsers_LeavesRootsQueryAndStopPrompt) {
  struct Case {
    const char* what;
    int users;
    int processes_per_user;
  } cases[] = {{"one user, one process", 1, 1}, {"four users, two processes each", 4, 2}};
  std::vector<std::unique_ptr<platform::testing::ScopedTestUser>> users;
  // The four users are made once for both cases; the first case uses only users[0].
  for (int i = 0; i < 4; ++i) {
    users.push_back(std::make_unique<platform::testing::ScopedTestUser>());
    if (!users.back()->valid())
      GTEST_SKIP() << "no second local user: " << users.back()->why();
  }
  ::chmod(machine_root().c_str(), 0711);
  Create(TestService("Churned"));
  ASSERT_EQ(platform::scm::Start("Churned"), ERROR_SUCCESS);
  const DWORD pid = WaitFor("Churned", SERVICE_RUNNING).process_id;
  const std::filesystem::path socket = platform::scm::detail::FilesOf("Churned").socket;

  using Call = std::function<DWORD(ServiceStatus&)>;
  const Call query = [](ServiceStatus& s) { return platform::scm::QueryStatus("Churned", s); };
  const Call interrogate = [](ServiceStatus& s) {
    return platform::scm::Control("Churned", SERVICE_CONTROL_INTERROGATE, s);
  };
  // Root's slowest query and control of the quiet service (a pause and a continue stand in for
  // the stop).
  std::chrono::steady_clock::duration quiet{};
  // 0 stands for a plain query. The pause comes right before the continue, so the service is
  // running again for the last two queries.
  for (DWORD control : {0u, 0u, 0u, static_cast<DWORD>(SERVICE_CONTROL_PAUSE),
                        static_cast<DWORD>(SERVICE_CONTROL_CONTINUE), 0u, 0u}) {
    ServiceStatus status;
    quiet = std::max(
        quiet, Timed([&] {
          // An assertion that fails here leaves only the lambda, not the test.
          ASSERT_EQ(control ? platform::scm::Control("Churned", control, status) : query(status),
                    ERROR_SUCCESS);
        }));
    if (control == SERVICE_CONTROL_CONTINUE)
      WaitFor("Churned", SERVICE_RUNNING);
  }
  // Scales with the machine but has a floor: a quiet maximum of 2 ms allows 560 ms, and one near
  // zero still allows 500 ms.
  const auto bound = 30 * quiet + std::chrono::milliseconds(500);

  for (std::size_t c = 0; c < std::size(cases); ++c) {
    const Case& k = cases[c];
    SCOPED_TRACE(k.what);
    // A new directory for each case, because the stop file left by the case before would end the
    // new churn at once.
    std::filesystem::path marks = machine_root() / ("churn." + std::to_string(c));
    std::filesystem::create_directory(marks);
    ::chmod(marks.c_str(), 01777);
    std::vector<const platform::testing::ScopedTestUser*> churners;
    for (int i = 0; i < k.users; ++i)
      churners.push_back(users[i].get());
    // Lives for one pass of the loop, so the processes of one case have ended before the next case
    // begins.
    ConnectChurn churn(churners, k.processes_per_user, socket, marks);
    ASSERT_TRUE(churn.Ready());
    for (const Call* call : {&query, &interrogate, &query, &interrogate, &query}) {
      ServiceStatus status;
      // Starts as a failure, so that a success can only come from the call itself.
      DWORD rc = ERROR_GEN_FAILURE;
      auto took = Timed([&] { rc = (*call)(status); });
      EXPECT_EQ(rc, ERROR_SUCCESS);
      EXPECT_EQ(status.state, static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_EQ(status.process_id, pid);
      EXPECT_LT(took, bound) << "root waited " << Seconds(took) << " s; quiet " << Seconds(quiet)
                             << " s";
    }
    // Only the last and heaviest case ends with the stop, since the service is needed running
    // until then.
    if (c + 1 == std::size(cases)) {
      // Root stops it while the churn goes on.
      ServiceStatus status;
      DWORD rc = ERROR_GEN_FAILURE;
      auto took =
          Timed([&] { rc = platform::scm::Control("Churned", SERVICE_CONTROL_STOP, status); });
      EXPECT_EQ(rc, ERROR_SUCCESS);
      EXPECT_LT(took, bound) << "root's stop waited " << Seconds(took) << " s";
      WaitFor("Churned", SERVICE_STOPPED);
    }
  }
}

TEST_F(ScmTest, SystemdUnit_RunsTheSupervisorInTheForeground) {
  Create(TestService("Base", {}, SERVICE_AUTO_START));
  // The blank and the dollar sign need different treatment in the unit's file name and on its
  // command line, and both are checked below.
  ServiceConfig config = TestService("Top $1", {}, SERVICE_AUTO_START, {"Base", "RpcSs"});
  // A line break kept as it is would end the Description line and make the rest a line of its own,
  // so it has to turn into a blank.
  config.display_name = "Top\nService";
  std::string unit = platform::scm::SystemdUnitText(config, "/opt/wendrel", "/var/lib/wendrel");
  // The name is put in lower case, and characters outside the plain set are written as hexadecimal
  // escapes: the blank becomes \x20 and the dollar sign \x24, followed by the literal 1.
  EXPECT_EQ(platform::scm::SystemdUnitName("Top $1"), "wendrel-top\\x20\\x241.service");
  EXPECT_NE(unit.find("Description=Top Service\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("After=wendrel-base.service\nRequires=wendrel-base.service\n"),
            std::string::npos)
      << unit;
  // RpcSs is provided by the platform and has no unit. Requiring one would keep systemd from
  // starting this service.
  EXPECT_EQ(unit.find("rpcss"), std::string::npos) << unit;
  // systemd replaces variables in ExecStart, so the dollar sign is doubled to stay literal, and
  // the quotes keep the name with its blank in one argument. Unlike the unit's file name, the name
  // keeps its case here.
  EXPECT_NE(unit.find("ExecStart=\"/opt/wendrel/platform/wsvc\" --foreground \"Top $$1\"\n"),
            std::string::npos)
      << unit;
  EXPECT_NE(unit.find("Environment=\"WENDREL_MACHINE=/var/lib/wendrel\"\n"), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target"), std::string::npos);
}

}  // namespace
}  // namespace scm_test
