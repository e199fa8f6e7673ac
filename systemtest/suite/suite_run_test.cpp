// The quick suite run end to end as an administrator runs it: every module registered in a
// machine of its own, the test handler service started through the service manager, the suite
// started, watched and read back through the WMI client library, with the real memory test.
#include <signal.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "checks/ToolRunTest.h"
#include "glyphor/yorb.h"
#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi_testing.h"
#include "systemtest/SuiteMachine.h"

namespace {

using platform::wmi::Instance;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;

using systemtest::ProcessNamed;
using systemtest::WaitFor;
namespace fs = std::filesystem;

constexpr const char* kNamespace = "root\\QEVV1";

std::string Text(const Object& object, const char* name) {
  const Value* value = object.instance ? object.instance->Find(name) : nullptr;
  return value ? platform::wmi::ValueToText(*value) : std::string();
}

class SuiteRun : public systemtest::SuiteMachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteMachineTest::SetUp());
    ASSERT_EQ(Session::Open(kNamespace, {}, &session_), WBEM_S_NO_ERROR);
  }

  void TearDown() override {
    session_.reset();
    SuiteMachineTest::TearDown();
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
    ASSERT_TRUE(WaitFor([pid] { return platform::testing::ProcessGone(pid); }, 10000));
  }

  // The check tools beside the memory and processor tests, with the tools' extended codes.
  void InstallCheckTools() {
    for (const char* program :
         {WENDREL_HELPER_KRELLIN, WENDREL_HELPER_VOSTRA, WENDREL_HELPER_CHRONEL})
      fs::copy_file(program, install() / "Tests" / fs::path(program).filename());
    fs::copy_file(SYSTEMTEST_EXTECS, install() / "Tests" / "ExtEcs.xml",
                  fs::copy_options::overwrite_existing);
  }

  // Recovery media whose creation ended in a burning error: the recovery check's error.
  void FailRecoveryMedia() {
    const char* key = "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery";
    SetString(key, "Location", "E:\\");
    SetString(key, "LatestPhase", "burning disc");
    SetString(key, "LatestErrorCode", "BurningError");
  }

  // The code decoded as support decodes it, with the machine's serial number it was made with:
  // the decoder's XML description.
  std::string Decoded(const std::string& code) {
    std::string serial;
    {
      std::unique_ptr<Session> cimv2;
      std::vector<Object> enclosures;
      if (Session::Open("root\\cimv2", {}, &cimv2) == WBEM_S_NO_ERROR &&
          cimv2->EnumInstances("Win32_SystemEnclosure", 0, &enclosures) == WBEM_S_NO_ERROR &&
          !enclosures.empty())
        serial = Text(enclosures[0], "SerialNumber");
    }
    std::string text;
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    {
      CLSID clsid{};
      EXPECT_EQ(CLSIDFromProgID(L"YORB.ReturnStatementDecoding", &clsid), S_OK);
      platform::com::ComPtr<IReturnStatementDecoding> decoder;
      EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&decoder)),
                S_OK);
      ULONG result = 12345;
      using platform::com::ComBstr;
      if (decoder &&
          decoder->Initialize(ComBstr(platform::Utf8ToWide(code)),
                              ComBstr(platform::Utf8ToWide(serial)), ComBstr(L""), ComBstr(L"EN"),
                              &result) == S_OK) {
        EXPECT_EQ(result, glyphor::kDecodingDone) << code;
        ComBstr xml;
        if (decoder->GetXmlResult(&xml) == S_OK)
          text = platform::WideToUtf8(xml.View());
      }
    }
    CoUninitialize();
    return text;
  }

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

