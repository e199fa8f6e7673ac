// The updater program as the diagnostics program starts it, against the loopback server: the
// exit codes of "/CHECK" and "/ENTIREDOWNLOAD", the single instance and the command line.
#include "novrel_fixture.h"
#include "platform/child_process.h"
#include "platform/sync.h"

namespace novrel::testing {
namespace {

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
  int Novrel(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {(Bin() / "Novrel").string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::testing::ChildResult result = platform::testing::Run(argv);
    return result.exit_code;
  }
  // Local version 1.9, the server's `version`, signed.
  void Versions(const std::string& version, const std::string& variables = "") {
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
  const struct {
    const char* what;
    std::function<void()> serve;
  } cases[] = {
      {"server error", [this] { Publish("/updates/Novrel.xml", "", 500); }},
      {"unsigned",
       [this] {
         Publish("/updates/Novrel.xml", Description("3"));
         Publish("/updates/Novrel.xml.sig", "", 404);
       }},
      {"wrongly signed",
       [this] {
         Publish("/updates/Novrel.xml", Description("3"));
         Publish("/updates/Novrel.xml.sig", Sign(Description("2"), key_.secret_hex));
       }},
      {"other key",
       [this] {
         KeyPair other;
         ASSERT_TRUE(MakeKeyPair(other));
         Publish("/updates/Novrel.xml", Description("3"));
         Publish("/updates/Novrel.xml.sig", Sign(Description("3"), other.secret_hex));
       }},
  };
  for (const auto& c : cases) {
    c.serve();
    EXPECT_EQ(Novrel({"/CHECK"}), 20) << c.what;
    // The copy of the last good check stays until a new one is checked.
    EXPECT_EQ(ReadFile(Downloads() / "Novrel.xml"), kept) << c.what;
  }
}

TEST_F(NovrelProgramTest, WithoutAKeyTheCheckStillWorks) {
  InstallKey("");
  WriteFile(Bin() / "Novrel.xml", Description("1"));
  Publish("/updates/Novrel.xml", Description("2"));
  EXPECT_EQ(Novrel({"/CHECK"}), 10);
  // ... but nothing from it is opened.
  EXPECT_EQ(Novrel({"/ENTIREDOWNLOAD"}), 100);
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
    ASSERT_EQ(Novrel({"/CHECK"}), 10);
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
