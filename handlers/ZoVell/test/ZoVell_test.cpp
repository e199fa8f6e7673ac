// The test suite configuration handler: its rows, numbering and selection over suite files in a
// machine root of the test's own, its suite commands against a recording stand-in of the test
// manager class, and the program as a COM local server reached through its proxies.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <filesystem>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "CTestSuiteConfig.h"
#include "cclib/IComponentInit.h"
#include "handlers_testing/FakeTestManager.h"
#include "handlers_testing/FakeTestManagerProvider.h"
#include "handlers_testing/HandlerTest.h"
#include "platform/com/localserver.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace {

namespace fs = std::filesystem;
using handlers::testing::FakeTestManager;
using handlers::testing::FakeTestManagerState;
using handlers::testing::HandlerTest;
using platform::com::ComBstr;
using platform::com::ComPtr;

constexpr const char* kTools = R"(<ToolInfos>
  <TestArea TransID="AREA_MEM">
    <ToolInfo Toolname="MemoryTest" TestName="MemTest" Exe="Dravik">
      <Description TransID="DESC_MEM">Tests the memory</Description>
      <CallInfo><Call Level="Global" CmdArgs="-THREADPRIO=0" Mode="0"/>
        <Call Level="Quick" CmdArgs="-DURATION=60"/></CallInfo>
    </ToolInfo>
    <ToolInfo Toolname="Hidden" TestName="HiddenTest">
      <Description TransID="DESC_HIDDEN">Never here</Description>
      <EnvironmentRestrictionInfo>
        <EnvironmentRestriction Released="TRUE">
          <Query Type="REGISTRY" Select="Present" Comparison="eq" Value="1">HKEY_LOCAL_MACHINE\SOFTWARE\ZoVellTest</Query>
        </EnvironmentRestriction>
      </EnvironmentRestrictionInfo>
    </ToolInfo>
  </TestArea>
</ToolInfos>)";

constexpr const char* kLanguages = R"(<Languages>
  <Language lang="DEU"><Text ID="AREA_MEM">Speicher</Text><Text ID="DESC_MEM">Testet den Speicher</Text></Language>
  <Language lang="FRA"><Text ID="AREA_MEM">Mémoire</Text></Language>
</Languages>)";

constexpr const char* kLevel1 = R"(<Suites>
  <TestSuite Name="WinYORB" Type="PARALLEL">
    <Tool Toolname="MemoryTest" Level="Quick" Cycles="2" Selected="True"/>
    <Tool Toolname="Hidden" Level="Quick" Cycles="1" Selected="True"/>
    <Tool Toolname="Unknown" Level="Quick" Selected="False"/>
  </TestSuite>
</Suites>)";

constexpr const char* kLevel2 = R"(<Suites>
  <TestSuite Name="WinYORB" Type="SERIAL">
    <Tool Toolname="MemoryTest" Level="Quick" Cycles="x" Selected="false"/>
  </TestSuite>
</Suites>)";

struct Row {
  ComBstr file, suite, type, tool, level, area, description, lang;
  ULONG cycles = 0;
  VARIANT_BOOL selected = 7;
  ULONG id = 0;
};

// Walks the rows as the subprovider does: numbers them and saves each file. With `skipped`,
// a walk that passed over an unreadable file (S_FALSE) is told there.
std::vector<Row> Enumerate(ITestSuiteConfig* config, bool* skipped = nullptr) {
  std::vector<Row> rows;
  ULONG next_id = 1;
  EXPECT_EQ(config->ResetConfigFileList(), S_OK);
  if (skipped != nullptr)
    *skipped = false;
  for (;;) {
    VARIANT_BOOL more_files = 7;
    const HRESULT next = config->GetNextConfigFile(&more_files);
    if (skipped != nullptr && next == S_FALSE)
      *skipped = true;
    else
      EXPECT_EQ(next, S_OK);
    if (more_files == 0)
      break;
    EXPECT_EQ(more_files, 1);
    EXPECT_EQ(config->ResetToolList(), S_OK);
    for (;;) {
      VARIANT_BOOL more_tools = 7;
      EXPECT_EQ(config->GetNextTool(&more_tools), S_OK);
      if (more_tools == 0)
        break;
      EXPECT_EQ(config->ResetLangData(), S_OK);
      for (;;) {
        Row r;
        VARIANT_BOOL more = 7;
        EXPECT_EQ(config->GetNextLangData(&r.file, &r.suite, &r.type, &r.tool, &r.level, &r.cycles,
                                          &r.selected, &r.area, &r.description, &r.lang, &more),
                  S_OK);
        if (more == 0)
          break;
        r.id = next_id++;
        EXPECT_EQ(config->SetID(r.id, nullptr), S_OK);
        rows.push_back(std::move(r));
      }
    }
    EXPECT_EQ(config->SaveConfigFile(), S_OK);
  }
  return rows;
}

class ZoVellTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    WriteConfig("ToolInfo.xml", kTools);
    WriteConfig("LangInfo.xml", kLanguages);
    WriteConfig("TestSuites/WinYORB_Level1.xml", kLevel1);
    WriteConfig("TestSuites/WinYORB_Level2.xml", kLevel2);
    state_ = std::make_shared<FakeTestManagerState>();
    CTestSuiteConfigShared::SetRunnerFactory([state = state_] {
      return std::make_unique<CCKwo_TestSuite>(std::make_unique<FakeTestManager>(state), 20);
    });
  }
  void TearDown() override {
    config_.Reset();
    CTestSuiteConfigShared::SetRunnerFactory(nullptr);
    HandlerTest::TearDown();
  }

  ComPtr<ITestSuiteConfig> Make() {
    ComPtr<ITestSuiteConfig> config;
    EXPECT_EQ(platform::com::ComObject<CTestSuiteConfig>::Create(IID_PPV_ARGS(&config)), S_OK);
    return config;
  }
  fs::path Working(const char* name) const {
    return machine_root() / "Users" / std::to_string(::geteuid()) / "Wendrel" / "Config" /
           "TestSuites" / name;
  }

  std::shared_ptr<FakeTestManagerState> state_;
  ComPtr<ITestSuiteConfig> config_;
};

// A suite file that cannot be read is passed over and said so; once the installation's file is
// repaired, the next walk reads it.
TEST_F(ZoVellTest, UnreadableSuiteFile_IsToldAndReadAgainOnceRepaired) {
  const std::string text = kLevel1;
  WriteConfig("TestSuites/WinYORB_Level1.xml", text.substr(0, text.size() / 2).c_str());
  config_ = Make();
  bool skipped = false;
  std::vector<Row> rows = Enumerate(config_.Get(), &skipped);
  EXPECT_TRUE(skipped);
  ASSERT_EQ(rows.size(), 3u) << "the other file's rows";
  EXPECT_EQ(rows[0].file.Utf8(), "WinYORB_Level2.xml");
  EXPECT_NE(config_->Start(ComBstr(L"WinYORB_Level1.xml"), ComBstr(L"WinYORB")), S_OK);

  WriteConfig("TestSuites/WinYORB_Level1.xml", kLevel1);
  rows = Enumerate(config_.Get(), &skipped);
  EXPECT_FALSE(skipped);
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[0].file.Utf8(), "WinYORB_Level1.xml");
}

TEST_F(ZoVellTest, Rows_OnePerFileToolAndLanguage_RestrictedToolsLeftOut) {
  config_ = Make();
  std::vector<Row> rows = Enumerate(config_.Get());
  // Level1: MemoryTest (3 languages), Hidden restricted, Unknown (3); Level2: MemoryTest (3).
  ASSERT_EQ(rows.size(), 9u);
  const Row& enu = rows[0];
  EXPECT_EQ(enu.file.Utf8(), "WinYORB_Level1.xml");
  EXPECT_EQ(enu.suite.Utf8(), "WinYORB");
  EXPECT_EQ(enu.type.Utf8(), "PARALLEL");
  EXPECT_EQ(enu.tool.Utf8(), "MemoryTest");
  EXPECT_EQ(enu.level.Utf8(), "Quick");
  EXPECT_EQ(enu.cycles, 2u);
  EXPECT_EQ(enu.selected, 1);
  EXPECT_EQ(enu.area.Utf8(), "AREA_MEM");
  EXPECT_EQ(enu.description.Utf8(), "Tests the memory");
  EXPECT_EQ(enu.lang.Utf8(), "ENU");
  EXPECT_EQ(rows[1].lang.Utf8(), "DEU");
  EXPECT_EQ(rows[1].area.Utf8(), "Speicher");
  EXPECT_EQ(rows[1].description.Utf8(), "Testet den Speicher");
  EXPECT_EQ(rows[2].lang.Utf8(), "FRA");
  EXPECT_EQ(rows[2].area.Utf8(), "Mémoire");
  EXPECT_EQ(rows[2].description.Utf8(), "Tests the memory");
  // A tool missing from the tool information is listed with empty texts.
  EXPECT_EQ(rows[3].tool.Utf8(), "Unknown");
  EXPECT_EQ(rows[3].area.Utf8(), "");
  EXPECT_EQ(rows[3].selected, 0);
  EXPECT_EQ(rows[6].file.Utf8(), "WinYORB_Level2.xml");
  EXPECT_EQ(rows[6].type.Utf8(), "SERIAL");
  EXPECT_EQ(rows[6].cycles, 0u);
  EXPECT_EQ(rows[6].selected, 0);

  // The working copy carries the numbers and the unselected restricted tool; the
  // installation's file is untouched.
  const std::string copy = ReadFile(Working("WinYORB_Level1.xml"));
  for (const char* id : {"\"1\"", "\"2\"", "\"3\"", "\"4\"", "\"5\"", "\"6\""})
    EXPECT_NE(copy.find(std::string("<ID Value=") + id), std::string::npos) << id;
  EXPECT_NE(copy.find("Toolname=\"Hidden\" Level=\"Quick\" Cycles=\"1\" Selected=\"False\""),
            std::string::npos)
      << copy;
  EXPECT_EQ(ReadFile(suite_folder() / "WinYORB_Level1.xml"), kLevel1);
}

