// The graphics test's dialog and program in-process, on the offscreen platform, with a real wmid
// reading a fake machine and the real renderer.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include "lumbro/program/CLumbroApp.h"
#include "lumbro/program/CLumbroDlg.h"
#include "lumbro_fixture.h"
#include "platform/d3d8.h"
#include "platform/wmi_testing.h"
#include "testprog/MessagePresenter.h"
#include "testprog/SharedErrorLog.h"
#include "testprog/testing/TextFit.h"
#include "testprog/testing/WindowLayout.h"
#include "toolclient/CErrorLog.h"

namespace lumbro::program {
namespace {

using testing::LumbroTest;
using testprog::testing::ManualClock;
using testprog::testing::ReadFile;

class LumbroDialog : public LumbroTest {
 protected:
  void SetUp() override {
    LumbroTest::SetUp();
    error_log_.Init("Lumbro", TRUE);
    env_.handler = &handler_;
    env_.records = RecordFactory();
    env_.splash_ms = 0;
    env_.message_sink = [this](const std::string& caption, const std::string& text) {
      messages_seen_.push_back(caption + ": " + text);
    };
  }
  std::unique_ptr<CLumbroDlg> MakeDialog(bool command_line_mode = false) {
    return std::make_unique<CLumbroDlg>(env_, handler_, errors_, presenter_, 0x1000,
                                        command_line_mode, false);
  }
  // The dialog of an interactive start opened on a machine with one display.
  std::unique_ptr<CLumbroDlg> OpenOnOneDisplay() {
    ConnectDisplays(1);
    auto dialog = MakeDialog();
    dialog->OnInitDialog();
    return dialog;
  }
  int RunProgram(const std::vector<std::string>& arguments) {
    env_.arguments = {(program_folder() / "Lumbro").string()};
    env_.arguments.insert(env_.arguments.end(), arguments.begin(), arguments.end());
    return CLumbroApp(env_).InitInstance();
  }

  LumbroEnvironment env_;
  CErrorLog error_log_;
  testprog::SharedErrorLog errors_{error_log_};
  std::vector<std::string> messages_seen_;
  testprog::MessagePresenter presenter_{[this](const std::string& c, const std::string& t) {
    messages_seen_.push_back(c + ": " + t);
  }};
};

// Distinct colours of a picture: a blank one has one or two.
std::size_t Colours(const QPixmap& picture) {
  const QImage image = picture.toImage();
  std::set<QRgb> colours;
  for (int y = 0; y < image.height(); y += 2) {
    for (int x = 0; x < image.width(); x += 2)
      colours.insert(image.pixel(x, y));
  }
  return colours.size();
}

TEST_F(LumbroDialog, Interactive_ListsTheDesktopsDisplayWithItsCard_Screenshot) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  auto dialog = OpenOnOneDisplay();
  ASSERT_EQ(dialog->RowCount(), 1);
  EXPECT_EQ(dialog->Cell(0, kDisplay), "\\\\.\\DISPLAY1");
  EXPECT_EQ(dialog->Cell(0, kMemory), "256 mb");
  EXPECT_EQ(dialog->Cell(0, kStatus), "Idle");
  EXPECT_EQ(dialog->Cell(0, kErrors), "0");
  EXPECT_TRUE(dialog->Box(kIdDirect3D)->isChecked());
  EXPECT_FALSE(dialog->Box(kIdMemory)->isChecked());
  EXPECT_TRUE(dialog->Radio(kIdFullTest)->isChecked());
  EXPECT_FALSE(dialog->Edit(kIdTimeLimit)->isEnabled());
  EXPECT_EQ(dialog->Edit(kIdDefaultDuration)->text(), "30");
  EXPECT_TRUE(dialog->Button(kIdAbort)->isHidden());
  EXPECT_FALSE(dialog->CommandLineRun());

  dialog->resize(std::max(dialog->width(), 720), 480);
  dialog->show();
  ProcessEvents();
  const QPixmap picture = dialog->grab();
  std::filesystem::create_directories(LUMBRO_SCREENSHOTS);
  EXPECT_TRUE(picture.save(LUMBRO_SCREENSHOTS "/lumbro_main.png"));
  EXPECT_GT(Colours(picture), 8u) << "the picture is blank";
  EXPECT_EQ(testprog::testing::TextsThatDoNotFit(dialog.get()).join("\n").toStdString(), "");

