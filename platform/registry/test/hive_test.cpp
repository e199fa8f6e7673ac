// The users' hives against a second local user: root's HKEY_CURRENT_USER stays out of that
// user's reach, the user writes their own, root reaches both, and keys that an older layout kept
// in the machine's database move into their hives.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/registry.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "string_values.h"

namespace {

namespace fs = std::filesystem;

using registry_test::ReadString;
using registry_test::WriteString;

// Whether `needle` appears in any file of the folder (the database and its log).
bool AnyFileHolds(const fs::path& dir, const std::string& needle) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (!entry.is_regular_file())
      continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(needle) != std::string::npos)
      return true;
  }
  return false;
}

struct Owner {
  uid_t uid;
  mode_t mode;
};
Owner OwnerOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return {static_cast<uid_t>(-1), 0};
  return {st.st_uid, st.st_mode & 07777};
}

class UserHiveTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    if (!user_.valid())
      GTEST_SKIP() << "no second local user: " << user_.why();
    // The user passes through the test's machine root to the registry.
    ::chmod(machine_root().c_str(), 0711);
  }

  // Runs one step of the probe as the user, in a process of its own (a forked copy of this
  // one would share its open databases).
  int Probe(const char* step) {
    return user_.RunAs([step] {
      ::execl(WENDREL_HELPER_REGISTRY_HIVE_PROBE, WENDREL_HELPER_REGISTRY_HIVE_PROBE, step,
              static_cast<char*>(nullptr));
      return 127;
    });
  }

  platform::testing::ScopedTestUser user_;
};

TEST_F(UserHiveTest, RootsHiveIsPrivate_AndTheUserWritesTheirOwn) {
  ASSERT_EQ(WriteString(HKEY_CURRENT_USER, "Software\\Secret", "Token", "root-token-7f3a"),
            ERROR_SUCCESS);
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", "for-all"), ERROR_SUCCESS);
  // Nothing of root's own keys is in the database that every user may read.
  EXPECT_FALSE(AnyFileHolds(machine_root() / "registry", "root-token-7f3a"));

  std::string uid = std::to_string(user_.uid());
  ASSERT_EQ(Probe("first"), 0);

  fs::path hive = machine_root() / "registry/users" / uid;
  EXPECT_EQ(OwnerOf(hive).uid, user_.uid());
  EXPECT_EQ(OwnerOf(hive).mode, 0700u);
  EXPECT_EQ(OwnerOf(hive / "hive.db").uid, user_.uid());
  EXPECT_EQ(OwnerOf(hive / "hive.db").mode, 0600u);
  EXPECT_EQ(OwnerOf(machine_root() / "registry/users/0/hive.db").mode, 0600u);

  // Root reads and writes the user's hive; the user goes on writing it afterwards.
  std::string text;
  EXPECT_EQ(ReadString(HKEY_USERS, (uid + "\\Software\\Mine").c_str(), "Own", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "user-value");
  ASSERT_EQ(WriteString(HKEY_USERS, (uid + "\\Software\\FromRoot").c_str(), "Set", "by-root"),
            ERROR_SUCCESS);
  EXPECT_EQ(Probe("second"), 0);

  // HKEY_USERS lists both hives.
  HKEY users = HKEY_USERS;
  std::vector<std::string> names;
  char name[64];
  for (DWORD i = 0;; ++i) {
    DWORD length = sizeof name;
    if (RegEnumKeyExA(users, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    names.emplace_back(name);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "0"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), uid), names.end());
}

// A folder planted in the user's name is not taken for the user's hive.
TEST_F(UserHiveTest, PlantedHiveFolderIsRefused) {
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
  fs::path planted = machine_root() / "registry/users" / std::to_string(user_.uid());
  ASSERT_TRUE(fs::create_directory(planted));  // root's, not the user's
  EXPECT_EQ(Probe("planted"), 0);
}

// Root's own hive never depends on a folder that someone else could make first: one planted
// in its name is moved aside and root's HKEY_CURRENT_USER works.
TEST_F(UserHiveTest, RootsHiveFolderPlantedByAUser_IsTakenBack) {
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
  fs::path planted = machine_root() / "registry/users/0";
  ASSERT_FALSE(fs::exists(planted));
  ASSERT_EQ(user_.RunAs([&] { return ::mkdir(planted.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  ASSERT_EQ(OwnerOf(planted).uid, user_.uid());

  EXPECT_EQ(WriteString(HKEY_CURRENT_USER, "Software\\Mine", "Own", "root-value"), ERROR_SUCCESS);
  std::string text;
  EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\Mine", "Own", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "root-value");
  EXPECT_EQ(OwnerOf(planted).uid, 0u);
  EXPECT_EQ(OwnerOf(planted).mode, 0700u);
  EXPECT_EQ(OwnerOf(planted / "hive.db").uid, 0u);
}

class LegacyLayoutTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0)
      GTEST_SKIP() << "handing a hive to another user needs root";
  }
};

// Keys of HKEY_USERS\<uid> in the machine's database (the layout before the hives) move into
// the hive on the first open by root and leave the machine's database.
TEST_F(LegacyLayoutTest, UserKeysMoveIntoTheirHive) {
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
  fs::path db_file = machine_root() / "registry/registry.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  const char* legacy = R"sql(
    INSERT INTO keys(parent, name, fname)
      SELECT id, '4321', '4321' FROM keys WHERE parent IS NULL AND fname = 'hkey_users';
    INSERT INTO keys(parent, name, fname)
      SELECT id, 'Software', 'software' FROM keys WHERE fname = '4321';
    INSERT INTO keys(parent, name, fname, class)
      SELECT id, 'Old', 'old', 'OldClass' FROM keys WHERE fname = 'software'
        AND parent = (SELECT id FROM keys WHERE fname = '4321');
    INSERT INTO vals(key, name, fname, type, data)
      SELECT id, 'Kept', 'kept', 1, CAST('legacy' || char(0) AS BLOB) FROM keys
        WHERE fname = 'old';
  )sql";
  ASSERT_EQ(sqlite3_exec(db, legacy, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);

  {
    // The registry of another machine root in between closes this one; back here, it opens
    // again as it would after an upgrade.
    platform::testing::ScopedMachineRoot other;
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", "x", "y"), ERROR_SUCCESS);
  }
  std::string text;
  EXPECT_EQ(ReadString(HKEY_USERS, "4321\\Software\\Old", "Kept", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "legacy");
  char cls[32] = {};
  DWORD cls_size = sizeof cls;
  HKEY old = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_USERS, "4321\\Software\\Old", 0, KEY_READ, &old), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryInfoKeyA(old, cls, &cls_size, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(old);
  EXPECT_STREQ(cls, "OldClass");

  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM keys WHERE fname IN ('4321', 'old')", -1,
                               &count, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 0) << "the keys left the machine's database";
  sqlite3_finalize(count);
  sqlite3_close(db);
  EXPECT_EQ(OwnerOf(machine_root() / "registry/users/4321/hive.db").uid, 4321u);
  EXPECT_EQ(OwnerOf(machine_root() / "registry/users/4321/hive.db").mode, 0600u);
}

}  // namespace