// A service root stopped stays stopped when a user outside the admin group reads the class it
// serves: only one who may start services can have a read start it.
TEST_F(SuiteRun, ServiceStoppedByRoot_AnotherUsersReadLeavesItStopped) {
  platform::testing::ScopedTestUser reader;
  if (!reader.valid())
    GTEST_SKIP() << "no second local user: " << reader.why();
  // The user may pass through the machine root to reach the WMI service.
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  ASSERT_TRUE(StartService());
  ASSERT_EQ(systemtest::RunProgram({WENDREL_HELPER_SC, "stop", kService}), 0);
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000));

  platform::testing::ChildResult read =
      As(reader, {WENDREL_HELPER_WMIC, "/namespace:root\\QEVV1", "path", "CKWO_TestManager", "get",
                  "/format:list"});
  EXPECT_NE(read.exit_code, 0) << "the read found no failure: " << read.out;
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED)) << read.out;
  EXPECT_EQ(systemtest::ProcessNamed(machine_root(), kService), 0) << read.out;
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
  // Its row reads as not testable, with why; not as a test the user stopped.
  bool found = false;
  for (const Object& row : Rows("CKWO_TestInfo")) {
    if (Text(row, "TestName") != "MemTest")
      continue;
    found = true;
    EXPECT_EQ(Text(row, "State"), "5");
    EXPECT_EQ(Text(row, "Result"), "2");
    EXPECT_EQ(Text(row, "Action"), "The test program ended unexpectedly.");
  }
  EXPECT_TRUE(found) << "no row of the killed memory test";
}

// A service that cannot start: Start says so, and the suite's result is no result, not the
// earlier run's "No error found".
TEST_F(SuiteRun, ServiceNotStartable_StartFailsAndTheSuiteGivesNoResult) {
  // An earlier run that found nothing.
  Instance old;
  old.className = "CKwo_SingleTestResult";
  old.Set("ID", Value::Signed(77));
  old.Set("TestName", Value::String("MemTest"));
  old.Set("TestResult", Value::Signed(1));
  old.Set("EndTime", Value::String("20260101110000.000000+060"));
  std::string path;
  ASSERT_EQ(session_->PutInstance(old, 0, &path), WBEM_S_NO_ERROR);
  std::vector<Object> before = Rows("CKWO_TestSuite");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(Text(before[0], "Result"), "1");

  fs::permissions(install() / "Bin" / "Runwarden", fs::perms::owner_read | fs::perms::owner_write);
  Object out;
  ASSERT_EQ(Call("Start", {{"ConfigFile", "WinYORB_Level1.xml"}, {"TestSuite", "WinYORB"}}, &out),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(out.instance);
  EXPECT_EQ(Text(out, "ReturnValue"), "FALSE") << "a suite of which nothing started";
  EXPECT_FALSE(IsRunning());
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3") << "a suite that never ran must not read as a pass";
  EXPECT_EQ(ProcessNamed(machine_root(), "Dravik"), 0);
}

// Stopping the service ends the test programs it started, within its own bound, also the one
// in the middle of its run.
TEST_F(SuiteRun, ServiceStoppedDuringTheRun_NoTestProgramRunsOn) {
  ASSERT_NO_FATAL_FAILURE(StartLongRun());
  ASSERT_NE(ProcessNamed(machine_root(), "Dravik"), 0);
  const auto asked = std::chrono::steady_clock::now();
  StopService();
  ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  const bool gone = WaitFor(
      [&] {
        return ProcessNamed(machine_root(), "Dravik") == 0 &&
               ProcessNamed(machine_root(), "Numbrel") == 0;
      },
      15000);  // the last ones the service ended may still be leaving /proc on a busy machine
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - asked)
                        .count();
  EXPECT_TRUE(gone) << "a test program runs on after the service stopped (" << took << " ms)";
}

