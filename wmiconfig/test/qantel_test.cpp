// The utility end to end: the program as a child process against a real wmid in the test's
// machine root, checked through WMI and the registry afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "cclib/CCWMIAccess.h"
#include "platform/child_process.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/test_user.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/token.h"
#include "platform/trust.h"
#include "platform/version.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/errors.h"
#include "trace/CCVeskTrace.h"
#include "platform/wmi_testing.h"
#include "wmiconfig/ExitCodes.h"
#include "wmiconfig/IniFile.h"
#include "wmiconfig/InstanceCells.h"
#include "wmiconfig/Jobs.h"
#include "wmiconfig/TempService.h"

namespace {

namespace fs = std::filesystem;
using platform::com::ComVariant;

constexpr const char* kNamespaceMof =
    "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
    "instance of __Namespace { Name = \"QTest\"; };\n"
    "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QTest\")\n";

class QantelRun : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    platform::wmi::ResetConnections();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  }
  void TearDown() override {
    platform::testing::StopWmid();
    if (com_)
      CoUninitialize();
  }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (machine_root() / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // A MOF of the test namespace with one class in a version and a description.
  std::string VersionedMof(const char* name, const char* version, const char* description) {
    return Write(name, std::string(kNamespaceMof) + "[version(\"" + version +
                           "\"), Description(\"" + description +
                           "\")] class Q_Versioned { [key] string Name; };\n");
  }
  platform::testing::ChildResult Qantel(std::vector<std::string> args) {
    args.insert(args.begin(), WENDREL_HELPER_QANTEL);
    return platform::testing::Run(args);
  }
  // A class qualifier's text, or "<none>" when the class or qualifier is missing.
  std::string ClassQualifier(const char* cls, const char* qualifier) {
    CCWMIAccess access;
    ComVariant value;
    if (FAILED(access.ConnectToNamespace("root\\QTest")) ||
        FAILED(access.GetClassQualifier(cls, qualifier, &value)) ||
        FAILED(value.ChangeType(VT_BSTR)))
      return "<none>";
    return platform::WideToUtf8(platform::com::BstrView(value.bstrVal));
  }
  bool ClassExists(const char* cls) {
    CCWMIAccess access;
    return SUCCEEDED(access.ConnectToNamespace("root\\QTest")) && SUCCEEDED(access.GetObject(cls));
  }
  std::vector<std::string> Names(const char* cls) {
    std::vector<std::string> names;
    for (const auto& row : platform::testing::InstanceRows("root\\QTest", cls))
      names.push_back(row.at("Name"));
    std::sort(names.begin(), names.end());
    return names;
  }

  // Tracing of the program's runs (sub-key "Qantel.exe" or "QantelSvc.exe") into `file`.
  bool EnableTracing(const char* program, DWORD level, const fs::path& file) {
    platform::VersionRecord version;
    if (platform::ReadVersionRecord(WENDREL_HELPER_QANTEL, version) != 0)
      return false;
    char sub_key[128];
    std::snprintf(sub_key, sizeof sub_key, "Software\\Norvane\\Common\\Tracing\\%s\\%u.%2.2u",
                  program, static_cast<unsigned>(version.file_version[0]),
                  static_cast<unsigned>(version.file_version[1]));
    namespace reg = platform::registry;
    reg::Key root, tracing;
    return reg::Key::OpenRoot(reg::Root::LocalMachine, root) == 0 &&
           root.Create(sub_key, KEY_ALL_ACCESS, tracing) == 0 &&
           tracing.SetDword("Trace", 1) == 0 && tracing.SetDword("TraceLevel", level) == 0 &&
           tracing.SetString("TraceFile", file.string()) == 0;
  }
  // A trace file's text (UTF-16LE after its byte order mark) as UTF-8.
  static std::string TraceText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::u16string units;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                            (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return platform::Utf16ToUtf8(units);
  }

  bool com_ = false;
};

TEST_F(QantelRun, CompileWithVersionCheck_CompilesOnlyNewerVersions) {
  ASSERT_EQ(Qantel({"/CF", "/MOF=" + VersionedMof("v110.mof", "1.10", "first")}).exit_code,
            qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "first");

  struct Step {
    const char* version;
    bool force;
    const char* expected;                 // the description afterwards
  } steps[] = {{"1.9", true, "first"},    // older: never compiled, also with /FORCE
               {"1.10", false, "first"},  // same: refused without /FORCE
               {"1.10", true, "forced"},  // same with /FORCE: compiled
               {"1.11", false, "newer"}};
  for (const Step& step : steps) {
    std::string mof =
        VersionedMof("step.mof", step.version,
                     step.expected == std::string("first") ? "changed" : step.expected);
    std::vector<std::string> args = {"/cf", "/mof=" + mof};
    if (step.force)
      args.push_back("/force");
    EXPECT_EQ(Qantel(args).exit_code, qantel::EXITCODE_OK) << step.version;
    EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), step.expected) << step.version;
  }
}

// A file's version is that of its first versioned class: the classes after it are compiled or
// left with it, whatever their own versions.
TEST_F(QantelRun, CompileWithVersionCheck_TheFirstVersionedClassDecides) {
  auto two = [&](const char* first, const char* second, const char* text) {
    return Write("two.mof", std::string(kNamespaceMof) + "[version(\"" + first +
                                "\"), Description(\"" + text +
                                "\")] class Q_First { [key] string Name; };\n"
                                "[version(\"" + second + "\"), Description(\"" + text +
                                "\")] class Q_Second { [key] string Name; };\n");
  };
  ASSERT_EQ(Qantel({"/CF", "/MOF=" + two("2.0", "2.0", "installed")}).exit_code,
            qantel::EXITCODE_OK);
  struct Step {
    const char* first;
    const char* second;
    const char* text;
    const char* expected;  // both descriptions afterwards
  } steps[] = {
      {"3.0", "1.0", "first newer", "first newer"},  // the older second class comes along
      {"1.0", "9.0", "first older", "first newer"},  // the newer second class stays out
  };
  for (const Step& step : steps) {
    EXPECT_EQ(Qantel({"/CF", "/MOF=" + two(step.first, step.second, step.text)}).exit_code,
              qantel::EXITCODE_OK)
        << step.text;
    EXPECT_EQ(ClassQualifier("Q_First", "Description"), step.expected) << step.text;
    EXPECT_EQ(ClassQualifier("Q_Second", "Description"), step.expected) << step.text;
  }
}

// The compile of "/CF" asks for no update mode, also with "/FORCE" (which only lets the same
// version through): a newer version whose class the stored instances would not survive is
// refused as WMI refuses it, and everything stays; one that keeps them is compiled.
TEST_F(QantelRun, CompileWithVersionCheck_OverStoredInstances_KeepsThem) {
  ASSERT_EQ(platform::testing::CompileMof(Write(
                "instances.mof", std::string(kNamespaceMof) +
                                     "[version(\"1.0\"), Description(\"first\")] class "
                                     "Q_Versioned { [key] string Name; };\n"
                                     "instance of Q_Versioned { Name = \"kept\"; };\n")),
            WBEM_S_NO_ERROR);
  struct Step {
    const char* version;
    bool force;
    const char* body;  // the class's body in the newer file
    int code;
    const char* description;  // afterwards
  } steps[] = {
      {"2.0", false, "{ [key] string Name; uint32 Added; }", qantel::EXITCODE_ERR_COMPILE_MOF,
       "first"},
      {"1.0", true, "{ [key] string Name; uint32 Added; }", qantel::EXITCODE_ERR_COMPILE_MOF,
       "first"},
      {"3.0", false, "{ [key] string Name; }", qantel::EXITCODE_OK, "third"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.version);
    std::vector<std::string> args = {
        "/CF", "/MOF=" + Write("newer.mof", std::string(kNamespaceMof) + "[version(\"" +
                                                step.version + "\"), Description(\"" +
                                                (step.code == 0 ? "third" : "changed") +
                                                "\")] class Q_Versioned " + step.body + ";\n")};
    if (step.force)
      args.push_back("/FORCE");
    EXPECT_EQ(Qantel(args).exit_code, step.code);
    EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), step.description);
    EXPECT_EQ(Names("Q_Versioned"), std::vector<std::string>{"kept"});
  }
}

