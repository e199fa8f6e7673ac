// The suite runner against a recording stand-in of the test manager class: serial order, a
// failed start moving on, the parallel start, stop, pause and resume, the running state, the
// suite file rules, and the private working copies of the suite files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "handlers/CCKwo_TestSuite.h"
#include "handlers/SuiteRunStore.h"
#include "handlers_testing/FakeTestManager.h"
#include "handlers_testing/HandlerTest.h"

namespace {

namespace fs = std::filesystem;
using handlers::TestCommand;
using handlers::testing::FakeTestManager;
using handlers::testing::FakeTestManagerState;
using handlers::testing::HandlerTest;

constexpr UINT kTick = 20;
// A tick that does not come while a test runs: what a test sets up between two ticks stays so.
constexpr UINT kNoTick = 1000000;

// The marks of runs that the service's stop ended, as the runner asks for them.
struct Marks {
  std::mutex mutex;
  std::vector<std::pair<DWORD, std::string>> list;
};

class MarkingTestManager : public FakeTestManager {
 public:
  MarkingTestManager(std::shared_ptr<FakeTestManagerState> state, std::shared_ptr<Marks> marks)
      : FakeTestManager(std::move(state)), marks_(std::move(marks)) {}
  HRESULT MarkStoppedRun(DWORD id, const std::string& action) override {
    std::lock_guard lock(marks_->mutex);
    marks_->list.emplace_back(id, action);
    return S_OK;
  }

 private:
  std::shared_ptr<Marks> marks_;
};

constexpr const char* kTools = R"(<ToolInfos><TestArea TransID="A">
  <ToolInfo Toolname="ToolA" TestName="TestA">
    <CallInfo><Call Level="Global" CmdArgs="-a" Mode="0"/><Call Level="Quick" CmdArgs="-qa"/></CallInfo>
  </ToolInfo>
  <ToolInfo Toolname="ToolB" TestName="TestB">
    <CallInfo><Call Level="Global" CmdArgs="-b" Mode="1"/><Call Level="Quick" CmdArgs="-qb"/></CallInfo>
  </ToolInfo>
  <ToolInfo Toolname="ToolC" TestName="TestC" Exe="ProgramC">
    <CallInfo><Call Level="Global" CmdArgs="-c" Mode="0"/><Call Level="Full" CmdArgs="-fc"/></CallInfo>
  </ToolInfo>
</TestArea></ToolInfos>)";

constexpr const char* kSuites = R"(<Suites>
  <TestSuite Name="Serial" Type="SERIAL">
    <Tool Toolname="ToolA" Level="Quick" Cycles="1" Selected="True"><ID Value="1"/></Tool>
    <Tool Toolname="ToolB" Level="Quick" Cycles="2" Selected="true"/>
    <Tool Toolname="ToolC" Level="Full" Cycles="3" Selected="TRUE"/>
    <Tool Toolname="ToolB" Level="Quick" Selected="False"/>
    <Tool Toolname="ToolA" Level="Quick"/>
  </TestSuite>
  <TestSuite Name="Parallel" Type="parallel">
    <Tool Toolname="ToolA" Level="Quick" Selected="True"/>
    <Tool Toolname="ToolB" Level="Quick" Selected="True"/>
    <Tool Toolname="ToolC" Level="Full" Selected="True"/>
  </TestSuite>
  <TestSuite Name="Odd" Type="CYCLIC"><Tool Toolname="ToolA" Level="Quick" Selected="True"/></TestSuite>
  <TestSuite Name="None" Type="SERIAL"><Tool Toolname="ToolA" Level="Quick" Selected="False"/></TestSuite>
  <TestSuite Name="Unknown" Type="PARALLEL">
    <Tool Toolname="ToolX" Level="Quick" Selected="True"/>
    <Tool Toolname="ToolA" Level="Quick" Selected="True"/>
  </TestSuite>
</Suites>)";

class SuiteRunnerTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    WriteConfig("ToolInfo.xml", kTools);
    WriteConfig("TestSuites/Suite.xml", kSuites);
    state_ = std::make_shared<FakeTestManagerState>();
    runner_ = MakeRunner(kTick);
  }
  void TearDown() override {
    runner_.reset();
    HandlerTest::TearDown();
  }

  std::unique_ptr<CCKwo_TestSuite> MakeRunner(UINT tick) {
    return std::make_unique<CCKwo_TestSuite>(std::make_unique<MarkingTestManager>(state_, marks_),
                                             tick);
  }
  std::vector<std::pair<DWORD, std::string>> MarksMade() {
    std::lock_guard lock(marks_->mutex);
    return marks_->list;
  }
  // A serial run of the suite "Serial" as a runner takes it up from the store: its first tool's
  // test `first` runs, the two others are still to come (or, given `current`, that tool's test
  // runs, after the earlier ones).
  static void SaveSerialRunAtItsFirstTool(DWORD first, std::size_t current = 0) {
    handlers::SuiteRunState run;
    run.mode = static_cast<DWORD>(CCKwo_SuiteRunner::RunMode::kSerial);
    run.config_file = "Suite.xml";
    run.suite = "Serial";
    run.tools = {{"ToolA", "Quick", "1", 0}, {"ToolB", "Quick", "2", 0}, {"ToolC", "Full", "3", 0}};
    run.tools[current].dwTestId = first;
    run.serial_position = current + 1;
    run.current_record = current;
    run.current_test_id = first;
    run.serial_running = true;
    run.started_any = true;
    ASSERT_TRUE(handlers::MakeRegistrySuiteRunStore()->Save(run));
  }

  std::vector<std::string> StartedNames() {
    std::vector<std::string> names;
    for (const auto& start : state_->Starts())
      names.push_back(start.test_name);
    return names;
  }
  // The records of the serial run's two tools after its first: not started, because of `cause`.
  void ExpectTheToolsNotRunSay(const char* cause) {
    const std::vector<handlers::RunRecordValues> records = state_->Records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].test_name, "TestB");
    EXPECT_EQ(records[1].test_name, "TestC");
    for (const auto& record : records)
      EXPECT_EQ(record.action, std::string(handlers::kNotStartedText) + " " + cause);
  }
  // The answer of `call` made while the next tick hangs in its query of the test manager (the
  // hold is lifted once the answer came, or once it failed to come within 10 s: then nothing).
  std::optional<bool> AnswerWhileATickHangs(const std::function<bool()>& call) {
    state_->HoldQueries(true);
    EXPECT_TRUE(state_->WaitForHeldQuery()) << "no tick asked the test manager";
    std::future<bool> answer = std::async(std::launch::async, call);
    // Held, the tick never ends by itself: an answer that waited for it would not come at all.
    const bool answered = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    state_->HoldQueries(false);
    return answered ? std::optional<bool>(answer.get()) : std::nullopt;
  }
  // Gives the runner a few ticks to do what it should not.
  static void FewTicks() { std::this_thread::sleep_for(std::chrono::milliseconds(kTick * 8)); }

  // The serial run of TestA, TestB and TestC ended by its service stopped on request during
  // TestA: the test manager is asked nothing more (which would start the service again), nothing
  // further starts, and the two tools not yet run have their records.
  void ExpectEndedByTheStoppedService(std::vector<handlers::RunRecordValues>* records) {
    ASSERT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }))
        << "the run goes on without its service";
    const int queries = state_->Queries();
    FewTicks();
    EXPECT_EQ(state_->Queries(), queries) << "the stopped service was asked again";
    EXPECT_EQ(state_->Starts().size(), 1u);
    *records = state_->Records();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].test_name, "TestB");
    EXPECT_EQ((*records)[1].test_name, "TestC");
  }

  std::shared_ptr<FakeTestManagerState> state_;
  std::shared_ptr<Marks> marks_ = std::make_shared<Marks>();
  std::unique_ptr<CCKwo_TestSuite> runner_;
};

TEST_F(SuiteRunnerTest, Serial_StartsTheNextToolWhenThePreviousTestHasLeft) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  EXPECT_EQ(state_->Cleanups(), 1);
  EXPECT_EQ(runner_->GetRunMode(), CCKwo_SuiteRunner::RunMode::kSerial);
  EXPECT_TRUE(runner_->IsRunning());
  for (std::size_t n = 0; n < 3; ++n) {
    ASSERT_TRUE(state_->WaitForStarts(n + 1)) << n;
    FewTicks();
    EXPECT_EQ(state_->Starts().size(), n + 1) << "started before the previous test left";
    EXPECT_TRUE(runner_->IsRunning());
    state_->Leave(state_->IdOfStart(n));
  }
  EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  const auto starts = state_->Starts();
  ASSERT_EQ(starts.size(), 3u);
  // The program name stands in for the tool name where the tool has one.
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB", "ProgramC"}));
  EXPECT_EQ(starts[0].command_line, "-a -qa");
  EXPECT_EQ(starts[1].command_line, "-b -qb");
  EXPECT_EQ(starts[1].mode, "1");
  EXPECT_EQ(starts[2].command_line, "-c -fc");
}

TEST_F(SuiteRunnerTest, Serial_AFailedStartLetsTheNextTickStartTheNextTool) {
  state_->FailStartsOf("ToolA");
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(2));
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB"}));
  EXPECT_EQ(state_->IdOfStart(0), 0u);
}

// A start of which no tool started is no start: the serial one answers once its ticks have
// tried every tool, and nothing starts later behind the caller's back. The outcome is kept for
// the suite's result.
TEST_F(SuiteRunnerTest, NoToolCouldBeStarted_TheStartFails) {
  for (const char* tool : {"ToolA", "ToolB", "ProgramC"})
    state_->FailStartsOf(tool);
  for (const char* suite : {"Serial", "Parallel"}) {
    SCOPED_TRACE(suite);
    const std::size_t before = state_->Starts().size();
    EXPECT_FALSE(runner_->RunSuite("Suite.xml", suite));
    EXPECT_EQ(state_->Starts().size(), before + 3) << "every tool was tried";
    EXPECT_TRUE(handlers::LastSuiteStartFailed());
    EXPECT_FALSE(runner_->IsRunning());
    FewTicks();
    EXPECT_EQ(state_->Starts().size(), before + 3);
  }
  // One tool that starts is a start.
  state_ = std::make_shared<FakeTestManagerState>();
  runner_ = std::make_unique<CCKwo_TestSuite>(std::make_unique<FakeTestManager>(state_), kTick);
  state_->FailStartsOf("ToolA");
  EXPECT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  EXPECT_FALSE(handlers::LastSuiteStartFailed());
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB"}));
}

TEST_F(SuiteRunnerTest, Serial_AnUnansweredQueryStartsNothingBesideTheRunningTest) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  state_->FailQueries(true);
  state_->Leave(state_->IdOfStart(0));
  FewTicks();
  EXPECT_EQ(state_->Starts().size(), 1u);
  state_->FailQueries(false);
  EXPECT_TRUE(state_->WaitForStarts(2));
}

