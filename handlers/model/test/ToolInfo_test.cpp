// The tool and language information: tools by name and test name, command lines and modes,
// program names, translations, and the environment rules as truth tables over registry values
// and WMI data.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "handlers/CCKwo_LangInfo.h"
#include "handlers/CCKwo_ToolInfo.h"
#include "handlers_testing/HandlerTest.h"
#include "platform/registry.h"
#include "platform/wmi/status.h"

namespace {

using handlers::testing::HandlerTest;

// The first tool has an Exe, a description and one level without CmdArgs; the second lacks a
// Global call and an Exe; the third has both kinds of quote in its name and an apostrophe in a
// level, which lookups must cope with. Two areas show that the area found belongs to the tool.
constexpr const char* kToolInfos = R"(<?xml version="1.0" encoding="UTF-8"?>
<ToolInfos>
  <TestArea TransID="AREA_MEMORY">
    <ToolInfo Toolname="MemoryTest" TestName="MemTest" Exe="Dravik">
      <Description TransID="DESC_MEMORY">Tests the memory</Description>
      <CallInfo>
        <Call Level="Global" CmdArgs="-THREADPRIO=0" Mode="0"/>
        <Call Level="Quick" CmdArgs="-DURATION=300"/>
        <Call Level="Empty"/>
      </CallInfo>
    </ToolInfo>
    <ToolInfo Toolname="NoGlobal" TestName="NoGlobalTest">
      <CallInfo><Call Level="Quick" CmdArgs="-x"/></CallInfo>
    </ToolInfo>
  </TestArea>
  <TestArea TransID="AREA_CPU">
    <ToolInfo Toolname="It's &quot;quoted&quot;" TestName="Quoted">
      <CallInfo>
        <Call Level="Global" CmdArgs="-a" Mode="2"/>
        <Call Level="Lev'el" CmdArgs="-b"/>
      </CallInfo>
    </ToolInfo>
  </TestArea>
</ToolInfos>
)";

class ToolInfoTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    WriteConfig("ToolInfo.xml", kToolInfos);
  }
};

TEST_F(ToolInfoTest, CommandLine_BothPartsJoinedElseEmpty) {
  // The command line needs the Global part and the level part, or it stays empty: -THREADPRIO=0
  // and -DURATION=300 are joined by a space, while -THREADPRIO=0 alone gives nothing. The mode
  // depends on the Global call alone, so the level Missing still yields 0.
  struct Case {
    const char* tool;
    const char* level;
    const char* command_line;
    const char* mode;
  } const cases[] = {
      {"MemoryTest", "Quick", "-THREADPRIO=0 -DURATION=300", "0"},
      {"MemoryTest", "Empty", "", "0"},    // level call without CmdArgs
      {"MemoryTest", "Missing", "", "0"},  // no such level
      {"NoGlobal", "Quick", "", ""},       // no Global call
      {"Unknown", "Quick", "", ""},        // tool not in the file
      {"It's \"quoted\"", "Lev'el", "-a -b", "2"},
  };
  CCKwo_ToolInfo info;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + "/" + c.level);
    // Preset so that an empty answer has to be written, not just left alone.
    std::string line = "x", mode = "x";
    info.GetCommandLine(c.tool, c.level, &line, &mode);
    EXPECT_EQ(line, c.command_line);
    EXPECT_EQ(mode, c.mode);
  }
}

