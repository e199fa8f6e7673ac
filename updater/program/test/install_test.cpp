// The installation of one entry of a signed description: with a matching digest the file is
// put into place between its jobs (a program ended and started again, a registry file imported,
// a module registered); a wrong or missing digest, or a description without a valid signature,
// changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "novrel_fixture.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "updater/CCKwo_UpdateConfigFile.h"
#include "updater/CCKwo_UpdateFile.h"
#include "updater/TransferLimits.h"
#include "victim.h"

namespace novrel::testing {
namespace {

// RegistryValue() looks for exactly this key and value, so both have to change together. The
// header line and the CRLF ends belong to the .reg text format.
constexpr const char* kRegText =
    "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\NovrelTest]\r\n"
    "\"Imported\"=\"yes\"\r\n";

// Entry() or EntryAt() writes one entry; Install() puts it into a description, publishes and
// downloads that, and updates from the entry found. The file bodies are not published here: a test
// has to Publish() them below /updates, the ServerPath that Description() writes, before it calls
// Install().
class NovrelInstallTest : public NovrelTest {
 protected:
  // The server's description, signed (or not), downloaded as the check downloads it, and a
  // reader on its entry `name`.
  bool OpenEntry(const std::string& entries, const std::string& name,
                 CCKwo_UpdateConfigFile& reader, bool sign = true,
                 const std::string* installed_entries = nullptr) {
    // The server offers its description as version 2 over an installed version 1. The installed
    // one lists the same entries unless installed_entries gives others, which lets a test claim a
    // newer file on the client, such as 3 against an offered 2.
    std::string text = Description("2", entries);
    WriteFile(Bin() / "Novrel.xml",
              Description("1", installed_entries != nullptr ? *installed_entries : entries));
    // Unsigned means that the description itself is served as usual and just its .sig answers 404,
    // so the missing signature is the reason for a refusal.
    if (sign)
      PublishSigned("/updates/Novrel.xml", text);
    else
      Publish("/updates/Novrel.xml", text), Publish("/updates/Novrel.xml.sig", "", 404);
    CCKwo_UpdateConfigFile local;
    if (local.Initialize("Novrel.xml") != 1 || !local.Download())
      return false;
    if (reader.Initialize((Downloads() / "Novrel.xml").string()) != 1)
      return false;
    // The reader goes forward through the entries, the first of which is Novrel.xml itself.
    // Returning from inside the loop leaves it standing on the wanted entry, where
    // CCKwo_UpdateFile::Initialize() picks it up in Install().
    while (reader.GetNextFile()) {
      if (reader.GetName() == name)
        return true;
    }
    return false;
  }
  // False covers a refused description, an entry that is not found and a failed update alike. A
  // test of a refusal therefore checks files, registry and processes as well, since the result
  // does not tell how far the installation came.
  bool Install(const std::string& entries, const std::string& name, bool sign = true,
               const std::string* installed_entries = nullptr) {
    CCKwo_UpdateConfigFile reader;
    if (!OpenEntry(entries, name, reader, sign, installed_entries))
      return false;
    CCKwo_UpdateFile file;
    return file.Initialize(reader) && file.Update(true);
  }
  // A null digest means the right one, computed from `body`; an empty string is passed on as
  // Sha256="" and so stands for an entry without a digest. `body` is not published here.
  std::string Entry(const std::string& name, const std::string& type, const std::string& body,
                    const std::string& jobs = "", const char* digest = nullptr) const {
    return EntryAt(name, type, (Root() / "Installed").string(),
                   digest != nullptr ? std::string(digest) : Digest(body), "", jobs);
  }
  // The texts go into the XML unescaped: `more` is raw attribute text such as Size="1000" and
  // `jobs` raw child elements, so a name or path holding a quote or an ampersand would break the
  // description.
  static std::string EntryAt(const std::string& name, const std::string& type,
                             const std::string& client, const std::string& digest,
                             const std::string& more, const std::string& jobs = "",
                             const char* version = "2") {
    return "    <UpdateFile Name=\"" + name + "\" Version=\"" + version + "\" Type=\"" + type +
           "\" ClientPath=\"" + client + "\" Sha256=\"" + digest + "\" " + more + ">" + jobs +
           "</UpdateFile>\n";
  }
  // Nothing of a refused download is left in the download folder (a complete, checked one
  // stays there, as it does after an installation).
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Downloads())) {
      std::string file = entry.path().filename().string();
      // The cases that name endless.dat all expect a refusal, so it counts under its final name
      // too; other files count just while their name has the .part- of an unfinished download.
      if (file == "endless.dat" || file.find(".part-") != std::string::npos)
        found.push_back(file);
    }
    return found;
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
  // Three lines make the whole course: the first start, "term" when the job asks the program to
  // end, and the new start. The wait is needed because the restarted program writes its line in
  // its own time, possibly after Install() has returned.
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
  // Checked beforehand, so that the later success comes from this installation.
  EXPECT_FALSE(Registered());
  ASSERT_TRUE(Install(Entry("Calc.so", "CopyRegSvr", module), "Calc.so"));
  EXPECT_TRUE(std::filesystem::exists(Root() / "Installed" / "Calc.so"));
  EXPECT_TRUE(Registered());
}

