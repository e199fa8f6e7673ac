// The result page's link lines: the help page queries, the markers and their actions, the
// registry command and the shell start, with the real registry of the machine root and the
// shell's recorder.
#include <QFile>

#include <fstream>
#include <string>

#include "ostrel/ResultLinks.h"
#include "ostrel_test_support.h"
#include "platform/registry.h"

namespace ostrel::testing {
namespace {

using LinksTest = OstrelTest;

TEST_F(LinksTest, Queries_ValuesArePercentEncoded) {
  // `home` is the expected result of HomeQuery and `helpdesk` that of HelpdeskQuery, which puts
  // YORBCODE in front of the same two fields.
  struct Case {
    const char *code, *serial, *model, *home, *helpdesk;
  } cases[] = {
      {"AB12", "SN-1", "NV 2000", "SerialNr=SN-1&Model=NV%202000",
       "YORBCODE=AB12&SerialNr=SN-1&Model=NV%202000"},
      // A value that would end its field or add another stays one value.
      {"X&Y=1", "S&Model=evil", "M#?", "SerialNr=S%26Model%3Devil&Model=M%23%3F",
       "YORBCODE=X%26Y%3D1&SerialNr=S%26Model%3Devil&Model=M%23%3F"},
      {"", "", "", "SerialNr=&Model=", "YORBCODE=&SerialNr=&Model="},
  };
  for (const Case& c : cases) {
    // Left unencoded, the serial "S&Model=evil" would add a second Model field; encoded as
    // S%26Model%3Devil it remains the value of SerialNr. Empty values keep their field names.
    EXPECT_EQ(HomeQuery(c.serial, c.model).toStdString(), c.home);
    EXPECT_EQ(HelpdeskQuery(c.code, c.serial, c.model).toStdString(), c.helpdesk);
  }
}

TEST_F(LinksTest, Markers_CommandWordUpperCaseAndOnlyTheProgramsOwnActionsRun) {
  struct Case {
    const char* marker;
    bool has_action;
    const char* command;
    const char* argument;
    bool allowed;
  } cases[] = {
      {"LINK", false, "", "", false},
      {"LINK:", false, "", "", false},
      {"LINK:ShellExecute:%SystemRoot%\\system32\\cleanmgr.exe /d %systemdrive%", true,
       "SHELLEXECUTE", "%SystemRoot%\\system32\\cleanmgr.exe /d %systemdrive%", true},
      {"LINK:tabhome:HTML\\CallHelpdesk", true, "TABHOME", "HTML\\CallHelpdesk", true},
      {"LINK:RegRead:HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery\\"
       "Location",
       true, "REGREAD",
       "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery\\Location", true},
      // What a language bundle might carry: another command line, another page, another word.
      {"LINK:ShellExecute:/bin/sh -c true", true, "SHELLEXECUTE", "/bin/sh -c true", false},
      {"LINK:TabHome:file:///etc/passwd", true, "TABHOME", "file:///etc/passwd", false},
      {"LINK:Format:C:", true, "FORMAT", "C:", false},
  };
  for (const Case& c : cases) {
    std::optional<LinkAction> action = ParseLinkMarker(c.marker);
    // An assertion, because the action is dereferenced below. For markers without an action the
    // remaining columns of the case are not looked at.
    ASSERT_EQ(action.has_value(), c.has_action) << c.marker;
    if (!action)
      continue;
    EXPECT_EQ(action->command.toStdString(), c.command);
    EXPECT_EQ(action->argument.toStdString(), c.argument);
    EXPECT_EQ(IsAllowedAction(*action), c.allowed) << c.marker;
  }
}

TEST_F(LinksTest, RegistryCommand_WholeValueTrimmedAndQuoted) {
  const char* kKey = "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery";
  // The last part of the argument is the name of the value, and what stands before it is the root
  // and the key created below.
  const QString kArgument = QStringLiteral(
      "HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery\\Location");
  EXPECT_FALSE(RegistryCommand(kArgument).has_value()) << "no key: nothing";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  // "none" stands for no result, which keeps a missing key apart from a key without the value,
  // where the command is a pair of quotes.
  EXPECT_EQ(RegistryCommand(kArgument).value_or("none").toStdString(), "\"\"")
      << "no value: the quoted empty command";
  // A path longer than 260 bytes is read whole.
  const std::string long_path = "/opt/" + std::string(300, 'r') + "/recover";
  // Outer spaces go before the quotes are added, while inner ones stay. A value that already
  // begins with a quote keeps its own quoting and its parameters. The long path has 5 + 300 + 8 =
  // 313 bytes.
  struct Case {
    std::string value;
    std::string command;
  } cases[] = {
      {"  /opt/zrk recovery/bin/recover  ", "\"/opt/zrk recovery/bin/recover\""},
      {"\"/opt/zrk/recover\" -quiet", "\"/opt/zrk/recover\" -quiet"},
      {long_path, "\"" + long_path + "\""},
  };
  for (const Case& c : cases) {
    // Each round overwrites the same value. The size counts the terminating null, as REG_SZ data
    // requires.
    ASSERT_EQ(
        RegSetValueExA(key, "Location", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.value.c_str()),
                       static_cast<DWORD>(c.value.size() + 1)),
        ERROR_SUCCESS);
    EXPECT_EQ(RegistryCommand(kArgument).value_or("none").toStdString(), c.command);
  }
  RegCloseKey(key);
  EXPECT_FALSE(RegistryCommand(QStringLiteral("HKEY_CURRENT_USER\\Software\\X\\Y")).has_value());
}

// Results follow the ShellExecute convention: above 32 the open succeeded, 32 or less it failed. A
// command line without a usable program name gives 0.
TEST_F(LinksTest, ShellExecuteCommandLine_ProgramAndJoinedParameters) {
  const std::filesystem::path program = machine_root() / "zrk recovery" / "recover";
  std::filesystem::create_directories(program.parent_path());
  // The temporary stream closes at the end of the statement, so the file is complete before it is
  // opened. The space in its folder's name is why the command line below quotes the program.
  std::ofstream(program) << "#!/bin/sh\n";
  ::setenv("OSTREL_TEST_DRIVE", "C:", 1);
  // The disk clean-up has no counterpart here: the shell refuses it.
  EXPECT_LE(ShellExecuteCommandLine(
                QStringLiteral("%SystemRoot%\\system32\\cleanmgr.exe /d %systemdrive%")),
            32);
  // arg replaces only %1, so %OSTREL_TEST_DRIVE% reaches the function with its percent signs
  // intact.
  EXPECT_GT(ShellExecuteCommandLine(QStringLiteral("\"%1\" /d %OSTREL_TEST_DRIVE%")
                                        .arg(QString::fromStdString(program.string()))),
            32);
  EXPECT_EQ(ShellExecuteCommandLine(QStringLiteral("\"\"")), 0) << "an empty program";
  EXPECT_EQ(ShellExecuteCommandLine(QStringLiteral("/opt/folder/")), 0) << "no file name";
  ::unsetenv("OSTREL_TEST_DRIVE");
  QFile log(QString::fromStdString((machine_root() / "shell.log").string()));
  ASSERT_TRUE(log.open(QIODevice::ReadOnly));
  // The whole log is compared, so this one line also shows that the refused clean-up and the two
  // commands without a program recorded no open.
  EXPECT_EQ(log.readAll().toStdString(), "open\txdg-open\t" + program.string() + "\n")
      << "a document's parameters mean nothing to the opener";
}

}  // namespace
}  // namespace ostrel::testing
