// The single-test instances on a real wmid with the schema of root\QEVV1: the stale runs a
// crash left behind, and the cleanup.
#include <signal.h>

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "handlers/InstanceView.h"
#include "platform/registry.h"
#include "platform/test_user.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "runwarden/Scheduler.h"
#include "runwarden/ServiceLoop.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using platform::wmi::Instance;
using platform::wmi::Value;

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

int Number(const Value* value) {
  if (value == nullptr)
    return -1;
  if (value->kind() == Value::Kind::kSigned)
    return static_cast<int>(value->AsSigned());
  if (value->kind() == Value::Kind::kUnsigned)
    return static_cast<int>(value->AsUnsigned());
  return -1;
}

class RunwardenWmiStoreTest : public RunwardenTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    platform::wmi::ResetConnections();
    // As the service's thread: a single-threaded apartment.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    com_entered_ = true;
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    platform::com::ComPtr<IMofCompiler> compiler;
    ASSERT_EQ(platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler,
                                                     reinterpret_cast<void**>(&compiler)),
              S_OK);
    WBEM_COMPILE_STATUS_INFO info{};
    std::wstring file = platform::Utf8ToWide(RUNWARDEN_QEVV1_MOF);
    ASSERT_EQ(compiler->CompileFile(file.data(), nullptr, nullptr, nullptr, nullptr,
                                    WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session_), WBEM_S_NO_ERROR);
  }

  void TearDown() override {
    session_.reset();
    std::ifstream file(platform::wmi::protocol::PidPath());
    long pid = 0;
    if (file >> pid && pid > 0 && !Gone(static_cast<pid_t>(pid))) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      EXPECT_TRUE(WaitFor([pid] { return Gone(static_cast<pid_t>(pid)); }, 15000));
    }
    platform::wmi::ResetConnections();
    if (com_entered_)
      CoUninitialize();
  }

  void Put(const char* class_name, int id, int state = -1) {
    Instance instance;
    instance.className = class_name;
    instance.Set("ID", Value::Signed(id));
    if (state >= 0)
      instance.Set("State", Value::Signed(state));
    std::string rel;
    ASSERT_EQ(session_->PutInstance(instance, 0, &rel), WBEM_S_NO_ERROR) << class_name;
  }

  // A run's result of `test_result` tied to the single test `test`, as the programs write it.
  void PutResult(int test, int result, int test_result) {
    Instance instance;
    instance.className = "CKwo_SingleTestResult";
    instance.Set("ID", Value::Signed(result));
    instance.Set("TestResult", Value::Signed(test_result));
    std::string rel;
    ASSERT_EQ(session_->PutInstance(instance, 0, &rel), WBEM_S_NO_ERROR);
    Instance link;
    link.className = "CKWO_ManagedSingleTestResult";
    link.Set("Antecedent", Value::String("CKwo_SingleTest.ID=" + std::to_string(test)));
    link.Set("Dependent", Value::String("CKwo_SingleTestResult.ID=" + std::to_string(result)));
    ASSERT_EQ(session_->PutInstance(link, 0, &rel), WBEM_S_NO_ERROR);
  }

  static std::string TextOf(const platform::wmi::Object& object, const char* name) {
    const Value* value = object.instance ? object.instance->Find(name) : nullptr;
    return value ? platform::wmi::ValueToText(*value) : std::string();
  }

  // Property `name` of each instance of the class, by ID.
  std::map<int, std::string> ById(const char* class_name, const char* name) {
    std::map<int, std::string> values;
    for (const platform::wmi::Object& object : All(class_name))
      values[Number(object.instance->Find("ID"))] = TextOf(object, name);
    return values;
  }

  std::vector<platform::wmi::Object> All(const char* class_name) {
    std::vector<platform::wmi::Object> objects;
    EXPECT_EQ(session_->EnumInstances(class_name, 0, &objects), WBEM_S_NO_ERROR);
    return objects;
  }

  // The texts of the findings linked to the result `result`.
  std::vector<std::string> FindingsOf(int result) {
    std::map<std::string, std::string> text_of;
    for (const platform::wmi::Object& finding : All("CKwo_SingleTestError"))
      text_of["CKwo_SingleTestError.ID=" + TextOf(finding, "ID")] = TextOf(finding, "ErrorText");
    std::vector<std::string> texts;
    const std::string antecedent = "CKwo_SingleTestResult.ID=" + std::to_string(result);
    for (const platform::wmi::Object& link : All("CKwo_ManagedSingleTestError")) {
      const std::string from = TextOf(link, "Antecedent");
      if (from.size() < antecedent.size() ||
          !platform::EqualsNoCase(from.substr(from.size() - antecedent.size()), antecedent))
        continue;
      const std::string to = TextOf(link, "Dependent");
      for (const auto& [path, text] : text_of) {
        if (to.size() >= path.size() &&
            platform::EqualsNoCase(to.substr(to.size() - path.size()), path))
          texts.push_back(text);
      }
    }
    return texts;
  }

  void ExpectEndedUnexpectedly(const std::map<int, int>& result_of,
                               const std::map<int, std::string>& results, const std::string& text);

  // The counters the findings' ids come from.
  void MakeCounters() {
    platform::registry::Key param;
    OpenCounterKey(&param);
  }

  void ClearAll() {
    for (const char* class_name : runwarden::kSingleTestClasses) {
      int deleted = 0;
      runwarden::MakeWmiSingleTestStore()->DeleteAllInstances(class_name, &deleted);
    }
  }

  CRunwardenModule::Environment RealStore() {
    CRunwardenModule::Environment environment = ModuleEnvironment();
    environment.single_tests = nullptr;
    return environment;
  }

  std::unique_ptr<platform::wmi::Session> session_;
  bool com_entered_ = false;
};

