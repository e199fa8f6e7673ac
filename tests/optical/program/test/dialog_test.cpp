#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

#include <filesystem>

#include "program_fixture.h"
#include "rotavo/program/CRotavoDlg.h"
#include "rotavo/program/CSettings.h"
#include "testprog/testing/ProgramTesting.h"

namespace rotavo::program::testing {
namespace {

void SaveScreenshot(QWidget& widget, const std::string& name) {
  std::filesystem::path folder = ROTAVO_SCREENSHOTS;
  std::filesystem::create_directories(folder);
  widget.grab().save(QString::fromStdString((folder / name).string()));
}

TEST(RotavoSettingsDialog, Ranges_AndTheEndlessAndOnceButtons) {
  CSettings dialog({5, 3, "DE"});
  EXPECT_EQ(dialog.TestTimeField()->value(), 5);
  dialog.AllowedErrorsField()->setValue(1001);
  EXPECT_EQ(dialog.AllowedErrorsField()->value(), 1000);
  dialog.AllowedErrorsField()->setValue(-1);
  EXPECT_EQ(dialog.AllowedErrorsField()->value(), 0);
  dialog.TestTimeField()->setValue(0);
  EXPECT_EQ(dialog.TestTimeField()->value(), 1);
  dialog.ExcludeField()->setText("ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(dialog.Values().exclude, "ABCDEFGHIJKLMNO");
  dialog.OnEndless();
  EXPECT_EQ(dialog.Values().test_time, 1000000000u);
  dialog.OnOnce();
  EXPECT_EQ(dialog.Values().test_time, 1u);
  dialog.show();
  SaveScreenshot(dialog, "rotavo_settings.png");
}

class RotavoDialogTest : public ProgramTest {};

TEST_F(RotavoDialogTest, ShowsTheDrivesAndTheRun) {
  Controller({}, "[Rotavo]\nTestTime=0\nRead Performance=1\n", {});
  RotavoEnvironment env;
  env.arguments = {"Rotavo"};
  env.ini_path = ini_path_;
  env.logfiles = machine_root().string();
  env.title = "Rotavo Test 1.0";
  env.errors = &errors_;
  env.records = &records_;
  env.handler = &handler_;
  env.events = &events_;
  env.info = &info_;
  auto entry = Image("shown.iso", {});
  entry.letter = 'D';
  info_.rows[entry.device].caption = "Wendrel Optical 1";
  env.machine_drives = [entry] { return std::vector<platform::optical::DriveEntry>{entry}; };
  env.message = [](const std::string&, const std::string&) {};
  CRotavoDlg dialog(env);
  ASSERT_TRUE(dialog.Open());
  EXPECT_EQ(dialog.windowTitle(), "Rotavo Test 1.0");
  EXPECT_EQ(dialog.DriveList()->rowCount(), 2);
  EXPECT_EQ(dialog.DriveList()->horizontalHeaderItem(8)->text(), " Avg Speed");
  EXPECT_FALSE(dialog.StopButton()->isEnabled());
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
  SaveScreenshot(dialog, "rotavo_running.png");

  // Escape while the drive runs is a close request: refused.
  dialog.reject();
  EXPECT_EQ(dialog.EndCode(), 0);
  EXPECT_EQ(dialog.ErrorList()->count(), 1);

  dialog.StopButton()->click();
  ASSERT_TRUE(WaitIdle(dialog.Controller().Drives()));
  dialog.OnTimer();
  EXPECT_TRUE(dialog.StartButton()->isEnabled());
  EXPECT_EQ(dialog.DriveList()->item(0, 3)->text(), "Ready");
  dialog.ExitButton()->click();
  EXPECT_EQ(dialog.EndCode(), 1);
}

}  // namespace
}  // namespace rotavo::program::testing