TEST_F(QantelRun, ExitCodes_OfTheReachablePaths) {
  std::string broken =
      Write("broken.mof", std::string(kNamespaceMof) + "class Q_Broken { nosuchtype X; };\n");
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"/CF", "/MOF=" + broken}, qantel::EXITCODE_ERR_COMPILE_MOF},
      {{"/CF", "/MOF=" + (machine_root() / "missing.mof").string()},
       qantel::EXITCODE_ERR_MOF_PARSING_FAILED},
      {{"/CF"}, qantel::EXITCODE_ERR_CMDLINE},
      {{"/FORCE"}, qantel::EXITCODE_ERR_NOTHING_DONE},
      {{"/SQ", "/INI=" + (machine_root() / "missing.ini").string()},
       qantel::EXITCODE_ERR_INIFILE_NOT_FOUND},
      {{"/DD", "/INI=" + (machine_root() / "missing.ini").string()},
       qantel::EXITCODE_ERR_INIFILE_NOT_FOUND},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Qantel(c.args).exit_code, c.code) << ::testing::PrintToString(c.args);

  platform::testing::ChildResult usage = Qantel({"/?"});
  EXPECT_EQ(usage.exit_code, qantel::EXITCODE_OK);
  EXPECT_NE(usage.out.find("  /CF       : Checks version and compiles the MOF file. \r\n"),
            std::string::npos);
  EXPECT_NE(usage.out.find("Qantel Version "), std::string::npos);
}

// The codes that failing jobs trace come with their texts, none as 'unknown', and HRESULTs in
// their 32 bits.
TEST_F(QantelRun, Traces_NameTheCodesOfFailingJobs) {
  const fs::path trace = machine_root() / "q.trc";
  ASSERT_TRUE(EnableTracing("Qantel.exe", 5, trace));
  std::string unknown_type =
      Write("type.mof", std::string(kNamespaceMof) + "class Q_Broken { nosuchtype X; };\n");
  std::string syntax = Write("syntax.mof", std::string(kNamespaceMof) + "class Q_Open { \n");
  ASSERT_EQ(platform::testing::CompileMof(VersionedMof("q.mof", "1.0", "text")), S_OK);
  std::string ini = Write("q.ini", "[Qualifier]\n1=root\\NoSuchNs:Q_Versioned.Description=x\n");
  EXPECT_EQ(Qantel({"/CF", "/MOF=" + unknown_type}).exit_code, qantel::EXITCODE_ERR_COMPILE_MOF);
  EXPECT_EQ(Qantel({"/CF", "/MOF=" + syntax}).exit_code, qantel::EXITCODE_ERR_COMPILE_MOF);
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + ini}).exit_code, qantel::EXITCODE_ERR_SET_QUALIFIER_FAILED);

  std::string text = TraceText(trace);
  for (const char* expected :
       {"compile_status_info.hRes = 80044002 'The MOF text names a type that is not known.'",
        "compile_status_info.hRes = 80044001 'The MOF text has a syntax error.'",
        "ns=root\\NoSuchNs, hr=0x8004100e, The namespace specified could not be found."}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  EXPECT_EQ(text.find("'unknown'"), std::string::npos) << text;
  EXPECT_EQ(text.find("0xffffffff"), std::string::npos) << text;
}

TEST(QantelErrorTexts, CodesOfTheMofCompilerAndWmiHaveTheirTexts) {
  namespace lang = platform::wmi::lang;
  const std::pair<HRESULT, const char*> cases[] = {
      {lang::kMofSyntaxError, "The MOF text has a syntax error."},
      {lang::kMofUnknownType, "The MOF text names a type that is not known."},
      {lang::kMofTypeMismatch, "A value in the MOF text does not match its type."},
      {lang::kMofUndefinedAlias, "The MOF text uses an alias that is not defined."},
      {lang::kMofDuplicate, "The MOF text declares the same name twice."},
      {lang::kMofInvalidPragma, "A pragma in the MOF text is not valid."},
      {lang::kMofInvalidNamespace, "A namespace named in the MOF text is not valid."},
      {lang::kMofIncludeFailed, "A file that the MOF text includes cannot be read."},
      {lang::kMofInvalidFile, "The MOF file cannot be read."},
      {lang::kMofInvalidParameter, "A method parameter in the MOF text is not valid."},
      {lang::kMofUnknownProperty, "The MOF text sets a property that its class does not have."},
      {lang::kMofInvalidValue, "A value in the MOF text is not valid."},
      {lang::kMofInvalidQualifierScope,
       "The MOF text uses a qualifier where its scope does not allow it."},
      {WBEM_E_INVALID_NAMESPACE, "The namespace specified could not be found."},
      {WBEM_E_TRANSPORT_FAILURE, "A networking error occurred, preventing normal operation."},
  };
  for (const auto& [code, text] : cases)
    EXPECT_STREQ(CCVeskTrace::GetErrorText(static_cast<DWORD>(code)), text) << std::hex << code;
}

// UTF-16 text with its byte order mark.
std::string Utf16(const std::string& text, bool big_endian) {
  std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : text) {
    bytes.push_back(big_endian ? '\0' : c);
    bytes.push_back(big_endian ? c : '\0');
  }
  return bytes;
}

// Hostile MOF files, each a test of its own (the largest take half a minute of a busy machine):
// each would replace or delete the installed class if it were taken.
enum class Hostile {
  kFolder,
  kFifo,
  kOversize,
  kUtf16Le,
  kUtf16Be,
  kUnterminated,
  kIncludeLoop,
  kIncludesFanningOut,
  kTokensAlone,
};
struct HostileMofCase {
  const char* what;
  Hostile kind;
  bool compiled = false;  // also given to the compiler itself ("/CM"), which refuses it too
};
void PrintTo(const HostileMofCase& c, std::ostream* os) {
  *os << c.what;
}

class HostileMofFiles : public QantelRun, public ::testing::WithParamInterface<HostileMofCase> {
 protected:
  std::string Make(Hostile kind) {
    std::string replacing = std::string(kNamespaceMof) +
                            "[version(\"9.0\"), Description(\"replaced\")] class Q_Versioned "
                            "{ [key] string Name; };\n";
    switch (kind) {
      case Hostile::kFolder: {
        fs::path folder = machine_root() / "folder.mof";
        fs::create_directories(folder);
        return folder.string();
      }
      case Hostile::kFifo: {
        fs::path fifo = machine_root() / "fifo.mof";
        EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        return fifo.string();
      }
      case Hostile::kOversize: {
        // Larger than any MOF file is read; sparse, so it takes no disk space.
        std::string oversize = Write("oversize.mof", replacing);
        EXPECT_EQ(::truncate(oversize.c_str(), (64 << 20) + 1), 0);
        return oversize;
      }
      case Hostile::kUtf16Le:
        return Write("le.mof", Utf16(replacing, false));
      case Hostile::kUtf16Be:
        return Write("be.mof", Utf16(replacing, true));
      case Hostile::kUnterminated:
        return Write("open.mof", replacing + "class Q_Open { string S = \"open; };\n");
      case Hostile::kIncludeLoop: {
        std::string loop = Write("loop.mof", replacing + "#pragma include(\"loop2.mof\")\n");
        Write("loop2.mof", "#pragma include(\"loop.mof\")\n");
        return loop;
      }
      case Hostile::kIncludesFanningOut:
        // Each level includes the next four times, as deep as the compiler follows: no file
        // twice on one chain, 4^15 reads in all.
        for (int level = 1; level <= 15; ++level) {
          std::string includes;
          for (int i = 0; i < 4 && level < 15; ++i)
            includes += "#pragma include(\"fan" + std::to_string(level + 1) + ".mof\")\n";
          Write("fan" + std::to_string(level) + ".mof", includes);
        }
        return Write("fan.mof", replacing + "#pragma include(\"fan1.mof\")\n");
      case Hostile::kTokensAlone:
        return Write("tokens.mof", replacing + std::string(8 << 20, ';'));
    }
    return {};
  }
};

