// Root's and a member's selections of the quick suite's tools through CKWO_TestSuiteConfig: each
// reads its own while the other changes the same row, and root's next run, started as Ostrel
// starts it (the rows it shows written back, then Start), has root's selection.
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "member_machine.h"
#include "platform/wmi.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Object;
using systemtest::kQuickFile;
using systemtest::SelectedIn;
using systemtest::WaitFor;

// The member's reads and changes of the row while root goes on, and root's while the member
// goes on: each a process of the member's, as a desktop user makes them.
constexpr int kMemberTurns = 4;

class MemberSelection : public systemtest::MemberMachineTest {
 protected:
  static std::string RowPath(const std::string& row) { return "CKWO_TestSuiteConfig.ID=" + row; }

  // The ID of the quick suite's English row of the tool, as root reads it.
  std::string RootsRowOf(const std::string& tool) {
    for (const Object& config : Rows("CKWO_TestSuiteConfig")) {
      if (Text(config, "ToolName") == tool && Text(config, "ConfigFile") == kQuickFile &&
          Text(config, "Lang") == "ENU")
        return Text(config, "ID");
    }
    return std::string();
  }

  std::string RootReads(const std::string& row) {
    Object config;
    if (FAILED(session_->GetObject(RowPath(row), 0, &config)))
      return "(not read)";
    return Text(config, "Selected");
  }

  bool RootCalls(const std::string& row, const char* method) {
    Object out;
    return SUCCEEDED(session_->ExecMethod(RowPath(row), method, 0, nullptr, &out)) &&
           Text(out, "ReturnValue") == "TRUE";
  }

  // The row's Selected as the member reads it: its last line of the table.
  std::string MemberReads(const std::string& row) {
    ChildResult read = MemberWmic({"path", RowPath(row), "get", "Selected"});
    if (read.exit_code != 0)
      return "(not read: " + read.out + ")";
    std::string text = read.out;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
      text.pop_back();
    return text.substr(text.rfind('\n') + 1);
  }

  bool MemberCalls(const std::string& row, const char* method) {
    return Answered(MemberWmic({"path", RowPath(row), "call", method}));
  }

  // What Ostrel does when root starts the quick suite: the rows of the level it shows, with
  // their Selected values, written back as Select or Unselect into root's copy, then Start.
  bool RootStartsAsOstrel() {
    for (const Object& config : Rows("CKWO_TestSuiteConfig")) {
      if (Text(config, "ConfigFile") != kQuickFile || Text(config, "Lang") != "ENU")
        continue;
      const char* method = Text(config, "Selected") == "TRUE" ? "Select" : "Unselect";
      if (!RootCalls(Text(config, "ID"), method))
        return false;
    }
    return StartSuite(kQuickFile, "WinYORB") == "TRUE";
  }
};

// Root and a member change the same row in turns with the other's reads, each many times over:
// every read gives the reader's own selection. Root's copy and root's next run keep the
// processor test that the member unselected.
TEST_F(MemberSelection, EachCallerReadsItsOwnSelectionWhileTheOtherChangesIt) {
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  // Root reads the rows first: the class numbers them in root's copies.
  const std::string row = RootsRowOf("ProcessorTest");
  ASSERT_FALSE(row.empty());
  ASSERT_EQ(RootReads(row), "TRUE");

  // Root unselects and selects the row over and over, and ends with it selected; the member,
  // who changed nothing, reads it selected all the while.
  {
    std::atomic<bool> member_done{false};
    std::atomic<int> root_failures{0}, root_changes{0};
    std::thread root([&] {
      bool selected = true;
      while (!member_done || !selected) {
        selected = !selected;
        if (!RootCalls(row, selected ? "Select" : "Unselect"))
          ++root_failures;
        ++root_changes;
      }
    });
    // The member's reads begin once root's changes have.
    const bool began = WaitFor([&] { return root_changes > 0; }, 60000);
    std::vector<std::string> reads;
    for (int turn = 0; began && turn < kMemberTurns; ++turn)
      reads.push_back(MemberReads(row));
    member_done = true;
    root.join();
    ASSERT_TRUE(began) << "root's changes did not begin";
    EXPECT_EQ(root_failures, 0);
    EXPECT_EQ(reads, std::vector<std::string>(kMemberTurns, "TRUE"))
        << "the member read root's selection";
    ASSERT_EQ(RootReads(row), "TRUE");
  }

  // The member unselects and selects it over and over, and ends with it unselected; root reads
  // it selected all the while.
  {
    std::atomic<bool> member_done{false};
    std::atomic<int> member_failures{0};
    std::thread member([&] {
      for (int turn = 0; turn < kMemberTurns + 1; ++turn) {
        if (!MemberCalls(row, turn % 2 == 0 ? "Unselect" : "Select"))
          ++member_failures;
      }
      member_done = true;
    });
    int reads = 0, wrong = 0;
    std::string last_wrong;
    while (!member_done || reads == 0) {
      const std::string read = RootReads(row);
      ++reads;
      if (read != "TRUE") {
        ++wrong;
        last_wrong = read;
      }
    }
    member.join();
    EXPECT_EQ(member_failures, 0);
    EXPECT_EQ(wrong, 0) << "of " << reads
                        << " reads root read the member's selection: " << last_wrong;
    EXPECT_EQ(MemberReads(row), "FALSE");
  }

  const fs::path copies = fs::path("Wendrel") / "Config" / "TestSuites" / kQuickFile;
  const fs::path users = machine_root() / "Users";
  EXPECT_EQ(SelectedIn(users / "0" / copies, "ProcessorTest"), "True");
  EXPECT_EQ(SelectedIn(users / std::to_string(member_.uid()) / copies, "ProcessorTest"), "False");

  ASSERT_TRUE(RootStartsAsOstrel());
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning() && StateOf("MemTest") == "6"; },
                      systemtest::AfterTheMemoryTest(120000)));
  EXPECT_EQ(TestInfoByName().count("CpuTest"), 1u) << "root's run lost the processor test";
  EXPECT_EQ(SelectedIn(users / "0" / copies, "ProcessorTest"), "True");
}

}  // namespace
