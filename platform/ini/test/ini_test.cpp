#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ini.h"
#include "platform/machine.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "platform/text.h"

extern char** environ;

namespace {

using platform::IniFile;

class IniTest : public platform::testing::MachineRootTest {
 protected:
  std::filesystem::path Cfg(const std::string& name) {
    std::filesystem::path dir = machine_root() / "cfg";
    std::filesystem::create_directories(dir);
    return dir / name;
  }

  static void Put(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

  static std::string Get(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The value form of GetPrivateProfileString into a buffer of `size`.
  static std::string Read(const char* section, const char* key, const char* def,
                          const std::filesystem::path& path, DWORD size = 256) {
    std::vector<char> buffer(size + 1, 'X');
    DWORD n = GetPrivateProfileStringA(section, key, def, buffer.data(), size, path.c_str());
    return std::string(buffer.data(), n);
  }
};

TEST_F(IniTest, ValueForm_CutsToSizeMinusOne) {
  const std::string long1022(1022, 'v');
  const std::string long1023(1023, 'w');
  auto path = Cfg("values.ini");
  Put(path, "[S]\nshort=abcdef\nk1022=" + long1022 + "\nk1023=" + long1023 + "\n");
  struct Case {
    const char* key;
    const char* def;
    DWORD size;
    DWORD result;
    std::string text;  // what the buffer holds before its zero
  } cases[] = {
      {"short", "", 10, 6, "abcdef"},
      {"short", "", 7, 6, "abcdef"},
      {"short", "", 6, 5, "abcde"},
      {"short", "", 2, 1, "a"},
      {"short", "", 1, 0, ""},
      {"k1022", "", 1024, 1022, long1022},
      {"k1023", "", 1024, 1023, long1023},
      {"k1023", "", 1000, 999, long1023.substr(0, 999)},
      {"missing", "default  ", 5, 4, "defa"},
      {"missing", "default  ", 8, 7, "default"},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size + 1, 'X');
    DWORD n = GetPrivateProfileStringA("S", c.key, c.def, buffer.data(), c.size, path.c_str());
    EXPECT_EQ(n, c.result) << c.key << " size " << c.size;
    EXPECT_EQ(std::string(buffer.data(), c.text.size()), c.text) << c.key << " size " << c.size;
    EXPECT_EQ(buffer[c.text.size()], '\0') << c.key << " size " << c.size;
    EXPECT_EQ(buffer[c.size], 'X') << "wrote past the buffer: " << c.key << " size " << c.size;
  }
  char untouched = 'X';
  EXPECT_EQ(GetPrivateProfileStringA("S", "short", "", &untouched, 0, path.c_str()), 0u);
  EXPECT_EQ(untouched, 'X');
}

TEST_F(IniTest, ListForms_CutToSizeMinusTwoWithTwoZeros) {
  auto path = Cfg("lists.ini");
  Put(path, "[S]\na=1\nbb=2\nccc=3\n[T]\n[UU]\n");
  enum Form { kKeys, kSectionsByString, kSectionNames, kSection };
  auto call = [&](Form form, char* buffer, DWORD size) -> DWORD {
    switch (form) {
      case kKeys:
        return GetPrivateProfileStringA("s", nullptr, "", buffer, size, path.c_str());
      case kSectionsByString:
        return GetPrivateProfileStringA(nullptr, "any", "", buffer, size, path.c_str());
      case kSectionNames:
        return GetPrivateProfileSectionNamesA(buffer, size, path.c_str());
      case kSection:
        return GetPrivateProfileSectionA("S", buffer, size, path.c_str());
    }
    return 0;
  };
  using namespace std::string_literals;
  struct Case {
    Form form;
    DWORD size;
    DWORD result;
    std::string bytes;  // the first `size` bytes of the buffer
  } cases[] = {
      {kKeys, 12, 9, "a\0bb\0ccc\0\0XX"s},
      {kKeys, 10, 9, "a\0bb\0ccc\0\0"s},
      {kKeys, 9, 7, "a\0bb\0cc\0\0"s},
      {kKeys, 5, 3, "a\0b\0\0"s},
      {kKeys, 2, 0, "\0\0"s},
      {kSectionsByString, 20, 7, "S\0T\0UU\0\0XXXXXXXXXXXX"s},
      {kSectionsByString, 7, 5, "S\0T\0U\0\0"s},
      {kSectionNames, 9, 7, "S\0T\0UU\0\0"s},
      {kSectionNames, 6, 4, "S\0T\0\0\0"s},
      {kSection, 20, 15, "a=1\0bb=2\0ccc=3\0\0XXXX"s},
      {kSection, 12, 10, "a=1\0bb=2\0c\0\0"s},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.size + 4, 'X');
    DWORD n = call(c.form, buffer.data(), c.size);
    EXPECT_EQ(n, c.result) << "form " << c.form << " size " << c.size;
    EXPECT_EQ(std::string(buffer.data(), c.bytes.size()), c.bytes)
        << "form " << c.form << " size " << c.size;
    EXPECT_EQ(buffer[c.size], 'X') << "wrote past the buffer: form " << c.form;
  }

