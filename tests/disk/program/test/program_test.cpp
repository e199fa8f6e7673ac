// The disk test program in-process on Qt's offscreen platform: a drive of the test's own (a
// folder with a capped free-space source, found through fake mountinfo and sysfs trees).
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "platvo/program/CPlatvoApp.h"
#include "platvo/program/CPlatvoDlg.h"
#include "test_access.h"
#include "testprog/MessagePresenter.h"
#include "testprog/testing/ProgramTesting.h"
#include "testprog/testing/TextFit.h"
#include "testprog/testing/WindowLayout.h"

namespace platvo::program {
namespace {
namespace fs = std::filesystem;

// The process works in `folder` while this lives.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : before_(fs::current_path()) {
    fs::current_path(folder);
  }
  ~InFolder() { fs::current_path(before_); }

 private:
  fs::path before_;
};

QPushButton* ButtonOf(QWidget& dialog, const QString& text) {
  for (QPushButton* button : dialog.findChildren<QPushButton*>()) {
    if (button->text() == text)
      return button;
  }
  return nullptr;
}

class PlatvoProgram : public testprog::testing::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    fs::path root = machine_root();
    Ini("HdTest=1\nmultiplier=16\nblocksize=4096\nreserveMB=0\nreservepercent=0\n");
    drive_ = root / "drive";
    fs::create_directories(drive_);
    Write("sys/devices/pci0/block/sdz/removable", "0\n");
    Write("sys/devices/pci0/block/sdz/device/model", "Norvane Disk\n");
    Write("sys/devices/pci0/block/sdz/sdz2/dev", "8:242\n");
    Write("sys/devices/pci0/block/sdz/sdz2/partition", "2\n");
    fs::create_directories(root / "sys/dev/block");
    fs::create_directory_symlink(root / "sys/devices/pci0/block/sdz/sdz2",
                                 root / "sys/dev/block/8:242");
    Write("proc/self/mountinfo", "28 1 8:242 / " + drive_.string() + " rw - ext4 /dev/sdz2 rw\n");
    ::setenv("WENDREL_PROCFS_ROOT", (root / "proc").c_str(), 1);
    ::setenv("WENDREL_SYSFS_ROOT", (root / "sys").c_str(), 1);
    // No WMI service: the drive comes from the volume list.
    ::setenv("WENDREL_WMID", (root / "no-wmid").c_str(), 1);
    access_.folder = drive_ / "temp";
    env_.arguments = {"Platvo"};
    env_.files = &access_;
    env_.records = [this](DWORD) { return std::make_unique<testing::FakeRecord>(log_); };
    env_.message = [this](const std::string& caption, const std::string& text) {
      messages_.push_back(caption + ": " + text);
    };
    env_.splash_ms = 10;
  }
  void TearDown() override {
    for (const char* name :
         {"WENDREL_PROCFS_ROOT", "WENDREL_SYSFS_ROOT", "WENDREL_WMID", "WENDREL_SHELL_RECORD"})
      ::unsetenv(name);
    ProgramTest::TearDown();
  }
  void Write(const std::string& rel, const std::string& text) {
    fs::path p = machine_root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Ini(const std::string& keys) { WriteIni("[HdTest]\n" + keys); }
  std::size_t FilesLeft() { return testing::FilesBelow(drive_); }
  // Saves the window's picture; every text in it is whole.
  static void Screenshot(QWidget& widget, const char* name) {
    EXPECT_TRUE(testprog::testing::SaveWindowPicture(widget, PLATVO_SCREENSHOTS, name));
    const QStringList faults = testprog::testing::TextsThatDoNotFit(&widget);
    EXPECT_TRUE(faults.isEmpty()) << name << ":\n" << faults.join("\n").toStdString();
  }

  fs::path drive_;
  testing::TestAccess access_;
  testing::RecordLog log_;
  std::vector<std::string> messages_;
  PlatvoEnvironment env_;
};

