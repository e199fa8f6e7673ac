// The server management test program in-process and as a child process: its options, its
// batch actions with their exit codes, its start failures, and the dialog with live events.
#include <gtest/gtest.h>

#include "quenzo/program/CQuenzoViewApp.h"

namespace {

using quenzo::program::ParseQuenzoOptions;

TEST(Options, TableOfCases) {
  struct Case {
    std::vector<std::string> arguments;
    DWORD test_id;
    bool scan, clear, reset, debug, batch;
  };
  const Case cases[] = {
      {{"Quenzo"}, 0x700, false, false, false, false, false},
      {{"Quenzo", "-id=0x0300"}, 0x300, false, false, false, false, false},
      {{"Quenzo", "-CLEAR", "-scan"}, 0x700, true, true, false, false, true},
      {{"Quenzo", "-DEBUG"}, 0x700, false, false, false, true, false},
      {{"Quenzo", "-lcdpnlreset", "-debug", "-NOQEV"}, 0x700, false, false, true, true, true},
      {{"Quenzo", "-SCANX", "-CLEAR2"}, 0x700, false, false, false, false, false},
      {{"-SCAN", "-id=0x0100"}, 0x100, true, false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1] : "none");
    auto parsed = ParseQuenzoOptions(c.arguments);
    EXPECT_FALSE(parsed.failed);
    EXPECT_EQ(parsed.options.test_id, c.test_id);
    EXPECT_EQ(parsed.options.scan, c.scan);
    EXPECT_EQ(parsed.options.clear, c.clear);
    EXPECT_EQ(parsed.options.panel_reset, c.reset);
    EXPECT_EQ(parsed.options.debug, c.debug);
    EXPECT_EQ(parsed.options.Batch(), c.batch);
  }
  auto log = ParseQuenzoOptions({"Quenzo", "-f=/tmp/Run/Quenzo.Log"});
  EXPECT_EQ(log.options.log_file, "/tmp/Run/Quenzo.Log") << "the path keeps its case";
  auto failed = ParseQuenzoOptions({"Quenzo", std::string(300, 'A')});
  EXPECT_TRUE(failed.failed);
}

}  // namespace

// ---- runs against the stand-in and a real wmid ----

#include <QPixmap>

#include <algorithm>
#include <sstream>

#include "program_fixture.h"
#include "quenzo/program/CQuenzoViewDlg.h"
#include "testprog/DialogPost.h"
#include "testprog/testing/ProgramTesting.h"
#include "testprog/testing/TextFit.h"
#include "zogant_testing/ResultCode.h"

