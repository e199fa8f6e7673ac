// The suite runner and its WMI client of the test manager class against a real wmid, whose
// provider host serves CKWO_TestManager with a stand-in provider: starts with their command
// lines and modes, the serial wait for a test to leave, commands by ID, and quoted names.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "handlers/CCKwo_TestSuite.h"
#include "handlers/RunRecords.h"
#include "handlers/TestManagerClient.h"
#include "handlers_testing/FakeTestManagerProvider.h"
#include "handlers_testing/HandlerTest.h"
#include "platform/registry.h"

namespace {

using handlers::testing::HandlerTest;

// The runner and its WMI client against a real wmid whose provider host serves CKWO_TestManager
// with the stand-in provider; what the provider was asked is read back from the registry.
class TestManagerThroughWmiTest : public HandlerTest {
 protected:
  // ToolA has no Exe and is started under its Toolname, while ToolB's Exe supplies a name with
  // both kinds of quote. Both suites list the same tools, so only their Type differs. Files and
  // provider registration are in place before wmid starts.
  void SetUp() override {
    HandlerTest::SetUp();
    WriteConfig("ToolInfo.xml", R"(<ToolInfos><TestArea>
      <ToolInfo Toolname="ToolA" TestName="TestA">
        <CallInfo><Call Level="Global" CmdArgs="-a" Mode="0"/><Call Level="Quick" CmdArgs="-q"/></CallInfo>
      </ToolInfo>
      <ToolInfo Toolname="ToolB" TestName="TestB" Exe="It's &quot;B&quot;">
        <CallInfo><Call Level="Global" CmdArgs="-b" Mode="2"/><Call Level="Quick" CmdArgs="-q"/></CallInfo>
      </ToolInfo></TestArea></ToolInfos>)");
    WriteConfig("TestSuites/Suite.xml", R"(<Suites>
      <TestSuite Name="Serial" Type="SERIAL">
        <Tool Toolname="ToolA" Level="Quick" Selected="True"/>
        <Tool Toolname="ToolB" Level="Quick" Selected="True"/>
      </TestSuite>
      <TestSuite Name="Parallel" Type="PARALLEL">
        <Tool Toolname="ToolA" Level="Quick" Selected="True"/>
        <Tool Toolname="ToolB" Level="Quick" Selected="True"/>
      </TestSuite></Suites>)");
    RegisterFakeTestManagerProvider();
    StartWmi();
  }

  struct Start {
    std::string test_name, command_line, mode, suite;
    DWORD id = 0;
  };
  // Takes a snapshot by reading the subkeys Starts\0, Starts\1 and so on up to the first gap, so
  // it depends on numbers without holes. Where a start may still be on its way, the tests poll
  // this with WaitFor.
  std::vector<Start> Starts() {
    std::vector<Start> starts;
    for (int n = 0;; ++n) {
      platform::registry::Key root, key;
      platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root);
      if (root.Open(std::string(handlers::testing::kFakeTestManagerKey) + "\\Starts\\" +
                        std::to_string(n),
                    KEY_READ, key) != ERROR_SUCCESS) {
        return starts;
      }
      // Complete is read before the other values, so that a half-written entry ends the list
      // instead of being returned with missing fields; a later call picks it up.
      DWORD complete = 0;
      if (key.GetDword("Complete", complete) != ERROR_SUCCESS || complete == 0)
        return starts;  // still being written
      Start s;
      key.GetString("TestName", s.test_name);
      key.GetString("CommandLine", s.command_line);
      key.GetString("Mode", s.mode);
      key.GetString("TestSuite", s.suite);
      key.GetDword("ID", s.id);
      starts.push_back(s);
    }
  }
  // Numbered like Starts but without a Complete mark, so it is to be read once the runner's
  // command call has returned, as both callers do.
  std::vector<std::pair<std::string, DWORD>> Commands() {
    std::vector<std::pair<std::string, DWORD>> commands;
    for (int n = 0;; ++n) {
      platform::registry::Key root, key;
      platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root);
      if (root.Open(std::string(handlers::testing::kFakeTestManagerKey) + "\\Commands\\" +
                        std::to_string(n),
                    KEY_READ, key) != ERROR_SUCCESS) {
        return commands;
      }
      std::pair<std::string, DWORD> c;
      key.GetString("Method", c.first);
      key.GetDword("ID", c.second);
      commands.push_back(c);
    }
  }
  // Stays 0 when the key or its value is not there yet.
  DWORD Cleanups() {
    platform::registry::Key root, key;
    platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root);
    DWORD count = 0;
    if (root.Open(handlers::testing::kFakeTestManagerKey, KEY_READ, key) == ERROR_SUCCESS)
      key.GetDword("Cleanups", count);
    return count;
  }
  // The test ends: it leaves the test manager's list.
  static void Leave(DWORD id) {
    platform::registry::Key root, tests;
    platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root);
    // A failed ASSERT here ends only this helper, not the calling test, though the test is still
    // marked as failed.
    ASSERT_EQ(root.Open(std::string(handlers::testing::kFakeTestManagerKey) + "\\Tests",
                        KEY_ALL_ACCESS, tests),
              ERROR_SUCCESS);
    ASSERT_EQ(tests.DeleteKey(std::to_string(id)), ERROR_SUCCESS);
  }
};

