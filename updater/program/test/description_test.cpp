// The readers of the update description: validity, the entry of the description itself, the
// composed names, names that would break an unquoted query, and the jobs of an entry.
#include "novrel_fixture.h"
#include "platform/registry.h"
#include "updater/CCKwo_UpdateConfigFile.h"

namespace novrel::testing {
namespace {

// Each test writes its own Novrel.xml into the fixture's program folder and reads it back through
// the real reader classes.
class NovrelDescriptionTest : public NovrelTest {};

// Each text lacks one thing the reader insists on: a variable, an update file, or closed tags.
// Initialize answers 2 for all three, and no entry can be stepped to afterwards.
TEST_F(NovrelDescriptionTest, InvalidWithoutVariablesOrUpdateFiles) {
  const struct {
    const char* name;
    const char* text;
  } cases[] = {
      {"no variable",
       "<OnlineUpdateConfig><Variables/><UpdateFiles><UpdateFile Name='Novrel.xml'/>"
       "</UpdateFiles></OnlineUpdateConfig>"},
      {"no update file",
       "<OnlineUpdateConfig><Variables><Variable Name='a' Value='b'/></Variables>"
       "<UpdateFiles/></OnlineUpdateConfig>"},
      {"not well-formed", "<OnlineUpdateConfig><Variables>"},
  };
  for (const auto& c : cases) {
    WriteFile(Bin() / "Novrel.xml", c.text);
    CCKwo_UpdateConfigFile reader;
    EXPECT_EQ(reader.Initialize("Novrel.xml"), 2) << c.name;
    EXPECT_FALSE(reader.GetNextFile()) << c.name;
  }
  // A reader that was never initialised must answer false as well, not fail on its absent
  // document.
  CCKwo_UpdateConfigFile fresh;
  EXPECT_FALSE(fresh.GetNextFile());
}

// GetFileVersion reports the version of the description's own entry, not of the entry stepped to.
// With "Other" (version 7) current it still gives 1.10.
TEST_F(NovrelDescriptionTest, VersionOfTheDescriptionWhicheverEntryIsCurrent) {
  std::string text = Description("1.10", "    <UpdateFile Name=\"Other\" Version=\"7\"/>\n");
  WriteFile(Bin() / "Novrel.xml", text);
  // A second description with another version, reached by its full path, shows that a path is
  // taken as it is and not looked up in the program folder.
  WriteFile(machine_root() / "elsewhere" / "Novrel.xml", Description("3.5"));
  CCKwo_UpdateConfigFile local, by_path;
  ASSERT_EQ(local.Initialize("Novrel.xml"), 1);
  ASSERT_TRUE(local.GetNextFile());
  ASSERT_TRUE(local.GetNextFile());
  EXPECT_EQ(local.GetName(), "Other");
  EXPECT_EQ(local.GetFileVersion(), "1.10");
  EXPECT_FALSE(local.GetNextFile());
  // No GetNextFile comes before the version is read: it does not need a current entry.
  ASSERT_EQ(by_path.Initialize((machine_root() / "elsewhere" / "Novrel.xml").string()), 1);
  EXPECT_EQ(by_path.GetFileVersion(), "3.5");
}

// Joining a folder and a name gives exactly one separator, whether or not the folder ends in one.
// In the second case the doubled slash before "files" is reduced while the one after "https:"
// stays. In the third, $Base$ brings a trailing backslash and the text adds another, so
// "/srv/base\\Bin" becomes "/srv/base\Bin" before "\A.bin" is joined on.
TEST_F(NovrelDescriptionTest, ComposedNames) {
  const struct {
    const char* client;
    const char* server;
    const char* client_file;
    const char* server_file;
  } cases[] = {
      {"/opt/w\\", "http://updates.test/files/", "/opt/w\\A.bin",
       "http://updates.test/files/A.bin"},
      {"/opt/w", "https://updates.test//files", "/opt/w\\A.bin",
       "https://updates.test/files/A.bin"},
      {"$Base$\\Bin", "$Srv$/x", "/srv/base\\Bin\\A.bin", "https://s.test/x/A.bin"},
  };
  for (const auto& c : cases) {
    WriteFile(Bin() / "Novrel.xml",
              Description("1",
                          std::string("    <UpdateFile Name=\"A.bin\" ClientPath=\"") + c.client +
                              "\" ServerPath=\"" + c.server + "\"/>\n",
                          "    <Variable Name=\"Base\" Value=\"/srv/base\\\"/>\n"
                          "    <Variable Name=\"Srv\" Value=\"https://s.test/\"/>\n"));
    CCKwo_UpdateConfigFile reader;
    ASSERT_EQ(reader.Initialize("Novrel.xml"), 1);
    // The first step reaches the description's own entry, the second the entry added above; &&
    // keeps them in that order.
    ASSERT_TRUE(reader.GetNextFile() && reader.GetNextFile());
    std::string client, server, temp;
    ASSERT_TRUE(reader.GetClientFileName(client)) << c.client;
    ASSERT_TRUE(reader.GetServerFileName(server)) << c.server;
    ASSERT_TRUE(reader.GetTempFileNameW(temp));
    EXPECT_EQ(client, c.client_file);
    EXPECT_EQ(server, c.server_file);
    // The temporary name is built from the download folder and the entry's name, so it is the same
    // form for each case, whatever the client and server paths are.
    EXPECT_EQ(temp, (Downloads() / "A.bin").string());
  }
}

// Two reasons for refusing a name: a path that refers to a variable nobody defined, and an entry
// name that would climb out of its folder.
TEST_F(NovrelDescriptionTest, UnresolvedVariableAndUnsafeNamesGiveNoName) {
  WriteFile(Bin() / "Novrel.xml",
            Description("1",
                        "    <UpdateFile Name=\"A\" ClientPath=\"$Nowhere$/x\"/>\n"
                        "    <UpdateFile Name=\"../evil\" ClientPath=\"/opt\"/>\n"));
  CCKwo_UpdateConfigFile reader;
  ASSERT_EQ(reader.Initialize("Novrel.xml"), 1);
  ASSERT_TRUE(reader.GetNextFile() && reader.GetNextFile());
  // A marker value: a refused call must leave the caller's string as it was, which the last line
  // checks after three refusals.
  std::string out = "unchanged";
  EXPECT_FALSE(reader.GetClientFileName(out));
  ASSERT_TRUE(reader.GetNextFile());
  EXPECT_FALSE(reader.GetClientFileName(out));
  // "/opt" itself resolves, so the refusals for this entry come from its name; the temporary name,
  // which does not use ClientPath, is refused too.
  EXPECT_FALSE(reader.GetTempFileNameW(out));
  EXPECT_EQ(out, "unchanged");
}

// The third name holds both kinds of quote, so neither kind could simply enclose it in a query.
// Each name is looked up three ways: as a variable, as a reference within a text, and as the entry
// that owns a job.
TEST_F(NovrelDescriptionTest, QuotesInNamesStayInsideTheQuery) {
  for (const std::string name : {"it's", "say \"hi\"", "both ' and \""}) {
    std::string escaped;
    // Escapes for the XML attribute only, so that "it's" is written as "it&apos;s" and the parser
    // gives the reader the plain name back.
    for (char c : name)
      escaped += c == '"'    ? std::string("&quot;")
                 : c == '\'' ? std::string("&apos;")
                             : std::string(1, c);
    WriteFile(Bin() / "Novrel.xml",
              Description("2",
                          "    <UpdateFile Name=\"" + escaped +
                              "\"><PreJobs><Job Name=\"x\" Type=\"KillProcess\"/>"
                              "</PreJobs></UpdateFile>\n",
                          "    <Variable Name=\"" + escaped + "\" Value=\"found\"/>\n"));
    CCKwo_UpdateConfigFile reader;
    ASSERT_EQ(reader.Initialize("Novrel.xml"), 1) << name;
    EXPECT_EQ(reader.GetVariables().GetValueByName(name), "found") << name;
    std::string expanded;
    EXPECT_TRUE(reader.GetVariables().ExpandVariables("$" + name + "$/z", expanded)) << name;
    EXPECT_EQ(expanded, "found/z");
    CCKwo_JobConfigFile jobs;
    jobs.Initialize(reader.GetDocument(), name, "PreJobs");
    ASSERT_TRUE(jobs.GetNextFile()) << name;
    EXPECT_EQ(jobs.GetType(), "KillProcess");
  }
}

// Jobs are gathered from all entries of the given name, in document order: p and s from the first
// "A", then q from the second. The PostJobs job, also named p, must not appear among the PreJobs.
TEST_F(NovrelDescriptionTest, JobsOfAnEntryByName) {
  WriteFile(Bin() / "Novrel.xml",
            Description("1",
                        "    <UpdateFile Name=\"A\"><PreJobs><Job Name=\"p\" Type=\"KillProcess\" "
                        "Condition=\"ask\"/><Job Name=\"s\" Type=\"StopService\"/></PreJobs>"
                        "<PostJobs><Job Name=\"p\" Type=\"StartProcess\"/></PostJobs>"
                        "</UpdateFile>\n"
                        "    <UpdateFile Name=\"A\"><PreJobs><Job Name=\"q\" Type=\"x\"/>"
                        "</PreJobs></UpdateFile>\n"));
  CCKwo_JobConfigFile jobs;
  jobs.Initialize("Novrel.xml", "A", "PreJobs");
  std::vector<std::string> seen;
  while (jobs.GetNextFile())
    seen.push_back(jobs.GetName() + ":" + jobs.GetType() + ":" + jobs.GetCondition());
  EXPECT_EQ(seen, (std::vector<std::string>{"p:KillProcess:ask", "s:StopService:", "q:x:"}));
  // An entry name that does not occur gives an empty list, and so does a reader that was never
  // initialised.
  CCKwo_JobConfigFile none, never;
  none.Initialize("Novrel.xml", "B", "PostJobs");
  EXPECT_FALSE(none.GetNextFile());
  EXPECT_FALSE(never.GetNextFile());
}

// A RegRead variable's value is a root, a key path and, as the last part, the name of the registry
// value, here WendrelRoot.
TEST_F(NovrelDescriptionTest, RegistryVariable) {
  {
    platform::registry::Key root, key;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
              ERROR_SUCCESS);
    ASSERT_EQ(root.Create("SOFTWARE\\Norvane\\Wendrel", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    ASSERT_EQ(key.SetString("WendrelRoot", "/opt/wendrel"), ERROR_SUCCESS);
  }
  WriteFile(
      Bin() / "Novrel.xml",
      Description("1", "",
                  "    <Variable Name=\"Root\" Type=\"RegRead\" "
                  "Value=\"HKLM\\SOFTWARE\\Norvane\\Wendrel\\WendrelRoot\"/>\n"
                  "    <Variable Name=\"Long\" Type=\"RegRead\" "
                  "Value=\"HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane\\Wendrel\\WendrelRoot\"/>\n"
                  "    <Variable Name=\"K\" Value=\"SOFTWARE\\Norvane\"/>\n"
                  "    <Variable Name=\"ByReference\" Type=\"RegRead\" "
                  "Value=\"HKLM\\$K$\\Wendrel\\WendrelRoot\"/>\n"));
  CCKwo_UpdateConfigFile reader;
  ASSERT_EQ(reader.Initialize("Novrel.xml"), 1);
  std::string out;
  ASSERT_TRUE(reader.GetVariables().ExpandVariables("$Root$\\Bin", out));
  EXPECT_EQ(out, "/opt/wendrel\\Bin");
  // The long root name is not understood, although it means the same key; the expansion fails
  // instead of leaving out the part.
  EXPECT_FALSE(reader.GetVariables().ExpandVariables("$Long$\\Bin", out));
  // A key path that names another variable.
  ASSERT_TRUE(reader.GetVariables().ExpandVariables("$ByReference$/Bin", out));
  EXPECT_EQ(out, "/opt/wendrel/Bin");
}

}  // namespace
}  // namespace novrel::testing
