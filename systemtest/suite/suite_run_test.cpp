// The quick suite run end to end as an administrator runs it: every module registered in a
// machine of its own, the test handler service started through the service manager, the suite
// started, watched and read back through the WMI client library, with the real memory test.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <array>
#include <map>
#include <thread>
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
#include "systemtest/MemoryPass.h"
#include "systemtest/SmallDisk.h"
#include "systemtest/SuiteClient.h"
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

// The memory the process `pid` has locked (VmLck) in kB; 0 when it is gone or locks nothing.
long LockedBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmLck:", 0) == 0)
      return std::atol(line.c_str() + 6);
  }
  return 0;
}

class SuiteRun : public systemtest::SuiteClientTest {
 protected:
  bool IsRunning() {
    Object out;
    if (FAILED(Call("IsRunning", {}, &out)) || !out.instance)
      return false;
    const Value* running = out.instance->Find("IsRunning");
    return running != nullptr && running->kind() == Value::Kind::kBoolean && running->AsBoolean();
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
    SelectOnlyInstalledTools();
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

  HRESULT StartSuite(const std::string& file, const std::string& suite, std::string* answer) {
    Object out;
    HRESULT hr = Call("Start", {{"ConfigFile", file.c_str()}, {"TestSuite", suite.c_str()}}, &out);
    if (answer != nullptr)
      *answer = Text(out, "ReturnValue");
    return hr;
  }

  // A program's trace switched on into `file` (UTF-16 lines), for the program's trace key.
  static void TraceInto(const char* module, const fs::path& file, DWORD level) {
    const std::string key = std::string("Software\\Norvane\\Common\\Tracing\\") + module;
    SetDword(key.c_str(), "Trace", 1);
    SetDword(key.c_str(), "TraceLevel", level);
    SetString(key.c_str(), "TraceFile", file.string());
  }

  static std::string TraceText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::u16string wide(bytes.size() / 2, u'\0');
    std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
    return platform::Utf16ToUtf8(wide);
  }

  // An earlier run's result `result_id` of `test_name`; with `test_id`, its finished single test
  // too, linked to it.
  void PutEarlierRun(LONG result_id, const char* test_name, LONG test_result, LONG test_id = 0) {
    std::string path;
    Instance result;
    result.className = "CKwo_SingleTestResult";
    result.Set("ID", Value::Signed(result_id));
    result.Set("TestName", Value::String(test_name));
    result.Set("TestResult", Value::Signed(test_result));
    result.Set("EndTime", Value::String("20260101110000.000000+060"));
    ASSERT_EQ(session_->PutInstance(result, 0, &path), WBEM_S_NO_ERROR);
    if (test_id == 0)
      return;
    Instance test;
    test.className = "CKwo_SingleTest";
    test.Set("ID", Value::Signed(test_id));
    test.Set("TestName", Value::String(test_name));
    test.Set("State", Value::Signed(6));
    ASSERT_EQ(session_->PutInstance(test, 0, &path), WBEM_S_NO_ERROR);
    Instance link;
    link.className = "CKWO_ManagedSingleTestResult";
    link.Set("Antecedent", Value::String("CKwo_SingleTest.ID=" + std::to_string(test_id)));
    link.Set("Dependent", Value::String("CKwo_SingleTestResult.ID=" + std::to_string(result_id)));
    ASSERT_EQ(session_->PutInstance(link, 0, &path), WBEM_S_NO_ERROR);
  }

};

TEST_F(SuiteRun, QuickSuite_RunsTheMemoryTestAndGivesAResultCode) {
  SelectOnlyInstalledTools();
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
      systemtest::AfterTheMemoryTest(90000));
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

