// Object paths: reading every form, the canonical texts, comparison and normalisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing.h"
#include "platform/wmi/lang/object_path.h"

namespace platform::wmi::lang {
namespace {

// Gives each test the MachineRootTest setup and adds no state of its own, so the tests share
// nothing and can run in any order. Paths are built by parsing text or from an Instance, and most
// checks read the result back through FormatRelPath, so a change in the canonical text shows up in
// many tests at once.
class ObjectPathTest : public platform::testing::MachineRootTest {};

// One path and the parts expected from it. An empty string stands for a part the text does not
// give: "Cls=-7" has no server, no namespace and one key whose name is empty. Keys are listed in
// the order written, not in the sorted order of relPath.
struct PathCase {
  const char* text;
  const char* server;
  const char* nameSpace;
  const char* className;
  bool singleton;
  // key name, then its value as ValueToText gives it, then 's' (string), 'n' (number), 'b'
  std::vector<std::vector<std::string>> keys;
  // Not looked at when className is empty, because a bare namespace path has no relative part to
  // format.
  const char* relPath;  // canonical FormatRelPath
};

// Checks each row in two passes: the parsed parts against the table, then the canonical text
// parsed again and compared with the first result.
TEST_F(ObjectPathTest, ParseObjectPath_ValidForms_GiveTheirParts) {
  const PathCase cases[] = {
      {R"(\\SERVER\root\QEVV1:Class.Key1=1,Key2="text")",
       "SERVER",
       "root\\QEVV1",
       "Class",
       false,
       {{"Key1", "1", "n"}, {"Key2", "text", "s"}},
       R"(Class.Key1=1,Key2="text")"},
      {R"(//./root/cimv2:Win32_LogicalDisk.DeviceID="C:")",
       ".",
       "root\\cimv2",
       "Win32_LogicalDisk",
       false,
       {{"DeviceID", "C:", "s"}},
       R"(Win32_LogicalDisk.DeviceID="C:")"},
      {"CKwo_SingleTest.ID=5",
       "",
       "",
       "CKwo_SingleTest",
       false,
       {{"ID", "5", "n"}},
       "CKwo_SingleTest.ID=5"},
      {R"(CKWO_SingleTest.ID="5")",
       "",
       "",
       "CKWO_SingleTest",
       false,
       {{"ID", "5", "s"}},
       R"(CKWO_SingleTest.ID="5")"},
      {"Settings=@", "", "", "Settings", true, {}, "Settings=@"},
      // Single quotes, as scripts write them; the other quote is plain text inside.
      {"Edge.Name='x'", "", "", "Edge", false, {{"Name", "x", "s"}}, R"(Edge.Name="x")"},
      {R"(root\T:P.name='Mi\'ke "M"')",
       "",
       "root\\T",
       "P",
       false,
       {{"name", R"(Mi'ke "M")", "s"}},
       R"(P.name="Mi'ke \"M\"")"},
      {R"(root\QEVV1:Cls="x")", "", "root\\QEVV1", "Cls", false, {{"", "x", "s"}}, R"(Cls="x")"},
      {"Cls=-7", "", "", "Cls", false, {{"", "-7", "n"}}, "Cls=-7"},
      {"Cls.Id=0x1F", "", "", "Cls", false, {{"Id", "31", "n"}}, "Cls.Id=31"},
      {"Cls.On=TRUE", "", "", "Cls", false, {{"On", "TRUE", "b"}}, "Cls.On=TRUE"},
      {R"(Cls.Name="say \"hi\" \\ bye")",
       "",
       "",
       "Cls",
       false,
       {{"Name", R"(say "hi" \ bye)", "s"}},
       R"(Cls.Name="say \"hi\" \\ bye")"},
      // A backslash before another character stays as written.
      {R"(Cls.Dir="C:\Windows")",
       "",
       "",
       "Cls",
       false,
       {{"Dir", R"(C:\Windows)", "s"}},
       R"(Cls.Dir="C:\\Windows")"},
      // Keys are sorted by name, without case, in the canonical text.
      {R"(Assoc.Zeta=2, alpha = "a")",
       "",
       "",
       "Assoc",
       false,
       {{"Zeta", "2", "n"}, {"alpha", "a", "s"}},
       R"(Assoc.alpha="a",Zeta=2)"},
      {R"(Link.Antecedent="\\\\.\\root\\QEVV1:CKwo_SingleTest.ID=5",Dependent="R.ID=\"7\"")",
       "",
       "",
       "Link",
       false,
       {{"Antecedent", R"(\\.\root\QEVV1:CKwo_SingleTest.ID=5)", "s"},
        {"Dependent", R"(R.ID="7")", "s"}},
       R"(Link.Antecedent="\\\\.\\root\\QEVV1:CKwo_SingleTest.ID=5",Dependent="R.ID=\"7\"")"},
      {"Win32_Process", "", "", "Win32_Process", false, {}, "Win32_Process"},
      {R"(\\.\root\QEVV1)", ".", "root\\QEVV1", "", false, {}, ""},
      {R"(root\QEVV1)", "", "root\\QEVV1", "", false, {}, ""},
      {R"(\\.\root\QEVV1:__NAMESPACE.Name="Sub")",
       ".",
       "root\\QEVV1",
       "__NAMESPACE",
       false,
       {{"Name", "Sub", "s"}},
       R"(__NAMESPACE.Name="Sub")"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.text);
    ObjectPath path;
    ParseError error;
    // Fatal, because the parts of a path that did not parse mean nothing. It ends the whole test,
    // so later rows do not run after a failure here.
    ASSERT_TRUE(ParseObjectPath(c.text, path, &error)) << error.position << ": " << error.reason;
    EXPECT_EQ(path.server, c.server);
    EXPECT_EQ(path.nameSpace, c.nameSpace);
    EXPECT_EQ(path.className, c.className);
    EXPECT_EQ(path.singleton, c.singleton);
    // Must come before the loop below, which indexes path.keys by the expected count.
    ASSERT_EQ(path.keys.size(), c.keys.size());
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(path.keys[i].name, c.keys[i][0]);
      EXPECT_EQ(ValueToText(path.keys[i].value), c.keys[i][1]);
      // The text alone cannot tell ID=5 from ID="5", since both give "5"; the kind shows whether
      // the key was written as a number or a string.
      const Value::Kind kind = path.keys[i].value.kind();
      // Reads the first character of the third string, so every key row needs three entries and a
      // third one that is not empty.
      const char expected = c.keys[i][2][0];
      EXPECT_TRUE(
          (expected == 's' && kind == Value::Kind::kString) ||
          (expected == 'b' && kind == Value::Kind::kBoolean) ||
          (expected == 'n' && (kind == Value::Kind::kSigned || kind == Value::Kind::kUnsigned)))
          << "key " << i;
    }
    // Namespace-only paths are left out: their relative text is empty, and ParseObjectPath refuses
    // empty text for want of a class name.
    if (!path.className.empty()) {
      EXPECT_EQ(FormatRelPath(path), c.relPath);
      // The canonical text reads back as the same path.
      auto again = ParseObjectPath(FormatRelPath(path));
      ASSERT_TRUE(again.has_value());
      // FormatRelPath drops server and namespace and sorts the keys, so this holds only because
      // PathsEqual accepts a missing namespace and any key order. Assoc.Zeta=2, alpha="a" comes
      // back with alpha first and must still be equal.
      EXPECT_TRUE(PathsEqual(*again, path));
    }
  }
}