TEST_P(HostileMofFiles, AreRefusedAndChangeNothing) {
  const HostileMofCase& c = GetParam();
  ASSERT_EQ(platform::testing::CompileMof(VersionedMof("installed.mof", "1.0", "kept")),
            WBEM_S_NO_ERROR);
  const std::string path = Make(c.kind);
  for (const char* action : {"/CF", "/DD"}) {
    platform::testing::ChildResult run = Qantel({action, "/MOF=" + path});
    EXPECT_EQ(run.exit_code, qantel::EXITCODE_ERR_MOF_PARSING_FAILED) << action;
    EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "kept") << action;
  }
  if (c.compiled) {
    namespace reg = platform::registry;
    reg::Key root, listed;
    ASSERT_EQ(reg::Key::OpenRoot(reg::Root::LocalMachine, root), 0);
    ASSERT_EQ(root.Create("SOFTWARE\\QTest\\Hostile", KEY_ALL_ACCESS, listed), 0);
    ASSERT_EQ(listed.SetString("1", path), 0);
    EXPECT_EQ(Qantel({"/CM", "/KEY=SOFTWARE\\QTest\\Hostile"}).exit_code,
              qantel::EXITCODE_ERR_COMPILE_MOF);
    EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "kept");
  }
}

const HostileMofCase kHostileMofCases[] = {
    {"Folder", Hostile::kFolder},
    {"Fifo", Hostile::kFifo},
    {"Oversize", Hostile::kOversize},
    {"Utf16Le", Hostile::kUtf16Le},
    {"Utf16Be", Hostile::kUtf16Be},
    {"Unterminated", Hostile::kUnterminated},
    {"IncludeLoop", Hostile::kIncludeLoop},
    {"IncludesFanningOut", Hostile::kIncludesFanningOut, true},
    {"EightMiBOfTokensAlone", Hostile::kTokensAlone, true},
};
INSTANTIATE_TEST_SUITE_P(QantelRun, HostileMofFiles, ::testing::ValuesIn(kHostileMofCases),
                         [](const ::testing::TestParamInfo<HostileMofCase>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(QantelRun, VersionCheck_ResolvesNamespacesAsTheCompilerDoes) {
  ASSERT_EQ(platform::testing::CompileMof(VersionedMof("installed.mof", "6.0", "six")),
            WBEM_S_NO_ERROR);
  const std::string older =
      "[version(\"1.0\"), Description(\"older\")] class Q_Versioned { [key] string Name; };\n";
  fs::create_directories(machine_root() / "inc");
  Write("inc/older.mof", "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QTest\")\n" + older);
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"relative",
       "#pragma namespace(\"\\\\\\\\.\\\\root\")\n#pragma namespace(\"QTest\")\n" + older},
      {"localhost", "#pragma namespace(\"\\\\\\\\localhost\\\\root\\\\QTest\")\n" + older},
      {"slashes", "#pragma namespace(\"//./root/QTest\")\n" + older},
      {"included", "#pragma include(\"inc/older.mof\")\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Qantel({"/CF", "/MOF=" + Write("older.mof", c.text)}).exit_code, qantel::EXITCODE_OK)
        << c.what;
    EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "six") << c.what;
  }
  // A newer version behind the same pragmas is compiled.
  EXPECT_EQ(Qantel({"/CF", "/MOF=" + Write("newer.mof",
                                           "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
                                           "#pragma namespace(\"QTest\")\n"
                                           "[version(\"7.0\"), Description(\"seven\")] class "
                                           "Q_Versioned { [key] string Name; };\n")})
                .exit_code,
            qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "seven");
}

TEST_F(QantelRun, InstanceLimit_SecondInstanceOfAKindIsRefused) {
  // Started from a test, the program is a normal instance, root or not.
  qantel::InstanceKind kind = qantel::InstanceKind::kNormal;
  const fs::path trace = machine_root() / "limit.trc";
  ASSERT_TRUE(EnableTracing("Qantel.exe", 3, trace));
  {
    qantel::InstanceSlot running;
    ASSERT_TRUE(running.Acquire(kind));
    EXPECT_EQ(Qantel({"/?"}).exit_code, qantel::EXITCODE_ERR_GENERAL_ERROR);
  }
  // The refused run counted the instance that runs beside it, at its start and at its refusal
  // (that one and itself).
  std::string refused = TraceText(trace);
  EXPECT_NE(refused.find("gg_nInst=1, gg_nSystemInst=0"), std::string::npos) << refused;
  EXPECT_NE(refused.find("gg_nInst=2"), std::string::npos) << refused;
  fs::remove(trace);
  EXPECT_EQ(Qantel({"/?"}).exit_code, qantel::EXITCODE_OK);
  // Alone, it counts nobody: the slot of the run before was given back.
  std::string alone = TraceText(trace);
  EXPECT_NE(alone.find("gg_nInst=0, gg_nSystemInst=0"), std::string::npos) << alone;
}

TEST_F(QantelRun, CompileFromRegistry_CompilesListedFilesAndReportsFailure) {
  std::string good = Write("good.mof", std::string(kNamespaceMof) + "class Q_Listed { };\n");
  std::string expand = Write("expand.mof", std::string(kNamespaceMof) + "class Q_Expand { };\n");
  namespace reg = platform::registry;
  reg::Key root, list;
  ASSERT_EQ(reg::Key::OpenRoot(reg::Root::LocalMachine, root), 0);
  ASSERT_EQ(root.Create("SOFTWARE\\QTest\\MOF", KEY_ALL_ACCESS, list), 0);
  ASSERT_EQ(list.SetString("1", (machine_root() / "nowhere.mof").string()), 0);
  ASSERT_EQ(list.SetString("2", good), 0);
  ASSERT_EQ(list.SetString("3", expand, REG_EXPAND_SZ), 0);

  EXPECT_EQ(Qantel({"/CM", "/KEY=SOFTWARE\\QTest\\MOF"}).exit_code,
            qantel::EXITCODE_ERR_COMPILE_MOF);
  EXPECT_TRUE(ClassExists("Q_Listed"));
  EXPECT_FALSE(ClassExists("Q_Expand"));

  // Relative paths name files below the program's current directory, each on its own.
  fs::create_directories(machine_root() / "one");
  fs::create_directories(machine_root() / "two");
  Write("one/a.mof", std::string(kNamespaceMof) + "class Q_One { };\n");
  Write("two/b.mof", std::string(kNamespaceMof) + "class Q_Two { };\n");
  reg::Key relative;
  ASSERT_EQ(root.Create("SOFTWARE\\QTest\\Relative", KEY_ALL_ACCESS, relative), 0);
  ASSERT_EQ(relative.SetString("1", "one/a.mof"), 0);
  ASSERT_EQ(relative.SetString("2", "two/b.mof"), 0);
  EXPECT_EQ(platform::testing::Run(
                {"/bin/sh", "-c", "cd \"$0\" && exec \"$1\" /CM /KEY=SOFTWARE\\\\QTest\\\\Relative",
                 machine_root().string(), WENDREL_HELPER_QANTEL})
                .exit_code,
            qantel::EXITCODE_OK);
  EXPECT_TRUE(ClassExists("Q_One"));
  EXPECT_TRUE(ClassExists("Q_Two"));
  EXPECT_EQ(Qantel({"/CM", "/KEY=SOFTWARE\\QTest\\None"}).exit_code, qantel::EXITCODE_OK);
}

