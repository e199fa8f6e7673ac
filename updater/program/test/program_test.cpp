// The updater program as the diagnostics program starts it, against the loopback server: the
// exit codes of "/CHECK" and "/ENTIREDOWNLOAD", the single instance and the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "novrel_fixture.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/sync.h"
#include "platform/test_user.h"
#include "platform/text.h"
#include "updater/TransferLimits.h"

namespace novrel::testing {
namespace {

// The package of a newer version, as its description names it.
const std::string kPackage =
    "    <Variable Name=\"EntireDownloadPath\" Value=\"https://downloads.test/2.iso\"/>\n";

// What standard error says of a refusal: its one line "Novrel: " with the cause (Qt may warn
// beside it); empty without one.
std::string Cause(const platform::testing::ChildResult& run) {
  std::vector<std::string> causes;
  std::istringstream lines(run.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Novrel: ", 0) == 0)
      causes.push_back(line.substr(8));
  }
  if (causes.size() > 1)
    return "(more than one line of a cause: " + run.err + ")";
  return causes.empty() ? std::string() : causes[0];
}

class NovrelProgramTest : public NovrelTest {
 protected:
  void SetUp() override {
    NovrelTest::SetUp();
    std::filesystem::copy_file(WENDREL_HELPER_NOVREL, Bin() / "Novrel");
    ::setenv("WENDREL_SHELL_RECORD", (machine_root() / "shell.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("WENDREL_SHELL_RECORD");
    NovrelTest::TearDown();
  }
  platform::testing::ChildResult Run(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {(Bin() / "Novrel").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    // Well beyond the updater's own bound of a check, also on a busy machine.
    platform::testing::Child child(argv);
    return child.Wait(std::chrono::seconds(120));
  }
  int Novrel(const std::vector<std::string>& arguments) { return Run(arguments).exit_code; }
  // Local version 1.9, the server's `version`, signed, with its package.
  void Versions(const std::string& version, const std::string& variables = kPackage) {
    WriteFile(Bin() / "Novrel.xml", Description("1.9"));
    PublishSigned("/updates/Novrel.xml", Description(version, "", variables));
  }
};

TEST_F(NovrelProgramTest, CheckExitCodes) {
  const struct {
    const char* server;
    int code;
  } cases[] = {{"1.9", 0}, {"1.10", 10}, {"2", 10}, {"1.8", 0}, {"", 0}};
  for (const auto& c : cases) {
    Versions(c.server);
    EXPECT_EQ(Novrel({"/CHECK"}), c.code) << c.server;
  }
  Versions("2");
  EXPECT_EQ(Novrel({"/check"}), 10);
  EXPECT_EQ(Novrel({"/check", "/UPDATE"}), 10);
  EXPECT_EQ(Novrel({"/CHECKX"}), 20);
  EXPECT_EQ(Novrel({"/SILENT"}), 20);
  EXPECT_EQ(Novrel({}), 20);
  std::filesystem::remove(Bin() / "Novrel.xml");
  EXPECT_EQ(Novrel({"/CHECK"}), 20);
}

TEST_F(NovrelProgramTest, CheckFailsForServerErrorsAndBadSignatures) {
  Versions("2");
  ASSERT_EQ(Novrel({"/CHECK"}), 10);
  std::string kept = ReadFile(Downloads() / "Novrel.xml");
  const std::string description = Url("/updates/Novrel.xml");
  // Each refusal names its cause, once, on standard error.
  const struct {
    const char* what;
    std::function<void()> serve;
    std::string cause;
  } cases[] = {
      {"server error", [this] { Publish("/updates/Novrel.xml", "", 500); },
       description + " could not be fetched: HTTP status 500"},
      {"unsigned",
       [this] {
         Publish("/updates/Novrel.xml", Description("3"));
         Publish("/updates/Novrel.xml.sig", "", 404);
       },
       "the signature " + description + ".sig could not be fetched: HTTP status 404"},
      {"wrongly signed",
       [this] {
         Publish("/updates/Novrel.xml", Description("3"));
         Publish("/updates/Novrel.xml.sig", Sign(Description("2"), key_.secret_hex));
       },
       "the signature of " + description + " does not match the installed key"},
      {"other key",
       [this] {
         KeyPair other;
         ASSERT_TRUE(MakeKeyPair(other));
         Publish("/updates/Novrel.xml", Description("3"));
         Publish("/updates/Novrel.xml.sig", Sign(Description("3"), other.secret_hex));
       },
       "the signature of " + description + " does not match the installed key"},
      {"malformed key",
       [this] {
         PublishSigned("/updates/Novrel.xml", Description("3", "", kPackage));
         InstallKey(key_.public_hex.substr(0, 40));
       },
       "the installed UpdatePublicKey is no public key (64 hexadecimal digits)"},
  };
  for (const auto& c : cases) {
    c.serve();
    const platform::testing::ChildResult check = Run({"/CHECK"});
    EXPECT_EQ(check.exit_code, 20) << c.what;
    EXPECT_EQ(Cause(check), c.cause) << c.what;
    // The copy of the last good check stays until a new one is checked.
    EXPECT_EQ(ReadFile(Downloads() / "Novrel.xml"), kept) << c.what;
    InstallKey(key_.public_hex);
  }
}

// Files of transfers that did not end well.
std::vector<std::string> PartFiles(const std::filesystem::path& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().filename().string().find(".part-") != std::string::npos)
      found.push_back(entry.path().filename().string());
  return found;
}

TEST_F(NovrelProgramTest, HostileServersChangeNothing) {
  Versions("2");
  ASSERT_EQ(Novrel({"/CHECK"}), 10);
  const std::string kept = ReadFile(Downloads() / "Novrel.xml");
  const std::string kept_signature = ReadFile(Downloads() / "Novrel.xml.sig");
  // Another name of the same server is another host.
  const std::string elsewhere =
      "http://localhost:" + Url("/").substr(Url("/").rfind(':') + 1) + "other/Novrel.xml";
  PublishSigned("/other/Novrel.xml", Description("3"));
  std::string unparsable = Description("3");
  unparsable.resize(unparsable.size() / 2);
  const std::string description = Url("/updates/Novrel.xml");
  const struct {
    const char* what;
    std::function<void()> serve;
    int code;
    std::string cause;  // what standard error says of a refusal
  } cases[] = {
      // With the real bounds: the whole check may take no longer than its limit.
      {"trickling description", [&] { PublishTrickling("/updates/Novrel.xml", Description("3")); },
       20, description + " could not be fetched: the transfer took longer than its time limit"},
      {"older signed description", [&] { PublishSigned("/updates/Novrel.xml", Description("1.5")); },
       0, ""},
      {"redirect to another host",
       [&] { PublishRedirect("/updates/Novrel.xml", elsewhere); }, 20,
       description + " could not be fetched: the redirect from " + description + " to " +
           elsewhere + " is refused"},
      {"signed but unparsable", [&] { PublishSigned("/updates/Novrel.xml", unparsable); }, 20,
       "the server's description " + description + " cannot be read as an update description"},
      // Each within the bound, together beyond it.
      {"description and signature each taking two thirds of the bound",
       [&] {
         SetSetting(kCheckTimeoutValue, 6);
         const std::string text = Description("3");
         PublishPaced("/updates/Novrel.xml", text, 4000);
         PublishPaced("/updates/Novrel.xml.sig", Sign(text, key_.secret_hex) + "\n", 4000);
       },
       20,
       "the signature " + description +
           ".sig could not be fetched: the transfer took longer than its time limit"},
      {"signed, no update file",
       [&] {
         PublishSigned("/updates/Novrel.xml",
                       "<OnlineUpdateConfig><Variables><Variable Name='a' Value='b'/></Variables>"
                       "</OnlineUpdateConfig>");
       },
       20,
       "the server's description " + description + " cannot be read as an update description"},
  };
  for (const auto& c : cases) {
    SetSetting(kCheckTimeoutValue, 30);
    c.serve();
    // What a transfer that was killed would have left.
    WriteFile(Downloads() / ".Novrel.xml.part-1", "stale");
    const platform::testing::ChildResult check = Run({"/CHECK"});
    EXPECT_EQ(check.exit_code, c.code) << c.what;
    EXPECT_EQ(Cause(check), c.cause) << c.what;
    EXPECT_EQ(ReadFile(Downloads() / "Novrel.xml"), kept) << c.what;
    EXPECT_EQ(ReadFile(Downloads() / "Novrel.xml.sig"), kept_signature) << c.what;
    EXPECT_EQ(PartFiles(Downloads()), std::vector<std::string>()) << c.what;
  }
  // Every request named the updater.
  for (const std::string& agent : Agents())
    EXPECT_EQ(agent, "Novrel");
  // The kept copy still opens its package; once the installation is newer than it, not any more.
  EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), 0);
  WriteFile(Bin() / "Novrel.xml", Description("3"));
  std::filesystem::remove(machine_root() / "shell.log");
  EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), 100);
  EXPECT_FALSE(std::filesystem::exists(machine_root() / "shell.log"));
}

