// The MOF compiler: the schema of root\QEVV1, types and defaults, flavors, aliases, pragmas
// (namespace, include, autorecover, classflags, deleteclass), encodings, and failures with their
// phase and lines.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/object_path.h"

namespace platform::wmi::lang {
namespace {

namespace reg = platform::registry;

// Compiles MOF text and files into an in-memory target and checks what arrives there, or the
// phase, lines and object number reported on failure. The fixture writes its files below the
// test's machine root and keeps one target per test, so a second compile in a test sees what the
// first one stored; tests that need an empty store create a target of their own. A failed compile
// returns kWbemFalse, and the precise reason is in report.status. Autorecover entries are read
// back from the registry and not from the target.
class MofTest : public platform::testing::MachineRootTest {
 protected:
  // Creates the parent directories too, so a name such as sub/base.mof works. Binary mode and the
  // explicit length keep NUL bytes and line ends exactly as given, which the encoding tests depend
  // on.
  std::filesystem::path Write(const std::string& name, std::string_view bytes) {
    const std::filesystem::path path = machine_root() / "mof" / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  HRESULT Compile(std::string_view text, MofCompileReport& report,
                  const MofCompileOptions& options = {}) {
    return CompileMofBuffer(text, "test.mof", options, &target_, report);
  }

  // Splits the bytes of the REG_MULTI_SZ value. Each entry ends with a NUL and an empty entry ends
  // the list, so a, NUL, b, NUL, NUL gives a and b. A missing key or value counts as an empty
  // list, so a test that expects entries fails at its own comparison.
  static std::vector<std::string> AutorecoverList() {
    reg::Key root;
    reg::Key key;
    std::vector<std::string> entries;
    if (reg::Key::OpenRoot(reg::Root::LocalMachine, root) != ERROR_SUCCESS ||
        root.Open("SOFTWARE\\Microsoft\\WBEM\\CIMOM", KEY_READ, key) != ERROR_SUCCESS) {
      return entries;
    }
    reg::Value value;
    if (key.QueryValue("Autorecover MOFs", value) != ERROR_SUCCESS) {
      return entries;
    }
    std::string current;
    for (BYTE b : value.data) {
      if (b == 0) {
        if (current.empty()) {
          break;
        }
        entries.push_back(current);
        current.clear();
      } else {
        current.push_back(static_cast<char>(b));
      }
    }
    return entries;
  }

  MemoryMofTarget target_;
};

// Writes a parameter list as one string, so that names, types and order are compared in a single
// step: string TestName, sint16 Mode. An array has [] after its type.
std::string ParamList(const std::vector<PropertyDef>& params) {
  std::string text;
  for (const PropertyDef& p : params) {
    if (!text.empty()) {
      text += ", ";
    }
    text += CimTypeName(p.type) + (IsArrayType(p.type) ? "[] " : " ") + p.name;
  }
  return text;
}

// Compiles the real schema file, whose path comes from the WENDREL_QEVV1_MOF macro, and pins its
// classes, methods and providers. An intended change to that file has to be repeated in the tables
// here.
TEST_F(MofTest, CompileFile_QevvSchema_StoresEveryClassKeyMethodAndProvider) {
  MofCompileReport report;
  ASSERT_EQ(CompileMofFile(WENDREL_QEVV1_MOF, {}, &target_, report), kWbemNoError)
      << report.status.message << " at line " << report.status.firstLine;
  EXPECT_EQ(report.status.phaseError, kMofPhaseNone);
  // The target starts without this namespace; the schema file creates it before it declares its
  // classes.
  ASSERT_TRUE(target_.HasNamespace("root\\QEVV1"));
  const char* ns = "root\\QEVV1";
  // Compared as lists, so the order of the classes counts as well as their names.
  EXPECT_EQ(target_.ClassNames(ns),
            (std::vector<std::string>{"CKwo_SingleTest", "CKwo_SingleTestResult",
                                      "CKwo_SingleTestError", "CKWO_ManagedSingleTestResult",
                                      "CKwo_ManagedSingleTestError", "CKWO_TestSuiteConfig",
                                      "CKWO_TestManager", "CKWO_TestInfo", "CKWO_TestSuite"}));

  // Every property and its type, as the programs and providers read and write them.
  const std::map<std::string, std::string> properties = {
      {"CKwo_SingleTest",
       "sint32 ID*, string TestName, sint32 MaxProgress, sint32 MaxSubTests, sint32 MaxRounds, "
       "sint32 CurrentProgress, sint32 CurrentRound, sint32 CurrentSubTest, sint16 State, "
       "string CurrentAction"},
      {"CKwo_SingleTestResult",
       "sint32 ID*, string TestName, string CommandLine, string TestVersion, string StartTime, "
       "string EndTime, sint16 TestResult"},
      {"CKwo_SingleTestError",
       "sint32 ID*, sint32 ErrorCode, string ErrorText, sint32 Round, sint32 SubTest, "
       "string TimeStamp, sint16 Severity, string ECS, sint16 ECSExt"},
      {"CKWO_ManagedSingleTestResult",
       "sint32 ID*, ref(CKwo_SingleTest) Antecedent*, ref(CKwo_SingleTestResult) Dependent*"},
      {"CKwo_ManagedSingleTestError",
       "sint32 ID*, ref(CKwo_SingleTestResult) Antecedent*, ref(CKwo_SingleTestError) "
       "Dependent*"},
      {"CKWO_TestSuiteConfig",
       "string ConfigFile, sint32 Cycles, string Description, sint32 ID*, string Lang, "
       "string Level, string RunType, boolean Selected, string TestArea, string TestSuite, "
       "string ToolName"},
      {"CKWO_TestManager",
       "string CommandLine, sint16 Day, string EndTime, sint32 ID*, sint16 Mode, "
       "string StartTime, string TestName, sint32 Time"},
      {"CKWO_TestInfo",
       "string Action, string Cycle, string KLNClassGUID, string KLNDeviceGUID, string EndTime, "
       "sint32 ErrorCode, sint32 ID*, sint32 Progress, sint16 Result, string StartTime, "
       "sint16 State, string SubTest, string TestName, string ToolName"},
      {"CKWO_TestSuite", "sint32 ID*, string YorbCode, sint16 Result"},
  };
  // Flattens each class to one line, with * after a key and ref(Class) for a reference. A property
  // that is renamed, moved, retyped or newly keyed then shows up as one readable difference.
  for (const auto& [name, expected] : properties) {
    SCOPED_TRACE(name);
    auto cls = target_.GetClass(ns, name);
    ASSERT_NE(cls, nullptr);
    std::string text;
    for (const PropertyDef& p : cls->properties) {
      if (!text.empty()) {
        text += ", ";
      }
      text += p.type == CIM_REFERENCE ? "ref(" + p.refClass + ")" : CimTypeName(p.type);
      text += " " + p.name + (p.IsKey() ? "*" : "");
    }
    EXPECT_EQ(text, expected);
    const Qualifier* version = cls->qualifiers.Find("version");
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(version->value.AsString(), "1.01");
  }

  // Methods with their in and out parameters, in signature order.
  struct MethodCase {
    const char* cls;
    const char* method;
    bool is_static;
    // Expected text from ParamList; empty means that there are no parameters in this direction.
    const char* in;
    const char* out;
  };
  const MethodCase methods[] = {
      {"CKWO_TestSuiteConfig", "IsRunning", true, "", "boolean IsRunning"},
      {"CKWO_TestSuiteConfig", "Pause", true, "", ""},
      {"CKWO_TestSuiteConfig", "Resume", true, "", ""},
      {"CKWO_TestSuiteConfig", "Select", false, "", ""},
      {"CKWO_TestSuiteConfig", "Start", true, "string ConfigFile, string TestSuite", ""},
      {"CKWO_TestSuiteConfig", "Stop", true, "", ""},
      {"CKWO_TestSuiteConfig", "Unselect", false, "", ""},
      {"CKWO_TestManager", "Pause", false, "", ""},
      {"CKWO_TestManager", "Resume", false, "", ""},
      {"CKWO_TestManager", "Start", true,
       "string TestName, string CommandLine, sint16 Mode, sint16 Day, sint32 Time", "sint32 ID"},
      {"CKWO_TestManager", "Stop", false, "", ""},
      {"CKWO_TestManager", "Cleanup", true, "", ""},
  };
  for (const MethodCase& m : methods) {
    SCOPED_TRACE(std::string(m.cls) + "::" + m.method);
    auto cls = target_.GetClass(ns, m.cls);
    ASSERT_NE(cls, nullptr);
    const MethodDef* method = cls->FindMethod(m.method);
    ASSERT_NE(method, nullptr);
    EXPECT_EQ(method->returnType, CIM_BOOLEAN);  // ReturnValue
    EXPECT_EQ(method->IsStatic(), m.is_static);
    EXPECT_EQ(ParamList(method->inParams), m.in);
    // The return value is not among the out parameters: Pause returns a boolean and still has an
    // empty list here.
    EXPECT_EQ(ParamList(method->outParams), m.out);
  }
  EXPECT_EQ(target_.GetClass(ns, "CKWO_TestInfo")->methods.size(), 0u);
  EXPECT_EQ(target_.GetClass(ns, "CKWO_TestSuite")->methods.size(), 0u);

  // The four dynamic classes name their providers, and each provider is registered with the
  // CLSID its program registers with COM.
  const std::map<std::string, std::string> providers = {
      {"CKWO_TestSuiteConfig", "MuVell"},
      {"CKWO_TestManager", "WeBorq"},
      {"CKWO_TestInfo", "MuTrop"},
      {"CKWO_TestSuite", "MuGant"},
  };
  for (const auto& [name, provider] : providers) {
    auto cls = target_.GetClass(ns, name);
    EXPECT_TRUE(cls->IsDynamic()) << name;
    EXPECT_EQ(cls->Provider(), provider) << name;
  }
  EXPECT_FALSE(target_.GetClass(ns, "CKwo_SingleTest")->IsDynamic());
  EXPECT_TRUE(target_.GetClass(ns, "CKWO_ManagedSingleTestResult")->IsAssociation());
  EXPECT_TRUE(target_.GetClass(ns, "CKwo_ManagedSingleTestError")->IsAssociation());

  // A map, so the order of the provider instances does not matter, unlike that of the
  // registrations below, which are collected in lists.
  std::map<std::string, std::string> clsids;
  for (const Instance& p : target_.Instances(ns, "__Win32Provider")) {
    clsids[p.Find("Name")->AsString()] = p.Find("CLSID")->AsString();
  }
  EXPECT_EQ(clsids, (std::map<std::string, std::string>{
                        {"MuGant", "{CF9609D0-2BE6-4ae0-9627-C0E82D07DABD}"},
                        {"MuTrop", "{5836B9C2-3917-4979-9100-4FB30AF0EF51}"},
                        {"MuVell", "{CE9DA407-CDCF-4481-BC78-1E9DCB4CBB4A}"},
                        {"WeBorq", "{4C132948-D764-4efe-8FA5-ACCF4F44C1B8}"},
                    }));
  std::vector<std::string> instance_providers;
  for (const Instance& r : target_.Instances(ns, "__InstanceProviderRegistration")) {
    instance_providers.push_back(r.Find("Provider")->AsString());
    EXPECT_TRUE(r.Find("SupportsGet")->AsBoolean());
    EXPECT_TRUE(r.Find("SupportsEnumeration")->AsBoolean());
  }
  // Provider is a reference and is held as the path of the provider instance, with its string key
  // in quotes.
  EXPECT_EQ(instance_providers,
            (std::vector<std::string>{
                R"(__Win32Provider.Name="MuVell")", R"(__Win32Provider.Name="WeBorq")",
                R"(__Win32Provider.Name="MuTrop")", R"(__Win32Provider.Name="MuGant")"}));
  std::vector<std::string> method_providers;
  for (const Instance& r : target_.Instances(ns, "__MethodProviderRegistration")) {
    method_providers.push_back(r.Find("Provider")->AsString());
  }
  EXPECT_EQ(method_providers, (std::vector<std::string>{R"(__Win32Provider.Name="MuVell")",
                                                        R"(__Win32Provider.Name="WeBorq")"}));

  // The file asks for autorecover: its full path is in the list.
  EXPECT_TRUE(report.autorecover);
  // The whole list is compared, so this also needs a registry that starts without other entries.
  // The path is expected in canonical form, not as the macro spells it.
  EXPECT_EQ(AutorecoverList(), std::vector<std::string>{
                                   std::filesystem::weakly_canonical(WENDREL_QEVV1_MOF).string()});
}

// The second compile uses the classes that the first one left in target_. Both links have the same
// Antecedent and set no ID, so only Dependent tells them apart. If references took no part in the
// key, the second link would replace the first and the list would hold one element.
TEST_F(MofTest, CompileFile_QevvSchema_AssociationsKeyOnTheirReferences) {
  MofCompileReport report;
  ASSERT_EQ(CompileMofFile(WENDREL_QEVV1_MOF, {}, &target_, report), kWbemNoError);
  // Two result associations of one single test are two instances, not one overwriting the other.
  const std::string mof = R"(
#pragma namespace("\\\\.\\root\\QEVV1")
instance of CKwo_SingleTest as $T { ID = 257; TestName = "MemTest"; State = 2; };
instance of CKwo_SingleTestResult as $R1 { ID = 0; TestResult = 1; };
instance of CKwo_SingleTestResult as $R2 { ID = 1; TestResult = 3; };
instance of CKWO_ManagedSingleTestResult { Antecedent = $T; Dependent = $R1; };
instance of CKWO_ManagedSingleTestResult { Antecedent = $T; Dependent = $R2; };
)";
  ASSERT_EQ(Compile(mof, report), kWbemNoError) << report.status.message;
  const auto links = target_.Instances("root\\QEVV1", "CKWO_ManagedSingleTestResult");
  ASSERT_EQ(links.size(), 2u);
  // The alias has become a path. Both instances live in one namespace, so the path has no server
  // or namespace part, and its numeric key has no quotes.
  EXPECT_EQ(links[0].Find("Antecedent")->AsString(), "CKwo_SingleTest.ID=257");
  EXPECT_EQ(links[1].Find("Dependent")->AsString(), "CKwo_SingleTestResult.ID=1");
}

// The integer properties have defaults at an end of their range, because a coercion through a
// narrower or signed type would damage exactly these: 18446744073709551615 does not fit in 64
// signed bits.
TEST_F(MofTest, CompileBuffer_TypesDefaultsAndArrays_AreCoerced) {
  // A raw string, so the backslashes reach the MOF reader as they stand. There the two literals of
  // Str are joined, the escaped quotes are decoded, and \x41 becomes A.
  const char* mof = R"(
class Types
{
  [key] string Name;
  sint8 S8 = -128;
  uint8 U8 = 255;
  sint16 S16 = -0x8000;
  uint16 U16 = 65535;
  sint32 S32 = -2147483648;
  uint32 U32 = 4294967295;
  sint64 S64 = -9223372036854775808;
  uint64 U64 = 18446744073709551615;
  real32 R32 = 1.5;
  real64 R64 = -2.5e-3;
  boolean B = TRUE;
  string Str = "line one\n" "and \"two\" \\ \x41";
  char16 C = 'x';
  datetime When = "20261215101500.000000+060";
  datetime AnyYear = "****0401******.******+***";
  datetime Micros = "20261215101500.123***+060";
  datetime Interval = "99999999235959.999999:000";
  uint32 Octal = 017;
  uint32 Zero = 0;
  real64 Point = .5;
  uint32 Binary = 101b;
  string Names[] = {"a", "b"};
  sint32 Numbers[4] = {1, -2, 3};
  boolean Flags[];
  object Embedded;
  object ref Anything;
  Types ref Self;
};
)";
  MofCompileReport report;
  ASSERT_EQ(Compile(mof, report), kWbemNoError)
      << report.status.message << " line " << report.status.firstLine;
  auto cls = target_.GetClass("root\\default", "Types");
  ASSERT_NE(cls, nullptr);
  struct Case {
    const char* name;
    CimType type;
    const char* value;  // ValueToText of the default
  };
  // The notations and their results: -0x8000 is -32768, 017 is octal for 15, 101b is binary for 5,
  // and the character x is stored as its code 120. A property without a default gives an empty
  // text. Numbers is declared with four elements but given three, and it stays at three.
  const Case cases[] = {
      {"S8", CIM_SINT8, "-128"},
      {"U8", CIM_UINT8, "255"},
      {"S16", CIM_SINT16, "-32768"},
      {"U16", CIM_UINT16, "65535"},
      {"S32", CIM_SINT32, "-2147483648"},
      {"U32", CIM_UINT32, "4294967295"},
      {"S64", CIM_SINT64, "-9223372036854775808"},
      {"U64", CIM_UINT64, "18446744073709551615"},
      {"R32", CIM_REAL32, "1.5"},
      {"R64", CIM_REAL64, "-0.0025"},
      {"B", CIM_BOOLEAN, "TRUE"},
      {"Str", CIM_STRING, "line one\nand \"two\" \\ A"},
      {"C", CIM_CHAR16, "120"},
      {"When", CIM_DATETIME, "20261215101500.000000+060"},
      {"AnyYear", CIM_DATETIME, "****0401******.******+***"},
      {"Micros", CIM_DATETIME, "20261215101500.123***+060"},
      {"Interval", CIM_DATETIME, "99999999235959.999999:000"},
      {"Octal", CIM_UINT32, "15"},
      {"Zero", CIM_UINT32, "0"},
      {"Point", CIM_REAL64, "0.5"},
      {"Binary", CIM_UINT32, "5"},
      {"Names", CIM_STRING | CIM_FLAG_ARRAY, R"({"a","b"})"},
      {"Numbers", CIM_SINT32 | CIM_FLAG_ARRAY, "{1,-2,3}"},
      {"Flags", CIM_BOOLEAN | CIM_FLAG_ARRAY, ""},
      {"Embedded", CIM_OBJECT, ""},
      {"Anything", CIM_REFERENCE, ""},
      {"Self", CIM_REFERENCE, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PropertyDef* p = cls->FindProperty(c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->type, c.type);
    EXPECT_EQ(ValueToText(p->defaultValue), c.value);
  }
  // A typed reference keeps the name of its class, even when that class is the one being declared.
  // An object ref names no class, so refClass stays empty.
  EXPECT_EQ(cls->FindProperty("Self")->refClass, "Types");
  EXPECT_EQ(cls->FindProperty("Anything")->refClass, "");
}

// Flavors after the colon alter the default bits. The result is compared exactly, so a bit too
// many fails just as a missing one does. A qualifier written without a value is stored as TRUE.
TEST_F(MofTest, CompileBuffer_QualifierFlavors_BecomeFlavorBits) {
  const char* mof = R"(
[Description("d") : Amended ToSubclass, abstract, Plain,
 Fixed("f") : DisableOverride, Local("l") : Restricted, Inst : ToInstance NotToSubclass,
 Values{"x", "y"}, Number(0x10), Real(2.5)]
class Flavored { };
)";
  MofCompileReport report;
  ASSERT_EQ(Compile(mof, report), kWbemNoError) << report.status.message;
  // Looks at the class as it was declared, without the merging with superclasses that GetClass
  // performs.
  auto cls = target_.Declaration("root\\default", "Flavored");
  ASSERT_NE(cls, nullptr);
  struct Case {
    const char* name;
    Flavor flavor;
    const char* value;
  };
  const Flavor inst = WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
  const Flavor sub = WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
  // Restricted leaves no propagation bits, so Local ends at 0. Inst names ToInstance and
  // NotToSubclass and keeps only the instance bit. Amended and DisableOverride are added to the
  // default bits and do not replace them. Number is written as 0x10 and read as 16.
  const Case cases[] = {
      {"Description", kDefaultFlavor | WBEM_FLAVOR_AMENDED, "d"},
      {"abstract", 0, "TRUE"},  // an abstract class does not make its subclasses abstract
      {"Plain", kDefaultFlavor, "TRUE"},
      {"Fixed", kDefaultFlavor | WBEM_FLAVOR_NOT_OVERRIDABLE, "f"},
      {"Local", 0, "l"},
      {"Inst", inst, "TRUE"},
      {"Values", kDefaultFlavor, R"({"x","y"})"},
      {"Number", kDefaultFlavor, "16"},
      {"Real", kDefaultFlavor, "2.5"},
  };
  (void)sub;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Qualifier* q = cls->qualifiers.Find(c.name);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->flavor, c.flavor);
    EXPECT_EQ(ValueToText(q->value), c.value);
  }
}