// Positions count from zero. In "Cls.ID=1,ID=2" the second ID starts at 9, and that is where the
// duplicate is reported. When something is missing at the end, the position equals the text
// length, as 4 for "Cls.". An unterminated string points at its opening quote, and a bad namespace
// part at the start of that part: 5 for QE-V, not 7 where the hyphen stands.
TEST_F(ObjectPathTest, ParseObjectPath_InvalidForms_ReportPositionAndReason) {
  struct Case {
    const char* text;
    std::size_t position;
    // A fragment of the message, not all of it, so the wording around it can change without
    // breaking the test.
    const char* reason_part;
  };
  const Case cases[] = {
      {"", 0, "class name"},
      {"Cls.", 4, "key name"},
      {"Cls.ID", 6, "'='"},
      {"Cls.ID=", 7, "key value"},
      {R"(Cls.Name="open)", 9, "unterminated"},
      {R"(Cls.Name='open")", 9, "unterminated"},
      {"Cls.ID=5 6", 9, "','"},
      {"Cls.ID=abc", 7, "invalid key value"},
      {"Cls.ID=1,ID=2", 9, "twice"},
      {R"(\\)", 2, "server"},
      {R"(\\server)", 8, "namespace"},
      {R"(root\QE-V:Cls)", 5, "namespace"},
      {R"(root\QEVV1.Cls)", 10, "':'"},
      {"root:", 5, "class name"},
      {"Cls=@x", 5, "after '@'"},
      {"Cls#1", 3, "'.' or '='"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ObjectPath path;
    ParseError error;
    EXPECT_FALSE(ParseObjectPath(c.text, path, &error));
    EXPECT_EQ(error.position, c.position) << error.reason;
    EXPECT_NE(error.reason.find(c.reason_part), std::string::npos) << error.reason;
  }
}

// A path parsed without a server is written with "." in its place, while a server that is set is
// written as it stands. The second half changes the parsed path directly, so it also shows that
// FormatPath reads the current fields and not the original text.
TEST_F(ObjectPathTest, FormatPath_GivesServerNamespaceAndRelPath) {
  auto path = ParseObjectPath(R"(root\QEVV1:CKwo_SingleTest.ID=5)");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(FormatPath(*path), R"(\\.\root\QEVV1:CKwo_SingleTest.ID=5)");
  path->server = "HOST";
  EXPECT_EQ(FormatPath(*path), R"(\\HOST\root\QEVV1:CKwo_SingleTest.ID=5)");
}

// Class names, key names and string values match without case, a quoted 5 equals a plain 5, and
// key order does not count. Server names are ignored, so "." equals HOST. A namespace counts only
// when both sides give one: root\a differs from root\b, but a path without a namespace matches
// either.
TEST_F(ObjectPathTest, PathsEqual_ComparesTheWayTheRepositoryMatches) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {"CKwo_SingleTest.ID=5", "CKWO_SINGLETEST.id=5", true},
      {"CKwo_SingleTest.ID=5", R"(CKwo_SingleTest.ID="5")", true},
      {"CKwo_SingleTest.ID=5", "CKwo_SingleTest.ID=6", false},
      {R"(C.A=1,B="x")", R"(C.B="X",A=1)", true},
      {R"(C.A=1,B="x")", "C.A=1", false},
      {R"(\\.\root\a:C.A=1)", "C.A=1", true},
      {R"(\\.\root\a:C.A=1)", R"(\\HOST\root\a:C.A=1)", true},
      {R"(\\.\root\a:C.A=1)", R"(\\.\root\b:C.A=1)", false},
      {"C=@", "C=@", true},
      {"C=@", "C.A=1", false},
      {"C.On=TRUE", R"(C.On="true")", true},
      // References compare as paths, whatever their key order.
      {R"(L.R="X.A=1,B=2")", R"(L.R="X.B=2,A=1")", true},
      {R"(L.R="X.A=1")", R"(L.R="X.A=2")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto a = ParseObjectPath(c.a);
    auto b = ParseObjectPath(c.b);
    // Both must have parsed before they are dereferenced below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(PathsEqual(*a, *b), c.equal);
    // Checks the swapped order too, so that a rule which looks at only one side, such as the one
    // for a missing namespace or for fewer keys, cannot give two answers for one pair.
    EXPECT_EQ(PathsEqual(*b, *a), c.equal);
  }
}