// A suite file that cannot be read is named, its suite does not start, and once it is repaired
// its rows are listed again without a restart.
TEST_F(SuiteRun, TruncatedSuiteFile_IsReadAgainOnceRepaired) {
  const fs::path file = install() / "Config" / "TestSuites" / "WinYORB_Level1.xml";
  std::string text;
  {
    std::ifstream in(file);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(file, std::ios::trunc) << text.substr(0, text.size() / 2);
  auto level1_rows = [&] {
    std::size_t count = 0;
    for (const Object& row : Rows("CKWO_TestSuiteConfig"))
      count += Text(row, "ConfigFile") == "WinYORB_Level1.xml" ? 1 : 0;
    return count;
  };
  EXPECT_EQ(level1_rows(), 0u);
  EXPECT_FALSE(Rows("CKWO_TestSuiteConfig").empty()) << "the other suite file is listed";
  Object out;
  ASSERT_EQ(Call("Start", {{"ConfigFile", "WinYORB_Level1.xml"}, {"TestSuite", "WinYORB"}}, &out),
            WBEM_S_NO_ERROR);
  ASSERT_TRUE(out.instance);
  EXPECT_EQ(Text(out, "ReturnValue"), "FALSE");

  std::ofstream(file, std::ios::trunc) << text;
  EXPECT_GT(level1_rows(), 0u) << "the repaired file is not read again";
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
  InstallCheckTools();
  std::ofstream(install() / "Config" / "TestSuites" / "Failing.xml")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Suites>\n"
         "  <TestSuite Name=\"Failing\" Type=\"SERIAL\">\n"
         "    <Tool Toolname=\"EventLogCheck\" Level=\"Quick\" Cycles=\"1\" Selected=\"True\"/>\n"
         "    <Tool Toolname=\"DeviceManagerCheck\" Level=\"Quick\" Cycles=\"1\" "
         "Selected=\"True\"/>\n"
         "    <Tool Toolname=\"RecoveryMediaCheck\" Level=\"Quick\" Cycles=\"1\" "
         "Selected=\"True\"/>\n"
         "  </TestSuite>\n</Suites>\n";

  auto device = std::make_unique<checks::testing::DeviceWithoutDriver>(machine_root());
  FailRecoveryMedia();

  // The event log tool's shipped levels only dump: a watch ("-NOTIFYCHANGE") would end only
  // at a stop, which a serial suite never sends.
  {
    std::ifstream in(install() / "Config" / "ToolInfo.xml");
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

  const std::string text = Decoded(code);
  EXPECT_NE(text.find("detected=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("ecs=\"R05\""), std::string::npos) << text;
}

// The quick suite as it ships, on the settings the installation registers (a new suite cleans
// up the earlier runs): the memory test passes, the device manager check warns of a device
// without its driver and the recovery media check finds failed media, one after the other. No
// tool's start removes the rows of the tools before it, and the suite's result code names the
// failing tool's finding.
TEST_F(SuiteRun, QuickSuite_EveryRowSurvivesAndTheCodeNamesTheFailingTool) {
  InstallCheckTools();
  fs::remove(install() / "Tests" / "Chronel");  // the event log tool would dump the machine's log
  fs::remove(install() / "Tests" / "Numbrel");
  auto device = std::make_unique<checks::testing::DeviceWithoutDriver>(machine_root());
  FailRecoveryMedia();
  // An earlier run's rows: the new suite removes them once, as it begins.
  Instance old;
  old.className = "CKwo_SingleTestResult";
  old.Set("ID", Value::Signed(77));
  old.Set("TestName", Value::String("Earlier"));
  old.Set("TestResult", Value::Signed(3));
  std::string path;
  ASSERT_EQ(session_->PutInstance(old, 0, &path), WBEM_S_NO_ERROR);

  ASSERT_TRUE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, 180000)) << "the suite still runs";
  device.reset();

  std::map<std::string, std::string> results;
  for (const Object& row : Rows("CKwo_SingleTestResult"))
    results[Text(row, "TestName")] = Text(row, "TestResult");
  EXPECT_EQ(results, (std::map<std::string, std::string>{
                         {"MemTest", "1"}, {"Krellin", "2"}, {"Vostra", "3"}}));
  std::set<std::string> rows;
  for (const Object& row : Rows("CKWO_TestInfo")) {
    rows.insert(Text(row, "TestName"));
    EXPECT_EQ(Text(row, "State"), "6") << Text(row, "TestName");
  }
  for (const char* test : {"MemTest", "Krellin", "Vostra"})
    EXPECT_EQ(rows.count(test), 1u) << test << " lost its row";
  EXPECT_EQ(results.count("Earlier"), 0u) << "the earlier run's rows stay";

  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "2");
  const std::string code = Text(suite[0], "YorbCode");
  ASSERT_FALSE(code.empty());
  const std::string text = Decoded(code);
  EXPECT_NE(text.find("detected=\"1\""), std::string::npos) << text;
  EXPECT_NE(text.find("ecs=\"R05\""), std::string::npos) << text;
}

}  // namespace
