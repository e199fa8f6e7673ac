#include "toolclient/CThreadInfo.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/test_user.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "toolclient/InstanceCounter.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"
#include "toolclient/UTCOffset.h"
#include "toolclient_test_support.h"

namespace {

using platform::wmi::Object;
using platform::wmi::Session;
using toolclient::ToolProgram;
using toolclient_test::ToolClientTest;

constexpr DWORD kTestId = 0x0200;
const std::regex kCimDateTime(R"(\d{14}\.000000[+-]\d{3})");

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// One instance as text values by property name; a property without a value reads "".
using Row = std::map<std::string, std::string, platform::wmi::NameLess>;

// A machine root with a real wmid and the schema of root\QEVV1 compiled into it.
class ToolClientThreadInfo : public ToolClientTest {
 protected:
  void SetUp() override {
    ToolClientTest::SetUp();
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    platform::wmi::ResetConnections();
    ASSERT_NO_FATAL_FAILURE(CompileSchema());
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    std::string module = platform::xml::DocumentModulePath();
    ASSERT_FALSE(module.empty());
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(module), S_OK);
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    ToolProgram::Instance().SetTestName("MemTest");
    // The tools share the file: each code belongs to the tool its Detail names.
    toolclient_test::WriteFile(program_folder() / "ExtEcs.xml", R"(<ECS><Details>
      <Detail TestName="HdTest" ToolErrorCode="0x0B07" Code="H07"/>
      <Detail TestName="MemTest" ToolErrorCode="0x0B07" Code="0x0B"/>
      <Detail TestName="MemTest" ToolErrorCode="0x0B08" Code="0x10"/>
      <Detail TestName="MemTest" ToolErrorCode="0x0B09" Code="LONGER_THAN_NINE"/>
      <Detail TestName="HdTest" ToolErrorCode="0x0B0A" Code="H0A"/>
      <Detail ToolErrorCode="0x0B0B" Code="N0B"/>
      <Detail ToolErrorCode="0x0B0C" Code="0x2A"/>
      <Detail TestName="MemTest" ToolErrorCode="0x0B0C" Code="0x0C"/>
      <Detail TestName="HdTest" ToolErrorCode="0x0B0D" Code="H0D"/>
      <Detail ToolErrorCode="0x0B0D" Code="0x0D"/>
      <Detail TestName="EvtTool" Code="E01"/>
      <Detail TestName="EvtTool" ToolErrorCode="0x0B0C" Code="E0C"/>
    </Details></ECS>)");
  }

  void TearDown() override {
    if (com_)
      CoUninitialize();
    // Without our connections wmid has nothing to drain and ends at once.
    platform::wmi::ResetConnections();
    StopWmid();
    platform::wmi::ResetConnections();
    ToolClientTest::TearDown();
  }

  void CompileSchema() {
    std::filesystem::path out = machine_root() / "mofcomp.txt";
    toolclient_test::Child child =
        toolclient_test::StartProgram(WENDREL_HELPER_MOFCOMP, {WENDREL_QEVV1_MOF}, out);
    ASSERT_EQ(toolclient_test::WaitChild(child, 60000), 0) << toolclient_test::ReadFile(out);
  }

  static void StopWmid() {
    std::ifstream file(platform::wmi::protocol::PidPath());
    long pid = 0;
    if (!(file >> pid) || pid <= 0)
      return;
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    // A daemon whose parent does not reap it stays a zombie: it has ended all the same.
    toolclient_test::WaitUntil([pid] { return Gone(static_cast<pid_t>(pid)); }, 15000);
  }

  std::vector<Row> Rows(const char* class_name) {
    std::unique_ptr<Session> session;
    EXPECT_EQ(Session::Open(SINGLE_TEST_NAMESPACE, {}, &session), WBEM_S_NO_ERROR);
    std::vector<Row> rows;
    if (!session)
      return rows;
    std::vector<Object> objects;
    EXPECT_EQ(session->EnumInstances(class_name, 0, &objects), WBEM_S_NO_ERROR);
    for (const Object& object : objects) {
      Row row;
      for (const platform::wmi::PropertyValue& value : object.instance->values)
        row[value.name] = platform::wmi::ValueToText(value.value);
      rows.push_back(std::move(row));
    }
    return rows;
  }

