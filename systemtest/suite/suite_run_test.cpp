// The quick suite run end to end as an administrator runs it: every module registered in a
// machine of its own, the test handler service started through the service manager, the suite
// started, watched and read back through the WMI client library, with the real memory test.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "checks/ToolRunTest.h"
#include "glyphor/yorb.h"
#include "platform/affinity.h"
#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/wmi.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::wmi::Instance;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;

constexpr const char* kNamespace = "root\\QEVV1";
constexpr const char* kService = "Runwarden";

bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line))
    return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool WaitFor(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// The processes serving one machine root, found by the root in their environment.
std::vector<pid_t> ProcessesOfMachine(const fs::path& root) {
  std::vector<pid_t> pids;
  const std::string marker = "WENDREL_MACHINE=" + root.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    pid_t pid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    if (pid <= 0 || pid == ::getpid() || Gone(pid))
      continue;
    std::ifstream environ_file(entry.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(environ_file)), {});
    std::stringstream items(text);
    for (std::string item; std::getline(items, item, '\0');) {
      if (item == marker) {
        pids.push_back(pid);
        break;
      }
    }
  }
  return pids;
}

// The process of the machine root that runs the program of that name.
pid_t ProcessNamed(const fs::path& root, const std::string& name) {
  for (pid_t pid : ProcessesOfMachine(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      return pid;
  }
  return 0;
}

std::string Text(const Object& object, const char* name) {
  const Value* value = object.instance ? object.instance->Find(name) : nullptr;
  return value ? platform::wmi::ValueToText(*value) : std::string();
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

class SuiteRun : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    ::setenv("WENDREL_WMIPRVHOST", WENDREL_HELPER_WMIPRVHOST, 1);
    ::setenv("WENDREL_WMI_PROVIDER_TIMEOUT", "60000", 1);
    // The service and the test program it starts inherit this: no display.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    platform::wmi::ResetConnections();

    // The installation: the service in Bin, the memory test and its settings in Tests, the
    // suite's Config files with a quick level of a few seconds on the least memory.
    install_ = machine_root() / "install";
    for (const char* folder : {"Bin", "Tests", "Logfiles"})
      fs::create_directories(install_ / folder);
    fs::copy_file(WENDREL_HELPER_RUNWARDEN, install_ / "Bin" / "Runwarden");
    fs::copy_file(WENDREL_HELPER_DRAVIK, install_ / "Tests" / "Dravik");
    fs::copy_file(WENDREL_HELPER_NUMBREL, install_ / "Tests" / "Numbrel");
    fs::copy_file(SYSTEMTEST_DRAVIK_INI, install_ / "Tests" / "Crondel.ini");
    fs::copy(SYSTEMTEST_CONFIG_DIR, install_ / "Config", fs::copy_options::recursive);
    ShortenQuickLevel(install_ / "Config" / "ToolInfo.xml");
    fs::create_directories(install_ / "Config" / "Features");
    fs::copy_file(SYSTEMTEST_FEATURE_LIST,
                  install_ / "Config" / "Features" / "QEV.WinYORB_1.00.xml");

    SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", install_.string());
    SetString("SOFTWARE\\Norvane\\Common", "DependencyTables",
              (install_ / "Config" / "Features").string());
    SetString("SOFTWARE\\Norvane\\Common", "ComponentRoot", (install_ / "Components").string());

    // Registration as the installation does it.
    ASSERT_EQ(Run({WENDREL_HELPER_WMIC, "/regserver"}), 0);
    ASSERT_EQ(Run({WENDREL_HELPER_MOFCOMP, SYSTEMTEST_QEVV1_MOF}), 0);
    ASSERT_EQ(Run({WENDREL_HELPER_REGSVR, "/s", WENDREL_HELPER_XMLDOM, WENDREL_HELPER_KIVELL,
                   WENDREL_HELPER_KIBORQ, WENDREL_HELPER_KITROP, WENDREL_HELPER_KIGANT,
                   WENDREL_HELPER_MUVELL, WENDREL_HELPER_ZOTROP, WENDREL_HELPER_ZOGANT,
                   WENDREL_HELPER_GLYPHOR}),
              0);
    for (const char* server : {WENDREL_HELPER_ZOVELL, WENDREL_HELPER_MUGANT, WENDREL_HELPER_MUTROP,
                               WENDREL_HELPER_WEBORQ}) {
      ASSERT_EQ(Run({server, "/RegServer"}), 0) << server;
    }
    ASSERT_EQ(Run({(install_ / "Bin" / "Runwarden").string(), "/Service"}), 0);
    ASSERT_EQ(Session::Open(kNamespace, {}, &session_), WBEM_S_NO_ERROR);
  }

  void TearDown() override {
    session_.reset();
    StopService();
    std::vector<pid_t> pids = ProcessesOfMachine(machine_root());
    for (pid_t pid : pids)
      ::kill(pid, SIGTERM);
    for (pid_t pid : pids) {
      if (!WaitFor([pid] { return Gone(pid); }, 10000))
        ::kill(pid, SIGKILL);
    }
    platform::wmi::ResetConnections();
  }

  // The least memory, house numbers only, on one processor, for five seconds (a test time of
  // two seconds or less has no end): one pass, a few seconds even in an instrumented build.
  static void ShortenQuickLevel(const fs::path& file) {
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    DWORD_PTR affinity = platform::ProcessAffinity();
    char lowest[16];
    std::snprintf(lowest, sizeof lowest, "0X%08X",
                  static_cast<unsigned>(affinity & (~affinity + 1)));
    ReplaceAll(text, "-MAXMEM=100", std::string("-MAXMEM=1 -AFFINITY=") + lowest);
    ReplaceAll(text, "-DURATION=300 -SUBTESTS=0X00000007", "-DURATION=5 -SUBTESTS=0X00000001");
    // The processor stress test on the same processor, for three seconds of short phases.
    ReplaceAll(text, "-ACTION=3000 -PAUSE=3000",
               std::string("-ACTION=200 -PAUSE=200 -AFFINITY=") + lowest);
    ReplaceAll(text, "CmdArgs=\"-DURATION=60\"", "CmdArgs=\"-DURATION=3\"");
    std::ofstream(file, std::ios::trunc) << text;
  }

  // Gives the quick level's memory test a longer time, so that it is still running while the
  // suite is paused, resumed and stopped; read by the service when the suite starts.
  void SetQuickDuration(int seconds) {
    fs::path file = install_ / "Config" / "ToolInfo.xml";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    in.close();
    ReplaceAll(text, "-DURATION=5 ", "-DURATION=" + std::to_string(seconds) + " ");
    std::ofstream(file, std::ios::trunc) << text;
  }

  static void SetString(const char* key, const char* name, const std::string& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }

  // Runs a program to its end, bounded; its exit code, -1 when it did not end by itself.
  static int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
      argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
      return -1;
    int status = 0;
    if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60000)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // Sends a control to the service, or starts it; the state it reached within the bound.
  static DWORD ServiceState() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
      return 0;
    SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    bool known = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr)
      CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return known ? status.dwCurrentState : 0;
  }

  static bool StartService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
      return false;
    SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_START | SERVICE_QUERY_STATUS);
    bool started = service != nullptr && StartServiceA(service, 0, nullptr);
    if (service != nullptr)
      CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return started && WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30000);
  }

  static void StopService() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr)
      return;
    SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service != nullptr) {
      SERVICE_STATUS status{};
      if (ControlService(service, SERVICE_CONTROL_STOP, &status))
        WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
  }

  HRESULT Call(const char* method, const std::vector<std::pair<const char*, const char*>>& in,
               Object* out) {
    Instance params;
    params.className = "__PARAMETERS";
    for (const auto& [name, value] : in)
      params.Set(name, Value::String(value));
    return session_->ExecMethod("CKWO_TestSuiteConfig", method, 0, in.empty() ? nullptr : &params,
                                out);
  }

  bool IsRunning() {
    Object out;
    if (FAILED(Call("IsRunning", {}, &out)) || !out.instance)
      return false;
    const Value* running = out.instance->Find("IsRunning");
    return running != nullptr && running->kind() == Value::Kind::kBoolean && running->AsBoolean();
  }

  std::vector<Object> Rows(const char* cls) {
    std::vector<Object> rows;
    EXPECT_EQ(session_->EnumInstances(cls, 0, &rows), WBEM_S_NO_ERROR) << cls;
    return rows;
  }

  // The state of the memory test's live row; empty when there is no such row.
  std::string MemTestState() {
    for (const Object& row : Rows("CKWO_TestInfo")) {
      if (Text(row, "TestName") == "MemTest")
        return Text(row, "State");
    }
    return std::string();
  }

  // The quick suite started through CKWO_TestSuiteConfig.Start.
  void StartQuickSuite() {
    Object out;
    ASSERT_EQ(Call("Start", {{"ConfigFile", "WinYORB_Level1.xml"}, {"TestSuite", "WinYORB"}}, &out),
              WBEM_S_NO_ERROR);
    ASSERT_TRUE(out.instance);
    EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
  }

  // The service started and the quick suite running with a memory test of a minute.
  void StartLongRun() {
    SetQuickDuration(60);
    ASSERT_TRUE(StartService());
    ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
    ASSERT_TRUE(WaitFor([&] { return MemTestState() == "2"; }, 60000))
        << "the memory test never showed as running; last state \"" << MemTestState() << "\"";
  }

  // Stops the suite through CKWO_TestSuiteConfig.Stop and waits for its test to stop.
  void StopSuite() {
    Object out;
    ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
    ASSERT_TRUE(out.instance);
    EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
    std::string state;
    bool stopped = WaitFor(
        [&] {
          state = MemTestState();
          return !IsRunning() && (state == "5" || state.empty());
        },
        45000);
    ASSERT_TRUE(stopped) << "after Stop: running " << IsRunning() << ", state \"" << state << "\"";
  }

  // Kills the machine's process of that program and waits for its end.
  void Kill(const char* program) {
    const pid_t pid = ProcessNamed(machine_root(), program);
    ASSERT_GT(pid, 0) << program << " does not run";
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(WaitFor([pid] { return Gone(pid); }, 10000));
  }

  fs::path install_;
  std::unique_ptr<Session> session_;
};

