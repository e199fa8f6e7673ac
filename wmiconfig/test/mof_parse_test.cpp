// The MOF scanner, the command line and the value texts, without WMI.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/com/ptr.h"
#include "platform/testing.h"
#include "platform/wmi/model.h"
#include "wmiconfig/IniFile.h"
#include "wmiconfig/Jobs.h"
#include "wmiconfig/MofParse.h"
#include "wmiconfig/WbemUtil.h"
#include "wmiconfig/WmiWork.h"

namespace {

using qantel::CMofParse;

// Gives the scanner and INI tests a way to put their input on disk under machine_root(), because
// Parse and OpenIni take a path and not text.
class MofParseTest : public platform::testing::MachineRootTest {
 protected:
  // Binary mode keeps each byte as given, including a NUL inside `text`. The unnamed stream closes
  // at the end of its statement, so the file is complete before the path is returned. A second
  // call with the same name replaces the first file.
  std::string Write(const std::string& text, const char* name = "t.mof") {
    std::string path = (machine_root() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(MofParseTest, Parse_CommentsAndStrings_FindsExactlyTheDeclarations) {
  std::string path = Write(
      "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QFirst\")\n"
      "// class HiddenLine { };\n"
      "/* class HiddenBlock { }; */\n"
      "[Description(\"see http://x // not a comment\"), version(\"1.0.2\")]\n"
      "class Base { [key] string Name; uint32 Id; };\n"
      "class Derived : Base { };\n"
      "instance of Base as $B1 { Name = \"a//b\\\\c\"; Id = 5; };\n"
      "#pragma autorecover\n"
      "#pragma namespace(\"root\\\\QSecond\")\n"
      "[abstract] class NoVersion { };\n"
      "[version(\"2.1\")] class Later { string Class; };\n");
  CMofParse parsed;
  ASSERT_TRUE(parsed.Parse(path.c_str()));

  std::vector<std::string> classes;
  for (const qantel::CMofItem& item : parsed.Classes())
    classes.push_back(item.text);
  // The list leaves out both commented classes, the instance of Base and the property called
  // Class. Derived and the instance come after strings holding "//", so a scanner that took those
  // for comments would lose text here.
  EXPECT_EQ(classes, (std::vector<std::string>{"Base", "Derived", "NoVersion", "Later"}));

  ASSERT_EQ(parsed.Instances().size(), 1u);
  const qantel::CMofInstance& instance = parsed.Instances()[0];
  EXPECT_EQ(instance.className, "Base");
  EXPECT_EQ(instance.alias, "$B1");
  ASSERT_EQ(instance.properties.size(), 2u);
  // Values are kept as MOF source: the quotes stay and the doubled backslash is not reduced.
  EXPECT_EQ(instance.properties[0].value, "\"a//b\\\\c\"");
  EXPECT_EQ(instance.properties[1].value, "5");

  std::string nameSpace;
  ASSERT_TRUE(parsed.NamespaceAt(parsed.Classes()[0].position, nameSpace));
  EXPECT_EQ(nameSpace, "root\\QFirst");
  ASSERT_TRUE(parsed.NamespaceAt(parsed.Classes()[3].position, nameSpace));
  EXPECT_EQ(nameSpace, "root\\QSecond");

  std::vector<qantel::CMofVersionedClass> versioned = parsed.VersionedClasses();
  // Derived does not take over the 1.0.2 of its base class, and NoVersion has a qualifier list
  // without a version, so neither is listed.
  ASSERT_EQ(versioned.size(), 2u);
  EXPECT_EQ(versioned[0].className, "Base");
  EXPECT_EQ(versioned[0].version, "1.0.2");
  EXPECT_EQ(versioned[1].className, "Later");
  EXPECT_EQ(versioned[1].nameSpace, "root\\QSecond");
}

TEST_F(MofParseTest, Parse_UnreadableFiles_AreRefused) {
  CMofParse parsed;
  EXPECT_FALSE(parsed.Parse((machine_root() / "missing.mof").c_str()));
  // The explicit length 4 keeps the NUL that would otherwise end the string. The literal is split
  // because "\xFEc" would be read as one longer hex escape.
  EXPECT_FALSE(parsed.Parse(Write(std::string("\xFF\xFE"
                                              "c\0",
                                              4),
                                  "u16.mof")
                                .c_str()));
  EXPECT_FALSE(parsed.Parse(Write("class A { string S = \"open; };", "bad.mof").c_str()));
  // The same object is used again after three refusals. An empty file parses successfully and
  // simply yields no declarations.
  ASSERT_TRUE(parsed.Parse(Write("", "empty.mof").c_str()));
  EXPECT_TRUE(parsed.Classes().empty());
  EXPECT_TRUE(parsed.Instances().empty());
  std::string a, b, c;
  EXPECT_FALSE(parsed.ClassVersionFind(a, b, c));
}

TEST_F(MofParseTest, IniFile_ReadsWholeValuesOnlyAndWalksKeysInFileOrder) {
  // The lengths sit on both sides of the limit: kValueLimit - 1 characters come back whole,
  // kValueLimit characters come back as an empty string.
  std::string ini =
      Write("[S]\nshort=a\nedge=" + std::string(1022, 'x') +
                "\nlast=" + std::string(qantel::CIniFile::kValueLimit - 1, 'y') +
                "\nover=" + std::string(qantel::CIniFile::kValueLimit, 'z') + "\n[Empty]\n",
            "t.ini");
  qantel::CIniFile file;
  ASSERT_TRUE(file.OpenIni(ini.c_str(), true));
  EXPECT_EQ(file.GetValue("S", "edge").size(), 1022u);
  EXPECT_EQ(file.GetValue("S", "last").size(), qantel::CIniFile::kValueLimit - 1);
  EXPECT_EQ(file.GetValue("S", "over"), "");  // never a cut value
  EXPECT_EQ(file.GetValue("S", "missing"), "");
  std::vector<std::string> keys;
  // GetNextKey takes no section, since the object remembers the walk that GetFirstKey began; an
  // empty string ends it. The key "over" is still listed although its value reads as empty.
  for (std::string key = file.GetFirstKey("S"); !key.empty(); key = file.GetNextKey())
    keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"short", "edge", "last", "over"}));
  EXPECT_EQ(file.GetNextKey(), "");  // stays at the end
  EXPECT_EQ(file.GetFirstKey("Empty"), "");