  dialog->Button(kIdHelp)->click();
  EXPECT_EQ(messages_seen_,
            std::vector<std::string>{"Help: Error opening help file... you may need to reinstal"});
}

// The dialog as a user meets it, on the display of the test's run (also a virtual X server, with a
// window manager or without): as large as its layout asks and no larger, with the room below its
// buttons that it has beside them, in the window and in its frame, once its list is filled and
// shown.
TEST_F(LumbroDialog, Interactive_WindowIsItsLayout) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  auto dialog = OpenOnOneDisplay();
  ASSERT_EQ(dialog->RowCount(), 1);
  ASSERT_TRUE(testprog::testing::ShowAndWaitForTheDisplay(*dialog));
  EXPECT_EQ(testprog::testing::WindowLayoutFaults(*dialog).join("\n").toStdString(), "");
  EXPECT_EQ(testprog::testing::TextsThatDoNotFit(dialog.get()).join("\n").toStdString(), "");
  EXPECT_TRUE(testprog::testing::SaveScreenPicture(*dialog, LUMBRO_SCREENSHOTS,
                                                   QStringLiteral("lumbro_window")));
  dialog->OnClose();
}

TEST_F(LumbroDialog, CommandLineRun_RendersEveryRowAndEndsByItself) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  RemoveGraphicsCard();
  EXPECT_EQ(RunProgram({"-DX", "-ALL", "-DEFDURATION=1", "-ID=0X00000300"}), 0);
  EXPECT_EQ(handler_.started_id, 0x300u);
  EXPECT_GE(handler_.end_waits, 1);
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].id, 0x300u);
  ASSERT_FALSE(records[0].states.empty());
  EXPECT_EQ(records[0].states.back(), kStateEnded);
  EXPECT_TRUE(records[0].errors.empty());
  const std::string log = ReadFile(logfiles() / "Lumbro.log");
  EXPECT_NE(log.find("\tDirect3D test: 1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tCards Name: Software rasterizer\n"), std::string::npos) << log;
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0x40000003}));
  EXPECT_TRUE(messages_seen_.empty());
}

TEST_F(LumbroDialog, ParallelRows_EachEndStopsItsOwnRowsTimers) {
  ConnectDisplays(2);
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  ManualClock clock;
  env_.timers = &clock;
  auto dialog = MakeDialog();
  dialog->OnInitDialog();
  ASSERT_EQ(dialog->RowCount(), 2);
  dialog->Box(kIdDirect3D)->setChecked(false);
  dialog->Box(kIdMemory)->setChecked(true);
  dialog->Box(kIdParallel)->setChecked(true);
  dialog->List()->selectAll();
  dialog->OnBnClickedStartTest();
  EXPECT_TRUE(clock.IsSet(7) && clock.IsSet(8));
  // Only the memory subtest: both rows end at once, the first while the second is current.
  ASSERT_TRUE(WaitFor([&] { return !dialog->AnyWorker(); }));
  for (UINT id : {1u, 2u, 7u, 8u})
    EXPECT_FALSE(clock.IsSet(id)) << "timer " << id << " outlived its row";
  EXPECT_EQ(dialog->Cell(0, kStatus), "Finished. There where errors");
  EXPECT_EQ(dialog->Cell(1, kStatus), "Finished. There where errors");
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id + records[1].id, 0x1000u + 0x1000u + 1u) << "one record per row";
}

