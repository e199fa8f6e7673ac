// What the test handler service says of its programs, and what it costs its other clients: a
// program that never connects costs a client's query nothing; a hung program stopped by the user
// reads as ended by the service; a warning after an error keeps the error in the verdict; the
// schedules and the rows of a service that was killed come back as they were. Real components
// throughout: the service started through the service manager, wmid, the handlers and test
// programs of the test's own.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "platform/wmi.h"
#include "systemtest/SuiteClient.h"

namespace {

using platform::wmi::Instance;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;
using std::chrono::milliseconds;
using systemtest::ProcessNamed;
using systemtest::WaitFor;

const std::string kEndedUnexpectedly = "The test program ended unexpectedly.";
const std::string kEndedAfterStop = "The test program did not end after the stop and was ended.";
constexpr milliseconds kPollPeriod(5000);

// A start through CKWO_TestManager; the ID it gave, 0 when it was refused.
LONG StartThroughWmi(Session& session, const std::string& test, const std::string& line, int mode,
                     int time = 0) {
  Instance params;
  params.className = "__PARAMETERS";
  params.Set("TestName", Value::String(test));
  params.Set("CommandLine", Value::String(line));
  params.Set("Mode", Value::Signed(mode));
  params.Set("Day", Value::Signed(0));
  params.Set("Time", Value::Signed(time));
  Object out;
  if (FAILED(session.ExecMethod("CKWO_TestManager", "Start", 0, &params, &out)) || !out.instance)
    return 0;
  const Value* ok = out.instance->Find("ReturnValue");
  const Value* id = out.instance->Find("ID");
  if (ok == nullptr || ok->kind() != Value::Kind::kBoolean || !ok->AsBoolean() || id == nullptr)
    return 0;
  return static_cast<LONG>(std::stol(platform::wmi::ValueToText(*id)));
}

// The tools of the cases, each a program of the test's own in the Tests folder.
class ServiceTruth : public systemtest::SuiteClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteClientTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(AddProgramTools(
        {{"NeverConnects", WENDREL_HELPER_SYSTEMTEST_CASE, "-CASE=NOCONNECT -SECONDS=60"},
         {"Hung", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=120"},
         {"WarnAfterErr", WENDREL_HELPER_SYSTEMTEST_CASE, "-CASE=WARNAFTERERR -SECONDS=1"},
         {"Ready", WENDREL_HELPER_SYSTEMTEST_CASE, "-CASE=READY -SECONDS=120"},
         {"Sched", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=2"}}));
  }

  // The single test of a program, by its test name.
  std::map<std::string, std::string> SingleTestOf(const std::string& test_name) {
    std::map<std::string, std::string> values;
    for (const Object& test : Rows("CKwo_SingleTest")) {
      if (Text(test, "TestName") != test_name)
        continue;
      for (const char* name : {"ID", "State", "CurrentAction"})
        values[name] = Text(test, name);
    }
    return values;
  }

  std::set<std::string> ManagedIds() {
    std::set<std::string> ids;
    for (const Object& test : Rows("CKWO_TestManager"))
      ids.insert(Text(test, "ID"));
    return ids;
  }

  void KillAndStartTheService() {
    ASSERT_NO_FATAL_FAILURE(Signal("Runwarden", SIGKILL));
    ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000));
    ASSERT_TRUE(StartServiceAgain());
  }
};

// A program that never connects to its pipe costs a client nothing: its queries of the managed
// tests are answered while the start still waits for the connect, in about the time they take
// without it. The start then fails and its row says why.
TEST_F(ServiceTruth, ProgramThatNeverConnects_CostsTheOtherClientsNothing) {
  ASSERT_TRUE(StartService());
  milliseconds alone{0};
  for (int i = 0; i < 5; ++i)
    alone = std::max(alone, TimedManagedQuery());

  std::atomic<bool> start_returned{false};
  LONG started = -1;
  std::thread start([&] {
    std::unique_ptr<Session> session;
    if (SUCCEEDED(Session::Open("root\\QEVV1", {}, &session)))
      started = StartThroughWmi(*session, "NeverConnects", "-x -CASE=NOCONNECT -SECONDS=60", 0);
    start_returned = true;
  });
  ASSERT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), "NeverConnects") != 0; }, 30000))
      << "the program was never started";
  milliseconds beside{0};
  int answered_meanwhile = 0;
  for (int i = 0; i < 5 && !start_returned; ++i) {
    const milliseconds took = TimedManagedQuery();
    if (start_returned)
      break;
    ++answered_meanwhile;
    beside = std::max(beside, took);
    std::this_thread::sleep_for(milliseconds(500));
  }
  start.join();
  EXPECT_GE(answered_meanwhile, 3) << "the queries waited for the start";
  EXPECT_LT(beside, 3 * alone + kPollPeriod / 2)
      << "query beside the start: " << beside.count() << " ms, without it " << alone.count();
  EXPECT_EQ(started, 0) << "a start whose program never connected succeeded";
  const std::vector<std::string> findings = FindingsOf("NeverConnects");
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0],
            "The test program could not be started. It did not connect to the test handler "
            "within 30 s.");
  EXPECT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), "NeverConnects") == 0; }, 15000))
      << "the program runs on";
}