namespace {

using namespace quenzo::program;
using quenzo::testing::QuenzoProgramTest;
using quenzo::testing::SteeredHandler;
using quenzo::testing::WithOpcode;
using testprog::testing::ReadFile;
using testprog::testing::WriteFile;

const char* const kHealthy =
    "[Server]\nCabinet=1\nStorageExtensions=2\nInfo.0608=Corvel CR300\n"
    "[Cabinet.1]\nCritical.0=0400,3,1700000000,3,255,1024\n";

class BatchTest : public QuenzoProgramTest {};

TEST_F(BatchTest, Actions_TableOfExitCodesAndRequests) {
  struct Case {
    const char* name;
    std::string scenario;
    std::vector<std::string> options;
    int exit_code;
    std::size_t clears;  // 0B03 requests
    std::size_t resets;  // 1000 requests
    std::size_t scans;   // fan tests
  };
  const std::string no_cabinet = "[Server]\nStorageExtensions=2\n";
  const Case cases[] = {
      {"scan", kHealthy, {"-SCAN"}, 0, 0, 0, 2},
      {"clear after the scan", kHealthy, {"-CLEAR", "-SCAN"}, 0, 4, 0, 2},
      {"clear alone finds the cabinets", kHealthy, {"-clear"}, 0, 4, 0, 0},
      {"clear refused",
       std::string(kHealthy) + "[Server]\nClearStatus=13\n",
       {"-CLEAR"},
       1,
       4,
       0,
       0},
      {"no cabinet: nothing cleared", no_cabinet, {"-CLEAR"}, 1, 0, 0, 0},
      {"panel reset", kHealthy, {"-LCDPNLRESET", "-DEBUG"}, 0, 0, 1, 0},
      // A request of the scan that the server refused fails the batch run, though the scan
      // goes on after it.
      {"scan: the fan test refused",
       "[Server]\nCabinet=1\nFanTestStatus=7\n",
       {"-SCAN"},
       1,
       0,
       0,
       1},
      {"scan: no log readable", "[Server]\nCabinet=1\nLogStatus=6\n", {"-SCAN"}, 1, 0, 0, 1},
      {"panel reset without configuration space",
       std::string(kHealthy) + "[Server]\nConfigSpace=bad\n",
       {"-LCDPNLRESET"},
       1,
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(journal_path());
    WriteScenario(c.scenario);
    EXPECT_EQ(RunQuenzo(c.options), c.exit_code) << ReadFile(output());
    const auto journal = Journal();
    EXPECT_EQ(WithOpcode(journal, "0B03").size(), c.clears);
    for (const std::string& line : WithOpcode(journal, "0B03")) {
      std::istringstream fields(line);
      std::string opcode, extension, object, cabinet;
      fields >> opcode >> extension >> object >> cabinet;
      EXPECT_NE(cabinet, "0") << "cabinet 0 addressed: " << line;
    }
    EXPECT_EQ(WithOpcode(journal, "1000").size(), c.resets);
    EXPECT_EQ(WithOpcode(journal, "0310").size(), c.scans);
  }
  // A batch scan reports no entries; every run's record has ended.
  EXPECT_FALSE(HasError("Quenzo", "0x400", "Fan 3 at 0xFF, code 1024"));
  std::vector<quenzo::testing::Row> tests = Rows("CKwo_SingleTest");
  ASSERT_FALSE(tests.empty());
  for (const auto& row : tests) {
    EXPECT_EQ(row.at("State"), "6");
    EXPECT_EQ(row.at("TestName"), "Quenzo");
  }
  EXPECT_NE(RunLog().find("Quenzo.exe closed !!\n\n"), std::string::npos);
}

TEST_F(BatchTest, StartFailures_EndTheRunWith255) {
  WriteScenario(kHealthy);
  // A run log that cannot be opened: the server is never asked.
  EXPECT_EQ(RunQuenzo({"-SCAN", "-F=" + (machine_root() / "none/Quenzo.log").string()}), 255);
  EXPECT_TRUE(Journal().empty());
  ASSERT_EQ(ErrorRecords().size(), 1u);
  EXPECT_EQ(ErrorRecords()[0].code, "0x508");
  // No server registered.
  ASSERT_EQ(testprog::testing::RunProcess({WENDREL_HELPER_KEELWATCH, "/UnregServer"}, 30000, {},
                                          output()),
            0);
  EXPECT_EQ(RunQuenzo({"-SCAN", "-id=0x0310"}), 255);
  ASSERT_EQ(ErrorRecords().size(), 2u);
  EXPECT_EQ(ErrorRecords()[1].code, "0x509");
  for (const auto& row : Rows("CKwo_SingleTest"))
    EXPECT_EQ(row.at("State"), "6") << row.at("ID");
  // Each start failure is also the run's error in WMI: a record without it would read as a run
  // that found nothing.
  std::vector<std::string> codes;
  for (const auto& row : Rows("CKwo_SingleTestError"))
    codes.push_back(row.at("ErrorCode"));
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<std::string>{std::to_string(0x508), std::to_string(0x509)}));
}

