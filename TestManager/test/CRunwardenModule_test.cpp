// The service module with real programs, a real registry and a clock the tests move: ids,
// immediate and scheduled tests, the tools around them, the saved schedules, the history file
// and the cleanup.
#include <gtest/gtest.h>

#include <set>

#include <fstream>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/token.h"
#include "runwarden/CKWO_TestManager.h"
#include "runwarden/Scheduler.h"
#include "runwarden/ServiceLoop.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::registry::Key;

constexpr const char* kTestsKey = "SYSTEM\\CurrentControlSet\\Services\\Runwarden\\Data\\Tests";

class RunwardenModuleTest : public RunwardenTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    ASSERT_EQ(Key::OpenRoot(platform::registry::Root::LocalMachine, machine_), ERROR_SUCCESS);
  }

  std::unique_ptr<CRunwardenModule> MakeModule() {
    return std::make_unique<CRunwardenModule>(ModuleEnvironment());
  }

  DWORD Start(CRunwardenModule& module, const std::string& log, DWORD mode, DWORD day = 0,
              DWORD time = 0, const std::wstring& extra = L"", HRESULT expected = S_OK) {
    std::wstring cmd_line = LogArg(log);
    if (!extra.empty())
      cmd_line += L" " + extra;
    DWORD id = 0;
    EXPECT_EQ(module.StartTest(L"Fake", cmd_line.c_str(), mode, day, time, &id), expected);
    return id;
  }

  struct Info {
    std::wstring name;
    DWORD mode = 0;
    DWORD id = 0;
    std::wstring start_time;
  };
  std::vector<Info> Tests(CRunwardenModule& module) {
    std::vector<Info> infos;
    int count = 0;
    EXPECT_TRUE(module.GetTestCount(&count));
    for (int i = 0; i < count; ++i) {
      ComPtr<IKWO_TestManager> test;
      EXPECT_TRUE(module.GetTestInfo(i, &test));
      Info info;
      ComBstr name, start;
      ULONG mode = 0;
      test->get_bsTestName(&name);
      test->get_ulMode(&mode);
      test->get_dwClientId(&info.id);
      test->get_bsStarttime(&start);
      info.name.assign(BstrView(name));
      info.mode = mode;
      info.start_time.assign(BstrView(start));
      infos.push_back(info);
    }
    return infos;
  }

  DWORD SavedCount() {
    Key tests;
    DWORD count = 0;
    if (machine_.Open(kTestsKey, KEY_READ, tests) == ERROR_SUCCESS)
      tests.GetDword("Count", count);
    return count;
  }

  // Waits, as the service's watch of leaving programs does, until every program that has left
  // the pipe has ended and has been reported.
  static bool WaitEnded(CRunwardenModule& module) {
    return WaitFor([&] {
      module.server().WatchLeaving();
      return module.server().GetLeavingCount() == 0;
    });
  }

  // Local 2025-06-02 (Monday) at `seconds` after midnight, in the test's zone (UTC+2, CEST).
  static std::int64_t LocalMonday(std::int64_t seconds) { return kMonday - 7200 + seconds; }

  Key machine_;
};

TEST_F(RunwardenModuleTest, ClientIds_The255thIsFF00AndThe256thWrapsTo0100) {
  auto module = MakeModule();
  std::vector<DWORD> ids;
  for (int i = 0; i < 256; ++i)
    ids.push_back(Start(*module, "unused", 9, 0, 0, L"", E_INVALIDARG));
  EXPECT_EQ(ids[0], 0x0100u);
  EXPECT_EQ(ids[254], 0xFF00u);
  EXPECT_EQ(ids[255], 0x0100u);
}

TEST_F(RunwardenModuleTest, ClientIds_AnIdStillHeldIsPassedOver) {
  auto module = MakeModule();
  DWORD daily = Start(*module, "daily", runwarden::kDaily, 0, 3600);
  EXPECT_EQ(daily, 0x0100u);
  for (int i = 0; i < 254; ++i)
    Start(*module, "unused", 9, 0, 0, L"", E_INVALIDARG);
  EXPECT_EQ(Start(*module, "unused", 9, 0, 0, L"", E_INVALIDARG), 0x0200u);
}