// What a run that ended unexpectedly reads as, for each single test of `ids`: State 5, the
// text as its action, its result a warning (a result with an error keeps it) without an end
// time, and the finding with the text linked to that result.
void RunwardenWmiStoreTest::ExpectEndedUnexpectedly(const std::map<int, int>& result_of,
                                                   const std::map<int, std::string>& results,
                                                   const std::string& text) {
  std::map<int, std::string> states = ById("CKwo_SingleTest", "State");
  std::map<int, std::string> actions = ById("CKwo_SingleTest", "CurrentAction");
  std::map<int, std::string> test_results = ById("CKwo_SingleTestResult", "TestResult");
  std::map<int, std::string> end_times = ById("CKwo_SingleTestResult", "EndTime");
  for (const auto& [test, result] : result_of) {
    SCOPED_TRACE("single test " + std::to_string(test));
    EXPECT_EQ(states[test], "5");
    EXPECT_EQ(actions[test], text);
    EXPECT_EQ(test_results[result], results.at(result));
    EXPECT_EQ(end_times[result], "") << "the run never reached its end";
    EXPECT_EQ(FindingsOf(result), std::vector<std::string>{text});
  }
}

// The rows a crash left are settled when the service starts: those still ready, running or
// paused end unexpectedly, those stopped or finished stay as they are.
TEST_F(RunwardenWmiStoreTest, StartMarksReadyRunningAndPausedRunsAsEndedUnexpectedly) {
  const int states[] = {1, 2, 3, 5, 6};
  for (int i = 0; i < 5; ++i) {
    Put("CKwo_SingleTest", 0x100 * (i + 1), states[i]);
    PutResult(0x100 * (i + 1), i + 1, i == 2 ? 3 : 1);
  }
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  CRunwardenModule module(RealStore());
  runwarden::ServiceLoop loop;
  module.GlobalInit(loop);
  ExpectEndedUnexpectedly({{0x100, 1}, {0x200, 2}, {0x300, 3}}, {{1, "2"}, {2, "2"}, {3, "3"}},
                          runwarden::kEndedUnexpectedlyText);
  std::map<int, std::string> states_after = ById("CKwo_SingleTest", "State");
  EXPECT_EQ(states_after[0x400], "5");
  EXPECT_EQ(states_after[0x500], "6");
  EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult")[4], "1");
  EXPECT_TRUE(FindingsOf(4).empty());
  EXPECT_TRUE(FindingsOf(5).empty());
  module.Shutdown();
}

