// The download dialog on the offscreen platform: its start-up texts, how it closes, and how it
// follows a download that runs on another thread (screenshots into the build tree).
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <thread>

#include "novrel/TabDownload.h"
#include "novrel_fixture.h"
#include "updater/CCKwo_UpdateConfigFile.h"
#include "updater/CCKwo_UpdateFile.h"

namespace novrel::testing {
namespace {

class NovrelDialogTest : public NovrelTest {
 protected:
  // 256 * 1024 bytes, which the dialog must show as "256.00 KB".
  const std::string body_ = std::string(256 * 1024, 'd');

  static void Save(QWidget& widget, const char* name) {
    std::filesystem::create_directories(NOVREL_SCREENSHOT_DIR);
    widget.grab().save(QString::fromUtf8(NOVREL_SCREENSHOT_DIR) + "/" + name + ".png");
  }
};

// Title and start values are empty because their text number has no text; the headline keeps its
// three leading spaces.
TEST_F(NovrelDialogTest, StartTexts) {
  TabDownload dialog;
  dialog.show();
  EXPECT_EQ(dialog.windowTitle(), QString());
  EXPECT_EQ(dialog.m_Action.GetText(), QStringLiteral("   "));
  EXPECT_EQ(dialog.m_FileSizeLabel.GetText(), QStringLiteral("Filesize:"));
  EXPECT_EQ(dialog.m_SpeedLabel.GetText(), QStringLiteral("Downloadspeed:"));
  EXPECT_EQ(dialog.m_FileSize.GetText(), QString());
  EXPECT_EQ(dialog.m_Speed.GetText(), QString());
  EXPECT_EQ(dialog.m_Progress.value(), 0);
  EXPECT_EQ(dialog.m_Action.BackgroundColor(), QColor(41, 115, 140));
  EXPECT_EQ(dialog.m_FileSize.TextColor(), QColor(0, 92, 92));
  Save(dialog, "start");
}

// The button, the Escape key and the window's own close must each hide the dialog; a new one is
// made for each way.
TEST_F(NovrelDialogTest, EveryWayOfClosing) {
  for (int way = 0; way < 3; ++way) {
    TabDownload dialog;
    dialog.show();
    if (way == 0)
      dialog.m_Cancel.click();
    else if (way == 1)
      QTest::keyClick(&dialog, Qt::Key_Escape);
    else
      dialog.close();
    EXPECT_FALSE(dialog.isVisible()) << way;
  }
}

// The server holds the file back partway until Release, which gives the test a steady state
// between 40 and 99 percent to look at.
TEST_F(NovrelDialogTest, FollowsADownload) {
  WriteFile(Bin() / "Novrel.xml",
            Description("1", "    <UpdateFile Name=\"big.bin\" Type=\"Copy\" ServerPath=\"" +
                                 Url("/slow") + "\" ClientPath=\"/opt\" Sha256=\"" + Digest(body_) +
                                 "\"/>\n"));
  PublishHalting("/slow/big.bin", body_);
  CCKwo_UpdateConfigFile reader;
  ASSERT_EQ(reader.Initialize("Novrel.xml"), 1);
  ASSERT_TRUE(reader.GetNextFile() && reader.GetNextFile());
  CCKwo_UpdateFile file;
  ASSERT_TRUE(file.Initialize(reader));
  TabDownload dialog;
  dialog.show();
  // Following starts before the download does, so the dialog also has to cope with a status that
  // has no progress yet.
  dialog.Follow(file.GetStatus(), 20);
  std::atomic<bool> done{false}, ok{false};
  // The thread uses locals by reference and must be joined before they go. From here on only
  // EXPECT is used: an ASSERT would return early and destroy a running thread object, which ends
  // the process.
  std::thread download([&] {
    ok = file.Download();
    done = true;
  });
  QElapsedTimer waited;
  waited.start();
  // qWait runs the event loop, without which the dialog's timer would not fire; the time limit
  // keeps a stuck download from hanging this loop.
  while (dialog.m_Progress.value() < 40 && waited.elapsed() < 30000)
    QTest::qWait(20);
  EXPECT_GE(dialog.m_Progress.value(), 40);
  EXPECT_LT(dialog.m_Progress.value(), 100);
  EXPECT_EQ(dialog.m_Action.GetText(), QStringLiteral("   big.bin"));
  EXPECT_EQ(dialog.m_FileSize.GetText(), QStringLiteral("256.00 KB"));
  EXPECT_TRUE(dialog.m_Speed.GetText().endsWith(QStringLiteral(" KB/s")));
  Save(dialog, "progress");
  Release();
  while (!done && waited.elapsed() < 60000)
    QTest::qWait(20);
  download.join();
  EXPECT_TRUE(ok);
  // The last timer tick may have come before the download finished, so the final state is read
  // explicitly.
  dialog.Refresh();
  EXPECT_EQ(dialog.m_Progress.value(), 100);
  Save(dialog, "done");
}

}  // namespace
}  // namespace novrel::testing
