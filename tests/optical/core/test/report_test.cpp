/*
 * Checks the texts a drive list gives out: the HTML report, the error for a report that cannot be
 * written, and the table cells of idle and running drives. The tests build lists over image drives
 * with the EngineTest fixture, and those that start a run wait for its end before they read the
 * report or leave. Expected names, letters and serial numbers come from the order in which a test
 * passes its images to List.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "fake_services.h"

namespace rotavo::testing {
namespace {

using platform::optical::ImageScript;
using platform::optical::TrayState;

class ReportTest : public EngineTest {
 protected:
  // Binary mode keeps the report's \r\n line ends for the comparison. A file that cannot be opened
  // gives an empty string, so the text checks that expect content fail.
  std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The cycle limit of 2 runs one cycle: the report's Cycles says 1, the cycles that ran.
TEST_F(ReportTest, HealthyRun_WritesTheExactReport) {
  auto list = List({Image("report.iso", {})});
  // The first and third flags are set, which the report shows as "Read Performance, Butterfly".
  ASSERT_TRUE(list->StartAll("", Parameters({1, 0, 1})));
  ASSERT_TRUE(WaitIdle(*list));
  std::filesystem::path path = machine_root() / "Rotavo.htm";
  std::string error;
  ASSERT_TRUE(list->WriteReport(path.string(), "Rotavo 1.2.3", &error)) << error;

  std::string text = ReadFile(path);
  // The time differs from run to run, so its form is checked here and the whole line, with its
  // break tag, is then replaced by a fixed word. All the rest can be compared exactly.
  const std::regex time_line("Time: \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d<br>\r\n");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(text, found, time_line));
  text.replace(static_cast<std::size_t>(found.position(0)),
               static_cast<std::size_t>(found.length(0)), "TIME\r\n");
  EXPECT_EQ(text,
            "<HTML>\r\n<HEAD>\r\n<TITLE>Rotavo 1.2.3</TITLE>\r\n</HEAD>\r\n"
            "<BODY BGCOLOR=\"#FFFFFF\">\r\n<H1>Rotavo 1.2.3</H1>\r\nTIME\r\n"
            "Tests: Read Performance, Butterfly\r\n<p><Table BORDER=1>\r\n"
            "<TR><TD><b>Drive</b></TD><TD><b>Name</b></TD><TD><b>Cycles</b></TD>"
            "<TD><b>Errors</b></TD><TD><b>Volume Size</b></TD><TD><b>Volume Name</b></TD>"
            "<TD><b>Volume Serial Number</b></TD></TR>\r\n"
            "<TR><TD>&nbsp;D:</TD><TD>&nbsp;Wendrel Optical 1</TD><TD>&nbsp;1</TD>"
            "<TD>&nbsp;0</TD><TD>&nbsp;500 MByte</TD><TD>&nbsp;</TD><TD>&nbsp;5EED0</TD>"
            "</TR>\r\n</Table>\r\n</BODY>\r\n</HTML>\r\n");
}

TEST_F(ReportTest, Report_ListsStartedDrivesAndBeginsTheTestsWithTheFirstSelected) {
  ImageScript empty;
  // Drive D has no disc and does not start, yet StartAll succeeds because E does.
  empty.tray = TrayState::kNoDisc;
  auto list = List({Image("idle.iso", empty), Image("tested.iso", {})});
  ASSERT_TRUE(list->StartAll("", Parameters({0, 0, 1})));
  ASSERT_TRUE(WaitIdle(*list));
  std::filesystem::path path = machine_root() / "Rotavo.htm";
  ASSERT_TRUE(list->WriteReport(path.string(), "T", nullptr));
  std::string text = ReadFile(path);
  // The text on both sides of the name is part of the search, so a separator left over from the
  // two unselected tests would fail it.
  EXPECT_NE(text.find("<br>\r\nTests: Butterfly\r\n<p>"), std::string::npos);
  EXPECT_EQ(text.find("&nbsp;D:"), std::string::npos);
  EXPECT_NE(text.find("&nbsp;E:"), std::string::npos);
}

TEST_F(ReportTest, UnwritableReport_IsReportedAndLogged) {
  auto list = List({Image("r.iso", {})});
  std::string error;
  // The folder "missing" is never created, so the file cannot be opened. No run is needed for
  // this.
  EXPECT_FALSE(
      list->WriteReport((machine_root() / "missing" / "Rotavo.htm").string(), "T", &error));
  EXPECT_FALSE(error.empty());
  std::vector<ErrorEntry> log = errors_.Entries();
  // Exactly one entry: a failure logged twice would fail here. Its text must be the one the caller
  // got.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].tool_error, kErrReport);
  EXPECT_EQ(log[0].system_error, std::optional<DWORD>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(log[0].text, error);
}

TEST_F(ReportTest, CellTexts_OfIdleDrives) {
  ImageScript empty;
  empty.tray = TrayState::kNoDisc;
  // One drive for each idle state: ready, without a disc, and with 1048576 bytes (1 MByte), less
  // than the default image size.
  auto list =
      List({Image("ready.iso", {}), Image("empty.iso", empty), Image("small.iso", {}, 1048576)});
  const std::vector<std::vector<std::string>> expected = {
      {"D", "Wendrel Optical 1", "500 MByte", "Ready", "", " ", " ", "0", ""},
      {"E", "Wendrel Optical 2", "0 MByte", "No medium present", "", " ", " ", "0", ""},
      {"F", "Wendrel Optical 3", "1 MByte", "medium too small", "", " ", " ", "0", ""},
  };
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 9; ++column) {
      // A cell that CellText leaves untouched would show as "unset" instead of passing for an
      // empty one.
      std::string text = "unset";
      ASSERT_TRUE(list->CellText(row, column, &text));
      EXPECT_EQ(text, expected[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)])
          << row << "/" << column;
    }
  }
  std::string text;
  EXPECT_FALSE(list->CellText(10, 0, &text));
  EXPECT_FALSE(list->CellText(-1, 0, &text));
}

TEST_F(ReportTest, CellTexts_OfARunningDrive_WriteTheProgressIntoItsRecord) {
  auto list = List({Image("running.iso", {})});
  // Paused before the start, so the worker halts at its first WaitWhilePaused and the values stand
  // still while they are read; on a running drive the 4% would depend on timing.
  control_.Pause();
  ASSERT_TRUE(list->StartAll("", Parameters({1, 0, 0})));
  ASSERT_TRUE(control_.WaitForPausedWorker(std::chrono::seconds(30)));
  std::string status, progress, cycle, rate;
  list->CellText(0, 3, &status);
  list->CellText(0, 5, &progress);
  list->CellText(0, 6, &cycle);
  list->CellText(0, 4, &rate);
  EXPECT_EQ(status, "Read Performance");
  EXPECT_EQ(progress, "4%");
  EXPECT_EQ(cycle, "1");
  EXPECT_NE(rate.find(" MByte/s"), std::string::npos);
  // A record's progress starts at -1, so 4 shows that SetProgress has been called with the number
  // in the cell.
  EXPECT_EQ(records_.Snapshot()[0].progress, 4);
  // Without this the worker would stay paused and WaitIdle would run into its time limit.
  control_.Resume();
  ASSERT_TRUE(WaitIdle(*list));
}

}  // namespace
}  // namespace rotavo::testing