TEST_F(ToolInfoTest, ToolsByNameAndTestName_GiveTheirTexts) {
  CCKwo_ToolInfo info;
  ASSERT_TRUE(info.GetToolWithTestName("MemTest"));
  EXPECT_EQ(info.GetToolname(), "MemoryTest");
  EXPECT_EQ(info.GetTestAreaTransID(), "AREA_MEMORY");
  EXPECT_EQ(info.GetDescription(), "Tests the memory");
  EXPECT_EQ(info.GetDescriptionTransID(), "DESC_MEMORY");
  std::string exe;
  EXPECT_TRUE(info.GetExe("MemoryTest", &exe));
  EXPECT_EQ(exe, "Dravik");
  // exe still holds Dravik here, so for a tool without an Exe the call must clear it as well as
  // answer false.
  EXPECT_FALSE(info.GetExe("NoGlobal", &exe));
  EXPECT_EQ(exe, "");

  // Selecting another tool replaces the current one, area included; a tool without a Description
  // answers with an empty text.
  ASSERT_TRUE(info.GetTool("It's \"quoted\""));
  EXPECT_EQ(info.GetTestAreaTransID(), "AREA_CPU");
  EXPECT_EQ(info.GetDescription(), "");

  // A miss leaves no current tool behind.
  EXPECT_FALSE(info.GetTool("x' or '1'='1"));
  EXPECT_EQ(info.GetToolname(), "");
  EXPECT_EQ(info.GetTestAreaTransID(), "");
  // A miss is not an error of the file: the state stays valid.
  EXPECT_EQ(info.GetState(), CCKwo_ToolInfo::kValid);
}

TEST_F(ToolInfoTest, InvalidFiles_AnswerEmptyAndFalse) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
  } const cases[] = {
      {"missing", nullptr},
      {"not xml", "<ToolInfos><TestArea>"},
      {"no tools", "<ToolInfos><TestArea TransID='A'/></ToolInfos>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the file that SetUp or the case before has written, so that the first case really
    // has none.
    std::filesystem::remove(config_folder() / "ToolInfo.xml");
    if (c.content != nullptr)
      WriteConfig("ToolInfo.xml", c.content);
    CCKwo_ToolInfo info;
    EXPECT_FALSE(info.GetTool("MemoryTest"));
    EXPECT_EQ(info.GetState(), CCKwo_ToolInfo::kInvalid);
    // Without usable tool information nothing is restricted; a broken file does not lock the
    // tools.
    EXPECT_FALSE(info.IsEnvironmentRestricted("MemoryTest"));
    std::string line = "x", mode = "x";
    info.GetCommandLine("MemoryTest", "Quick", &line, &mode);
    EXPECT_EQ(line + mode, "");
  }
}

TEST_F(ToolInfoTest, NoInstallationRoot_NothingIsRead) {
  // SetUp has written a usable ToolInfo.xml, so the failed lookup below is owed to the changed
  // registry value and not to the file.
  SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", "");
  CCKwo_ToolInfo info;
  EXPECT_EQ(info.GetConfigFolder(), "");
  EXPECT_FALSE(info.GetTool("MemoryTest"));
  EXPECT_EQ(info.GetState(), CCKwo_ToolInfo::kInvalid);
}

TEST_F(ToolInfoTest, LanguageRows_InFileOrderWithFallbacks) {
  WriteConfig("LangInfo.xml", R"(<Languages>
    <Language lang="DEU"><Text ID="DESC_MEMORY">Testet den Speicher</Text><Text ID="It's">Ja</Text></Language>
    <Language lang="FRA"><Text ID="AREA_MEMORY">Mémoire</Text></Language>
  </Languages>)");
  CCKwo_LangInfo lang;
  // The walk begins before the first language, so GetNextLang has to be called once before GetLang
  // and Translate answer for one.
  lang.Reset();
  ASSERT_TRUE(lang.GetNextLang());
  EXPECT_EQ(lang.GetLang(), "DEU");
  EXPECT_EQ(lang.Translate("DESC_MEMORY", "Tests the memory"), "Testet den Speicher");
  EXPECT_EQ(lang.Translate("It's"), "Ja");
  EXPECT_EQ(lang.Translate("AREA_MEMORY"), "AREA_MEMORY");  // no text, no default: the ID
  ASSERT_TRUE(lang.GetNextLang());
  EXPECT_EQ(lang.GetLang(), "FRA");
  EXPECT_EQ(lang.Translate("AREA_MEMORY"), "Mémoire");
  // DEU has this text, but only the current language counts, so the given default is returned.
  EXPECT_EQ(lang.Translate("DESC_MEMORY", "Tests the memory"), "Tests the memory");
  EXPECT_FALSE(lang.GetNextLang());
  lang.Reset();
  ASSERT_TRUE(lang.GetNextLang());
  EXPECT_EQ(lang.GetLang(), "DEU");

  std::filesystem::remove(config_folder() / "LangInfo.xml");
  CCKwo_LangInfo none;
  none.Reset();
  EXPECT_FALSE(none.GetNextLang());
  EXPECT_EQ(none.Translate("X", "Default"), "Default");
}

