// The test list over seeded single-test instances in a real wmid: grouping by test name, the
// combined values of a group, and the walks over records and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "handlers/CCKwo_SuiteRunner.h"
#include "handlers/CCKwo_TestSuite.h"
#include "handlers_testing/HandlerTest.h"
#include "platform/wmi/status.h"

namespace {

using handlers::testing::HandlerTest;
using handlers::testing::SeedError;
using handlers::testing::SeedTest;

// Builds one result row for a seeded test. The default times are CIM datetimes whose suffix is the
// offset from UTC in minutes, so 10:00 with +060 is 09:00 UTC.
SeedTest::Result Result(LONG id, LONG test_result, std::vector<SeedError> errors = {},
                        std::string start = "20260101100000.000000+060",
                        std::string end = "20260101110000.000000+060") {
  SeedTest::Result r;
  r.id = id;
  r.test_result = test_result;
  r.errors = std::move(errors);
  r.start = std::move(start);
  r.end = std::move(end);
  return r;
}

class TestListTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    WriteConfig("ToolInfo.xml",
                "<ToolInfos><TestArea><ToolInfo Toolname='MemoryTest' TestName='MemTest'/>"
                "</TestArea></ToolInfos>");
    StartWmi();
  }

  // Finds the group of a name by walking the list.
  CCKwo_TestGroup* Group(CCKwo_TestList& list, const std::string& name) {
    // Rewinding first makes the search independent of where an earlier walk stopped. On a hit the
    // list stays on the group, which later calls of list.GetToolName() rely on; on a miss the walk
    // has run to its end.
    list.ResetGroupWalk();
    while (list.NextGroup()) {
      if (list.CurrentGroup()->GetTestName() == name)
        return list.CurrentGroup();
    }
    return nullptr;
  }
};

TEST_F(TestListTest, NoSingleTest_NoGroup) {
  CCKwo_TestSuite list;
  EXPECT_FALSE(list.LoadTests());
  EXPECT_FALSE(list.NextGroup());
}

// One record still runs (state 2), the other is finished (state 6). The group takes its state and
// action from the running one, the worse result, the earliest start and the latest end.
TEST_F(TestListTest, RecordsOfOneName_FormOneGroupWithCombinedValues) {
  SeedTest running{.id = 0x101,
                   .max_progress = 100,
                   .max_rounds = 5,
                   .current_progress = 10,
                   .current_round = 4,
                   .current_sub_test = 3,
                   .state = 2,
                   .action = "running A"};
  running.results = {Result(1, 1, {}, "20260101100000.000000+120", "20260101120000.000000+000")};
  SeedTest finished{.id = 0x102,
                    .max_progress = 80,
                    .max_rounds = 6,
                    .current_progress = 0,
                    .current_round = 5,
                    .current_sub_test = 1,
                    .state = 6,
                    .action = "done"};
  // The end reads 13:00 but lies at 11:00 UTC because of +120, before the other record's 12:00
  // UTC. A comparison of the texts would pick the wrong end.
  finished.results = {Result(2, 3, {{.error_code = 0xB07}, {.error_code = 0xB08}},
                             "20260101090000.000000+000", "20260101130000.000000+120")};
  Seed(running);
  Seed(finished);

  CCKwo_TestSuite list;
  ASSERT_TRUE(list.LoadTests());
  EXPECT_EQ(list.GroupCount(), 1u);
  ASSERT_TRUE(list.NextGroup());
  CCKwo_TestGroup* group = list.CurrentGroup();
  EXPECT_EQ(group->RecordCount(), 2u);
  EXPECT_EQ(group->GetID(), 0x101);
  EXPECT_EQ(group->GetTestName(), "MemTest");
  EXPECT_EQ(group->GetState(), 2);
  EXPECT_EQ(group->GetAction(), "running A");
  // Each of these five is the smaller of the two seeded values, taken field by field: 80 out of
  // 100 and 80, but 5 out of 5 and 6, so they do not stem from a single record.
  EXPECT_EQ(group->GetMaxProgress(), 80);
  EXPECT_EQ(group->GetMaxRounds(), 5);
  EXPECT_EQ(group->GetCurrentProgress(), 0);
  EXPECT_EQ(group->GetCurrentRound(), 4);
  EXPECT_EQ(group->GetCurrentSubTest(), 1);
  EXPECT_EQ(group->GetResult(), 3);
  // Compared as points in time: 08:00 UTC is earlier than 09:00 UTC although its text is not.
  EXPECT_EQ(group->GetStartTime(), "20260101100000.000000+120");
  EXPECT_EQ(group->GetEndTime(), "20260101120000.000000+000");
  EXPECT_EQ(list.GetToolName(), "MemoryTest");
  EXPECT_FALSE(list.NextGroup());

  // FindError moves the group on to a record that has errors. The running record has none, so it
  // stops at 0x102, with the first seeded of its two errors as the current one.
  ASSERT_TRUE(group->FindError());
  EXPECT_EQ(group->CurrentRecord()->GetID(), 0x102);
  EXPECT_EQ(group->CurrentRecord()->CurrentError().GetInt("ErrorCode"), 0xB07);
}