// Every MOF file the project ships compiles.
TEST_F(MofTest, CompileFile_EveryShippedMof_Compiles) {
  // The search starts two directories above the schema file and takes in everything below.
  const std::filesystem::path data =
      std::filesystem::path(WENDREL_QEVV1_MOF).parent_path().parent_path();
  int compiled = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(data)) {
    if (entry.path().extension() != ".mof") {
      continue;
    }
    // A new target for each file, so that none passes only because an earlier one declared the
    // classes it uses.
    MemoryMofTarget fresh;
    MofCompileOptions options;
    // Otherwise every file that asks for autorecover would be entered in the registry list.
    options.registerAutorecover = false;
    MofCompileReport report;
    EXPECT_EQ(CompileMofFile(entry.path(), options, &fresh, report), kWbemNoError)
        << entry.path() << ": " << report.status.message << " at line " << report.status.firstLine;
    ++compiled;
  }
  // With a wrong directory the loop could find nothing to compile and the test would pass without
  // a check; this demands at least one file.
  EXPECT_GE(compiled, 1);
}

// A qualifier declaration fixes the type, the places where the qualifier may stand, its value when
// none is written, and its flavor. One good text covers the accepted uses; the table then sets one
// use at a time behind the same declarations.
TEST_F(MofTest, CompileBuffer_QualifierDeclarations_GiveTypesScopesAndFlavors) {
  const std::string declarations = R"(
qualifier Deprecated : string[], scope(any), flavor(Restricted);
qualifier Switch : boolean = false, scope(class, property);
qualifier MaxLen : uint32 = NULL, Scope(property, method, parameter);
qualifier Label : string = "none", scope(class), flavor(DisableOverride, ToSubclass);
qualifier Linked : boolean, scope(association);
qualifier Weight : real64 = 1.5, scope(reference);
)";
  const std::string mof = declarations + R"(