TEST_F(SuiteRunnerTest, Serial_StopEndsTheRunAndStopsTheCurrentTest) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  const DWORD first = state_->IdOfStart(0);
  EXPECT_TRUE(runner_->PauseTests());
  EXPECT_TRUE(runner_->ResumeTests());
  EXPECT_TRUE(runner_->StopTests());
  const auto commands = state_->Commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], std::make_pair(TestCommand::kPause, first));
  EXPECT_EQ(commands[1], std::make_pair(TestCommand::kResume, first));
  EXPECT_EQ(commands[2], std::make_pair(TestCommand::kStop, first));
  EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  FewTicks();
  EXPECT_EQ(state_->Starts().size(), 1u);
  // Without a current test there is nothing to pause.
  EXPECT_FALSE(runner_->PauseTests());
}

// A stopped test that is still writing its last records keeps the run going: clients read the
// results once the run is over, and then they are whole.
TEST_F(SuiteRunnerTest, Serial_StoppedRunRunsUntilItsTestHasLeft) {
  state_->StopLeavesAtOnce(false);
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  ASSERT_TRUE(runner_->StopTests());
  FewTicks();
  EXPECT_TRUE(runner_->IsRunning()) << "over while its stopped test still runs";
  state_->Leave(state_->IdOfStart(0));
  EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  EXPECT_EQ(state_->Starts().size(), 1u);
}

// The current test of a serial run ends and a stop comes before a tick has seen it: nothing is
// sent on to the ended test (a stop that reaches a service managing nothing would mark every
// run stopped, the finished ones too), the run is stopped all the same, and nothing more
// starts. A parallel run that has ended has nothing left to stop.
TEST_F(SuiteRunnerTest, Stop_ReachesOnlyTestsTheTestManagerStillLists) {
  {
    std::unique_ptr<CCKwo_TestSuite> runner = MakeRunner(kNoTick);
    const DWORD first = runner->StartSoloTest("ToolA", "-a -qa", "0");
    ASSERT_NE(first, 0u);
    ASSERT_NO_FATAL_FAILURE(SaveSerialRunAtItsFirstTool(first));
    runner->KeepRunState(handlers::MakeRegistrySuiteRunStore());
    ASSERT_TRUE(runner->IsRunning());
    state_->Leave(first);
    EXPECT_TRUE(runner->StopTests());
    EXPECT_TRUE(state_->Commands().empty()) << "the ended test was sent the stop";
    auto saved = handlers::MakeRegistrySuiteRunStore()->Load();
    ASSERT_TRUE(saved.has_value());
    EXPECT_TRUE(saved->finished) << "the run goes on after its stop";
  }
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  // Its three tools, after the first block's start.
  for (std::size_t n = 1; n <= 3; ++n)
    state_->Leave(state_->IdOfStart(n));
  EXPECT_FALSE(runner_->StopTests());
  EXPECT_TRUE(state_->Commands().empty());
  EXPECT_EQ(state_->Starts().size(), 4u);
}

// A stop of a serial run ends it: the tools not yet run get their records, which say that the
// suite was stopped, whether the stop comes between two tools (the test has ended, the next tool
// has not started: at once) or reaches the running test (once that test has left). Nothing
// starts after it.
TEST_F(SuiteRunnerTest, Serial_Stop_TheToolsNotRunSayTheSuiteWasStopped) {
  for (const bool between : {true, false}) {
    SCOPED_TRACE(between ? "between two tools" : "during a test");
    state_ = std::make_shared<FakeTestManagerState>();
    // Between two tools no tick may come first and start the next one.
    std::unique_ptr<CCKwo_TestSuite> runner = MakeRunner(between ? kNoTick : kTick);
    const DWORD first = runner->StartSoloTest("ToolA", "-a -qa", "0");
    ASSERT_NE(first, 0u);
    ASSERT_NO_FATAL_FAILURE(SaveSerialRunAtItsFirstTool(first));
    runner->KeepRunState(handlers::MakeRegistrySuiteRunStore());
    if (between)
      state_->Leave(first);
    EXPECT_TRUE(runner->StopTests());
    EXPECT_TRUE(WaitFor([&] { return state_->Records().size() >= 2; }))
        << "a tool not run has no record";
    if (!between) {
      EXPECT_TRUE(WaitFor([&] { return !runner->IsRunning(); }));
    }
    ExpectTheToolsNotRunSay(handlers::kSuiteStoppedText);
    using Commands = std::vector<std::pair<TestCommand, DWORD>>;
    const Commands sent = between ? Commands{} : Commands{{TestCommand::kStop, first}};
    EXPECT_EQ(state_->Commands(), sent);
    // A second stop writes nothing more.
    EXPECT_TRUE(runner->StopTests());
    EXPECT_EQ(state_->Records().size(), 2u);
    EXPECT_EQ(state_->Starts().size(), 1u);
  }
}

// A stop that comes once every test of the run has finished (their records say so, while the
// service still lists them) changes nothing: no test is sent the stop, no record is written.
TEST_F(SuiteRunnerTest, Stop_OfARunWhoseTestsHaveFinished_ChangesNothing) {
  {
    // A serial run at its last tool.
    std::unique_ptr<CCKwo_TestSuite> runner = MakeRunner(kNoTick);
    const DWORD last = runner->StartSoloTest("ProgramC", "-c -fc", "0");
    ASSERT_NE(last, 0u);
    ASSERT_NO_FATAL_FAILURE(SaveSerialRunAtItsFirstTool(last, 2));
    runner->KeepRunState(handlers::MakeRegistrySuiteRunStore());
    state_->SetRunFinished(last, true);
    EXPECT_TRUE(runner->StopTests());
    EXPECT_TRUE(state_->Commands().empty()) << "the finished test was sent the stop";
    EXPECT_TRUE(state_->Records().empty());
  }
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  for (std::size_t n = 1; n <= 3; ++n)
    state_->SetRunFinished(state_->IdOfStart(n), true);
  EXPECT_FALSE(runner_->StopTests());
  EXPECT_TRUE(state_->Commands().empty()) << "a finished test was sent the stop";
  EXPECT_TRUE(state_->Records().empty());
}