TEST_F(NovrelProgramTest, Utf16DescriptionWithByteOrderMark) {
  for (bool big_endian : {false, true}) {
    std::string text = Description("2", "", kPackage);
    text.replace(text.find("?>"), 0, " encoding=\"UTF-16\"");
    std::u16string units = platform::Utf8ToUtf16(text);
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : units) {
      char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
      bytes += big_endian ? std::string{high, low} : std::string{low, high};
    }
    WriteFile(Bin() / "Novrel.xml", Description("1.9"));
    PublishSigned("/updates/Novrel.xml", bytes);
    EXPECT_EQ(Novrel({"/CHECK"}), 10) << big_endian;
  }
}

// Another user plants "Novrel-<uid>" in a temporary folder that everyone may write (as /tmp):
// a folder of theirs, a link to a folder only root may enter, a file; or root's own folder of
// that name is open to others. None of it stops the check: the server's copy lands in a fresh
// folder of root's own, the planted name stays as it was, and the later "/ENTIREDOWNLOAD" finds
// that copy again.
TEST_F(NovrelProgramTest, DownloadFolderPlanted_IsPassedOverAndTheCheckGoesOn) {
  platform::testing::ScopedTestUser user({}, "novrel");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  Versions("2",
           "    <Variable Name=\"EntireDownloadPath\" Value=\"https://downloads.test/2.iso\"/>\n");
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(Temp().c_str(), 01777), 0);
  const std::filesystem::path planted = Temp() / ("Novrel-" + std::to_string(::geteuid()));
  const std::filesystem::path elsewhere = machine_root() / "elsewhere";
  std::filesystem::create_directories(elsewhere);
  std::filesystem::permissions(elsewhere, std::filesystem::perms::owner_all);
  auto as_user = [&](const std::function<int()>& make) { return user.RunAs(make); };
  const struct {
    const char* what;
    std::function<int()> plant;
    std::filesystem::file_type type;
  } cases[] = {
      {"a folder of the user's",
       [&] { return as_user([&] { return ::mkdir(planted.c_str(), 0777) == 0 ? 0 : errno; }); },
       std::filesystem::file_type::directory},
      {"the user's link to root's folder",
       [&] {
         return as_user(
             [&] { return ::symlink(elsewhere.c_str(), planted.c_str()) == 0 ? 0 : errno; });
       },
       std::filesystem::file_type::symlink},
      {"a file of the user's",
       [&] {
         return as_user([&] {
           int fd = ::open(planted.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
           return fd >= 0 && ::close(fd) == 0 ? 0 : errno;
         });
       },
       std::filesystem::file_type::regular},
      {"root's own folder open to others",
       [&] { return ::mkdir(planted.c_str(), 0700) == 0 ? ::chmod(planted.c_str(), 0755) : errno; },
       std::filesystem::file_type::directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& entry : std::filesystem::directory_iterator(Temp()))
      std::filesystem::remove_all(entry.path());
    ASSERT_EQ(c.plant(), 0);
    struct stat before {};
    ASSERT_EQ(::lstat(planted.c_str(), &before), 0);
    EXPECT_EQ(Novrel({"/CHECK"}), 10);
    const std::filesystem::path downloads = Downloads();
    ASSERT_NE(downloads, planted);
    struct stat made {};
    ASSERT_EQ(::lstat(downloads.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(made.st_mode));
    EXPECT_EQ(made.st_uid, ::geteuid());
    EXPECT_EQ(made.st_mode & 07777, 0700u);
    EXPECT_TRUE(std::filesystem::exists(downloads / "Novrel.xml"));
    // The planted name is as it was, and nothing went where it leads.
    struct stat after {};
    ASSERT_EQ(::lstat(planted.c_str(), &after), 0);
    EXPECT_EQ(std::filesystem::symlink_status(planted).type(), c.type);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    if (c.type == std::filesystem::file_type::directory) {
      EXPECT_TRUE(std::filesystem::is_empty(planted));
    }
    // The copy of the check is found again: its package opens.
    std::filesystem::remove(machine_root() / "shell.log");
    EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), 0);
    EXPECT_EQ(ReadFile(machine_root() / "shell.log"),
              "open\txdg-open\thttps://downloads.test/2.iso\n");
  }
}