TEST_F(ZoVellTest, SecondEnumeration_NumbersAfresh) {
  SetString("SOFTWARE\\ZoVellTest", "Present", "1");
  config_ = Make();
  EXPECT_EQ(Enumerate(config_.Get()).size(), 12u);
  std::vector<Row> again = Enumerate(config_.Get());
  ASSERT_EQ(again.size(), 12u);
  const std::string copy = ReadFile(Working("WinYORB_Level1.xml"));
  std::size_t ids = 0;
  for (std::size_t at = copy.find("<ID "); at != std::string::npos; at = copy.find("<ID ", at + 1))
    ++ids;
  EXPECT_EQ(ids, 9u);  // three tools with three rows each, numbered once
}

TEST_F(ZoVellTest, SelectAndUnselect_ChangeTheWorkingCopy) {
  config_ = Make();
  Enumerate(config_.Get());
  ComBstr level1(L"WinYORB_Level1.xml");
  EXPECT_EQ(config_->Unselect(2, level1), S_OK);
  EXPECT_NE(ReadFile(Working("WinYORB_Level1.xml"))
                .find("Toolname=\"MemoryTest\" Level=\"Quick\" Cycles=\"2\" Selected=\"False\""),
            std::string::npos);
  EXPECT_EQ(config_->Select(5, level1), S_OK);
  EXPECT_NE(ReadFile(Working("WinYORB_Level1.xml"))
                .find("Toolname=\"Unknown\" Level=\"Quick\" "
                      "Selected=\"True\""),
            std::string::npos);
  struct Case {
    ULONG id;
    const wchar_t* file;
    HRESULT answer;
  } const cases[] = {
      {99, L"WinYORB_Level1.xml", zovell::kNotFound},
      {1, L"Missing.xml", zovell::kNotLoadable},
      {1, L"../../../../../Wendrel/Config/TestSuites/WinYORB_Level1.xml", zovell::kNotLoadable},
      {1, L"/etc/passwd", zovell::kNotLoadable},
      {1, L"", zovell::kNotLoadable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::com::Utf8FromBstr(ComBstr(c.file)));
    EXPECT_EQ(config_->Select(c.id, ComBstr(c.file)), c.answer);
    EXPECT_EQ(config_->Unselect(c.id, ComBstr(c.file)), c.answer);
  }
  EXPECT_EQ(ReadFile(suite_folder() / "WinYORB_Level1.xml"), kLevel1);
}

// While it lives, no file of this process grows beyond `bytes`: a write past that fails (EFBIG)
// instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) : old_signal_(std::signal(SIGXFSZ, SIG_IGN)) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit = old_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_signal_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_signal_)(int);
};

// A selection whose save fails is answered with the failure, and the working copy stays as it
// was: a caller told it succeeded would show a selection that the next run does not have.
TEST_F(ZoVellTest, SelectionWhoseSaveFails_AnswersTheFailure) {
  config_ = Make();
  Enumerate(config_.Get());
  ComBstr level1(L"WinYORB_Level1.xml");
  const std::string before = ReadFile(Working("WinYORB_Level1.xml"));
  HRESULT unselected = S_OK, selected = S_OK;
  {
    // The copy, written anew, cannot reach its size.
    FileSizeLimit limit(before.size() / 2);
    unselected = config_->Unselect(2, level1);
    selected = config_->Select(5, level1);
  }
  EXPECT_TRUE(FAILED(unselected)) << std::hex << unselected;
  EXPECT_TRUE(FAILED(selected)) << std::hex << selected;
  EXPECT_EQ(ReadFile(Working("WinYORB_Level1.xml")), before);
  EXPECT_EQ(config_->Unselect(2, level1), S_OK);
}