[Deprecated("Newer"), Switch, Label] class Old { [MaxLen(16), Switch(false)] string Name; };
class Newer : Old { };
[association, Linked] class Link { [Weight] Old ref A; [key, Weight(2)] Old ref B; };
)";
  MofCompileReport report;
  ASSERT_EQ(Compile(mof, report), kWbemNoError) << report.status.message;
  auto old = target_.GetClass("root\\default", "Old");
  auto newer = target_.GetClass("root\\default", "Newer");
  auto link = target_.GetClass("root\\default", "Link");
  ASSERT_TRUE(old && newer && link);
  const Qualifier* deprecated = old->qualifiers.Find("Deprecated");
  ASSERT_NE(deprecated, nullptr);
  // Restricted clears the propagation bits, and that is why Newer lacks the qualifier in the check
  // below.
  EXPECT_EQ(deprecated->flavor & WBEM_FLAVOR_MASK_PROPAGATION, 0);
  EXPECT_EQ(ValueToText(deprecated->value), R"({"Newer"})");
  EXPECT_EQ(newer->qualifiers.Find("Deprecated"), nullptr);  // restricted to its class
  const Qualifier* label = newer->qualifiers.Find("Label");
  ASSERT_NE(label, nullptr);
  // Old writes Label without a value and so gets the declared default. ToSubclass carries it on to
  // Newer, and DisableOverride shows as the bit tested next.
  EXPECT_EQ(label->value.AsString(), "none");
  EXPECT_NE(label->flavor & WBEM_FLAVOR_NOT_OVERRIDABLE, 0);
  const Qualifier* max_len = old->FindProperty("Name")->qualifiers.Find("MaxLen");
  ASSERT_NE(max_len, nullptr);
  // The declared type decides how a value is stored: 16 is unsigned because MaxLen is uint32, and
  // Weight(2) below becomes the real 2.0. The bare Weight on A takes the default 1.5.
  EXPECT_EQ(max_len->value.kind(), Value::Kind::kUnsigned);
  EXPECT_EQ(link->FindProperty("A")->qualifiers.Find("Weight")->value.AsReal(), 1.5);
  EXPECT_EQ(link->FindProperty("B")->qualifiers.Find("Weight")->value.AsReal(), 2.0);

  // MaxLen(-1) on a class is reported for its scope although -1 does not fit uint32 either, so the
  // scope is judged first. MaxLen has the default NULL, hence a bare use has no value to fall back
  // on. A subclass may repeat Label with the inherited value none but may not change it to other.
  struct Case {
    const char* use;
    HRESULT hr;
    const char* message;
  } cases[] = {
      {"[Switch(\"yes\")] class A { };", kMofTypeMismatch, "does not fit its type boolean"},
      {"[MaxLen(-1)] class A { };", kMofInvalidQualifierScope, "not allowed on a class"},
      {"class A { [MaxLen(\"long\")] string S; };", kMofTypeMismatch, "qualifier 'MaxLen'"},
      {"class A { [Label(\"x\")] string S; };", kMofInvalidQualifierScope,
       "not allowed on a property"},
      {"[Linked] class A { };", kMofInvalidQualifierScope, "not allowed on a class"},
      {"class A { [Weight] string S; };", kMofInvalidQualifierScope, "not allowed on a property"},
      {"class A { [MaxLen] string S; };", kMofTypeMismatch, "needs a value"},
      {"[Switch{TRUE}] class A { };", kMofTypeMismatch, "does not fit its type boolean"},
      {"[Label] class B { }; [Label(\"other\")] class A : B { };", kWbemOverrideNotAllowed,
       "qualifier 'Label' of class A cannot be overridden"},
      {"[Label] class B { }; [Label(\"none\")] class A : B { };", kWbemNoError, ""},
      {"qualifier Q : integer; class A { };", kMofUnknownType, "unknown qualifier type"},
      {"qualifier Q : boolean, scope(everywhere);", kMofSyntaxError, "unknown qualifier scope"},
      {"qualifier Q : uint8 = 300;", kMofTypeMismatch, "default of qualifier Q"},
      // A flag is TRUE or FALSE: text or a number is refused, declared or standard.
      {"[Switch(\"True\")] class A { };", kMofTypeMismatch, "does not fit its type boolean"},
      {"[Switch(3)] class A { };", kMofTypeMismatch, "does not fit its type boolean"},
      {"qualifier Q : boolean = 1;", kMofTypeMismatch, "default of qualifier Q"},
      {"class A { [Static(\"True\")] void M(); };", kMofTypeMismatch,
       "qualifier 'Static' does not fit its type boolean"},
      {"class A { [key(3)] uint32 ID; };", kMofTypeMismatch, "qualifier 'key'"},
      {"[abstract{TRUE}] class A { };", kMofTypeMismatch, "qualifier 'abstract'"},
      {"[abstract(false)] class A { [key, read(TRUE)] uint32 ID; [static(FALSE)] void M(); };",
       kWbemNoError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.use);
    MemoryMofTarget fresh;
    MofCompileReport failed;
    // The return value tells success from failure only; the exact code is in status.hRes. The
    // cases that succeed have an empty message text, which find matches in any string.
    EXPECT_EQ(CompileMofBuffer(declarations + c.use, "test.mof", {}, &fresh, failed),
              c.hr == kWbemNoError ? kWbemNoError : kWbemFalse);
    EXPECT_EQ(failed.status.hRes, c.hr) << failed.status.message;
    EXPECT_NE(failed.status.message.find(c.message), std::string::npos) << failed.status.message;
  }
}