// Without a key nothing from the server can be trusted: no newer version is offered (the user
// who agreed to update would get nothing), and the administrator reads why.
TEST_F(NovrelProgramTest, WithoutAKeyNoUpdateIsOffered) {
  InstallKey("");
  WriteFile(Bin() / "Novrel.xml", Description("1"));
  Publish("/updates/Novrel.xml", Description("2", "", kPackage));
  const platform::testing::ChildResult check = Run({"/CHECK"});
  EXPECT_EQ(check.exit_code, 20);
  EXPECT_EQ(Cause(check), "no UpdatePublicKey is set: nothing from the update server can be trusted");
  // ... and nothing from it is opened.
  const platform::testing::ChildResult open = Run({"/ENTIREDOWNLOAD"});
  EXPECT_EQ(open.exit_code, 100);
  EXPECT_EQ(Cause(open), Cause(check));
  // The same server with the key: the update is offered.
  InstallKey(key_.public_hex);
  Versions("2");
  EXPECT_EQ(Novrel({"/CHECK"}), 10);
}

// The refusals that have nothing to do with the server say their cause as well: a temporary
// folder the check cannot use (none there, a file, another user's), a newer version without a
// package, the installed description missing. Each exits 20 as before.
TEST_F(NovrelProgramTest, RefusalsOfTheMachineSayTheirCause) {
  platform::testing::ScopedTestUser user({}, "novrel");
  const std::filesystem::path missing = machine_root() / "no-such-folder";
  const std::filesystem::path file = machine_root() / "a-file";
  const std::filesystem::path theirs = machine_root() / "their-temp";
  WriteFile(file, "");
  std::filesystem::create_directories(theirs);
  std::filesystem::permissions(theirs, std::filesystem::perms::owner_all);
  if (user.valid()) {
    ASSERT_EQ(::chown(theirs.c_str(), user.uid(), user.gid()), 0);
  }
  const std::string temp = Temp().string();
  const struct {
    const char* what;
    std::function<void()> make;
    std::string cause;
    bool needs_user = false;
  } cases[] = {
      {"TEMP names no folder", [&] { platform::SetEnvironment("TEMP", missing.string()); },
       "the temporary folder " + missing.string() + " cannot be used: "},
      {"TEMP names a file", [&] { platform::SetEnvironment("TEMP", file.string()); },
       "the temporary folder " + file.string() + " cannot be used: "},
      {"TEMP is another user's folder",
       [&] { platform::SetEnvironment("TEMP", theirs.string()); },
       "the temporary folder " + theirs.string() + " cannot be used: ", true},
      {"no package", [&] { Versions("2", ""); },
       "the server's description names no package (its variable EntireDownloadPath)"},
      {"no installed description", [&] { std::filesystem::remove(Bin() / "Novrel.xml"); },
       "the installed description " + (Bin() / "Novrel.xml").string() +
           " cannot be read as an update description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_user && !user.valid()) {
      ADD_FAILURE() << "no second local user: " << user.why();
      continue;
    }
    Versions("2");
    c.make();
    const platform::testing::ChildResult check = Run({"/CHECK"});
    platform::SetEnvironment("TEMP", temp);
    EXPECT_EQ(check.exit_code, 20);
    const std::string cause = Cause(check);
    EXPECT_EQ(cause.substr(0, c.cause.size()), c.cause) << cause;
  }
  // Another instance running.
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Novrel.exe");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(Cause(Run({"/CHECK"})), "another Novrel is running");
  CloseHandle(mutex);
}