// The service polls its tests every few seconds, hence the generous bounds on pause and resume.
// A stop (the run page's cancel) reaches the memory test at once, not at the service's next
// poll; the run goes on until the stopped test has written its rows, which read as a run the
// user stopped, and the suite then has no answer: it did not test what it was to test.
TEST_F(SuiteRun, QuickSuite_PausesResumesAndStopsTheRunningMemoryTest) {
  const fs::path trace = machine_root() / "Dravik.trc";
  TraceInto("Dravik.exe", trace, 6);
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

  Object out;
  ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
  ASSERT_TRUE(out.instance);
  EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
  // When the suite's Stop has returned, the memory test has been told.
  const std::string told = TraceText(trace);
  EXPECT_NE(told.find("received server command:\t0x00000003 - STOP"), std::string::npos)
      << "the stop waits for the service's next poll";
  std::set<std::string> states_when_over;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (IsRunning())
          return false;
        for (const Object& row : Rows("CKwo_SingleTest"))
          states_when_over.insert(Text(row, "State"));
        return true;
      },
      60000))
      << "the stopped suite still runs";
  EXPECT_EQ(states_when_over, std::set<std::string>{"5"}) << "over before its rows were written";

  // The stopped run wrote its end and found nothing; the next tool never started, and its row
  // says why.
  std::vector<Object> results;
  for (const Object& result : Rows("CKwo_SingleTestResult")) {
    if (Text(result, "TestName") == "MemTest")
      results.push_back(result);
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(Text(results[0], "EndTime").empty()) << "the stopped run did not write its end";
  EXPECT_EQ(Text(results[0], "TestResult"), "1");
  EXPECT_TRUE(FindingsOf("MemTest").empty());
  std::map<std::string, Object> rows = TestInfoByName();
  ASSERT_EQ(rows.count("MemTest"), 1u);
  EXPECT_EQ(Text(rows["MemTest"], "State"), "5");
  EXPECT_EQ(Text(rows["MemTest"], "Result"), "1");
  ASSERT_EQ(rows.count("CpuTest"), 1u) << "the tool not run has no row";
  EXPECT_EQ(Text(rows["CpuTest"], "State"), "5");
  EXPECT_EQ(Text(rows["CpuTest"], "Action"),
            "The test program could not be started. The test suite was stopped during the run.");
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3") << "a stopped run is no pass";
  // The test ended on the stop, not on its own timer.
  std::ifstream log(install() / "Logfiles" / "MemTest.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("MemTest ended, because CloseButton was clicked !!"), std::string::npos)
      << text.substr(text.size() > 600 ? text.size() - 600 : 0);
}

// The suite waits for a restarted service: the provider's proxy to the stopped one is renewed.
TEST_F(SuiteRun, ServiceStoppedAndStarted_TheTestManagerClassAndTheSuiteWorkOn) {
  SelectOnlyInstalledTools();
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
  ASSERT_TRUE(WaitFor([&] { return MemTestState() == "6"; },
                      systemtest::AfterTheMemoryTest(90000)))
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
  ASSERT_NO_FATAL_FAILURE(PutEarlierRun(77, "MemTest", 1, 0x100));
  std::vector<Object> before = Rows("CKWO_TestSuite");
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(Text(before[0], "Result"), "1");

  fs::permissions(install() / "Bin" / "Runwarden", fs::perms::owner_read | fs::perms::owner_write);
  SelectOnlyInstalledTools();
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
  // The start removed the earlier run's records, though it reached no service; what is there is
  // this start's: each tool's record that it could not be started.
  for (const Object& result : Rows("CKwo_SingleTestResult"))
    EXPECT_NE(Text(result, "ID"), "77") << "the earlier run's rows are still read";
  std::map<std::string, Object> rows = TestInfoByName();
  EXPECT_EQ(rows.size(), 2u);
  for (const auto& [name, row] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Text(row, "State"), "5");
    EXPECT_EQ(Text(row, "Result"), "2");
    EXPECT_EQ(Text(row, "Action").rfind("The test program could not be started.", 0), 0u)
        << Text(row, "Action");
  }
}