TEST_F(SuiteRun, QuickSuite_RunsTheMemoryTestAndGivesAResultCode) {
  ASSERT_TRUE(StartService());

  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());

  // The live rows while the suite runs: the memory test shows up with a state.
  std::set<std::string> names;
  bool ended = WaitFor(
      [&] {
        bool running = IsRunning();
        for (const Object& row : Rows("CKWO_TestInfo")) {
          names.insert(Text(row, "TestName"));
          EXPECT_FALSE(Text(row, "State").empty());
        }
        return !running;
      },
      90000);
  ASSERT_TRUE(ended) << "the quick suite still runs";
  EXPECT_EQ(names.count("MemTest"), 1u) << "no row of the memory test while the suite ran";

  // The ended tests, and a result without findings: no code to hand to support.
  std::vector<Object> rows = Rows("CKWO_TestInfo");
  ASSERT_EQ(rows.size(), 2u);
  std::set<std::string> ended_tests;
  for (const Object& row : rows) {
    ended_tests.insert(Text(row, "TestName"));
    EXPECT_EQ(Text(row, "State"), "6") << Text(row, "TestName");
  }
  EXPECT_EQ(ended_tests, (std::set<std::string>{"MemTest", "CpuTest"}));
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "1");
  EXPECT_EQ(Text(suite[0], "YorbCode"), "");
}

