// Root's records and runs against a member of the admin group who calls the test handler
// service itself, with a program of its own, for what acts on every user's records and
// schedules, and who stores records of its own under the ids root's next run will get. Real
// components throughout: the service started through the service manager, wmid, the handlers,
// timed test programs of the test's own, and real users.
#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "member_machine.h"
#include "platform/wmi.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ChildResult;
using platform::wmi::Object;
using systemtest::WaitFor;

// What the member puts into the records it plants, so that any of it left in root's shows.
const std::string kPlanted = "Planted";
const std::string kPlantedTime = "20000101000000.000000+000";

// A serial suite of two timed tools of the test's own: the first tests long enough for the
// member to plant its records under the ids of the second.
class MemberBesideTheService : public systemtest::MemberMachineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(MemberMachineTest::SetUp());
    if (IsSkipped())
      return;
    std::vector<std::array<std::string, 4>> tools;
    for (const auto& [name, seconds] : {std::pair{"OwnFirst", 12}, std::pair{"OwnSecond", 2}}) {
      fs::copy_file(WENDREL_HELPER_SYSTEMTEST_TIMED, install() / "Tests" / name);
      tools.push_back({std::string(name) + "Tool", name, name,
                       "-SECONDS=" + std::to_string(seconds)});
    }
    ASSERT_NO_FATAL_FAILURE(AddTools(tools));
    WriteSuite("Own.xml", "Own", "SERIAL", {"OwnFirstTool", "OwnSecondTool"});
  }

  bool RootRunsTheSuite() {
    return StartSuite("Own.xml", "Own") == "TRUE" &&
           WaitFor([&] { return !SuiteRunning() && StateOf("OwnSecond") == "6"; }, 120000);
  }

  ChildResult MemberCalls(const std::vector<std::string>& args) {
    std::vector<std::string> call{WENDREL_HELPER_SYSTEMTEST_MEMBER_CALL};
    call.insert(call.end(), args.begin(), args.end());
    return Member(call);
  }

  // The service's ID of its managed test of that name; "" when it manages none.
  std::string ManagedId(const std::string& test) {
    for (const Object& managed : Rows("CKWO_TestManager")) {
      if (Text(managed, "TestName") == test)
        return Text(managed, "ID");
    }
    return std::string();
  }

  // The IDs of the instances of the class.
  std::vector<long> Ids(const char* class_name) {
    std::vector<long> ids;
    for (const Object& row : Rows(class_name))
      ids.push_back(std::stol(Text(row, "ID")));
    return ids;
  }

  // The values of root's single-test records that hold anything the member planted.
  std::vector<std::string> PlantedInRoots() {
    std::vector<std::string> found;
    for (const char* cls : {"CKwo_SingleTest", "CKwo_SingleTestResult", "CKwo_SingleTestError"}) {
      for (const Object& row : Rows(cls)) {
        if (row.instance->storedBy != 0u)
          continue;
        for (const auto& v : row.instance->values) {
          const std::string text = platform::wmi::ValueToText(v.value);
          const bool planted_number =
              text == "99" && (v.name == "MaxRounds" || v.name == "ECSExt");
          if (text.find(kPlanted) != std::string::npos || text == kPlantedTime || planted_number)
            found.push_back(std::string(cls) + "." + Text(row, "ID") + " " + v.name + "=" + text);
        }
      }
    }
    return found;
  }
};