// Stopping the service ends the test programs it started, within its own bound, also those in
// the middle of their run. Their rows are those of a run that was stopped, and the suite has no
// answer: nothing it was to test was tested to its end.
TEST_F(SuiteRun, ServiceStoppedDuringAParallelRun_NoTestProgramRunsOnAndTheRunIsNoPass) {
  SetQuickDuration(60);
  {
    // The processor test too runs long enough to be stopped.
    const fs::path file = install() / "Config" / "ToolInfo.xml";
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string three = "CmdArgs=\"-DURATION=3\"";
    ASSERT_NE(text.find(three), std::string::npos);
    text.replace(text.find(three), three.size(), "CmdArgs=\"-DURATION=60\"");
    std::ofstream(file, std::ios::trunc) << text;
  }
  WriteSuite("Parallel.xml", "Both", "PARALLEL", {"MemoryTest", "ProcessorTest"});
  ASSERT_TRUE(StartService());
  std::string answer;
  ASSERT_EQ(StartSuite("Parallel.xml", "Both", &answer), WBEM_S_NO_ERROR);
  EXPECT_EQ(answer, "TRUE");
  ASSERT_TRUE(WaitFor(
      [&] {
        std::map<std::string, Object> rows = TestInfoByName();
        return rows.count("MemTest") != 0 && rows.count("CpuTest") != 0 &&
               Text(rows["MemTest"], "State") == "2" && Text(rows["CpuTest"], "State") == "2";
      },
      60000))
      << "the two tests never ran side by side";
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
  for (const Object& row : Rows("CKwo_SingleTest"))
    EXPECT_EQ(Text(row, "State"), "5") << Text(row, "TestName") << " " << Text(row, "ID");
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3") << "a stopped run is no pass";
}

