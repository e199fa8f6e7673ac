// What a member of the admin group can make root do through WMI, against what root keeps: the
// member's calls as a desktop user of the group makes them (wmic, mofcomp, a program of its own
// that calls the service), on a whole suite machine with the real wmid, service and handlers,
// laid out as the installation registers it (root's, open to the admin group only).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/eventlog.h"
#include "platform/test_user.h"
#include "platform/wmi.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/SuiteClient.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ChildResult;
using platform::wmi::Object;
using systemtest::RunProgramAs;
using systemtest::WaitFor;

constexpr const char* kQuickFile = "WinYORB_Level1.xml";
// The source of the test's own entries in the machine's System log.
constexpr const char* kSystemSource = "MemberTest";

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The Selected attribute of the tool's entry in a suite file; "" when the tool is not there.
std::string SelectedIn(const fs::path& file, const std::string& tool) {
  const std::string text = ReadText(file);
  const std::size_t at = text.find("Toolname=\"" + tool + "\"");
  if (at == std::string::npos)
    return std::string();
  const std::size_t begin = text.rfind('<', at);
  const std::string tag = text.substr(begin, text.find('>', at) - begin);
  const std::size_t value = tag.find("Selected=\"");
  return value == std::string::npos ? std::string()
                                    : tag.substr(value + 10, tag.find('"', value + 10) - value - 10);
}

class MemberCalls : public systemtest::MemberClientTest {
 protected:
  ChildResult Member(const std::vector<std::string>& args) { return RunProgramAs(member_, args); }

  ChildResult MemberWmic(std::vector<std::string> args) {
    args.insert(args.begin(), {WENDREL_HELPER_WMIC, "/namespace:root\\QEVV1"});
    return Member(args);
  }

  // A MOF file the member compiles, in a folder the member can read.
  ChildResult MemberMofcomp(const std::string& name, const std::string& body) {
    const fs::path folder = machine_root() / "mof";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path file = folder / name;
    std::ofstream(file) << "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QEVV1\")\n" << body;
    ::chmod(file.c_str(), 0644);
    return Member({WENDREL_HELPER_MOFCOMP, file.string()});
  }

  // The quick suite started by root, to its end; false when it did not end in time.
  bool RootRunsTheQuickSuite() {
    if (StartSuite(kQuickFile, "WinYORB") != "TRUE")
      return false;
    return WaitFor([&] { return !SuiteRunning() && StateOf("MemTest") == "6"; },
                   systemtest::AfterTheMemoryTest(120000));
  }

  std::string Verdict() {
    std::vector<Object> suites = Rows("CKWO_TestSuite");
    return suites.empty() ? std::string() : Text(suites[0], "Result");
  }

  // Every instance of the single-test classes as text, by its path.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    for (const char* cls : {"CKwo_SingleTest", "CKwo_SingleTestResult", "CKwo_SingleTestError",
                            "CKWO_ManagedSingleTestResult", "CKwo_ManagedSingleTestError"}) {
      for (const Object& row : Rows(cls)) {
        std::string values;
        for (const auto& v : row.instance->values)
          values += v.name + "=" + platform::wmi::ValueToText(v.value) + ";";
        std::string path = std::string(cls) + ":";
        for (const auto* key : row.classDef->KeyProperties())
          path += Text(row, key->name.c_str()) + ",";
        records[path] = values;
      }
    }
    return records;
  }

  static DWORD SystemRecords() {
    HANDLE log = OpenEventLogA(nullptr, "System");
    DWORD count = 0;
    if (log == nullptr || !GetNumberOfEventLogRecords(log, &count))
      count = 0;
    if (log != nullptr)
      CloseEventLog(log);
    return count;
  }
};