  // Deletes every instance of the run's record classes.
  void ClearRecords() {
    std::unique_ptr<Session> session;
    ASSERT_EQ(Session::Open(SINGLE_TEST_NAMESPACE, {}, &session), WBEM_S_NO_ERROR);
    for (const char* class_name :
         {CLASS_SINGLE_TEST, CLASS_SINGLE_TEST_RESULT, CLASS_SINGLE_TEST_ERROR,
          CLASS_MANAGED_SINGLE_TEST_RESULT, CLASS_MANAGED_SINGLE_TEST_ERROR}) {
      std::vector<Object> objects;
      ASSERT_EQ(session->EnumInstances(class_name, 0, &objects), WBEM_S_NO_ERROR);
      for (const Object& object : objects) {
        ASSERT_EQ(session->DeleteInstance(
                      platform::wmi::RelativePath(*object.classDef, object.instance.get()), 0),
                  WBEM_S_NO_ERROR);
      }
    }
  }

  Row OnlyRow(const char* class_name) {
    std::vector<Row> rows = Rows(class_name);
    EXPECT_EQ(rows.size(), 1u) << class_name;
    return rows.empty() ? Row{} : rows.front();
  }

  Row RowWithId(const char* class_name, DWORD id) {
    for (const Row& row : Rows(class_name)) {
      auto it = row.find("ID");
      if (it != row.end() && it->second == std::to_string(id))
        return row;
    }
    ADD_FAILURE() << class_name << " has no instance " << id;
    return {};
  }

  bool com_ = false;
};

TEST_F(ToolClientThreadInfo, Init_WritesTheRunsThreeInstances) {
  {
    CThreadInfo info(kTestId);
    ASSERT_TRUE(info.Init(100, 7, 3));
    EXPECT_EQ(info.GetResultId(), 0u);  // the first run after a cleanup

    Row single = OnlyRow(CLASS_SINGLE_TEST);
    const std::pair<const char*, const char*> expected[] = {
        {"ID", "512"},          {"TestName", "MemTest"},
        {"MaxProgress", "100"}, {"MaxSubTests", "7"},
        {"MaxRounds", "3"},     {"CurrentProgress", "0"},
        {"CurrentRound", "0"},  {"CurrentSubTest", "0"},
        {"State", "2"},         {"CurrentAction", "initializing"}};
    for (const auto& [name, value] : expected)
      EXPECT_EQ(single[name], value) << name;

    Row result = OnlyRow(CLASS_SINGLE_TEST_RESULT);
    EXPECT_EQ(result["ID"], "0");
    EXPECT_EQ(result["TestName"], "MemTest");
    EXPECT_EQ(result["CommandLine"], toolclient::ProcessCommandLine());
    EXPECT_EQ(result["TestVersion"], WENDREL_PROJECT_VERSION);
    EXPECT_EQ(result["TestResult"], "1");
    EXPECT_TRUE(std::regex_match(result["StartTime"], kCimDateTime)) << result["StartTime"];
    EXPECT_EQ(result["EndTime"], "");

    Row link = OnlyRow(CLASS_MANAGED_SINGLE_TEST_RESULT);
    EXPECT_NE(link["Antecedent"].find("CKwo_SingleTest.ID=512"), std::string::npos)
        << link["Antecedent"];
    EXPECT_NE(link["Dependent"].find("CKwo_SingleTestResult.ID=0"), std::string::npos)
        << link["Dependent"];
    EXPECT_STREQ(info.SingleTest()->GetPath(), link["Antecedent"].c_str());
    EXPECT_STREQ(info.Result()->GetPath(), link["Dependent"].c_str());
  }
  // The end of the record writes the final action and the end time.
  EXPECT_EQ(OnlyRow(CLASS_SINGLE_TEST)["CurrentAction"], "finished (LastAction: initializing)");
  EXPECT_TRUE(std::regex_match(OnlyRow(CLASS_SINGLE_TEST_RESULT)["EndTime"], kCimDateTime));

  platform::registry::Key machine, param;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  ASSERT_EQ(machine.Open(toolclient::kParamKey, KEY_READ, param), ERROR_SUCCESS);
  DWORD next = 0;
  EXPECT_EQ(param.GetDword(toolclient::kResultCounter, next), ERROR_SUCCESS);
  EXPECT_EQ(next, 1u);
}