// A test the test manager lists twice under its id, or lists as another test, is one the
// service cannot tell apart: the serial run does not wait for it (it would wait for the other
// one), and no command of the run goes to it.
TEST_F(SuiteRunnerTest, ATestTheServiceCannotTellApart_IsNotWaitedForNorCommanded) {
  const handlers::ListedTest same{"ToolA", "-a -qa", 0}, other{"Other", "-o", 0};
  for (const handlers::ListedTest& beside : {same, other}) {
    SCOPED_TRACE(beside.test_name);
    runner_.reset();
    state_ = std::make_shared<FakeTestManagerState>();
    runner_ = MakeRunner(kTick);
    ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
    ASSERT_TRUE(state_->WaitForStarts(1));
    const DWORD first = state_->IdOfStart(0);
    state_->ListAlso(first, beside);
    ASSERT_TRUE(state_->WaitForStarts(2)) << "the run waits on a test it cannot tell apart";
    const DWORD second = state_->IdOfStart(1);
    EXPECT_TRUE(runner_->StopTests());
    EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
    EXPECT_EQ(state_->Commands(),
              (std::vector<std::pair<TestCommand, DWORD>>{{TestCommand::kStop, second}}));
  }
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  const DWORD a = state_->IdOfStart(2), b = state_->IdOfStart(3), c = state_->IdOfStart(4);
  state_->ListAlso(b, other);
  EXPECT_TRUE(runner_->PauseTests());
  EXPECT_EQ(state_->Commands().back(), std::make_pair(TestCommand::kPause, c));
  EXPECT_EQ(state_->Commands().size(), 3u) << "only " << a << " and " << c << " are paused";
}

// A stopped test that stays listed (its program does not end) keeps the run going for a bounded
// number of ticks only: the run ends without it, and nothing more starts.
TEST_F(SuiteRunnerTest, Serial_AStoppedTestThatStaysListed_EndsTheRunAfterABound) {
  state_->StopLeavesAtOnce(false);
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  ASSERT_TRUE(runner_->StopTests());
  EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); },
                      std::chrono::milliseconds(CCKwo_SuiteRunner::kStoppedTestTicks * kTick * 50)))
      << "the run waits for ever on its stopped test";
  EXPECT_EQ(state_->Managed().count(state_->IdOfStart(0)), 1u);
  EXPECT_EQ(state_->Starts().size(), 1u);
}

// A stop that comes while a tick hangs (a start or a query the service does not answer) is
// answered without waiting for it and carried out by that tick: the run ends as any stopped run.
TEST_F(SuiteRunnerTest, Serial_AStopWhileATickHangs_IsAnsweredAndCarriedOutByTheTick) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  const DWORD first = state_->IdOfStart(0);
  const std::optional<bool> stopped =
      AnswerWhileATickHangs([&] { return runner_->StopTests(); });
  ASSERT_TRUE(stopped.has_value()) << "the stop waited for the tick";
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  EXPECT_EQ(state_->Commands(),
            (std::vector<std::pair<TestCommand, DWORD>>{{TestCommand::kStop, first}}));
  EXPECT_EQ(state_->Records().size(), 2u);
  EXPECT_EQ(state_->Starts().size(), 1u);
}

// The program that ran the suite closes: it stops the run, then the service, while the stopped
// test still writes its last records. The tools not yet run say that the service was stopped
// during the run; the stopped test is marked so once the service has ended it, not while its
// program may still write; and nothing of it asks the test manager, which would start the
// service again.
TEST_F(SuiteRunnerTest, Serial_StoppedAndThenTheServiceStopped_EveryToolSaysWhatBecameOfIt) {
  using handlers::ServiceCondition;
  state_->StopLeavesAtOnce(false);
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  const DWORD first = state_->IdOfStart(0);
  ASSERT_TRUE(runner_->StopTests());
  state_->SetService(ServiceCondition::kStopping);
  ASSERT_TRUE(WaitFor([&] { return state_->Records().size() == 2; }))
      << "records of the tools not run: " << state_->Records().size();
  const int queries = state_->Queries();
  FewTicks();
  EXPECT_TRUE(runner_->IsRunning()) << "over before the service ended its test";
  EXPECT_TRUE(MarksMade().empty()) << "marked while its program may still write";
  // A client's stop meanwhile is the run's stop, and reaches nothing.
  EXPECT_TRUE(runner_->StopTests());
  state_->SetService(ServiceCondition::kStoppedOnRequest);
  ASSERT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  FewTicks();
  EXPECT_EQ(state_->Queries(), queries) << "the stopping service was asked about its tests";
  EXPECT_EQ(MarksMade(), (std::vector<std::pair<DWORD, std::string>>{
                             {first, handlers::kServiceStoppedText}}));
  ExpectTheToolsNotRunSay(handlers::kServiceStoppedText);
  EXPECT_EQ(state_->Starts().size(), 1u);
  EXPECT_EQ(state_->Commands(),
            (std::vector<std::pair<TestCommand, DWORD>>{{TestCommand::kStop, first}}));
}