// A program's end settles the single tests it left unfinished: one that went without a word, or
// said it ended with its rows still running, ended unexpectedly; one asked to stop reads as
// stopped with its end time, and says it was ended when the service had to end it. What it
// finished, and another program's rows, stay as they are.
TEST_F(RunwardenWmiStoreTest, ProgramEnd_ItsUnfinishedSingleTestsAreSettled) {
  struct Case {
    const char* name;
    const wchar_t* behaviour;
    bool stop;  // asked to stop through the service
  };
  const Case cases[] = {{"killed", L"--die-after=1", false},
                        {"said ended, left its rows running", L"--end-after=1", false},
                        {"stopped", L"", true},
                        {"stopped, and did not answer", L"--mode=silent", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(MakeCounters());
    CRunwardenModule::Environment environment = RealStore();
    environment.pipe.exchange_timeout_ms = 200;
    environment.pipe.stop_grace_ms = 500;
    environment.pipe.terminate_grace_ms = 500;
    const bool ended_by_service = std::wstring(c.behaviour) == L"--mode=silent";
    CRunwardenModule module(environment);
    std::wstring cmd_line = LogArg("program") + L" " + c.behaviour;
    DWORD id = 0;
    ASSERT_EQ(module.StartTest(L"Fake", cmd_line.c_str(), runwarden::kImmediately, 0, 0, &id),
              S_OK);
    const int base = static_cast<int>(id);
    // Its own instance and a worker's, one finished, and another program's.
    Put("CKwo_SingleTest", base, 2);
    Put("CKwo_SingleTest", base + 1, 3);
    Put("CKwo_SingleTest", base + 2, 6);
    Put("CKwo_SingleTest", base + 0x100, 2);
    // The results of the two running ones: one without findings, one with an error.
    PutResult(base, 1, 1);
    PutResult(base + 1, 2, 3);
    PutResult(base + 2, 3, 1);
    if (c.stop) {
      ASSERT_TRUE(module.StopTest(id));
    }
    ASSERT_TRUE(WaitFor([&] {
      module.HandleClients();
      return module.server().GetClientCount() == 0 && module.server().GetLeavingCount() == 0;
    }));
    std::map<int, std::string> states = ById("CKwo_SingleTest", "State");
    EXPECT_EQ(states[base + 2], "6");
    EXPECT_EQ(states[base + 0x100], "2");
    if (ended_by_service) {
      // As a run that ended unexpectedly, but with the end it was stopped at.
      std::map<int, std::string> actions = ById("CKwo_SingleTest", "CurrentAction");
      EXPECT_EQ(states[base], "5");
      EXPECT_EQ(states[base + 1], "5");
      EXPECT_EQ(actions[base], runwarden::kEndedAfterStopText);
      EXPECT_EQ(actions[base + 1], runwarden::kEndedAfterStopText);
      EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult"),
                (std::map<int, std::string>{{1, "2"}, {2, "3"}, {3, "1"}}));
      std::map<int, std::string> end_times = ById("CKwo_SingleTestResult", "EndTime");
      EXPECT_NE(end_times[1], "");
      EXPECT_NE(end_times[2], "");
      EXPECT_EQ(FindingsOf(1), std::vector<std::string>{runwarden::kEndedAfterStopText});
      EXPECT_EQ(FindingsOf(2), std::vector<std::string>{runwarden::kEndedAfterStopText});
      EXPECT_TRUE(FindingsOf(3).empty());
    } else if (c.stop) {
      EXPECT_EQ(states[base], "5");
      EXPECT_EQ(states[base + 1], "5");
      EXPECT_EQ(ById("CKwo_SingleTest", "CurrentAction")[base], "");
      EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult"),
                (std::map<int, std::string>{{1, "1"}, {2, "3"}, {3, "1"}}));
      std::map<int, std::string> end_times = ById("CKwo_SingleTestResult", "EndTime");
      EXPECT_NE(end_times[1], "");
      EXPECT_NE(end_times[2], "");
      EXPECT_TRUE(All("CKwo_SingleTestError").empty());
    } else {
      ExpectEndedUnexpectedly({{base, 1}, {base + 1, 2}}, {{1, "2"}, {2, "3"}},
                              runwarden::kEndedUnexpectedlyText);
      EXPECT_TRUE(FindingsOf(3).empty());
    }
    // No record of its own was made beside the program's.
    EXPECT_EQ(All("CKwo_SingleTestResult").size(), 3u);
    ClearAll();
    // The next case's module gives the same id again, and its instances are written anew.
    module.Shutdown();
  }
}