TEST_F(QantelRun, DeleteByMof_DeletesExactlyWhatItDeclares) {
  ASSERT_EQ(platform::testing::CompileMof(
                Write("setup.mof", std::string(kNamespaceMof) +
                                       "class Q_Keep { [key] string Name; };\n"
                                       "class Q_Gone { [key] string Name; };\n"
                                       "class Q_InComment { };\n"
                                       "instance of Q_Keep { Name = \"x//y\\\\z\"; };\n"
                                       "instance of Q_Keep { Name = \"other\"; };\n")),
            WBEM_S_NO_ERROR);
  std::string mof = Write("delete.mof", std::string(kNamespaceMof) +
                                            "// class Q_InComment { };\n"
                                            "/* class Q_Keep { }; */\n"
                                            "class Q_Gone { [key] string Name; };\n"
                                            "instance of Q_Keep { Name = \"x//y\\\\z\"; };\n");
  std::string other = (machine_root() / "other.mof").string();
  ASSERT_TRUE(qantel::WriteAutoRecoverList({mof, other}));

  EXPECT_EQ(Qantel({"/DD", "/MOF=" + mof}).exit_code, qantel::EXITCODE_OK);
  EXPECT_FALSE(ClassExists("Q_Gone"));
  EXPECT_TRUE(ClassExists("Q_InComment"));
  EXPECT_EQ(Names("Q_Keep"), std::vector<std::string>{"other"});
  std::vector<std::string> list;
  long error = 0;
  ASSERT_TRUE(qantel::ReadAutoRecoverList(list, error));
  EXPECT_EQ(list, (std::vector<std::string>{other}));
}

// The deletion takes every entry for a file of the MOF file's name out of the autorecover list,
// whatever its folder and the case of its name; a list that cannot be read stops it with 19.
TEST_F(QantelRun, DeleteByMof_AutorecoverEntriesByFileName) {
  const std::string mof = Write("x.mof", std::string(kNamespaceMof) + "class Q_X { };\n");
  const std::string here = machine_root().string();
  enum class List { kWritten, kNoValue, kNoKey };
  struct Case {
    const char* what;
    List list;
    std::vector<std::string> before;
    int exit_code;
    std::vector<std::string> after;
  } const cases[] = {
      {"names of other folders and case",
       List::kWritten,
       {"C:\\A\\x.mof", "D:\\B\\X.MOF", "C:\\A\\y.mof"},
       qantel::EXITCODE_OK,
       {"C:\\A\\y.mof"}},
      {"paths of this machine",
       List::kWritten,
       {here + "/y.mof", here + "/other/x.mof", mof, here + "/X.Mof", "x.mof", here + "/ax.mof"},
       qantel::EXITCODE_OK,
       {here + "/y.mof", here + "/ax.mof"}},
      {"not listed", List::kWritten, {here + "/y.mof"}, qantel::EXITCODE_OK, {here + "/y.mof"}},
      // The list the last deletion left empty is read as empty again.
      {"the only entry", List::kWritten, {mof}, qantel::EXITCODE_OK, {}},
      {"an empty list", List::kWritten, {}, qantel::EXITCODE_OK, {}},
      {"no list value", List::kNoValue, {}, qantel::EXITCODE_ERR_MOF_PARSING_FAILED, {}},
      {"no list key", List::kNoKey, {}, qantel::EXITCODE_ERR_MOF_PARSING_FAILED, {}},
  };
  namespace reg = platform::registry;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(platform::testing::CompileMof(mof), WBEM_S_NO_ERROR);
    ASSERT_TRUE(qantel::WriteAutoRecoverList(c.before));
    reg::Key machine, cimom;
    ASSERT_EQ(reg::Key::OpenRoot(reg::Root::LocalMachine, machine), ERROR_SUCCESS);
    if (c.list == List::kNoValue) {
      ASSERT_EQ(machine.Open("SOFTWARE\\Microsoft\\WBEM\\CIMOM", KEY_ALL_ACCESS, cimom),
                ERROR_SUCCESS);
      ASSERT_EQ(cimom.DeleteValue(qantel::kAutorecoverValue), ERROR_SUCCESS);
    } else if (c.list == List::kNoKey) {
      ASSERT_EQ(machine.DeleteTree("SOFTWARE\\Microsoft\\WBEM\\CIMOM"), ERROR_SUCCESS);
    }
    EXPECT_EQ(Qantel({"/DD", "/MOF=" + mof}).exit_code, c.exit_code);
    EXPECT_FALSE(ClassExists("Q_X"));
    std::vector<std::string> list;
    long error = 0;
    EXPECT_EQ(qantel::ReadAutoRecoverList(list, error), c.list == List::kWritten);
    EXPECT_EQ(list, c.after);
  }
}

TEST_F(QantelRun, DeleteByMof_DeletesEachKindOfDeclaredInstance) {
  const std::string classes = std::string(kNamespaceMof) +
                              "class QD_Plain { [key] string Name; };\n"
                              "class QD_Default { [key] string Name; [key] uint32 Id = 7; };\n"
                              "[singleton] class QD_Single { string Value; };\n"
                              "class QD_Node { [key] string Name; };\n"
                              "[association] class QD_Link { [key] QD_Node ref Left;"
                              " [key] QD_Node ref Right; };\n";
  const std::string declared =
      "instance of QD_Plain { Name = \"plain\"; };\n"
      "instance of QD_Plain { Name = \"say \\\"hi\\\" C:\\\\x\"; };\n"
      "instance of QD_Default { Name = \"d\"; };\n"
      "instance of QD_Single { Value = \"one\"; };\n"
      "instance of QD_Node as $A { Name = \"a\"; };\n"
      "instance of QD_Node as $B { Name = \"b\"; };\n"
      "instance of QD_Link { Left = $A; Right = $B; };\n";
  ASSERT_EQ(platform::testing::CompileMof(
                Write("setup.mof", classes + declared +
                                       "instance of QD_Plain { Name = \"other\"; };\n"
                                       "instance of QD_Default { Name = \"d\"; Id = 8; };\n")),
            WBEM_S_NO_ERROR);
  std::string mof = Write("instances.mof", std::string(kNamespaceMof) + declared);
  ASSERT_TRUE(qantel::WriteAutoRecoverList({}));  // the list, without the file
  EXPECT_EQ(Qantel({"/DD", "/MOF=" + mof}).exit_code, qantel::EXITCODE_OK);
  struct Case {
    const char* cls;
    std::size_t left;
  } cases[] = {
      {"QD_Plain", 1}, {"QD_Default", 1}, {"QD_Single", 0}, {"QD_Node", 0}, {"QD_Link", 0}};
  for (const Case& c : cases)
    EXPECT_EQ(platform::testing::InstanceRows("root\\QTest", c.cls).size(), c.left) << c.cls;
  EXPECT_EQ(Names("QD_Plain"), std::vector<std::string>{"other"});
  EXPECT_TRUE(ClassExists("QD_Link"));
}

TEST_F(QantelRun, DeleteByMof_TheProjectSchemaLeavesNoProviderRegistrations) {
  // A copy, so that the autorecover list names a file of the test's own.
  fs::path mof = machine_root() / "QEVV1.mof";
  fs::copy_file(QANTEL_QEVV1_MOF, mof);
  ASSERT_EQ(Qantel({"/CF", "/MOF=" + mof.string()}).exit_code, qantel::EXITCODE_OK);
  ASSERT_FALSE(platform::testing::InstanceRows("root\\QEVV1", "__Win32Provider").empty());
  EXPECT_EQ(Qantel({"/DD", "/MOF=" + mof.string()}).exit_code, qantel::EXITCODE_OK);
  for (const char* cls :
       {"__Win32Provider", "__InstanceProviderRegistration", "__MethodProviderRegistration"})
    EXPECT_TRUE(platform::testing::InstanceRows("root\\QEVV1", cls).empty()) << cls;
}