// Every tool the suite selected is accounted for: one killed while it locks its memory, one
// killed as soon as it runs, one whose program cannot be executed, one whose program is gone,
// and one that says it ended and takes 15 s for its last records. Each has one row of its own;
// the suite found no error and has no answer.
TEST_F(SuiteRun, EverySelectedTool_HasARowThatSaysWhatBecameOfIt) {
  SetQuickDuration(60);
  fs::copy_file(install() / "Tests" / "Numbrel", install() / "Tests" / "Locked");
  fs::permissions(install() / "Tests" / "Locked", fs::perms::owner_read | fs::perms::owner_write);
  fs::copy_file(WENDREL_HELPER_SYSTEMTEST_SLOW_END, install() / "Tests" / "SlowEnd");
  ASSERT_NO_FATAL_FAILURE(AddTools({{"LockedTool", "LockedTest", "Locked"},
                                    {"GoneTool", "GoneTest", "Gone"},
                                    {"SlowEndTool", "SlowEnd", "SlowEnd"}}));
  WriteSuite("Verdict.xml", "Verdict", "PARALLEL",
             {"MemoryTest", "ProcessorTest", "LockedTool", "GoneTool", "SlowEndTool"});
  ASSERT_TRUE(StartService());

  // The tools start one after the other within the suite's start: the processor test is killed
  // the moment it runs, the memory test once it has locked its first pages.
  std::atomic<bool> done{false};
  std::atomic<int> killed{0};
  std::thread killer([&] {
    bool cpu = false, memory = false;
    while (!done.load() && !(cpu && memory)) {
      if (!cpu) {
        if (pid_t pid = ProcessNamed(machine_root(), "Numbrel")) {
          cpu = ::kill(pid, SIGKILL) == 0;
          killed += cpu ? 1 : 0;
        }
      }
      if (!memory) {
        if (pid_t pid = ProcessNamed(machine_root(), "Dravik"); pid != 0 && LockedBytes(pid) > 0) {
          memory = ::kill(pid, SIGKILL) == 0;
          killed += memory ? 1 : 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  std::string answer;
  const HRESULT started = StartSuite("Verdict.xml", "Verdict", &answer);
  const bool ended = WaitFor([&] { return killed.load() == 2 && !IsRunning(); }, 120000);
  done = true;
  killer.join();
  ASSERT_EQ(started, WBEM_S_NO_ERROR);
  EXPECT_EQ(answer, "TRUE") << "some of its tools started";
  ASSERT_EQ(killed.load(), 2) << "a program to kill never ran";
  ASSERT_TRUE(ended) << "the suite still runs";

  const std::string ended_unexpectedly = "The test program ended unexpectedly.";
  const std::string not_started = "The test program could not be started.";
  struct Case {
    const char* test;
    const char* state;
    const char* result;
    std::string action;  // the whole text, or the beginning of a start's failure
  };
  const Case cases[] = {
      {"MemTest", "5", "2", ended_unexpectedly}, {"CpuTest", "5", "2", ended_unexpectedly},
      {"LockedTest", "5", "2", not_started},     {"GoneTest", "5", "2", not_started},
      {"SlowEnd", "6", "1", ""},
  };
  std::map<std::string, Object> rows = TestInfoByName();
  std::map<std::string, int> results;
  for (const Object& result : Rows("CKwo_SingleTestResult"))
    ++results[Text(result, "TestName")];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test);
    ASSERT_EQ(rows.count(c.test), 1u) << "no row";
    const Object& row = rows[c.test];
    EXPECT_EQ(Text(row, "State"), c.state);
    EXPECT_EQ(Text(row, "Result"), c.result);
    const std::string action = Text(row, "Action");
    if (c.action == not_started) {
      EXPECT_EQ(action.rfind(not_started, 0), 0u) << action;
      EXPECT_GT(action.size(), not_started.size()) << "no cause";
    } else if (!c.action.empty()) {
      EXPECT_EQ(action, c.action);
    }
    // The service's record of what became of it, and one run's result only.
    EXPECT_EQ(FindingsOf(c.test),
              c.action.empty() ? std::vector<std::string>{} : std::vector<std::string>{action});
    EXPECT_EQ(results[c.test], 1) << "results of the run";
  }
  for (const auto& [name, object] : rows)
    EXPECT_EQ(std::count_if(std::begin(cases), std::end(cases),
                            [&name = name](const Case& c) { return name == c.test; }),
              1)
        << "a row nobody selected: " << name;
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3") << "tools that did not test are no pass";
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
  SelectOnlyInstalledTools();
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
  ASSERT_TRUE(WaitFor([&] { return MemTestState() == "6"; },
                      systemtest::AfterTheMemoryTest(90000)))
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
  SelectOnlyInstalledTools();
  auto device = std::make_unique<checks::testing::DeviceWithoutDriver>(machine_root());
  FailRecoveryMedia();
  // An earlier run's rows: the new suite removes them once, as it begins.
  ASSERT_NO_FATAL_FAILURE(PutEarlierRun(77, "Earlier", 3));

  ASSERT_TRUE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, systemtest::AfterTheMemoryTest(180000)))
      << "the suite still runs";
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

// ---- The verdict when the system's own parts fail ------------------------------------------------

// What is done to a run while its first tool runs.
enum class Disturbance {
  kNone,
  kKillService,   // the service is killed
  kStopService,   // a client stops the service, as the program that ran the suite does at its close
  kKillWmid,      // the WMI service is killed
  kStopProgram,   // the running program is stopped (SIGSTOP) and answers nothing any more
};

struct VerdictRow {
  const char* test;
  const char* state;
  const char* result;  // empty: not looked at
  std::string action;  // empty: not looked at
};

struct VerdictCase {
  const char* name;
  const char* type;
  std::vector<std::string> tools;
  // The test seen running before the disturbance (in a parallel suite, with the next row's).
  const char* watched;
  Disturbance disturbance;
  std::vector<VerdictRow> rows;
  const char* suite_result;
};

std::ostream& operator<<(std::ostream& out, const VerdictCase& c) {
  return out << c.name;
}

const std::string kEndedUnexpectedly = "The test program ended unexpectedly.";

// The service's settings, and the bound it is given for a program that stops answering: its
// lowest, two polls.
constexpr const char* kServiceParameters =
    "SYSTEM\\CurrentControlSet\\Services\\Runwarden\\Parameters";
constexpr DWORD kSilenceBoundMs = 10000;
constexpr std::chrono::milliseconds kDefaultSilenceBound(60000);
constexpr std::chrono::milliseconds kPollPeriod(5000);
const std::string kNotStarted = "The test program could not be started.";

// Tests of a few seconds stand in for the real tools: "Long" runs until it is disturbed, "Other"
// beside it in a parallel suite, "Short" after it in a serial one, "Mid" long enough to be
// disturbed and to end by itself.
class SuiteVerdict : public SuiteRun, public ::testing::WithParamInterface<VerdictCase> {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteRun::SetUp());
    const std::pair<const char*, int> programs[] = {
        {"VerdictLong", 60}, {"VerdictOther", 60}, {"VerdictShort", 2}, {"VerdictMid", 12}};
    std::vector<std::array<std::string, 4>> tools;
    for (const auto& [name, seconds] : programs) {
      fs::copy_file(WENDREL_HELPER_SYSTEMTEST_TIMED, install() / "Tests" / name);
      tools.push_back({std::string(name) + "Tool", name, name,
                       "-SECONDS=" + std::to_string(seconds)});
    }
    ASSERT_NO_FATAL_FAILURE(AddTools(tools));
  }

  // Whether the suite runs, as a client that outlives a restart of the WMI service asks it: a
  // call that fails is asked again on a new session.
  bool StillRunning() {
    for (int attempt = 0; attempt < 20; ++attempt) {
      Object out;
      if (SUCCEEDED(Call("IsRunning", {}, &out)) && out.instance) {
        const Value* running = out.instance->Find("IsRunning");
        return running != nullptr && running->kind() == Value::Kind::kBoolean &&
               running->AsBoolean();
      }
      session_.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      Session::Open(kNamespace, {}, &session_);
    }
    ADD_FAILURE() << "IsRunning cannot be asked";
    return false;
  }

  std::string StateOf(const std::string& test) {
    std::map<std::string, Object> rows = TestInfoByName();
    return rows.count(test) != 0 ? Text(rows[test], "State") : std::string();
  }

  void Disturb(Disturbance disturbance) {
    switch (disturbance) {
      case Disturbance::kNone:
        break;
      case Disturbance::kKillService:
        Kill("Runwarden");
        break;
      case Disturbance::kStopService:
        StopService();
        ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
        break;
      case Disturbance::kKillWmid:
        Kill("wmid");
        break;
      case Disturbance::kStopProgram: {
        const pid_t pid = ProcessNamed(machine_root(), "VerdictLong");
        ASSERT_GT(pid, 0);
        ASSERT_EQ(::kill(pid, SIGSTOP), 0);
        break;
      }
    }
  }
};

