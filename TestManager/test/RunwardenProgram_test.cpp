// The program Runwarden as a process of its own: its switches, its registration, a local server
// started by activation and called through the proxies, the service under the supervisor, and
// its COM security.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "runwarden/RunwardenProgram.h"
#include "runwarden/Scheduler.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using runwarden::ProgramSwitch;

// The path serves to start the program, to recognise its processes and to check what it registers.
// It is compared with the target of /proc/<pid>/exe, so it must be absolute and free of links;
// otherwise TearDown would find no servers to end.
const char* const kProgram = WENDREL_HELPER_RUNWARDEN;

int RunProgram(const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.program = kProgram;
  options.argv = {kProgram};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  std::optional<platform::Process> process = platform::Spawn(options);
  // A program that did not start and one still running after 20 seconds both give -1, and one
  // without an exit code gives 255, so none of them passes for the 0 the tests expect.
  if (!process || !process->Wait(20000))
    return -1;
  return static_cast<int>(process->ExitCode().value_or(255));
}

std::optional<std::string> AppIdLocalService() {
  platform::registry::Key classes, app;
  platform::registry::Key::OpenRoot(platform::registry::Root::ClassesRoot, classes);
  if (classes.Open("AppID\\{0CE9C691-0F2C-402A-B352-22148992CCDE}", KEY_READ, app) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string value;
  return app.GetString("LocalService", value) == ERROR_SUCCESS ? value : std::string("<none>");
}

// The Runwarden processes that serve this machine root.
std::vector<pid_t> ServersOfThisMachine(const std::filesystem::path& root) {
  std::vector<pid_t> pids;
  // The program's path alone would also match servers of other test machines running at the same
  // time. The environment a process was started with tells which machine root it serves.
  const std::string marker = "WENDREL_MACHINE=" + root.string();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    // Entries of /proc that are not processes, such as "self", give 0 here and are skipped.
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0)
      continue;
    std::error_code link_ec;
    // If the link cannot be read, for example because the process has just ended, the result is an
    // empty path. That differs from kProgram, so the entry is skipped without an error.
    if (std::filesystem::read_symlink(entry.path() / "exe", link_ec) !=
        std::filesystem::path(kProgram)) {
      continue;
    }
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ)), {});
    std::stringstream items(text);
    // The entries of environ are separated by zero bytes. Each is compared whole, so a root /tmp/a
    // does not match a process whose root is /tmp/ab.
    for (std::string item; std::getline(items, item, '\0');) {
      if (item == marker)
        pids.push_back(pid);
    }
  }
  return pids;
}

// A process that has ended but was not yet waited for by its parent keeps its /proc entry in state
// Z. It counts as gone, or a wait for it could run into its time limit.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  // The line reads like "41 (name) S 1 ...", and the name may itself hold spaces and parentheses.
  // The search therefore goes from the end: the state letter stands two characters after the last
  // closing one.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(RunwardenProgramSwitches, AfterSlashOrDashInAnyCase) {
  struct Case {
    std::vector<std::string> args;
    ProgramSwitch expected;
  };
  // COM adds -Embedding when it starts a local server, so that argument alone means no switch, and
  // a switch after it is still found. Words are matched whole: "/Reg" is not short for
  // "/RegServer".
  const Case cases[] = {
      {{"/RegServer"}, ProgramSwitch::kRegServer},
      {{"-regserver"}, ProgramSwitch::kRegServer},
      {{"/UNREGSERVER"}, ProgramSwitch::kUnregServer},
      {{"-Service"}, ProgramSwitch::kService},
      {{"-Embedding", "/service"}, ProgramSwitch::kService},
      {{"Service"}, ProgramSwitch::kNone},
      {{"-Embedding"}, ProgramSwitch::kNone},
      {{"/Reg"}, ProgramSwitch::kNone},
      {{}, ProgramSwitch::kNone},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("Runwarden")};
    for (const std::string& arg : c.args)
      argv.push_back(const_cast<char*>(arg.c_str()));
    EXPECT_EQ(runwarden::FindSwitch(static_cast<int>(argv.size()), argv.data()), c.expected)
        << (c.args.empty() ? "" : c.args.back());
  }
}