TEST_F(QantelRun, DeleteByIni_ByReferenceAndNamespacesWithAndWithoutForce) {
  ASSERT_EQ(platform::testing::CompileMof(
                Write("setup.mof", std::string(kNamespaceMof) +
                                       "class QD_Node { [key] string Name; };\n"
                                       "[association] class QD_Link { [key] QD_Node ref Left;"
                                       " [key] QD_Node ref Right; };\n"
                                       "instance of QD_Node as $A { Name = \"a\"; };\n"
                                       "instance of QD_Node as $B { Name = \"b\"; };\n"
                                       "instance of QD_Link { Left = $A; Right = $B; };\n"
                                       "instance of __Namespace { Name = \"Full\"; };\n"
                                       "#pragma namespace(\"Full\")\n"
                                       "class QD_Inside { };\n")),
            WBEM_S_NO_ERROR);
  std::string ini = Write("ref.ini",
                          "[Namespaces]\nA=root\\QTest\n"
                          "[DeleteInstancesByRef]\nQD_Link=Left\n"
                          "[DeleteNamespace]\nA=root\\QTest\\Full\nB=root\\QTest\\Gone\n");
  // Without /FORCE a namespace with classes of its own stays.
  EXPECT_EQ(Qantel({"/DD", "/INI=" + ini}).exit_code, qantel::EXITCODE_ERR_DELETE_INCOMPLETE);
  EXPECT_EQ(Names("QD_Node"), std::vector<std::string>{"b"});
  CCWMIAccess full;
  EXPECT_EQ(full.ConnectToNamespace("root\\QTest\\Full"), S_OK);
  // With it the namespace goes; a namespace already gone counts as done.
  EXPECT_EQ(Qantel({"/DD", "/INI=" + ini, "/FORCE"}).exit_code, qantel::EXITCODE_OK);
  CCWMIAccess gone;
  EXPECT_EQ(gone.ConnectToNamespace("root\\QTest\\Full"), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(Qantel({"/DD", "/INI=" + ini, "/FORCE"}).exit_code, qantel::EXITCODE_OK);
}

TEST_F(QantelRun, DeleteAndSetQualifiers_ReportWhatCouldNotBeDone) {
  fs::create_directories(machine_root() / "folder.ini");
  std::string folder = (machine_root() / "folder.ini").string();
  EXPECT_EQ(Qantel({"/DD", "/INI=" + folder}).exit_code, qantel::EXITCODE_ERR_INIFILE_NOT_FOUND);
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + folder}).exit_code, qantel::EXITCODE_ERR_INIFILE_NOT_FOUND);
  // The WMI service cannot be reached at all.
  std::string ini = Write("d.ini", "[Namespaces]\nA=root\\QTest\n[DeleteClasses]\nA=Q_Class\n");
  ::setenv("WENDREL_WMID", "/nonexistent/wmid", 1);
  int code = Qantel({"/DD", "/INI=" + ini}).exit_code;
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  EXPECT_EQ(code, qantel::EXITCODE_ERR_WMI_CONNECT);
}

TEST_F(QantelRun, DeleteByIni_DeletesTheListedInstancesClassesAndNamespaces) {
  ASSERT_EQ(platform::testing::CompileMof(
                Write("setup.mof", std::string(kNamespaceMof) +
                                       "class Q_Item { [key] string Name; };\n"
                                       "class Q_Class { };\n"
                                       "class Q_Stays { };\n"
                                       "instance of Q_Item { Name = \"one\"; };\n"
                                       "instance of Q_Item { Name = \"two\"; };\n"
                                       "instance of __Namespace { Name = \"Sub\"; };\n")),
            WBEM_S_NO_ERROR);
  std::string ini = Write("delete.ini",
                          "[Namespaces]\nA=root\\QTest\nB=root\\NoSuch\n"
                          "[DeleteInstances]\nA=Q_Item.Name=\"one\"\n"
                          "[DeleteClasses]\nA=Q_Class\n"
                          "[DeleteNamespace]\nA=\\\\.\\root\\QTest\\Sub\n");
  EXPECT_EQ(Qantel({"/DD", "/INI=" + ini}).exit_code, qantel::EXITCODE_OK);
  EXPECT_EQ(Names("Q_Item"), std::vector<std::string>{"two"});
  EXPECT_FALSE(ClassExists("Q_Class"));
  EXPECT_TRUE(ClassExists("Q_Stays"));
  CCWMIAccess sub;
  EXPECT_EQ(sub.ConnectToNamespace("root\\QTest\\Sub"), WBEM_E_INVALID_NAMESPACE);
}

TEST_F(QantelRun, SetQualifiers_SetsValuesAndWritesTheBackup) {
  ASSERT_EQ(platform::testing::CompileMof(VersionedMof("q.mof", "1.0", "old text")),
            WBEM_S_NO_ERROR);
  std::string ini = Write("q.ini",
                          "[Qualifier]\n1=root\\QTest:Q_Versioned.Description=\"new=text\"\n"
                          "3=root\\QTest:Q_Versioned.version=9.9\n");
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + ini, "/BACKUP"}).exit_code, qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "new=text");
  EXPECT_EQ(ClassQualifier("Q_Versioned", "version"), "1.0");
  std::ifstream backup(machine_root() / "q_backup.ini");
  std::string text((std::istreambuf_iterator<char>(backup)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("1=root\\QTest:Q_Versioned.Description=\"old text\""), std::string::npos)
      << text;

  std::string failing = Write("f.ini", "[Qualifier]\n1=root\\QTest:Q_Versioned.NoSuch=1\n");
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + failing}).exit_code,
            qantel::EXITCODE_ERR_SET_QUALIFIER_FAILED);
}

TEST_F(QantelRun, SetQualifiers_BackupAndRestoreGiveBackTheSameValuesAndFlavors) {
  ASSERT_EQ(platform::testing::CompileMof(Write(
                "qs.mof",
                std::string(kNamespaceMof) +
                    "[Description(\"say \\\"hi\\\"\"): ToSubclass ToInstance,"
                    " Note(\"line1\\nline2\"): ToSubclass, Where(\"C:\\\\dir\\\\\"): Restricted]\n"
                    "class QS_BaseA { [key] string Name; };\n"
                    "class QS_Sub : QS_BaseA { };\n")),
            WBEM_S_NO_ERROR);
  const std::string described = "say \"hi\"";
  const std::string noted = "line1\nline2";
  const std::string where = "C:\\dir\\";
  ASSERT_EQ(ClassQualifier("QS_Sub", "Description"), described);
  ASSERT_EQ(ClassQualifier("QS_Sub", "Where"), "<none>");
  std::string ini = Write("qs.ini",
                          "[Qualifier]\n"
                          "1=root\\QTest:QS_BaseA.Description=\"plain\"\n"
                          "2=root\\QTest:QS_BaseA.Note=one line\n"
                          "3=root\\QTest:QS_BaseA.Where=\"back\\\\slash \\\"quoted\\\"\"\n");
  ASSERT_EQ(Qantel({"/SQ", "/INI=" + ini, "/BACKUP"}).exit_code, qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("QS_BaseA", "Description"), "plain");
  EXPECT_EQ(ClassQualifier("QS_Sub", "Description"), "plain");  // still propagates
  EXPECT_EQ(ClassQualifier("QS_Sub", "Note"), "one line");
  EXPECT_EQ(ClassQualifier("QS_BaseA", "Where"), "back\\slash \"quoted\"");
  EXPECT_EQ(ClassQualifier("QS_Sub", "Where"), "<none>");  // did not propagate, still does not

  // The backup restores the very bytes, flavors included.
  std::string backup = (machine_root() / "qs_backup.ini").string();
  ASSERT_EQ(Qantel({"/SQ", "/INI=" + backup}).exit_code, qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("QS_BaseA", "Description"), described);
  EXPECT_EQ(ClassQualifier("QS_Sub", "Description"), described);
  EXPECT_EQ(ClassQualifier("QS_BaseA", "Note"), noted);
  EXPECT_EQ(ClassQualifier("QS_Sub", "Note"), noted);
  EXPECT_EQ(ClassQualifier("QS_BaseA", "Where"), where);

  // A backup that cannot be written: nothing changes.
  std::string blocked = Write("blocked.ini", "[Qualifier]\n1=root\\QTest:QS_BaseA.Note=changed\n");
  fs::create_directories(machine_root() / "blocked_backup.ini");
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + blocked, "/BACKUP"}).exit_code,
            qantel::EXITCODE_ERR_INIFILE_NOT_FOUND);
  EXPECT_EQ(ClassQualifier("QS_BaseA", "Note"), noted);
}