  // Missing sections and files give an empty list.
  char buffer[8] = "XXXXXXX";
  EXPECT_EQ(GetPrivateProfileStringA("nope", nullptr, "def", buffer, 8, path.c_str()), 0u);
  EXPECT_EQ(std::string(buffer, 2), std::string("\0\0", 2));
  EXPECT_EQ(GetPrivateProfileSectionA("nope", buffer, 8, Cfg("none.ini").c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileSectionNamesA(buffer, 8, Cfg("none.ini").c_str()), 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(IniTest, NamesCompareWithoutCaseAndKeepTheirSpelling) {
  auto path = Cfg("case.ini");
  Put(path, "[HdTest]\nPattern1=F6\n[hdtest]\nExtra=1\n");
  EXPECT_EQ(Read("HDTEST", "pattern1", "", path), "F6");
  EXPECT_EQ(Read("hdtest", "PATTERN1", "", path), "F6");
  // A section written twice reads as one.
  EXPECT_EQ(Read("HdTest", "extra", "", path), "1");
  EXPECT_EQ(std::string(Read("HDTEST", nullptr, "", path)), std::string("Pattern1\0Extra\0", 15));
  EXPECT_EQ(std::string(Read(nullptr, nullptr, "", path)), std::string("HdTest\0", 7));

  ASSERT_TRUE(WritePrivateProfileStringA("HDTEST", "PATTERN1", "09", path.c_str()));
  EXPECT_EQ(Get(path), "[HdTest]\nPattern1=09\n[hdtest]\nExtra=1\n");
}

TEST_F(IniTest, ValuesLoseBlanksAndOnePairOfQuotes) {
  auto path = Cfg("quotes.ini");
  Put(path,
      "orphan=before any section\n"
      "[Q]\n"
      "spaced =   padded value \t\n"
      "  indented=1\n"
      "double=\"quoted\"\n"
      "single='quoted'\n"
      "inner=\"  kept  \"\n"
      "mixed=\"open'\n"
      "twice=\"\"x\"\"\n"
      "lone=\"\n"
      "semicolon=a;b\n"
      "equals=a=b\n"
      "empty=\n"
      "; commented=1\n"
      "bare line\n");
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {
      {"spaced", "padded value"},
      {"indented", "1"},
      {"double", "quoted"},
      {"single", "quoted"},
      {"inner", "  kept  "},
      {"mixed", "\"open'"},
      {"twice", "\"x\""},
      {"lone", "\""},
      {"semicolon", "a;b"},
      {"equals", "a=b"},
      {"empty", ""},
      {"commented", "<default>"},
      {"; commented", "<default>"},
      {"bare line", "<default>"},
      {"orphan", "<default>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read("Q", c.key, "<default>", path), c.expected) << c.key;

  // A line without '=' is no value but still a key name; comments are neither.
  std::string keys = Read("Q", nullptr, "", path, 1024);
  EXPECT_NE(keys.find(std::string("empty\0bare line\0", 16)), std::string::npos) << keys;
  EXPECT_EQ(keys.find("commented"), std::string::npos);
}

TEST_F(IniTest, MissingFileSectionOrKeyGivesTheDefault) {
  auto path = Cfg("defaults.ini");
  Put(path, "[S]\nk=v\n");
  struct Case {
    const char* file;
    const char* section;
    const char* key;
    const char* def;
    const char* expected;
  } cases[] = {
      {"missing.ini", "S", "k", "fallback", "fallback"},
      {"defaults.ini", "T", "k", "fallback", "fallback"},
      {"defaults.ini", "S", "x", "fallback", "fallback"},
      {"defaults.ini", "S", "x", "trailing  \t", "trailing"},
      {"defaults.ini", "S", "x", "  leading", "  leading"},
      {"defaults.ini", "S", "x", nullptr, ""},
      {"defaults.ini", "S", "k", "fallback", "v"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.section, c.key, c.def, Cfg(c.file)), c.expected) << c.file << " " << c.key;
  }
  SetLastError(0);
  Read("S", "k", "", Cfg("missing.ini"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(IniTest, IntParsing) {
  struct Case {
    const char* text;
    INT def;
    UINT expected;
  } cases[] = {
      {"42", 7, 42u},
      {"  42", 7, 42u},
      {"-5", 7, static_cast<UINT>(-5)},
      {"0x1F", 7, 31u},
      {"0X10", 7, 16u},
      {"-0x10", 7, static_cast<UINT>(-16)},
      {"12abc", 7, 12u},
      {"0x", 7, 0u},
      {"\"5\"", 7, 5u},
      {"4294967295", 7, 0xFFFFFFFFu},
      {"99999999999", 7, 0xFFFFFFFFu},
      {"-99999999999", 7, 0x80000000u},
      {"abc", 7, 7u},
      {"", 7, 7u},
      {"-", 7, 7u},
      {"+3", 7, 7u},
      {"x10", -1, 0xFFFFFFFFu},
  };
  std::string text = "[N]\n";
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    text += "k" + std::to_string(i) + "=" + cases[i].text + "\n";
  }
  auto path = Cfg("ints.ini");
  Put(path, text);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string key = "k" + std::to_string(i);
    EXPECT_EQ(GetPrivateProfileIntA("N", key.c_str(), cases[i].def, path.c_str()),
              cases[i].expected)
        << cases[i].text;
  }
  EXPECT_EQ(GetPrivateProfileIntA("N", "missing", -1, path.c_str()), 0xFFFFFFFFu);
  EXPECT_EQ(GetPrivateProfileIntA("N", "k0", -1, Cfg("missing.ini").c_str()), 0xFFFFFFFFu);
}

TEST_F(IniTest, WritesKeepOtherLinesAndComments) {
  auto path = Cfg("edit.ini");
  Put(path,
      "; settings of the tests\n"
      "[A]\n"
      "a=1\n"
      "; about b\n"
      "b=2\n"
      "\n"
      "; about B\n"
      "[B]\n"
      "x=9\n");
  ASSERT_TRUE(WritePrivateProfileStringA("A", "b", "3", path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("A", "c", "4", path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("C", "z", "new", path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("A", "a", nullptr, path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("B", nullptr, nullptr, path.c_str()));
  // Deleting what is not there changes nothing.
  ASSERT_TRUE(WritePrivateProfileStringA("A", "none", nullptr, path.c_str()));
  ASSERT_TRUE(WritePrivateProfileStringA("none", nullptr, nullptr, path.c_str()));
  EXPECT_EQ(Get(path),
            "; settings of the tests\n"
            "[A]\n"
            "; about b\n"
            "b=3\n"
            "c=4\n"
            "\n"
            "; about B\n"
            "[C]\n"
            "z=new\n");
}

TEST_F(IniTest, WritesCreateFilesAndFollowTheFilesLineEnds) {
  struct Case {
    const char* before;  // null: no file
    const char* section;
    const char* key;
    const char* value;
    const char* after;  // null: no file
  } cases[] = {
      {nullptr, "Qualifier", "1", "root:C.q=2", "[Qualifier]\n1=root:C.q=2\n"},
      {nullptr, "S", "k", nullptr, nullptr},
      {nullptr, "S", nullptr, nullptr, nullptr},
      {"[A]\r\na=1\r\n", "A", "b", "2", "[A]\r\na=1\r\nb=2\r\n"},
      {"[A]\r\na=1", "B", "b", "2", "[A]\r\na=1\r\n[B]\r\nb=2\r\n"},
      {"[A]\na=1", "A", "b", "2", "[A]\na=1\nb=2\n"},
      {";RezeZiro started\r\n", "Threads", "0", "loop 1",
       ";RezeZiro started\r\n[Threads]\r\n0=loop 1\r\n"},
      {"[A]\na=1\n", "A", "a", "", "[A]\na=\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto path = Cfg("create" + std::to_string(n++) + ".ini");
    if (c.before != nullptr)
      Put(path, c.before);
    ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, path.c_str())) << n;
    if (c.after == nullptr) {
      EXPECT_FALSE(std::filesystem::exists(path)) << n;
    } else {
      EXPECT_EQ(Get(path), c.after) << n;
    }
  }
  // No temporary files are left behind.
  for (const auto& entry : std::filesystem::directory_iterator(machine_root() / "cfg")) {
    EXPECT_EQ(entry.path().extension(), ".ini") << entry.path();
  }
}

TEST_F(IniTest, WriteSectionReplacesKeysAndKeepsComments) {
  auto path = Cfg("section.ini");
  Put(path, "[Env]\n; the mode\nAutoMode=1\nStanet=1\n[Other]\nk=v\n");
  const char entries[] = "AutoMode=0\0TestTime=60\0";
  ASSERT_TRUE(WritePrivateProfileSectionA("env", entries, path.c_str()));
  EXPECT_EQ(Get(path), "[Env]\n; the mode\nAutoMode=0\nTestTime=60\n[Other]\nk=v\n");
  ASSERT_TRUE(WritePrivateProfileSectionA("New", "a=1\0", path.c_str()));
  EXPECT_EQ(Read("New", "a", "", path), "1");
  ASSERT_TRUE(WritePrivateProfileSectionA("Other", nullptr, path.c_str()));
  EXPECT_EQ(Get(path), "[Env]\n; the mode\nAutoMode=0\nTestTime=60\n[New]\na=1\n");
  char buffer[260];
  EXPECT_GT(GetPrivateProfileSectionA("ENV", buffer, sizeof buffer, path.c_str()), 0u);
  EXPECT_EQ(GetPrivateProfileSectionA("Missing", buffer, sizeof buffer, path.c_str()), 0u);
}

TEST_F(IniTest, RefusesNamesAndValuesThatWouldNotReadBack) {
  auto path = Cfg("refuse.ini");
  const std::string before = "[S]\nk=v\n";
  Put(path, before);
  struct Case {
    const char* section;
    const char* key;
    const char* value;
  } cases[] = {
      {"S", "k", "two\nlines"}, {"S", "k", "cr\r"},   {"S", "a=b", "v"},
      {"S", "[T]", "v"},        {"S", ";c", "v"},     {"S", "  ", "v"},
      {"S]x", "k", "v"},        {"S\n[T]", "k", "v"}, {nullptr, "k", "v"},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, path.c_str()))
        << (c.section ? c.section : "(null)") << " " << c.key;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(WritePrivateProfileSectionA("S", "good=1\0bad\nline=2\0", path.c_str()));
  EXPECT_EQ(Get(path), before);
  // The flush form is harmless.
  EXPECT_TRUE(WritePrivateProfileStringA(nullptr, nullptr, nullptr, path.c_str()));
}

TEST_F(IniTest, WriteFailsWhenTheFolderCannotBeWritten) {
  Put(machine_root() / "plain-file", "x");
  struct Case {
    std::filesystem::path path;
    DWORD error;
  } cases[] = {
      {machine_root() / "no-such-folder" / "x.ini", ERROR_PATH_NOT_FOUND},
      {machine_root() / "plain-file" / "x.ini", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", c.path.c_str())) << c.path;
    EXPECT_EQ(GetLastError(), c.error) << c.path;
  }
  if (geteuid() != 0) {
    auto dir = machine_root() / "locked";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(
        dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "k", "v", (dir / "x.ini").c_str()));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  }
}

TEST_F(IniTest, BareNamesLiveInTheWindowsFolder) {
  ASSERT_TRUE(WritePrivateProfileStringA("GlobalMutex", "MilliSeconds", "5000", "GlobalMutex.ini"));
  auto in_windows = platform::MachineWindowsDir() / "GlobalMutex.ini";
  EXPECT_EQ(Get(in_windows), "[GlobalMutex]\nMilliSeconds=5000\n");
  EXPECT_EQ(GetPrivateProfileIntA("GlobalMutex", "MilliSeconds", -1, "GlobalMutex.ini"), 5000u);
  // The file system has case, the profile functions do not.
  EXPECT_EQ(GetPrivateProfileIntA("GlobalMutex", "MilliSeconds", -1, "GLOBALMUTEX.INI"), 5000u);
  ASSERT_TRUE(WritePrivateProfileStringA("GlobalMutex", "MilliSeconds", "100", "globalmutex.ini"));
  EXPECT_EQ(Get(in_windows), "[GlobalMutex]\nMilliSeconds=100\n");
  EXPECT_FALSE(std::filesystem::exists(platform::MachineWindowsDir() / "globalmutex.ini"));
  // Without the file: the default, that is no time-out.
  std::filesystem::remove(in_windows);
  EXPECT_EQ(GetPrivateProfileIntA("GlobalMutex", "MilliSeconds", -1, "GlobalMutex.ini"), INFINITE);
}

TEST_F(IniTest, FolderNamesTakeBackslashesAndRelativeNamesTheCurrentFolder) {
  auto absolute = Cfg("Crondel.ini");
  std::string windows_form = absolute.string();
  std::replace(windows_form.begin(), windows_form.end(), '/', '\\');
  ASSERT_TRUE(WritePrivateProfileStringA("MemTest", "MemTest", "1", windows_form.c_str()));
  EXPECT_EQ(GetPrivateProfileIntA("MemTest", "MemTest", 0, absolute.c_str()), 1u);

  std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(machine_root());
  bool written = WritePrivateProfileStringA("R", "k", "rel", "cfg\\relative.ini");
  std::string read = Read("R", "k", "", "cfg/relative.ini");
  std::filesystem::current_path(previous);
  EXPECT_TRUE(written);
  EXPECT_EQ(read, "rel");
  EXPECT_EQ(Get(machine_root() / "cfg" / "relative.ini"), "[R]\nk=rel\n");
}

TEST_F(IniTest, WritesThroughALinkKeepTheLink) {
  auto target = Cfg("target.ini");
  Put(target, "[S]\nk=1\n");
  auto link = Cfg("link.ini");
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(WritePrivateProfileStringA("S", "k", "2", link.c_str()));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(Get(target), "[S]\nk=2\n");
}

// The names in a folder, sorted, each followed by a blank.
std::string EntriesOf(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names)
    text += name + " ";
  return text;
}

struct stat StatOf(const std::filesystem::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

TEST_F(IniTest, RootNeverFollowsOrChownsInAFolderOthersMayWrite) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "only root's writes follow links and keep owners";
  constexpr uid_t kOther = 54321;
  const auto secret = machine_root() / "secret";
  std::filesystem::create_directories(secret);
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  const auto victim = secret / "victim.ini";
  const std::string secret_text = "[S]\nk=secret\n";
  enum class Entry { kLinkToVictim, kFile };
  struct Case {
    const char* what;
    mode_t folder_mode;
    Entry entry;
    uid_t file_owner;
    mode_t file_mode;
    bool written;
  } cases[] = {
      {"a link planted in a sticky folder", 01777, Entry::kLinkToVictim, 0, 0, false},
      {"another uid's file in a sticky folder", 01777, Entry::kFile, kOther, 0644, false},
      {"a folder others may write without the sticky bit", 0777, Entry::kFile, 0, 0644, false},
      {"root's file in a sticky folder", 01777, Entry::kFile, 0, 0640, true},
      {"another uid's file in root's own folder", 0755, Entry::kFile, kOther, 0604, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const auto folder = machine_root() / ("shared" + std::to_string(n++));
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    // Each case starts from the untouched file, whatever the one before did.
    Put(victim, secret_text);
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    const auto ini = folder / "x.ini";
    const std::string before = "; kept\n[S]\nk=1\n";
    if (c.entry == Entry::kLinkToVictim) {
      std::filesystem::create_symlink(victim, ini);
    } else {
      Put(ini, before);
      ASSERT_EQ(::chmod(ini.c_str(), c.file_mode), 0);
      ASSERT_EQ(::chown(ini.c_str(), c.file_owner, c.file_owner), 0);
    }
    SetLastError(0);
    EXPECT_EQ(WritePrivateProfileStringA("S", "k", "2", ini.c_str()), c.written ? TRUE : FALSE)
        << c.what;
    if (!c.written) {
      EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED) << c.what;
    }
    EXPECT_EQ(Get(victim), secret_text) << c.what;
    EXPECT_EQ(EntriesOf(secret), "victim.ini ") << c.what;
    EXPECT_EQ(StatOf(victim).st_mode & 07777, 0600u) << c.what;
    EXPECT_EQ(EntriesOf(folder), "x.ini ") << c.what << ": nothing else is left";
    if (c.entry == Entry::kLinkToVictim) {
      EXPECT_TRUE(S_ISLNK(StatOf(ini).st_mode)) << c.what;
      continue;
    }
    const struct stat after = StatOf(ini);
    EXPECT_EQ(Get(ini), c.written ? "; kept\n[S]\nk=2\n" : before) << c.what;
    EXPECT_EQ(after.st_mode & 07777, c.file_mode) << c.what;
    EXPECT_EQ(after.st_uid, c.file_owner) << c.what;
  }
}

// Root's INI writes below a folder of the user's, while the user exchanges a folder on the way
// (the INI's own folder, or one above it) with a link to root's secret folder, or has put the
// link there for good: a folder that the user can change stops the walk, so no write lands
// anywhere, least of all in root's secret folder, and nothing is left behind.
TEST_F(IniTest, RootWritesOnlyInTheFolderItOpenedWhileAUserSwapsIt) {
  platform::testing::ScopedTestUser user({}, "ini");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  constexpr int kRounds = 2000;
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  const auto secret = machine_root() / "secret";
  std::filesystem::create_directories(secret / "d");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  struct Case {
    const char* what;
    const char* swapped;  // the user's name exchanged with its link ("" for none)
    bool linked;          // the swapped name is the link for good
  } cases[] = {
      {"root's folder d inside the user's, exchanged with the link", "d", false},
      {"the user's folder x above root's d, exchanged with the link", "x", false},
      {"the user's folder x above root's d, a link for good", "x", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // r (the user's) holds x (the user's, or root's d itself) and the user's link to secret.
    const auto r = machine_root() / ("race" + std::to_string(n++));
    const bool above = std::string(c.swapped) == "x";
    const auto swapped = r / c.swapped;
    const auto d = above ? r / "x" / "d" : r / "d";
    const auto link = r / "link";
    std::filesystem::create_directories(d);
    ASSERT_EQ(::chown(r.c_str(), user.uid(), user.gid()), 0);
    if (above) {
      ASSERT_EQ(::chown(swapped.c_str(), user.uid(), user.gid()), 0);
    }
    ASSERT_EQ(user.RunAs([&] { return ::symlink(secret.c_str(), link.c_str()) == 0 ? 0 : 1; }), 0);
    std::optional<platform::testing::SwappedByUser> swapper;
    if (c.linked) {
      ASSERT_EQ(user.RunAs([&] {
        return ::renameat2(AT_FDCWD, swapped.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }),
                0);
    } else {
      swapper.emplace(user, swapped, link);
      ASSERT_TRUE(swapper->Started()) << "no exchange seen";
    }
    const auto ini = d / "x.ini";
    int written = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < until; ++round) {
      if (WritePrivateProfileStringA("S", "k", std::to_string(round).c_str(), ini.c_str()))
        ++written;
    }
    if (swapper) {
      EXPECT_TRUE(swapper->Stop()) << "the user's exchanges did not run";
    }
    EXPECT_EQ(written, 0);
    EXPECT_EQ(EntriesOf(secret), "d ");
    EXPECT_EQ(EntriesOf(secret / "d"), "");
    // Whichever name root's folder has now, nothing was made in it.
    const auto folder = std::filesystem::is_symlink(swapped) ? link : swapped;
    EXPECT_EQ(EntriesOf(above ? folder / "d" : folder), "");
    EXPECT_EQ(EntriesOf(r), above ? "link x " : "d link ");
  }
}

std::string Utf16LeBytes(const std::string& utf8, bool bom) {
  std::string bytes = bom ? "\xFF\xFE" : "";
  for (char16_t unit : platform::Utf8ToUtf16(utf8)) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

TEST_F(IniTest, EncodingsAreReadAndWrittenBack) {
  const std::string text = "[Sect]\r\nName=Grüße\r\n";
  struct Case {
    std::string bytes;
    std::string after;  // the bytes after adding "Added=ä"
  } cases[] = {
      {Utf16LeBytes(text, true), Utf16LeBytes(text + "Added=ä\r\n", true)},
      {"\xEF\xBB\xBF" + text, "\xEF\xBB\xBF" + text + "Added=ä\r\n"},
      {text, text + "Added=ä\r\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto path = Cfg("enc" + std::to_string(n++) + ".ini");
    Put(path, c.bytes);
    EXPECT_EQ(Read("sect", "name", "", path), "Grüße") << n;
    wchar_t wide[16];
    EXPECT_EQ(GetPrivateProfileStringW(L"Sect", L"Name", L"", wide, 16,
                                       platform::Utf8ToWide(path.string()).c_str()),
              5u);
    EXPECT_EQ(std::wstring(wide), L"Grüße");
    ASSERT_TRUE(WritePrivateProfileStringA("Sect", "Added", "ä", path.c_str()));
    EXPECT_EQ(Get(path), c.after) << n;
  }
  ASSERT_TRUE(WritePrivateProfileStringW(L"Neu", L"Schlüssel", L"Wert", L"new.ini"));
  EXPECT_EQ(Get(platform::MachineWindowsDir() / "new.ini"), "[Neu]\nSchlüssel=Wert\n");
}

TEST_F(IniTest, WideFormsCountCharacters) {
  auto path = Cfg("wide.ini");
  Put(path, "[S]\nk=äöü\nß=1\n");
  std::wstring file = platform::Utf8ToWide(path.string());
  wchar_t buffer[8];
  EXPECT_EQ(GetPrivateProfileStringW(L"S", L"k", L"", buffer, 3, file.c_str()), 2u);
  EXPECT_EQ(std::wstring(buffer), L"äö");
  EXPECT_EQ(GetPrivateProfileStringW(L"S", nullptr, L"", buffer, 8, file.c_str()), 4u);
  EXPECT_EQ(std::wstring(buffer, 5), std::wstring(L"k\0ß\0\0", 5));
  EXPECT_EQ(GetPrivateProfileIntW(L"S", L"ß", 0, file.c_str()), 1u);
  EXPECT_EQ(GetPrivateProfileSectionW(L"S", buffer, 6, file.c_str()), 4u);
  EXPECT_EQ(std::wstring(buffer, 6), std::wstring(L"k=äö\0\0", 6));
}

TEST(IniFileModel, UnchangedFilesKeepTheirBytes) {
  const std::string cases[] = {
      "",
      "no newline at the end",
      "[A]\r\nk = v \r\n\n; comment\n[unclosed\nbare\n",
      "\xEF\xBB\xBF[A]\nk=v\n",
      "[A]\nlatin1=\xE4\xF6\n",
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ(IniFile::FromBytes(bytes).ToBytes(), bytes) << bytes;
  }
  IniFile file = IniFile::FromBytes("[unclosed\nk=v\n");
  EXPECT_EQ(file.Value("UNCLOSED", "k"), "v");
  EXPECT_EQ(file.Sections(), std::vector<std::string>{"unclosed"});
}

TEST_F(IniTest, ModelLoadsChangesAndSaves) {
  auto path = Cfg("model.ini");
  IniFile file;
  EXPECT_EQ(file.Load(path), ERROR_FILE_NOT_FOUND);
  file.Set("Namespaces", "1", "root\\Kovo_Eventing");
  file.Set("DeleteClasses", "a", "ClassA");
  file.Set("DeleteClasses", "b", "ClassB");
  ASSERT_EQ(file.Save(path), ERROR_SUCCESS);

  IniFile again;
  ASSERT_EQ(again.Load(path), ERROR_SUCCESS);
  EXPECT_EQ(again.Sections(), (std::vector<std::string>{"Namespaces", "DeleteClasses"}));
  EXPECT_EQ(again.Keys("deleteclasses"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(again.Value("NAMESPACES", "1"), "root\\Kovo_Eventing");
  EXPECT_TRUE(again.RemoveKey("DeleteClasses", "a"));
  EXPECT_FALSE(again.RemoveKey("DeleteClasses", "a"));
  EXPECT_TRUE(again.RemoveSection("Namespaces"));
  EXPECT_FALSE(again.HasSection("Namespaces"));
  EXPECT_EQ(again.Entries("DeleteClasses"), std::vector<std::string>{"b=ClassB"});
}

// Waits for the children, all together at most `limit`, and kills those still running then;
// returns how many did not end with exit code 0.
int WaitBounded(std::vector<pid_t> pids, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int failures = 0;
  for (pid_t pid : pids) {
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid)
        break;
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      ++failures;
  }
  return failures;
}

// Starts the writer helper on `path` for keys "<prefix>0" .. "<prefix><count - 1>"; its pid, or
// -1 when it could not be started.
pid_t StartWriter(const std::filesystem::path& path, const char* prefix, int count) {
  std::vector<std::string> args = {WENDREL_HELPER_PLATFORM_INI_TEST_WRITER, path.string(), prefix,
                                   std::to_string(count)};
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  return posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) == 0 ? pid : -1;
}

TEST_F(IniTest, TwoProcessesWritingAtOnceLoseNoKey) {
  auto path = Cfg("shared.ini");
  Put(path, "; shared by two writers\n[Shared]\n");
  constexpr int kKeys = 60;
  std::vector<pid_t> pids;
  for (const char* prefix : {"first", "second"}) {
    pid_t pid = StartWriter(path, prefix, kKeys);
    ASSERT_GT(pid, 0);
    pids.push_back(pid);
  }
  EXPECT_EQ(WaitBounded(pids, std::chrono::seconds(60)), 0);
  for (const char* prefix : {"first", "second"}) {
    for (int n = 0; n < kKeys; ++n) {
      std::string key = prefix + std::to_string(n);
      EXPECT_EQ(Read("Shared", key.c_str(), "<lost>", path), "value " + std::to_string(n)) << key;
    }
  }
  EXPECT_EQ(Get(path).rfind("; shared by two writers\n[Shared]\n", 0), 0u);
}

}  // namespace

namespace {

// A plain user locks whatever of the machine root it can open (root's folders, the INI folder,
// the INI file itself) while root writes: root's writes, in this process and in a child process
// of its own, neither wait for the user's locks nor fail, and lose nothing.
TEST_F(IniTest, APlainUsersLocksNeitherHoldUpNorFailRootsWrites) {
  platform::testing::ScopedTestUser user({}, "inilock");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  ASSERT_EQ(::chmod(machine_root().c_str(), 0755), 0);
  const auto path = Cfg("held.ini");
  ASSERT_TRUE(WritePrivateProfileStringA("Shared", "before", "1", path.c_str()));
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::filesystem::path root = machine_root();
  platform::testing::HeldByUser holder(user, [root] {
    int held = 0;
    auto hold = [&held](const std::filesystem::path& entry) {
      int fd = ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ++held;  // kept open until the holder is released
    };
    hold(root);
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(
             root, std::filesystem::directory_options::skip_permission_denied, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      hold(it->path());
    return std::min(held, 255);
  });
  // The root folder, cfg and the file at least.
  ASSERT_GE(holder.Ready(), 3);

  // A short bound: a lock the user could hold would make this write fail.
  EXPECT_EQ(platform::UpdateIniFile(path,
                                    [](IniFile& file) {
                                      file.Set("Shared", "bounded", "2");
                                      return true;
                                    },
                                    500),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(WritePrivateProfileStringA("Shared", "plain", "3", path.c_str()))
      << GetLastError();
  pid_t pid = StartWriter(path, "child", 3);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(WaitBounded({pid}, std::chrono::seconds(120)), 0);
  holder.Release();
  for (const char* key : {"before", "bounded", "plain", "child0", "child1", "child2"})
    EXPECT_NE(Read("Shared", key, "<lost>", path), "<lost>") << key;
}

}  // namespace