// With every client id held no id is given twice: the start fails with its error and gets
// none, and the ids held stay each one test's.
TEST_F(RunwardenModuleTest, ClientIds_NoneIsGivenTwice_AStartWithoutAFreeIdFails) {
  auto module = MakeModule();
  std::set<DWORD> ids;
  for (int i = 0; i < 255; ++i)
    ids.insert(Start(*module, "daily", runwarden::kDaily, 0, 3600));
  EXPECT_EQ(ids.size(), 255u);
  EXPECT_EQ(ids.count(0), 0u);
  constexpr HRESULT kNoFreeId = static_cast<HRESULT>(0x800705AA);  // ERROR_NO_SYSTEM_RESOURCES
  EXPECT_EQ(Start(*module, "now", runwarden::kImmediately, 0, 0, L"", kNoFreeId), 0u);
  EXPECT_EQ(Start(*module, "daily", runwarden::kDaily, 0, 3600, L"", kNoFreeId), 0u);
  std::set<DWORD> listed;
  for (const Info& test : Tests(*module))
    listed.insert(test.id);
  EXPECT_EQ(listed, ids);
  // The saved schedules are each written once however many there are.
  EXPECT_EQ(SavedCount(), 255u);
  module->Shutdown();
  auto again = MakeModule();
  EXPECT_EQ(Tests(*again).size(), 255u);
}

// What users other than root may hold is bounded, each user and all of them together, also
// after a restart; root's starts find ids all the same.
TEST_F(RunwardenModuleTest, UsersOtherThanRoot_HoldBoundedNumbersOfTests) {
  constexpr HRESULT kBound = static_cast<HRESULT>(0x80070718);  // ERROR_NOT_ENOUGH_QUOTA
  auto as_user = [](uid_t uid, auto call) {
    platform::SetThreadToken(uid, uid, {});
    auto result = call();
    platform::ClearThreadToken();
    return result;
  };
  auto schedule = [&](CRunwardenModule& module, uid_t uid, HRESULT expected) {
    return as_user(
        uid, [&] { return Start(module, "daily", runwarden::kDaily, 0, 3600, L"", expected); });
  };
  std::vector<DWORD> first_users;
  {
    auto module = MakeModule();
    for (int i = 0; i < CRunwardenModule::kTestsPerUser; ++i)
      first_users.push_back(schedule(*module, 1001, S_OK));
    EXPECT_EQ(schedule(*module, 1001, kBound), 0u);
    // Three more users fill what users may hold together; a fifth gets nothing.
    for (uid_t uid : {1002u, 1003u, 1004u}) {
      for (int i = 0; i < CRunwardenModule::kTestsPerUser; ++i)
        schedule(*module, uid, S_OK);
    }
    EXPECT_EQ(schedule(*module, 1005, kBound), 0u);
    EXPECT_NE(Start(*module, "daily", runwarden::kDaily, 0, 3600), 0u) << "root found no id";
    module->Shutdown();
  }
  auto again = MakeModule();
  EXPECT_EQ(Tests(*again).size(), 4u * CRunwardenModule::kTestsPerUser + 1);
  EXPECT_EQ(schedule(*again, 1001, kBound), 0u);
  EXPECT_EQ(schedule(*again, 1005, kBound), 0u);
  // A test a user no longer holds leaves room for another.
  EXPECT_FALSE(again->StopTest(first_users[0]));
  EXPECT_NE(schedule(*again, 1005, S_OK), 0u);
}

TEST_F(RunwardenModuleTest, StartTest_RefusesWhatCanNeverRun) {
  auto module = MakeModule();
  struct Case {
    DWORD mode, day, time;
  };
  const Case cases[] = {{5, 0, 0},
                        {runwarden::kDaily, 0, 86400},
                        {runwarden::kWeekly, 7, 0},
                        {runwarden::kMonthly, 0, 0},
                        {runwarden::kMonthly, 32, 0}};
  for (const Case& c : cases)
    Start(*module, "refused", c.mode, c.day, c.time, L"", E_INVALIDARG);
  DWORD id = 0;
  EXPECT_EQ(module->StartTest(L"../Fake", L"", runwarden::kDaily, 0, 0, &id), E_INVALIDARG);
  EXPECT_TRUE(Tests(*module).empty());
  EXPECT_FALSE(std::filesystem::exists(LogPath("refused")));
}

