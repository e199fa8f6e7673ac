// The rows of a suite run: their synced and request marks, the copy from the two WMI classes
// in a real wmid, the list's searches and counts, and the running times.
#include <gtest/gtest.h>

#include <functional>

#include "cclib/CCWMIAccess.h"
#include "ostrel/CTestInfo.h"
#include "ostrel/CTestInfoList.h"
#include "ostrel_wmi_support.h"

namespace ostrel::testing {
namespace {

using platform::wmi::Value;

// ---- Marks of a row, without WMI.

class TestInfoRow : public OstrelTest {};

// Each case writes the same value twice and then a different one. Only the last write may clear
// the synced mark, so a setter has to compare with the stored value before it touches the mark.
TEST_F(TestInfoRow, Setters_OnlyAChangedValueClearsSynced) {
  struct Case {
    const char* name;
    std::function<void(CTestInfo&)> same;
    std::function<void(CTestInfo&)> changed;
  };
  // The two tool names differ only in letter case, which must count as a change. The start times
  // lie above 4294967296, so they need a 64-bit time value.
  const std::vector<Case> cases = {
      {"ToolName", [](CTestInfo& r) { r.SetToolName(QStringLiteral("MemoryTest")); },
       [](CTestInfo& r) { r.SetToolName(QStringLiteral("memorytest")); }},
      {"Action", [](CTestInfo& r) { r.SetAction(QStringLiteral("Pass 1")); },
       [](CTestInfo& r) { r.SetAction(QStringLiteral("Pass 2")); }},
      {"Progress", [](CTestInfo& r) { r.SetProgress(40); },
       [](CTestInfo& r) { r.SetProgress(41); }},
      {"StartTime", [](CTestInfo& r) { r.SetStartTime(5000000000LL); },
       [](CTestInfo& r) { r.SetStartTime(5000000001LL); }},
      {"Result", [](CTestInfo& r) { r.SetResult(3); }, [](CTestInfo& r) { r.SetResult(1); }},
  };
  for (const Case& c : cases) {
    CTestInfo row;
    row.Empty();
    c.same(row);
    // The mark is set after the first `same` call, because that call may itself change what
    // Empty() left in the row and so clear the mark.
    row.SetSynced(true);
    c.same(row);
    EXPECT_TRUE(row.Synced()) << c.name << ": an equal value cleared the mark";
    c.changed(row);
    EXPECT_FALSE(row.Synced()) << c.name << ": a new value left the mark";
  }
}

// The request mark falls only when the state really changes. Running set again over running leaves
// both marks standing, while running to paused clears both, so a repeated report of the old state
// does not end a request that is still waiting.
TEST_F(TestInfoRow, SetState_ANewStateEndsThePendingRequest) {
  CTestInfo row;
  row.Empty();
  row.SetState(kStateRunning);
  row.SetSynced(true);
  row.SetAsyncStateChange(true);
  row.SetState(kStateRunning);
  EXPECT_TRUE(row.Synced());
  EXPECT_TRUE(row.AsyncStateChange());
  row.SetState(kStatePaused);
  EXPECT_FALSE(row.Synced());
  EXPECT_FALSE(row.AsyncStateChange());
}

TEST_F(TestInfoRow, Empty_TextsWaitForTheStart) {
  CTestInfo row;
  // The area is filled before Empty() so that the test shows an old text being dropped. Unlike
  // tool name and action, the area gets an empty string and no waiting text.
  row.SetTestArea(QStringLiteral("Memory"));
  row.Empty();
  EXPECT_EQ(row.GetToolName(), QStringLiteral("waiting for start ..."));
  EXPECT_EQ(row.GetAction(), QStringLiteral("waiting for start ..."));
  EXPECT_EQ(row.GetTestArea(), QString());
}

// The time is a running sum: a call adds the seconds since the previous call if the row is running
// at that moment. Here 10 s are counted, 60 s are dropped while paused, then 25 * 3600 + 51 =
// 90051 s are added, giving 90061 s or 25:01:01.
TEST_F(TestInfoRow, ElapsedTime_CountsOnlyWhileRunningAndShowsWholeHours) {
  const std::time_t start = 1'800'000'000;
  CTestInfo row;
  row.Empty();
  row.SetStartTime(start);
  row.SetState(kStateRunning);
  // First sample while running: counted from the start.
  EXPECT_EQ(row.GetElapsedTime(start + 10), QStringLiteral("00:00:10"));
  // Paused at the next sample: that interval is not counted.
  row.SetState(kStatePaused);
  // The paused call adds nothing but still moves the sample point to start + 70. If it did not,
  // the next running call would count those 60 s as well and show 25:02:01.
  EXPECT_EQ(row.GetElapsedTime(start + 70), QStringLiteral("00:00:10"));
  row.SetState(kStateRunning);
  // 25 hours, 1 minute and 1 second of running: hours are not taken modulo a day.
  EXPECT_EQ(row.GetElapsedTime(start + 70 + 25 * 3600 + 51), QStringLiteral("25:01:01"));
}

// With no start time there is nothing to count from, so the first running sample yields zero and
// is only remembered. The second, 3 s later, adds the difference.
TEST_F(TestInfoRow, ElapsedTime_WithoutStartTheFirstSampleOnlyStartsTheClock) {
  CTestInfo row;
  row.Empty();
  row.SetState(kStateRunning);
  EXPECT_EQ(row.GetElapsedTime(1'800'000'000), QStringLiteral("00:00:00"));
  EXPECT_EQ(row.GetElapsedTime(1'800'000'003), QStringLiteral("00:00:03"));
}

TEST_F(TestInfoRow, List_SearchesFindTheFirstRowAndCountRealProblems) {
  CTestInfoList list;
  struct Row {
    const char* tool;
    const char* test;
    int result;
  };
  // Three of the four rows hold result 3, yet the expected count is 2, so a result of 3 alone does
  // not make a row a real failure.
  for (const Row& r :
       {Row{"MemoryTest", "MemTest", 3}, Row{"MemoryTest", "MemTest", 1},
        Row{"DeviceManagerCheck", "KrellinResult", 3}, Row{"HardDiskTest", "DiskTest", 3}}) {
    auto row = std::make_unique<CTestInfo>();
    row->Empty();
    row->SetToolName(QString::fromLatin1(r.tool));
    row->SetTestName(QString::fromLatin1(r.test));
    row->SetResult(r.result);
    list.Append(std::move(row));
  }
  // Two rows share this tool name. Comparing addresses shows that the earlier one is returned, and
  // the lower-case search shows that a name must match exactly, with null for no match.
  EXPECT_EQ(list.SearchElementByToolName(QStringLiteral("MemoryTest")), &list.at(0));
  EXPECT_EQ(list.SearchElementByToolName(QStringLiteral("memorytest")), nullptr);
  EXPECT_EQ(list.GetAmountOfRealFailed(), 2);
}

// ---- Rows from the two classes in a real wmid.

class TestInfoFromWmi : public StoredQevv1Test {
 protected:
  // Stores one configuration instance. The description is built from the area, so "Memory" gives
  // "Memory description", and the language is ENU unless the test names another.
  void PutConfig(int id, const char* tool, const char* area, const char* lang = "ENU") {
    Put("CKWO_TestSuiteConfig", {{"ID", Value::Signed(id)},
                                 {"ToolName", Value::String(tool)},
                                 {"TestArea", Value::String(area)},
                                 {"Description", Value::String(std::string(area) + " description")},
                                 {"Lang", Value::String(lang)},
                                 {"TestSuite", Value::String("WinYORB")},
                                 {"ConfigFile", Value::String("WinYORB_Level1.xml")},
                                 {"Selected", Value::Boolean(true)}});
  }
  // Stores one live instance. The default start is a CIM datetime text with a UTC offset of zero;
  // a test can pass another text to see how an unreadable time is handled.
  void PutInfo(int id, const char* tool, int state, int progress,
               const char* start = "20261215120000.000000+000", int result = 0) {
    Put("CKWO_TestInfo", {{"ID", Value::Signed(id)},
                          {"ToolName", Value::String(tool)},
                          {"TestName", Value::String(std::string(tool) + "Name")},
                          {"Progress", Value::Signed(progress)},
                          {"Action", Value::String("Testing")},
                          {"Cycle", Value::String("1/1")},
                          {"SubTest", Value::String("1")},
                          {"StartTime", Value::String(start)},
                          {"EndTime", Value::String("")},
                          {"Result", Value::Signed(result)},
                          {"State", Value::Signed(state)},
                          {"ErrorCode", Value::Signed(0x60A)},
                          {"KLNClassGUID", Value::String("")},
                          {"KLNDeviceGUID", Value::String("")}});
  }
};

// The DEU row is filtered out by the query, leaving two. List indexes count from 0 in query order
// while the stored IDs start at 1, so ID 1 gets index 0. GetItem() goes by the index and returns
// null past the end.
TEST_F(TestInfoFromWmi, LoadFromWMI_NumbersTheConfigurationRowsInOrder) {
  PutConfig(1, "MemoryTest", "Memory");
  PutConfig(2, "ProcessorTest", "Processor");
  PutConfig(3, "MemoryTest", "Speicher", "DEU");
  CTestInfoList list;
  ASSERT_EQ(list.LoadFromWMI("SELECT * FROM CKWO_TestSuiteConfig WHERE Lang = 'ENU' ",
                             kClassTestSuiteConfig),
            S_OK);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at(0).ListIndex(), 0);
  EXPECT_EQ(list.at(0).TestSuiteConfigID(), 1);
  EXPECT_EQ(list.at(0).GetToolName(), QStringLiteral("MemoryTest"));
  EXPECT_EQ(list.at(0).GetTestArea(), QStringLiteral("Memory"));
  EXPECT_EQ(list.at(0).GetDescription(), QStringLiteral("Memory description"));
  EXPECT_EQ(list.at(1).ListIndex(), 1);
  EXPECT_EQ(list.GetItem(1), &list.at(1));
  EXPECT_EQ(list.GetItem(2), nullptr);
  // Rows from the configuration have no live values yet.
  EXPECT_EQ(list.at(1).GetAction(), QStringLiteral("waiting for start ..."));
}

// A stored ENU row exists, so it is the filter that leaves nothing. The caller gets a failure code
// for that, not S_OK with an empty list.
TEST_F(TestInfoFromWmi, LoadFromWMI_AQueryWithoutInstancesFailsAndLeavesTheListEmpty) {
  PutConfig(1, "MemoryTest", "Memory");
  CTestInfoList list;
  EXPECT_TRUE(FAILED(list.LoadFromWMI("SELECT * FROM CKWO_TestSuiteConfig WHERE Lang = 'FRA' ",
                                      kClassTestSuiteConfig)));
  EXPECT_TRUE(list.empty());
}

TEST_F(TestInfoFromWmi, LiveRows_AFinishedTestIsCompleteAndAStoppedOneKeepsItsProgress) {
  // Both rows are stored with progress 80. The finished one loads as 100 and the skipped one stays
  // at 80, so the state decides whether the stored number is kept.
  PutInfo(1, "MemoryTest", kStateFinished, 80);
  PutInfo(2, "ProcessorTest", kStateSkipped, 80);
  PutInfo(3, "HardDiskTest", kStateRunning, 30, "not a time");
  CTestInfoList list;
  ASSERT_EQ(list.LoadFromWMI("SELECT * FROM CKWO_TestInfo", kClassTestInfo), S_OK);
  ASSERT_EQ(list.size(), 3u);
  CTestInfo* memory = list.SearchElementByToolName(QStringLiteral("MemoryTest"));
  CTestInfo* processor = list.SearchElementByToolName(QStringLiteral("ProcessorTest"));
  CTestInfo* disk = list.SearchElementByToolName(QStringLiteral("HardDiskTest"));
  ASSERT_TRUE(memory && processor && disk);
  EXPECT_EQ(memory->Progress(), 100);
  EXPECT_EQ(processor->Progress(), 80);
  EXPECT_EQ(memory->TestInfoID(), 1);
  EXPECT_EQ(memory->GetTestName(), QStringLiteral("MemoryTestName"));
  EXPECT_EQ(memory->ErrorCode(), 0x60A);
  EXPECT_EQ(memory->GetCycle(), QStringLiteral("1/1"));
  EXPECT_NE(memory->StartTime(), 0);
  // A start text that cannot be read becomes 0, which means no start. The row is running, but its
  // first sample therefore only starts the clock and shows zero.
  EXPECT_EQ(disk->StartTime(), 0);
  EXPECT_EQ(disk->GetElapsedTime(), QStringLiteral("00:00:00"));
}

TEST_F(TestInfoFromWmi, Update_ChangesOnlyWhatChanged) {
  PutInfo(1, "MemoryTest", kStateRunning, 10);
  CTestInfoList list;
  ASSERT_EQ(list.LoadFromWMI("SELECT * FROM CKWO_TestInfo", kClassTestInfo), S_OK);
  CTestInfo& row = list.at(0);
  row.SetSynced(true);

  // Every round connects and queries anew, so it sees what is stored at that time. The enumerator
  // is reset before the search and Update(), as both take their values from `access`. A failed
  // ASSERT leaves only this lambda, not the test.
  auto update = [&] {
    CCWMIAccess access;
    ASSERT_EQ(access.ConnectToNamespace("root\\QEVV1"), S_OK);
    ASSERT_EQ(access.ExecuteQuery("SELECT * FROM CKWO_TestInfo"), S_OK);
    ASSERT_EQ(access.ResetInstanceEnumerator(), S_OK);
    EXPECT_EQ(list.SearchElementByToolName(access), &row);
    EXPECT_EQ(row.Update(kClassTestInfo, access), S_OK);
  };
  update();
  EXPECT_TRUE(row.Synced()) << "an unchanged instance marked the row for drawing";
  // Only the progress differs from the first instance, 20 against 10, and that one difference is
  // enough to clear the mark.
  PutInfo(1, "MemoryTest", kStateRunning, 20);
  update();
  EXPECT_FALSE(row.Synced());
  EXPECT_EQ(row.Progress(), 20);
}

TEST_F(TestInfoFromWmi, TestArea_ComesFromTheFirstRowOrTheConfigurationInTheProgramLanguage) {
  PutConfig(1, "MemoryTest", "Memory");
  PutConfig(2, "MemoryTest", "Speicher", "DEU");
  CTestInfoList list;
  auto live = std::make_unique<CTestInfo>();
  live->Empty();
  live->SetToolName(QStringLiteral("MemoryTest"));
  // The list owns the row from here on; the returned reference is used because `live` is empty
  // after the move.
  CTestInfo& first = list.Append(std::move(live));
  // The row has no area yet, so the text comes from the configuration instance in this language.
  // It is both returned and stored in the row.
  Program().language = QStringLiteral("DEU");
  EXPECT_EQ(list.GetAndSetTestAreaByToolName(first), QStringLiteral("Speicher"));
  EXPECT_EQ(first.GetTestArea(), QStringLiteral("Speicher"));

  // A second row of the same tool takes the first row's text without asking WMI.
  CTestInfo second;
  second.Empty();
  second.SetToolName(QStringLiteral("MemoryTest"));
  // With ENU set, a lookup in the configuration would give "Memory". Getting "Speicher" shows that
  // the text came from the first row.
  Program().language = QStringLiteral("ENU");
  EXPECT_EQ(list.GetAndSetTestAreaByToolName(second), QStringLiteral("Speicher"));

  // A name that would end the query's text is never pasted into it.
  CTestInfo odd;
  odd.Empty();
  // Inside a quoted literal these quotes would close the text early and add a condition that other
  // tools meet, so an area could come back where an empty string is expected.
  odd.SetToolName(QStringLiteral("x' OR ToolName <> '"));
  EXPECT_EQ(list.GetAndSetTestAreaByToolName(odd), QString());
}

}  // namespace
}  // namespace ostrel::testing
