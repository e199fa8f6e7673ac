// Each check of a checked folder and file on its own: a case that only that check refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/checked_dir.h"
#include "platform/test_user.h"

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

  // A file that would be cut on opening is cut only once it passed: the linked file, the
  // stranger's and the link's target keep their contents; root's own is emptied.
  for (const fs::path& file : {own, strangers, linked})
    ASSERT_EQ(::truncate(file.c_str(), 4), 0);
  platform::CheckedDir dir = platform::CheckedDir::Open(root_);
  ASSERT_TRUE(dir.valid());
  for (const char* name : {"linked", "strangers", "symlink", "own"}) {
    SCOPED_TRACE(name);
    std::string refusal;
    platform::OwnedFd fd =
        dir.OpenFile(name, O_WRONLY | O_TRUNC, 0, platform::CallerOrRoot(), &refusal);
    const bool opens = std::string(name) == "own";
    EXPECT_EQ(fd.valid(), opens);
    // The refusal names the file and says more than its number.
    EXPECT_EQ(refusal.rfind((root_ / name).string() + " ", 0), opens ? std::string::npos : 0u)
        << refusal;
    EXPECT_EQ(fs::file_size(std::string(name) == "symlink" ? own : root_ / name), opens ? 0u : 4u);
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

// Every folder on the way to the checked one: the walk goes below only folders that nobody but
// the caller and root can change (or whose sticky bit keeps others to their own entries), and
// follows a link only where nobody else can have placed it, a bounded number of times.
TEST_F(CheckedDirTest, Open_EveryFolderOnTheWayAndEveryLinkIsChecked) {
  const fs::path target = MakeFolder("target", 0, 0755);
  fs::create_directory(target / "inner");
  MakeFolder("strangers", kStranger, 0755);
  fs::create_directory(root_ / "strangers" / "roots");
  MakeFolder("open", 0, 0777);
  fs::create_directory(root_ / "open" / "roots");
  MakeFolder("sticky", 0, 01777);
  fs::create_directory(root_ / "sticky" / "roots");
  fs::create_symlink(target, root_ / "sticky" / "link");
  MakeFolder("closed", 0, 0755);
  fs::create_symlink(target, root_ / "closed" / "absolute");
  fs::create_symlink("../target", root_ / "closed" / "relative");
  fs::create_symlink(target, root_ / "strangers" / "link");
  fs::create_symlink("loop", root_ / "closed" / "loop");
  fs::create_symlink("b", root_ / "closed" / "a");
  fs::create_symlink("a", root_ / "closed" / "b");
  // A chain of links: "c0" is 41 links away from the target, "c1" 40.
  fs::create_symlink(target, root_ / "closed" / "c40");
  for (int i = 39; i >= 0; --i)
    fs::create_symlink("c" + std::to_string(i + 1), root_ / "closed" / ("c" + std::to_string(i)));
  MakeFile("file", 0);

  struct Case {
    fs::path path;
    int error;  // 0: opens the folder `reaches`
    fs::path reaches;
  } cases[] = {
      {root_ / "strangers" / "roots", EPERM, {}},  // root's folder in a stranger's
      {root_ / "open" / "roots", EPERM, {}},       // in a folder open to all
      {root_ / "sticky" / "roots", 0, root_ / "sticky" / "roots"},
      {root_ / "sticky" / "link" / "inner", ELOOP, {}},  // others may place links there
      {root_ / "closed" / "absolute" / "inner", 0, target / "inner"},
      {root_ / "closed" / "relative" / "inner", 0, target / "inner"},
      {root_ / "closed" / "absolute", 0, target},  // the last component too
      {root_ / "strangers" / "link" / "inner", EPERM, {}},
      {root_ / "closed" / "loop" / "inner", ELOOP, {}},
      {root_ / "closed" / "a", ELOOP, {}},
      {root_ / "closed" / "c1" / "inner", 0, target / "inner"},
      {root_ / "closed" / "c0" / "inner", ELOOP, {}},
      {root_ / "file" / "inner", ENOTDIR, {}},
      {root_ / "closed" / "." / ".." / "target" / "inner" / "", 0, target / "inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    errno = 0;
    platform::CheckedDir dir = platform::CheckedDir::Open(c.path, platform::CallerOrRoot(),
                                                          platform::OthersWrite::kWithSticky);
    if (c.error == 0) {
      ASSERT_TRUE(dir.valid()) << "errno " << errno << " " << dir.refusal();
      struct stat there {};
      ASSERT_EQ(::stat(c.reaches.c_str(), &there), 0);
      EXPECT_EQ(dir.status().st_ino, there.st_ino);
    } else {
      EXPECT_FALSE(dir.valid());
      EXPECT_EQ(errno, c.error);
    }
  }
  // A link others could have placed and a link too many are refused each for its own cause.
  platform::CheckedDir planted = platform::CheckedDir::Open(
      root_ / "sticky" / "link" / "inner", platform::CallerOrRoot(), platform::OthersWrite::kWithSticky);
  platform::CheckedDir chain = platform::CheckedDir::Open(root_ / "closed" / "c0" / "inner");
  EXPECT_NE(planted.refusal().find("someone else"), std::string::npos) << planted.refusal();
  EXPECT_EQ(chain.refusal().find("someone else"), std::string::npos) << chain.refusal();
  EXPECT_NE(chain.refusal().find("40"), std::string::npos) << chain.refusal();
  // The refusal names the folder that stopped the walk and its owner.
  platform::CheckedDir refused = platform::CheckedDir::Open(root_ / "strangers" / "roots");
  EXPECT_EQ(refused.refusal().rfind((root_ / "strangers").string() + " belongs to uid 54321", 0),
            0u)
      << refused.refusal();
  EXPECT_EQ(platform::OpenCheckedFile(root_ / "strangers" / "roots" / "f", O_WRONLY | O_CREAT, 0600)
                .valid(),
            false);
  EXPECT_FALSE(fs::exists(root_ / "strangers" / "roots" / "f"));
}

// A user owns u/x, root owns u/x/d; the user exchanges x, again and again, with a link to a
// folder only root may enter that holds a d of its own. Whatever the moment, root's open never
// reaches that d, and nothing is made in it. Bounded by rounds and by time.
TEST_F(CheckedDirTest, Open_AFolderAboveSwappedForALink_NeverReachesWhereTheLinkLeads) {
  platform::testing::ScopedTestUser user({}, "checked");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  const fs::path u = MakeFolder("u", user.uid(), 0755);
  ASSERT_EQ(::mkdir((u / "x").c_str(), 0755), 0);
  ASSERT_EQ(::chown((u / "x").c_str(), user.uid(), user.gid()), 0);
  fs::create_directory(u / "x" / "d");
  const fs::path secret = MakeFolder("secret", 0, 0700);
  fs::create_directory(secret / "d");
  struct stat secret_d {};
  ASSERT_EQ(::stat((secret / "d").c_str(), &secret_d), 0);
  ASSERT_EQ(user.RunAs([&] { return ::symlink(secret.c_str(), (u / "l").c_str()) == 0 ? 0 : 1; }),
            0);

  platform::testing::SwappedByUser swapper(user, u / "x", u / "l");
  ASSERT_TRUE(swapper.Started());
  const fs::path d = u / "x" / "d";
  int reached = 0, made = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int round = 0; round < 3000 && std::chrono::steady_clock::now() < until; ++round) {
    platform::CheckedDir dir =
        platform::CheckedDir::Open(d, platform::CallerOrRoot(), platform::OthersWrite::kWithSticky);
    if (dir.valid() && dir.status().st_ino == secret_d.st_ino)
      ++reached;
    if (platform::OpenCheckedFile(d / "f", O_WRONLY | O_CREAT, 0600).valid())
      ++made;
  }
  EXPECT_TRUE(swapper.Stop()) << "the user's exchanges did not run";
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(fs::is_empty(secret / "d"));
}

}  // namespace