// A run that left no record of its own gets one, named as the tool information names its tests,
// that reads as ended unexpectedly; so does a run whose only row is an earlier run's under the
// same id. A program that could not be started gets a record that says so, with the cause.
TEST_F(RunwardenWmiStoreTest, RunWithoutARecord_GetsOneThatSaysWhatBecameOfIt) {
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  std::filesystem::create_directories(machine_root() / "Config");
  std::ofstream(machine_root() / "Config" / "ToolInfo.xml")
      << "<ToolInfos><TestArea TransID=\"1\">"
         "<ToolInfo Toolname=\"FakeTool\" TestName=\"FakeTest\" Exe=\"Fake\"/>"
         "<ToolInfo Toolname=\"Absent\" TestName=\"AbsentTest\"/>"
         "</TestArea></ToolInfos>";
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  CRunwardenModule module(RealStore());
  struct Case {
    const char* name;
    const wchar_t* program;
    const wchar_t* behaviour;
    bool earlier_row;  // an earlier run's finished row under the id
    const char* test_name;
    const char* action;  // empty: begins with the text of a start that failed
  };
  const Case cases[] = {
      {"killed before its first record", L"Fake", L"--die-after=1", false, "FakeTest",
       runwarden::kEndedUnexpectedlyText},
      {"an earlier run's row only", L"Fake", L"--die-after=1", true, "FakeTest",
       runwarden::kEndedUnexpectedlyText},
      {"ended before it connected", L"Fake", L"--mode=never --life-ms=50", false, "FakeTest",
       runwarden::kEndedUnexpectedlyText},
      {"not there", L"Absent", L"", false, "AbsentTest", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClearAll();
    DWORD id = 0;
    const HRESULT started = module.StartTest(c.program, c.behaviour, runwarden::kImmediately, 0,
                                             0, &id);
    const int base = static_cast<int>(id);
    if (c.earlier_row) {
      Put("CKwo_SingleTest", base, 6);
      Instance earlier;
      earlier.className = "CKwo_SingleTestResult";
      earlier.Set("ID", Value::Signed(90));
      earlier.Set("TestResult", Value::Signed(1));
      earlier.Set("StartTime", Value::String("20200101100000.000000+000"));
      earlier.Set("EndTime", Value::String("20200101100500.000000+000"));
      std::string rel;
      ASSERT_EQ(session_->PutInstance(earlier, 0, &rel), WBEM_S_NO_ERROR);
      Instance link;
      link.className = "CKWO_ManagedSingleTestResult";
      link.Set("Antecedent", Value::String("CKwo_SingleTest.ID=" + std::to_string(base)));
      link.Set("Dependent", Value::String("CKwo_SingleTestResult.ID=90"));
      ASSERT_EQ(session_->PutInstance(link, 0, &rel), WBEM_S_NO_ERROR);
    }
    if (SUCCEEDED(started)) {
      ASSERT_TRUE(WaitFor([&] {
        module.HandleClients();
        return module.server().GetClientCount() == 0 && module.server().GetLeavingCount() == 0;
      }));
    }
    EXPECT_EQ(ById("CKwo_SingleTest", "TestName")[base], c.test_name);
    std::map<int, std::string> actions = ById("CKwo_SingleTest", "CurrentAction");
    std::string action = actions[base];
    if (*c.action == '\0') {
      EXPECT_EQ(action.rfind(runwarden::kNotStartedText, 0), 0u) << action;
      EXPECT_GT(action.size(), std::string(runwarden::kNotStartedText).size()) << "no cause";
    } else {
      EXPECT_EQ(action, c.action);
    }
    // The run's own result: the one besides an earlier run's.
    std::vector<platform::wmi::Object> results = All("CKwo_SingleTestResult");
    ASSERT_EQ(results.size(), c.earlier_row ? 2u : 1u);
    for (const platform::wmi::Object& result : results) {
      const int result_id = Number(result.instance->Find("ID"));
      if (result_id == 90)
        continue;
      ExpectEndedUnexpectedly({{base, result_id}}, {{result_id, "2"}}, action);
      EXPECT_EQ(TextOf(result, "TestName"), c.test_name);
      EXPECT_NE(TextOf(result, "StartTime"), "");
    }
  }
  module.Shutdown();
}

// A run whose program was ended after it had written every row as finished and its verdict,
// but before its end time (the last thing it writes): it counts as the finished run it is, when
// its program's end is seen and when a service starts after a crash. A result that is not
// whole otherwise keeps its missing end: one with a row still running (which ends
// unexpectedly), one stopped, one without any row; and so does another program's while one
// program ends.
TEST_F(RunwardenWmiStoreTest, FinishedRunWithoutItsEndTime_GetsItAndCountsAsFinished) {
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  auto end_times = [&] { return ById("CKwo_SingleTestResult", "EndTime"); };
  {
    CRunwardenModule module(RealStore());
    const std::wstring cmd_line = LogArg("program") + L" --die-after=1";
    DWORD id = 0;
    ASSERT_EQ(module.StartTest(L"Fake", cmd_line.c_str(), runwarden::kImmediately, 0, 0, &id),
              S_OK);
    const int base = static_cast<int>(id);
    Put("CKwo_SingleTest", base, 6);  // finished, its result without its end
    PutResult(base, 1, 1);
    Put("CKwo_SingleTest", base + 1, 6);  // a worker finished beside one still running
    PutResult(base + 1, 2, 1);
    Put("CKwo_SingleTest", base + 2, 2);
    PutResult(base + 2, 2, 1);
    Put("CKwo_SingleTest", base + 0x100, 6);  // another program's
    PutResult(base + 0x100, 3, 1);
    ASSERT_TRUE(WaitFor([&] {
      module.HandleClients();
      return module.server().GetClientCount() == 0 && module.server().GetLeavingCount() == 0;
    }));
    std::map<int, std::string> ends = end_times();
    EXPECT_NE(ends[1], "") << "the finished run did not count as finished";
    EXPECT_EQ(ends[2], "") << "a result with a row that was still running";
    EXPECT_EQ(ends[3], "") << "another program's result";
    EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult")[1], "1");
    EXPECT_TRUE(FindingsOf(1).empty());
    EXPECT_EQ(FindingsOf(2), std::vector<std::string>{runwarden::kEndedUnexpectedlyText});
    module.Shutdown();
  }
  Put("CKwo_SingleTest", 0x7700, 5);  // stopped
  PutResult(0x7700, 4, 1);
  Put("CKwo_SingleTestResult", 5);  // no row
  CRunwardenModule module(RealStore());
  runwarden::ServiceLoop loop;
  module.GlobalInit(loop);
  std::map<int, std::string> ends = end_times();
  EXPECT_NE(ends[3], "") << "the crash's finished run did not count as finished at the start";
  EXPECT_EQ(ends[4], "");
  EXPECT_EQ(ends[5], "");
  EXPECT_TRUE(FindingsOf(3).empty());
  module.Shutdown();
}

// A stop nobody asked for (the service lost its service manager): the rows the program marked
// as stopped on it read as ended unexpectedly, with the finding; an earlier run's stopped row
// under the same id stays as it was. A stop that was asked for leaves the program's rows.
TEST_F(RunwardenWmiStoreTest, StopNobodyAskedFor_TheStoppedRowsReadAsEndedUnexpectedly) {
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    ClearAll();
    CRunwardenModule module(RealStore());
    DWORD id = 0;
    ASSERT_EQ(module.StartTest(L"Fake", LogArg("program").c_str(), runwarden::kImmediately, 0, 0,
                               &id),
              S_OK);
    const int base = static_cast<int>(id);
    // As the program leaves them on the stop, and an earlier run's row under the id.
    const std::string stopped_action = "finished (LastAction: testing)";
    const std::pair<int, const char*> rows[] = {{base, "20991231230000.000000+000"},
                                                {base + 1, "20200101100000.000000+000"}};
    for (const auto& [row, start] : rows) {
      Instance test;
      test.className = "CKwo_SingleTest";
      test.Set("ID", Value::Signed(row));
      test.Set("State", Value::Signed(5));
      test.Set("CurrentAction", Value::String(stopped_action));
      std::string rel;
      ASSERT_EQ(session_->PutInstance(test, 0, &rel), WBEM_S_NO_ERROR);
      const int result = row - base + 1;
      PutResult(row, result, 1);
      Instance times;
      times.className = "CKwo_SingleTestResult";
      times.Set("ID", Value::Signed(result));
      times.Set("TestResult", Value::Signed(1));
      times.Set("StartTime", Value::String(start));
      times.Set("EndTime", Value::String(start));
      ASSERT_EQ(session_->PutInstance(times, 0, &rel), WBEM_S_NO_ERROR);
    }
    module.Shutdown(asked);
    EXPECT_EQ(Commands("program").back(), 3) << "not stopped";
    std::map<int, std::string> actions = ById("CKwo_SingleTest", "CurrentAction");
    EXPECT_EQ(ById("CKwo_SingleTest", "State")[base], "5");
    EXPECT_EQ(actions[base + 1], stopped_action);
    EXPECT_TRUE(FindingsOf(2).empty());
    if (asked) {
      EXPECT_EQ(actions[base], stopped_action);
      EXPECT_TRUE(FindingsOf(1).empty());
    } else {
      EXPECT_EQ(actions[base], runwarden::kEndedUnexpectedlyText);
      EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult")[1], "2");
      EXPECT_EQ(FindingsOf(1), std::vector<std::string>{runwarden::kEndedUnexpectedlyText});
    }
    std::filesystem::remove(LogPath("program"));
  }
}