// Without an action to run the updater ends at once, saying nothing and leaving the machine as
// it was: neither the tracing's registry nor the instance mutex is touched, so a machine root
// that does not exist is not made.
TEST_F(NovrelProgramTest, WithoutAnActionNothingIsWritten) {
  const std::filesystem::path absent = machine_root() / "absent-root";
  const std::string root = std::getenv("WENDREL_MACHINE") ? std::getenv("WENDREL_MACHINE") : "";
  ::setenv("WENDREL_MACHINE", absent.c_str(), 1);
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"/?"}, {}, {"/SILENT"}, {"/CHECKX"}}) {
    const platform::testing::ChildResult run = Run(arguments);
    EXPECT_EQ(run.exit_code, 20);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_FALSE(std::filesystem::exists(absent)) << (arguments.empty() ? "" : arguments[0]);
  }
  // With one, the machine root is used (and made) as before.
  Run({"/CHECK"});
  EXPECT_TRUE(std::filesystem::exists(absent));
  ::setenv("WENDREL_MACHINE", root.c_str(), 1);
}

TEST_F(NovrelProgramTest, SecondInstance) {
  Versions("2");
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Novrel.exe");
  ASSERT_NE(mutex, nullptr);
  EXPECT_EQ(Novrel({"/CHECK"}), 20);
  EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), 20);
  CloseHandle(mutex);
  EXPECT_EQ(Novrel({"/CHECK"}), 10);
}

