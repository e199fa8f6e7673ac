// The admin group and the test for files only trusted users can change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/machine.h"
#include "platform/testing.h"
#include "platform/trust.h"
#include "scoped_env.h"

namespace {

namespace fs = std::filesystem;

class TrustTest : public platform::testing::MachineRootTest {
 protected:
  fs::path File(const fs::path& folder, mode_t folder_mode, mode_t file_mode) {
    fs::create_directories(folder);
    fs::path file = folder / "program";
    std::ofstream(file) << "x";
    ::chmod(folder.c_str(), folder_mode);
    ::chmod(file.c_str(), file_mode);
    return file;
  }
};

TEST_F(TrustTest, WritableOnlyBy_RefusesWhatOthersCanChange) {
  const uid_t me = ::geteuid();
  const fs::path root = machine_root();
  ::chmod(root.c_str(), 0700);
  fs::path safe = File(root / "safe", 0755, 0755);
  fs::path open_file = File(root / "open-file", 0755, 0666);
  fs::path group_file = File(root / "group-file", 0755, 0775);
  fs::path open_folder = File(root / "open-folder", 0777, 0755);
  fs::path sticky = File(root / "sticky", 01777, 0755);
  fs::path below_open = File(root / "open-parent" / "inner", 0755, 0755);
  ::chmod((root / "open-parent").c_str(), 0777);
  fs::create_symlink(open_file, root / "link-to-open");
  fs::create_symlink(safe, root / "link-to-safe");
  struct Case {
    fs::path path;
    bool trusted;
  } cases[] = {
      {safe, true},
      {root / "link-to-safe", true},
      {open_file, false},
      {group_file, false},
      {open_folder, false},
      {below_open, false},
      {root / "link-to-open", false},
      {root / "missing", false},
      {root / "safe", false},  // a folder is no program file
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::WritableOnlyBy(c.path, me), c.trusted) << c.path;
  // A sticky folder is safe only when root keeps it.
  EXPECT_EQ(platform::WritableOnlyBy(sticky, me), me == 0) << sticky;
}

TEST_F(TrustTest, WritableOnlyBy_AnotherOwnerOnlyWhenTrusted) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "giving a file to another user needs root";
  fs::path file = File(machine_root() / "theirs", 0755, 0755);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(platform::WritableOnlyBy(file, 0));
  EXPECT_TRUE(platform::WritableOnlyBy(file, 65534));
  ASSERT_EQ(::chown(file.parent_path().c_str(), 65534, 65534), 0);
  EXPECT_FALSE(platform::WritableOnlyBy(file, 0));
}

// The admin group comes from the machine root's configuration, the same for every process
// whatever its environment; only a test whose machine root has none may name it there.
TEST_F(TrustTest, AdminGroup_FromTheMachineConfiguration) {
  platform::testing::ScopedEnv unset("WENDREL_ADMIN_GROUP", nullptr);
  const fs::path conf = platform::MachineConfigurationFile();
  EXPECT_EQ(conf, machine_root() / "wendrel.conf");
  struct Case {
    const char* what;
    const char* configuration;  // null: no file
    mode_t mode;
    const char* environment;    // WENDREL_ADMIN_GROUP
    bool testing;               // WENDREL_TESTING set
    const char* group;          // the admin group every process takes
  };
  const Case cases[] = {
      {"nothing named", nullptr, 0, nullptr, true, "wendrel"},
      {"a test names it", nullptr, 0, "root", true, "root"},
      {"outside a test the environment names nothing", nullptr, 0, "root", false, "wendrel"},
      {"the configuration names it", "# set up\nAdminGroup = root\n", 0644, "nogroup", true,
       "root"},
      {"the configuration without a group", "Other=1\n", 0644, "root", true, "wendrel"},
      {"a configuration others may change", "AdminGroup=root\n", 0666, "root", true, ""},
      {"no valid group name", "AdminGroup=-x;rm\n", 0644, nullptr, true, ""},
  };
  for (const Case& c : cases) {
    fs::remove(conf);
    if (c.configuration != nullptr) {
      std::ofstream(conf) << c.configuration;
      ::chmod(conf.c_str(), c.mode);
    }
    platform::testing::ScopedEnv environment("WENDREL_ADMIN_GROUP", c.environment);
    platform::testing::ScopedEnv testing("WENDREL_TESTING", c.testing ? "1" : nullptr);
    EXPECT_EQ(platform::AdminGroupName(), c.group) << c.what;
    EXPECT_EQ(platform::InAdminGroup(0, 0), std::string(c.group) == "root") << c.what;
    if (std::string(c.group) != "wendrel") {  // which may exist here or not
      EXPECT_EQ(platform::AdminGroupId(), std::string(c.group) == "root" ? std::optional<gid_t>(0)
                                                                         : std::nullopt)
          << c.what;
    }
  }
  fs::remove(conf);
  // 65534 is not in the group root by its primary group nor by the group database.
  platform::testing::ScopedEnv named("WENDREL_ADMIN_GROUP", "root");
  EXPECT_TRUE(platform::InAdminGroup(0, 0));
  EXPECT_FALSE(platform::InAdminGroup(65534, 65534));
  EXPECT_TRUE(platform::InAdminGroup(65534, {65534, 0}));
  EXPECT_FALSE(platform::InAdminGroup(65534, std::vector<gid_t>{65534}));
  named.Set("wendrel-no-such-group");
  EXPECT_FALSE(platform::InAdminGroup(0, 0));
}

}  // namespace