TEST_F(TestManagerThroughWmiTest, SerialRun_StartsThroughTheClassAndWaitsForTheTestToLeave) {
  CCKwo_TestSuite runner(nullptr, 20);
  ASSERT_TRUE(runner.RunSuite("Suite.xml", "Serial"));
  EXPECT_EQ(Cleanups(), 1u);
  ASSERT_TRUE(WaitFor([&] { return Starts().size() == 1; }));
  // Gives the runner time to make the second start too early; without the pause, finding one start
  // would prove nothing about the waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(Starts().size(), 1u);
  const Start first = Starts()[0];
  EXPECT_EQ(first.test_name, "ToolA");
  // Global's -a and Quick's -q joined. The mode 0 comes from the Global call, since Quick has
  // none.
  EXPECT_EQ(first.command_line, "-a -q");
  EXPECT_EQ(first.mode, "0");
  // Marked as a tool of the running suite, so that the test manager keeps the earlier results.
  EXPECT_EQ(first.suite, "Serial");
  ASSERT_NE(first.id, 0u);
  EXPECT_TRUE(runner.IsRunning());
  Leave(first.id);
  ASSERT_TRUE(WaitFor([&] { return Starts().size() == 2; }));
  const Start second = Starts()[1];
  EXPECT_EQ(second.test_name, "It's \"B\"");
  EXPECT_EQ(second.mode, "2");
  EXPECT_EQ(second.suite, "Serial");
  EXPECT_TRUE(runner.PauseTests());
  EXPECT_TRUE(runner.StopTests());
  // Only the test now running is addressed: the first one has left, so no command carries its ID.
  EXPECT_EQ(Commands(), (std::vector<std::pair<std::string, DWORD>>{{"Pause", second.id},
                                                                    {"Stop", second.id}}));
  EXPECT_TRUE(WaitFor([&] { return !runner.IsRunning(); }));
  EXPECT_EQ(Starts().size(), 2u);
}

