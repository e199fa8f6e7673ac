// Each check of a checked folder and file on its own: a case that only that check refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/checked_dir.h"

namespace {

namespace fs = std::filesystem;

// A uid no account has: a file or folder of "another user" without making one.
constexpr uid_t kStranger = 54321;

class CheckedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "files of another uid can only be made by root";
    std::string pattern = (fs::temp_directory_path() / "checked-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!root_.empty())
      fs::remove_all(root_);
  }

  fs::path MakeFile(const std::string& name, uid_t owner) const {
    fs::path path = root_ / name;
    int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::fchown(fd, owner, owner), 0);
    ::close(fd);
    return path;
  }
  fs::path MakeFolder(const std::string& name, uid_t owner, mode_t mode) const {
    fs::path path = root_ / name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    return path;
  }

  fs::path root_;
};

// Root opens files that a caller named; each case trips one check alone.
TEST_F(CheckedDirTest, OpenCheckedFile_EachCheckRefusesOnlyItsOwnCase) {
  const fs::path own = MakeFile("own", 0);
  const fs::path strangers = MakeFile("strangers", kStranger);
  const fs::path linked = MakeFile("linked", 0);
  ASSERT_EQ(::link(linked.c_str(), (root_ / "second-name").c_str()), 0);
  fs::create_symlink(own, root_ / "symlink");

  struct Case {
    fs::path path;
    int error;  // 0: opens
  } cases[] = {
      {own, 0},
      {strangers, EPERM},      // one link, in root's folder: only the owner check stops it
      {linked, EMLINK},        // root's own file with a second name
      {root_ / "symlink", ELOOP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.filename().string());
    errno = 0;
    platform::OwnedFd fd = platform::OpenCheckedFile(c.path, O_RDONLY, 0);
    if (c.error == 0) {
      EXPECT_TRUE(fd.valid()) << "errno " << errno;
    } else {
      EXPECT_FALSE(fd.valid());
      EXPECT_EQ(errno, c.error);
    }
  }
}

// The folder's owner and who else may write in it, each on its own.
TEST_F(CheckedDirTest, Open_FolderOwnerAndModeChecksEachRefuseTheirOwnCase) {
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
    platform::OthersWrite others;
    int error;
  } cases[] = {
      {"roots", 0, 0755, platform::OthersWrite::kNever, 0},
      {"strangers", kStranger, 0755, platform::OthersWrite::kWithSticky, EPERM},
      {"open-to-all", 0, 0777, platform::OthersWrite::kWithSticky, EPERM},
      {"sticky", 0, 01777, platform::OthersWrite::kWithSticky, 0},
      {"sticky-where-never", 0, 01777, platform::OthersWrite::kNever, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = MakeFolder(c.name, c.owner, c.mode);
    errno = 0;
    platform::CheckedDir dir = platform::CheckedDir::Open(path, platform::CallerOrRoot(), c.others);
    if (c.error == 0) {
      EXPECT_TRUE(dir.valid()) << "errno " << errno;
    } else {
      EXPECT_FALSE(dir.valid());
      EXPECT_EQ(errno, c.error);
    }
  }
}

}  // namespace