// The suites' batch scan of the stand-in's demonstration server (a failed fan and a critical
// temperature in its critical log, a temperature back to normal in its non-critical log): the
// run fails with the two findings, and the suite's result code, made by the test suite handler
// and decoded as support decodes it, carries both. The INFO entry is reported, but it is no
// error of the run and takes no place in the code.
TEST_F(BatchTest, DemoServer_TheResultCodeCarriesItsFindings) {
  WriteScenario(ReadFile(QUENZO_DEMO_SCENARIO));
  std::filesystem::copy_file(QUENZO_TOOL_CODES, program_folder() / "ExtEcs.xml");
  ASSERT_EQ(RunQuenzo({"-NOQEV", "-SCAN", "-REPORT"}), 0) << ReadFile(output());
  EXPECT_TRUE(HasError("Quenzo", "0x501", "Temperature normal at sensor 2"));

  std::vector<std::string> errors;
  for (const auto& row : Rows("CKwo_SingleTestError"))
    errors.push_back(row.at("ErrorCode") + " " + row.at("Severity") + " " + row.at("ECS"));
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{std::to_string(0x400) + " 2 S40",
                                              std::to_string(0x500) + " 2 S50"}));
  std::vector<quenzo::testing::Row> results = Rows("CKwo_SingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("TestResult"), "3");

  zogant::testing::ResultCode code;
  ASSERT_TRUE(code.Install(
      machine_root(), {WENDREL_HELPER_ZOGANT, WENDREL_HELPER_GLYPHOR, QUENZO_RESULT_CODE_DATA}));
  const std::wstring xml = code.Decoded();
  EXPECT_TRUE(zogant::testing::DecodesTo(
      xml, 2,
      {L"<ErrorCode ecs=\"S40\" location=\"Server management: a fan is not working\" "
       L"detail=\"No further detail\"/>",
       L"<ErrorCode ecs=\"S50\" location=\"Server management: a temperature is critical\" "
       L"detail=\"No further detail\"/>"}));
  EXPECT_FALSE(zogant::testing::Has(xml, L"GXX"));
}

class DialogTest : public QuenzoProgramTest {
 protected:
  // Saves the window's picture; every text in it is whole.
  void SaveScreenshot(QWidget& widget, const char* name) {
    EXPECT_TRUE(testprog::testing::SaveWindowPicture(widget, QUENZO_SCREENSHOTS "/quenzo", name));
    const QStringList faults = testprog::testing::TextsThatDoNotFit(&widget);
    EXPECT_TRUE(faults.isEmpty()) << name << ":\n" << faults.join("\n").toStdString();
  }
  // Runs the program in-process with the dialog driven by `drive`.
  void Run(const std::function<void(CQuenzoViewDlg&)>& drive) {
    QuenzoEnvironment environment;
    environment.arguments = {"Quenzo", "-id=0x0700"};
    environment.link = &handler;
    environment.timers = &clock;
    environment.ask = [this](const std::string& caption, const std::string& text) {
      questions.push_back(caption + ": " + text);
      return answer;
    };
    environment.on_dialog = drive;
    EXPECT_EQ(CQuenzoViewApp(environment).InitInstance(), 0);
  }
  static bool ScanDone(CQuenzoViewDlg& dialog) {
    return WaitFor([&] { return !dialog.ScanRunning(); }, 30000);
  }

  SteeredHandler handler;
  testprog::testing::ManualClock clock;
  std::vector<std::string> questions;
  bool answer = false;
};