// ---- Environment rules ------------------------------------------------------------------------

constexpr const char* kTestKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\RuleTest";

// One registry query which, left at its defaults, holds when the value A under the test key is
// "1". A null member leaves its attribute out of the XML, which is not the same as an empty text.
struct Query {
  const char* op = nullptr;
  const char* select = "A";
  const char* comparison = "eq";
  const char* value = "1";
  const char* key = kTestKey;
  const char* reg_type = nullptr;
};

// With the default Released of TRUE, a rule that holds frees the tool, so a restricted tool means
// that the combined rules did not hold.
struct Rule {
  const char* op = nullptr;
  const char* released = "TRUE";
  std::vector<Query> queries;
};

// Gives the attribute with a leading space, or nothing for null; an empty text still yields an
// attribute. The value is not escaped, so it must not contain double quotes or other characters
// that XML reserves.
std::string Attribute(const char* name, const char* value) {
  return value == nullptr ? std::string() : std::string(" ") + name + "=\"" + value + "\"";
}

// Describes one tool called Tool, with rules and queries in the given order, which matters because
// their operators are applied from first to last. The registry key becomes the text of the Query
// element.
std::string ToolInfoWithRules(const std::vector<Rule>& rules) {
  std::string xml =
      "<ToolInfos><TestArea TransID='A'><ToolInfo Toolname='Tool' TestName='T'>"
      "<EnvironmentRestrictionInfo>";
  for (const Rule& r : rules) {
    xml += "<EnvironmentRestriction" + Attribute("LogicalOp", r.op) +
           Attribute("Released", r.released) + ">";
    for (const Query& q : r.queries) {
      xml += "<Query Type=\"REGISTRY\"" + Attribute("LogicalOp", q.op) +
             Attribute("Select", q.select) + Attribute("Comparison", q.comparison) +
             Attribute("Value", q.value) + Attribute("RegType", q.reg_type) + ">" + q.key +
             "</Query>";
    }
    xml += "</EnvironmentRestriction>";
  }
  return xml + "</EnvironmentRestrictionInfo></ToolInfo></TestArea></ToolInfos>";
}

class EnvironmentRuleTest : public HandlerTest {
 protected:
  // Writes the file and both values anew and asks a new CCKwo_ToolInfo each time, since an object
  // keeps its first answer until Reset. B defaults to "0", so kB does not hold in tests that vary
  // only A.
  bool Restricted(const std::vector<Rule>& rules, const char* a, const char* b = "0") {
    WriteConfig("ToolInfo.xml", ToolInfoWithRules(rules));
    SetString("SOFTWARE\\RuleTest", "A", a);
    SetString("SOFTWARE\\RuleTest", "B", b);
    CCKwo_ToolInfo info;
    return info.IsEnvironmentRestricted("Tool");
  }
};

// kA holds exactly when A is "1", and kB when B is "1".
const Query kA{};
const Query kB{.select = "B"};

TEST_F(EnvironmentRuleTest, OneRule_ReleasedDecidesWhatAFindMeans) {
  // TRUE, in upper or lower case, means that a find frees the tool and a miss restricts it. FALSE,
  // "yes" and a missing attribute turn this round: without the attribute A=1 restricts, and with
  // "yes" A=0 does not.
  struct Case {
    const char* released;
    const char* a;
    bool restricted;
  } const cases[] = {
      {"TRUE", "1", false},  {"TRUE", "0", true},  {"true", "1", false}, {"FALSE", "1", true},
      {"FALSE", "0", false}, {nullptr, "1", true}, {"yes", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.released ? c.released : "(none)") + " A=" + c.a);
    EXPECT_EQ(Restricted({Rule{.released = c.released, .queries = {kA}}}, c.a), c.restricted);
  }
}