TEST_F(LumbroDialog, NoCard_RecordsTheErrorAndClosesOnTheFirstTick) {
  std::filesystem::remove_all(machine_->sources().sys / "bus/pci");
  ManualClock clock;
  env_.timers = &clock;
  // The program tells the handler its end first, then reports its end event and writes the
  // finding.
  std::vector<DWORD> events_at_end_wait;
  std::vector<testing::RecordTrace> records_at_end_wait;
  handler_.on_end_wait = [&] {
    events_at_end_wait = EventIds();
    records_at_end_wait = Records();
  };
  auto dialog = MakeDialog();
  dialog->OnInitDialog();
  EXPECT_EQ(events_at_end_wait, std::vector<DWORD>{0x40000001});
  for (const testing::RecordTrace& record : records_at_end_wait) {
    EXPECT_TRUE(record.errors.empty());
    EXPECT_TRUE(record.states.empty());
  }
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0x40000003}));
  EXPECT_FALSE(dialog->CardsPresent());
  EXPECT_EQ(messages_seen_, std::vector<std::string>{"Lumbro.exe: No graphics card to test found"});
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].errors.size(), 1u);
  EXPECT_EQ(records[0].errors[0].first, 0xD0Au);
  EXPECT_EQ(records[0].severities[0], 1u) << "a warning: no card could be tested";
  EXPECT_EQ(records[0].states.back(), kStateEnded);
  EXPECT_EQ(handler_.end_waits, 1);
  EXPECT_TRUE(clock.IsSet(kMainTimer));
  clock.Advance(1000);
  EXPECT_FALSE(clock.IsSet(kMainTimer)) << "the program closes";
}

// The program's own records: a finding is a warning of severity 1 without an extended code,
// and the run's result says that the card could not be tested (TestResult 2).
TEST_F(LumbroDialog, NoCard_TheRunsRecordHoldsAWarning) {
  ASSERT_EQ(platform::testing::CompileMof(LUMBRO_QEVV1_MOF), S_OK);
  std::filesystem::remove_all(machine_->sources().sys / "bus/pci");
  env_.records = nullptr;
  EXPECT_EQ(RunProgram({"-DX", "-ID=0X00000300"}), 0);
  auto results = platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["TestName"], "Lumbro");
  EXPECT_EQ(results[0]["TestResult"], "2");
  auto errors = platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTestError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["ErrorCode"], std::to_string(0xD0A));
  EXPECT_EQ(errors[0]["Severity"], "1");
  EXPECT_EQ(errors[0]["ECS"], "") << "no extended code";
}

TEST_F(LumbroDialog, SwitchedOff_EndsWithoutAnything) {
  WriteIni("[Lumbro]\nLumbro=0\n");
  EXPECT_EQ(RunProgram({"-DX"}), 0);
  EXPECT_EQ(handler_.started_id, 0u);
  EXPECT_TRUE(EventIds().empty());
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "Lumbro.log"));
}

// A row's time starts when its first frame can be drawn: the device's set-up (over a second in
// a sanitised build, longer on a busy machine) never eats it, so it never ends a row before it
// has rendered. The render run's own end, in real time, lies far beyond the test: the row ends
// by the dialog's end timer on the test's clock, however long the test takes to get there.
TEST_F(LumbroDialog, RowTime_StartsWithTheFirstFrame) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  using std::chrono::steady_clock;
  constexpr ULONGLONG kRowSeconds = 600;
  // Only so that a set-up that never ends fails the test instead of holding it.
  constexpr int kSetUpBoundMs = 120000;
  ConnectDisplays(1);
  ManualClock clock;
  env_.timers = &clock;
  auto dialog = MakeDialog();
  dialog->OnInitDialog();
  ASSERT_EQ(dialog->RowCount(), 1);
  dialog->Edit(kIdDefaultDuration)->setText(QString::number(kRowSeconds));
  const steady_clock::time_point start = steady_clock::now();
  dialog->OnBnClickedStartTest();
  ASSERT_TRUE(dialog->HasWorker(0));
  EXPECT_FALSE(clock.IsSet(1)) << "no end timer while the device is set up";
  ASSERT_TRUE(WaitFor([&] { return clock.IsSet(1) || !dialog->AnyWorker(); }, kSetUpBoundMs));
  const auto setup_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
  EXPECT_EQ(clock.Interval(1), std::optional<ULONGLONG>(kRowSeconds * 1000));
  clock.Advance(kRowSeconds * 1000);
  // The row's end tears down what the set-up made, in about the time that took.
  const int end_bound_ms = static_cast<int>(std::max<long long>(10 * setup_ms, 10000));
  ASSERT_TRUE(WaitFor([&] { return !dialog->AnyWorker(); }, end_bound_ms))
      << "set-up " << setup_ms << " ms";
  EXPECT_EQ(dialog->Cell(0, kStatus), "Finished. No errors where found!");
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].errors.empty());
  EXPECT_EQ(records[0].states.back(), kStateEnded);
}