TEST_F(TestManagerThroughWmiTest, ParallelRun_FollowsItsTestsByTheirIds) {
  // ToolA's start fails, so one of the two parallel tests gets no ID and the run rests on ToolB
  // alone.
  SetString(handlers::testing::kFakeTestManagerKey, "FailStartsOf", "ToolA");
  CCKwo_TestSuite runner(nullptr, 20);
  ASSERT_TRUE(runner.RunSuite("Suite.xml", "Parallel"));
  // No waiting here, unlike in the serial run: both starts have been made by the time RunSuite
  // returns.
  const auto starts = Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].id, 0u);
  ASSERT_NE(starts[1].id, 0u);
  EXPECT_TRUE(runner.IsRunning());
  EXPECT_TRUE(runner.IsTestManaged("It's \"B\""));
  // Quoted as a whole, this is just a name that no test has. Were its quote to end the literal,
  // the rest would turn into a condition matching other names.
  EXPECT_FALSE(runner.IsTestManaged("It's \"B\"' OR TestName <> '"));
  EXPECT_TRUE(runner.StopTests());
  EXPECT_EQ(Commands(), (std::vector<std::pair<std::string, DWORD>>{{"Stop", starts[1].id}}));
  EXPECT_FALSE(runner.IsRunning());
}

TEST_F(TestManagerThroughWmiTest, Client_FindsManagedTestsByQuotedName) {
  auto client = handlers::MakeWmiTestManagerClient();
  DWORD a = 0, b = 0, c = 0;
  ASSERT_EQ(client->Start("S", "Dravik", "-x", "0", &a), S_OK);
  ASSERT_EQ(client->Start("S", "It's \"x\"", "", "0", &b), S_OK);
  ASSERT_EQ(client->Start("S", "Dravik", "-y", "1", &c), S_OK);
  struct Case {
    const char* name;
    std::vector<DWORD> ids;
  } const cases[] = {
      {"Dravik", {a, c}},
      {"It's \"x\"", {b}},
      {"x' OR TestName <> '", {}},
      {"Missing", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // The preset 12345 has to be gone afterwards, also where no test matches: FindTests replaces
    // the list instead of adding to it.
    std::vector<DWORD> ids{12345};
    ASSERT_EQ(client->FindTests(k.name, &ids), S_OK);
    // The order of the answer is left open, so it is sorted; {a, c} then matches only if the later
    // start has the higher ID.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, k.ids);
  }
  bool managed = false;
  EXPECT_EQ(client->IsManaged(b, &managed), S_OK);
  EXPECT_TRUE(managed);
  Leave(b);
  // managed is still true from the call before, so false must have been written. A test that has
  // left is an ordinary answer with S_OK, not a failure.
  EXPECT_EQ(client->IsManaged(b, &managed), S_OK);
  EXPECT_FALSE(managed);
  EXPECT_EQ(client->Cleanup(), S_OK);
  EXPECT_EQ(Cleanups(), 1u);
}

// What the test manager lists under an id, which the run compares with the tool it started, and
// whether the system recorded the single tests of an id and finished them.
TEST_F(TestManagerThroughWmiTest, Client_ListsTheTestUnderItsIdAndReadsItsRecords) {
  auto client = handlers::MakeWmiTestManagerClient();
  DWORD id = 0;
  ASSERT_EQ(client->Start("S", "It's \"x\"", "-x 'y'", "2", &id), S_OK);
  std::vector<handlers::ListedTest> listed;
  ASSERT_EQ(client->Listed(id, &listed), S_OK);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].test_name, "It's \"x\"");
  EXPECT_EQ(listed[0].command_line, "-x 'y'");
  EXPECT_EQ(listed[0].mode, 2);
  Leave(id);
  // listed still holds the entry read above; an ID that has left succeeds and empties it.
  ASSERT_EQ(client->Listed(id, &listed), S_OK);
  EXPECT_TRUE(listed.empty());

  bool recorded = true, finished = true;
  EXPECT_EQ(client->HasRecord(0x300, &recorded), S_OK);
  EXPECT_FALSE(recorded);
  EXPECT_EQ(client->RunFinished(0x300, &finished), S_OK);
  EXPECT_FALSE(finished) << "a run without records finished";
  // 0x300 and 0x301 belong to the run 0x300, whose ID has a low byte of zero. 0x401 belongs to the
  // run 0x400 and, being in state 2, must not keep 0x300 from counting as finished.
  for (const auto& [test_id, state] : {std::pair<LONG, LONG>{0x300, 6}, {0x301, 6}, {0x401, 2}}) {
    handlers::testing::SeedTest test;
    test.id = test_id;
    test.state = state;
    ASSERT_NO_FATAL_FAILURE(Seed(test));
  }
  EXPECT_EQ(client->HasRecord(0x300, &recorded), S_OK);
  EXPECT_TRUE(recorded);
  EXPECT_EQ(client->RunFinished(0x300, &finished), S_OK);
  EXPECT_TRUE(finished);
  // A worker still runs.
  EXPECT_EQ(client->RunFinished(0x400, &finished), S_OK);
  EXPECT_FALSE(finished);
}