TEST_F(RunwardenWmiStoreTest, CleanupDeletesEveryClassAndResetsTheCounters) {
  platform::registry::Key machine, param;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  ASSERT_EQ(machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param),
            ERROR_SUCCESS);
  param.SetDword("CCKwo_SingleTestResultInstances", 4);
  CRunwardenModule module(RealStore());
  EXPECT_FALSE(module.Cleanup());

  Put("CKwo_SingleTest", 0x100, 6);
  Put("CKwo_SingleTestResult", 1);
  Put("CKwo_SingleTestResult", 2);
  EXPECT_TRUE(module.Cleanup());
  EXPECT_TRUE(All("CKwo_SingleTest").empty());
  EXPECT_TRUE(All("CKwo_SingleTestResult").empty());
  DWORD counter = 1;
  param.GetDword("CCKwo_SingleTestResultInstances", counter);
  EXPECT_EQ(counter, 0u);
  EXPECT_FALSE(module.Cleanup());
}


// What a pass over the records wrote before a full disk stopped it is finished by the next
// pass, once: a single test already marked as ended unexpectedly gets its result's marks, and a
// record of a start that failed gets its finding, without a second record beside it.
TEST_F(RunwardenWmiStoreTest, APassThatMetAFullDisk_IsFinishedByTheNextOnce) {
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  {
    // The ids after those of the results below.
    platform::registry::Key machine, param;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
              ERROR_SUCCESS);
    ASSERT_EQ(machine.Open("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param),
              ERROR_SUCCESS);
    ASSERT_EQ(param.SetDword("CCKwo_SingleTestResultInstances", 10), ERROR_SUCCESS);
  }
  // Marked, but its result not (left as the program wrote it), and one not marked at all.
  Put("CKwo_SingleTest", 0x100, 5);
  Instance marked;
  marked.className = "CKwo_SingleTest";
  marked.Set("ID", Value::Signed(0x100));
  marked.Set("State", Value::Signed(5));
  marked.Set("CurrentAction", Value::String(runwarden::kEndedUnexpectedlyText));
  std::string rel;
  ASSERT_EQ(session_->PutInstance(marked, 0, &rel), WBEM_S_NO_ERROR);
  PutResult(0x100, 1, 1);
  Put("CKwo_SingleTest", 0x200, 2);
  PutResult(0x200, 2, 1);
  // A start that failed, written up to its result.
  const std::string action = runwarden::NotStartedAction("No such program.");
  const long long started = static_cast<long long>(std::time(nullptr));
  Instance unstarted;
  unstarted.className = "CKwo_SingleTest";
  unstarted.Set("ID", Value::Signed(0x300));
  unstarted.Set("State", Value::Signed(5));
  unstarted.Set("CurrentAction", Value::String(action));
  ASSERT_EQ(session_->PutInstance(unstarted, 0, &rel), WBEM_S_NO_ERROR);
  PutResult(0x300, 3, 2);
  Instance start;
  start.className = "CKwo_SingleTestResult";
  start.Set("ID", Value::Signed(3));
  start.Set("TestResult", Value::Signed(2));
  start.Set("StartTime", Value::String(::CimDateTimeText(started)));
  ASSERT_EQ(session_->PutInstance(start, 0, &rel), WBEM_S_NO_ERROR);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE("pass " + std::to_string(pass));
    CRunwardenModule module(RealStore());
    runwarden::ServiceLoop loop;
    module.GlobalInit(loop);
    runwarden::RunRecord run;
    run.client_id = 0x300;
    run.test_name = "Absent";
    run.started = started;
    EXPECT_EQ(runwarden::MakeWmiSingleTestStore()->WriteUnstartedRun(run, "No such program."),
              S_OK);
    ExpectEndedUnexpectedly({{0x100, 1}, {0x200, 2}}, {{1, "2"}, {2, "2"}},
                            runwarden::kEndedUnexpectedlyText);
    EXPECT_EQ(FindingsOf(3), std::vector<std::string>{action});
    EXPECT_EQ(All("CKwo_SingleTestResult").size(), 3u) << "a second record";
    module.Shutdown();
  }
}