TEST_F(EnvironmentRuleTest, TwoRules_CombinedByTheSecondRulesOperator) {
  // The combination starts from false and goes rule by rule; AND skips its rule while the value is
  // false, otherwise the rule is ORed in. For AND then OR with A=1 and B=0, the first rule is
  // skipped, B adds false, and the tool is restricted although A holds.
  struct Case {
    const char* first_op;
    const char* second_op;
    const char* a;
    const char* b;
    bool restricted;
  } const cases[] = {
      // "and" in lower case: restricted unless both hold.
      {nullptr, "and", "1", "1", false},
      {nullptr, "and", "1", "0", true},
      {nullptr, "and", "0", "1", true},
      {nullptr, "and", "0", "0", true},
      // "OR": one holding is enough.
      {nullptr, "OR", "1", "0", false},
      {nullptr, "OR", "0", "1", false},
      {nullptr, "OR", "0", "0", true},
      // Any other operator ORs.
      {nullptr, "XOR", "0", "1", false},
      {nullptr, nullptr, "0", "0", true},
      // A leading "AND" meets the value false it starts from: its rule is skipped.
      {"AND", nullptr, "1", "0", true},
      {"AND", nullptr, "0", "1", false},
      {"AND", "AND", "1", "1", true},
      {"AND", "OR", "1", "0", true},
      {"OR", "AND", "1", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first_op ? c.first_op : "-") + " " +
                 (c.second_op ? c.second_op : "-") + " A=" + c.a + " B=" + c.b);
    EXPECT_EQ(Restricted({Rule{.op = c.first_op, .queries = {kA}},
                          Rule{.op = c.second_op, .queries = {kB}}},
                         c.a, c.b),
              c.restricted);
  }
}