TEST_F(RunwardenModuleTest, ImmediateTest_LeavesTheListWhenItsProgramEnds) {
  auto module = MakeModule();
  DWORD id = Start(*module, "now", runwarden::kImmediately, 0, 0, L"--end-after=1");
  std::vector<Info> tests = Tests(*module);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].id, id);
  EXPECT_EQ(tests[0].name, L"Fake");
  EXPECT_EQ(tests[0].start_time.size(), 25u);
  module->HandleClients();
  ASSERT_TRUE(WaitEnded(*module));
  EXPECT_TRUE(Tests(*module).empty());
  EXPECT_EQ(module->server().GetClientCount(), 0);
  // Its single tests are settled as those of a run nobody stopped, with what the service knows
  // of the run (the program's name: there is no tool information here).
  EXPECT_EQ(store_->ended, std::vector<DWORD>{id});
  EXPECT_EQ(store_->ended_how, std::vector<runwarden::RunEnd>{runwarden::RunEnd::kUnexpected});
  ASSERT_EQ(store_->ended_runs.size(), 1u);
  EXPECT_EQ(store_->ended_runs[0].test_name, "Fake");
  EXPECT_EQ(store_->ended_runs[0].command_line, platform::WideToUtf8(LogArg("now")) + " --end-after=1");
  EXPECT_EQ(store_->ended_runs[0].started, kMonday);
}

// The records of a run that ended, or could not start, while the repository took none (a full
// disk) are written at the polls after it takes them again, once each; a cleanup drops them
// with the earlier runs' records.
TEST_F(RunwardenModuleTest, RecordsThatCannotBeWritten_AreWrittenOnceTheyCan) {
  auto module = MakeModule();
  store_->full = true;
  const DWORD id = Start(*module, "now", runwarden::kImmediately, 0, 0, L"--end-after=1");
  module->HandleClients();
  ASSERT_TRUE(WaitEnded(*module));
  DWORD missing = 0;
  EXPECT_EQ(module->StartTest(L"Missing", L"", runwarden::kImmediately, 0, 0, &missing),
            E_INVALIDARG);
  module->HandleClients();
  EXPECT_TRUE(store_->ended.empty());
  EXPECT_TRUE(store_->unstarted.empty());
  store_->full = false;
  module->HandleClients();
  EXPECT_EQ(store_->ended, std::vector<DWORD>{id});
  EXPECT_EQ(store_->ended_how, std::vector<runwarden::RunEnd>{runwarden::RunEnd::kUnexpected});
  ASSERT_EQ(store_->unstarted.size(), 1u);
  EXPECT_EQ(store_->unstarted[0].client_id, missing);
  module->HandleClients();
  EXPECT_EQ(store_->ended.size(), 1u) << "written twice";

  store_->full = true;
  Start(*module, "again", runwarden::kImmediately, 0, 0, L"--end-after=1");
  module->HandleClients();
  ASSERT_TRUE(WaitEnded(*module));
  store_->full = false;
  store_->instances["CKWO_SingleTest"] = {2};
  module->Cleanup();  // the instances go; the counters have no key here
  module->HandleClients();
  EXPECT_EQ(store_->ended.size(), 1u) << "an earlier run's record after the cleanup";
}

// The pass over the rows an earlier service left that could not be written (a full disk) is
// made again at the polls until it gets through, once; the rows of the programs the service
// runs meanwhile are left to them.
TEST_F(RunwardenModuleTest, StalePassThatCannotBeWritten_IsMadeAgainUntilItGetsThrough) {
  store_->full = true;
  auto module = MakeModule();
  runwarden::ServiceLoop loop;
  module->GlobalInit(loop);
  const DWORD own = Start(*module, "own", runwarden::kImmediately);
  module->HandleClients();
  EXPECT_EQ(store_->mark_calls, 0);
  store_->full = false;
  module->HandleClients();
  EXPECT_EQ(store_->mark_calls, 1);
  ASSERT_TRUE(store_->orphan);
  EXPECT_FALSE(store_->orphan(own)) << "the rows of a program of its own";
  EXPECT_TRUE(store_->orphan(0x7700)) << "an earlier service's";
  module->HandleClients();
  EXPECT_EQ(store_->mark_calls, 1) << "made again after it got through";
  module->Shutdown();
}