TEST_F(TestListTest, Results_TheWorstOneWins) {
  // 3 beats 2 and 2 beats 1. The case {2, 3, 1} has the worst in the middle, so neither the first
  // nor the last record can win by its place.
  struct Case {
    std::vector<LONG> results;
    LONG combined;
  } const cases[] = {{{3, 1}, 3}, {{1, 2}, 2}, {{1, 1}, 1}, {{2, 3, 1}, 3}, {{0, 0}, 0}};
  LONG id = 0x100;
  LONG result_id = 1;
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "Test" + std::to_string(n++);
    for (LONG r : c.results) {
      SeedTest t{.id = id, .test_name = name};
      // Each result needs a test of its own, so the test IDs step by 0x100 and the result IDs run
      // on across the cases; the shared name does the grouping.
      id += 0x100;
      t.results = {Result(result_id++, r)};
      Seed(t);
    }
  }
  CCKwo_TestSuite list;
  ASSERT_TRUE(list.LoadTests());
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(n);
    CCKwo_TestGroup* group = Group(list, "Test" + std::to_string(n++));
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->GetResult(), c.combined);
  }
}

TEST_F(TestListTest, SeveralRunning_ActionOfARunningOneDrawnEachTime) {
  for (LONG i = 0; i < 3; ++i) {
    SeedTest t{.id = 0x100 * (i + 1) + 1,
               .state = i == 1 ? 6 : 2,
               .action = "action " + std::to_string(i)};
    t.results = {Result(i + 1, 1)};
    Seed(t);
  }
  CCKwo_TestSuite list;
  ASSERT_TRUE(list.LoadTests());
  ASSERT_TRUE(list.NextGroup());
  std::set<std::string> seen;
  // The action may differ from call to call, so one reading proves little. The loop ends once two
  // different actions have been seen and gives up after 200 draws, so that a missing action fails
  // the comparison.
  for (int i = 0; i < 200 && seen.size() < 2; ++i)
    seen.insert(list.CurrentGroup()->GetAction());
  EXPECT_EQ(seen, (std::set<std::string>{"action 0", "action 2"}));
}