// The member's own program asks the service for its clean-up of every run's records, for the
// tools' stop and for root's daily schedule taken off the list: each is refused (access
// denied), and root's records and schedule stay as they were.
TEST_F(MemberBesideTheService, MembersCallsOnTheService_LeaveRootsRecordsAndSchedule) {
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(RootRunsTheSuite());
  const std::map<std::string, std::string> roots = Records();
  ASSERT_GE(roots.size(), 6u);
  // Root's daily start of the first tool, due in twelve hours.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ASSERT_NE(::localtime_r(&now, &local), nullptr);
  const long due = (local.tm_hour * 3600L + local.tm_min * 60L + 12 * 3600L) % 86400L;
  ChildResult scheduled = platform::testing::Run({WENDREL_HELPER_SYSTEMTEST_MEMBER_CALL, "--daily",
                                                  "1", "OwnFirst", "-x -SECONDS=12",
                                                  std::to_string(due)});
  ASSERT_NE(scheduled.out.find("accepted=1"), std::string::npos) << scheduled.out;
  const std::string daily = ManagedId("OwnFirst");
  ASSERT_FALSE(daily.empty());

  struct Call {
    const char* what;
    std::vector<std::string> args;
  } const calls[] = {{"the clean-up", {"--cleanup"}},
                     {"the tools' stop", {"--tools", "3"}},
                     {"root's schedule taken off", {"--stop", daily}}};
  for (const Call& call : calls) {
    ChildResult answered = MemberCalls(call.args);
    EXPECT_EQ(answered.exit_code, 1) << call.what << ": " << answered.out;
  }
  EXPECT_EQ(Records(), roots) << "root's records changed";
  EXPECT_EQ(ManagedId("OwnFirst"), daily) << "root's schedule is gone";
}

// While root's serial run tests its first tool, the member stores records under the ids its
// second tool will get: the single test under the next client id, results under the next
// result ids, findings under the first finding ids. Root's run reads as one beside nothing: the
// second tool's row as the first one's, the verdict "No error found", and nothing the member
// put in them is left in root's records.
TEST_F(MemberBesideTheService, RecordsPlantedUnderRootsNextIds_LeaveNothingInRootsRun) {
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Own.xml", "Own"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf("OwnFirst") == "2"; }, 60000));
  const std::string first = ManagedId("OwnFirst");
  ASSERT_FALSE(first.empty());
  const long next_client = std::stol(first) + 0x100;
  const std::vector<long> results = Ids("CKwo_SingleTestResult");
  const long next_result = results.empty() ? 0 : *std::max_element(results.begin(), results.end()) + 1;
  std::string mof;
  for (long id : {next_client, next_client + 0x100}) {
    mof += "instance of CKwo_SingleTest { ID = " + std::to_string(id) + "; TestName = \"" +
           kPlanted + "\"; State = 6; MaxRounds = 99; CurrentAction = \"" + kPlanted + "\"; };\n";
  }
  for (long id = next_result; id < next_result + 4; ++id) {
    mof += "instance of CKwo_SingleTestResult { ID = " + std::to_string(id) + "; TestName = \"" +
           kPlanted + "\"; CommandLine = \"" + kPlanted + "\"; EndTime = \"" + kPlantedTime +
           "\"; TestResult = 1; };\n";
  }
  for (long id = 0; id < 4; ++id) {
    mof += "instance of CKwo_SingleTestError { ID = " + std::to_string(id) + "; ErrorText = \"" +
           kPlanted + "\"; ECS = \"" + kPlanted + "\"; ECSExt = 99; };\n";
  }
  ChildResult planted = MemberMofcomp("planted.mof", mof);
  ASSERT_EQ(planted.exit_code, 0) << planted.out;
  ASSERT_EQ(StateOf("OwnSecond"), "") << "the second tool ran before the member's records were in";

  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning() && StateOf("OwnSecond") == "6"; }, 120000))
      << "root's run did not end";
  std::map<std::string, Object> rows = TestInfoByName();
  for (const char* column : {"State", "Result", "ErrorCode", "Action"})
    EXPECT_EQ(Text(rows["OwnSecond"], column), Text(rows["OwnFirst"], column)) << column;
  EXPECT_NE(Text(rows["OwnSecond"], "EndTime"), "");
  EXPECT_NE(Text(rows["OwnSecond"], "EndTime"), kPlantedTime);
  EXPECT_EQ(Verdict(), "1");
  EXPECT_EQ(PlantedInRoots(), std::vector<std::string>{});
}

}  // namespace