TEST_F(RunwardenModuleTest, StopTest_RunningImmediateTestLeavesWhenItAnswersStopped) {
  auto module = MakeModule();
  DWORD id = Start(*module, "stop", runwarden::kImmediately);
  EXPECT_TRUE(module->StopTest(id));
  // The stop reaches the program at once, not at the next poll.
  EXPECT_EQ(Commands("stop"), (std::vector<int>{0, 3}));
  module->HandleClients();
  EXPECT_EQ(Commands("stop"), (std::vector<int>{0, 3}));
  ASSERT_TRUE(WaitEnded(*module));
  EXPECT_TRUE(Tests(*module).empty());
  EXPECT_EQ(store_->ended_how, std::vector<runwarden::RunEnd>{runwarden::RunEnd::kAfterStop});
}

// The end of the service stops its tests. A stop somebody asked for leaves runs the user
// stopped; one nobody asked for (the service lost its service manager) leaves runs that ended
// unexpectedly, as those of a killed service.
TEST_F(RunwardenModuleTest, Shutdown_RunsItStopsEndAsItsStopWasAskedFor) {
  struct Case {
    bool asked;
    runwarden::RunEnd how;
  };
  for (const Case& c : {Case{true, runwarden::RunEnd::kAfterStop},
                        Case{false, runwarden::RunEnd::kStopUnrequested}}) {
    SCOPED_TRACE(c.asked);
    store_->ended_how.clear();
    auto module = MakeModule();
    const std::string log = c.asked ? "asked" : "unasked";
    Start(*module, log, runwarden::kImmediately);
    module->Shutdown(c.asked);
    EXPECT_EQ(Commands(log), (std::vector<int>{0, 3})) << "not stopped";
    EXPECT_EQ(store_->ended_how, std::vector<runwarden::RunEnd>{c.how});
  }
}

TEST_F(RunwardenModuleTest, StopTest_ScheduledTestNotRunningIsRemovedForGood) {
  {
    auto module = MakeModule();
    DWORD id = Start(*module, "daily", runwarden::kDaily, 0, 3600);
    EXPECT_EQ(SavedCount(), 1u);
    EXPECT_FALSE(module->StopTest(id));
    EXPECT_TRUE(Tests(*module).empty());
    // The list is empty now; the saved tests are not read again.
    module->HandleClients();
    EXPECT_TRUE(Tests(*module).empty());
    EXPECT_EQ(SavedCount(), 0u);
  }
  auto restarted = MakeModule();
  EXPECT_TRUE(Tests(*restarted).empty());
}

TEST_F(RunwardenModuleTest, PauseAndResume_GoToConnectedProgramsOnly) {
  auto module = MakeModule();
  DWORD id = Start(*module, "pause", runwarden::kImmediately);
  // Each command is sent at once, ahead of the poll.
  EXPECT_TRUE(module->PauseTest(id));
  EXPECT_EQ(Commands("pause"), (std::vector<int>{0, 1}));
  module->HandleClients();
  EXPECT_TRUE(module->ResumeTest(id));
  EXPECT_EQ(Commands("pause"), (std::vector<int>{0, 1, 4, 2}));
  module->HandleClients();
  EXPECT_EQ(Commands("pause"), (std::vector<int>{0, 1, 4, 2, 4}));
  EXPECT_FALSE(module->PauseTest(0x4200));
  EXPECT_FALSE(module->ResumeTest(0x4200));
}

TEST_F(RunwardenModuleTest, DailyTest_StartedByTheFirstCheckAfterItsTimeEveryDayWithItsId) {
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  clock_->Set(LocalMonday(3600 - 20));
  auto module = MakeModule();
  DWORD id = Start(*module, "daily", runwarden::kDaily, 0, 3600, L"--end-after=1");
  std::wstring scheduled_at = Tests(*module)[0].start_time;

  clock_->Set(LocalMonday(3600 - 1));
  module->SchedulerEvent();
  EXPECT_FALSE(module->server().IsClient(id));
  clock_->Set(LocalMonday(3600 + 25));
  module->SchedulerEvent();
  EXPECT_TRUE(module->server().IsClient(id));
  std::vector<Info> tests = Tests(*module);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].id, id);
  EXPECT_NE(tests[0].start_time, scheduled_at);
  EXPECT_EQ(tests[0].start_time, L"20250602010025.000000+120");

  // The run ends; the daily test stays for the next day.
  module->HandleClients();
  EXPECT_FALSE(module->server().IsClient(id));
  EXPECT_EQ(Tests(*module).size(), 1u);
  clock_->Set(LocalMonday(3600 + 55));
  module->SchedulerEvent();
  EXPECT_FALSE(module->server().IsClient(id));
  clock_->Set(LocalMonday(86400 + 3600 + 5));
  module->SchedulerEvent();
  EXPECT_TRUE(module->server().IsClient(id));
  EXPECT_EQ(Tests(*module)[0].start_time, L"20250603010005.000000+120");
}