TEST_F(ZoVellTest, OutOfOrderCalls_AnswerFalseOrTheirCodes) {
  config_ = Make();
  EXPECT_EQ(config_->SetID(1, nullptr), zovell::kNotFound);
  // Nothing loaded, nothing to save: answered as every save is.
  EXPECT_EQ(config_->SaveConfigFile(), S_OK);
  VARIANT_BOOL more = 7;
  EXPECT_EQ(config_->GetNextTool(&more), S_OK);
  EXPECT_EQ(more, 0);
  Row r;
  r.cycles = 42;
  EXPECT_EQ(config_->GetNextLangData(&r.file, &r.suite, &r.type, &r.tool, &r.level, &r.cycles,
                                     &r.selected, &r.area, &r.description, &r.lang, &more),
            S_OK);
  EXPECT_EQ(more, 0);
  EXPECT_EQ(r.cycles, 42u);
  EXPECT_EQ(r.file.Get(), nullptr);
  ASSERT_EQ(config_->ResetConfigFileList(), S_OK);
  ASSERT_EQ(config_->GetNextConfigFile(&more), S_OK);
  ASSERT_EQ(more, 1);
  EXPECT_EQ(config_->SetID(1, nullptr), zovell::kNotLoadable);
}

// A save that fails is traced and answered S_OK, so that the caller keeps the rows it listed;
// the walk goes on to the next file.
TEST_F(ZoVellTest, FailedSave_AnswersOkAndTheWalkGoesOn) {
  config_ = Make();
  VARIANT_BOOL more = 0;
  ASSERT_EQ(config_->ResetConfigFileList(), S_OK);
  ASSERT_EQ(config_->GetNextConfigFile(&more), S_OK);
  ASSERT_EQ(more, 1);
  // The working copy cannot be replaced by a file any more.
  fs::remove(Working("WinYORB_Level1.xml"));
  fs::create_directories(Working("WinYORB_Level1.xml") / "blocked");
  EXPECT_EQ(config_->SaveConfigFile(), S_OK);
  EXPECT_TRUE(fs::is_directory(Working("WinYORB_Level1.xml"))) << "the save did not fail";
  ASSERT_EQ(config_->GetNextConfigFile(&more), S_OK);
  EXPECT_EQ(more, 1) << "the walk ended after the failed save";
  EXPECT_EQ(config_->SaveConfigFile(), S_OK);
}