// The service polls its tests every few seconds, hence the generous bounds on each change.
TEST_F(SuiteRun, QuickSuite_PausesResumesAndStopsTheRunningMemoryTest) {
  ASSERT_NO_FATAL_FAILURE(StartLongRun());

  struct Step {
    const char* method;
    const char* state;
  };
  for (const Step& step : {Step{"Pause", "3"}, Step{"Resume", "2"}}) {
    Object out;
    ASSERT_EQ(Call(step.method, {}, &out), WBEM_S_NO_ERROR) << step.method;
    ASSERT_TRUE(out.instance) << step.method;
    EXPECT_EQ(Text(out, "ReturnValue"), "TRUE") << step.method;
    std::string state;
    EXPECT_TRUE(WaitFor(
        [&] {
          state = MemTestState();
          return state == step.state;
        },
        30000))
        << step.method << ": state \"" << state << "\", expected " << step.state;
    EXPECT_TRUE(IsRunning()) << "the suite ended on " << step.method;
  }

  ASSERT_NO_FATAL_FAILURE(StopSuite());

  // The stopped run wrote its end and found nothing: no findings, and no code.
  std::vector<Object> results = Rows("CKwo_SingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(Text(results[0], "EndTime").empty()) << "the stopped run did not write its end";
  EXPECT_EQ(Text(results[0], "TestResult"), "1");
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "1");
}