TEST_F(RunwardenModuleTest, DueTestStillRunning_IsNotStartedASecondTime) {
  ScopedTimeZone zone("UTC0");
  clock_->Set(kMonday);
  auto module = MakeModule();
  DWORD id = Start(*module, "busy", runwarden::kDaily, 0, 60);
  clock_->Set(kMonday + 61);
  module->SchedulerEvent();
  ASSERT_TRUE(module->server().IsClient(id));
  clock_->Set(kMonday + 86400 + 61);
  module->SchedulerEvent();
  std::vector<std::string> lines = LogLines("busy");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "connected"), 1);
}

TEST_F(RunwardenModuleTest, StopTest_RunningDailyTestIsStoppedAndUnscheduled) {
  ScopedTimeZone zone("UTC0");
  clock_->Set(kMonday);
  auto module = MakeModule();
  DWORD id = Start(*module, "daily", runwarden::kDaily, 0, 10);
  clock_->Set(kMonday + 20);
  module->SchedulerEvent();
  ASSERT_TRUE(module->server().IsClient(id));
  EXPECT_TRUE(module->StopTest(id));
  EXPECT_TRUE(Tests(*module).empty());
  module->HandleClients();
  EXPECT_EQ(Commands("daily"), (std::vector<int>{0, 3}));
}

TEST_F(RunwardenModuleTest, Tools_StartedBeforeTheFirstTestAndStoppedLastToFirstAfterIt) {
  WriteTools({{"Fake", platform::WideToUtf8(LogArg("tools")) + " --tag=A"},
              {"Fake", platform::WideToUtf8(LogArg("tools")) + " --tag=B"}});
  auto module = MakeModule();
  EXPECT_TRUE(module->HandleToolsInstances(5));
  EXPECT_EQ(module->server().GetClientCount(), 2);
  // Started and running: a second start leaves them alone.
  EXPECT_TRUE(module->HandleToolsInstances(5));
  EXPECT_EQ(module->server().GetClientCount(), 2);
  DWORD id = Start(*module, "test", runwarden::kImmediately, 0, 0, L"--end-after=1");
  EXPECT_EQ(module->server().GetClientCount(), 3);

  ASSERT_TRUE(WaitFor([&] {
    module->HandleClients();
    return module->server().GetClientCount() == 0 && module->server().GetLeavingCount() == 0;
  }));
  EXPECT_FALSE(module->server().IsClient(id));
  EXPECT_EQ(clock_->sleeps(), std::vector<DWORD>{2000});
  std::vector<std::string> starts, stops;
  for (const std::string& line : LogLines("tools")) {
    if (line.find(" cmd 0 ") != std::string::npos)
      starts.push_back(line.substr(0, 1));
    if (line.find(" cmd 3 ") != std::string::npos)
      stops.push_back(line.substr(0, 1));
  }
  ASSERT_EQ(starts.size(), 2u);
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_EQ(stops[0], starts[1]);
  EXPECT_EQ(stops[1], starts[0]);
}

TEST_F(RunwardenModuleTest, Tools_WithoutToolsStartSucceedsAndStopFails) {
  auto module = MakeModule();
  EXPECT_TRUE(module->HandleToolsInstances(5));
  EXPECT_FALSE(module->HandleToolsInstances(3));
  EXPECT_FALSE(module->HandleToolsInstances(1));
  EXPECT_FALSE(module->HandleToolsInstances(4));
}

// A start of the tools stops at the first tool that cannot be started, and says whether the
// last one it handled started.
TEST_F(RunwardenModuleTest, Tools_StartStopsAtTheFirstToolThatFails) {
  // The list holds the tools in the reverse of their saved order: "Missing" comes first here.
  WriteTools({{"Fake", platform::WideToUtf8(LogArg("after"))}, {"Missing", ""}});
  auto module = MakeModule();
  EXPECT_FALSE(module->HandleToolsInstances(5));
  EXPECT_EQ(module->server().GetClientCount(), 0) << "a tool after the failing one was started";
  EXPECT_TRUE(Commands("after").empty());

  WriteTools({{"Missing", ""}, {"Fake", platform::WideToUtf8(LogArg("before"))}});
  auto second = MakeModule();
  EXPECT_FALSE(second->HandleToolsInstances(5)) << "the last tool handled failed";
  EXPECT_EQ(Commands("before"), std::vector<int>{0});
}