  qantel::CIniFile missing;
  EXPECT_FALSE(missing.OpenIni((machine_root() / "none.ini").c_str(), true));
  EXPECT_EQ(missing.GetValue("S", "short"), "");
  qantel::CIniFile backup;
  // With false as second argument a file that does not exist yet is accepted, whereas true refused
  // one above.
  ASSERT_TRUE(backup.OpenIni((machine_root() / "new.ini").c_str(), false));
  EXPECT_TRUE(backup.WriteQualifier("1", "a=b"));
  EXPECT_TRUE(std::filesystem::exists(machine_root() / "new.ini"));
}

TEST(QantelVersions, CompareVersions_ComparesDottedParts) {
  // Parts compare as numbers, so 1.10 is above 1.9 (10 > 9). A missing part counts as zero, making
  // 1.0 equal to 1, and the letter in 2.0b has no weight.
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"1.10", "1.1", 1}, {"1.2", "1.10", -1}, {"1.10", "1.9", 1}, {"2.0b", "2.0", 0},
               {"", "2.0", -1},    {"1.0.2", "1.0", 1}, {"1.0", "1", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(qantel::CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(QantelCommandLine, ParseCmdLine_AcceptsAndRefusesAsTheRulesSay) {
  // The rows show that case and a leading "-" or "/" make no difference, that "/?" is accepted
  // beside a command, that an empty /MOF= is refused and that an unknown option is passed over.
  struct Case {
    std::vector<std::string> args;
    bool accepted;
  } cases[] = {
      {{"/cf", "/MOF=a.mof"}, true},
      {{"/Cf", "-dd", "/mof=a.mof"}, true},
      {{"/CF", "/DD", "/MOF=a.mof"}, false},
      {{"/SQ", "/DD", "/INI=a.ini"}, false},
      {{"/SQ", "/CF"}, false},
      {{"/?", "/CF"}, true},
      {{"/DD", "/SYSTEM", "/MOF=a"}, false},
      {{"/DD", "/MOF=a", "/INI=b"}, true},
      {{"/CF", "/MOF="}, false},
      {{"/CM", "/FORCE"}, false},
      {{"/FORCE"}, true},
      {{"/XYZ", "/BACKUP", "/CM"}, true},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv;
    std::string program = "Qantel";
    argv.push_back(program.data());
    // The copy gives writable strings, as `c` is const. argv points into them, so `args` must
    // neither grow nor go away before the call.
    std::vector<std::string> args = c.args;
    for (std::string& arg : args)
      argv.push_back(arg.data());
    qantel::WbemUtil util;
    EXPECT_EQ(qantel::ParseCmdLine(util, static_cast<int>(argv.size()), argv.data()), c.accepted)
        << ::testing::PrintToString(c.args);
  }
  qantel::WbemUtil cm;
  char a0[] = "Qantel", a1[] = "/cm", a2[] = "/KEY=  SOFTWARE\\X\\MOF";
  char* argv[] = {a0, a1, a2};
  ASSERT_TRUE(qantel::ParseCmdLine(cm, 3, argv));
  // The leading blanks of the key are dropped and the root key is put in front.
  EXPECT_EQ(cm.reg, "HKEY_LOCAL_MACHINE\\SOFTWARE\\X\\MOF");
  qantel::WbemUtil relative;
  char b1[] = "/dd", b2[] = "/MOF=\"rel/a.mof\"";
  char* argv2[] = {a0, b1, b2};
  ASSERT_TRUE(qantel::ParseCmdLine(relative, 3, argv2));
  // The quotes are removed and the relative path is completed from the current directory.
  EXPECT_EQ(relative.mof, (std::filesystem::current_path() / "rel/a.mof").string());
  EXPECT_EQ(qantel::BackupPathOf("/cfg/q.ini"), "/cfg/q_backup.ini");
  // The program's own path is no option, even where it reads like one.
  qantel::WbemUtil program_path;
  char c0[] = "/cm", c1[] = "/CF", c2[] = "/MOF=a.mof";
  char* argv3[] = {c0, c1, c2};
  EXPECT_TRUE(qantel::ParseCmdLine(program_path, 3, argv3));
  EXPECT_FALSE(program_path.CompileFromReg);
}

TEST(QantelValues, CimValue2Str_KeepsChar16AndEscapesStrings) {
  namespace wmi = platform::wmi;
  std::string text;
  // A char16 is written as its decimal code, 0x263A being 9786, and not as the character itself.
  platform::com::ComVariant wide(static_cast<LONG>(0x263A));
  ASSERT_TRUE(qantel::CWmiWork::CimValue2Str(wmi::CIM_CHAR16, wide, text));
  EXPECT_EQ(text, "9786");
  // The value is a\b"c; the result gains outer quotes and a backslash before both the backslash
  // and the inner quote.
  platform::com::ComVariant quoted(std::wstring_view(L"a\\b\"c"));
  ASSERT_TRUE(qantel::CWmiWork::CimValue2Str(wmi::CIM_STRING, quoted, text));
  EXPECT_EQ(text, "\"a\\\\b\\\"c\"");
  platform::com::ComVariant minus(static_cast<LONG>(-5));
  ASSERT_TRUE(qantel::CWmiWork::CimValue2Str(wmi::CIM_SINT8, minus, text));
  EXPECT_EQ(text, "-5");
  // An integer variant is no datetime, so the conversion reports failure.
  EXPECT_FALSE(qantel::CWmiWork::CimValue2Str(wmi::CIM_DATETIME, minus, text));
}

}  // namespace
