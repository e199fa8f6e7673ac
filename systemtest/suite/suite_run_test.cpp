// The quick suite run end to end as an administrator runs it: every module registered in a
// machine of its own, the test handler service started through the service manager, the suite
// started, watched and read back through the WMI client library, with the real memory test.
#include <signal.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "platform/wmi.h"
#include "systemtest/SuiteMachine.h"

namespace {

using platform::wmi::Instance;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;

using systemtest::ProcessNamed;
using systemtest::WaitFor;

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
    ASSERT_TRUE(WaitFor([pid] { return systemtest::ProcessEnded(pid); }, 10000));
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

}  // namespace