// As above, but the stopped test has left and the service's stop comes while the tick asks
// after that test (the program that closes sends it right after its stop of the run): the run
// still ends as the service's stop, not as a stop by the user with its other tools unrecorded.
TEST_F(SuiteRunnerTest, Serial_TheServiceStoppedWhileTheStoppedRunsLastQuery_EndsAsTheServiceStop) {
  using handlers::ServiceCondition;
  state_->SetService(ServiceCondition::kRunning);
  state_->StopLeavesAtOnce(false);
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  const DWORD first = state_->IdOfStart(0);
  ASSERT_TRUE(runner_->StopTests());
  state_->HoldQueries(true);
  state_->Leave(first);
  ASSERT_TRUE(state_->WaitForHeldQuery()) << "no tick asked after the stopped test";
  state_->SetService(ServiceCondition::kStopping);
  state_->HoldQueries(false);
  ASSERT_TRUE(WaitFor([&] { return state_->Records().size() == 2; }))
      << "records of the tools not run: " << state_->Records().size();
  EXPECT_TRUE(runner_->IsRunning()) << "over before the service ended its test";
  state_->SetService(ServiceCondition::kStoppedOnRequest);
  ASSERT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  EXPECT_EQ(MarksMade(), (std::vector<std::pair<DWORD, std::string>>{
                             {first, handlers::kServiceStoppedText}}));
  EXPECT_EQ(state_->Starts().size(), 1u);
}

// A serial run's IsRunning does not wait for a tick that is in the middle of its work.
TEST_F(SuiteRunnerTest, Serial_IsRunningIsAnsweredWhileATickWorks) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  const std::optional<bool> running =
      AnswerWhileATickHangs([&] { return runner_->IsRunning(); });
  ASSERT_TRUE(running.has_value()) << "IsRunning waited for the tick";
  EXPECT_TRUE(*running);
}

// Every start, also one that cannot run, first removes the records of earlier runs: through
// the test manager's cleanup, and what it left (it could not reach the service) directly.
TEST_F(SuiteRunnerTest, EveryStart_RemovesTheRecordsOfEarlierRuns) {
  struct Case {
    const char* file;
    const char* suite;
    bool starts;
  } const cases[] = {{"Suite.xml", "Parallel", true},
                     {"Missing.xml", "Serial", false},
                     {"../Suite.xml", "Serial", false},
                     {"Suite.xml", "None", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.suite);
    EXPECT_EQ(runner_->RunSuite(c.file, c.suite), c.starts);
    ++n;
    EXPECT_EQ(state_->Cleanups(), n);
    EXPECT_EQ(state_->Clears(), n);
    // The next start comes after this run: one beside it would be refused.
    if (c.starts) {
      ASSERT_TRUE(runner_->StopTests());
    }
  }
}

// A tool whose start never reached the service gets a record of the runner's own that says it
// could not be started; one the service tried has the service's record, and no second one.
TEST_F(SuiteRunnerTest, ToolWhoseStartNeverReachedTheService_GetsTheRunnersRecord) {
  state_->FailStartsOf("ToolB");
  state_->FailStartsOf("ProgramC", true);
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  const std::vector<handlers::RunRecordValues> records = state_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, static_cast<LONG>(CCKwo_SuiteRunner::kRunnerRecordIdBase + 2));
  EXPECT_EQ(records[0].test_name, "TestB");
  EXPECT_EQ(records[0].command_line, "-b -qb");
  EXPECT_EQ(records[0].action.rfind(handlers::kNotStartedText, 0), 0u) << records[0].action;
  EXPECT_NE(records[0].started, 0);
}

// A start the service answered without starting the tool and without a record of it (it gave
// an id, or none) leaves the tool a record of the runner's own that says so; the run goes on.
TEST_F(SuiteRunnerTest, ToolWhoseStartTheServiceRefusedUnrecorded_GetsTheRunnersRecord) {
  state_->FailStartsOf("ToolA", true, false);
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(2));
  const std::vector<handlers::RunRecordValues> records = state_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, static_cast<LONG>(CCKwo_SuiteRunner::kRunnerRecordIdBase + 1));
  EXPECT_EQ(records[0].test_name, "TestA");
  EXPECT_EQ(records[0].action,
            std::string(handlers::kNotStartedText) + " " + handlers::kStartRefusedText);
}

TEST_F(SuiteRunnerTest, Parallel_StartsEveryToolAndFollowsThemByTheirIds) {
  state_->FailStartsOf("ToolB");
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB", "ProgramC"}));
  const DWORD a = state_->IdOfStart(0);
  const DWORD c = state_->IdOfStart(2);
  EXPECT_TRUE(runner_->IsRunning());
  EXPECT_TRUE(runner_->PauseTests());
  EXPECT_TRUE(runner_->ResumeTests());
  // The tool started under its program name is seen running until it has left; once it has,
  // the stop leaves it as it ended.
  state_->Leave(a);
  EXPECT_TRUE(runner_->IsRunning());
  EXPECT_TRUE(runner_->StopTests());
  const auto commands = state_->Commands();
  EXPECT_EQ(commands, (std::vector<std::pair<TestCommand, DWORD>>{{TestCommand::kPause, a},
                                                                  {TestCommand::kPause, c},
                                                                  {TestCommand::kResume, a},
                                                                  {TestCommand::kResume, c},
                                                                  {TestCommand::kStop, c}}));
  EXPECT_FALSE(runner_->IsRunning());
  // Nothing left to stop.
  EXPECT_FALSE(runner_->StopTests());
}