class WmiTestManagerClientTest : public HandlerTest {};

TEST_F(WmiTestManagerClientTest, WithoutItsProvider_CallsFailAndNoTestStarts) {
  StartWmi();
  auto client = handlers::MakeWmiTestManagerClient();
  // 77 here and the true below are presets that a failing call must overwrite with 0 and false, so
  // that a caller cannot mistake them for an answer.
  DWORD id = 77;
  EXPECT_TRUE(FAILED(client->Start("S", "Dravik", "-a -b", "0", &id)));
  EXPECT_EQ(id, 0u);
  EXPECT_TRUE(FAILED(client->Command(handlers::TestCommand::kStop, 0x100)));
  EXPECT_TRUE(FAILED(client->Cleanup()));
  bool managed = true;
  EXPECT_TRUE(FAILED(client->IsManaged(0x100, &managed)));
  EXPECT_FALSE(managed);

  CCKwo_TestSuite runner;
  EXPECT_EQ(runner.StartSoloTest("Dravik", "-a -b", "0"), 0u);
  EXPECT_FALSE(runner.CleanupViaTestManager());
}

// The mark of a run that the service's stop ended goes on that run's single tests that ended
// stopped, its workers' with them; finished and running ones, and other runs, keep theirs.
TEST_F(WmiTestManagerClientTest, MarkStoppedRun_MarksOnlyTheStoppedTestsOfThatRun) {
  StartWmi();
  // 0x2FF is the ID right below the run and 0x400 that of the next one. Both are stopped as well,
  // so a range that reaches one too far at either end would mark them.
  struct Row {
    LONG id;
    LONG state;
    bool marked;
  } const rows[] = {{0x300, 5, true},  {0x301, 5, true},  {0x302, 6, false},
                    {0x303, 2, false}, {0x400, 5, false}, {0x2FF, 5, false}};
  for (const Row& row : rows) {
    handlers::testing::SeedTest test;
    test.id = row.id;
    test.state = row.state;
    test.action = "as it ended";
    ASSERT_NO_FATAL_FAILURE(Seed(test));
  }
  auto client = handlers::MakeWmiTestManagerClient();
  EXPECT_EQ(client->MarkStoppedRun(0x300, handlers::kServiceStoppedText), S_OK);
  // A run ID must be nonzero with a low byte of zero; 0x301 names a worker and is refused.
  EXPECT_EQ(client->MarkStoppedRun(0, handlers::kServiceStoppedText), E_INVALIDARG);
  EXPECT_EQ(client->MarkStoppedRun(0x301, handlers::kServiceStoppedText), E_INVALIDARG);
  auto session = Open();
  ASSERT_TRUE(session);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.id);
    platform::wmi::Object test;
    ASSERT_EQ(session->GetObject("CKwo_SingleTest.ID=" + std::to_string(row.id), 0, &test),
              WBEM_S_NO_ERROR);
    ASSERT_TRUE(test.instance);
    const platform::wmi::Value* action = test.instance->Find("CurrentAction");
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(platform::wmi::ValueToText(*action),
              row.marked ? handlers::kServiceStoppedText : "as it ended");
    // The mark replaces the action text alone; the state stays as seeded.
    const platform::wmi::Value* state = test.instance->Find("State");
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(platform::wmi::ValueToText(*state), std::to_string(row.state));
  }
}

}  // namespace