// Every tool the suite selected is counted, whatever part of the system went away while it ran:
// the tool that was running when its service went away reads as ended unexpectedly, the tools
// of a serial run after it run once the service is back (or say that they were not run when the
// service was stopped on request), and the suite has no answer unless every tool finished.
TEST_P(SuiteVerdict, EverySelectedToolIsCountedAndTheRunEnds) {
  const VerdictCase& c = GetParam();
  WriteSuite("Verdict.xml", "Verdict", c.type, c.tools);
  if (c.disturbance == Disturbance::kStopProgram) {
    // The service ends a silent program sooner than it would by default.
    SetDword(kServiceParameters, "SilenceBoundMs", kSilenceBoundMs);
  }
  ASSERT_TRUE(StartService());
  std::string answer;
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(StartSuite("Verdict.xml", "Verdict", &answer), WBEM_S_NO_ERROR);
  ASSERT_EQ(answer, "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf(c.watched) == "2"; }, 60000))
      << c.watched << " never ran";
  // How long this machine takes to start a tool of the suite: the waits below are made of it.
  const auto start_took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  if (std::string(c.type) == "PARALLEL") {
    ASSERT_TRUE(WaitFor([&] { return StateOf(c.rows[1].test) == "2"; }, 60000));
  }
  // A moment into the run.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_NO_FATAL_FAILURE(Disturb(c.disturbance));
  const auto disturbed = std::chrono::steady_clock::now();

  // The program that stops answering has the service's bound and the polls around it (one to
  // see it silent, a failed exchange's wait, one to see it gone); the next tool then starts as
  // the first did and runs its seconds. Every other disturbance has its restarts to wait for.
  const auto bound =
      c.disturbance == Disturbance::kStopProgram
          ? std::chrono::milliseconds(kSilenceBoundMs) + 3 * kPollPeriod + 10 * start_took +
                std::chrono::seconds(2)
          : std::chrono::milliseconds(240000);
  const bool ended = WaitFor([&] { return !StillRunning(); }, static_cast<int>(bound.count()));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - disturbed);
  ASSERT_TRUE(ended) << "the suite still runs " << took.count() << " ms after it was disturbed"
                     << " (a tool started in " << start_took.count() << " ms)";
  if (c.disturbance == Disturbance::kStopProgram) {
    // Not ended before its silence reached the bound (its last answer came at most a poll
    // before it was stopped).
    EXPECT_GE(took, std::chrono::milliseconds(kSilenceBoundMs) - kPollPeriod)
        << "ended before its bound";
    // The bound it was given, not the service's own of a minute.
    EXPECT_LT(took, kDefaultSilenceBound) << "the setting was not taken";
  }
  // No program of the run is left running.
  for (const char* program : {"VerdictLong", "VerdictOther", "VerdictShort", "VerdictMid"})
    EXPECT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), program) == 0; }, 15000))
        << program << " runs on";

  std::map<std::string, Object> rows = TestInfoByName();
  for (const VerdictRow& expected : c.rows) {
    SCOPED_TRACE(expected.test);
    ASSERT_EQ(rows.count(expected.test), 1u) << "no row";
    const Object& row = rows[expected.test];
    EXPECT_EQ(Text(row, "State"), expected.state);
    if (*expected.result != '\0') {
      EXPECT_EQ(Text(row, "Result"), expected.result);
    }
    if (!expected.action.empty()) {
      EXPECT_EQ(Text(row, "Action"), expected.action);
      EXPECT_EQ(FindingsOf(expected.test), std::vector<std::string>{expected.action});
    }
  }
  EXPECT_EQ(rows.size(), c.rows.size()) << "a row nobody selected, or a row lost";
  // Every row carries the name the suite gave its tool, by which the result page finds it.
  std::set<std::string> tools;
  for (const auto& [test, row] : rows)
    tools.insert(Text(row, "ToolName"));
  EXPECT_EQ(tools, std::set<std::string>(c.tools.begin(), c.tools.end()));
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), c.suite_result);

  if (c.disturbance == Disturbance::kStopService) {
    // Nothing of the run starts the service again: watched over several of its ticks.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    EXPECT_EQ(ProcessNamed(machine_root(), "Runwarden"), 0) << "the service was started again";
  }
}