TEST_F(ToolClientThreadInfo, Progress_RoundsSubtestsAndState) {
  CThreadInfo info(kTestId);
  ASSERT_TRUE(info.Init(10, 4, 2, 1, 2, 1));
  EXPECT_EQ(info.SetMaxima(20, 5, 3), S_OK);  // not written yet
  EXPECT_EQ(OnlyRow(CLASS_SINGLE_TEST)["MaxProgress"], "10");
  EXPECT_EQ(info.SetProgress(6), S_OK);
  EXPECT_EQ(info.SetRound(2, 3, "pattern test"), S_OK);
  EXPECT_EQ(info.SetState(SINGLE_TEST_PAUSED), S_OK);
  Row single = OnlyRow(CLASS_SINGLE_TEST);
  const std::pair<const char*, const char*> expected[] = {
      {"MaxProgress", "20"}, {"MaxSubTests", "5"},
      {"MaxRounds", "3"},    {"CurrentProgress", "6"},
      {"CurrentRound", "2"}, {"CurrentSubTest", "3"},
      {"State", "3"},        {"CurrentAction", "pattern test"}};
  for (const auto& [name, value] : expected)
    EXPECT_EQ(single[name], value) << name;

  // Errors carry the round and subtest current at the report.
  EXPECT_EQ(info.SetSubTest(4, "butterfly"), S_OK);
  EXPECT_EQ(info.ReportError(1, 0x600, "failed"), S_OK);
  Row error = OnlyRow(CLASS_SINGLE_TEST_ERROR);
  EXPECT_EQ(error["Round"], "2");
  EXPECT_EQ(error["SubTest"], "4");
}

TEST_F(ToolClientThreadInfo, Errors_GetTheirExtendedCodes) {
  CThreadInfo info(kTestId);
  ASSERT_TRUE(info.Init(1, 1, 1));
  struct Case {
    DWORD code;
    DWORD sub_code;
    const char* ecs;
    const char* ecs_ext;
  } const cases[] = {
      {0xB07, 2, "0x0B", "178"},     // 0xB2
      {0xB08, 0, "0x10", "255"},     // the value is 0 though the code is not
      {0x999, 20, "GXX", "15"},      // no mapping; the sub code is kept to 15
      {0xB09, 1, "LONGER_TH", "1"},  // the code text keeps 9 characters
      {0xB0A, 0, "GXX", "0"},        // another tool's code
      {0xB0B, 0, "N0B", "0"},        // a Detail without a tool holds for every tool
      {0xB0C, 0, "0x0C", "192"},     // the tool's own entry wins over the one for all
      {0xB0D, 0, "0x0D", "208"},     // another tool's entry leaves the one for all
  };
  DWORD id = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(info.ReportErrorEx(2, c.code, c.sub_code, "code %04X", c.code), S_OK);
    Row error = RowWithId(CLASS_SINGLE_TEST_ERROR, id++);
    EXPECT_EQ(error["ErrorCode"], std::to_string(c.code));
    EXPECT_EQ(error["ECS"], c.ecs) << std::hex << c.code;
    EXPECT_EQ(error["ECSExt"], c.ecs_ext) << std::hex << c.code;
    EXPECT_EQ(error["Severity"], "2");
    EXPECT_TRUE(std::regex_match(error["TimeStamp"], kCimDateTime));
  }
  // A tool whose codes are not its own (event ids) has one entry for every code it has none
  // for; it holds for that tool only.
  ToolProgram::Instance().SetTestName("EvtTool");
  const Case every_code[] = {
      {0x999, 3, "E01", "3"},    // the tool's entry for every code
      {0xB0C, 0, "E0C", "0"},    // its entry for the code comes first
      {0xB0B, 0, "E01", "0"},    // and its own entry for every code before the one for all
      {0x1003F, 0, "E01", "0"},  // codes above 16 bits too
  };
  for (const Case& c : every_code) {
    EXPECT_EQ(info.ReportErrorEx(2, c.code, c.sub_code, "code %04X", c.code), S_OK);
    Row error = RowWithId(CLASS_SINGLE_TEST_ERROR, id++);
    EXPECT_EQ(error["ECS"], c.ecs) << std::hex << c.code;
    EXPECT_EQ(error["ECSExt"], c.ecs_ext) << std::hex << c.code;
  }
  EXPECT_TRUE(info.HasErrors());
  EXPECT_EQ(OnlyRow(CLASS_SINGLE_TEST_RESULT)["TestResult"], "3");
  std::vector<Row> links = Rows(CLASS_MANAGED_SINGLE_TEST_ERROR);
  ASSERT_EQ(links.size(), std::size(cases) + std::size(every_code));
  for (const Row& link : links) {
    EXPECT_EQ(link.at("Antecedent"), info.Result()->GetPath());
    EXPECT_NE(link.at("Dependent").find("CKwo_SingleTestError.ID="), std::string::npos);
  }
}

