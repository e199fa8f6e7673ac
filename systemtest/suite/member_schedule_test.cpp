// A member of the admin group who schedules far more tests than there are client ids: what one
// user may hold is bounded, so that root's suites still run, each test under an id of its own,
// root's Stop reaches them, and all this holds again after a restart of the service. Real users
// (a member made for the test), the real wmid, service and handlers.
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_user.h"
#include "platform/wmi.h"
#include "systemtest/SuiteClient.h"

namespace {

using platform::testing::ChildResult;
using platform::wmi::Object;
using systemtest::RunProgramAs;
using systemtest::WaitFor;

// What one user other than root may hold, and what a refused start answers.
constexpr int kPerUser = 32;
constexpr const char* kRefusedForTheBound = "0x80070718";  // ERROR_NOT_ENOUGH_QUOTA

// The lines "name=value" a helper printed.
std::map<std::string, std::string> Values(const std::string& out) {
  std::map<std::string, std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos)
      values[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return values;
}

class MemberSchedules : public systemtest::MemberClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MemberClientTest::SetUp());
    if (IsSkipped())
      return;
    ASSERT_NO_FATAL_FAILURE(
        AddProgramTools({{"Sched", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=2"},
                         {"RootFirst", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=3"},
                         {"RootHold", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=120"}}));
    WriteSuite("Root.xml", "Root", "SERIAL", {"RootFirstTool", "SchedTool"});
    WriteSuite("Hold.xml", "Hold", "SERIAL", {"RootHoldTool"});
    // Half a day from now: none of the member's schedules is due during the test.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    due_ = std::to_string(((local.tm_hour + 12) % 24) * 3600);
  }
  // The member's daily starts of the tool information's own line, made at the service itself.
  std::map<std::string, std::string> MemberSchedulesMany(int count) {
    ChildResult run =
        RunProgramAs(member_, {WENDREL_HELPER_SYSTEMTEST_MEMBER_CALL, "--daily",
                               std::to_string(count), "Sched", "-x -SECONDS=2", due_});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    return Values(run.out);
  }

  // The ids CKWO_TestManager lists; false when one is listed twice.
  bool ManagedIdsDistinct(std::size_t* count) {
    std::vector<Object> rows = Rows("CKWO_TestManager");
    std::set<std::string> ids;
    for (const Object& row : rows)
      ids.insert(Text(row, "ID"));
    *count = rows.size();
    return ids.size() == rows.size();
  }

  // Root's serial suite, to its end: every row finished, and no id listed twice meanwhile.
  void RootRunsItsSuite() {
    ASSERT_EQ(StartSuite("Root.xml", "Root"), "TRUE");
    bool distinct = true;
    ASSERT_TRUE(WaitFor(
        [&] {
          std::size_t count = 0;
          distinct = ManagedIdsDistinct(&count) && distinct;
          return !SuiteRunning();
        },
        120000))
        << "root's suite did not end";
    EXPECT_TRUE(distinct) << "CKWO_TestManager listed an id twice";
    EXPECT_EQ(StateOf("RootFirst"), "6");
    EXPECT_EQ(StateOf("Sched"), "6");
    std::vector<Object> suite = Rows("CKWO_TestSuite");
    ASSERT_EQ(suite.size(), 1u);
    EXPECT_EQ(Text(suite[0], "Result"), "1");
  }

  std::string due_;
};

TEST_F(MemberSchedules, FarMoreSchedulesThanIds_RootsSuitesStillRunAndStop) {
  ASSERT_TRUE(StartService());
  std::map<std::string, std::string> made = MemberSchedulesMany(300);
  EXPECT_EQ(made["accepted"], std::to_string(kPerUser));
  EXPECT_EQ(made["distinct"], std::to_string(kPerUser));
  EXPECT_EQ(made["refused"], kRefusedForTheBound);
  // Through WMI the same: refused.
  ChildResult wmic = RunProgramAs(
      member_, {WENDREL_HELPER_WMIC, "/namespace:root\\QEVV1", "path", "CKWO_TestManager", "call",
                "Start", "TestName=Sched", "CommandLine=-x -SECONDS=2", "Mode=2", "Time=" + due_});
  EXPECT_EQ(wmic.out.find("ReturnValue=TRUE"), std::string::npos) << wmic.out;
  std::size_t managed = 0;
  EXPECT_TRUE(ManagedIdsDistinct(&managed));
  EXPECT_EQ(managed, static_cast<std::size_t>(kPerUser));

  ASSERT_NO_FATAL_FAILURE(RootRunsItsSuite());

  // Root's Stop reaches the test it runs.
  ASSERT_EQ(StartSuite("Hold.xml", "Hold"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf("RootHold") == "2"; }, 60000)) << "RootHold never ran";
  Object out;
  ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
  EXPECT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 60000)) << "the stopped suite runs on";
  EXPECT_EQ(StateOf("RootHold"), "5");

  // After a restart the member's schedules are still the member's: the bound holds, and root's
  // suite runs as before.
  StopService();
  ASSERT_TRUE(StartService());
  EXPECT_TRUE(ManagedIdsDistinct(&managed));
  EXPECT_EQ(managed, static_cast<std::size_t>(kPerUser));
  made = MemberSchedulesMany(5);
  EXPECT_EQ(made["accepted"], "0");
  EXPECT_EQ(made["refused"], kRefusedForTheBound);
  ASSERT_NO_FATAL_FAILURE(RootRunsItsSuite());
}

}  // namespace