// ---- Beside a member of the admin group ----------------------------------------------------

// The machine opened to a test group, as the installation opens it to its admin group, and a
// member of it who stores records of its own with mofcomp.
class RunwardenWmiStoreBesideMember : public RunwardenWmiStoreTest {
 protected:
  void SetUp() override {
    if (!member_.valid())
      GTEST_SKIP() << "no test group and user here: " << member_.why();
    ASSERT_TRUE(member_.Open(machine_root()));
    RunwardenWmiStoreTest::SetUp();
  }

  // Compiles `instances` into root\QEVV1 as the member.
  void MemberStores(const std::string& instances) {
    ASSERT_EQ(member_.RunOn(WENDREL_HELPER_MOFCOMP, machine_root() / "member.mof",
                            "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QEVV1\")\n" + instances),
              0)
        << "the member's mofcomp failed";
  }

  // Who stored each instance of the class (0: root), by ID.
  std::map<int, std::optional<std::uint32_t>> OwnersById(const char* class_name) {
    std::map<int, std::optional<std::uint32_t>> owners;
    for (const platform::wmi::Object& object : All(class_name))
      owners[Number(object.instance->Find("ID"))] = object.instance->storedBy;
    return owners;
  }

  std::optional<std::uint32_t> Member() const { return member_.uid(); }