// A running process keeps its working copies: a suite file the installation changed is not
// read again, and what was selected in the copy stays. Only a copy that cannot be read (made of
// a file cut short) is made anew from the installation, and a file new there is found.
TEST_F(SuiteRunnerTest, WorkingCopies_KeptUnlessTheyCannotBeRead) {
  auto started_since = [&](std::size_t before) {
    std::vector<std::string> names = StartedNames();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
    return names;
  };
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB", "ProgramC"}));
  ASSERT_TRUE(runner_->StopTests());
  const fs::path copy = fs::path(runner_->GetConfigRoot()) / "Suite.xml";
  const std::string parallel_b = R"(<Tool Toolname="ToolB" Level="Quick" Selected="True"/>)";
  const std::string parallel_c = R"(<Tool Toolname="ToolC" Level="Full" Selected="True"/>)";
  {
    // ToolB unselected in the copy, as a selection changes it.
    std::string text = kSuites;
    text.replace(text.find(parallel_b), parallel_b.size(),
                 R"(<Tool Toolname="ToolB" Level="Quick" Selected="False"/>)");
    std::ofstream(copy, std::ios::trunc) << text;
  }
  // The installation's file changes on disk: its time and its content (ToolC goes).
  std::string changed = kSuites;
  changed.replace(changed.find(parallel_c), parallel_c.size(), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  WriteConfig("TestSuites/Suite.xml", changed);
  std::size_t before = state_->Starts().size();
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  EXPECT_EQ(started_since(before), (std::vector<std::string>{"ToolA", "ProgramC"}))
      << "the working copy was replaced";
  ASSERT_TRUE(runner_->StopTests());

  // New in the installation: found all the same.
  WriteConfig("TestSuites/Other.xml", R"(<Suites><TestSuite Name="Any" Type="PARALLEL">
    <Tool Toolname="ToolA" Level="Quick" Selected="True"/></TestSuite></Suites>)");
  EXPECT_TRUE(runner_->RunSuite("Other.xml", "Any"));
  ASSERT_TRUE(runner_->StopTests());

  // A copy cut short is made anew from the installation as it is now.
  { std::ofstream(copy, std::ios::trunc) << "<Suites><TestSuite"; }
  before = state_->Starts().size();
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  EXPECT_EQ(started_since(before), (std::vector<std::string>{"ToolA", "ToolB"}));
}

TEST_F(SuiteRunnerTest, SoloCommandsByName_ActOnEveryManagedTestOfThatName) {
  const DWORD one = runner_->StartSoloTest("Solo", "-x", "0");
  const DWORD two = runner_->StartSoloTest("Solo", "-y", "0");
  ASSERT_NE(one, 0u);
  EXPECT_TRUE(runner_->IsTestManaged("Solo"));
  EXPECT_TRUE(runner_->PauseSoloTest("Solo"));
  EXPECT_TRUE(runner_->StopSoloTest("Solo"));
  EXPECT_FALSE(runner_->IsTestManaged("Solo"));
  EXPECT_FALSE(runner_->ResumeSoloTest("Solo"));
  EXPECT_EQ(state_->Commands(),
            (std::vector<std::pair<TestCommand, DWORD>>{{TestCommand::kPause, one},
                                                        {TestCommand::kPause, two},
                                                        {TestCommand::kStop, one},
                                                        {TestCommand::kStop, two}}));
  state_->FailStartsOf("Broken");
  EXPECT_EQ(runner_->StartSoloTest("Broken", "", "0"), 0u);
}

TEST_F(SuiteRunnerTest, SuitesThatCannotRun_AreNotStarted) {
  WriteConfig("TestSuites/Broken.xml", "<Suites><TestSuite");
  CCKwo_TestSuite runner(std::make_unique<FakeTestManager>(state_), kTick);
  struct Case {
    const char* file;
    const char* suite;
  } const cases[] = {
      {"Suite.xml", "Odd"},
      {"Suite.xml", "None"},
      {"Suite.xml", "Missing"},
      {"Broken.xml", "Serial"},
      {"Missing.xml", "Serial"},
      {"../Config/TestSuites/Suite.xml", "Serial"},
      {"/etc/Suite.xml", "Serial"},
      {"", "Serial"},
      {"Suite.xml", "x' or @Type='SERIAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.suite);
    EXPECT_FALSE(runner.RunSuite(c.file, c.suite));
    EXPECT_FALSE(runner.IsRunning());
  }
  EXPECT_TRUE(state_->Starts().empty());
  EXPECT_FALSE(runner.StopTests());
}

TEST_F(SuiteRunnerTest, ReadSuite_TakesTheSelectedToolsInFileOrder) {
  std::string type;
  const std::string path = (fs::path(runner_->GetConfigRoot()) / "Suite.xml").string();
  ASSERT_TRUE(runner_->ReadSuite(path, "Serial", &type));
  EXPECT_EQ(type, "SERIAL");
  auto tools = runner_->GetSelectedTools();
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0].Toolname, "ToolA");
  EXPECT_EQ(tools[1].Cycles, "2");
  EXPECT_EQ(tools[2].Level, "Full");
}

// A start while a run is in progress is refused and leaves that run as it was: its tests, its
// records and its next tool. Once it is over, a new run starts.
TEST_F(SuiteRunnerTest, ANewRun_IsRefusedWhileTheRunBeforeItIsInProgress) {
  for (const char* first : {"Serial", "Parallel"}) {
    SCOPED_TRACE(first);
    state_ = std::make_shared<FakeTestManagerState>();
    runner_ = std::make_unique<CCKwo_TestSuite>(std::make_unique<FakeTestManager>(state_), kTick);
    ASSERT_TRUE(runner_->RunSuite("Suite.xml", first));
    ASSERT_TRUE(state_->WaitForStarts(1));
    const std::size_t started = state_->Starts().size();
    for (const char* second : {"Serial", "Parallel"})
      EXPECT_FALSE(runner_->RunSuite("Suite.xml", second)) << second;
    FewTicks();
    EXPECT_EQ(state_->Starts().size(), started) << "the second start started a tool";
    EXPECT_EQ(state_->Cleanups(), 1) << "the second start removed the run's records";
    EXPECT_EQ(state_->Clears(), 1);
    EXPECT_TRUE(runner_->IsRunning());
    EXPECT_EQ(runner_->GetRunMode(), std::string(first) == "Serial"
                                         ? CCKwo_SuiteRunner::RunMode::kSerial
                                         : CCKwo_SuiteRunner::RunMode::kParallel);
    ASSERT_TRUE(runner_->StopTests());
    ASSERT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
    EXPECT_TRUE(runner_->RunSuite("Suite.xml", "Parallel")) << "the run is over";
    EXPECT_EQ(state_->Cleanups(), 2);
  }
}