TEST_F(EnvironmentRuleTest, QueriesOfOneRule_CombinedLikeRules) {
  // The same scheme one level down: the queries are combined inside the rule before Released is
  // applied. Without an operator they are ORed, so A=1 with B=0 makes the rule hold.
  struct Case {
    const char* op;
    const char* a;
    const char* b;
    bool restricted;
  } const cases[] = {
      {"AND", "1", "1", false}, {"AND", "1", "0", true}, {"AND", "0", "1", true},
      {"OR", "0", "1", false},  {"OR", "0", "0", true},  {nullptr, "1", "0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op ? c.op : "-") + " A=" + c.a + " B=" + c.b);
    Query second = kB;
    second.op = c.op;
    EXPECT_EQ(Restricted({Rule{.queries = {kA, second}}}, c.a, c.b), c.restricted);
  }
  // A first query with "AND" is skipped: only the second decides.
  Query leading = kA;
  leading.op = "AND";
  // Nothing else is left to make the rule hold, so A being 1 does not free the tool.
  EXPECT_TRUE(Restricted({Rule{.queries = {leading}}}, "1"));
  EXPECT_TRUE(Restricted({Rule{.queries = {leading, kB}}}, "1", "0"));
  EXPECT_FALSE(Restricted({Rule{.queries = {leading, kB}}}, "0", "1"));
}

TEST_F(EnvironmentRuleTest, RegistryQueries_ComparisonTypeAndRoot) {
  // As a signed 32-bit number this is -1, the text that the REG_DWORD case compares with.
  SetDword("SOFTWARE\\RuleTest", "Count", 0xFFFFFFFFu);
  SetString("SOFTWARE\\RuleTest", "Text", "abc");
  // EQ is not taken for eq, and without a Comparison even equal texts do not hold. A registry
  // value that is not found, or a string read as a DWORD, counts as an empty text and so equals
  // Value="", whereas a query without any Value does not hold.
  struct Case {
    const char* name;
    Query query;
    bool holds;
  } const cases[] = {
      {"eq", {.select = "Text", .value = "abc"}, true},
      {"eq is case-sensitive", {.select = "Text", .value = "ABC"}, false},
      {"neq", {.select = "Text", .comparison = "neq", .value = "x"}, true},
      {"EQ is no comparison", {.select = "Text", .comparison = "EQ", .value = "abc"}, false},
      {"no Comparison", {.select = "Text", .comparison = nullptr, .value = "abc"}, false},
      {"no Value", {.select = "Text", .value = nullptr}, false},
      {"missing value equals empty", {.select = "Missing", .value = ""}, true},
      {"missing key equals empty",
       {.select = "Text", .value = "", .key = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Nowhere"},
       true},
      {"DWORD as %ld", {.select = "Count", .value = "-1", .reg_type = "REG_DWORD"}, true},
      {"REG_SZ read as DWORD", {.select = "Text", .value = "", .reg_type = "REG_DWORD"}, true},
      {"short root name",
       {.select = "Text", .value = "abc", .key = "HKLM\\SOFTWARE\\RuleTest"},
       false},
      // Another root names no key: the value is looked up in the machine's root itself.
      {"unknown root, value missing there",
       {.select = "Text", .value = "", .key = "HKEY_NOWHERE\\SOFTWARE\\RuleTest"},
       true},
      {"unknown root, the key's value not read",
       {.select = "Text", .value = "abc", .key = "HKEY_NOWHERE\\SOFTWARE\\RuleTest"},
       false},
      {"the root alone", {.select = "Text", .value = "", .key = "HKEY_LOCAL_MACHINE"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restricted() is not used, as it would set only A and B; the values compared here were stored
    // once above.
    WriteConfig("ToolInfo.xml", ToolInfoWithRules({Rule{.queries = {c.query}}}));
    CCKwo_ToolInfo info;
    EXPECT_EQ(info.IsEnvironmentRestricted("Tool"), !c.holds);
  }
}

// The rules read the machine's settings only: a rule of another root is not read from that root,
// nor from the same path below the machine's, but from the machine's root itself.
TEST_F(EnvironmentRuleTest, OtherRoots_AreLookedUpInTheMachineRoot) {
  namespace reg = platform::registry;
  // The same value name gets a different text in three places: the user's key, the same path below
  // the machine's root, and that root itself. Whichever text compares equal thus shows which place
  // was read.
  reg::Key user_root, user_key, machine_root;
  ASSERT_EQ(reg::Key::OpenRoot(reg::Root::CurrentUser, user_root), ERROR_SUCCESS);
  ASSERT_EQ(user_root.Create("Software\\RuleTest", KEY_ALL_ACCESS, user_key), ERROR_SUCCESS);
  ASSERT_EQ(user_key.SetString("Where", "user"), ERROR_SUCCESS);
  SetString("SOFTWARE\\RuleTest", "Where", "machine");
  ASSERT_EQ(reg::Key::OpenRoot(reg::Root::LocalMachine, machine_root), ERROR_SUCCESS);
  ASSERT_EQ(machine_root.SetString("Where", "root"), ERROR_SUCCESS);
  // "user" and "machine" do not match although both texts exist below the path named; only "root"
  // does, and for the short HKLM as well.
  struct Case {
    const char* key;
    const char* value;
    bool holds;
  } const cases[] = {
      {"HKEY_CURRENT_USER\\Software\\RuleTest", "user", false},
      {"HKEY_CURRENT_USER\\SOFTWARE\\RuleTest", "machine", false},
      {"HKEY_CURRENT_USER\\Software\\RuleTest", "root", true},
      {"HKLM\\SOFTWARE\\RuleTest", "root", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value);
    WriteConfig("ToolInfo.xml", ToolInfoWithRules({Rule{
                                    .queries = {{.select = "Where", .value = c.value, .key = c.key}}}}));
    CCKwo_ToolInfo info;
    EXPECT_EQ(info.IsEnvironmentRestricted("Tool"), !c.holds);
  }
}

TEST_F(EnvironmentRuleTest, Results_KeptUntilReset) {
  WriteConfig("ToolInfo.xml", ToolInfoWithRules({Rule{.queries = {kA}}}));
  SetString("SOFTWARE\\RuleTest", "A", "1");
  CCKwo_ToolInfo info;
  EXPECT_FALSE(info.IsEnvironmentRestricted("Tool"));
  // The registry now says otherwise, but the object keeps its earlier answer; only after Reset
  // does it evaluate the rule again.
  SetString("SOFTWARE\\RuleTest", "A", "0");
  EXPECT_FALSE(info.IsEnvironmentRestricted("Tool"));
  info.Reset();
  EXPECT_TRUE(info.IsEnvironmentRestricted("Tool"));
  // Tools without rules, and tools that are not there, are not restricted.
  EXPECT_FALSE(info.IsEnvironmentRestricted("Unknown"));
  // NoQueries differs from a rule whose query finds nothing: with Released FALSE that one leaves
  // the tool free, while the rule without queries restricts it.
  WriteConfig("ToolInfo.xml",
              "<ToolInfos><TestArea><ToolInfo Toolname='Tool'><EnvironmentRestrictionInfo/>"
              "</ToolInfo><ToolInfo Toolname='NoQueries'><EnvironmentRestrictionInfo>"
              "<EnvironmentRestriction Released='FALSE'/></EnvironmentRestrictionInfo>"
              "</ToolInfo></TestArea></ToolInfos>");
  CCKwo_ToolInfo other;
  EXPECT_FALSE(other.IsEnvironmentRestricted("Tool"));
  // A rule without queries does not hold, whatever its Released says.
  EXPECT_TRUE(other.IsEnvironmentRestricted("NoQueries"));
}

TEST_F(EnvironmentRuleTest, WqlQueries_FindInstancesAndPassSelectedValuesOn) {
  StartWmi();
  // The class goes into root\cimv2, which is where queries without a Namespace look: the first
  // case finds its instance there.
  auto s = Open("root\\cimv2");
  ASSERT_TRUE(s);
  platform::wmi::ClassDef device;
  device.name = "Test_Device";
  platform::wmi::PropertyDef key, path;
  key.name = "Name";
  key.type = platform::wmi::CIM_STRING;
  key.qualifiers.Set({"key", platform::wmi::Value::Boolean(true), platform::wmi::kDefaultFlavor});
  path.name = "Path";
  path.type = platform::wmi::CIM_STRING;
  device.properties = {key, path};
  ASSERT_EQ(s->PutClass(device, 0), WBEM_S_NO_ERROR);
  platform::wmi::Instance first;
  first.className = "Test_Device";
  first.Set("Name", platform::wmi::Value::String("one"));
  // Backslash and apostrophe are both special inside a WQL literal, so this path puts the escaping
  // in the last case to the test.
  first.Set("Path", platform::wmi::Value::String(R"(C:\dir\it's)"));
  ASSERT_EQ(s->PutInstance(first, 0, nullptr), WBEM_S_NO_ERROR);

  auto wql = [](const char* op, const char* select, const char* text, const char* ns) {
    return std::string("<Query Type='WQL'") + Attribute("LogicalOp", op) +
           Attribute("Select", select) + Attribute("Namespace", ns) + ">" + text + "</Query>";
  };
  // A class or namespace that does not exist counts as nothing found, not as an error. In the last
  // case both queries have to find something: if the path replaced $Path$ unescaped, the second
  // would miss and the tool would be restricted.
  struct Case {
    const char* name;
    std::string queries;
    bool restricted;
  } const cases[] = {
      {"instance found", wql(nullptr, nullptr, "SELECT * FROM Test_Device", nullptr), false},
      {"nothing found",
       wql(nullptr, nullptr, "SELECT * FROM Test_Device WHERE Name = 'two'", nullptr), true},
      {"unknown class", wql(nullptr, nullptr, "SELECT * FROM Test_Missing", nullptr), true},
      {"unknown namespace", wql(nullptr, nullptr, "SELECT * FROM Test_Device", "root\\nowhere"),
       true},
      // The selected value, its backslashes and quotes escaped, stands in for $Path$.
      {"value passed on",
       wql(nullptr, "Path", "SELECT * FROM Test_Device", nullptr) +
           wql("AND", nullptr, "SELECT * FROM Test_Device WHERE Path = '$Path$'", nullptr),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig("ToolInfo.xml",
                "<ToolInfos><TestArea><ToolInfo Toolname='Tool'><EnvironmentRestrictionInfo>"
                "<EnvironmentRestriction Released='TRUE'>" +
                    c.queries +
                    "</EnvironmentRestriction></EnvironmentRestrictionInfo></ToolInfo>"
                    "</TestArea></ToolInfos>");
    CCKwo_ToolInfo info;
    EXPECT_EQ(info.IsEnvironmentRestricted("Tool"), c.restricted);
  }
}

}  // namespace