// Runs the real program in processes of its own and calls it over COM from a single-threaded
// apartment. TearDown ends whatever a test left running, so tests need not stop their servers
// themselves.
class RunwardenProgramTest : public RunwardenTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    RegisterRunwardenInterfaces();
    platform::com::SetActivationTimeout(15000);
  }

  void TearDown() override {
    platform::scm::ServiceStatus status;
    // The service is stopped through its supervisor first, and the loop below then ends the
    // processes that remain. Where no service is installed the query fails and this step is
    // skipped.
    if (platform::scm::QueryStatus(runwarden::kServiceName, status) == ERROR_SUCCESS &&
        status.state != SERVICE_STOPPED) {
      platform::scm::Control(runwarden::kServiceName, SERVICE_CONTROL_STOP, status);
      EXPECT_EQ(
          platform::scm::WaitForState(runwarden::kServiceName, SERVICE_STOPPED, 15000, status),
          ERROR_SUCCESS);
    }
    // A local server ends on its own once idle; here it is asked to end now, as SIGTERM asks.
    for (pid_t pid : ServersOfThisMachine(machine_root())) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(WaitFor([pid] { return Gone(pid); }, 15000)) << pid;
    }
    // The interface pointers of a test are locals of its body and are released before TearDown, so
    // none of them outlives the apartment.
    CoUninitialize();
  }

  static ComPtr<ICKWO_Runwarden> Activate() {
    ComPtr<ICKWO_Runwarden> service;
    // A failure is recorded here but does not end the test, as the ASSERT macros cannot be used in
    // a function that returns a value. Callers must check the pointer before they use it.
    EXPECT_EQ(CoCreateInstance(CLSID_CKWO_Runwarden, nullptr, CLSCTX_LOCAL_SERVER,
                               IID_PPV_ARGS(&service)),
              S_OK);
    return service;
  }
};

