// The installation of one entry of a signed description: with a matching digest the file is
// put into place between its jobs (a program ended and started again, a registry file imported,
// a module registered); a wrong or missing digest, or a description without a valid signature,
// changes nothing.
#include "novrel_fixture.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "updater/CCKwo_UpdateConfigFile.h"
#include "updater/CCKwo_UpdateFile.h"
#include "victim.h"

namespace novrel::testing {
namespace {

constexpr const char* kRegText =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NovrelTest]\r\n"
    "\"Imported\"=\"yes\"\r\n";

class NovrelInstallTest : public NovrelTest {
 protected:
  // The server's description, signed (or not), downloaded as the check downloads it, and a
  // reader on its entry `name`.
  bool OpenEntry(const std::string& entries, const std::string& name,
                 CCKwo_UpdateConfigFile& reader, bool sign = true) {
    std::string text = Description("2", entries);
    WriteFile(Bin() / "Novrel.xml", Description("1", entries));
    if (sign)
      PublishSigned("/updates/Novrel.xml", text);
    else
      Publish("/updates/Novrel.xml", text), Publish("/updates/Novrel.xml.sig", "", 404);
    CCKwo_UpdateConfigFile local;
    if (local.Initialize("Novrel.xml") != 1 || !local.Download())
      return false;
    if (reader.Initialize((Downloads() / "Novrel.xml").string()) != 1)
      return false;
    while (reader.GetNextFile()) {
      if (reader.GetName() == name)
        return true;
    }
    return false;
  }
  bool Install(const std::string& entries, const std::string& name, bool sign = true) {
    CCKwo_UpdateConfigFile reader;
    if (!OpenEntry(entries, name, reader, sign))
      return false;
    CCKwo_UpdateFile file;
    return file.Initialize(reader) && file.Update(true);
  }
  std::string Entry(const std::string& name, const std::string& type, const std::string& body,
                    const std::string& jobs = "", const char* digest = nullptr) const {
    return "    <UpdateFile Name=\"" + name + "\" Version=\"2\" Type=\"" + type +
           "\" ClientPath=\"" + (Root() / "Installed").string() + "\" Sha256=\"" +
           (digest != nullptr ? std::string(digest) : Digest(body)) + "\">" + jobs +
           "</UpdateFile>\n";
  }
  static std::string RegistryValue() {
    platform::registry::Key root, key;
    std::string value;
    platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root);
    if (root.Open("SOFTWARE\\NovrelTest", KEY_READ, key) == ERROR_SUCCESS)
      key.GetString("Imported", value);
    return value;
  }
  static bool Registered() {
    CLSID clsid{};
    return SUCCEEDED(CLSIDFromProgID(L"WendrelTest.Calc.1", &clsid));
  }
};

TEST_F(NovrelInstallTest, CopyBetweenItsJobs) {
  Victims victims(Bin());
  platform::Process running = victims.Start({"old"});
  ASSERT_TRUE(victims.WaitForLines(1));
  std::string body = "new contents\n";
  Publish("/updates/tool.dat", body);
  std::string jobs = "<PreJobs><Job Name=\"" + victims.Name() +
                     ".exe\" Type=\"KillProcess\"/></PreJobs><PostJobs><Job Name=\"" +
                     victims.Name() + "\" Type=\"StartProcess\"/></PostJobs>";
  WriteFile(Root() / "Installed" / "tool.dat", "old contents\n");
  ASSERT_TRUE(Install(Entry("tool.dat", "Copy", body, jobs), "tool.dat"));
  EXPECT_EQ(ReadFile(Root() / "Installed" / "tool.dat"), body);
  EXPECT_TRUE(running.Wait(10000));
  ASSERT_TRUE(victims.WaitForLines(3));
  EXPECT_EQ(victims.Lines()[1], "term");
  EXPECT_EQ(victims.Lines()[2],
            "start " + victims.Folder().string() + " " + victims.Log().string() + " old");
  EXPECT_EQ(victims.Running().size(), 1u);
}

TEST_F(NovrelInstallTest, RegistryImportAndModuleRegistration) {
  Publish("/updates/settings.reg", kRegText);
  ASSERT_TRUE(Install(Entry("settings.reg", "RegUpdate", kRegText), "settings.reg"));
  EXPECT_EQ(RegistryValue(), "yes");

  std::string module = ReadFile(WENDREL_HELPER_COMTESTSERVER);
  Publish("/updates/Calc.so", module);
  EXPECT_FALSE(Registered());
  ASSERT_TRUE(Install(Entry("Calc.so", "CopyRegSvr", module), "Calc.so"));
  EXPECT_TRUE(std::filesystem::exists(Root() / "Installed" / "Calc.so"));
  EXPECT_TRUE(Registered());
}

TEST_F(NovrelInstallTest, AFailingRegistrationIsAFailure) {
  std::string text = "not a module";
  Publish("/updates/Broken.so", text);
  EXPECT_FALSE(Install(Entry("Broken.so", "CopyRegSvr", text), "Broken.so"));
  ASSERT_FALSE(messages_->texts.empty());
  EXPECT_EQ(messages_->texts.back(), "File Broken.so could not be Registered.");
}

TEST_F(NovrelInstallTest, RefusedDownloadsChangeNothing) {
  Victims victims(Bin());
  platform::Process running = victims.Start({});
  ASSERT_TRUE(victims.WaitForLines(1));
  std::string jobs =
      "<PreJobs><Job Name=\"" + victims.Name() + ".exe\" Type=\"KillProcess\"/></PreJobs>";
  std::string body = "tampered";
  Publish("/updates/tool.dat", body);
  Publish("/updates/settings.reg", kRegText);
  WriteFile(Root() / "Installed" / "tool.dat", "old contents\n");
  const struct {
    const char* what;
    std::string entry;
    std::string name;
    bool sign;
  } cases[] = {
      {"wrong digest", Entry("tool.dat", "Copy", "expected", jobs), "tool.dat", true},
      {"no digest", Entry("tool.dat", "Copy", body, jobs, ""), "tool.dat", true},
      {"unsigned", Entry("tool.dat", "Copy", body, jobs), "tool.dat", false},
      {"import, wrong digest", Entry("settings.reg", "RegUpdate", "x", jobs), "settings.reg", true},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Install(c.entry, c.name, c.sign)) << c.what;
    EXPECT_EQ(ReadFile(Root() / "Installed" / "tool.dat"), "old contents\n") << c.what;
    EXPECT_FALSE(running.Wait(0)) << c.what;
    EXPECT_EQ(RegistryValue(), "") << c.what;
    EXPECT_FALSE(std::filesystem::exists(Downloads() / "tool.dat")) << c.what;
  }
  // Without an installed key nothing is trusted, signed or not.
  InstallKey("");
  EXPECT_FALSE(Install(Entry("tool.dat", "Copy", body, jobs), "tool.dat"));
  EXPECT_FALSE(running.Wait(0));
}

}  // namespace
}  // namespace novrel::testing