// The backup's name and its refusals: an INI file named ".ini" backs up into "_backup.ini"; a
// backup path too long to be made, and a backup folder of another user's, are refused with 3,
// nothing changes, and the trace says why.
TEST_F(QantelRun, SetQualifiers_BackupNamesAndTheirRefusals) {
  ASSERT_EQ(platform::testing::CompileMof(VersionedMof("b.mof", "1.0", "old")), WBEM_S_NO_ERROR);
  const std::string line = "[Qualifier]\n1=root\\QTest:Q_Versioned.Description=new\n";
  const fs::path trace = machine_root() / "b.trc";
  ASSERT_TRUE(EnableTracing("Qantel.exe", 1, trace));

  const std::string dot = Write(".ini", line);
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + dot, "/BACKUP"}).exit_code, qantel::EXITCODE_OK);
  EXPECT_TRUE(fs::is_regular_file(machine_root() / "_backup.ini"));
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "new");
  ASSERT_EQ(platform::testing::CompileMof(VersionedMof("b.mof", "1.0", "old")), WBEM_S_NO_ERROR);

  // An INI path that fits, whose backup path would not.
  fs::path deep = machine_root();
  while (deep.string().size() < 240)
    deep /= std::string(std::min<std::size_t>(60, 240 - deep.string().size()), 'd');
  fs::create_directories(deep);
  std::string name(258 - deep.string().size() - 1 - 4, 'n');
  const fs::path long_ini = deep / (name + ".ini");
  ASSERT_LT(long_ini.string().size(), 260u);
  std::ofstream(long_ini) << line;
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + long_ini.string(), "/BACKUP"}).exit_code,
            qantel::EXITCODE_ERR_INIFILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(deep / (name + "_backup.ini")));
  EXPECT_FALSE(fs::exists(deep / (name + "_bac")));

  const fs::path theirs = machine_root() / "theirs";
  fs::create_directories(theirs);
  std::ofstream(theirs / "q.ini") << line;
  ASSERT_EQ(::chown(theirs.c_str(), 54321, 54321), 0);
  EXPECT_EQ(Qantel({"/SQ", "/INI=" + (theirs / "q.ini").string(), "/BACKUP"}).exit_code,
            qantel::EXITCODE_ERR_INIFILE_NOT_FOUND);
  EXPECT_FALSE(fs::exists(theirs / "q_backup.ini"));
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "old");

  // Each refusal in the trace with its cause: the limit, the folder and its owner.
  const std::string text = TraceText(trace);
  EXPECT_NE(text.find("limit=259"), std::string::npos) << text;
  EXPECT_NE(text.find(theirs.string() + " belongs to uid 54321"), std::string::npos) << text;
}

// Backups where others may plant names, values a backup cannot hold and lines that cannot be
// read: nothing is written through a name found in the backup's place, and nothing changes
// that could not be restored.
TEST_F(QantelRun, SetQualifiers_HostileBackupsAndLinesChangeNothing) {
  platform::testing::ScopedTestUser user({}, "qantel");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  const std::string too_long(qantel::CIniFile::kValueLimit, 'x');
  const std::string setup = Write(
      "qh.mof", std::string(kNamespaceMof) +
                    "[Description(\"old\")] class QH_Plain { [key] string Name; };\n"
                    "[Description(\"" + too_long + "\")] class QH_Long { [key] string Name; };\n");
  // A folder like /tmp that the other user may write to, and a file only root may read.
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  const fs::path shared = machine_root() / "shared";
  fs::create_directories(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const fs::path secret = machine_root() / "secret.txt";
  std::ofstream(secret) << "root only\n";
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  auto plant = [&](const std::function<int()>& make) { return user.RunAs(make); };
  const std::string plain = "1=root\\QTest:QH_Plain.Description=";
  struct Case {
    const char* what;
    std::string name;  // the INI file in the shared folder
    std::string text;
    std::function<int(const fs::path& backup)> prepare;
    int code;
    const char* plain;  // QH_Plain's description afterwards
  } cases[] = {
      {"a link to root's file in the backup's place", "linked", "[Qualifier]\n" + plain + "new\n",
       [&](const fs::path& backup) {
         return plant([&] { return ::symlink(secret.c_str(), backup.c_str()) == 0 ? 0 : errno; });
       },
       qantel::EXITCODE_OK, "new"},
      {"a fifo in the backup's place", "fifo", "[Qualifier]\n" + plain + "new\n",
       [&](const fs::path& backup) {
         return plant([&] { return ::mkfifo(backup.c_str(), 0666) == 0 ? 0 : errno; });
       },
       qantel::EXITCODE_OK, "new"},
      {"an old value the backup cannot hold", "long",
       "[Qualifier]\n" + plain + "new\n2=root\\QTest:QH_Long.Description=short\n",
       [](const fs::path&) { return 0; }, qantel::EXITCODE_ERR_INIFILE_NOT_FOUND, "new"},
      {"a first line too long to be read", "huge",
       "[Qualifier]\n" + plain + std::string(10 << 20, 'y') + "\n2=" + plain.substr(2) + "new\n",
       [](const fs::path&) { return 0; }, qantel::EXITCODE_ERR_SET_QUALIFIER_FAILED, "old"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(platform::testing::CompileMof(setup), WBEM_S_NO_ERROR) << c.what;
    const fs::path ini = shared / (std::string(c.name) + ".ini");
    const fs::path backup = shared / (std::string(c.name) + "_backup.ini");
    std::ofstream(ini, std::ios::binary) << c.text;
    ASSERT_EQ(c.prepare(backup), 0) << c.what;
    EXPECT_EQ(Qantel({"/SQ", "/INI=" + ini.string(), "/BACKUP"}).exit_code, c.code) << c.what;
    EXPECT_EQ(ClassQualifier("QH_Plain", "Description"), c.plain) << c.what;
    EXPECT_TRUE(ClassQualifier("QH_Long", "Description") == too_long) << c.what;
    std::ifstream in(secret);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()),
              "root only\n")
        << c.what;
    EXPECT_EQ(fs::status(secret).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << c.what;
    // What was backed up is a regular file of its own, and restores what was there.
    if (std::string(c.plain) == "new") {
      EXPECT_EQ(fs::symlink_status(backup).type(), fs::file_type::regular) << c.what;
      EXPECT_EQ(Qantel({"/SQ", "/INI=" + backup.string()}).exit_code, qantel::EXITCODE_OK)
          << c.what;
      EXPECT_EQ(ClassQualifier("QH_Plain", "Description"), "old") << c.what;
    }
  }
}

// A folder on the way to the backup's (the backup's own, or one above it) exchanged, again and
// again, with a link to a folder only root may enter that holds a "d" of its own, while root
// backs up: a folder that the user can change stops root's walk, so nothing ever reaches root's
// folder or the user's, and no temporary file is left in either. A bounded number of rounds.
TEST_F(QantelRun, SetQualifiers_BackupFolderSwappedForALink_WritesOnlyWhereItWasOpened) {
  platform::testing::ScopedTestUser user({}, "qantel");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  ASSERT_EQ(platform::testing::CompileMof(Write(
                "qr.mof", std::string(kNamespaceMof) +
                              "[Description(\"old\")] class QR_Plain { [key] string Name; };\n")),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  const fs::path secret = machine_root() / "secret";
  fs::create_directories(secret / "d");
  ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
  // What lies in a folder, for the messages: its entries' names.
  auto entries = [](const fs::path& folder) {
    std::string names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
      names += entry.path().filename().string() + " ";
    return names;
  };
  struct Case {
    const char* what;
    const char* swapped;  // the name in the user's folder that is exchanged with the link
    bool users_folder;    // the INI's folder belongs to the user (else to root)
    int rounds;
  } cases[] = {
      // Before the folder was held by its descriptor, about a quarter of the rounds reached
      // root's folder; before every folder on the way was checked, about one in seven.
      {"root's folder inside the user's", "d", false, 16},
      {"the user's own folder", "d", true, 4},
      {"root's folder below the user's, the one above it exchanged", "x", false, 100},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path r = machine_root() / ("race" + std::to_string(n++));
    const bool above = std::string(c.swapped) == "x";
    const fs::path swapped = r / c.swapped;
    const fs::path d = above ? r / "x" / "d" : r / "d";
    fs::create_directories(d);
    std::ofstream(d / "sq.ini") << "[Qualifier]\n1=root\\QTest:QR_Plain.Description=new\n";
    ASSERT_EQ(::chown(r.c_str(), user.uid(), user.gid()), 0);
    if (above) {
      ASSERT_EQ(::chown(swapped.c_str(), user.uid(), user.gid()), 0);
    }
    if (c.users_folder) {
      ASSERT_EQ(::chown(d.c_str(), user.uid(), user.gid()), 0);
      ASSERT_EQ(::chown((d / "sq.ini").c_str(), user.uid(), user.gid()), 0);
    }
    ASSERT_EQ(user.RunAs([&] { return ::symlink(secret.c_str(), (r / "link").c_str()) == 0 ? 0 : 1; }),
              0);
    platform::testing::SwappedByUser swapper(user, swapped, r / "link");
    EXPECT_TRUE(swapper.Started()) << "no exchange seen";
    const std::string ini = (d / "sq.ini").string();
    int written = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (int round = 0; round < c.rounds && std::chrono::steady_clock::now() < until; ++round) {
      if (Qantel({"/SQ", "/INI=" + ini, "/BACKUP"}).exit_code == qantel::EXITCODE_OK)
        ++written;
      EXPECT_EQ(entries(secret / "d"), "") << "round " << round;
    }
    EXPECT_TRUE(swapper.Stop()) << "the user's exchanges did not run";
    EXPECT_EQ(written, 0);
    // Whichever name the folder has now: no temporary file and no backup was left in it.
    const fs::path folder =
        fs::symlink_status(swapped).type() == fs::file_type::directory ? swapped : r / "link";
    EXPECT_EQ(entries(above ? folder / "d" : folder), "sq.ini ");
  }
}

// Whether the service "Qantel" is registered.
bool ServiceRegistered() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return true;
  SC_HANDLE service =
      OpenServiceA(manager, qantel::CCTempService::kServiceName, SERVICE_QUERY_STATUS);
  bool registered = service != nullptr || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST;
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return registered;
}

// A service "Qantel" left over from an interrupted run, with a program that does not exist.
void LeaveStaleService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  SC_HANDLE stale =
      CreateServiceA(manager, "Qantel", "Qantel", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/nonexistent/Qantel", nullptr,
                     nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(stale, nullptr);
  CloseServiceHandle(stale);
  CloseServiceHandle(manager);
}

TEST_F(QantelRun, System_RunsTheJobInTheTemporaryServiceAndGivesItsCode) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the temporary service runs as root";
  if (!platform::WritableOnlyBy(WENDREL_HELPER_QANTEL, 0))
    GTEST_SKIP() << "the build tree can be changed by others; the service would refuse it";
  ASSERT_NO_FATAL_FAILURE(LeaveStaleService());
  // Tracing on for the service's own sub-key only: its trace file shows where the job ran.
  const fs::path status = machine_root() / "svc.trc";
  ASSERT_TRUE(EnableTracing("QantelSvc.exe", 3, status));

  // The job runs in the service; its code comes back, the service goes.
  std::string broken =
      Write("broken.mof", std::string(kNamespaceMof) + "class Q_Broken { nosuchtype X; };\n");
  EXPECT_EQ(Qantel({"/CF", "/MOF=" + broken, "/SYSTEM"}).exit_code,
            qantel::EXITCODE_ERR_COMPILE_MOF);
  EXPECT_TRUE(fs::exists(status)) << "the job did not run in the service";
  EXPECT_FALSE(ServiceRegistered());
  fs::remove(status);
  EXPECT_EQ(
      Qantel({"/CF", "/MOF=" + VersionedMof("sys.mof", "2.0", "system"), "/SYSTEM"}).exit_code,
      qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "system");
  EXPECT_TRUE(fs::exists(status));
  EXPECT_FALSE(ServiceRegistered());
}