TEST_F(ZoVellTest, SuiteCommands_RunThroughTheSharedRunner) {
  config_ = Make();
  ComPtr<ITestSuiteConfig> second = Make();
  EXPECT_EQ(CTestSuiteConfigShared::ObjectCount(), 2u);
  ASSERT_EQ(config_->Start(ComBstr(L"WinYORB_Level1.xml"), ComBstr(L"WinYORB")), S_OK);
  ASSERT_EQ(state_->Starts().size(), 2u);
  EXPECT_EQ(state_->Starts()[0].test_name, "Dravik");
  EXPECT_EQ(state_->Starts()[0].command_line, "-THREADPRIO=0 -DURATION=60");
  // The other object sees the same run.
  VARIANT_BOOL running = 7;
  EXPECT_EQ(second->IsRunning(&running), S_OK);
  EXPECT_EQ(running, 1);
  EXPECT_EQ(second->Pause(), S_OK);
  EXPECT_EQ(second->Resume(), S_OK);
  EXPECT_EQ(config_->Stop(), S_OK);
  EXPECT_EQ(config_->IsRunning(&running), S_OK);
  EXPECT_EQ(running, 0);
  EXPECT_EQ(config_->Stop(), zovell::kNotFound);

  struct Case {
    const wchar_t* file;
    const wchar_t* suite;
  } const refused[] = {
      {L"WinYORB_Level2.xml", L"WinYORB"},  // nothing selected
      {L"WinYORB_Level1.xml", L"Other"},
      {L"../TestSuites/WinYORB_Level1.xml", L"WinYORB"},
      {L"Missing.xml", L"WinYORB"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(platform::com::Utf8FromBstr(ComBstr(c.file)));
    EXPECT_EQ(config_->Start(ComBstr(c.file), ComBstr(c.suite)), zovell::kNotFound);
  }
  second.Reset();
  config_.Reset();
  EXPECT_EQ(CTestSuiteConfigShared::ObjectCount(), 0u);
}

// The handler works for whoever calls it: each user's selections and runs go by that user's own
// working copies, which root keeps for the user in "Users/<uid>" (root's, 0700). A row numbered
// by a walk over another user's copies still finds the caller's tool; what another user made
// in the place of that folder is moved aside, never worked in.
TEST_F(ZoVellTest, EachCaller_SelectsAndRunsFromItsOwnCopies) {
  constexpr uid_t kMember = 4242;
  constexpr uid_t kPlanter = 4243;
  auto as = [](uid_t uid) {
    platform::com::CallerIdentity caller;
    caller.uid = uid;
    caller.gid = uid;
    caller.impersonation_level = RPC_C_IMP_LEVEL_IMPERSONATE;
    return caller;
  };
  auto copy_of = [&](uid_t uid) {
    return machine_root() / "Users" / std::to_string(uid) / "Wendrel" / "Config" / "TestSuites" /
           "WinYORB_Level1.xml";
  };
  const std::string unselected =
      "Toolname=\"MemoryTest\" Level=\"Quick\" Cycles=\"2\" Selected=\"False\"";
  // Root's walk numbers root's copies only.
  config_ = Make();
  Enumerate(config_.Get());
  const fs::path planted = machine_root() / "Users" / std::to_string(kPlanter);
  fs::create_directories(machine_root() / "elsewhere");
  fs::create_directories(planted);
  fs::create_directory_symlink(machine_root() / "elsewhere", planted / "Wendrel");
  ASSERT_EQ(::chown(planted.c_str(), kPlanter, kPlanter), 0);
  {
    platform::com::ScopedCallContext call(as(kMember));
    EXPECT_EQ(config_->Unselect(2, ComBstr(L"WinYORB_Level1.xml")), S_OK);
    // Nothing is selected in the member's copies now: the member's start starts nothing.
    EXPECT_EQ(config_->Start(ComBstr(L"WinYORB_Level1.xml"), ComBstr(L"WinYORB")),
              zovell::kNotFound);
  }
  {
    platform::com::ScopedCallContext call(as(kPlanter));
    EXPECT_EQ(config_->Unselect(2, ComBstr(L"WinYORB_Level1.xml")), S_OK);
  }
  EXPECT_NE(ReadFile(copy_of(kMember)).find(unselected), std::string::npos);
  EXPECT_NE(ReadFile(copy_of(kPlanter)).find(unselected), std::string::npos);
  EXPECT_EQ(ReadFile(Working("WinYORB_Level1.xml")).find(unselected), std::string::npos);
  EXPECT_TRUE(fs::is_empty(machine_root() / "elsewhere"));
  for (uid_t uid : {kMember, kPlanter}) {
    struct stat st {};
    ASSERT_EQ(::lstat((machine_root() / "Users" / std::to_string(uid)).c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
  // Root's own start runs root's selection.
  ASSERT_EQ(config_->Start(ComBstr(L"WinYORB_Level1.xml"), ComBstr(L"WinYORB")), S_OK);
  ASSERT_EQ(state_->Starts().size(), 1u);
  EXPECT_EQ(state_->Starts()[0].test_name, "Dravik");
  EXPECT_EQ(config_->Stop(), S_OK);
}

// ---- The program as a local server -------------------------------------------------------------

class ZoVellServerTest : public ZoVellTest {
 protected:
  void SetUp() override {
    ZoVellTest::SetUp();
    ASSERT_TRUE(zovell::RegisterTestSuiteConfigMarshallers());
    platform::com::SetActivationTimeout(15000);
    platform::SpawnOptions options;
    options.program = WENDREL_HELPER_ZOVELL;
    options.argv = {WENDREL_HELPER_ZOVELL, "/RegServer"};
    auto process = platform::Spawn(options);
    ASSERT_TRUE(process);
    ASSERT_TRUE(process->Wait(20000));
    ASSERT_EQ(process->ExitCode().value_or(255), 0u);
    // The handler's own feature list, so that it takes the context it is given.
    const fs::path tables = machine_root() / "DependencyTables";
    SetString("SOFTWARE\\Norvane\\Common", "DependencyTables", tables.string());
    WriteFile(tables / "QEV.Diag_1.00.xml",
              "<features><feature name='QEV.Diag' version='1.00'><context name='Main'>"
              "<assemblyIdentity name='ZoVell' version='*'/></context></feature></features>");
  }
};

TEST_F(ZoVellServerTest, ThroughItsProxies_RowsSelectionContextAndLateBinding) {
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(L"ZoVell.TestSuiteConfig", &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&config_)), S_OK);

  ComPtr<IComponentInit> init;
  ASSERT_EQ(config_.As(&init), S_OK);
  SHORT ok = 0;
  EXPECT_EQ(init->Initialize(ComBstr(L"QEV.Diag"), ComBstr(L"1.00"), ComBstr(L"Main"), &ok), S_OK);
  EXPECT_EQ(ok, 1);

  std::vector<Row> rows = Enumerate(config_.Get());
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[1].description.Utf8(), "Testet den Speicher");
  EXPECT_EQ(config_->Unselect(1, ComBstr(L"WinYORB_Level1.xml")), S_OK);
  EXPECT_NE(ReadFile(Working("WinYORB_Level1.xml")).find("Cycles=\"2\" Selected=\"False\""),
            std::string::npos);
  EXPECT_EQ(config_->Select(1, ComBstr(L"../x.xml")), zovell::kNotLoadable);
  EXPECT_EQ(config_->Start(ComBstr(L"WinYORB_Level2.xml"), ComBstr(L"WinYORB")), zovell::kNotFound);

  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(config_.As(&dispatch), S_OK);
  const wchar_t* name = L"IsRunning";
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(&name), 1, 0, &id), S_OK);
  EXPECT_EQ(id, 15);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  platform::com::ComVariant result;
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  EXPECT_EQ(result.boolVal, 0);
}

}  // namespace