// Derived repeats Name without a default and adds Extra. GetClass returns the merged class:
// qualifiers marked Restricted are gone from the class, the method and its parameter, while
// Description and in come through.
TEST_F(MofTest, CompileBuffer_Subclasses_InheritPropertiesKeysAndPropagatingQualifiers) {
  const char* mof = R"(
[abstract, Description("base"), Local("l") : Restricted]
class Base
{
  [key] sint32 ID;
  string Name = "base name";
  [Local("m") : Restricted, Description("run")]
  boolean Run([in, Local("p") : Restricted] uint32 Times);
};
class Derived : Base
{
  string Name;
  uint16 Extra = 3;
};
instance of Derived { ID = 7; };
)";
  MofCompileReport report;
  ASSERT_EQ(Compile(mof, report), kWbemNoError) << report.status.message;
  auto derived = target_.GetClass("root\\default", "Derived");
  ASSERT_NE(derived, nullptr);
  // If abstract were passed on, the instance of Derived in the same text would be refused.
  EXPECT_FALSE(derived->IsAbstract());
  EXPECT_NE(derived->qualifiers.Find("Description"), nullptr);
  EXPECT_EQ(derived->qualifiers.Find("Local"), nullptr);
  // Inherited properties come first, and one that is declared again keeps its place: ID, Name,
  // Extra.
  ASSERT_EQ(derived->properties.size(), 3u);
  EXPECT_EQ(derived->properties[0].name, "ID");
  EXPECT_TRUE(derived->properties[0].IsKey());
  EXPECT_EQ(derived->properties[0].origin, "Base");
  EXPECT_EQ(derived->properties[1].name, "Name");
  // Declaring Name again without a value does not erase the default from Base.
  EXPECT_EQ(derived->properties[1].defaultValue.AsString(), "base name");
  EXPECT_EQ(derived->properties[2].origin, "Derived");
  const MethodDef* run = derived->FindMethod("Run");
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(run->qualifiers.Find("Local"), nullptr);
  EXPECT_NE(run->qualifiers.Find("Description"), nullptr);
  ASSERT_EQ(run->inParams.size(), 1u);
  EXPECT_EQ(run->inParams[0].qualifiers.Find("Local"), nullptr);
  EXPECT_TRUE(run->inParams[0].qualifiers.IsTrue("in"));
  // The declaration as stored holds only what Derived declares.
  EXPECT_EQ(target_.Declaration("root\\default", "Derived")->properties.size(), 2u);
  const auto instances = target_.Instances("root\\default", "Derived");
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].Find("ID")->AsSigned(), 7);
}

// Both aliases are used before the instances that define them, so a reference cannot be settled
// while its own line is read. $Later stands for an instance in the same namespace and $Elsewhere
// for one in another, which decides the form of the path.
TEST_F(MofTest, CompileBuffer_Aliases_BecomePathsAlsoForwardAndAcrossNamespaces) {
  const char* mof = R"(
#pragma namespace("\\\\.\\root")
instance of __Namespace { Name = "A"; };
instance of __Namespace { Name = "B"; };
#pragma namespace("\\\\.\\root\\A")
class Target { [key] string Name; [key] uint32 Slot; };
class Link { [key] Target ref From; [key] object ref To; };
instance of Link { From = $Later; To = $Elsewhere; };
instance of Target as $Later { Name = "x\"y"; Slot = 2; };
#pragma namespace("\\\\.\\root\\B")
class Other { [key] sint32 ID; };
instance of Other as $Elsewhere { ID = 9; };
)";
  MofCompileReport report;
  ASSERT_EQ(Compile(mof, report), kWbemNoError) << report.status.message;
  const auto links = target_.Instances("root\\A", "Link");
  ASSERT_EQ(links.size(), 1u);
  // Within one namespace the path begins at the class. The string key is quoted and its inner
  // quote escaped, while the number stands bare. A target in another namespace needs server and
  // namespace in front, as the next check shows.
  EXPECT_EQ(links[0].Find("From")->AsString(), R"(Target.Name="x\"y",Slot=2)");
  EXPECT_EQ(links[0].Find("To")->AsString(), R"(\\.\root\B:Other.ID=9)");
}