// Builds a class with two keys that differ on purpose: ID has no default and Name has one. The
// normalisation and MakeInstancePath tests both depend on that difference, so changing a type or
// default here changes what they expect.
ClassDef TwoKeyClass() {
  ClassDef cls;
  cls.name = "CKwo_Pair";
  PropertyDef id;
  id.name = "ID";
  id.type = CIM_SINT32;
  id.qualifiers.Set(Qualifier{"key", Value::Boolean(true)});
  PropertyDef name;
  name.name = "Name";
  name.type = CIM_STRING;
  name.qualifiers.Set(Qualifier{"key", Value::Boolean(true)});
  // MakeInstancePath falls back on this value, but NormalizeInstancePath does not: CKwo_Pair.ID=5
  // is still refused for lacking a key.
  name.defaultValue = Value::String("default");
  // Carries no key qualifier, so that a path naming Other can be refused as using a property that
  // is not a key.
  PropertyDef other;
  other.name = "Other";
  other.type = CIM_UINT16;
  cls.properties = {id, name, other};
  return cls;
}

// An accepted path takes the class's own spelling and each value takes the key's type:
// ckwo_pair.id="5" becomes CKwo_Pair.ID=5, and 0x10 becomes 16. Refused rows cover a value that
// does not convert, a missing key, an extra property, an unnamed key where the class has two, and
// the singleton form on an ordinary class.
TEST_F(ObjectPathTest, NormalizeInstancePath_CoercesKeysOrExplains) {
  const ClassDef cls = TwoKeyClass();
  struct Case {
    const char* text;
    const char* normalized;  // nullptr: refused
    const char* reason_part;
  };
  const Case cases[] = {
      {R"(ckwo_pair.id="5",name="x")", R"(CKwo_Pair.ID=5,Name="x")", ""},
      {R"(CKwo_Pair.Name="x",ID=0x10)", R"(CKwo_Pair.ID=16,Name="x")", ""},
      {R"(CKwo_Pair.ID="five",Name="x")", nullptr, "does not fit"},
      {R"(CKwo_Pair.ID=5)", nullptr, "every key"},
      {R"(CKwo_Pair.ID=5,Name="x",Other=1)", nullptr, "not a key"},
      {R"(CKwo_Pair="x")", nullptr, "exactly one key"},
      {"CKwo_Pair=@", nullptr, "not a singleton"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto path = ParseObjectPath(c.text);
    ASSERT_TRUE(path.has_value());
    std::string reason;
    // Works on the path in place, which is why the expected text below is read from the same
    // object after the call.
    const bool ok = NormalizeInstancePath(*path, cls, &reason);
    if (c.normalized == nullptr) {
      EXPECT_FALSE(ok);
      EXPECT_NE(reason.find(c.reason_part), std::string::npos) << reason;
    } else {
      ASSERT_TRUE(ok) << reason;
      EXPECT_EQ(FormatRelPath(*path), c.normalized);
    }
  }
}

// With a single key, a value given without a name can belong only to that key, so the name is
// filled in. The two-key class above refuses the same form.
TEST_F(ObjectPathTest, NormalizeInstancePath_NamesTheUnnamedKeyOfASingleKeyClass) {
  ClassDef cls;
  cls.name = "__NAMESPACE";
  PropertyDef name;
  name.name = "Name";
  name.type = CIM_STRING;
  name.qualifiers.Set(Qualifier{"key", Value::Boolean(true)});
  cls.properties = {name};
  auto path = ParseObjectPath(R"(__namespace="QEVV1")");
  // The left side guards the dereference on the right. The reason argument may be left out.
  ASSERT_TRUE(path && NormalizeInstancePath(*path, cls));
  EXPECT_EQ(FormatRelPath(*path), R"(__NAMESPACE.Name="QEVV1")");
}

// Each key takes the instance's value first, then the class default. With ID set to 3 and Name
// unset, the path gets Name="default". The class name comes out as the class spells it, not as the
// instance does.
TEST_F(ObjectPathTest, MakeInstancePath_UsesValuesThenDefaultsAndNeedsEveryKey) {
  const ClassDef cls = TwoKeyClass();
  Instance instance;
  instance.className = "ckwo_pair";
  instance.Set("ID", Value::Signed(3));
  auto path = MakeInstancePath(instance, cls);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(FormatRelPath(*path), R"(CKwo_Pair.ID=3,Name="default")");

  // ID is neither set nor given a default, so no path can be made, although Name has a value.
  Instance missing;
  missing.className = "CKwo_Pair";
  missing.Set("Name", Value::String("x"));
  EXPECT_FALSE(MakeInstancePath(missing, cls).has_value());

  ClassDef singleton;
  singleton.name = "Settings";
  singleton.qualifiers.Set(Qualifier{"singleton", Value::Boolean(true)});
  // The instance is empty, so the class name and the "=@" form must both come from the class and
  // its singleton qualifier.
  auto single = MakeInstancePath(Instance{}, singleton);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(FormatRelPath(*single), "Settings=@");
}

}  // namespace
}  // namespace platform::wmi::lang
