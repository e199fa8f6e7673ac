// Root's records and verdict after a member's own starts through CKWO_TestManager: the clean-up
// that a start of a new suite makes runs as root, so it must leave what the member did not
// write; and a described line with an option appended is no described start.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "member_machine.h"
#include "platform/wmi.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Object;
using systemtest::WaitFor;

class MemberRecords : public systemtest::MemberMachineTest {
 protected:
  // A tool of the test's own that tests for `seconds` and finds nothing, described in the tool
  // information; the command line its quick level gives.
  std::string AddTimedTool(const std::string& name, int seconds) {
    fs::copy_file(WENDREL_HELPER_SYSTEMTEST_TIMED, install() / "Tests" / name);
    const std::string quick = "-SECONDS=" + std::to_string(seconds);
    AddTools({{name + "Tool", name, name, quick}});
    return "-x " + quick;
  }

  ChildResult MemberStarts(const std::string& test, const std::string& command_line) {
    return MemberWmic({"path", "CKWO_TestManager", "call", "Start", "TestName=" + test,
                       "CommandLine=" + command_line, "Mode=0"});
  }

  // The service's ID of its managed test of that name; "" when it manages none.
  std::string ManagedId(const std::string& test) {
    for (const Object& managed : Rows("CKWO_TestManager")) {
      if (Text(managed, "TestName") == test)
        return Text(managed, "ID");
    }
    return std::string();
  }

  // The test's run has reached `state` and the service no longer manages it.
  bool EndsIn(const std::string& test, const char* state) {
    return WaitFor([&] { return StateOf(test) == state && ManagedId(test).empty(); }, 60000);
  }

  // Every record root had is there as root had it; the names of those that are not.
  std::vector<std::string> Lost(const std::map<std::string, std::string>& roots) {
    std::map<std::string, std::string> now = Records();
    std::vector<std::string> lost;
    for (const auto& [path, values] : roots) {
      auto found = now.find(path);
      if (found == now.end() || found->second != values)
        lost.push_back(path);
    }
    return lost;
  }
};

// Root's clean run, then the member's own starts of described tools: one with an option
// appended (refused), one run to its end, one stopped by the member while it runs. Root's
// records stay as they were through all of it, and root's verdict after the finished one.
TEST_F(MemberRecords, MembersStartsAndStopLeaveRootsRecords) {
  SelectOnlyInstalledTools();
  // Added after the suites' selection: no suite of root's selects them.
  const std::string short_line = AddTimedTool("MemberShort", 2);
  const std::string long_line = AddTimedTool("MemberLong", 300);
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(RootRunsTheQuickSuite());
  ASSERT_EQ(Verdict(), "1");
  const std::map<std::string, std::string> roots = Records();
  ASSERT_GE(roots.size(), 5u);

  ChildResult appended = MemberStarts("MemberShort", short_line + " -CLEAR");
  EXPECT_EQ(appended.exit_code, 1) << appended.out;
  EXPECT_NE(appended.out.find("0x80041003"), std::string::npos) << appended.out;
  EXPECT_TRUE(ManagedId("MemberShort").empty()) << "the start with an option appended ran";

  // The service manages no test, and the machine asks for the clean-up of a new suite.
  ChildResult finished = MemberStarts("MemberShort", short_line);
  ASSERT_TRUE(Answered(finished)) << finished.out;
  ASSERT_TRUE(EndsIn("MemberShort", "6")) << "the member's test did not run to its end";
  EXPECT_EQ(Lost(roots), std::vector<std::string>{}) << "after the member's start";
  EXPECT_EQ(Verdict(), "1");

  ChildResult stopped_one = MemberStarts("MemberLong", long_line);
  ASSERT_TRUE(Answered(stopped_one)) << stopped_one.out;
  ASSERT_TRUE(WaitFor([&] { return StateOf("MemberLong") == "2"; }, 60000));
  const std::string id = ManagedId("MemberLong");
  ASSERT_FALSE(id.empty());
  ChildResult stop = MemberWmic({"path", "CKWO_TestManager.ID=" + id, "call", "Stop"});
  ASSERT_TRUE(Answered(stop)) << stop.out;
  ASSERT_TRUE(EndsIn("MemberLong", "5")) << "the member's stop did not end its test";
  EXPECT_EQ(Lost(roots), std::vector<std::string>{}) << "after the member's stop";
}

}  // namespace