// Whether the trace text holds a line of CCTempService::`method` of the kind `kind`.
bool Traced(const std::string& text, const std::string& method, const char* kind) {
  const std::regex line("CCTempService\\s+" + method + "\\s+" + kind + "\\b");
  std::istringstream lines(text);
  for (std::string one; std::getline(lines, one);)
    if (std::regex_search(one, line))
      return true;
  return false;
}

// Each step of a run as a service traces its way in and out, in the starting program and in the
// service's own: a run that left a service behind, asked for its state while its job runs.
TEST_F(QantelRun, System_EveryStepTracesItsEnterAndLeave) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the temporary service runs as root";
  if (!platform::WritableOnlyBy(WENDREL_HELPER_QANTEL, 0))
    GTEST_SKIP() << "the build tree can be changed by others; the service would refuse it";
  ASSERT_NO_FATAL_FAILURE(LeaveStaleService());
  const fs::path caller = machine_root() / "caller.trc";
  const fs::path service = machine_root() / "service.trc";
  ASSERT_TRUE(EnableTracing("Qantel.exe", 3, caller));
  ASSERT_TRUE(EnableTracing("QantelSvc.exe", 3, service));
  // A file large enough that its compile outlasts a look at the running service.
  std::string mof = kNamespaceMof;
  for (int i = 0; i < 400; ++i)
    mof += "[version(\"1.0\")] class Q_Many" + std::to_string(i) +
           " { [key] string Name; uint32 A; string B; };\n";
  platform::testing::Child run({WENDREL_HELPER_QANTEL, "/CF", "/MOF=" + Write("many.mof", mof),
                                "/SYSTEM"});
  ASSERT_TRUE(run.started());
  // The control every service takes, even one that accepts none, goes to its handler.
  bool asked = false;
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_NE(manager, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!asked && std::chrono::steady_clock::now() < until) {
    SC_HANDLE svc = OpenServiceA(manager, "Qantel", SERVICE_QUERY_STATUS | SERVICE_INTERROGATE);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (svc != nullptr &&
        QueryServiceStatusEx(svc, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                             sizeof status, &needed) &&
        status.dwCurrentState == SERVICE_RUNNING) {
      SERVICE_STATUS answer{};
      asked = ControlService(svc, SERVICE_CONTROL_INTERROGATE, &answer) != FALSE;
    }
    if (svc != nullptr)
      CloseServiceHandle(svc);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  CloseServiceHandle(manager);
  EXPECT_EQ(run.Wait().exit_code, qantel::EXITCODE_OK);
  EXPECT_TRUE(asked) << "the service was never seen running";
  EXPECT_FALSE(ServiceRegistered());

  const std::string calling = TraceText(caller);
  for (const char* method : {"RunAsService", "StartAsService", "WaitForServiceEnd",
                             "CheckForServiceEnd", "CleanUp", "ServiceDelete"})
    for (const char* kind : {"Enter", "Leave"})
      EXPECT_TRUE(Traced(calling, method, kind)) << method << " " << kind << "\n" << calling;
  const std::string served = TraceText(service);
  for (const char* method : {"RegisterDispatcher", "ServiceMain", "Handler"})
    for (const char* kind : {"Enter", "Leave"})
      EXPECT_TRUE(Traced(served, method, kind)) << method << " " << kind << "\n" << served;
}