INSTANTIATE_TEST_SUITE_P(
    PartsThatFail, SuiteVerdict,
    ::testing::Values(
        VerdictCase{"ServiceKilledInASerialRun",
                    "SERIAL",
                    {"VerdictLongTool", "VerdictShortTool"},
                    "VerdictLong",
                    Disturbance::kKillService,
                    {{"VerdictLong", "5", "2", kEndedUnexpectedly}, {"VerdictShort", "6", "1", ""}},
                    "3"},
        VerdictCase{"ServiceKilledInAParallelRun",
                    "PARALLEL",
                    {"VerdictLongTool", "VerdictOtherTool"},
                    "VerdictLong",
                    Disturbance::kKillService,
                    {{"VerdictLong", "5", "2", kEndedUnexpectedly},
                     {"VerdictOther", "5", "2", kEndedUnexpectedly}},
                    "3"},
        VerdictCase{"ServiceStoppedInASerialRun",
                    "SERIAL",
                    {"VerdictLongTool", "VerdictShortTool"},
                    "VerdictLong",
                    Disturbance::kStopService,
                    {{"VerdictLong", "5", "", ""},
                     {"VerdictShort", "5", "2",
                      kNotStarted + " The test handler service was stopped during the run."}},
                    "3"},
        VerdictCase{"WmidKilledInASerialRun",
                    "SERIAL",
                    {"VerdictMidTool", "VerdictShortTool"},
                    "VerdictMid",
                    Disturbance::kKillWmid,
                    {{"VerdictMid", "6", "1", ""}, {"VerdictShort", "6", "1", ""}},
                    "1"},
        VerdictCase{"ProgramStoppedInASerialRun",
                    "SERIAL",
                    {"VerdictLongTool", "VerdictShortTool"},
                    "VerdictLong",
                    Disturbance::kStopProgram,
                    {{"VerdictLong", "5", "2", kEndedUnexpectedly}, {"VerdictShort", "6", "1", ""}},
                    "3"},
        VerdictCase{"ToolMissingFromTheToolInformation",
                    "SERIAL",
                    {"GhostTool", "VerdictMidTool"},
                    "VerdictMid",
                    Disturbance::kNone,
                    {{"GhostTool", "5", "2",
                      kNotStarted + " The tool \"GhostTool\" is not described in ToolInfo.xml."},
                     {"VerdictMid", "6", "1", ""}},
                    "3"}),
    [](const ::testing::TestParamInfo<VerdictCase>& info) { return info.param.name; });