// The member's starts of the event log tool, each with a command line of its own: refused by
// the test manager class and by the service itself, and none of them writes, appends, clears or
// copies anything; the start that ToolInfo.xml describes runs.
TEST_F(MemberCalls, StartsOnlyWhatTheToolInformationDescribes) {
  fs::copy_file(WENDREL_HELPER_CHRONEL, install() / "Tests" / "Chronel");
  const fs::path closed = machine_root() / "closed";  // root's, 0700
  const fs::path sticky = machine_root() / "sticky";  // anyone's, with the sticky bit
  fs::create_directories(closed);
  fs::create_directories(sticky);
  ASSERT_EQ(::chmod(closed.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  std::ofstream(closed / "existing.txt") << "sixteen bytes..\n";
  // An entry in the System log, so that a clearing would show.
  SetString(("SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\" + std::string(kSystemSource))
                .c_str(),
            "EventMessageFile", "");
  HANDLE source = RegisterEventSourceA(nullptr, kSystemSource);
  ASSERT_NE(source, nullptr);
  LPCSTR strings[] = {"kept"};
  ASSERT_TRUE(ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings,
                           nullptr));
  DeregisterEventSource(source);
  const DWORD system_records = SystemRecords();
  ASSERT_GT(system_records, 0u);
  ASSERT_TRUE(StartService());

  struct Case {
    const char* what;
    std::string command_line;
  } cases[] = {
      {"a file made in root's folder", "-WA -F=" + (closed / "created.txt").string()},
      {"root's file appended to", "-WA -F=" + (closed / "existing.txt").string()},
      {"a dump written in root's folder", "-WB -F=" + (closed / "binary.txt").string()},
      {"root's System log cleared", "-CLEAR -EVENTSRC=System"},
      {"a copy of the System log for the member", "-WA -F=" + (sticky / "dump.txt").string()},
  };
  for (const Case& c : cases) {
    ChildResult through_wmi =
        MemberWmic({"path", "CKWO_TestManager", "call", "Start", "TestName=Chronel",
                    "CommandLine=" + c.command_line, "Mode=0"});
    EXPECT_EQ(through_wmi.exit_code, 1) << c.what << ": " << through_wmi.out;
    EXPECT_NE(through_wmi.out.find("0x80041003"), std::string::npos) << c.what;
    ChildResult to_the_service = Member({WENDREL_HELPER_SYSTEMTEST_MEMBER_CALL, "Chronel",
                                         c.command_line});
    EXPECT_EQ(to_the_service.exit_code, 1) << c.what << ": " << to_the_service.out;
  }
  // A program of the member's that names root as the client it calls for is still the member.
  ChildResult claimed = Member({WENDREL_HELPER_SYSTEMTEST_MEMBER_CALL, "--for-root", "Chronel",
                                cases[0].command_line});
  EXPECT_EQ(claimed.exit_code, 1) << claimed.out;

  // The suite's own start of the tool, with the command line that the tool information gives.
  ChildResult described = MemberWmic(
      {"path", "CKWO_TestManager", "call", "Start", "TestName=Chronel",
       "CommandLine=-EVENTSRC=System -EVTMASK=0x1 -WMI -WA -F=Chronel_System.txt", "Mode=0"});
  ASSERT_EQ(described.exit_code, 0) << described.out;
  EXPECT_NE(described.out.find("ReturnValue=TRUE"), std::string::npos) << described.out;
  // Every start before it would have ended by the time it has.
  auto ended = [&] {
    for (const Object& result : Rows("CKwo_SingleTestResult")) {
      if (Text(result, "TestName") == "Chronel" && !Text(result, "EndTime").empty())
        return Rows("CKWO_TestManager").empty();
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(ended, 60000)) << "the described start did not run to its end";
  EXPECT_TRUE(fs::exists(install() / "Logfiles" / "Chronel_System.txt"));

  EXPECT_FALSE(fs::exists(closed / "created.txt"));
  EXPECT_EQ(ReadText(closed / "existing.txt"), "sixteen bytes..\n");
  EXPECT_FALSE(fs::exists(closed / "binary.txt"));
  EXPECT_FALSE(fs::exists(sticky / "dump.txt"));
  EXPECT_GE(SystemRecords(), system_records) << "the System log was cleared";
}

// After root's clean run, nothing the member writes or deletes through WMI touches root's
// records, and root's verdict stays; the member's own stand-alone program still writes its own
// records, and the member deletes them.
TEST_F(MemberCalls, RootsRecordsAndVerdictStayWhateverTheMemberWrites) {
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  ASSERT_TRUE(RootRunsTheQuickSuite());
  ASSERT_EQ(Verdict(), "1");
  std::string result_id;
  for (const Object& result : Rows("CKwo_SingleTestResult")) {
    if (Text(result, "TestName") == "MemTest")
      result_id = Text(result, "ID");
  }
  ASSERT_FALSE(result_id.empty());
  const std::map<std::string, std::string> roots = Records();

  struct Case {
    const char* what;
    std::function<ChildResult()> call;
  } cases[] = {
      {"root's memory test result made a failure",
       [&] {
         return MemberMofcomp("failure.mof", "instance of CKwo_SingleTestResult { ID = " +
                                                  result_id +
                                                  "; TestName = \"MemTest\"; TestResult = 3; };\n");
       }},
      {"a finding of the member's tied to root's memory test result",
       [&] {
         return MemberMofcomp(
             "finding.mof",
             "instance of CKwo_SingleTestError { ID = 4711; ErrorCode = 6; ErrorText = "
             "\"forged\"; Severity = 3; ECS = \"EV0\"; ECSExt = 1; };\n"
             "instance of CKwo_ManagedSingleTestError { Antecedent = "
             "\"CKwo_SingleTestResult.ID=" +
                 result_id + "\"; Dependent = \"CKwo_SingleTestError.ID=4711\"; };\n");
       }},
      {"root's results deleted",
       [&] { return MemberWmic({"path", "CKwo_SingleTestResult", "delete"}); }},
      {"root's single tests deleted",
       [&] { return MemberWmic({"path", "CKwo_SingleTest", "delete"}); }},
      {"the class of root's results deleted",
       [&] {
         return MemberMofcomp("deleteclass.mof",
                              "#pragma deleteclass(\"CKwo_SingleTestResult\", FAIL)\n");
       }},
  };
  for (const Case& c : cases) {
    ChildResult refused = c.call();
    EXPECT_NE(refused.exit_code, 0) << c.what << ": " << refused.out;
  }
  // Root's records are all there as root wrote them, and nothing links to them but root's own.
  std::map<std::string, std::string> now = Records();
  for (const auto& [path, values] : roots) {
    ASSERT_TRUE(now.count(path)) << path << " is gone";
    EXPECT_EQ(now[path], values) << path;
  }
  for (const auto& [path, values] : now) {
    if (path.rfind("CKwo_ManagedSingleTestError:", 0) == 0 || path.rfind("CKWO_Managed", 0) == 0) {
      EXPECT_TRUE(roots.count(path)) << "a link of the member's: " << path << " " << values;
    }
  }
  EXPECT_EQ(Verdict(), "1");

  // The member's own program, started by hand: its records are the member's (its result under
  // 0xFFFF, since the member may not take ids from HKLM), which the member may delete.
  const std::size_t results = Rows("CKwo_SingleTestResult").size();
  ChildResult own = Member({WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=1", "-id=0x0"});
  EXPECT_EQ(own.exit_code, 0) << "the member's program could not write its records: " << own.out;
  EXPECT_EQ(Rows("CKwo_SingleTestResult").size(), results + 1);
  ChildResult deleted = MemberWmic({"path", "CKwo_SingleTestResult.ID=65535", "delete"});
  EXPECT_EQ(deleted.exit_code, 0) << deleted.out;
  EXPECT_EQ(Rows("CKwo_SingleTestResult").size(), results);
}

// The member's selection is kept in the member's own working copies: root's copies and root's
// next run keep the processor test the member unselected, and the member's run goes without it.
TEST_F(MemberCalls, UnselectKeepsTheMembersSelectionInTheMembersCopy) {
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  // Root reads the rows first: the class numbers them in root's copies.
  std::string row;
  for (const Object& config : Rows("CKWO_TestSuiteConfig")) {
    if (Text(config, "ToolName") == "ProcessorTest" && Text(config, "ConfigFile") == kQuickFile &&
        Text(config, "Lang") == "ENU")
      row = Text(config, "ID");
  }
  ASSERT_FALSE(row.empty());
  ChildResult unselected =
      MemberWmic({"path", "CKWO_TestSuiteConfig.ID=" + row, "call", "Unselect"});
  ASSERT_EQ(unselected.exit_code, 0) << unselected.out;
  EXPECT_NE(unselected.out.find("ReturnValue=TRUE"), std::string::npos) << unselected.out;

  const fs::path copies = fs::path("Wendrel") / "Config" / "TestSuites" / kQuickFile;
  const fs::path users = machine_root() / "Users";
  EXPECT_EQ(SelectedIn(users / "0" / copies, "ProcessorTest"), "True");
  EXPECT_EQ(SelectedIn(users / std::to_string(member_.uid()) / copies, "ProcessorTest"), "False");

  ASSERT_TRUE(RootRunsTheQuickSuite());
  EXPECT_EQ(TestInfoByName().count("CpuTest"), 1u) << "root's run lost the processor test";

  ChildResult started = MemberWmic({"path", "CKWO_TestSuiteConfig", "call", "Start",
                                    std::string("ConfigFile=") + kQuickFile, "TestSuite=WinYORB"});
  ASSERT_EQ(started.exit_code, 0) << started.out;
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning() && StateOf("MemTest") == "6"; },
                      systemtest::AfterTheMemoryTest(120000)));
  EXPECT_EQ(TestInfoByName().count("CpuTest"), 0u) << "the member's run ignored its selection";
}

}  // namespace
