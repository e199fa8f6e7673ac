// Pictures of the dialogs on the offscreen platform, saved into the build tree to be looked at.
#include <gtest/gtest.h>

#include <QPixmap>

#include <filesystem>

#include "numbrel/program/CAboutDlg.h"
#include "numbrel_test_support.h"
#include "testprog/testing/TextFit.h"

namespace {

using numbrel::program::testing::NumbrelTest;

// The test brings the main dialog into a state worth a picture, five workers with one in error,
// then saves it and the about box as PNG files. It also checks that the texts of both fit.
// ScreenshotFile creates the target folder when needed, since QPixmap::save does not.
std::filesystem::path ScreenshotFile(const char* name) {
  std::filesystem::path folder = NUMBREL_SCREENSHOT_DIR;
  std::filesystem::create_directories(folder);
  return folder / name;
}

class NumbrelScreens : public NumbrelTest {};

TEST_F(NumbrelScreens, MainDialogWithTwoRowsAndAnError_AndTheAboutBox) {
  WriteEnabledIni("NumOfThrds=5\nActionPeriod=10\nPausePeriod=10\n");
  ASSERT_TRUE(StartDialog(Args()));
  ASSERT_EQ(Controller().Workers().size(), 5u);
  Controller().Workers()[1]->Checks().InjectFault(3);
  // The worker raises its flag in its own time, so the test waits for it before it advances the
  // clock, whose timer messages bring the error into the box.
  ASSERT_TRUE(WaitFor([&] { return Controller().Workers()[1]->ErrorFlag(); }));
  Advance(3000);
  dialog->show();
  ProcessEvents();
  EXPECT_EQ(dialog->BoxText(1), "ERROR !!");
  EXPECT_EQ(dialog->windowTitle().left(13), "RezeZiro - V ");
  // Five boxes: the second row moves the End button down by 130 pixels.
  EXPECT_EQ(dialog->width(), 4 * 160 + 20);
  QPixmap main = dialog->grab();
  EXPECT_TRUE(main.save(QString::fromStdString(ScreenshotFile("numbrel_main.png").string())));
  EXPECT_EQ(testprog::testing::TextsThatDoNotFit(dialog.get()).join("\n").toStdString(), "");

  numbrel::program::CAboutDlg about("1.2.3.4", "Legal notice", dialog.get());
  about.show();
  ProcessEvents();
  EXPECT_EQ(about.windowTitle(), "RezeZiro - V 1.2.3.4");
  EXPECT_TRUE(
      about.grab().save(QString::fromStdString(ScreenshotFile("numbrel_about.png").string())));
  EXPECT_EQ(testprog::testing::TextsThatDoNotFit(&about).join("\n").toStdString(), "");
  Controller().OnOK();
  ASSERT_TRUE(WaitForEnd());
}

}  // namespace