// The suite waits for a restarted service: the provider's proxy to the stopped one is renewed.
TEST_F(SuiteRun, ServiceStoppedAndStarted_TheTestManagerClassAndTheSuiteWorkOn) {
  ASSERT_TRUE(StartService());
  std::vector<Object> managed;
  ASSERT_EQ(session_->EnumInstances("CKWO_TestManager", 0, &managed), WBEM_S_NO_ERROR);
  StopService();
  ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(StartService());
  EXPECT_EQ(session_->EnumInstances("CKWO_TestManager", 0, &managed), WBEM_S_NO_ERROR)
      << "the class fails after the service was started again";
  // Stopped and not started again: the call's new activation starts it.
  StopService();
  ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(session_->EnumInstances("CKWO_TestManager", 0, &managed), WBEM_S_NO_ERROR)
      << "the class fails while the service is stopped";
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));

  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return MemTestState() == "6"; }, 90000))
      << "the memory test did not run to its end; state \"" << MemTestState() << "\"";
  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, 30000));
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "1");
}

// A killed test is no pass: its rows end at once, and the suite has no answer to give.
TEST_F(SuiteRun, MemoryTestKilled_ItsRowsEndWithinAPollAndTheSuiteGivesNoResult) {
  ASSERT_NO_FATAL_FAILURE(StartLongRun());
  ASSERT_NO_FATAL_FAILURE(Kill("Dravik"));

  // One poll of the service (5 s) and a margin for the single tests' update.
  auto states = [&] {
    std::set<std::string> seen;
    for (const Object& row : Rows("CKwo_SingleTest"))
      seen.insert(Text(row, "State"));
    return seen;
  };
  std::set<std::string> seen;
  EXPECT_TRUE(WaitFor(
      [&] {
        seen = states();
        return seen == std::set<std::string>{"5"};
      },
      10000))
      << "states of the killed test's rows: " << ::testing::PrintToString(seen);
  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, 30000));
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3") << "a killed test must not read as a pass";
  EXPECT_EQ(Text(suite[0], "YorbCode"), "");
}

// A new suite handler answers for the run its killed predecessor left.
TEST_F(SuiteRun, SuiteHandlerKilled_TheNewOneStopsTheRunningSuite) {
  ASSERT_NO_FATAL_FAILURE(StartLongRun());
  ASSERT_NO_FATAL_FAILURE(Kill("ZoVell"));

  EXPECT_TRUE(IsRunning()) << "the new handler does not know the running suite";
  ASSERT_NO_FATAL_FAILURE(StopSuite());
  EXPECT_NE(ProcessNamed(machine_root(), "ZoVell"), 0);
  EXPECT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), "Dravik") == 0; }, 15000))
      << "the memory test still runs";
}

// A desktop user of the admin group runs the suite, reads its result and stops the service;
// a user outside the group does none of it. The machine root is laid out as the installation
// registers it: root's, open to the admin group only.
class SuiteRunByGroup : public SuiteRun {
 protected:
  void SetUp() override {
    if (!group_.valid() || !member_.valid() || !outsider_.valid()) {
      GTEST_SKIP() << "no test group and users here: " << group_.why() << member_.why()
                   << outsider_.why();
    }
    ::setenv("WENDREL_ADMIN_GROUP", group_.name().c_str(), 1);
    ASSERT_EQ(::chown(machine_root().c_str(), 0, group_.gid()), 0);
    ASSERT_EQ(::chmod(machine_root().c_str(), 0750), 0);
    SuiteRun::SetUp();
  }
  void TearDown() override {
    SuiteRun::TearDown();
    ::unsetenv("WENDREL_ADMIN_GROUP");
  }