  platform::testing::AdminGroupMember member_;
};

// The passes over the rows an earlier service left take only the system's own: a member's
// single tests under run ids stay as the member stored them and are not made root's, its
// results get no end time or finding, its links neither keep root's finished run from its end
// time nor lend root's run to a result of its own, and none of its ids is held back.
TEST_F(RunwardenWmiStoreBesideMember, StalePass_NeitherMarksNorTakesOverWhatTheMemberStored) {
  // The member links only to what nobody has stored yet: the ids of root's next records.
  ASSERT_NO_FATAL_FAILURE(MemberStores(
      "instance of CKwo_SingleTest { ID = 512; TestName = \"Planted\"; State = 2; };\n"
      "instance of CKwo_SingleTestResult { ID = 5; TestResult = 1; };\n"
      "instance of CKWO_ManagedSingleTestResult { Antecedent = \"CKwo_SingleTest.ID=512\"; "
      "Dependent = \"CKwo_SingleTestResult.ID=5\"; };\n"
      "instance of CKwo_SingleTest { ID = 1024; State = 2; };\n"
      "instance of CKWO_ManagedSingleTestResult { Antecedent = \"CKwo_SingleTest.ID=1024\"; "
      "Dependent = \"CKwo_SingleTestResult.ID=1\"; };\n"
      "instance of CKwo_SingleTestResult { ID = 6; TestResult = 1; };\n"
      "instance of CKWO_ManagedSingleTestResult { Antecedent = \"CKwo_SingleTest.ID=768\"; "
      "Dependent = \"CKwo_SingleTestResult.ID=6\"; };\n"));
  // Root's finished run that lacks only its end time.
  Put("CKwo_SingleTest", 0x300, 6);
  PutResult(0x300, 1, 1);
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  std::unique_ptr<runwarden::SingleTestStore> store = runwarden::MakeWmiSingleTestStore();
  std::set<DWORD> recorded;
  EXPECT_EQ(store->RecordedClientIds(&recorded), S_OK);
  EXPECT_EQ(recorded, std::set<DWORD>{0x300});

  EXPECT_EQ(store->MarkStale(), S_OK);
  EXPECT_EQ(ById("CKwo_SingleTest", "State"),
            (std::map<int, std::string>{{0x200, "2"}, {0x300, "6"}, {0x400, "2"}}));
  EXPECT_EQ(OwnersById("CKwo_SingleTest"),
            (std::map<int, std::optional<std::uint32_t>>{
                {0x200, Member()}, {0x300, 0u}, {0x400, Member()}}));
  std::map<int, std::string> end_times = ById("CKwo_SingleTestResult", "EndTime");
  EXPECT_NE(end_times[1], "") << "root's finished run got no end time";
  EXPECT_EQ(end_times[5], "");
  EXPECT_EQ(end_times[6], "");
  EXPECT_EQ(OwnersById("CKwo_SingleTestResult"),
            (std::map<int, std::optional<std::uint32_t>>{{1, 0u}, {5, Member()}, {6, Member()}}));
  EXPECT_TRUE(All("CKwo_SingleTestError").empty());
}