// The service stopped on request during a serial run (the program that ran the suite was
// closed): the run ends at once without asking the test manager again, which would start the
// service anew, and every tool not yet started gets a record that says why. A service that went
// away without a request is started again by the next query, and the run goes on.
TEST_F(SuiteRunnerTest, Serial_TheServiceStopped_OnRequestEndsTheRunOtherwiseItGoesOn) {
  using handlers::ServiceCondition;
  struct Case {
    ServiceCondition service;
    bool run_goes_on;
  };
  for (const Case c : {Case{ServiceCondition::kStoppedOnRequest, false},
                       Case{ServiceCondition::kGone, true}, Case{ServiceCondition::kUnknown, true}}) {
    SCOPED_TRACE(static_cast<int>(c.service));
    state_ = std::make_shared<FakeTestManagerState>();
    runner_ = std::make_unique<CCKwo_TestSuite>(std::make_unique<FakeTestManager>(state_), kTick);
    ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
    ASSERT_TRUE(state_->WaitForStarts(1));
    state_->SetService(c.service);
    if (!c.run_goes_on) {
      std::vector<handlers::RunRecordValues> records;
      ASSERT_NO_FATAL_FAILURE(ExpectEndedByTheStoppedService(&records));
      EXPECT_EQ(records[0].id, static_cast<LONG>(CCKwo_SuiteRunner::kRunnerRecordIdBase + 2));
      for (const auto& record : records) {
        EXPECT_EQ(record.action, std::string(handlers::kNotStartedText) +
                                     " The test handler service was stopped during the run.");
      }
      // Nor does a client's question start it.
      EXPECT_FALSE(runner_->IsRunning());
    } else {
      state_->Leave(state_->IdOfStart(0));
      EXPECT_TRUE(state_->WaitForStarts(2));
      EXPECT_TRUE(state_->Records().empty());
    }
    runner_.reset();
  }
}

// A tool the tool information does not describe is not started (there is nothing to start it
// with); its record names the cause, and the suite's other tools run.
TEST_F(SuiteRunnerTest, ToolMissingFromTheToolInformation_ItsRecordSaysSo) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Unknown"));
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA"}));
  const std::vector<handlers::RunRecordValues> records = state_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, static_cast<LONG>(CCKwo_SuiteRunner::kRunnerRecordIdBase + 1));
  EXPECT_EQ(records[0].test_name, "ToolX");
  EXPECT_EQ(records[0].action, std::string(handlers::kNotStartedText) +
                                   " The tool \"ToolX\" is not described in ToolInfo.xml.");
}

TEST_F(SuiteRunnerTest, DestroyedDuringATick_EndsWithoutStartingMore) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
  ASSERT_TRUE(state_->WaitForStarts(1));
  // The next tick finds the first test gone, but stays inside its query, holding the lock.
  state_->Leave(state_->IdOfStart(0));
  state_->HoldQueries(true);
  ASSERT_TRUE(state_->WaitForHeldQuery());
  std::thread release([&] {
    // Lifted as the end begins (or just before it): either way the tick in progress finishes
    // its work before the end, and none follows.
    std::this_thread::sleep_for(std::chrono::milliseconds(kTick));
    state_->HoldQueries(false);
  });
  auto begin = std::chrono::steady_clock::now();
  runner_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  release.join();
  // The tick in progress started the second tool; no tick came after the end.
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB"}));
}

// ---- A handler process that was killed -------------------------------------------------------

// The run state as a killed process leaves it: saved, and not cleared by an orderly end.
class KilledRunnerTest : public SuiteRunnerTest {
 protected:
  std::unique_ptr<CCKwo_TestSuite> Kill(std::unique_ptr<CCKwo_TestSuite> runner) {
    std::optional<handlers::SuiteRunState> left = handlers::MakeRegistrySuiteRunStore()->Load();
    EXPECT_TRUE(left.has_value());
    runner.reset();
    EXPECT_FALSE(handlers::MakeRegistrySuiteRunStore()->Load().has_value())
        << "an orderly end lets the run go";
    if (left)
      handlers::MakeRegistrySuiteRunStore()->Save(*left);
    std::unique_ptr<CCKwo_TestSuite> next = MakeRunner(kTick);
    next->KeepRunState(handlers::MakeRegistrySuiteRunStore());
    return next;
  }

  // A serial run whose process is killed while its first tool runs (`first`), taken up by the
  // next process.
  void KillDuringTheFirstTool(DWORD* first) {
    runner_->KeepRunState(handlers::MakeRegistrySuiteRunStore());
    ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Serial"));
    ASSERT_TRUE(state_->WaitForStarts(1));
    *first = state_->IdOfStart(0);
    // The first test is still running: the saved state names it.
    ASSERT_TRUE(WaitFor([&] {
      auto saved = handlers::MakeRegistrySuiteRunStore()->Load();
      return saved && saved->current_test_id == *first;
    }));
    runner_ = Kill(std::move(runner_));
    EXPECT_TRUE(runner_->IsRunning());
  }
};