TEST_F(MofTest, CompileBuffer_Namespaces_AbsoluteRelativeAndRemote) {
  const char* mof = R"(
#pragma namespace("root")
instance of __Namespace { Name = "Top"; };
#pragma namespace("Top")
instance of __Namespace { Name = "Child"; };
#pragma namespace("//./root/Top/Child")
class InChild { [key] sint32 ID; };
#pragma namespace("\\root\\Top")
class InTop { [key] sint32 ID; };
)";
  MofCompileReport report;
  ASSERT_EQ(Compile(mof, report), kWbemNoError) << report.status.message;
  EXPECT_NE(target_.GetClass("root\\Top\\Child", "InChild"), nullptr);
  EXPECT_NE(target_.GetClass("root\\Top", "InTop"), nullptr);

  MofCompileOptions options;
  options.defaultNamespace = "root\\Top";
  ASSERT_EQ(Compile("class Defaulted { [key] sint32 ID; };", report, options), kWbemNoError);
  EXPECT_NE(target_.GetClass("root\\Top", "Defaulted"), nullptr);

  // After the MOF escapes are decoded the name is \\faraway\root. Its server part is enough for a
  // refusal while parsing.
  EXPECT_EQ(Compile(R"(#pragma namespace("\\\\faraway\\root"))", report), kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseParsing);
  EXPECT_EQ(report.status.hRes, kMofInvalidNamespace);
  EXPECT_NE(report.status.message.find("another machine"), std::string::npos);
}

// One faulty text and the complete status expected for it, so that a fault found in the wrong
// phase or at the wrong place fails even when its code is right.
struct BrokenCase {
  const char* name;
  const char* text;
  // Parsing for faults that the text and the classes known so far reveal, storing for those that
  // show up when an object is put, such as a namespace that does not exist.
  LONG phase;
  HRESULT hr;
  LONG first_line;
  LONG last_line;
  // The class or instance concerned, counted from 1 through the text. It is 0 for faults outside
  // an object and for malformed tokens, even where these stand in the middle of a class.
  LONG object_num;
  // Only a fragment that has to occur, so the rest of the wording can change without touching the
  // table.
  const char* message_part;
};

// The key rules go both ways: a subclass of a class with keys may neither add one nor take one
// away. In the last case key(false) is accepted but gives the class no key, so the instance gets
// through parsing and fails only when it is stored.
TEST_F(MofTest, CompileBuffer_BrokenMof_ReportsPhaseLineAndObject) {
  const BrokenCase cases[] = {
      {"missing semicolon", "class A\n{\n  [key] sint32 ID\n};\n", kMofPhaseParsing,
       kMofSyntaxError, 4, 4, 1, "expected ';'"},
      {"unknown type", "class A { [key] sint32 ID; };\nclass B\n{\n  integer X;\n};\n",
       kMofPhaseParsing, kMofUnknownType, 4, 4, 2, "unknown type 'integer'"},
      {"unterminated string", "class A\n{\n  string S = \"open;\n};\n", kMofPhaseParsing,
       kMofSyntaxError, 3, 3, 0, "unterminated string"},
      {"unterminated comment", "/* a\n b\n", kMofPhaseParsing, kMofSyntaxError, 1, 1, 0,
       "unterminated comment"},
      {"bad escape", "class A { string S = \"C:\\dir\"; };", kMofPhaseParsing, kMofSyntaxError, 1,
       1, 0, "invalid escape"},
      {"duplicate property", "class A\n{\n  sint32 X;\n  string x;\n};", kMofPhaseParsing,
       kMofDuplicate, 4, 4, 1, "declared twice"},
      {"type mismatch in default", "class A\n{\n  uint8 X = 300;\n};", kMofPhaseParsing,
       kMofTypeMismatch, 3, 3, 1, "does not fit its type uint8"},
      {"boolean default that is a number", "class A\n{\n  boolean B = 3;\n};", kMofPhaseParsing,
       kMofTypeMismatch, 3, 3, 1, "a boolean is TRUE or FALSE"},
      {"boolean array with text", "class A\n{\n  boolean B[] = {TRUE, \"True\"};\n};",
       kMofPhaseParsing, kMofTypeMismatch, 3, 3, 1, "a boolean is TRUE or FALSE"},
      {"type mismatch in instance",
       "class A { [key] sint32 ID; };\ninstance of A\n{\n  ID = \"seven\";\n};", kMofPhaseParsing,
       kMofTypeMismatch, 4, 4, 2, "property ID"},
      {"unknown property", "class A { [key] sint32 ID; };\ninstance of A { ID = 1; Nope = 2; };",
       kMofPhaseParsing, kMofUnknownProperty, 2, 2, 2, "has no property Nope"},
      {"unknown class", "\n\ninstance of Missing\n{\n  ID = 1;\n};\n", kMofPhaseParsing,
       kWbemInvalidClass, 3, 3, 1, "class Missing is not defined"},
      {"unknown superclass", "class A : Missing\n{\n};\n", kMofPhaseParsing, kWbemInvalidSuperclass,
       1, 3, 1, "superclass Missing"},
      {"missing key", "class A { [key] sint32 ID; string S; };\ninstance of A { S = \"x\"; };",
       kMofPhaseParsing, kWbemIllegalNull, 2, 2, 2, "key property ID"},
      {"abstract instance", "[abstract] class A { [key] sint32 ID; };\ninstance of A { ID = 1; };",
       kMofPhaseParsing, kWbemInvalidClass, 2, 2, 2, "abstract"},
      {"undefined alias", "class A { [key] A ref R; };\ninstance of A\n{\n  R = $Nobody;\n};",
       kMofPhaseParsing, kMofUndefinedAlias, 4, 4, 2, "$Nobody is not defined"},
      {"alias twice",
       "class A { [key] sint32 ID; };\ninstance of A as $X { ID = 1; };\n"
       "instance of A as $X { ID = 2; };",
       kMofPhaseParsing, kMofDuplicate, 3, 3, 3, "defined twice"},
      {"alias through its own key",
       "class A { [key] A ref R; };\ninstance of A as $X\n{\n  R = $X;\n};", kMofPhaseParsing,
       kMofUndefinedAlias, 4, 4, 2, "refers to itself"},
      {"alias into a number", "class A { [key] sint32 ID; };\ninstance of A as $X { ID = $X; };",
       kMofPhaseParsing, kMofTypeMismatch, 2, 2, 2, "alias stands for a reference"},
      {"parameter without direction", "class A\n{\n  boolean M(string P);\n};", kMofPhaseParsing,
       kMofInvalidParameter, 3, 3, 1, "neither [in] nor [out]"},
      {"unknown pragma", "\n#pragma frobnicate(\"x\")\n", kMofPhaseParsing, kMofInvalidPragma, 2, 2,
       0, "unknown pragma"},
      {"conflicting class flags", "#pragma classflags(\"createonly\", \"updateonly\")",
       kMofPhaseParsing, kMofInvalidPragma, 1, 1, 0, "conflicting"},
      {"namespace does not exist",
       "class A { [key] sint32 ID; };\n"
       "#pragma namespace(\"\\\\\\\\.\\\\root\\\\nowhere\")\n"
       "class B\n{\n  [key] sint32 ID;\n};\n",
       kMofPhaseStoring, kWbemInvalidNamespace, 3, 6, 2, "storing class B"},
      {"stray text", "class A { };\nbanana", kMofPhaseParsing, kMofSyntaxError, 2, 2, 0,
       "expected a class, an instance or a #pragma"},
      {"array for a scalar", "class A { sint32 X = {1, 2}; };", kMofPhaseParsing, kMofTypeMismatch,
       1, 1, 1, "single value"},
      {"null in an array", "class A { sint32 X[] = {1, NULL}; };", kMofPhaseParsing,
       kMofTypeMismatch, 1, 1, 1, "NULL"},
      // Numbers as the grammar has them: 017 is octal, 09 and 019 are nothing, a real has
      // digits after its point.
      {"decimal with a leading zero", "class A\n{\n  uint32 X = 09;\n};", kMofPhaseParsing,
       kMofSyntaxError, 3, 3, 0, "invalid number '09'"},
      {"longer decimal with a leading zero", "class A { uint32 X = 019; };", kMofPhaseParsing,
       kMofSyntaxError, 1, 1, 0, "invalid number '019'"},
      {"real without digits after its point", "class A { sint64 X = 1.; };", kMofPhaseParsing,
       kMofSyntaxError, 1, 1, 0, "digits after its point"},
      // Datetime fields within their ranges.
      {"month 13", "class A { datetime T = \"20261301000000.000000+000\"; };", kMofPhaseParsing,
       kMofTypeMismatch, 1, 1, 1, "type datetime"},
      {"day 32", "class A { datetime T = \"20261232000000.000000+000\"; };", kMofPhaseParsing,
       kMofTypeMismatch, 1, 1, 1, "type datetime"},
      {"hour 25", "class A { datetime T = \"20261215250000.000000+000\"; };", kMofPhaseParsing,
       kMofTypeMismatch, 1, 1, 1, "type datetime"},
      {"minute 60", "class A { datetime T = \"20261215106000.000000+000\"; };", kMofPhaseParsing,
       kMofTypeMismatch, 1, 1, 1, "type datetime"},
      {"interval of 25 hours", "class A { datetime T = \"00000000250000.000000:000\"; };",
       kMofPhaseParsing, kMofTypeMismatch, 1, 1, 1, "type datetime"},
      {"asterisks within a field", "class A { datetime T = \"199*0416******.000000+***\"; };",
       kMofPhaseParsing, kMofTypeMismatch, 1, 1, 1, "type datetime"},
      // Keys as WMI has them.
      {"a subclass adding a key",
       "class B { [key] string K; string P; };\nclass S1 : B\n{\n  [key] string K2;\n};",
       kMofPhaseParsing, kWbemCannotChangeKeyInheritance, 2, 5, 2, "class S1 cannot add a key"},
      {"a subclass making an inherited property a key",
       "class B { [key] string K; string P; };\nclass S2 : B { [key] string P; };",
       kMofPhaseParsing, kWbemCannotChangeKeyInheritance, 2, 2, 2, "class S2 cannot add a key"},
      {"key(false) on an inherited key of an association",
       "class P { [key] string K; };\n[association] class L { [key] P ref R; };\n"
       "class L2 : L { [key(false)] P ref R; };",
       kMofPhaseParsing, kWbemCannotChangeKeyInheritance, 3, 3, 3, "or take one away"},
      {"a real32 key", "class K1 { [key] real32 K; };", kMofPhaseParsing, kWbemCannotBeKey, 1, 1, 1,
       "a key of class K1 cannot be a real number"},
      {"a real64 key", "class K1 { [key] real64 K; };", kMofPhaseParsing, kWbemCannotBeKey, 1, 1, 1,
       "a key of class K1"},
      {"an array key", "class K2 { [key] uint32 K[]; };", kMofPhaseParsing, kWbemCannotBeKey, 1, 1,
       1, "a key of class K2"},
      {"an embedded object key", "class K3 { [key] object K; };", kMofPhaseParsing,
       kWbemCannotBeKey, 1, 1, 1, "a key of class K3"},
      {"an embedded object key in a string", "class K3 { [key, EmbeddedObject] string K; };",
       kMofPhaseParsing, kWbemCannotBeKey, 1, 1, 1, "a key of class K3"},
      {"a key on a singleton", "[Singleton] class K4 { [key] string K; };", kMofPhaseParsing,
       kWbemCannotBeSingleton, 1, 1, 1, "class K4 is a singleton"},
      {"a key under a singleton", "[Singleton] class K4 { };\nclass K5 : K4 { [key] string K; };",
       kMofPhaseParsing, kWbemCannotBeSingleton, 2, 2, 2, "class K5 is a singleton"},
      {"key(false) declares no key",
       "class K6 { [key(false)] string K; };\ninstance of K6 { K = \"a\"; };", kMofPhaseStoring,
       kWbemIllegalNull, 2, 2, 2, "storing instance K6"},
  };
  for (const BrokenCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, because the texts use the same few class names over and over.
    MemoryMofTarget target;
    MofCompileReport report;
    EXPECT_EQ(CompileMofBuffer(c.text, "broken.mof", {}, &target, report), kWbemFalse);
    EXPECT_EQ(report.status.phaseError, c.phase);
    EXPECT_EQ(static_cast<DWORD>(report.status.hRes), static_cast<DWORD>(c.hr));
    EXPECT_EQ(report.status.firstLine, c.first_line);
    EXPECT_EQ(report.status.lastLine, c.last_line);
    EXPECT_EQ(report.status.objectNum, c.object_num);
    EXPECT_EQ(report.status.file, "broken.mof");
    EXPECT_NE(report.status.message.find(c.message_part), std::string::npos)
        << report.status.message;
    // This holds for valid objects ahead of the fault as well: in the unknown type case class A is
    // correct and must still be absent, so parsing has to finish before storing starts. Storing
    // faults are excluded, since objects before the faulty one may already be in the target.
    if (c.phase == kMofPhaseParsing) {
      // Nothing is stored when the text is wrong.
      EXPECT_TRUE(report.stored.empty());
      EXPECT_TRUE(target.ClassNames("root\\default").empty());
    }
  }
}