// Two starts at once: one run starts, the other start is refused; a start during the run is
// refused too and leaves the run, its tests and its rows as they were.
TEST_F(SuiteVerdict, TwoStartsAtOnce_OneRunsAndTheOthersChangeNothing) {
  WriteSuite("Verdict.xml", "Verdict", "SERIAL", {"VerdictMidTool", "VerdictShortTool"});
  ASSERT_TRUE(StartService());
  std::string answers[2];
  HRESULT results[2] = {E_FAIL, E_FAIL};
  {
    std::vector<std::thread> starts;
    for (int i = 0; i < 2; ++i) {
      starts.emplace_back([&, i] {
        // A session of its own, as a second client has.
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_ptr<Session> session;
        if (Session::Open(kNamespace, {}, &session) == WBEM_S_NO_ERROR) {
          Instance params;
          params.className = "__PARAMETERS";
          params.Set("ConfigFile", Value::String("Verdict.xml"));
          params.Set("TestSuite", Value::String("Verdict"));
          Object out;
          results[i] = session->ExecMethod("CKWO_TestSuiteConfig", "Start", 0, &params, &out);
          answers[i] = Text(out, "ReturnValue");
        }
        session.reset();
        CoUninitialize();
      });
    }
    for (std::thread& start : starts)
      start.join();
  }
  ASSERT_EQ(results[0], WBEM_S_NO_ERROR);
  ASSERT_EQ(results[1], WBEM_S_NO_ERROR);
  EXPECT_EQ(std::count(std::begin(answers), std::end(answers), "TRUE"), 1)
      << answers[0] << " " << answers[1];
  ASSERT_TRUE(WaitFor([&] { return StateOf("VerdictMid") == "2"; }, 60000));

  std::string third;
  ASSERT_EQ(StartSuite("Verdict.xml", "Verdict", &third), WBEM_S_NO_ERROR);
  EXPECT_EQ(third, "FALSE") << "a start during the run";
  EXPECT_EQ(StateOf("VerdictMid"), "2") << "the refused start changed the run's row";
  int running = 0;
  for (pid_t pid : platform::testing::ProcessesOfMachine(machine_root())) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    running += std::getline(comm, line) && line == "VerdictMid" ? 1 : 0;
  }
  EXPECT_EQ(running, 1) << "two runs test at once";

  ASSERT_TRUE(WaitFor([&] { return !IsRunning(); }, 120000));
  std::map<std::string, Object> rows = TestInfoByName();
  EXPECT_EQ(rows.size(), 2u);
  for (const char* test : {"VerdictMid", "VerdictShort"}) {
    ASSERT_EQ(rows.count(test), 1u) << test;
    EXPECT_EQ(Text(rows[test], "State"), "6") << test;
  }
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "1");
}