TEST_F(RunwardenProgramTest, Switches_RegisterAsLocalServerOrServiceAndRemoveAgain) {
  // The four runs build on each other: each one starts from the registration the run before it
  // left, so their order matters.
  ASSERT_EQ(RunProgram({"/regserver"}), 0);
  std::optional<platform::com::ClassInfo> info = platform::com::LookupClass(CLSID_CKWO_Runwarden);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(platform::SplitCommandLine(info->local_server), std::vector<std::string>{kProgram});
  EXPECT_EQ(info->description, "CKWO_Runwarden Class");
  EXPECT_EQ(info->prog_id, "Runwarden.CKWO_Runwarden.1");
  EXPECT_EQ(info->app_id, APPID_Runwarden);
  EXPECT_EQ(platform::com::ClsidFromProgId("Runwarden.KWO_TestManager"), CLSID_KWO_TestManager);
  EXPECT_EQ(AppIdLocalService(), "<none>");
  platform::scm::ServiceConfig config;
  EXPECT_EQ(platform::scm::ServiceDatabase::Read("Runwarden", config),
            ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_EQ(RunProgram({"-SERVICE"}), 0);
  // With LocalService set, activation starts the service by this name instead of launching the
  // program directly.
  EXPECT_EQ(AppIdLocalService(), "Runwarden");
  ASSERT_EQ(platform::scm::ServiceDatabase::Read("Runwarden", config), ERROR_SUCCESS);
  EXPECT_EQ(config.display_name, "Norvane Diagnostic Runwarden");
  EXPECT_EQ(config.description, "Manages and controls the Norvane Diagnostic Tools.");
  EXPECT_EQ(config.start_type, static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(config.type, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config.dependencies, std::vector<std::string>{"RPCSS"});
  EXPECT_EQ(config.image_path, std::string("\"") + kProgram + "\"");
  EXPECT_TRUE(platform::com::LookupClass(CLSID_KWO_TestManager).has_value());

  // Going back to a local server must remove both the service and the LocalService value; if the
  // value stayed, activation would ask for a service that no longer exists.
  ASSERT_EQ(RunProgram({"/RegServer"}), 0);
  EXPECT_EQ(AppIdLocalService(), "<none>");
  EXPECT_EQ(platform::scm::ServiceDatabase::Read("Runwarden", config),
            ERROR_SERVICE_DOES_NOT_EXIST);

  ASSERT_EQ(RunProgram({"-unregServer"}), 0);
  EXPECT_FALSE(platform::com::LookupClass(CLSID_CKWO_Runwarden).has_value());
  EXPECT_FALSE(platform::com::LookupClass(CLSID_KWO_TestManager).has_value());
  EXPECT_FALSE(AppIdLocalService().has_value());
}

TEST_F(RunwardenProgramTest, LocalServer_StartedByActivationAndCalledThroughTheProxies) {
  ASSERT_EQ(RunProgram({"/RegServer"}), 0);
  ComPtr<ICKWO_Runwarden> service = Activate();
  ASSERT_TRUE(service);
  DWORD id = 0;
  // Weekly on day 2 at 7200 seconds means Tuesday at 02:00, since Sunday is day 0.
  ASSERT_EQ(
      service->StartTest(ComBstr(L"Fake"), ComBstr(L"-quick"), runwarden::kWeekly, 2, 7200, &id),
      S_OK);
  EXPECT_EQ(id, 0x0100u);
  INT count = 0;
  ASSERT_EQ(service->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(service->GetTestCount(nullptr), E_INVALIDARG);

  ComPtr<IKWO_TestManager> test;
  ASSERT_EQ(service->GetTestInfo(0, &test), S_OK);
  ComBstr name, cmd_line, start_time;
  ULONG mode = 0, day = 0, time = 0;
  DWORD listed = 0;
  ASSERT_EQ(test->get_bsTestName(&name), S_OK);
  ASSERT_EQ(test->get_bsCmdLine(&cmd_line), S_OK);
  ASSERT_EQ(test->get_bsStarttime(&start_time), S_OK);
  ASSERT_EQ(test->get_ulMode(&mode), S_OK);
  ASSERT_EQ(test->get_ulDay(&day), S_OK);
  ASSERT_EQ(test->get_ulTime(&time), S_OK);
  ASSERT_EQ(test->get_dwClientId(&listed), S_OK);
  EXPECT_EQ(BstrView(name), L"Fake");
  EXPECT_EQ(BstrView(cmd_line), L"-quick");
  // 25 characters is the length of a CIM date and time such as 20200101100000.000000+000. The
  // moment itself differs from run to run, so only the length is checked.
  EXPECT_EQ(SysStringLen(start_time), 25u);
  EXPECT_EQ(mode, static_cast<ULONG>(runwarden::kWeekly));
  EXPECT_EQ(day, 2u);
  EXPECT_EQ(time, 7200u);
  EXPECT_EQ(listed, id);
  // A null pointer gives E_POINTER on the test object but E_INVALIDARG on the service's
  // GetTestCount above, so callers cannot rely on one code for both.
  EXPECT_EQ(test->get_ulMode(nullptr), E_POINTER);
  EXPECT_EQ(test->put_ulDay(5), S_OK);

  IKWO_TestManager* none = nullptr;
  // The index starts at 0, so with one test in the list 1 is the first that is out of range. The
  // caller's pointer stays null.
  EXPECT_EQ(service->GetTestInfo(1, &none), E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  // A start that fails gives its id too, through the proxy: the record of that start goes by it.
  DWORD failed = 0;
  EXPECT_EQ(service->StartTest(ComBstr(L"Missing"), ComBstr(L""), runwarden::kImmediately, 0, 0,
                               &failed),
            E_INVALIDARG);
  // Ids go up in steps of 0x100, and a failed start uses one up too: 0x0100 went to the first
  // test, 0x0200 goes to this one.
  EXPECT_EQ(failed, 0x0200u);
  EXPECT_EQ(service->HandleTools(5), S_OK);
  EXPECT_EQ(service->HandleTools(3), E_INVALIDARG);
  EXPECT_EQ(service->Cleanup(), E_INVALIDARG);
  // The list is empty by now: the id that StartTest gave is refused, and the count has gone from 1
  // to 0.
  EXPECT_EQ(service->StopTest(id), E_INVALIDARG);
  ASSERT_EQ(service->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(RunwardenProgramTest, Service_RunsUnderTheSupervisorAndIsStartedByActivation) {
  ASSERT_EQ(RunProgram({"/Service"}), 0);
  ASSERT_EQ(platform::scm::Start(runwarden::kServiceName), ERROR_SUCCESS);
  platform::scm::ServiceStatus status;
  ASSERT_EQ(platform::scm::WaitForState(runwarden::kServiceName, SERVICE_RUNNING, 15000, status),
            ERROR_SUCCESS);
  DWORD id = 0;
  {
    // The inner scope releases the proxy before the stop, so the client holds nothing in the
    // process that is about to end.
    ComPtr<ICKWO_Runwarden> service = Activate();
    ASSERT_TRUE(service);
    ASSERT_EQ(service->StartTest(ComBstr(L"Fake"), ComBstr(L""), runwarden::kDaily, 0, 60, &id),
              S_OK);
  }
  ASSERT_EQ(platform::scm::Control(runwarden::kServiceName, SERVICE_CONTROL_STOP, status),
            ERROR_SUCCESS);
  ASSERT_EQ(platform::scm::WaitForState(runwarden::kServiceName, SERVICE_STOPPED, 15000, status),
            ERROR_SUCCESS);
  EXPECT_EQ(status.win32_exit_code, static_cast<DWORD>(NO_ERROR));

  // The service is stopped: the activation starts it, and it has kept the daily test.
  ComPtr<ICKWO_Runwarden> service = Activate();
  ASSERT_TRUE(service);
  INT count = 0;
  ASSERT_EQ(service->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  ComPtr<IKWO_TestManager> test;
  ASSERT_EQ(service->GetTestInfo(0, &test), S_OK);
  DWORD listed = 0;
  test->get_dwClientId(&listed);
  // The same id after the restart shows that it was stored along with the test and not handed out
  // anew.
  EXPECT_EQ(listed, id);
}

TEST_F(RunwardenProgramTest, Security_AdmitsRootTheMachineOwnerAndTheAdminGroupOnly) {
  platform::com::AccessPolicy policy = runwarden::ServiceAccessPolicy();
  EXPECT_FALSE(policy.everyone);
  platform::com::CallerIdentity root;
  EXPECT_TRUE(platform::com::Admits(policy, root));
  platform::com::CallerIdentity self;
  self.uid = ::geteuid();
  self.gid = ::getegid();
  EXPECT_TRUE(platform::com::Admits(policy, self));
  platform::com::CallerIdentity stranger;
  // Ids that no real account or group is expected to have, so that nothing but the policy's groups
  // can admit the callers made from this one below.
  stranger.uid = 0x7FFFFFF0;
  stranger.gid = 0x7FFFFFF0;
  EXPECT_FALSE(platform::com::Admits(policy, stranger));
  for (gid_t group : policy.groups) {
    // The member keeps the stranger's uid and gid and differs only in its supplementary group, so
    // each pass shows that this one group is enough.
    platform::com::CallerIdentity member = stranger;
    member.groups = {group};
    EXPECT_TRUE(platform::com::Admits(policy, member));
  }
}

TEST_F(RunwardenProgramTest, SystemdUnit_OnlyForARealInstallAndRunsTheSupervisor) {
  // The test's machine root has no unit folder of its own, so the folder below is made and passed
  // in by hand.
  EXPECT_FALSE(runwarden::SystemdUnitFolder().has_value());
  ASSERT_EQ(runwarden::InstallService("/opt/wendrel/Bin/Runwarden"), S_OK);
  std::filesystem::path units = machine_root() / "units";
  std::filesystem::create_directories(units);
  ASSERT_EQ(runwarden::WriteSystemdUnit(units, "/opt/wendrel/Bin/Runwarden", false), S_OK);
  std::ifstream in(units / "wendrel-runwarden.service");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("Description=Norvane Diagnostic Runwarden"), std::string::npos);
  // The unit starts the supervisor with the service's name, not the program itself. The
  // supervisor's path follows from the program's: the folder "platform" beside "Bin".
  EXPECT_NE(text.find("ExecStart=\"/opt/wendrel/platform/wsvc\" --foreground \"Runwarden\""),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("WantedBy=multi-user.target"), std::string::npos);
  runwarden::RemoveSystemdUnit(units, false);
  EXPECT_FALSE(std::filesystem::exists(units / "wendrel-runwarden.service"));
}

}  // namespace
}  // namespace runwarden_test