TEST_F(DialogTest, LiveEvents_ReachTheDialogAndTheExitRereadsTheLogs) {
  WriteScenario(std::string(kHealthy) +
                "[Events]\nEvent.0=100,0301,2,4,2\nEvent.1=200,0B00,1,0,0402,2,0,6\n");
  WriteFile(ini_path(), "[CabinetModel.Compare]\nCabinetModel.0=CR300\n");
  std::size_t records_before_exit = 0;
  Run([&](CQuenzoViewDlg& dialog) {
    ASSERT_TRUE(ScanDone(dialog));
    ASSERT_TRUE(WaitFor([&] { return dialog.FilteredLines().size() >= 3; }, 30000))
        << dialog.FilteredLines().join("\n").toStdString();
    EXPECT_EQ(dialog.FieldText(IDC_EVENTS_STATE), "Events enabled");
    EXPECT_EQ(dialog.FieldText(quenzo::kFieldModel), "Corvel CR300");
    EXPECT_EQ(dialog.FieldText(quenzo::kFieldStorage), "0x02 (2)");
    const QStringList filtered = dialog.FilteredLines();
    EXPECT_TRUE(
        filtered.contains("[14.11.2023 22:13:20] [0400] Fan 3 at 0xFF, code 1024 (CRITICAL)"));
    EXPECT_TRUE(
        filtered.contains("[ <no date/no time> ] [0402] Prefailure of fan 6 indicated (MAJOR)"));
    bool fan_event = false;
    for (const QString& line : filtered)
      fan_event |= line.endsWith("0400 Fan 4 in cabinet 0x02 is not working");
    EXPECT_TRUE(fan_event) << filtered.join("\n").toStdString();
    SaveScreenshot(dialog, "filtered");
    dialog.SelectTab(1);
    ProcessEvents();
    SaveScreenshot(dialog, "all");
    records_before_exit = ErrorRecords().size();
    std::filesystem::remove(journal_path());
    dialog.OnOK();
  });
  // The exit read both logs of both cabinets again, silently.
  EXPECT_EQ(WithOpcode(Journal(), "0B00").size(), 4u);
  EXPECT_EQ(ErrorRecords().size(), records_before_exit);
  auto tests = Rows("CKwo_SingleTest");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].at("State"), "6");
  EXPECT_EQ(tests[0].at("ID"), std::to_string(0x700));
  // The live entry and the sensor event went into WMI; the scan's entries only into Error.log.
  auto errors = Rows("CKwo_SingleTestError");
  EXPECT_EQ(errors.size(), 2u);
  auto results = Rows("CKwo_SingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].at("TestResult"), "3");
  EXPECT_NE(RunLog().find("Dialog ended !!\n"), std::string::npos);
}

// Live events that tell of a state that is well again (a temperature back to normal, a power
// supply present and OK) and INFO entries are reported like the others, but only the faults go
// into the run's record as errors.
TEST_F(DialogTest, LiveEvents_OnlyTheFaultsAreErrorsOfTheRun) {
  WriteScenario(std::string(kHealthy) +
                "[Events]\n"
                "Event.0=100,0401,2,3,5\n"             // temperature critical
                "Event.1=150,0401,2,3,6\n"             // and normal again
                "Event.2=200,0501,2,1,1\n"             // a power supply present and OK
                "Event.3=250,0B00,1,0,0501,1,0,2\n"    // an INFO entry
                "Event.4=300,0B00,1,0,0402,2,0,6\n");  // a MAJOR entry
  WriteFile(ini_path(), "[CabinetModel.Compare]\nCabinetModel.0=CR300\n");
  Run([&](CQuenzoViewDlg& dialog) {
    ASSERT_TRUE(ScanDone(dialog));
    ASSERT_TRUE(WaitFor([&] { return dialog.FilteredLines().size() >= 6; }, 30000))
        << dialog.FilteredLines().join("\n").toStdString();
    const QStringList filtered = dialog.FilteredLines();
    EXPECT_TRUE(
        filtered.contains("[ <no date/no time> ] [0501] Temperature normal at sensor 2 "
                          "(INFO)"))
        << filtered.join("\n").toStdString();
    bool well_again = false;
    for (const QString& line : filtered)
      well_again |= line.endsWith("0501 Temperature normal at sensor 3 in cabinet 0x02");
    EXPECT_TRUE(well_again) << filtered.join("\n").toStdString();
    dialog.OnOK();
  });
  std::vector<std::string> errors;
  for (const auto& row : Rows("CKwo_SingleTestError"))
    errors.push_back(row.at("ErrorCode") + " " + row.at("Severity"));
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{std::to_string(0x402) + " 2",
                                              std::to_string(0x500) + " 2"}));
}