TEST_F(PlatvoProgram, CommandLineRun_TestsTheSelectedDriveAndEndsByItself) {
  env_.arguments = {"Platvo", "-DRIVES=C", "-BT", "-LOOPS=2"};
  EXPECT_EQ(CPlatvoApp(env_).InitInstance(), 0);
  ASSERT_FALSE(log_.states.empty());
  EXPECT_EQ(log_.states.back(), 6);
  EXPECT_TRUE(log_.finished);
  EXPECT_EQ(log_.max_rounds, 2);
  EXPECT_TRUE(log_.findings.empty());
  EXPECT_EQ(log_.progress.back(), 100);
  EXPECT_EQ(FilesLeft(), 0u);
  std::string log = testprog::testing::ReadFile(logfiles() / "ComLineLog.log");
  EXPECT_NE(log.find("\tDrives to test: C\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\tButterfly test: 1\n\tSequential test: 0\n"), std::string::npos);
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0x40000003}));
}

TEST_F(PlatvoProgram, NoMatchingDrive_WarnsAndEnds) {
  env_.arguments = {"Platvo", "-DRIVES=Q", "-RW", "-HELP"};
  EXPECT_EQ(CPlatvoApp(env_).InitInstance(), 0);
  // No help viewer: the box says so, and the run goes on.
  EXPECT_EQ(messages_,
            std::vector<std::string>{"Help: Error opening help file... you may need to reinstal"});
  ASSERT_EQ(log_.findings.size(), 1u);
  EXPECT_EQ(log_.findings[0].code, 0xB09u);
  EXPECT_EQ(log_.findings[0].text, "no hardisks to test found");
  EXPECT_EQ(log_.states.back(), 6);
  EXPECT_EQ(access_.files_made, 0);
}

// Command lines that select nothing to do end with an error (a run that tested nothing never
// passes) instead of testing other drives or waiting for a user nobody can see.
TEST_F(PlatvoProgram, CommandLineWithNothingToDo_WarnsAndEnds) {
  struct Case {
    std::vector<std::string> args;
    std::string warning;
  } cases[] = {
      {{"Platvo", "-DRIVES=CDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH", "-BT"},
       "drive list too long: -DRIVES=CDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH"},
      {{"Platvo", "-EXCLUDE=" + std::string(40, 'Q'), "-RW"},
       "drive list too long: -EXCLUDE=" + std::string(40, 'Q')},
      {{"Platvo", "-SUBTESTS=0X00000004", "-ID=0X00000611"}, "no subtest to run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    log_ = testing::RecordLog();
    messages_.clear();
    env_.arguments = c.args;
    EXPECT_EQ(CPlatvoApp(env_).InitInstance(), 0);
    ASSERT_EQ(log_.findings.size(), 1u);
    EXPECT_TRUE(log_.findings[0].error);
    EXPECT_EQ(log_.findings[0].code, 0xB09u);
    EXPECT_EQ(log_.findings[0].text, c.warning);
    EXPECT_EQ(log_.states.back(), 6);
    EXPECT_EQ(access_.files_made, 0);
  }
}

// SIGTERM ends the run as the test handler's stop does: its files go and its record says
// stopped.
TEST_F(PlatvoProgram, Sigterm_EndsTheRunAsAStopDoes) {
  Ini("HdTest=1\nmultiplier=16\nblocksize=4096\nreserveMB=0\nreservepercent=0\n");
  env_.arguments = {"Platvo", "-DRIVES=C", "-RW", "-LOOPS=999"};
  // Raised once the worker has files on the drive, from the program's own event loop.
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, [&] {
    if (FilesLeft() > 0) {
      poll.stop();
      ::raise(SIGTERM);
    }
  });
  poll.start(5);
  EXPECT_EQ(CPlatvoApp(env_).InitInstance(), 0);
  EXPECT_FALSE(poll.isActive());
  ASSERT_FALSE(log_.states.empty());
  EXPECT_EQ(log_.states.back(), 5);
  EXPECT_TRUE(log_.finished);
  EXPECT_EQ(FilesLeft(), 0u);
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0x40000002}));
}

TEST_F(PlatvoProgram, SettingsSwitchOff_EndsSilently) {
  Ini("HdTest=0\n");
  env_.arguments = {"Platvo", "-DRIVES=C", "-BT"};
  EXPECT_EQ(CPlatvoApp(env_).InitInstance(), 0);
  EXPECT_TRUE(log_.states.empty());
  EXPECT_FALSE(fs::exists(logfiles() / "ComLineLog.log"));
}

