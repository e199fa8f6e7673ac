// The users' hives against a second local user: root's HKEY_CURRENT_USER stays out of that
// user's reach, the user writes their own, root reaches both, and keys that an older layout kept
// in the machine's database move into their hives.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/clock.h"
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

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Runs `reg` with `args` as `user` (in a process of its own, so that nothing of the test's
// open registry goes along).
int RegAs(const platform::testing::ScopedTestUser& user, std::vector<std::string> args) {
  return user.RunAs([&] {
    std::vector<char*> argv{const_cast<char*>(WENDREL_HELPER_REG)};
    for (std::string& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(WENDREL_HELPER_REG, argv.data());
    return 127;
  });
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

// Keys of HKEY_USERS\<uid> put into the machine's database as the layout before the hives kept
// them: Software\Old (class OldClass) with the string Kept = `text`.
void InsertLegacyKeys(const fs::path& db_file, const std::string& uid, const std::string& text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 10000);
  std::string legacy = R"sql(
    INSERT INTO keys(parent, name, fname)
      SELECT id, '@uid', '@uid' FROM keys WHERE parent IS NULL AND fname = 'hkey_users';
    INSERT INTO keys(parent, name, fname)
      SELECT id, 'Software', 'software' FROM keys WHERE fname = '@uid';
    INSERT INTO keys(parent, name, fname, class)
      SELECT id, 'Old', 'old', 'OldClass' FROM keys WHERE fname = 'software'
        AND parent = (SELECT id FROM keys WHERE fname = '@uid');
    INSERT INTO vals(key, name, fname, type, data)
      SELECT id, 'Kept', 'kept', 1, CAST('@text' || char(0) AS BLOB) FROM keys
        WHERE fname = 'old';
  )sql";
  for (auto [from, to] : {std::pair<std::string, std::string>{"@uid", uid}, {"@text", text}}) {
    for (std::size_t at; (at = legacy.find(from)) != std::string::npos;)
      legacy.replace(at, from.size(), to);
  }
  EXPECT_EQ(sqlite3_exec(db, legacy.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);
}

// The registry of another machine root in between closes this one; back here, it opens again
// as it would after an upgrade.
void ReopenRegistry() {
  platform::testing::ScopedMachineRoot other;
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Other", "x", "y"), ERROR_SUCCESS);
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
  int Probe(const char* step, const char* arg = nullptr) {
    return user_.RunAs([step, arg] {
      ::execl(WENDREL_HELPER_REGISTRY_HIVE_PROBE, WENDREL_HELPER_REGISTRY_HIVE_PROBE, step, arg,
              static_cast<char*>(nullptr));
      return 127;
    });
  }

  // A shared value the user reads, beside a megabyte of HKLM that makes the view far larger
  // than the files a writer held near a full disk may still write.
  void WriteOldNameBesideAMegabyte() {
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", "old-name"),
              ERROR_SUCCESS);
    HKEY filler = nullptr;
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Filler", &filler), ERROR_SUCCESS);
    std::vector<BYTE> big(1 << 20, 0x5a);
    ASSERT_EQ(
        RegSetValueExA(filler, "Big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
        ERROR_SUCCESS);
    ASSERT_EQ(RegFlushKey(filler), ERROR_SUCCESS);
    RegCloseKey(filler);
    ASSERT_EQ(Probe("shared", "old-name"), 0);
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
// in its name is moved aside and root's HKEY_CURRENT_USER works, whatever names the user took
// beside it.
TEST_F(UserHiveTest, RootsHiveFolderPlantedByAUser_IsTakenBack) {
  struct Case {
    const char* what;
    bool take_aside_name;  // also the name an inode-numbered move would go to, not empty
  };
  const Case cases[] = {{"a folder in root's name", false},
                        {"and the folder it would be moved to", true}};
  for (const Case& c : cases) {
    platform::testing::ScopedMachineRoot machine;
    ::chmod(machine.path().c_str(), 0711);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
    fs::path users = machine.path() / "registry/users";
    fs::path planted = users / "0";
    ASSERT_EQ(user_.RunAs([&] {
      struct stat st {};
      if (::mkdir(planted.c_str(), 0755) != 0 || ::stat(planted.c_str(), &st) != 0)
        return 1;
      if (!c.take_aside_name)
        return 0;
      fs::path aside = users / ("planted-0-" + std::to_string(st.st_ino));
      return ::mkdir(aside.c_str(), 0755) == 0 && std::ofstream(aside / "keep").good() ? 0 : 2;
    }),
              0)
        << c.what;
    ASSERT_EQ(OwnerOf(planted).uid, user_.uid()) << c.what;

    ULONGLONG start = GetTickCount64();
    EXPECT_EQ(WriteString(HKEY_CURRENT_USER, "Software\\Mine", "Own", "root-value"), ERROR_SUCCESS)
        << c.what;
    std::string text;
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "Software\\Mine", "Own", text), ERROR_SUCCESS)
        << c.what;
    EXPECT_EQ(text, "root-value") << c.what;
    // Within the database's own wait for a lock: nothing of the user's held root up.
    EXPECT_LT(GetTickCount64() - start, 10000u) << c.what;
    EXPECT_EQ(OwnerOf(planted).uid, 0u) << c.what;
    EXPECT_EQ(OwnerOf(planted).mode, 0700u) << c.what;
    EXPECT_EQ(OwnerOf(planted / "hive.db").uid, 0u) << c.what;
    if (c.take_aside_name) {
      std::size_t user_folders = 0;
      for (const auto& entry : fs::directory_iterator(users))
        user_folders += OwnerOf(entry.path()).uid == user_.uid() ? 1 : 0;
      EXPECT_EQ(user_folders, 2u) << "the user's own folders were moved, not replaced";
    }
  }
}

// Keys of a user that an older layout kept in the machine's database, and that cannot move into
// the user's hive (another user made its folder first), are not in the view every user reads.
TEST_F(UserHiveTest, UserKeysThatCannotMove_StayOutOfTheView) {
  platform::testing::ScopedTestUser other;
  if (!other.valid())
    GTEST_SKIP() << "no third local user: " << other.why();
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
  std::string uid = std::to_string(user_.uid());
  fs::path planted = machine_root() / "registry/users" / uid;
  ASSERT_EQ(other.RunAs([&] { return ::mkdir(planted.c_str(), 0755) == 0 ? 0 : 1; }), 0);
  fs::path db_file = machine_root() / "registry/registry.db";
  InsertLegacyKeys(db_file, uid, "legacy-secret-51");
  ReopenRegistry();
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", "after-reopen"),
            ERROR_SUCCESS);
  // The view in place holds what root wrote since, and nothing of the user's.
  EXPECT_EQ(Probe("shared", "after-reopen"), 0);
  EXPECT_EQ(Probe("view-lacks", "legacy-secret-51"), 0);
  EXPECT_EQ(other.RunAs([&] {
    ::execl(WENDREL_HELPER_REGISTRY_HIVE_PROBE, WENDREL_HELPER_REGISTRY_HIVE_PROBE, "view-lacks",
            "legacy-secret-51", static_cast<char*>(nullptr));
    return 127;
  }),
            0);
  // Still in the machine's database, to move once they can.
  EXPECT_TRUE(AnyFileHolds(machine_root() / "registry", "legacy-secret-51"));
}

// A value root writes while its view cannot be written (the disk nearly full): the write is
// root's, the failure is logged, readers are told the registry cannot be read rather than given
// the old value, and root's next commit writes the view again.
TEST_F(UserHiveTest, ViewThatCannotBeWritten_IsWithdrawnUntilWritten) {
  ASSERT_NO_FATAL_FAILURE(WriteOldNameBesideAMegabyte());

  platform::testing::ChildResult full =
      platform::testing::Run({WENDREL_HELPER_REGISTRY_HIVE_PROBE, "full-write", "new-name"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_NE(full.err.find("cannot publish the view"), std::string::npos) << full.err;
  EXPECT_EQ(Probe("withdrawn"), 0) << "the old value was read as current";
  std::string text;
  EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "new-name");

  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Later", "x", "y"), ERROR_SUCCESS);
  EXPECT_EQ(Probe("shared", "new-name"), 0);
}


// Files a user links into their own hive folder (another user's file, which the kernel lets
// them link because they may read and write it) are never taken for the hive or its side
// files: root's reg leaves the other user's file whole, with its owner and mode.
TEST_F(UserHiveTest, LinksPlantedInAHiveFolder_AreNeverAdopted) {
  platform::testing::ScopedTestUser other;
  if (!other.valid())
    GTEST_SKIP() << "no third local user: " << other.why();
  struct Case {
    const char* planted;      // the name the link takes in the user's hive folder
    bool hive_made_first;     // the user's own hive exists beside it
  };
  const Case cases[] = {{"hive.db", false}, {"hive.db-shm", true}, {"hive.db-journal", true}};
  const std::string uid = std::to_string(user_.uid());
  for (const Case& c : cases) {
    platform::testing::ScopedMachineRoot machine;
    ::chmod(machine.path().c_str(), 0711);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
    // The other user's notes, open to all (on the file system of the machine root).
    fs::path shared = machine.path() / "shared";
    ASSERT_TRUE(fs::create_directory(shared));
    ::chmod(shared.c_str(), 01777);
    fs::path notes = shared / "notes";
    ASSERT_EQ(other.RunAs([&] {
      int fd = ::open(notes.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
      return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::write(fd, "the other's notes", 17) == 17
                 ? 0
                 : 1;
    }),
              0)
        << c.planted;
    fs::path folder = machine.path() / "registry/users" / uid;
    if (c.hive_made_first) {
      ASSERT_EQ(RegAs(user_, {"add", "HKCU\\Software\\Mine", "/v", "Own", "/d", "mine", "/f"}), 0);
    }
    ASSERT_EQ(user_.RunAs([&] {
      ::mkdir(folder.c_str(), 0700);
      ::unlink((folder / c.planted).c_str());  // the index the user's own process left
      return ::link(notes.c_str(), (folder / c.planted).c_str()) == 0 ? 0 : 1;
    }),
              0)
        << c.planted;

    platform::testing::ChildResult query = platform::testing::Run(
        {WENDREL_HELPER_REG, "query", "HKU\\" + uid + "\\Software", "/s"});
    EXPECT_EQ(OwnerOf(notes).uid, other.uid()) << c.planted << ": " << query.err;
    EXPECT_EQ(OwnerOf(notes).mode, 0666u) << c.planted;
    EXPECT_TRUE(Contents(notes) == "the other's notes") << c.planted;
    if (c.hive_made_first) {
      // The user's own hive goes on working.
      EXPECT_EQ(query.exit_code, 0) << c.planted << ": " << query.err;
      EXPECT_NE(query.out.find("mine"), std::string::npos) << c.planted << ": " << query.out;
    } else {
      EXPECT_NE(query.exit_code, 0) << c.planted << ": " << query.out;
    }
  }
}

// Each check of a checked folder and file alone, as the user meets it through reg: the users'
// folder of another uid (its mode fine), or open to all without the sticky bit (with it, it
// serves); a hive of another uid that the user could open (one link), or the user's own hive with
// a second name.
TEST_F(UserHiveTest, EachFolderAndFileCheck_RefusesOnlyItsOwnCase) {
  struct Case {
    const char* what;
    std::function<int(const fs::path& users, const fs::path& mine)> prepare;  // 0: done
    bool works;
  };
  const std::vector<std::string> add = {"add", "HKCU\\Software\\T", "/v", "x", "/d", "y", "/f"};
  const Case cases[] = {
      {"the users' folder of another uid",
       [&](const fs::path& users, const fs::path&) {
         return ::chown(users.c_str(), user_.uid(), user_.gid()) | ::chmod(users.c_str(), 01777);
       },
       false},
      {"the users' folder open to all", [](const fs::path& users,
                                           const fs::path&) { return ::chmod(users.c_str(), 0777); },
       false},
      {"the users' folder open to all, sticky",
       [](const fs::path& users, const fs::path&) { return ::chmod(users.c_str(), 01777); }, true},
      {"a hive of another uid with one link",
       [&](const fs::path& users, const fs::path& mine) {
         if (::chmod(users.c_str(), 01777) != 0 ||
             user_.RunAs([&] { return ::mkdir(mine.c_str(), 0700); }) != 0)
           return 1;
         // Root's, but open to the user: only its owner tells it from the user's own.
         int fd = ::open((mine / "hive.db").c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
         return fd >= 0 && ::fchmod(fd, 0666) == 0 && ::close(fd) == 0 ? 0 : 1;
       },
       false},
      {"the user's own hive with two links",
       [&](const fs::path& users, const fs::path& mine) {
         if (::chmod(users.c_str(), 01777) != 0 || RegAs(user_, add) != 0)
           return 1;
         return user_.RunAs([&] {
           return ::link((mine / "hive.db").c_str(), (mine / "second").c_str()) == 0 ? 0 : 1;
         });
       },
       false},
  };
  for (const Case& c : cases) {
    platform::testing::ScopedMachineRoot machine;
    ::chmod(machine.path().c_str(), 0711);
    ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
    const fs::path users = machine.path() / "registry/users";
    fs::create_directories(users);
    ASSERT_EQ(c.prepare(users, users / std::to_string(user_.uid())), 0) << c.what;
    if (c.works) {
      EXPECT_EQ(RegAs(user_, add), 0) << c.what;
    } else {
      EXPECT_NE(RegAs(user_, add), 0) << c.what;
    }
  }
}

// The user swaps their hive folder with a link to another folder, over and over, while root
// opens it: root never reaches the other folder, neither another user's hive (whose file
// stays theirs, and their own HKEY_CURRENT_USER readable) nor a folder only root may write
// (where no hive appears).
TEST_F(UserHiveTest, HiveFolderSwappedWhileRootOpensIt_LeadsNowhereElse) {
  platform::testing::ScopedTestUser other;
  if (!other.valid())
    GTEST_SKIP() << "no third local user: " << other.why();
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Init", "x", "y"), ERROR_SUCCESS);
  const std::string uid = std::to_string(user_.uid());
  const fs::path users = machine_root() / "registry/users";
  ASSERT_EQ(RegAs(user_, {"add", "HKCU\\Software\\Mine", "/v", "Own", "/d", "mine", "/f"}), 0);
  ASSERT_EQ(RegAs(other, {"add", "HKCU\\Software\\Theirs", "/v", "Own", "/d", "theirs", "/f"}), 0);
  const fs::path others_hive = users / std::to_string(other.uid()) / "hive.db";
  const fs::path root_only = machine_root() / "root-only";
  ASSERT_TRUE(fs::create_directory(root_only));
  ::chmod(root_only.c_str(), 0700);

  struct Case {
    const char* what;
    fs::path target;
    bool write;  // root writes HKU\<uid> meanwhile, else reads it
  };
  const Case cases[] = {
      {"another user's hive folder", users / std::to_string(other.uid()), false},
      {"a folder only root may write", root_only, true},
  };
  constexpr int kRounds = 300;
  const std::string key = uid + "\\Software\\Mine";
  for (const Case& c : cases) {
    const fs::path own = users / uid;
    const fs::path swap = users / (uid + "-swap");
    {
      platform::testing::HeldByUser linker(
          user_, [&] { return ::symlink(c.target.c_str(), swap.c_str()) == 0 ? 0 : 1; });
      ASSERT_EQ(linker.Ready(), 0) << c.what;
      linker.Release();
    }
    {
      // The exchanges have ended when Stop returns, so none comes after the clean-up below.
      platform::testing::SwappedByUser swapper(user_, own, swap);
      ASSERT_TRUE(swapper.Started()) << c.what;
      // Each round opens the hive afresh (no handle keeps it open in between).
      for (int round = 0; round < kRounds; ++round) {
        std::string text;
        if (c.write)
          WriteString(HKEY_USERS, key.c_str(), "Set", "by-root");
        else
          ReadString(HKEY_USERS, key.c_str(), "Own", text);
      }
      EXPECT_TRUE(swapper.Stop()) << c.what;
    }
    // The folder back in its place, the link gone.
    struct stat st {};
    if (::lstat(own.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      ::renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, swap.c_str(), RENAME_EXCHANGE);
    ::unlink(swap.c_str());

    EXPECT_EQ(OwnerOf(others_hive).uid, other.uid()) << c.what;
    EXPECT_EQ(OwnerOf(others_hive).mode, 0600u) << c.what;
    EXPECT_EQ(RegAs(other, {"query", "HKCU\\Software\\Theirs", "/v", "Own"}), 0) << c.what;
    EXPECT_TRUE(fs::is_empty(root_only)) << c.what;
  }
}

// Eight root writers in processes of their own and a reader as another user: no read is older
// than a write that had returned before it, and none fails.
TEST_F(UserHiveTest, ViewReadByAnotherUser_IsNeverOlderThanAReturnedWrite) {
  constexpr int kWriters = 8;
  constexpr int kWrites = 400;
  fs::path race = machine_root() / "race";
  {
    std::ofstream(race, std::ios::binary) << std::string(64 * 8, '\0');
  }
  ::chmod(race.c_str(), 0644);
  ASSERT_EQ(WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", "Start", "y"), ERROR_SUCCESS);
  std::atomic<int> reader_result{-2};
  std::thread reader([&] {
    reader_result = user_.RunAs(
        [&] {
          ::execl(WENDREL_HELPER_REGISTRY_HIVE_PROBE, WENDREL_HELPER_REGISTRY_HIVE_PROBE,
                  "race-read", std::to_string(kWriters).c_str(), race.c_str(),
                  static_cast<char*>(nullptr));
          return 127;
        },
        300000);
  });
  std::vector<std::unique_ptr<platform::testing::Child>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<platform::testing::Child>(std::vector<std::string>{
        WENDREL_HELPER_REGISTRY_HIVE_PROBE, "race-write", std::to_string(w),
        std::to_string(kWrites), race.string()}));
  }
  for (auto& writer : writers) {
    platform::testing::ChildResult result = writer->Wait(std::chrono::minutes(4));
    EXPECT_EQ(result.exit_code, 0) << result.err;
  }
  {
    int fd = ::open(race.c_str(), O_WRONLY);
    std::uint64_t done = 1;
    EXPECT_EQ(::pwrite(fd, &done, sizeof done, 63 * 8), 8);
    ::close(fd);
  }
  reader.join();
  EXPECT_EQ(reader_result.load(), 0) << "see race-read's counts above";
}

// A view that cannot be written while a daemon of root's runs anyway (wmid): the daemon
// publishes it once it can, without another write or open by root.
TEST_F(UserHiveTest, ViewThatCannotBeWritten_IsPublishedByARunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(WriteOldNameBesideAMegabyte());

  platform::testing::Child wmid({WENDREL_HELPER_WMID, "--foreground"});
  ASSERT_TRUE(wmid.started());
  // Serving, with the registry open.
  const fs::path socket = machine_root() / "run/wmi/wmid.sock";
  for (int i = 0; i < 30000 && !fs::exists(socket); ++i)
    ::usleep(1000);
  ASSERT_TRUE(fs::exists(socket));

  platform::testing::ChildResult full =
      platform::testing::Run({WENDREL_HELPER_REGISTRY_HIVE_PROBE, "full-write", "new-name"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_NE(full.err.find("cannot publish the view"), std::string::npos) << full.err;
  // Waits far beyond the daemon's retry, and still well within the test's time.
  EXPECT_EQ(user_.RunAs([] {
    ::execl(WENDREL_HELPER_REGISTRY_HIVE_PROBE, WENDREL_HELPER_REGISTRY_HIVE_PROBE, "eventually",
            "new-name", "20000", static_cast<char*>(nullptr));
    return 127;
  }),
            0)
      << "the view stayed unpublished";
}

// A machine root, or its registry folder, that another user made first: root refuses it with a
// clear error, reads nothing from it and changes nothing in it.
TEST_F(UserHiveTest, MachineRootMadeByAnotherUser_IsRefused) {
  struct Case {
    const char* what;
    bool root_made_the_machine_root;  // open to all; the user made its registry folder
  };
  const Case cases[] = {{"the machine root", false}, {"its registry folder", true}};
  for (const Case& c : cases) {
    std::string pattern = (fs::temp_directory_path() / "wendrel-planted-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    fs::path planted = pattern;
    fs::path made = planted;
    if (c.root_made_the_machine_root) {
      // Open to all as /tmp is: a folder others may change without the sticky bit is one that
      // not even the user's own registry would work below.
      ::chmod(planted.c_str(), 01777);
      made = planted / "made";
    } else {
      fs::remove(planted);
    }
    // The user makes a registry of their own there, as its machine root's owner.
    ASSERT_EQ(user_.RunAs([&] {
      if (::mkdir(made.c_str(), 0755) != 0)
        return 1;
      ::setenv("WENDREL_MACHINE", made.c_str(), 1);
      ::execl(WENDREL_HELPER_REG, WENDREL_HELPER_REG, "add", "HKLM\\SOFTWARE\\Wendrel", "/v",
              "WendrelRoot", "/d", "/tmp/planted-root", "/f", static_cast<char*>(nullptr));
      return 127;
    }),
              0)
        << c.what;
    if (made != planted) {
      ASSERT_EQ(user_.RunAs([&] {
        return ::rename((made / "registry").c_str(), (planted / "registry").c_str()) == 0 ? 0 : 1;
      }),
                0);
      // Closed again afterwards: only the folder the user made while it was open is theirs.
      ::chmod(planted.c_str(), 0711);
    }
    fs::path db_file = planted / "registry/registry.db";
    ASSERT_EQ(OwnerOf(db_file).uid, user_.uid()) << c.what;

    ::setenv("WENDREL_MACHINE", planted.c_str(), 1);
    platform::testing::ChildResult result = platform::testing::Run(
        {WENDREL_HELPER_REG, "query", "HKLM\\SOFTWARE\\Wendrel", "/v", "WendrelRoot"});
    ::setenv("WENDREL_MACHINE", machine_root().c_str(), 1);
    EXPECT_EQ(result.exit_code, 1) << c.what << ": " << result.out;
    EXPECT_EQ(result.out.find("planted-root"), std::string::npos) << c.what;
    EXPECT_NE(result.err.find("belongs to uid " + std::to_string(user_.uid())), std::string::npos)
        << c.what << ": " << result.err;
    EXPECT_EQ(OwnerOf(db_file).uid, user_.uid()) << c.what;
    EXPECT_FALSE(fs::exists(planted / "registry/users/0")) << c.what;
    std::error_code ec;
    fs::remove_all(planted, ec);
  }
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
  InsertLegacyKeys(db_file, "4321", "legacy");
  ReopenRegistry();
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

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_file.c_str(), &db), SQLITE_OK);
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