  // Runs a platform tool as `user`; its exit code and output.
  static platform::testing::ChildResult As(const platform::testing::ScopedTestUser& user,
                                           const std::vector<std::string>& argv) {
    int out[2];
    platform::testing::ChildResult result;
    if (::pipe(out) != 0)
      return result;
    result.exit_code = user.RunAs([&] {
      ::close(out[0]);
      platform::testing::ChildResult run = platform::testing::Run(argv);
      std::string text = run.out + run.err;
      if (::write(out[1], text.data(), text.size()) < 0)
        return 125;
      return run.exit_code;
    });
    ::close(out[1]);
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    return result;
  }
  static std::vector<std::string> StartCall() {
    return {WENDREL_HELPER_WMIC,
            "/namespace:root\\QEVV1",
            "path",
            "CKWO_TestSuiteConfig",
            "call",
            "Start",
            "ConfigFile=WinYORB_Level1.xml",
            "TestSuite=WinYORB"};
  }
  static std::vector<std::string> StopCall() { return {WENDREL_HELPER_SC, "stop", kService}; }

  platform::testing::ScopedTestGroup group_;
  platform::testing::ScopedTestUser member_{{group_.name()}};
  platform::testing::ScopedTestUser outsider_;
};

TEST_F(SuiteRunByGroup, MemberRunsTheSuiteAndStopsTheService_OthersAreRefused) {
  ASSERT_TRUE(StartService());

  // Outside the group: no suite, no stop.
  platform::testing::ChildResult refused = As(outsider_, StartCall());
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  refused = As(outsider_, StopCall());
  EXPECT_NE(refused.exit_code, 0) << refused.out;
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_FALSE(IsRunning()) << "a suite runs that nobody in the group started";

  // The member starts the suite and reads its result when it has ended.
  platform::testing::ChildResult started = As(member_, StartCall());
  ASSERT_EQ(started.exit_code, 0) << started.out;
  EXPECT_NE(started.out.find("ReturnValue=TRUE"), std::string::npos) << started.out;
  ASSERT_TRUE(WaitFor([&] { return MemTestState() == "6"; }, 90000))
      << "the member's suite did not run the memory test; state \"" << MemTestState() << "\"";
  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, 60000));
  platform::testing::ChildResult result =
      As(member_, {WENDREL_HELPER_WMIC, "/namespace:root\\QEVV1", "path", "CKWO_TestSuite", "get",
                   "Result", "/format:list"});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_NE(result.out.find("Result=1"), std::string::npos) << result.out;

  // And closes the program: the service stops.
  platform::testing::ChildResult stopped = As(member_, StopCall());
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out;
  EXPECT_TRUE(WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000));
}