TEST_F(PlatvoProgram, Dialog_ListsTheDriveAndTakesTheUsersChoices) {
  CPlatvoDlg dialog(env_, nullptr, 0x600);
  dialog.OnInitDialog();
  dialog.resize(std::max(dialog.width(), 900), 600);
  dialog.show();
  ASSERT_EQ(dialog.RowCount(), 1);
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kName).toStdString(),
            "C: " + drive_.string() + " On Norvane Disk");
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kStatus), "Idle");
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kErrors), "0");
  EXPECT_FALSE(dialog.CommandLineMode());
  Screenshot(dialog, "platvo_main");

  // A Duration chosen and then left for Full leaves no time limit behind.
  dialog.ChooseMode(CPlatvoDlg::kDuration);
  EXPECT_TRUE(dialog.TimeLimitFlag());
  EXPECT_TRUE(dialog.TimeEdit()->isEnabled());
  EXPECT_FALSE(dialog.PercentageEdit()->isEnabled());
  dialog.ChooseMode(CPlatvoDlg::kFull);
  EXPECT_FALSE(dialog.TimeLimitFlag());

  // A percentage above 100 becomes 100 at Test; the worker runs and ends.
  dialog.PercentageEdit()->setText("150");
  dialog.OnTest();
  EXPECT_EQ(dialog.PercentageEdit()->text(), "100");
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kPercent), "100");
  EXPECT_TRUE(dialog.HasWorker(0));
  EXPECT_TRUE(dialog.AbortButton()->isVisible());
  EXPECT_FALSE(dialog.TestButton()->isVisible());
  EXPECT_TRUE(WaitFor([&] { return !dialog.HasWorker(0); }, 30000));
  EXPECT_FALSE(dialog.HasWorker(0));
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kStatus), "Finished. No errors where found!");
  EXPECT_TRUE(dialog.TestButton()->isVisible());
  Screenshot(dialog, "platvo_finished");
  EXPECT_EQ(FilesLeft(), 0u);
}

// The dialog as a user meets it, on the display of the test's run (also a virtual X server, with a
// window manager or without): as large as its layout asks and no larger, with the room below its
// buttons that it has beside them, in the window and in its frame, once its list is filled and
// shown.
TEST_F(PlatvoProgram, Dialog_WindowIsItsLayout) {
  CPlatvoDlg dialog(env_, nullptr, 0x600);
  dialog.OnInitDialog();
  ASSERT_EQ(dialog.RowCount(), 1);
  ASSERT_TRUE(testprog::testing::ShowAndWaitForTheDisplay(dialog));
  EXPECT_EQ(testprog::testing::WindowLayoutFaults(dialog).join("\n").toStdString(), "");
  EXPECT_EQ(testprog::testing::TextsThatDoNotFit(&dialog).join("\n").toStdString(), "");
  EXPECT_TRUE(testprog::testing::SaveScreenPicture(dialog, PLATVO_SCREENSHOTS,
                                                   QStringLiteral("platvo_window")));
}

// The drive has no SCSI address (as a loop or virtio disk): its texts name it by the drive type
// the system gives, its model from the system too.
TEST_F(PlatvoProgram, ReadError_ShowsInTheRowAndEndsWithTheErrorEvent) {
  const struct {
    const char* removable;
    const char* type;
  } cases[] = {{"0", "Local Disk"}, {"1", "Removable Drive"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Write("sys/devices/pci0/block/sdz/removable", std::string(c.removable) + "\n");
    fs::remove(logfiles() / "Error.log");
    log_ = testing::RecordLog();
    access_.files_made = 0;
    access_.fault = testing::Fault::kReadOnce;
    access_.fault_at = 3 * 4096;
    {
      CPlatvoDlg dialog(env_, nullptr, 0x600);
      dialog.OnInitDialog();
      dialog.OnTest();
      EXPECT_TRUE(WaitFor([&] { return !dialog.HasWorker(0); }, 30000));
      EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kErrors), "1");
      EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kStatus), "Finished. there where errors");
    }
    ASSERT_EQ(log_.findings.size(), 1u);
    EXPECT_EQ(log_.findings[0].code, 0xB07u);
    EXPECT_EQ(log_.findings[0].text,
              std::string("Read Error on Drive: C on Device: Norvane Disk (") + c.type + ")");
    EXPECT_TRUE(HasError("HdTest", "0xB07",
                         "Read Error on Drive: C on Device: Norvane Disk (" + drive_.string() +
                             "," + c.type + ") LastError: 0x00000000"))
        << testprog::testing::ReadFile(logfiles() / "Error.log");
  }
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{0x40000001, 0xC0000004, 0x40000001, 0xC0000004}));
}