// A tool program that has gone (it ended or crashed) is passed over by every walk of the tools:
// a stop or resume that ended at it would leave the other tools running or paused after the
// tests, and a start would run a second program of a running tool under its id, which nothing
// stops then.
TEST_F(RunwardenModuleTest, Tools_OneThatHasGone_LeavesTheOthersHandled) {
  struct Case {
    const char* name;
    bool gone_first_saved;  // the gone tool is saved first (the last of the list), else last
    std::vector<int> commands;
    std::vector<int> expected;  // the other tool's commands after them, its start included
  };
  const Case cases[] = {
      {"stop from the last to the first", true, {3}, {0, 3}},
      {"pause and resume from the first", false, {1, 2}, {0, 1, 2}},
      {"start", false, {5}, {0}},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = "other" + std::to_string(index++);
    const std::pair<std::string, std::string> gone{"Fake", "--die-after=1"};
    const std::pair<std::string, std::string> other{"Fake", platform::WideToUtf8(LogArg(log))};
    WriteTools(c.gone_first_saved ? std::vector{gone, other} : std::vector{other, gone});
    auto module = MakeModule();
    ASSERT_TRUE(module->HandleToolsInstances(5));
    ASSERT_TRUE(WaitFor([&] {
      module->HandleClients();
      return module->server().GetClientCount() == 1 && module->server().GetLeavingCount() == 0;
    })) << "the tool did not go";
    for (int command : c.commands) {
      EXPECT_TRUE(module->HandleToolsInstances(command)) << command;
      module->HandleClients();
    }
    const std::vector<int> seen = Commands(log);
    // Its polls in between are not counted.
    std::vector<int> sent;
    for (int command : seen) {
      if (command != 4)
        sent.push_back(command);
    }
    EXPECT_EQ(sent, c.expected);
    module->Shutdown();
  }
}

TEST_F(RunwardenModuleTest, Tools_StoppedAlsoWhenTheTestDiesWithoutAnAnswer) {
  WriteTools({{"Fake", platform::WideToUtf8(LogArg("tool"))}});
  auto module = MakeModule();
  ASSERT_TRUE(module->HandleToolsInstances(5));
  DWORD id = Start(*module, "dies", runwarden::kImmediately, 0, 0, L"--die-after=1");
  ASSERT_TRUE(WaitFor([&] {
    module->HandleClients();
    return module->server().GetClientCount() == 0 && module->server().GetLeavingCount() == 0;
  }));
  EXPECT_EQ(Commands("tool").back(), 3);
  EXPECT_EQ(store_->ended, std::vector<DWORD>{id}) << "its single tests are ended";
  EXPECT_EQ(store_->ended_how, std::vector<runwarden::RunEnd>{runwarden::RunEnd::kUnexpected});
}

TEST_F(RunwardenModuleTest, Persistence_OrderlyShutdownKeepsTheScheduledTestsOnly) {
  DWORD daily = 0;
  {
    auto module = MakeModule();
    daily = Start(*module, "daily", runwarden::kDaily, 0, 3600);
    Start(*module, "now", runwarden::kImmediately);
    module->Shutdown();
  }
  EXPECT_EQ(SavedCount(), 1u);
  Key tests;
  std::vector<std::string> sub_keys;
  ASSERT_EQ(machine_.Open(kTestsKey, KEY_READ, tests), ERROR_SUCCESS);
  ASSERT_EQ(tests.SubKeyNames(sub_keys), ERROR_SUCCESS);
  EXPECT_EQ(sub_keys, std::vector<std::string>{"0"});

  auto restarted = MakeModule();
  std::vector<Info> loaded = Tests(*restarted);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, daily);
  EXPECT_EQ(loaded[0].mode, static_cast<DWORD>(runwarden::kDaily));
  EXPECT_GE(restarted->LastId(), daily >> 8);
}

TEST_F(RunwardenModuleTest, Persistence_ScheduleSurvivesACrash) {
  DWORD id = 0;
  {
    auto module = MakeModule();
    id = Start(*module, "weekly", runwarden::kWeekly, 3, 7200);
    // No Shutdown: the process ends without its orderly steps.
  }
  auto restarted = MakeModule();
  std::vector<Info> loaded = Tests(*restarted);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0].id, id);
}

