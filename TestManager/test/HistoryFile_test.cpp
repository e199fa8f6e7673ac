// The history file of the server management software: where the registry says it is, and the
// renames that hide it and bring it back without losing the older history.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/registry.h"
#include "runwarden/HistoryFile.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using platform::registry::Key;
using runwarden::HistoryFile;

// Each test gets a data folder of its own under the fixture's machine root. Point writes the
// registry entries, Write and Read handle the files, and history_ does the renames between
// MeHist.dat and MeHist.dat.tmp.
class RunwardenHistoryFileTest : public RunwardenTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    data_ = machine_root() / "keelwatch";
    std::filesystem::create_directories(data_);
  }

  // The registry entries that lead to the file; an empty text leaves the value out.
  void Point(const std::string& folder, const std::string& file) {
    // Two steps lead to the file: the value Keelwatch under the UUID key names the software's own
    // key, and that key's subkeys Setup and DATA hold the folder and the file name.
    Key machine, uuid, setup, names;
    ASSERT_EQ(Key::OpenRoot(platform::registry::Root::LocalMachine, machine), ERROR_SUCCESS);
    ASSERT_EQ(machine.Create(
                  "SYSTEM\\CurrentControlSet\\Control\\UUID\\C3681B60-0D26-11D3-8319-00A0C9B61E25",
                  KEY_ALL_ACCESS, uuid),
              ERROR_SUCCESS);
    uuid.SetString("Keelwatch", "SOFTWARE\\Keelwatch");
    ASSERT_EQ(machine.Create("SOFTWARE\\Keelwatch\\Setup", KEY_ALL_ACCESS, setup), ERROR_SUCCESS);
    ASSERT_EQ(machine.Create("SOFTWARE\\Keelwatch\\DATA", KEY_ALL_ACCESS, names), ERROR_SUCCESS);
    // The path test calls Point once for each row on the same registry. Without these deletes, a
    // row with an empty text would still find the value of the row before it.
    setup.DeleteValue("DataRoot");
    names.DeleteValue("FileMeHist");
    if (!folder.empty())
      setup.SetString("DataRoot", folder);
    if (!file.empty())
      names.SetString("FileMeHist", file);
  }

  static void Write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path) << text;
  }
  static std::string Read(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text;
  }

  // HistoryFile waits through this function, so the tests can read from clock_->sleeps() how often
  // and how long it waited.
  HistoryFile history_{[this](DWORD ms) { clock_->Sleep(ms); }};
  std::filesystem::path data_;
};

TEST_F(RunwardenHistoryFileTest, PathMustNameAPlainFileUnderAnAbsoluteFolder) {
  struct Case {
    std::string folder;
    std::string file;
    std::optional<std::filesystem::path> path;
  };
  // Backslashes count as separators, so a folder written with them gives the same path as one with
  // slashes. A file name with a separator of either kind, or "..", gives no path, and neither does
  // a folder with ".." in it. The drive path is refused as well, because it does not begin at the
  // root.
  const Case cases[] = {
      {"/srv/keel/data", "MeHist.dat", std::filesystem::path("/srv/keel/data/MeHist.dat")},
      {"\\srv\\keel\\data", "MeHist.dat", std::filesystem::path("/srv/keel/data/MeHist.dat")},
      {"/srv/keel/data", "../MeHist.dat", std::nullopt},
      {"/srv/keel/data", "sub/MeHist.dat", std::nullopt},
      {"/srv/keel/data", "sub\\MeHist.dat", std::nullopt},
      {"/srv/keel/data", "..", std::nullopt},
      {"/srv/keel/../../etc", "passwd", std::nullopt},
      {"relative/data", "MeHist.dat", std::nullopt},
      {"C:\\Keelwatch\\data", "MeHist.dat", std::nullopt},
      {"", "MeHist.dat", std::nullopt},
      {"/srv/keel/data", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Point(c.folder, c.file);
    EXPECT_EQ(HistoryFile::BuildPath(), c.path) << c.folder << " | " << c.file;
  }
}

TEST_F(RunwardenHistoryFileTest, NothingHappensWithoutTheRegistryEntries) {
  Write(data_ / "MeHist.dat", "history");
  // Without a path, Hide answers false because nothing was hidden, while Restore answers true
  // because there is nothing to bring back.
  EXPECT_FALSE(history_.Hide());
  EXPECT_TRUE(history_.Restore());
  EXPECT_EQ(Read(data_ / "MeHist.dat"), "history");
}

TEST_F(RunwardenHistoryFileTest, HideAndRestoreKeepTheOlderHistory) {
  Point(data_.string(), "MeHist.dat");
  Write(data_ / "MeHist.dat", "history");
  ASSERT_TRUE(history_.Hide());
  EXPECT_FALSE(std::filesystem::exists(data_ / "MeHist.dat"));
  EXPECT_EQ(Read(data_ / "MeHist.dat.tmp"), "history");

  // A second hide while the first copy is still hidden must not put the newer file over it.
  Write(data_ / "MeHist.dat", "written during the tests");
  EXPECT_TRUE(history_.Hide());
  EXPECT_EQ(Read(data_ / "MeHist.dat.tmp"), "history");

  // Restore gives the hidden copy precedence: the file written in the meantime is dropped, and the
  // older text is back under the plain name.
  ASSERT_TRUE(history_.Restore());
  EXPECT_EQ(Read(data_ / "MeHist.dat"), "history");
  EXPECT_FALSE(std::filesystem::exists(data_ / "MeHist.dat.tmp"));
  EXPECT_TRUE(clock_->sleeps().empty());
}

TEST_F(RunwardenHistoryFileTest, OnlyPlainFilesAreMoved) {
  Point(data_.string(), "MeHist.dat");
  Write(data_ / "elsewhere", "not the history");
  std::filesystem::create_symlink(data_ / "elsewhere", data_ / "MeHist.dat");
  // The link's target is a plain file, so a check that followed links would accept it. The link
  // itself has to be looked at.
  EXPECT_FALSE(history_.Hide());
  EXPECT_TRUE(std::filesystem::is_symlink(data_ / "MeHist.dat"));

  // With the first link gone, only the link under the hidden name is left for Restore to refuse.
  std::filesystem::remove(data_ / "MeHist.dat");
  std::filesystem::create_symlink(data_ / "elsewhere", data_ / "MeHist.dat.tmp");
  EXPECT_FALSE(history_.Restore());
  EXPECT_EQ(Read(data_ / "elsewhere"), "not the history");
}

TEST_F(RunwardenHistoryFileTest, RestoreThatCannotDeleteRetriesAndKeepsTheHiddenCopy) {
  Point(data_.string(), "MeHist.dat");
  Write(data_ / "MeHist.dat.tmp", "history");
  // A folder with something in it cannot be removed like a file, so each attempt to clear the name
  // fails. Restore then waits five times 100 ms, half a second in all, and gives up with the
  // hidden copy still in place.
  std::filesystem::create_directories(data_ / "MeHist.dat" / "in the way");
  EXPECT_FALSE(history_.Restore());
  EXPECT_EQ(Read(data_ / "MeHist.dat.tmp"), "history");
  EXPECT_EQ(clock_->sleeps(), std::vector<DWORD>(5, 100));
}

}  // namespace
}  // namespace runwarden_test