TEST_F(PlatvoProgram, Abort_StopsTheWorkerAndItsFilesGo) {
  Ini("HdTest=1\nmultiplier=16\nblocksize=4096\nreserveMB=0\nreservepercent=0\n");
  CPlatvoDlg dialog(env_, nullptr, 0x600);
  dialog.OnInitDialog();
  dialog.ChooseMode(CPlatvoDlg::kLooping);
  dialog.LoopEdit()->setText("50");
  dialog.OnTest();
  ASSERT_TRUE(dialog.HasWorker(0));
  ASSERT_TRUE(WaitFor([&] { return dialog.Cell(0, CPlatvoDlg::kStatus).startsWith("Working"); }));
  dialog.OnAbort();
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kStatus), "Stopping... please wait.");
  EXPECT_TRUE(WaitFor([&] { return !dialog.HasWorker(0); }, 30000));
  EXPECT_EQ(dialog.Cell(0, CPlatvoDlg::kStatus), "Stopped OK");
  EXPECT_EQ(FilesLeft(), 0u);
}

// View Log and Help go to the shell's "open", as the installed program has no other opener: what
// the shell would start is recorded. A file that is not there gives the box that says so.
TEST_F(PlatvoProgram, ViewLogAndHelp_OpenThroughTheShell) {
  const fs::path record = machine_root() / "shell.log";
  ::setenv("WENDREL_SHELL_RECORD", record.c_str(), 1);
  const fs::path started_in = machine_root() / "started-in";
  fs::create_directories(started_in);
  InFolder cwd(started_in);
  testprog::MessagePresenter messages(env_.message);
  messages.InstallForFramework();
  CPlatvoDlg dialog(env_, nullptr, 0x600);
  dialog.OnInitDialog();
  QPushButton* view_log = ButtonOf(dialog, "View Log");
  QPushButton* help = ButtonOf(dialog, "Help");
  ASSERT_TRUE(view_log && help);

  fs::remove(logfiles() / "Error.log");
  view_log->click();
  help->click();
  EXPECT_EQ(messages_, (std::vector<std::string>{
                           "Logfile: The log file could not be opened, or does not exist",
                           "Help: Error opening help file... you may need to reinstal"}));
  EXPECT_FALSE(fs::exists(record));

  messages_.clear();
  testprog::testing::WriteFile(logfiles() / "Error.log", "[HdTest]\n");
  testprog::testing::WriteFile(started_in / "Varnel.chm", "help");
  view_log->click();
  help->click();
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(testprog::testing::ReadFile(record),
            "open\txdg-open\t" + (logfiles() / "Error.log").string() + "\nopen\txdg-open\t" +
                (started_in / "Varnel.chm").string() + "\n");
  messages.RemoveFromFramework();
}

// The program file itself opens the help file of "-HELP" through the shell, from the folder it
// was started in, and goes on with its run.
TEST_F(PlatvoProgram, ProgramFile_HelpOptionOpensThroughTheShell) {
  const fs::path program = program_folder() / "Platvo";
  fs::copy_file(WENDREL_HELPER_PLATVO, program, fs::copy_options::overwrite_existing);
  const fs::path record = machine_root() / "shell.log";
  ::setenv("WENDREL_SHELL_RECORD", record.c_str(), 1);
  const fs::path started_in = machine_root() / "started-in";
  fs::create_directories(started_in);
  testprog::testing::WriteFile(started_in / "Varnel.chm", "help");
  InFolder cwd(started_in);
  EXPECT_EQ(testprog::testing::RunProcess({program.string(), "-HELP", "-DRIVES=Q", "-BT"}, 120000,
                                          {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                                          machine_root() / "platvo.out"),
            0)
      << testprog::testing::ReadFile(machine_root() / "platvo.out");
  EXPECT_EQ(testprog::testing::ReadFile(record),
            "open\txdg-open\t" + (started_in / "Varnel.chm").string() + "\n");
}

}  // namespace
}  // namespace platvo::program