TEST_F(KilledRunnerTest, Serial_TheNextProcessAnswersForTheRunAndGoesOn) {
  DWORD first = 0;
  ASSERT_NO_FATAL_FAILURE(KillDuringTheFirstTool(&first));
  EXPECT_TRUE(runner_->PauseTests());
  state_->Leave(first);
  ASSERT_TRUE(state_->WaitForStarts(2)) << "the serial run goes on in the new process";
  EXPECT_EQ(StartedNames(), (std::vector<std::string>{"ToolA", "ToolB"}));
  ASSERT_TRUE(WaitFor([&] {
    auto saved = handlers::MakeRegistrySuiteRunStore()->Load();
    return saved && saved->current_test_id == state_->IdOfStart(1);
  }));
  EXPECT_TRUE(runner_->StopTests());
  EXPECT_EQ(state_->Commands(),
            (std::vector<std::pair<TestCommand, DWORD>>{
                {TestCommand::kPause, first}, {TestCommand::kStop, state_->IdOfStart(1)}}));
  EXPECT_TRUE(WaitFor([&] { return !runner_->IsRunning(); }));
  EXPECT_EQ(state_->Starts().size(), 2u);
}

TEST_F(KilledRunnerTest, Parallel_TheNextProcessStopsTheStartedTests) {
  runner_->KeepRunState(handlers::MakeRegistrySuiteRunStore());
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  const DWORD a = state_->IdOfStart(0), b = state_->IdOfStart(1), c = state_->IdOfStart(2);
  runner_ = Kill(std::move(runner_));
  EXPECT_TRUE(runner_->IsRunning());
  EXPECT_TRUE(runner_->StopTests());
  EXPECT_EQ(state_->Commands(),
            (std::vector<std::pair<TestCommand, DWORD>>{
                {TestCommand::kStop, a}, {TestCommand::kStop, b}, {TestCommand::kStop, c}}));
  EXPECT_FALSE(runner_->IsRunning());
}

// The service stopped on request during a run that a new process took up: the run had reached
// the service before, so it ends without another query of the test manager (which would start
// the service again), the tools not yet run say why, and its test is marked.
TEST_F(KilledRunnerTest, Serial_TakenUp_TheServiceStoppedOnRequestEndsItAndStaysStopped) {
  DWORD first = 0;
  ASSERT_NO_FATAL_FAILURE(KillDuringTheFirstTool(&first));
  state_->SetService(handlers::ServiceCondition::kStoppedOnRequest);
  std::vector<handlers::RunRecordValues> records;
  ASSERT_NO_FATAL_FAILURE(ExpectEndedByTheStoppedService(&records));
  EXPECT_EQ(MarksMade(), (std::vector<std::pair<DWORD, std::string>>{
                             {first, handlers::kServiceStoppedText}}));
}

TEST_F(KilledRunnerTest, WithoutAStore_NothingIsKept) {
  ASSERT_TRUE(runner_->RunSuite("Suite.xml", "Parallel"));
  EXPECT_FALSE(handlers::MakeRegistrySuiteRunStore()->Load().has_value());
}

// ---- Suite folders -----------------------------------------------------------------------------

TEST_F(SuiteRunnerTest, WorkingCopies_LiveInAPrivateFolderOfTheUser) {
  const fs::path working = runner_->GetConfigRoot();
  const fs::path own = machine_root() / "Users" / std::to_string(::geteuid());
  EXPECT_EQ(working, own / "Wendrel" / "Config" / "TestSuites");
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(ReadFile(working / "Suite.xml"), kSuites);
  EXPECT_EQ(runner_->GetConfigFiles(), std::vector<std::string>{"Suite.xml"});
}

TEST_F(SuiteRunnerTest, WorkingCopies_FreshPerObjectAndKeptWhileItLives) {
  const fs::path working = runner_->GetConfigRoot();
  WriteFile(working / "Stale.xml", "<Suites/>");
  WriteFile(working / "notes.txt", "kept");
  WriteConfig("TestSuites/Suite.xml", "<Suites><TestSuite Name='Changed'/></Suites>");
  WriteConfig("TestSuites/Added.xml", "<Suites/>");
  EXPECT_EQ(ReadFile(working / "Suite.xml"), kSuites);

  CCKwo_TestSuite next(std::make_unique<FakeTestManager>(state_), kTick);
  EXPECT_EQ(next.GetConfigRoot(), working.string());
  EXPECT_EQ(next.GetConfigFiles(), (std::vector<std::string>{"Added.xml", "Suite.xml"}));
  EXPECT_NE(ReadFile(working / "Suite.xml").find("Changed"), std::string::npos);
  EXPECT_TRUE(fs::exists(working / "notes.txt"));
  EXPECT_TRUE(next.IsConfigFile("Added.xml"));
  EXPECT_FALSE(next.IsConfigFile("Stale.xml"));
  EXPECT_FALSE(next.IsConfigFile("notes.txt"));
}

TEST_F(SuiteRunnerTest, PrivateFolder_OpenToOthers_IsClosedAgain) {
  const fs::path own = machine_root() / "Users" / std::to_string(::geteuid());
  fs::create_directories(own);
  ASSERT_EQ(::chmod(own.c_str(), 0777), 0);
  auto folder = CSuiteFolders::PrivateFolder();
  ASSERT_TRUE(folder);
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link in its place is not followed.
  fs::remove_all(own);
  fs::create_directories(machine_root() / "elsewhere");
  fs::create_directory_symlink(machine_root() / "elsewhere", own);
  EXPECT_FALSE(CSuiteFolders::PrivateFolder());
}

TEST_F(SuiteRunnerTest, WithoutInstallationRoot_NoFolderAndNoRun) {
  SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", "");
  CCKwo_TestSuite runner(std::make_unique<FakeTestManager>(state_), kTick);
  EXPECT_EQ(runner.GetConfigRoot(), "");
  EXPECT_FALSE(runner.RunSuite("Suite.xml", "Serial"));
  SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", install_root().string());
  EXPECT_NE(runner.GetConfigRoot(), "");
}

}  // namespace