TEST_F(NovrelProgramTest, EntireDownloadOpensTheSignedPackageLocation) {
  EXPECT_EQ(Novrel({"/EntireDownload"}), 100);  // no check yet: no server copy
  const struct {
    std::string location;
    int code;
  } cases[] = {
      {"https://downloads.test/Wendrel-2.0.iso", 0},
      {"http://downloads.test/Wendrel-2.0.iso", 100},
      {"/usr/bin/env", 100},
      {"", 100},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(machine_root() / "shell.log");
    Versions("2", "    <Variable Name=\"EntireDownloadPath\" Value=\"" + c.location + "\"/>\n");
    // A version whose package cannot be opened is not offered.
    ASSERT_EQ(Novrel({"/CHECK"}), c.code == 0 ? 10 : 20) << c.location;
    EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), c.code) << c.location;
    EXPECT_EQ(ReadFile(machine_root() / "shell.log"),
              c.code == 0 ? "open\txdg-open\t" + c.location + "\n" : "")
        << c.location;
  }
  // A file the update brought into the download folder may be opened too.
  WriteFile(Downloads() / "Setup.pkg", "package");
  std::filesystem::remove(machine_root() / "shell.log");
  Versions("2", "    <Variable Name=\"EntireDownloadPath\" Value=\"" +
                    (Downloads() / "Setup.pkg").string() + "\"/>\n");
  ASSERT_EQ(Novrel({"/CHECK"}), 10);
  EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), 0);
  EXPECT_EQ(ReadFile(machine_root() / "shell.log"),
            "open\txdg-open\t" + (Downloads() / "Setup.pkg").string() + "\n");
}

TEST_F(NovrelProgramTest, UpdateWithoutADisplayShowsNothing) {
  EXPECT_EQ(Novrel({"/UPDATE"}), 20);
  EXPECT_EQ(Novrel({"/UPDATEX"}), 20);
}

}  // namespace
}  // namespace novrel::testing