// A run that ended before its first record, under whose id a member stored a single test with
// a result: that is no record of the run. The service's record of it replaces the member's
// single test whole, and the member's result is left as it was.
TEST_F(RunwardenWmiStoreBesideMember, RunWithoutARecord_GetsItsOwnOverWhatTheMemberStored) {
  ASSERT_NO_FATAL_FAILURE(MemberStores(
      "instance of CKwo_SingleTest { ID = 512; TestName = \"Planted\"; State = 2; "
      "MaxRounds = 99; };\n"
      "instance of CKwo_SingleTestResult { ID = 5; TestName = \"Planted\"; TestResult = 1; };\n"
      "instance of CKWO_ManagedSingleTestResult { Antecedent = \"CKwo_SingleTest.ID=512\"; "
      "Dependent = \"CKwo_SingleTestResult.ID=5\"; };\n"));
  ASSERT_NO_FATAL_FAILURE(MakeCounters());
  runwarden::RunRecord run;
  run.client_id = 0x200;
  run.test_name = "FakeTest";
  run.started = static_cast<std::int64_t>(std::time(nullptr)) - 10;
  EXPECT_EQ(runwarden::MakeWmiSingleTestStore()->SettleEndedRun(run, runwarden::RunEnd::kUnexpected),
            S_OK);

  EXPECT_EQ(OwnersById("CKwo_SingleTest")[0x200], std::optional<std::uint32_t>(0u));
  const std::pair<const char*, const char*> expected[] = {
      {"TestName", "FakeTest"},
      {"State", "5"},
      {"CurrentAction", runwarden::kEndedUnexpectedlyText},
      {"MaxRounds", "0"}};
  for (const auto& [name, value] : expected)
    EXPECT_EQ(ById("CKwo_SingleTest", name)[0x200], value) << name;
  // The member's result as it was; the run's own one says what became of it.
  EXPECT_EQ(OwnersById("CKwo_SingleTestResult"),
            (std::map<int, std::optional<std::uint32_t>>{{0, 0u}, {5, Member()}}));
  EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult")[5], "1");
  EXPECT_TRUE(FindingsOf(5).empty());
  EXPECT_EQ(FindingsOf(0), std::vector<std::string>{runwarden::kEndedUnexpectedlyText});
}

}  // namespace
}  // namespace runwarden_test