namespace {

// A start that has not answered yet.
constexpr HRESULT kNoAnswer = static_cast<HRESULT>(0x8000000Au);

DWORD FakeValue(const char* name) {
  platform::registry::Key root, key;
  DWORD value = 0;
  platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root);
  if (root.Open(handlers::testing::kFakeTestManagerKey, KEY_READ, key) == ERROR_SUCCESS)
    key.GetDword(name, value);
  return value;
}

// A serial start waits for its first tool, which the service may take long to start. The server
// answers other calls meanwhile: IsRunning comes back while the start is still held.
TEST_F(ZoVellServerTest, SerialStartWaitingForItsFirstTool_IsRunningIsAnsweredMeanwhile) {
  WriteConfig("TestSuites/Serial.xml", R"(<Suites><TestSuite Name="Serial" Type="SERIAL">
    <Tool Toolname="MemoryTest" Level="Quick" Selected="True"/></TestSuite></Suites>)");
  RegisterFakeTestManagerProvider();
  StartWmi();
  SetDword(handlers::testing::kFakeTestManagerKey, "HoldStarts", 1);
  CLSID clsid{};
  ASSERT_EQ(CLSIDFromProgID(L"ZoVell.TestSuiteConfig", &clsid), S_OK);
  ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&config_)), S_OK);

  std::atomic<HRESULT> started{kNoAnswer};
  std::thread starter([&] {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
      return;
    {
      ComPtr<ITestSuiteConfig> other;
      if (SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_PPV_ARGS(&other))))
        started = other->Start(ComBstr(L"Serial.xml"), ComBstr(L"Serial"));
    }
    CoUninitialize();
  });
  // Whatever happens, the start is let go in the end, and the thread with it.
  struct Release {
    std::thread& thread;
    ~Release() {
      SetDword(handlers::testing::kFakeTestManagerKey, "HoldStarts", 0);
      thread.join();
    }
  } release{starter};
  ASSERT_TRUE(WaitFor([] { return FakeValue("HeldStarts") >= 1; }, std::chrono::seconds(30)))
      << "the first tool's start never reached the test manager";
  VARIANT_BOOL running = 7;
  EXPECT_EQ(config_->IsRunning(&running), S_OK);
  EXPECT_EQ(FakeValue("HoldStarts"), 1u) << "IsRunning waited for the start to end";
  EXPECT_EQ(running, 1);
  EXPECT_EQ(started.load(), kNoAnswer);
  SetDword(handlers::testing::kFakeTestManagerKey, "HoldStarts", 0);
  EXPECT_TRUE(WaitFor([&] { return started.load() != kNoAnswer; }, std::chrono::seconds(30)));
  EXPECT_EQ(started.load(), S_OK);
  EXPECT_EQ(config_->Stop(), S_OK);
}

}  // namespace