// Every display of the desktop is a row of its own, the second display of a card included,
// and each row renders on its own adapter.
TEST_F(LumbroDialog, TwoDisplays_BothRowsRender) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  ConnectDisplays(2);
  EXPECT_EQ(RunProgram({"-DX", "-ALL", "-PARALLEL", "-DEFDURATION=1", "-ID=0X00000300"}), 0);
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 2u);
  for (const testing::RecordTrace& record : records) {
    EXPECT_TRUE(record.errors.empty()) << std::hex << record.id << ": " << record.errors[0].second;
    ASSERT_FALSE(record.states.empty());
    EXPECT_EQ(record.states.back(), kStateEnded) << std::hex << record.id;
  }
  EXPECT_EQ(records[0].id + records[1].id, 0x300u + 0x301u);
}

// A card that renders nothing fails its row: the detector is not fooled by a run that ends
// without error.
TEST_F(LumbroDialog, AFaultyDevice_FailsItsRow) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  RemoveGraphicsCard();
  struct Fault {
    Fault() { platform::d3d8::InjectPresentFault(true); }
    ~Fault() { platform::d3d8::InjectPresentFault(false); }
  } fault;
  EXPECT_EQ(RunProgram({"-DX", "-ALL", "-DEFDURATION=1", "-ID=0X00000300"}), 0);
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].errors.size(), 1u);
  EXPECT_EQ(records[0].errors[0].first, kErrorNoFrames);
  EXPECT_EQ(records[0].severities[0], 1u);
  const std::vector<testprog::testing::ErrorRecord> logged =
      testprog::testing::ReadErrorRecords(logfiles() / "Error.log");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0xC0000004}));
}

// A command line that selects no subtest starts nothing: a start by the test handler ends on
// the next tick, a start by hand shows its window; neither waits hidden for ever.
TEST_F(LumbroDialog, CommandLineWithoutSubtest_EndsOrShowsItsWindow) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  RemoveGraphicsCard();
  struct Case {
    std::vector<std::string> arguments;
    bool ends;
  };
  for (const Case& c : {Case{{"-ALL", "-ID=0X00000300"}, true}, Case{{"-VISIBILITY"}, false},
                        Case{{"-HELP"}, false}, Case{{"-LOOPS=3"}, false}}) {
    std::vector<std::string> argv = {"Lumbro"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const CommandLine line = ParseCommandLine(argv);
    ManualClock clock;
    env_.timers = &clock;
    CLumbroDlg dialog(env_, handler_, errors_, presenter_, line.test_id, true,
                      line.options.visibility);
    dialog.SetOptions(std::make_unique<CCmdLineOptions>(line.options));
    dialog.SetStartedByHandler(line.started_by_handler);
    dialog.OnInitDialog();
    clock.Advance(1000);
    EXPECT_EQ(!clock.IsSet(kMainTimer), c.ends) << c.arguments[0];
    EXPECT_EQ(!dialog.testAttribute(Qt::WA_DontShowOnScreen), !c.ends)
        << c.arguments[0] << ": the window can be seen";
    EXPECT_FALSE(dialog.AnyWorker());
    dialog.OnClose();
  }
}

// -LOOPS=N runs N rounds of the default duration, however long each round's set-up takes; a row
// that ends by its rounds rather than by its time is stopped.
TEST_F(LumbroDialog, Loops_RunEveryRoundAskedFor) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  RemoveGraphicsCard();
  EXPECT_EQ(RunProgram({"-DX", "-LOOPS=3", "-DEFDURATION=1", "-ID=0X00000300"}), 0);
  std::vector<testing::RecordTrace> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].rounds, (std::vector<DWORD>{1, 2, 3}));
  EXPECT_TRUE(records[0].errors.empty());
  EXPECT_EQ(records[0].states.back(), kStateStopped);
}

}  // namespace
}  // namespace lumbro::program
