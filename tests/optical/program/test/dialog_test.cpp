/*
 * Tests the settings dialog and the main dialog as real Qt widgets. The main dialog runs on the
 * same recorders and image drives as the controller tests, passed in through an environment.
 * Buttons are clicked, pending events are processed, and OnTimer is called by hand to bring the
 * widgets up to date before they are read. Pictures of the windows are saved on the way, and a
 * text that does not fit its place fails the test.
 */
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QScrollBar>
#include <QTableWidget>

#include <filesystem>

#include "program_fixture.h"
#include "rotavo/program/CRotavoDlg.h"
#include "rotavo/program/CSettings.h"
#include "testprog/testing/ProgramTesting.h"
#include "testprog/testing/TextFit.h"

namespace rotavo::program::testing {
namespace {

// Saves the window's picture; every text in it is whole.
void SaveScreenshot(QWidget& widget, const std::string& name) {
  EXPECT_TRUE(testprog::testing::SaveWindowPicture(widget, ROTAVO_SCREENSHOTS,
                                                   QString::fromStdString(name)));
  const QStringList faults = testprog::testing::TextsThatDoNotFit(&widget);
  EXPECT_TRUE(faults.isEmpty()) << name << ":\n" << faults.join("\n").toStdString();
}

TEST(RotavoSettingsDialog, Ranges_AndTheEndlessAndOnceButtons) {
  CSettings dialog({5, 3, "DE"});
  EXPECT_EQ(dialog.TestTimeField()->value(), 5);
  // A spin box silently moves a value to the nearest end of its range: 1001 becomes 1000, -1
  // becomes 0, and a test time of 0 becomes 1.
  dialog.AllowedErrorsField()->setValue(1001);
  EXPECT_EQ(dialog.AllowedErrorsField()->value(), 1000);
  dialog.AllowedErrorsField()->setValue(-1);
  EXPECT_EQ(dialog.AllowedErrorsField()->value(), 0);
  dialog.TestTimeField()->setValue(0);
  EXPECT_EQ(dialog.TestTimeField()->value(), 1);
  // The field takes 15 characters, so of these 20 letters A to O remain.
  dialog.ExcludeField()->setText("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(dialog.Values().exclude, "ABCDEFGHIJKLMNO");
  // Endless is stored as the highest test time, 1000000000, and not as 0, which the field could
  // not hold.
  dialog.OnEndless();
  EXPECT_EQ(dialog.Values().test_time, 1000000000u);
  dialog.OnOnce();
  EXPECT_EQ(dialog.Values().test_time, 1u);
  dialog.show();
  SaveScreenshot(dialog, "rotavo_settings");
}

class RotavoDialogTest : public ProgramTest {
 protected:
  // The dialog's environment with image drives from D: on.
  RotavoEnvironment Environment(std::vector<platform::optical::DriveEntry> drives) {
    // The overload for one drive does the common setup; the drive source it sets is replaced
    // below.
    RotavoEnvironment env = Environment(drives.front());
    for (std::size_t i = 0; i < drives.size(); ++i) {
      // Letters follow the order of the list: four drives become D, E, F and G.
      drives[i].letter = static_cast<char>('D' + i);
      info_.rows[drives[i].device].caption = "Wendrel Optical " + std::to_string(i + 1);
    }
    // The lambda keeps its own copy of the list, so it must be made after the loop has set the
    // letters.
    env.machine_drives = [drives] { return drives; };
    return env;
  }
  // The dialog's environment with one image drive, D:.
  RotavoEnvironment Environment(const platform::optical::DriveEntry& drive) {
    // The returned controller is dropped. The call is made for the ini file it leaves at
    // ini_path_, which the environment uses; a test time of 0 keeps a run going until it is
    // stopped.
    Controller({}, "[Rotavo]\nTestTime=0\nRead Performance=1\n", {});
    RotavoEnvironment env;
    env.arguments = {"Rotavo"};
    env.ini_path = ini_path_;
    env.logfiles = machine_root().string();
    env.title = "Rotavo Test 1.0";
    // These point to members of the fixture, so a dialog must not outlive the test that made it.
    env.errors = &errors_;
    env.records = &records_;
    env.handler = &handler_;
    env.events = &events_;
    env.info = &info_;
    auto entry = drive;
    entry.letter = 'D';
    info_.rows[entry.device].caption = "Wendrel Optical 1";
    env.machine_drives = [entry] { return std::vector<platform::optical::DriveEntry>{entry}; };
    // Messages are swallowed, so a refused close does not stop the test at a message box.
    env.message = [](const std::string&, const std::string&) {};
    return env;
  }
};

// A medium too small: the drive's status says so and the error list that no drive is ready,
// each whole.
TEST_F(RotavoDialogTest, MediumTooSmall_StatusAndErrorSayIt) {
  CRotavoDlg dialog(Environment(Image("small.iso", {}, 200u << 20)));
  ASSERT_TRUE(dialog.Open());
  dialog.StartButton()->click();
  testprog::testing::ProgramTest::ProcessEvents();
  dialog.OnTimer();
  EXPECT_EQ(dialog.DriveList()->item(0, 3)->text(), "medium too small");
  // An assertion, because item(0) of an empty list is null and the next check would use it.
  ASSERT_GE(dialog.ErrorList()->count(), 1);
  EXPECT_EQ(dialog.ErrorList()->item(0)->text(),
            "All of your drives are not ready -- Test aborted.");
  dialog.show();
  SaveScreenshot(dialog, "rotavo_too_small");
  dialog.ExitButton()->click();
}

TEST_F(RotavoDialogTest, ShowsTheDrivesAndTheRun) {
  CRotavoDlg dialog(Environment(Image("shown.iso", {})));
  ASSERT_TRUE(dialog.Open());
  EXPECT_EQ(dialog.windowTitle(), "Rotavo Test 1.0");
  // One drive and the row after it.
  EXPECT_EQ(dialog.DriveList()->rowCount(), 2);
  EXPECT_EQ(dialog.DriveList()->horizontalHeaderItem(8)->text(), " Avg Speed");
  EXPECT_FALSE(dialog.StopButton()->isEnabled());
  // The file selects Read Performance only, so the second subtest stays unselected.
  EXPECT_TRUE(dialog.TestList()->item(0)->isSelected());
  EXPECT_FALSE(dialog.TestList()->item(1)->isSelected());

  dialog.StartButton()->click();
  testprog::testing::ProgramTest::ProcessEvents();
  EXPECT_FALSE(dialog.StartButton()->isEnabled());
  EXPECT_TRUE(dialog.StopButton()->isEnabled());
  EXPECT_FALSE(dialog.SettingsButton()->isEnabled());
  dialog.OnTimer();
  EXPECT_EQ(dialog.DriveList()->item(0, 0)->text(), "D");
  EXPECT_EQ(dialog.DriveList()->item(0, 1)->text(), "Wendrel Optical 1");
  dialog.show();
  SaveScreenshot(dialog, "rotavo_running");

  // Escape while the drive runs is a close request: refused.
  dialog.reject();
  // The dialog is still open after the refusal, which the error list names in its only line.
  EXPECT_EQ(dialog.EndCode(), 0);
  EXPECT_EQ(dialog.ErrorList()->count(), 1);

  dialog.StopButton()->click();
  // The stop is only a request: the drive must come to rest first, and the tick after that enables
  // Start and updates the status.
  ASSERT_TRUE(WaitIdle(dialog.Controller().Drives()));
  dialog.OnTimer();
  EXPECT_TRUE(dialog.StartButton()->isEnabled());
  EXPECT_EQ(dialog.DriveList()->item(0, 3)->text(), "Ready");
  dialog.ExitButton()->click();
  EXPECT_EQ(dialog.EndCode(), 1);
}

// Four drives: the list shows the row of each (and the one after them) and every column, "Avg
// Speed" included, without scrolling, while the drives run and after.
TEST_F(RotavoDialogTest, DriveListShowsEveryDriveAndColumnWithoutScrolling) {
  std::vector<platform::optical::DriveEntry> drives;
  for (int i = 0; i < 4; ++i)
    drives.push_back(Image("drive" + std::to_string(i) + ".iso", {}));
  CRotavoDlg dialog(Environment(drives));
  ASSERT_TRUE(dialog.Open());
  // Shown before measuring, because the cells and scroll bars get their final geometry only with
  // the layout of a visible window.
  dialog.show();
  testprog::testing::ProgramTest::ProcessEvents();
  QTableWidget& list = *dialog.DriveList();
  ASSERT_EQ(list.rowCount(), 5);
  auto all_shown = [&](const char* when) {
    SCOPED_TRACE(when);
    const QRect room = list.viewport()->rect();
    for (int row = 0; row < list.rowCount(); ++row) {
      // The first and the last column are enough: when both lie inside the visible area, so do the
      // ones between them.
      for (int column : {0, 8}) {
        const QRect cell = list.visualRect(list.model()->index(row, column));
        EXPECT_TRUE(room.contains(cell)) << "row " << row << " column " << column << " hidden";
      }
    }
    // A maximum of 0 means that the bar has nothing to scroll.
    EXPECT_EQ(list.horizontalScrollBar()->maximum(), 0) << "a horizontal scroll";
    EXPECT_EQ(list.verticalScrollBar()->maximum(), 0) << "a vertical scroll";
  };
  all_shown("idle");
  dialog.StartButton()->click();
  testprog::testing::ProgramTest::ProcessEvents();
  dialog.OnTimer();
  testprog::testing::ProgramTest::ProcessEvents();
  // Checked again because the run fills cells with new texts, which must not push a column out of
  // view.
  all_shown("running");
  SaveScreenshot(dialog, "rotavo_four_drives");
  dialog.StopButton()->click();
  ASSERT_TRUE(WaitIdle(dialog.Controller().Drives()));
  dialog.OnTimer();
  testprog::testing::ProgramTest::ProcessEvents();
  all_shown("ended");
  dialog.ExitButton()->click();
}

}  // namespace
}  // namespace rotavo::program::testing