// The machine's WMI repository on a small file system of the test's own, which the test fills
// and frees.
class SuiteVerdictOnASmallDisk : public SuiteVerdict {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<systemtest::SmallDisk>(machine_root(), std::vector<std::string>{"wmi"},
                                                    16);
    ASSERT_TRUE(disk_->ok()) << disk_->error();
    ASSERT_NO_FATAL_FAILURE(SuiteVerdict::SetUp());
  }
  void TearDown() override {
    SuiteVerdict::TearDown();
    disk_.reset();
  }

  // Fills the file system to its last byte.
  void Fill() { ASSERT_TRUE(disk_->Fill()) << disk_->error(); }
  void Free() { disk_->Free(); }

  std::unique_ptr<systemtest::SmallDisk> disk_;
};

// The repository full during a run: no record can be written meanwhile, the run goes on to its
// end, and once there is room again every run that could not write its end reads as ended
// unexpectedly, never as still running.
TEST_F(SuiteVerdictOnASmallDisk, RepositoryFullDuringARun_TheRowsAreSettledOnceThereIsRoom) {
  WriteSuite("Verdict.xml", "Verdict", "SERIAL", {"VerdictMidTool", "VerdictShortTool"});
  ASSERT_TRUE(StartService());
  std::string answer;
  ASSERT_EQ(StartSuite("Verdict.xml", "Verdict", &answer), WBEM_S_NO_ERROR);
  ASSERT_EQ(answer, "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf("VerdictMid") == "2"; }, 60000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_NO_FATAL_FAILURE(Fill());
  ASSERT_TRUE(WaitFor([&] { return !StillRunning(); }, 120000)) << "the suite still runs";
  for (const char* program : {"VerdictMid", "VerdictShort"})
    ASSERT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), program) == 0; }, 15000));
  EXPECT_EQ(StateOf("VerdictMid"), "2") << "its end was written into a full repository";
  Free();

  // A few polls of the service.
  std::map<std::string, Object> rows;
  const bool settled = WaitFor(
      [&] {
        rows = TestInfoByName();
        return rows.count("VerdictMid") != 0 && rows.count("VerdictShort") != 0 &&
               Text(rows["VerdictMid"], "State") == "5" &&
               Text(rows["VerdictShort"], "State") == "5" &&
               !FindingsOf("VerdictShort").empty() && !FindingsOf("VerdictMid").empty();
      },
      30000);
  ASSERT_TRUE(settled) << "rows: " << rows.size() << ", VerdictMid " << StateOf("VerdictMid");
  for (const char* test : {"VerdictMid", "VerdictShort"}) {
    SCOPED_TRACE(test);
    EXPECT_EQ(Text(rows[test], "Result"), "2");
    EXPECT_EQ(Text(rows[test], "Action"), kEndedUnexpectedly);
    EXPECT_EQ(FindingsOf(test), std::vector<std::string>{kEndedUnexpectedly});
  }
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3");
}

}  // namespace