TEST_F(TestListTest, Listing_SkipsTestsWithoutResultAndOverlongNames) {
  SeedTest no_result{.id = 0x201, .test_name = "NoResult"};
  Seed(no_result);
  // Names of 49 characters are still listed and 50 are too many, so this seed and the next sit on
  // both sides of the limit.
  SeedTest long_name{.id = 0x301, .test_name = std::string(50, 'L')};
  long_name.results = {Result(3, 1)};
  Seed(long_name);
  SeedTest fits{.id = 0x401, .test_name = std::string(49, 'F')};
  fits.results = {Result(4, 1)};
  Seed(fits);
  SeedTest quoted{.id = 0x501, .test_name = "It's \"x\""};
  quoted.results = {Result(5, 1)};
  Seed(quoted);
  SeedTest deleted{.id = 0x601, .test_name = "Deleted"};
  deleted.results = {Result(6, 1)};
  Seed(deleted);
  // The object path takes the ID in decimal: 0x601 is 1537.
  DeleteInstance("CKwo_SingleTest.ID=1537");

  CCKwo_TestSuite list;
  ASSERT_TRUE(list.LoadTests());
  EXPECT_EQ(list.GroupCount(), 2u);
  EXPECT_NE(Group(list, std::string(49, 'F')), nullptr);
  ASSERT_NE(Group(list, "It's \"x\""), nullptr);
  EXPECT_EQ(Group(list, "It's \"x\"")->RecordCount(), 1u);
  // The last walk stopped at the quoted name, which ToolInfo.xml does not describe, so there is no
  // tool name to give.
  EXPECT_EQ(list.GetToolName(), "");
  // Reading created nothing.
  platform::wmi::Object gone;
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest.ID=1537", 0, &gone), WBEM_E_NOT_FOUND);
}

// A tool that "ToolInfo.xml" does not know: the suite runner's record of it keeps the suite's
// name of the tool, a program's own record has none; a described one has its file's name.
TEST_F(TestListTest, ToolName_FromTheToolInformationOrTheRunnersRecord) {
  // The second case has a runner's record ID and a described test name at once: the file's
  // MemoryTest wins over the name kept in the record.
  struct Case {
    LONG id;
    const char* test_name;
    const char* tool_name;
  } const cases[] = {
      {static_cast<LONG>(CCKwo_SuiteRunner::kRunnerRecordIdBase + 1), "GhostTool", "GhostTool"},
      {static_cast<LONG>(CCKwo_SuiteRunner::kRunnerRecordIdBase + 2), "MemTest", "MemoryTest"},
      {0x201, "Unknown", ""},
  };
  LONG result_id = 1;
  for (const Case& c : cases) {
    SeedTest t{.id = c.id, .test_name = c.test_name};
    t.results = {Result(result_id++, 2)};
    Seed(t);
  }
  CCKwo_TestSuite list;
  ASSERT_TRUE(list.LoadTests());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.test_name);
    // Group has to come first, since it places the list on the group that GetToolName answers for.
    ASSERT_NE(Group(list, c.test_name), nullptr);
    EXPECT_EQ(list.GetToolName(), c.tool_name);
  }
}

TEST_F(TestListTest, ReusedClientId_LastResultAndTheErrorsOfBoth) {
  SeedTest reused{.id = 0x701};
  reused.results = {Result(7, 3, {{.error_code = 1}, {.error_code = 2}}),
                    Result(8, 2, {{.error_code = 3}})};
  Seed(reused);
  CCKwo_TestSuite list;
  ASSERT_TRUE(list.LoadTests());
  ASSERT_TRUE(list.NextGroup());
  CCKwo_TestGroup* group = list.CurrentGroup();
  group->ResetRecords();
  CCKwo_TestRecord* record = group->CurrentRecord();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->ErrorCount(), 3u);
  std::set<LONG> codes;
  while (record->NextError())
    codes.insert(record->CurrentError().GetInt("ErrorCode"));
  EXPECT_EQ(codes, (std::set<LONG>{1, 2, 3}));
  // Either result row is accepted, but ID and TestResult have to come from the same one: 8 goes
  // with 2, and 7 with 3.
  const LONG last = record->Result().GetInt("ID");
  EXPECT_TRUE(last == 7 || last == 8);
  EXPECT_EQ(record->Result().GetInt("TestResult"), last == 8 ? 2 : 3);
  // Two results under one ID still make a single record.
  EXPECT_FALSE(group->NextRecord());
}

}  // namespace