TEST_F(NovrelInstallTest, AFailingRegistrationIsAFailure) {
  // The digest fits this text, so the download is accepted and the failure arises in the
  // registration step that CopyRegSvr adds to the copy.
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
  // Every case carries this job, so the program still running afterwards shows that the check
  // comes before the jobs, not just before the copy.
  std::string jobs =
      "<PreJobs><Job Name=\"" + victims.Name() + ".exe\" Type=\"KillProcess\"/></PreJobs>";
  std::string body = "tampered";
  Publish("/updates/tool.dat", body);
  Publish("/updates/settings.reg", kRegText);
  WriteFile(Root() / "Installed" / "tool.dat", "old contents\n");
  // Each case has one thing wrong. In the first the digest is that of "expected" while the server
  // sends "tampered"; in the unsigned one the digest is right, which leaves the missing signature
  // as the reason.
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
  // Install() signs again with the test's own key and the digest is right, so the missing public
  // key is what refuses this.
  EXPECT_FALSE(Install(Entry("tool.dat", "Copy", body, jobs), "tool.dat"));
  EXPECT_FALSE(running.Wait(0));
}

TEST_F(NovrelInstallTest, HostileEntriesChangeNothing) {
  const std::filesystem::path installed = Root() / "Installed";
  const std::filesystem::path outside = machine_root() / "outside";
  std::filesystem::create_directories(outside);
  WriteFile(installed / "tool.dat", "old contents\n");
  // The link lies inside the installation but leads to `outside`, which must stay empty; a check
  // of the text of ClientPath alone would let it pass.
  std::filesystem::create_symlink(outside, installed / "linked");
  const std::string body = "new contents\n";
  Publish("/updates/tool.dat", body);
  PublishEndless("/updates/endless.dat");
  const std::string newer_installed =
      EntryAt("tool.dat", "Copy", installed.string(), Digest(body), "", "", "3");
  // Programs that the jobs of a hostile entry would end and not start again: root's outside the
  // installation, another user's in a folder of that user, and the installed one.
  std::filesystem::permissions(machine_root(), std::filesystem::perms::owner_all |
                                                   std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
  Victims roots(machine_root() / "foreign");
  Victims in_bin(Bin());
  platform::Process roots_running = roots.Start({});
  platform::Process in_bin_running = in_bin.Start({});
  const std::filesystem::path their_folder = machine_root() / "theirs";
  Victims theirs(their_folder);
  // Where no other user can be made, that user's case still runs, but without a process: the count
  // of running programs expected below is then 0 instead of 1.
  platform::testing::ScopedTestUser user({}, "novrel");
  std::optional<UserProcesses> their_processes;
  if (user.valid()) {
    for (const std::filesystem::path& path : {their_folder, theirs.Program()})
      ASSERT_EQ(::chown(path.c_str(), user.uid(), user.gid()), 0);
    their_processes.emplace(user);
    their_processes->Start({theirs.Program().string(), (their_folder / "their.log").string()});
  }
  ASSERT_TRUE(roots.WaitForLines(1));
  ASSERT_TRUE(in_bin.WaitForLines(1));
  auto ending = [](const Victims& victims) {
    return "<PreJobs><Job Name=\"" + victims.Name() +
           ".exe\" Type=\"KillProcess\"/></PreJobs><PostJobs><Job Name=\"" + victims.Name() +
           "\" Type=\"StartProcess\"/></PostJobs>";
  };
  std::filesystem::create_directories(installed / "folder.dat");
  Publish("/updates/folder.dat", body);
  const struct {
    const char* what;
    std::string entry;
    std::string name;
    std::function<void()> prepare;
    const std::string* installed_entries;
  } cases[] = {
      {"endless body, Size given",
       EntryAt("endless.dat", "Copy", installed.string(), Digest(""), "Size=\"1000\""),
       "endless.dat", [] {}, nullptr},
      {"endless body, beyond the configured bound",
       EntryAt("endless.dat", "Copy", installed.string(), Digest(""), ""), "endless.dat",
       [] { SetSetting(kMaxFileMegabytesValue, 1); }, nullptr},
      {"a bound that cannot be taken",
       EntryAt("tool.dat", "Copy", installed.string(), Digest(body), ""), "tool.dat",
       [] { SetSetting(kMaxFileMegabytesValue, 0); }, nullptr},
      {"shorter than its Size",
       EntryAt("tool.dat", "Copy", installed.string(), Digest(body), "Size=\"100\""), "tool.dat",
       [] {}, nullptr},
      {"ClientPath climbing out",
       EntryAt("tool.dat", "Copy", (Root() / ".." / "escaped").string(), Digest(body), ""),
       "tool.dat", [] {}, nullptr},
      {"ClientPath through a link",
       EntryAt("tool.dat", "Copy", (installed / "linked").string(), Digest(body), ""), "tool.dat",
       [] {}, nullptr},
      {"older than the installed file",
       EntryAt("tool.dat", "Copy", installed.string(), Digest(body), ""), "tool.dat", [] {},
       &newer_installed},
      {"ClientPath outside, its jobs ending root's program there",
       EntryAt("tool.dat", "Copy", roots.Folder().string(), Digest(body), "", ending(roots)),
       "tool.dat", [] {}, nullptr},
      {"ClientPath in another user's folder, its jobs ending their program",
       EntryAt("tool.dat", "Copy", their_folder.string(), Digest(body), "", ending(theirs)),
       "tool.dat", [] {}, nullptr},
      {"client file a folder, its jobs ending the installed program",
       EntryAt("folder.dat", "Copy", installed.string(), Digest(body), "", ending(in_bin)),
       "folder.dat", [] {}, nullptr},
  };
  for (const auto& c : cases) {
    // Put back for each case, since an earlier prepare() may have left 1 or 0 behind. It has to
    // come before prepare(), whose setting it would otherwise undo.
    SetSetting(kMaxFileMegabytesValue, 256);
    c.prepare();
    // The counter runs on through the cases, so each takes its own difference: 0 where the endless
    // body is not asked for, and below 64 MiB where it is, against the 1 GiB the server would send
    // to a client that does not hang up.
    std::uint64_t sent = EndlessSent();
    EXPECT_FALSE(Install(c.entry, c.name, true, c.installed_entries)) << c.what;
    // Stopped at the bound: what the connection's buffers hold beyond it, not the whole body.
    EXPECT_LT(EndlessSent() - sent, std::uint64_t{64} << 20) << c.what;
    EXPECT_EQ(ReadFile(installed / "tool.dat"), "old contents\n") << c.what;
    EXPECT_FALSE(std::filesystem::exists(installed / "endless.dat")) << c.what;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(machine_root() / "escaped")) << c.what;
    EXPECT_EQ(Leftovers(), std::vector<std::string>()) << c.what;
    // The last three cases name these programs in their jobs, so a target refused after the
    // PreJobs, rather than before them, would show here.
    EXPECT_FALSE(roots_running.Wait(0)) << c.what;
    EXPECT_FALSE(in_bin_running.Wait(0)) << c.what;
    EXPECT_EQ(theirs.Running().size(), user.valid() ? 1u : 0u) << c.what;
    EXPECT_TRUE(std::filesystem::is_directory(installed / "folder.dat")) << c.what;
  }
  // The sound forms: the exact Size, and a folder of the installation made where missing.
  SetSetting(kMaxFileMegabytesValue, 256);
  // Size is 13 here, the true length of the body, where the refused case above claimed 100.
  ASSERT_TRUE(Install(EntryAt("tool.dat", "Copy", (installed / "sub").string(), Digest(body),
                              "Size=\"" + std::to_string(body.size()) + "\""),
                      "tool.dat"));
  EXPECT_EQ(ReadFile(installed / "sub" / "tool.dat"), body);
}

}  // namespace
}  // namespace novrel::testing
