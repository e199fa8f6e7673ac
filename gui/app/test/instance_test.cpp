// Single instance: a second start of the program asks the first to raise its window and ends;
// the main dialog comes to the front, restored when it was minimised.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "ostrel/CWinYORBApp.h"
#include "ostrel/CWinYORBDlg.h"
#include "ostrel/SingleInstance.h"
#include "ostrel/TabHome.h"
#include "ostrel_test_support.h"
#include "platform/owned_fd.h"
#include "platform/process.h"

namespace ostrel::testing {
namespace {

class InstanceTest : public OstrelTest {};

TEST_F(InstanceTest, SecondProcessRaisesTheFirst) {
  const QString folder = QString::fromStdString(machine_root().string());
  SingleInstance first(folder);
  ASSERT_TRUE(first.Acquire());
  SingleInstance again(folder);
  EXPECT_FALSE(again.Acquire());

  QSignalSpy raised(&first, &SingleInstance::RaiseRequested);
  platform::SpawnOptions options;
  options.program = OSTREL_PROGRAM;
  options.argv = {"Ostrel", "/START=Quick"};
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("XDG_RUNTIME_DIR=", 0) != 0)
      environment.emplace_back(*e);
  }
  environment.push_back("XDG_RUNTIME_DIR=" + machine_root().string());
  environment.push_back("QT_QPA_PLATFORM=offscreen");
  options.environment = environment;
  std::optional<platform::Process> second = platform::Spawn(options);
  ASSERT_TRUE(second);
  ASSERT_TRUE(raised.wait(30000));
  ASSERT_TRUE(second->Wait(30000));
  EXPECT_EQ(second->ExitCode(), 0u);
}

// Another local user made the folder where the lock would go, holds a lock file in it and
// planted a link for the socket: the lock goes to a folder of our own, the program starts, and
// nothing is created through the link. A runtime folder that is not ours is passed over too.
TEST_F(InstanceTest, LockIgnoresAFolderAnotherUserMade) {
  constexpr uid_t kOther = 65534;
  const std::filesystem::path temp = std::filesystem::temp_directory_path();  // the fixture's
  const std::filesystem::path hostile = temp / ("wendrel-" + std::to_string(::geteuid()));
  const std::filesystem::path runtime = machine_root() / "runtime";
  const std::filesystem::path target = machine_root() / "chosen-by-the-other-user";
  for (const std::filesystem::path& dir : {hostile, runtime}) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
  }
  platform::OwnedFd held(::open((hostile / "Ostrel.exe.lock").c_str(), O_RDWR | O_CREAT, 0666));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);
  std::filesystem::create_symlink(target, hostile / "Ostrel.exe.socket");
  std::filesystem::create_symlink(target, runtime / "Ostrel.exe.lock");

  const QByteArray saved_runtime = qgetenv("XDG_RUNTIME_DIR");
  qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(runtime.string()));
  {
    SingleInstance first;
    EXPECT_TRUE(first.Acquire());
    const std::filesystem::path folder = first.Folder().toStdString();
    EXPECT_NE(folder, hostile);
    EXPECT_NE(folder, runtime);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 077, 0u);
    // The guard still works there.
    SingleInstance second;
    EXPECT_EQ(second.Folder(), first.Folder());
    EXPECT_FALSE(second.Acquire());
  }
  if (saved_runtime.isEmpty())
    qunsetenv("XDG_RUNTIME_DIR");
  else
    qputenv("XDG_RUNTIME_DIR", saved_runtime);
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
}

// In the user's own folder a link where the lock goes is not followed.
TEST_F(InstanceTest, LockFileIsNeverReachedThroughALink) {
  const std::filesystem::path own = machine_root() / "own";
  const std::filesystem::path target = machine_root() / "elsewhere";
  std::filesystem::create_directories(own);
  std::filesystem::create_symlink(target, own / "Ostrel.exe.lock");
  SingleInstance first(QString::fromStdString(own.string()));
  EXPECT_TRUE(first.Acquire());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
  EXPECT_FALSE(std::filesystem::is_symlink(own / "Ostrel.exe.lock"));
  SingleInstance second(QString::fromStdString(own.string()));
  EXPECT_FALSE(second.Acquire());
}

TEST_F(InstanceTest, RaisingRestoresAMinimisedWindow) {
  TabHome::SetBrowserFactory([](QWidget*) -> std::unique_ptr<BrowserHost> {
    struct Blank : BrowserHost {
      QWidget w;
      QWidget* Widget() override { return &w; }
      void Navigate(const QUrl&) override {}
      QUrl CurrentUrl() const override { return {}; }
    };
    return std::make_unique<Blank>();
  });
  CWinYORBDlg dialog;
  dialog.OnInitDialog();
  dialog.showMinimized();
  dialog.BringToFront();
  EXPECT_FALSE(dialog.isMinimized());
  EXPECT_TRUE(dialog.isVisible());
  TabHome::SetBrowserFactory({});
}

}  // namespace
}  // namespace ostrel::testing