TEST_F(ToolClientThreadInfo, Texts_AreStoredAsTheyAre) {
  CThreadInfo info(kTestId);
  ASSERT_TRUE(info.Init(1, 1, 1));
  EXPECT_EQ(info.WriteError(0, 1700000000, 0x601, 0, "100% of %s done %n"), S_OK);
  EXPECT_EQ(info.ReportError(0, 0x602, "%s", "50% %d"), S_OK);
  EXPECT_EQ(info.ReportWarning(0x603, "%s", std::string(5000, 'w').c_str()), S_OK);
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 0)["ErrorText"], "100% of %s done %n");
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 0)["TimeStamp"],
            toolclient::CimDateTime(1700000000));
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 1)["ErrorText"], "50% %d");
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 2)["ErrorText"], std::string(4095, 'w'));
}

TEST_F(ToolClientThreadInfo, Warnings_DoNotHideAnEarlierError) {
  struct Case {
    const char* name;
    bool error_first;
    const char* result;
  } const cases[] = {{"warning alone", false, "2"}, {"warning after an error", true, "3"}};
  for (const Case& c : cases) {
    CThreadInfo info(kTestId);
    ASSERT_TRUE(info.Init(1, 1, 1));
    if (c.error_first) {
      EXPECT_EQ(info.ReportError(2, 0xB07, "error"), S_OK);
    }
    EXPECT_EQ(info.ReportWarning(1, 0x600, "wrong Memtest configuration"), S_OK);
    EXPECT_EQ(info.HasErrors() != FALSE, c.error_first) << c.name;
    EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_RESULT, info.GetResultId())["TestResult"], c.result)
        << c.name;
  }
  // A warning has no extended code and the given severity.
  std::vector<Row> errors = Rows(CLASS_SINGLE_TEST_ERROR);
  ASSERT_EQ(errors.size(), 3u);
  Row warning = RowWithId(CLASS_SINGLE_TEST_ERROR, 0);
  EXPECT_EQ(warning["ECS"], "");
  EXPECT_EQ(warning["Severity"], "1");
  CThreadInfo other(kTestId + 1);
  ASSERT_TRUE(other.Init(1, 1, 1));
  EXPECT_EQ(other.ReportWarningCodeFirst(0x605, 0, "code first"), S_OK);
  EXPECT_EQ(other.ReportWarning(0x606, "severity one"), S_OK);
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 3)["Severity"], "0");
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 3)["ErrorCode"], "1541");
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST_ERROR, 4)["Severity"], "1");
}