TEST_F(RunwardenModuleTest, Persistence_SavedTestsComeBackInReverseOrder) {
  {
    auto module = MakeModule();
    DWORD id = 0;
    ASSERT_EQ(module->StartTest(L"A", L"", runwarden::kDaily, 0, 10, &id), S_OK);
    ASSERT_EQ(module->StartTest(L"B", L"", runwarden::kDaily, 0, 20, &id), S_OK);
    module->Shutdown();
  }
  auto restarted = MakeModule();
  std::vector<Info> loaded = Tests(*restarted);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0].name, L"B");
  EXPECT_EQ(loaded[1].name, L"A");
}

TEST_F(RunwardenModuleTest, Persistence_SavedTestsThatCannotRunAreSkipped) {
  Key tests;
  ASSERT_EQ(machine_.Create(kTestsKey, KEY_ALL_ACCESS, tests), ERROR_SUCCESS);
  struct Saved {
    const char* name;
    DWORD mode, day, time, id;
  };
  const Saved saved[] = {{"Fake", runwarden::kDaily, 0, 100, 0x0500},
                         {"../Evil", runwarden::kDaily, 0, 100, 0x0600},
                         {"Fake", runwarden::kImmediately, 0, 0, 0x0700},
                         {"Fake", runwarden::kWeekly, 9, 0, 0x0800},
                         {"Fake", runwarden::kDaily, 0, 100, 0x0500}};
  for (size_t i = 0; i < std::size(saved); ++i) {
    Key key;
    ASSERT_EQ(tests.Create(std::to_string(i), KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    key.SetString("Name", saved[i].name);
    key.SetDword("Mode", saved[i].mode);
    key.SetDword("Day", saved[i].day);
    key.SetDword("Time", saved[i].time);
    key.SetDword("ClientId", saved[i].id);
  }
  tests.SetDword("Count", static_cast<DWORD>(std::size(saved)));
  auto module = MakeModule();
  std::vector<Info> loaded = Tests(*module);
  ASSERT_EQ(loaded.size(), 2u);
  // Two saved tests with one id: the second loaded gets an id of its own.
  EXPECT_NE(loaded[0].id, loaded[1].id);
}

TEST_F(RunwardenModuleTest, OnceTestWhoseTimePassedWhileStopped_StaysUntilStopTest) {
  ScopedTimeZone zone("UTC0");
  DWORD id = 0;
  {
    clock_->Set(kMonday);
    auto module = MakeModule();
    id = Start(*module, "once", runwarden::kOnce, 0, static_cast<DWORD>(kMonday + 100));
  }
  clock_->Set(kMonday + 1000);
  auto restarted = MakeModule();
  clock_->Set(kMonday + 1030);
  restarted->SchedulerEvent();
  EXPECT_FALSE(restarted->server().IsClient(id));
  ASSERT_EQ(Tests(*restarted).size(), 1u);
  EXPECT_FALSE(restarted->StopTest(id));
  EXPECT_TRUE(Tests(*restarted).empty());
}

TEST_F(RunwardenModuleTest, OnceTest_StartedAtItsTimeAndGoneWhenItEnds) {
  ScopedTimeZone zone("UTC0");
  clock_->Set(kMonday);
  auto module = MakeModule();
  DWORD id = Start(*module, "once", runwarden::kOnce, 0, static_cast<DWORD>(kMonday + 100),
                   L"--end-after=1");
  clock_->Set(kMonday + 110);
  module->SchedulerEvent();
  ASSERT_TRUE(module->server().IsClient(id));
  module->HandleClients();
  ASSERT_TRUE(WaitEnded(*module));
  EXPECT_TRUE(Tests(*module).empty());
  EXPECT_EQ(SavedCount(), 0u);
}

TEST_F(RunwardenModuleTest, Cleanup_FailsOnAnEmptyRepositoryAndSucceedsWithOneInstance) {
  Key param;
  ASSERT_EQ(machine_.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param),
            ERROR_SUCCESS);
  param.SetDword("CCKwo_SingleTestResultInstances", 7);
  param.SetDword("CCKwo_SingleTestErrorInstances", 9);
  auto module = MakeModule();
  EXPECT_FALSE(module->Cleanup());
  store_->instances["CKWO_SingleTestError"] = {0};
  EXPECT_TRUE(module->Cleanup());
  DWORD results = 1, errors = 1;
  param.GetDword("CCKwo_SingleTestResultInstances", results);
  param.GetDword("CCKwo_SingleTestErrorInstances", errors);
  EXPECT_EQ(results, 0u);
  EXPECT_EQ(errors, 0u);
  EXPECT_TRUE(store_->instances["CKWO_SingleTestError"].empty());
}

TEST_F(RunwardenModuleTest, Cleanup_FailsWithoutTheCounterKey) {
  auto module = MakeModule();
  store_->instances["CKWO_SingleTest"] = {1};
  EXPECT_FALSE(module->Cleanup());
}

// A service started after another one ended (a crash, a kill) gives none of the ids under which
// that one's single tests are kept to a program of its own: its records would take them over.
TEST_F(RunwardenModuleTest, ClientIds_ThoseOfAnEarlierServicesRecordsAreNotGivenOut) {
  struct Case {
    std::set<DWORD> recorded;
    DWORD first;
  } const cases[] = {{{}, 0x0100}, {{0x0100, 0x0300}, 0x0400}, {{0xFE00, 0xFF00, 0x0100}, 0x0200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    store_->recorded_ids = c.recorded;
    auto module = MakeModule();
    runwarden::ServiceLoop loop;
    module->GlobalInit(loop);
    const DWORD id = Start(*module, "fresh", runwarden::kImmediately);
    EXPECT_EQ(id, c.first);
    EXPECT_EQ(c.recorded.count(id), 0u);
    module->Shutdown();
  }
}

TEST_F(RunwardenModuleTest, GlobalInit_MarksStaleSingleTestsAndSetsBothTimers) {
  store_->instances["CKWO_SingleTest"] = {1, 2, 3, 5, 6};
  auto module = MakeModule();
  runwarden::ServiceLoop loop;
  module->GlobalInit(loop);
  EXPECT_EQ(store_->mark_calls, 1);
  EXPECT_EQ(store_->instances["CKWO_SingleTest"], (std::vector<int>{5, 5, 5, 5, 6}));
  // The timer ids 1, 2 and 3 are taken; killing them works once.
  EXPECT_TRUE(loop.KillTimer(1));
  EXPECT_TRUE(loop.KillTimer(2));
  EXPECT_TRUE(loop.KillTimer(3));
  module->Shutdown();
}

TEST_F(RunwardenModuleTest, HistoryFile_HiddenWhileATestRunsAndBackAfterwards) {
  std::filesystem::path data = machine_root() / "keelwatch";
  std::filesystem::create_directories(data);
  { std::ofstream(data / "MeHist.dat") << "history"; }
  Key uuid, setup, files;
  ASSERT_EQ(machine_.Create(
                "SYSTEM\\CurrentControlSet\\Control\\UUID\\C3681B60-0D26-11D3-8319-00A0C9B61E25",
                KEY_ALL_ACCESS, uuid),
            ERROR_SUCCESS);
  uuid.SetString("Keelwatch", "SOFTWARE\\Keelwatch");
  ASSERT_EQ(machine_.Create("SOFTWARE\\Keelwatch\\Setup", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
  setup.SetString("DataRoot", data.string());
  ASSERT_EQ(machine_.Create("SOFTWARE\\Keelwatch\\DATA", KEY_ALL_ACCESS, files), ERROR_SUCCESS);
  files.SetString("FileMeHist", "MeHist.dat");

  auto module = MakeModule();
  Start(*module, "now", runwarden::kImmediately, 0, 0, L"--end-after=1");
  EXPECT_FALSE(std::filesystem::exists(data / "MeHist.dat"));
  EXPECT_TRUE(std::filesystem::exists(data / "MeHist.dat.tmp"));
  // The software writes a new file meanwhile; it goes when the old one comes back.
  { std::ofstream(data / "MeHist.dat") << "during the test"; }
  module->HandleClients();
  ASSERT_TRUE(WaitEnded(*module));
  EXPECT_FALSE(std::filesystem::exists(data / "MeHist.dat.tmp"));
  std::ifstream back(data / "MeHist.dat");
  std::string text;
  std::getline(back, text);
  EXPECT_EQ(text, "history");
}

}  // namespace
}  // namespace runwarden_test