// A file that cannot be opened belongs to the argument phase, which sets it apart from a file that
// was read and found wrong.
TEST_F(MofTest, CompileFile_MissingFile_IsAnArgumentError) {
  MofCompileReport report;
  EXPECT_EQ(CompileMofFile(machine_root() / "none.mof", {}, &target_, report), kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseArguments);
  EXPECT_NE(report.status.message.find("cannot open"), std::string::npos);
}

TEST_F(MofTest, CheckOnly_ParsesWithoutATargetAndStoresNothing) {
  MofCompileOptions options;
  options.checkOnly = true;
  MofCompileReport report;
  EXPECT_EQ(CompileMofBuffer("class A : NotChecked { };\ninstance of B { X = 1; };", "c.mof",
                             options, nullptr, report),
            kWbemNoError);
  // Objects are counted even though none of them is stored.
  EXPECT_EQ(report.classCount, 1);
  EXPECT_EQ(report.instanceCount, 1);
  EXPECT_TRUE(report.stored.empty());
  EXPECT_EQ(CompileMofBuffer("class A {\n sint32 X\n};", "c.mof", options, nullptr, report),
            kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseParsing);
  EXPECT_EQ(report.status.firstLine, 3);
  // Without check mode there must be somewhere to store.
  EXPECT_EQ(CompileMofBuffer("class A { };", "c.mof", {}, nullptr, report), kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseArguments);
}