// Both tabs list the entries of the stand-in's demonstration server, each list in the lists'
// whole place when its tab is chosen; a second start lists them all again but reports nothing.
TEST_F(DialogTest, Tabs_ListTheScenariosEntries) {
  WriteScenario(ReadFile(QUENZO_DEMO_SCENARIO));
  const QString fan = "[14.11.2023 22:13:20] [0400] Fan 3 at 0xFF, code 1024 (CRITICAL)";
  const QString heat =
      "[14.11.2023 22:15:00] [0500] Temperature critical at sensor 2 (71 "
      "degrees Celsius) (CRITICAL)";
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    Run([&](CQuenzoViewDlg& dialog) {
      dialog.show();
      ASSERT_TRUE(ScanDone(dialog));
      ProcessEvents();
      const QStringList all = dialog.AllLines();
      EXPECT_TRUE(all.contains(fan)) << all.join("\n").toStdString();
      EXPECT_TRUE(all.contains(heat)) << all.join("\n").toStdString();
      const QStringList filtered = dialog.FilteredLines();
      EXPECT_EQ(filtered.contains(fan), start == 0) << filtered.join("\n").toStdString();
      EXPECT_EQ(filtered.contains(heat), start == 0) << filtered.join("\n").toStdString();
      auto* filtered_list = dialog.findChild<QWidget*>(testprog::ControlName(IDC_FILTERED_LIST));
      auto* all_list = dialog.findChild<QWidget*>(testprog::ControlName(IDC_ALL_LIST));
      ASSERT_TRUE(filtered_list && all_list);
      const QRect place = filtered_list->geometry();
      EXPECT_TRUE(filtered_list->isVisible());
      EXPECT_FALSE(all_list->isVisible());
      EXPECT_GT(place.height(), 100);
      dialog.SelectTab(1);
      ProcessEvents();
      EXPECT_TRUE(all_list->isVisible());
      EXPECT_FALSE(filtered_list->isVisible());
      EXPECT_EQ(all_list->geometry(), place) << "the list of all entries is not in its place";
      if (start == 0)
        SaveScreenshot(dialog, "demo_all");
      dialog.SelectTab(0);
      ProcessEvents();
      EXPECT_TRUE(filtered_list->isVisible());
      EXPECT_FALSE(all_list->isVisible());
      if (start == 0)
        SaveScreenshot(dialog, "demo_filtered");
      dialog.OnOK();
    });
  }
}

TEST_F(DialogTest, ClearButton_OnlyAfterOkAndOnlyForgetsWhatWasCleared) {
  WriteScenario(kHealthy);
  WriteFile(chk_path(), "[CheckSums]\nCrLog1=5\n");
  Run([&](CQuenzoViewDlg& dialog) {
    ASSERT_TRUE(ScanDone(dialog));
    answer = false;
    dialog.OnClear();
    EXPECT_TRUE(WithOpcode(Journal(), "0B03").empty());
    ASSERT_EQ(questions.size(), 1u);
    EXPECT_EQ(questions[0],
              "NTQuenzo.exe: Do you really want to clear all entries of the critical and "
              "non-critical messagelog ?");
    EXPECT_TRUE(std::filesystem::exists(chk_path()));
    answer = true;
    dialog.OnClear();
    EXPECT_EQ(WithOpcode(Journal(), "0B03").size(), 4u);
    EXPECT_FALSE(std::filesystem::exists(chk_path()));
    EXPECT_TRUE(dialog.AllLines().isEmpty());
    dialog.OnOK();
  });
}

TEST_F(DialogTest, PauseAndResume_SwitchTheEventsOffAndOn) {
  WriteScenario(kHealthy);
  Run([&](CQuenzoViewDlg& dialog) {
    ASSERT_TRUE(ScanDone(dialog));
    handler.paused = true;
    clock.Advance(1000);
    ProcessEvents();
    EXPECT_EQ(dialog.FieldText(IDC_EVENTS_STATE), "Events disabled");
    EXPECT_FALSE(clock.IsSet(kTimerId));
    EXPECT_EQ(Rows("CKwo_SingleTest").at(0).at("State"), "3");
    handler.Resume();
    ASSERT_TRUE(WaitFor([&] { return clock.IsSet(kTimerId); }, 20000));
    EXPECT_EQ(dialog.FieldText(IDC_EVENTS_STATE), "Events enabled");
    EXPECT_EQ(Rows("CKwo_SingleTest").at(0).at("State"), "2");
    handler.stopped = true;
    clock.Advance(1000);
    ProcessEvents();
  });
  EXPECT_EQ(Rows("CKwo_SingleTest").at(0).at("State"), "5");
  EXPECT_EQ(handler.end_waits.load(), 0) << "a stopped run does not wait to tell its end";
}

}  // namespace