// The road of a failing run: a suite of its own with the event log tool at its shipped quick
// level (a dump, no watch: it ends by itself), the device manager check over a device without
// its driver (a warning) and the recovery media check over media that failed (an error). The
// suite's result code decodes back into the recovery check's extended code.
TEST_F(SuiteRun, FailingRun_GivesAResultCodeThatDecodesToTheFailingTool) {
  for (const char* program :
       {WENDREL_HELPER_KRELLIN, WENDREL_HELPER_VOSTRA, WENDREL_HELPER_CHRONEL})
    fs::copy_file(program, install_ / "Tests" / fs::path(program).filename());
  fs::copy_file(SYSTEMTEST_EXTECS, install_ / "Tests" / "ExtEcs.xml",
                fs::copy_options::overwrite_existing);
  std::ofstream(install_ / "Config" / "TestSuites" / "Failing.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Suites>\n"
         "  <TestSuite Name=\"Failing\" Type=\"SERIAL\">\n"
         "    <Tool Toolname=\"EventLogCheck\" Level=\"Quick\" Cycles=\"1\" Selected=\"True\"/>\n"
         "    <Tool Toolname=\"DeviceManagerCheck\" Level=\"Quick\" Cycles=\"1\" "
         "Selected=\"True\"/>\n"
         "    <Tool Toolname=\"RecoveryMediaCheck\" Level=\"Quick\" Cycles=\"1\" "
         "Selected=\"True\"/>\n"
         "  </TestSuite>\n</Suites>\n";

  auto device = std::make_unique<checks::testing::DeviceWithoutDriver>(machine_root());
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(key);
  SetString("SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery", "Location", "E:\\");
  SetString("SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery", "LatestPhase", "burning disc");
  SetString("SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery", "LatestErrorCode", "BurningError");

  // The event log tool's shipped levels only dump: a watch ("-NOTIFYCHANGE") would end only
  // at a stop, which a serial suite never sends.
  {
    std::ifstream in(install_ / "Config" / "ToolInfo.xml");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::size_t tool = text.find("TestName=\"Chronel\"");
    ASSERT_NE(tool, std::string::npos);
    const std::string entry = text.substr(tool, text.find("</ToolInfo>", tool) - tool);
    EXPECT_EQ(entry.find("-NOTIFYCHANGE"), std::string::npos) << entry;
  }

  ASSERT_TRUE(StartService());
  Object out;
  ASSERT_EQ(Call("Start", {{"ConfigFile", "Failing.xml"}, {"TestSuite", "Failing"}}, &out),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(out.instance);
  EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, 120000)) << "the suite still runs";
  device.reset();

  std::map<std::string, std::string> results;
  for (const Object& row : Rows("CKwo_SingleTestResult"))
    results[Text(row, "TestName")] = Text(row, "TestResult");
  EXPECT_EQ(results, (std::map<std::string, std::string>{
                         {"Chronel", "1"}, {"Krellin", "2"}, {"Vostra", "3"}}));
  std::set<std::string> findings;
  for (const Object& row : Rows("CKwo_SingleTestError"))
    findings.insert(Text(row, "ErrorCode") + " " + Text(row, "ECS") + " " + Text(row, "ErrorText"));
  EXPECT_EQ(findings, (std::set<std::string>{
                          std::string("3868  ") + checks::testing::DeviceWithoutDriver::kErrorText,
                          "2389 R05 The media seems to be errorneous."}));
  for (const Object& row : Rows("CKWO_TestInfo"))
    EXPECT_EQ(Text(row, "State"), "6") << Text(row, "TestName");

  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  const std::string code = Text(suite[0], "YorbCode");
  ASSERT_FALSE(code.empty());
  EXPECT_NE(code, "No error found");

  // The decoder as support runs it, with the machine's serial number the code was made with.
  std::string serial;
  {
    std::unique_ptr<Session> cimv2;
    std::vector<Object> enclosures;
    if (Session::Open("root\\cimv2", {}, &cimv2) == WBEM_S_NO_ERROR &&
        cimv2->EnumInstances("Win32_SystemEnclosure", 0, &enclosures) == WBEM_S_NO_ERROR &&
        !enclosures.empty())
      serial = Text(enclosures[0], "SerialNumber");
  }
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"YORB.ReturnStatementDecoding", &clsid), S_OK);
    platform::com::ComPtr<IReturnStatementDecoding> decoder;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&decoder)), S_OK);
    ULONG result = 12345;
    using platform::com::ComBstr;
    ASSERT_EQ(decoder->Initialize(ComBstr(platform::Utf8ToWide(code)),
                                  ComBstr(platform::Utf8ToWide(serial)), ComBstr(L""),
                                  ComBstr(L"EN"), &result),
              S_OK);
    EXPECT_EQ(result, glyphor::kDecodingDone) << code;
    ComBstr xml;
    ASSERT_EQ(decoder->GetXmlResult(&xml), S_OK);
    const std::string text = platform::WideToUtf8(xml.View());
    EXPECT_NE(text.find("detected=\"1\""), std::string::npos) << text;
    EXPECT_NE(text.find("ecs=\"R05\""), std::string::npos) << text;
  }
  CoUninitialize();
}

}  // namespace