TEST_F(MofTest, IncludePragma_ReadsFilesBesideTheIncluderAndReportsTheirLines) {
  Write("sub/base.mof", "class Base\n{\n  [key] sint32 ID;\n};\n#pragma namespace(\"Inner\")\n");
  Write("sub/broken.mof", "\n\nclass Broken {\n  nonsense X;\n};\n");
  Write("sub/self.mof", "#pragma include(\"self.mof\")\n");
  // A byte order mark and three more bytes. The length has to be given because one of them is NUL,
  // and the literal is split because a c directly after \xFE would be read as another hex digit.
  Write("sub/utf16.mof", std::string("\xFF\xFE"
                                     "c\0c",
                                     5));  // odd: half a unit
  const auto main = Write("sub/main.mof",
                          "#pragma include(\"base.mof\")\n"
                          "class Derived : Base { };\n");
  MofCompileReport report;
  ASSERT_EQ(CompileMofFile(main, {}, &target_, report), kWbemNoError) << report.status.message;
  // A namespace pragma of the included file does not leak back into the includer.
  EXPECT_NE(target_.GetClass("root\\default", "Derived"), nullptr);
  // The main file is listed first, followed by the one it includes.
  ASSERT_EQ(report.files.size(), 2u);
  EXPECT_EQ(std::filesystem::path(report.files[1]).filename(), "base.mof");

  struct Case {
    const char* includer;
    // Counted within the file named in the next field, not through the joined text.
    LONG line;
    const char* file;
    HRESULT hr;
    const char* message_part;
  };
  const Case cases[] = {
      {"\n#pragma include(\"broken.mof\")\n", 4, "broken.mof", kMofUnknownType, "nonsense"},
      {"\n\n#pragma include(\"missing.mof\")\n", 3, "top.mof", kMofIncludeFailed, "cannot open"},
      {"#pragma include(\"self.mof\")\n", 1, "self.mof", kMofIncludeFailed, "includes itself"},
      {"#pragma include(\"/dev/zero\")\n", 1, "top.mof", kMofIncludeFailed, "not a regular file"},
      {"\n#pragma include(\"utf16.mof\")\n", 2, "top.mof", kMofInvalidFile, "odd number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.includer);
    // Every pass writes top.mof anew; opening the stream for output discards the text of the
    // previous case.
    const auto top = Write("sub/top.mof", c.includer);
    MemoryMofTarget target;
    EXPECT_EQ(CompileMofFile(top, {}, &target, report), kWbemFalse);
    EXPECT_EQ(report.status.phaseError, kMofPhaseParsing);
    EXPECT_EQ(static_cast<DWORD>(report.status.hRes), static_cast<DWORD>(c.hr));
    EXPECT_EQ(report.status.firstLine, c.line);
    EXPECT_EQ(std::filesystem::path(report.status.file).filename(), c.file);
    EXPECT_NE(report.status.message.find(c.message_part), std::string::npos)
        << report.status.message;
  }
}

TEST_F(MofTest, AutorecoverPragma_AddsThePathOnceAndKeepsOtherEntries) {
  // An entry that is there already stays first.
  {
    reg::Key root;
    reg::Key key;
    ASSERT_EQ(reg::Key::OpenRoot(reg::Root::LocalMachine, root), ERROR_SUCCESS);
    ASSERT_EQ(root.Create("SOFTWARE\\Microsoft\\WBEM\\CIMOM", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
    // The path has 14 characters and two NULs follow, one to end the entry and one to end the
    // list, which makes 16 bytes. Without the length the string would stop at the first NUL.
    const std::string existing("/opt/other.mof\0\0", 16);
    ASSERT_EQ(key.SetValue("Autorecover MOFs", REG_MULTI_SZ,
                           std::span<const BYTE>(reinterpret_cast<const BYTE*>(existing.data()),
                                                 existing.size())),
              ERROR_SUCCESS);
  }
  const auto file = Write("auto.mof", "#pragma autorecover\nclass A { [key] sint32 ID; };\n");
  const std::string full = std::filesystem::weakly_canonical(file).string();
  MofCompileReport report;
  ASSERT_EQ(CompileMofFile(file, {}, &target_, report), kWbemNoError) << report.status.message;
  EXPECT_EQ(report.autorecoverPath, full);
  // The second compile of the same file has to find its path in the list and leave it at one
  // entry.
  ASSERT_EQ(CompileMofFile(file, {}, &target_, report), kWbemNoError);
  EXPECT_EQ(AutorecoverList(), (std::vector<std::string>{"/opt/other.mof", full}));

  // Check mode and a failed compile add nothing.
  const auto other = Write("auto2.mof", "#pragma autorecover\nclass B { [key] sint32 ID };\n");
  EXPECT_EQ(CompileMofFile(other, {}, &target_, report), kWbemFalse);
  MofCompileOptions check;
  check.checkOnly = true;
  const auto good = Write("auto3.mof", "#pragma autorecover\n");
  EXPECT_EQ(CompileMofFile(good, check, nullptr, report), kWbemNoError);
  // Still only /opt/other.mof and auto.mof.
  EXPECT_EQ(AutorecoverList().size(), 2u);

  // A buffer has no path to list.
  EXPECT_EQ(Compile("#pragma autorecover\n", report), kWbemFalse);
  EXPECT_EQ(report.status.hRes, kMofInvalidPragma);
}

// The value holds a plain string where a list of strings belongs. Replacing it would destroy data
// that the compiler did not write, so the compile fails in the storing phase with a Win32 error
// wrapped as an HRESULT, and the old text must read back unchanged.
TEST_F(MofTest, AutorecoverPragma_ValueOfAnotherType_IsReportedAndLeftAlone) {
  reg::Key root;
  reg::Key key;
  ASSERT_EQ(reg::Key::OpenRoot(reg::Root::LocalMachine, root), ERROR_SUCCESS);
  ASSERT_EQ(root.Create("SOFTWARE\\Microsoft\\WBEM\\CIMOM", KEY_ALL_ACCESS, key), ERROR_SUCCESS);
  ASSERT_EQ(key.SetString("Autorecover MOFs", "/opt/keep.mof"), ERROR_SUCCESS);
  const auto file = Write("auto.mof", "#pragma autorecover\n");
  MofCompileReport report;
  EXPECT_EQ(CompileMofFile(file, {}, &target_, report), kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseStoring);
  EXPECT_EQ(report.status.hRes, HRESULT_FROM_WIN32(ERROR_INVALID_DATA));
  std::string text;
  ASSERT_EQ(key.GetString("Autorecover MOFs", text), ERROR_SUCCESS);
  EXPECT_EQ(text, "/opt/keep.mof");
}

// Files in four encodings have to end as the same UTF-8 text in the target. The UTF-16 text also
// has a non-ASCII letter in a comment, CRLF line ends, and U+1F600, which takes two UTF-16 units
// and four UTF-8 bytes.
TEST_F(MofTest, Encodings_Utf16AndEightBitFilesReadAlike) {
  const std::u16string text =
      u"// \u00DCbersicht\r\n#pragma namespace(\"\\\\\\\\.\\\\root\")\r\n"
      u"class Texts\r\n{\r\n  [key] string Name;\r\n};\r\n"
      u"instance of Texts\r\n{\r\n  Name = \"Gr\u00FC\u00DFe \u4E16\U0001F600\";\r\n};\r\n";
  // The literal is split before e, because \x9F followed by e would be read as one longer hex
  // escape.
  const std::string expected =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE4\xB8\x96\xF0\x9F\x98\x80";
  // Byte order marks: FF FE announces low bytes first, FE FF high bytes first.
  std::string le("\xFF\xFE", 2);
  std::string be("\xFE\xFF", 2);
  // Each unit is written in both byte orders: 00FC goes into le as FC 00 and into be as 00 FC. The
  // two units of U+1F600 are treated one by one like any others.
  for (char16_t unit : text) {
    le.push_back(static_cast<char>(unit & 0xFF));
    le.push_back(static_cast<char>(unit >> 8));
    be.push_back(static_cast<char>(unit >> 8));
    be.push_back(static_cast<char>(unit & 0xFF));
  }
  std::string utf8;
  // This text is plain ASCII, so narrowing each unit to one byte loses nothing.
  for (char16_t unit : std::u16string(u"class Texts\n{\n  [key] string Name;\n};\n")) {
    utf8.push_back(static_cast<char>(unit));
  }
  utf8 = "\xEF\xBB\xBF" + utf8 + "instance of Texts { Name = \"" + expected + "\"; };\n";
  // There is no byte order mark here, and FC DF is not valid UTF-8. The bytes are therefore
  // expected to be read as one character each, so that FC arrives in the target as C3 BC.
  const std::string latin1 =
      "class Texts\n{\n  [key] string Name;\n};\ninstance of Texts { Name = \"Gr\xFC\xDF"
      "e\"; };\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::string value;
    const char* ns;
  };
  const Case cases[] = {
      {"utf16le", le, expected, "root"},
      {"utf16be", be, expected, "root"},
      {"utf8 with bom", utf8, expected, "root\\default"},
      {"latin-1", latin1,
       "Gr\xC3\xBC\xC3\x9F"
       "e",
       "root\\default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryMofTarget target;
    MofCompileReport report;
    const auto file = Write(std::string(c.name) + ".mof", c.bytes);
    ASSERT_EQ(CompileMofFile(file, {}, &target, report), kWbemNoError)
        << report.status.message << " line " << report.status.firstLine;
    const auto instances = target.Instances(c.ns, "Texts");
    ASSERT_EQ(instances.size(), 1u);
    EXPECT_EQ(instances[0].Find("Name")->AsString(), c.value);
  }
}

// The steps share target_ and depend on their order: class A and its instance 1 are stored first,
// then used to provoke and to satisfy the flags, and deleted near the end.
TEST_F(MofTest, FlagPragmas_ClassflagsInstanceflagsAndDeleteclass) {
  MofCompileReport report;
  ASSERT_EQ(Compile("class A { [key] sint32 ID; };\ninstance of A { ID = 1; };", report),
            kWbemNoError);
  // createonly refuses a class that exists, in the storing phase.
  EXPECT_EQ(Compile("#pragma classflags(\"createonly\")\nclass A { [key] sint32 ID; };", report),
            kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseStoring);
  EXPECT_EQ(report.status.hRes, kWbemAlreadyExists);
  EXPECT_EQ(report.status.firstLine, 2);
  // updateonly refuses an instance that does not exist.
  EXPECT_EQ(Compile("#pragma instanceflags(\"updateonly\")\ninstance of A { ID = 2; };", report),
            kWbemFalse);
  EXPECT_EQ(report.status.hRes, kWbemNotFound);
  ASSERT_EQ(Compile("#pragma instanceflags(\"updateonly\")\ninstance of A { ID = 1; };", report),
            kWbemNoError);
  // deleteclass: NOFAIL passes over a missing class, FAIL does not.
  ASSERT_EQ(Compile("#pragma deleteclass(\"A\", NOFAIL)\n#pragma deleteclass(\"Gone\", NOFAIL)\n"
                    "class C { [key] sint32 ID; };",
                    report),
            kWbemNoError);
  EXPECT_EQ(target_.GetClass("root\\default", "A"), nullptr);
  EXPECT_NE(target_.GetClass("root\\default", "C"), nullptr);
  EXPECT_EQ(Compile("\n#pragma deleteclass(\"Gone\", FAIL)", report), kWbemFalse);
  EXPECT_EQ(report.status.phaseError, kMofPhaseStoring);
  EXPECT_EQ(report.status.firstLine, 2);
  EXPECT_EQ(Compile("#pragma deleteclass(\"Gone\")", report), kWbemFalse);
  EXPECT_EQ(report.status.hRes, kMofInvalidPragma);
}

// A target that knows no system classes until they are put, as a fresh repository might.
class BareTarget : public MemoryMofTarget {
 public:
  // Hides each class whose name begins with two underscores until Declaration finds it, that is,
  // until it has been put. The base class would otherwise answer for system classes, and the
  // compiler would have no reason to declare them.
  std::shared_ptr<const ClassDef> GetClass(std::string_view ns, std::string_view name) override {
    if (name.substr(0, 2) == "__" && Declaration(ns, name) == nullptr) {
      return nullptr;
    }
    return MemoryMofTarget::GetClass(ns, name);
  }
  // Records the class before passing it on, so a call that fails is listed too.
  HRESULT PutClass(std::string_view ns, const ClassDef& c, LONG flags) override {
    put.push_back(std::string(ns) + ":" + c.name);
    return MemoryMofTarget::PutClass(ns, c, flags);
  }
  // Namespace and class name of each PutClass call, in the order of the calls.
  std::vector<std::string> put;
};

// The text uses two system classes that this target claims not to know, so the compiler has to put
// them itself, along with their superclasses.
TEST_F(MofTest, SystemClasses_AreDeclaredForATargetThatLacksThem) {
  BareTarget target;
  MofCompileReport report;
  ASSERT_EQ(
      CompileMofBuffer("#pragma namespace(\"root\")\n"
                       "instance of __Win32Provider as $P { Name = \"P\"; CLSID = \"{x}\"; };\n"
                       "instance of __MethodProviderRegistration { Provider = $P; };\n",
                       "sys.mof", {}, &target, report),
      kWbemNoError)
      << report.status.message;
  // A superclass has to be there before the class that derives from it, which fixes the order.
  // __SystemClass heads both branches but is put only once, since the target knows it by the time
  // the second is needed.
  EXPECT_EQ(target.put, (std::vector<std::string>{
                            "root:__SystemClass", "root:__Provider", "root:__Win32Provider",
                            "root:__ProviderRegistration", "root:__MethodProviderRegistration"}));
  EXPECT_EQ(
      target.Instances("root", "__MethodProviderRegistration")[0].Find("Provider")->AsString(),
      R"(__Win32Provider.Name="P")");

  // A namespace that the compile creates comes with its system classes: none is put into it.
  BareTarget fresh;
  ASSERT_EQ(CompileMofFile(WENDREL_QEVV1_MOF, {}, &fresh, report), kWbemNoError)
      << report.status.message;
  // Two system classes for root and the nine classes of the schema make eleven.
  ASSERT_EQ(fresh.put.size(), 11u);
  EXPECT_EQ(fresh.put[0], "root:__SystemClass");
  EXPECT_EQ(fresh.put[1], "root:__NAMESPACE");
  for (std::size_t i = 2; i < fresh.put.size(); ++i) {
    // A result of 0 means that the entry begins with this namespace, so from the third entry on
    // nothing is put into root.
    EXPECT_EQ(fresh.put[i].find("root\\QEVV1:"), 0u) << fresh.put[i];
    EXPECT_EQ(fresh.put[i].find("__"), std::string::npos) << fresh.put[i];
  }
}

// An instance of __NAMESPACE is described as the namespace it creates. Classes and instances are
// named without their namespace, the instance by its path with the key.
TEST_F(MofTest, DescribeOperation_NamesWhatWasStored) {
  MofCompileReport report;
  ASSERT_EQ(Compile("#pragma namespace(\"root\")\ninstance of __NAMESPACE { Name = \"N\"; };\n"
                    "#pragma namespace(\"root\\\\N\")\nclass K { [key] sint32 ID; };\n"
                    "instance of K { ID = 4; };\n",
                    report),
            kWbemNoError);
  std::vector<std::string> texts;
  for (const MofOperation& op : report.stored) {
    texts.push_back(DescribeOperation(op));
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"namespace root\\N", "class K", "instance K.ID=4"}));
}

TEST_F(MofTest, EmbeddedInstances_NestedTooDeeply_AreRefused) {
  std::string value = "1";
  // Each pass wraps the value in one more instance, so the text ends up with 40 levels. The 1 in
  // the middle is not an object either, but the depth is what has to be reported.
  for (int i = 0; i < 40; ++i) {
    value = "instance of E { Inner = " + value + "; }";
  }
  const std::string mof =
      "class E { object Inner; };\nclass H { [key] sint32 ID; object O; };\n"
      "instance of H { ID = 1; O = " +
      value + "; };\n";
  MofCompileReport report;
  EXPECT_EQ(Compile(mof, report), kWbemFalse);
  EXPECT_EQ(report.status.hRes, kMofInvalidValue);
  EXPECT_NE(report.status.message.find("nested too deeply"), std::string::npos);

  // Two levels are fine and keep their values.
  ASSERT_EQ(
      Compile("class E { object Inner; sint32 N; };\nclass H { [key] sint32 ID; object O; };\n"
              "instance of H { ID = 2; O = instance of E { N = 5; Inner = instance of E { N = 6; "
              "}; }; };\n",
              report),
      kWbemNoError)
      << report.status.message;
  const auto held = target_.Instances("root\\default", "H");
  // One instance only: the refused text with ID = 1 left nothing behind.
  ASSERT_EQ(held.size(), 1u);
  const Value* outer = held[0].Find("O");
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->kind(), Value::Kind::kObject);
  // Refers into the objects owned by held, so held has to stay alive as long as e is used.
  const Instance& e = *outer->AsObject().instance;
  EXPECT_EQ(e.className, "E");
  EXPECT_EQ(e.Find("N")->AsSigned(), 5);
  EXPECT_EQ(e.Find("Inner")->AsObject().instance->Find("N")->AsSigned(), 6);
}

}  // namespace
}  // namespace platform::wmi::lang