// A counter that cannot give an id (here a value of another type) gives 0xFFFF: the run's
// result and findings are written under it, each finding in the place of the one before.
TEST_F(ToolClientThreadInfo, NoFreeId_RecordsAreWrittenUnder0xFFFF) {
  struct Case {
    const char* broken;  // the counter that cannot be read
    DWORD result_id;
    std::vector<std::string> error_ids;
  } const cases[] = {
      {toolclient::kErrorCounter, 0, {"65535"}},
      {toolclient::kResultCounter, 0xFFFF, {"0", "1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.broken);
    ClearRecords();
    toolclient_test::SetParamDword(toolclient::kResultCounter, 0);
    toolclient_test::SetParamDword(toolclient::kErrorCounter, 0);
    toolclient_test::SetParamString(c.broken, "broken");
    CThreadInfo info(kTestId);
    ASSERT_TRUE(info.Init(1, 1, 1));
    EXPECT_EQ(info.GetResultId(), c.result_id);
    EXPECT_EQ(info.ReportError(2, 0xB07, "first"), S_OK);
    EXPECT_EQ(info.ReportError(2, 0xB08, "second"), S_OK);
    EXPECT_TRUE(info.HasErrors());
    Row result = OnlyRow(CLASS_SINGLE_TEST_RESULT);
    EXPECT_EQ(result["ID"], std::to_string(c.result_id));
    EXPECT_EQ(result["TestResult"], "3");
    std::vector<std::string> ids;
    std::string last_text;
    for (const Row& row : Rows(CLASS_SINGLE_TEST_ERROR)) {
      ids.push_back(row.at("ID"));
      last_text = row.at("ErrorText");
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.error_ids);
    EXPECT_EQ(last_text, "second");
    // Each finding is tied to the run's result.
    EXPECT_EQ(Rows(CLASS_MANAGED_SINGLE_TEST_ERROR).size(), c.error_ids.size());
    info.Finish();
  }
}

// A run that finds an instance under its id (a recurring client id, or a result id handed out
// again) updates it but writes no final values into it: only an instance the run made is its
// own to finish.
TEST_F(ToolClientThreadInfo, ReusedIds_UpdateTheEarlierInstancesWithoutFinishingThem) {
  {
    CThreadInfo first(kTestId);
    ASSERT_TRUE(first.Init(1, 1, 1));
    EXPECT_EQ(first.SetSubTest(1, "first run"), S_OK);
  }
  {
    CThreadInfo second(kTestId);
    ASSERT_TRUE(second.Init(2, 2, 2));
    EXPECT_EQ(second.GetResultId(), 1u);
    EXPECT_EQ(second.SetSubTest(1, "second run"), S_OK);
  }
  Row single = OnlyRow(CLASS_SINGLE_TEST);
  EXPECT_EQ(single["MaxProgress"], "2");
  EXPECT_EQ(single["CurrentAction"], "second run");
  // Each run made its own result and finished it.
  EXPECT_FALSE(RowWithId(CLASS_SINGLE_TEST_RESULT, 0)["EndTime"].empty());
  EXPECT_FALSE(RowWithId(CLASS_SINGLE_TEST_RESULT, 1)["EndTime"].empty());
  std::vector<Row> links = Rows(CLASS_MANAGED_SINGLE_TEST_RESULT);
  EXPECT_EQ(links.size(), 2u);
  for (const Row& link : links)
    EXPECT_NE(link.at("Antecedent").find("CKwo_SingleTest.ID=512"), std::string::npos);

  // A result id given again (the counter set back while a result of a run that never ended is
  // still there): the new run writes that result's start, but not its end.
  ClearRecords();
  toolclient_test::SetParamDword(toolclient::kResultCounter, 0);
  {
    CThreadInfo unended(kTestId);
    ASSERT_TRUE(unended.Init(1, 1, 1));
    unended.Clear();
  }
  toolclient_test::SetParamDword(toolclient::kResultCounter, 0);
  {
    CThreadInfo again(kTestId + 1);
    ASSERT_TRUE(again.Init(1, 1, 1));
    EXPECT_EQ(again.GetResultId(), 0u);
  }
  Row result = OnlyRow(CLASS_SINGLE_TEST_RESULT);
  EXPECT_TRUE(std::regex_match(result["StartTime"], kCimDateTime)) << result["StartTime"];
  EXPECT_EQ(result["EndTime"], "");
  EXPECT_EQ(RowWithId(CLASS_SINGLE_TEST, kTestId + 1)["CurrentAction"],
            "finished (LastAction: initializing)");
}

// A copy whose workers hand one record on, one worker after the other, each with a record of
// its own under the same id: the last one finishes what the first one made.
TEST_F(ToolClientThreadInfo, FinishFoundInstances_TheLastWorkerOfASharedRecordFinishesIt) {
  toolclient::ToolProfile shared;
  shared.final_action = "stopped ( LastAction: ";
  shared.finish_found_instances = true;
  ToolProgram::Instance().SetProfile(shared);
  {
    CThreadInfo first(kTestId);
    ASSERT_TRUE(first.Init(1, 1, 1));
    first.Clear();  // a first worker that never got to its end
  }
  toolclient_test::SetParamDword(toolclient::kResultCounter, 0);
  {
    CThreadInfo last(kTestId);
    ASSERT_TRUE(last.Init(1, 1, 1));
    EXPECT_EQ(last.GetResultId(), 0u);
    EXPECT_EQ(last.SetSubTest(1, "second row"), S_OK);
  }
  EXPECT_EQ(OnlyRow(CLASS_SINGLE_TEST)["CurrentAction"], "stopped ( LastAction: second row)");
  EXPECT_TRUE(std::regex_match(OnlyRow(CLASS_SINGLE_TEST_RESULT)["EndTime"], kCimDateTime));
}

TEST_F(ToolClientThreadInfo, Readers_WriteNothingIntoFoundInstances) {
  {
    CThreadInfo info(kTestId);
    ASSERT_TRUE(info.Init(5, 1, 1));
    EXPECT_EQ(info.SetSubTest(1, "running"), S_OK);
    CC_KwoSingleTest reader(kTestId);
    EXPECT_FALSE(reader.IsValid());
    EXPECT_EQ(reader.GetMaxProgress(), 5);
    EXPECT_STREQ(reader.GetCurrentAction(), "running");
    EXPECT_EQ(reader.GetState(), SINGLE_TEST_RUNNING);
    EXPECT_STREQ(reader.GetProperty("__CLASS"), "CKwo_SingleTest");
    EXPECT_STREQ(reader.GetProperty("NoSuchProperty"), "");
    info.Clear();  // drops the wrappers without their final writes
  }
  EXPECT_EQ(OnlyRow(CLASS_SINGLE_TEST)["CurrentAction"], "running");
  EXPECT_EQ(OnlyRow(CLASS_SINGLE_TEST_RESULT)["EndTime"], "");
}

TEST_F(ToolClientThreadInfo, GetProperty_TextsPerThread) {
  CThreadInfo info(kTestId);
  ASSERT_TRUE(info.Init(1, 1, 1));
  EXPECT_EQ(info.SetSubTest(1, std::string(300, 'a').c_str()), S_OK);
  CC_KwoSingleTest reader(kTestId);
  LPCSTR action = reader.GetCurrentAction();
  EXPECT_EQ(std::string(action), std::string(255, 'a'));
  std::string other_thread;
  LPCSTR other_buffer = nullptr;
  std::thread([&] {
    CC_KwoSingleTest other(kTestId);
    other_buffer = other.GetProperty("TestName");
    other_thread = other_buffer;
  }).join();
  EXPECT_EQ(other_thread, "MemTest");
  EXPECT_NE(other_buffer, action);
  EXPECT_EQ(std::string(action), std::string(255, 'a'));
  EXPECT_STREQ(reader.GetProperty("MaxProgress"), "1");
  EXPECT_STREQ(reader.GetProperty("__DERIVATION"),
               "CWMIInterface::GetProperty _variant_t.vt not defined!!!");
}

TEST_F(ToolClientThreadInfo, OlderRevision_AlwaysWritesANewInstance) {
  {
    CThreadInfo info(kTestId);
    ASSERT_TRUE(info.Init(1, 1, 1));
    info.Clear();
  }
  toolclient::ToolProfile older;
  older.records = toolclient::RecordRevision::kOlder;
  ToolProgram::Instance().SetProfile(older);
  {
    CC_KwoSingleTest replaced(kTestId);
    EXPECT_TRUE(replaced.IsValid());
  }
  Row single = OnlyRow(CLASS_SINGLE_TEST);
  EXPECT_EQ(single["TestName"], "");
  EXPECT_EQ(single["CurrentAction"], "finished (LastAction: )");
}

TEST_F(ToolClientThreadInfo, NoNamespace_EveryStepFails) {
  std::unique_ptr<Session> root;
  ASSERT_EQ(Session::Open("root", {}, &root), WBEM_S_NO_ERROR);
  ASSERT_EQ(root->DeleteInstance("__NAMESPACE.Name=\"QEVV1\"", 0), WBEM_S_NO_ERROR);
  CThreadInfo info(kTestId);
  EXPECT_FALSE(info.Init(1, 1, 1));
  EXPECT_TRUE(FAILED(info.SetProgress(1)));
  EXPECT_TRUE(FAILED(info.ReportError(1, 0x600, "lost")));
  CC_KwoSingleTest single(kTestId);
  EXPECT_FALSE(single.IsValid());
  EXPECT_TRUE(FAILED(single.GetStatus()));
  EXPECT_TRUE(FAILED(single.SetState(2)));
  EXPECT_TRUE(FAILED(single.Put()));
  EXPECT_STREQ(single.GetPath(), "NULL");
}

// ---- Beside a member of the admin group ----------------------------------------------------

// The machine opened to a test group, as the installation opens it to its admin group, and a
// member of it who stores records of its own with mofcomp.
class ToolClientBesideMember : public ToolClientThreadInfo {
 protected:
  void SetUp() override {
    if (!member_.valid())
      GTEST_SKIP() << "no test group and user here: " << member_.why();
    ASSERT_TRUE(member_.Open(machine_root()));
    ToolClientThreadInfo::SetUp();
  }

  void MemberCompiles(const std::string& instances) {
    EXPECT_EQ(member_.RunOn(WENDREL_HELPER_MOFCOMP, machine_root() / "planted.mof",
                            "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QEVV1\")\n" + instances),
              0)
        << "the member's records were not stored";
  }

  // Who stored the instance of the class with this ID; nothing when there is none.
  std::optional<std::uint32_t> StoredBy(const char* class_name, DWORD id) {
    std::unique_ptr<Session> session;
    EXPECT_EQ(Session::Open(SINGLE_TEST_NAMESPACE, {}, &session), WBEM_S_NO_ERROR);
    Object object;
    const std::string path = std::string(class_name) + ".ID=" + std::to_string(id);
    if (!session || session->GetObject(path, 0, &object) != WBEM_S_NO_ERROR)
      return std::nullopt;
    return object.instance->storedBy;
  }

  platform::testing::AdminGroupMember member_;
};

// A member stored records under the ids the next run gets: its single test, its result and its
// first finding. The run takes none of them over: each is replaced whole by the run's own, which
// then reads as a run's that found nothing there (its final action, its end time, a warning
// without an extended code).
TEST_F(ToolClientBesideMember, RecordsAnotherUserStoredUnderTheRunsIds_AreReplacedWhole) {
  const std::string planted_end = "20000101000000.000000+000";
  ASSERT_NO_FATAL_FAILURE(MemberCompiles(
      "instance of CKwo_SingleTest { ID = 512; TestName = \"Planted\"; State = 6; "
      "MaxRounds = 99; CurrentAction = \"planted\"; };\n"
      "instance of CKwo_SingleTestResult { ID = 0; TestName = \"Planted\"; EndTime = \"" +
      planted_end + "\"; TestResult = 1; };\n"
      "instance of CKwo_SingleTestError { ID = 0; ErrorText = \"planted\"; ECS = \"EV9\"; "
      "ECSExt = 7; };\n"));
  const std::optional<std::uint32_t> member = member_.uid();
  ASSERT_EQ(StoredBy(CLASS_SINGLE_TEST, kTestId), member);
  {
    CThreadInfo info(kTestId);
    ASSERT_TRUE(info.Init(10, 1, 1));
    ASSERT_EQ(info.GetResultId(), 0u);
    EXPECT_EQ(info.ReportWarning(1, 0x600, "a warning"), S_OK);
    EXPECT_EQ(info.SetSubTest(1, "testing"), S_OK);
  }
  const std::optional<std::uint32_t> own = static_cast<std::uint32_t>(::geteuid());
  EXPECT_EQ(StoredBy(CLASS_SINGLE_TEST, kTestId), own);
  EXPECT_EQ(StoredBy(CLASS_SINGLE_TEST_RESULT, 0), own);
  EXPECT_EQ(StoredBy(CLASS_SINGLE_TEST_ERROR, 0), own);
  Row single = OnlyRow(CLASS_SINGLE_TEST);
  EXPECT_EQ(single["MaxRounds"], "1");
  EXPECT_EQ(single["CurrentAction"], "finished (LastAction: testing)");
  Row result = OnlyRow(CLASS_SINGLE_TEST_RESULT);
  EXPECT_EQ(result["TestResult"], "2");
  EXPECT_NE(result["EndTime"], planted_end);
  EXPECT_TRUE(std::regex_match(result["EndTime"], kCimDateTime)) << result["EndTime"];
  Row warning = OnlyRow(CLASS_SINGLE_TEST_ERROR);
  EXPECT_EQ(warning["ErrorText"], "a warning");
  EXPECT_EQ(warning["ECS"], "");
  EXPECT_EQ(warning["ECSExt"], "");
}

}  // namespace