// The wait for the job is bounded: a service that does not stop ends the wait at the bound, not
// when its job would end. Here a service that runs until it is told to stop.
TEST_F(QantelRun, WaitForServiceEnd_EndsAtItsBoundWhileTheServiceRuns) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "services run as root";
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(manager, nullptr);
  const std::string image = std::string(WENDREL_HELPER_SCM_TEST_SERVICE);
  SC_HANDLE service = CreateServiceA(manager, "QantelWaitProbe", "QantelWaitProbe",
                                     SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, image.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr) << GetLastError();
  ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
  SERVICE_STATUS_PROCESS status{};
  constexpr DWORD kBoundMs = 600;
  const auto start = std::chrono::steady_clock::now();
  const bool ended = qantel::CCTempService::WaitForServiceEnd(service, &status, kBoundMs);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(ended);
  EXPECT_GE(waited, std::chrono::milliseconds(kBoundMs));
  EXPECT_NE(status.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  // The service is stopped and deleted again; now the wait sees it stopped.
  SERVICE_STATUS stop{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &stop)) << GetLastError();
  EXPECT_TRUE(qantel::CCTempService::WaitForServiceEnd(service, &status, 60000));
  EXPECT_TRUE(DeleteService(service));
  CloseServiceHandle(service);
  CloseServiceHandle(manager);
}

// A deletion waits before each of its looks: the manager is given its time before the service is
// found gone, also when the service went at once.
TEST_F(QantelRun, ServiceDelete_WaitsBeforeItLooksAgain) {
  ASSERT_NO_FATAL_FAILURE(LeaveStaleService());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(qantel::CCTempService::ServiceDelete());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
  EXPECT_FALSE(ServiceRegistered());
}

TEST_F(QantelRun, System_AServiceThatCannotStartIsDeletedAgain) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the temporary service runs as root";
  if (!platform::WritableOnlyBy(WENDREL_HELPER_QANTEL, 0))
    GTEST_SKIP() << "the build tree can be changed by others; the service would refuse it";
  // With the LocalSystem slot held here, the service's program ends before it reports itself
  // running: its start fails.
  qantel::InstanceSlot held;
  ASSERT_TRUE(held.Acquire(qantel::InstanceKind::kLocalSystem));
  EXPECT_EQ(
      Qantel({"/CF", "/MOF=" + VersionedMof("sys.mof", "2.0", "system"), "/SYSTEM"}).exit_code,
      qantel::EXITCODE_ERR_GENERAL_ERROR);
  EXPECT_FALSE(ClassExists("Q_Versioned"));
  EXPECT_FALSE(ServiceRegistered());
}

TEST_F(QantelRun, System_RefusesAProgramFileOthersCanChange) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "the temporary service runs as root";
  // A copy of the program in a folder everyone may write to.
  fs::path open = machine_root() / "open";
  fs::create_directories(open);
  fs::copy_file(WENDREL_HELPER_QANTEL, open / "Qantel");
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  platform::testing::ChildResult run =
      platform::testing::Run({(open / "Qantel").string(), "/CF",
                              "/MOF=" + VersionedMof("o.mof", "3.0", "copy"), "/SYSTEM"});
  EXPECT_EQ(run.exit_code, qantel::EXITCODE_ERR_GENERAL_ERROR);
  EXPECT_FALSE(ClassExists("Q_Versioned"));
  EXPECT_FALSE(ServiceRegistered());
}

TEST_F(QantelRun, AnotherUser_IsRefusedTheJobsAndCannotBlockRoot) {
  platform::testing::ScopedTestUser user({}, "qantel");
  if (!user.valid())
    GTEST_SKIP() << "no second local user: " << user.why();
  // A fresh machine root that the user may pass through: nothing of the utility exists yet.
  ASSERT_EQ(::chmod(machine_root().c_str(), 0711), 0);
  std::string mof = VersionedMof("u.mof", "4.0", "user");
  ::chmod(mof.c_str(), 0644);
  auto as_user = [&](std::vector<std::string> args) {
    return user.RunAs([&] {
      args.insert(args.begin(), WENDREL_HELPER_QANTEL);
      return platform::testing::Run(args).exit_code;
    });
  };
  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"/?"}, qantel::EXITCODE_OK},
      {{"/CF", "/MOF=" + mof}, qantel::EXITCODE_ERR_OPERATION_REQUIRES_ELEVATION},
      {{"/CF", "/MOF=" + mof, "/SYSTEM"}, qantel::EXITCODE_ERR_ACCESS_DENIED},
      // "/SYSTEM" is asked of the service whatever the action: the caller is refused first.
      {{"/?", "/SYSTEM"}, qantel::EXITCODE_ERR_ACCESS_DENIED},
  };
  for (const Case& c : cases)
    EXPECT_EQ(as_user(c.args), c.code) << ::testing::PrintToString(c.args);
  EXPECT_FALSE(ClassExists("Q_Versioned"));

  // Root's slots exist now; the user locks whatever of them it can open, and holds on.
  ASSERT_EQ(Qantel({"/?"}).exit_code, qantel::EXITCODE_OK);
  std::vector<fs::path> slots;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(machine_root() / "run", error))
    if (entry.path().filename().string().rfind("Qantel", 0) == 0)
      slots.push_back(entry.path());
  ASSERT_FALSE(slots.empty());
  platform::testing::HeldByUser holder(user, [&] {
    int locked = 0;
    for (const fs::path& slot : slots) {
      int fd = ::open(slot.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ++locked;  // kept open until the holder is released
    }
    return locked;
  });
  EXPECT_EQ(holder.Ready(), 0);
  EXPECT_EQ(Qantel({"/?"}).exit_code, qantel::EXITCODE_OK);
  EXPECT_EQ(Qantel({"/CF", "/MOF=" + mof}).exit_code, qantel::EXITCODE_OK);
  EXPECT_EQ(ClassQualifier("Q_Versioned", "Description"), "user");
  holder.Release();
}

TEST_F(QantelRun, Autorecover_WmidCompilesTheListedFilesAgainAtStart) {
  std::string listed = Write("recover.mof", std::string(kNamespaceMof) +
                                                "#pragma autorecover\n"
                                                "class Q_Recovered { [key] string Name; };\n"
                                                "instance of Q_Recovered { Name = \"kept\"; };\n");
  ASSERT_EQ(Qantel({"/CF", "/MOF=" + listed}).exit_code, qantel::EXITCODE_OK);
  // A listed file in a folder everyone may write to is never compiled by wmid.
  fs::path open = machine_root() / "open";
  fs::create_directories(open);
  std::string foreign = (open / "foreign.mof").string();
  std::ofstream(foreign) << kNamespaceMof << "class Q_Foreign { };\n";
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  std::vector<std::string> list;
  long error = 0;
  ASSERT_TRUE(qantel::ReadAutoRecoverList(list, error));
  ASSERT_EQ(list, std::vector<std::string>{listed});
  ASSERT_TRUE(qantel::WriteAutoRecoverList({listed, foreign}));

  // The class deleted, then a restart; then a fresh repository.
  {
    std::unique_ptr<platform::wmi::Session> session;
    ASSERT_EQ(platform::wmi::Session::Open("root\\QTest", {}, &session), WBEM_S_NO_ERROR);
    ASSERT_EQ(session->DeleteClass("Q_Recovered", 0), WBEM_S_NO_ERROR);
  }
  EXPECT_FALSE(ClassExists("Q_Recovered"));
  for (bool fresh : {false, true}) {
    platform::testing::StopWmid();
    platform::wmi::ResetConnections();
    if (fresh) {
      for (const char* file : {"repository.db", "repository.db-wal", "repository.db-shm"})
        fs::remove(machine_root() / "wmi" / file);
    }
    EXPECT_TRUE(ClassExists("Q_Recovered")) << (fresh ? "fresh" : "after the deletion");
    EXPECT_EQ(Names("Q_Recovered"), std::vector<std::string>{"kept"});
    EXPECT_FALSE(ClassExists("Q_Foreign"));
  }
}

}  // namespace