// A program that hangs (SIGSTOP) and is stopped by the user is ended by the service after its
// grace, and its row says so, with the finding, as a row the silence bound ended does.
TEST_F(ServiceTruth, HungProgramStoppedByTheUser_ItsRowSaysTheServiceEndedIt) {
  WriteSuite("Hung.xml", "Hung", "SERIAL", {"HungTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Hung.xml", "Hung"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf("Hung") == "2"; }, 60000)) << "Hung never ran";
  ASSERT_NO_FATAL_FAILURE(Signal("Hung", SIGSTOP));
  Object out;
  ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 120000)) << "the stopped run goes on";
  EXPECT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), "Hung") == 0; }, 30000))
      << "the hung program runs on";
  std::map<std::string, Object> rows = TestInfoByName();
  ASSERT_EQ(rows.count("Hung"), 1u);
  EXPECT_EQ(Text(rows["Hung"], "State"), "5");
  EXPECT_EQ(Text(rows["Hung"], "Action"), kEndedAfterStop);
  EXPECT_EQ(FindingsOf("Hung"), std::vector<std::string>{kEndedAfterStop});
  for (const Object& result : Rows("CKwo_SingleTestResult")) {
    if (Text(result, "TestName") == "Hung") {
      EXPECT_EQ(Text(result, "TestResult"), "2");
      EXPECT_NE(Text(result, "EndTime"), "") << "the stopped run has no end";
    }
  }
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3");
}

// A warning reported after an error leaves the result at 3: the suite's verdict finds a run's
// errors by that value, so that the error and its code stay in the verdict. (At 2, as a warning
// alone gives, the verdict would read the run as one that could not test.)
TEST_F(ServiceTruth, WarningAfterAnError_TheVerdictKeepsTheError) {
  WriteSuite("Warn.xml", "Warn", "SERIAL", {"WarnAfterErrTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Warn.xml", "Warn"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf("WarnAfterErr") == "6" && !SuiteRunning(); }, 120000))
      << "the run did not end";
  for (const Object& result : Rows("CKwo_SingleTestResult")) {
    if (Text(result, "TestName") == "WarnAfterErr") {
      EXPECT_EQ(Text(result, "TestResult"), "3");
    }
  }
  std::vector<std::string> findings = FindingsOf("WarnAfterErr");
  std::sort(findings.begin(), findings.end());
  EXPECT_EQ(findings, (std::vector<std::string>{"a warning after it", "an error of the run"}));
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "2") << "the error is not in the verdict";
  EXPECT_NE(Text(suite[0], "YorbCode"), "");
}

// The schedules are kept as they change: a service that is killed (and so never shuts down in
// order) comes back with the schedule it had, and without the one that was unscheduled.
TEST_F(ServiceTruth, SchedulesOfAKilledService_ComeBackAsTheyWere) {
  ASSERT_TRUE(StartService());
  // Half a day from now: neither is due during the test.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const int due = ((local.tm_hour + 12) % 24) * 3600;
  const LONG kept = StartThroughWmi(*session_, "Sched", "-x -SECONDS=2", 2, due);
  const LONG dropped = StartThroughWmi(*session_, "Sched", "-x -SECONDS=2", 2, due);
  ASSERT_NE(kept, 0);
  ASSERT_NE(dropped, 0);
  // A Stop unschedules a test that is not running (and answers that nothing was running).
  Object out;
  session_->ExecMethod("CKWO_TestManager.ID=" + std::to_string(dropped), "Stop", 0, nullptr, &out);
  ASSERT_EQ(ManagedIds(), std::set<std::string>{std::to_string(kept)});

  ASSERT_NO_FATAL_FAILURE(KillAndStartTheService());
  EXPECT_EQ(ManagedIds(), std::set<std::string>{std::to_string(kept)});
}

// The row of a program that was still getting ready (State 1) when its service was killed reads
// as ended unexpectedly once the service is back, as a running one does: it would otherwise read
// as a test about to run, for good.
TEST_F(ServiceTruth, ReadyRowOfAKilledService_ReadsAsEndedUnexpectedly) {
  WriteSuite("Ready.xml", "Ready", "SERIAL", {"ReadyTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Ready.xml", "Ready"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return SingleTestOf("Ready")["State"] == "1"; }, 60000))
      << "the program never got ready";
  ASSERT_NO_FATAL_FAILURE(KillAndStartTheService());
  EXPECT_TRUE(WaitFor([&] { return SingleTestOf("Ready")["State"] == "5"; }, 30000))
      << "State " << SingleTestOf("Ready")["State"];
  EXPECT_EQ(SingleTestOf("Ready")["CurrentAction"], kEndedUnexpectedly);
  // The finding follows the row.
  EXPECT_TRUE(WaitFor([&] { return !FindingsOf("Ready").empty(); }, 30000));
  EXPECT_EQ(FindingsOf("Ready"), std::vector<std::string>{kEndedUnexpectedly});
  EXPECT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 60000)) << "the suite still runs";
}

}  // namespace
