// The single-test instances on a real wmid with the schema of root\QEVV1: the stale runs a
// crash left behind, and the cleanup.
#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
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

  CRunwardenModule::Environment RealStore() {
    CRunwardenModule::Environment environment = ModuleEnvironment();
    environment.single_tests = nullptr;
    return environment;
  }

  std::unique_ptr<platform::wmi::Session> session_;
  bool com_entered_ = false;
};

TEST_F(RunwardenWmiStoreTest, StartMarksRunningAndPausedRunsStopped) {
  const int states[] = {2, 3, 5, 6};
  for (int i = 0; i < 4; ++i)
    Put("CKwo_SingleTest", 0x100 * (i + 1), states[i]);
  CRunwardenModule module(RealStore());
  runwarden::ServiceLoop loop;
  module.GlobalInit(loop);
  std::map<int, int> after;
  for (const platform::wmi::Object& object : All("CKwo_SingleTest")) {
    after[Number(object.instance->Find("ID"))] = Number(object.instance->Find("State"));
  }
  EXPECT_EQ(after, (std::map<int, int>{{0x100, 5}, {0x200, 5}, {0x300, 5}, {0x400, 6}}));
  module.Shutdown();
}

TEST_F(RunwardenWmiStoreTest, ProgramGoneWithoutItsEnd_ItsRunningSingleTestsAreStopped) {
  struct Case {
    const wchar_t* behaviour;
    int own_state;  // of its running instances afterwards
  };
  for (const Case& c : {Case{L"--die-after=1", 5}, Case{L"--end-after=1", 2}}) {
    SCOPED_TRACE(platform::WideToUtf8(c.behaviour));
    CRunwardenModule module(RealStore());
    std::wstring cmd_line = LogArg("program") + L" " + c.behaviour;
    DWORD id = 0;
    ASSERT_EQ(module.StartTest(L"Fake", cmd_line.c_str(), runwarden::kImmediately, 0, 0, &id),
              S_OK);
    // Its own instance and a worker's, one finished, and another program's.
    Put("CKwo_SingleTest", static_cast<int>(id), 2);
    Put("CKwo_SingleTest", static_cast<int>(id) + 1, 3);
    Put("CKwo_SingleTest", static_cast<int>(id) + 2, 6);
    Put("CKwo_SingleTest", static_cast<int>(id) + 0x100, 2);
    // The counters the findings' ids come from.
    platform::registry::Key machine, param;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
              ERROR_SUCCESS);
    ASSERT_EQ(machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param),
              ERROR_SUCCESS);
    // The results of the two running ones: one without findings, one with an error.
    PutResult(static_cast<int>(id), 1, 1);
    PutResult(static_cast<int>(id) + 1, 2, 3);
    module.HandleClients();
    ASSERT_EQ(module.server().GetClientCount(), 0);
    std::map<int, int> after;
    for (const platform::wmi::Object& object : All("CKwo_SingleTest"))
      after[Number(object.instance->Find("ID"))] = Number(object.instance->Find("State"));
    const int base = static_cast<int>(id);
    EXPECT_EQ(after, (std::map<int, int>{{base, c.own_state},
                                         {base + 1, c.own_state == 5 ? 5 : 3},
                                         {base + 2, 6},
                                         {base + 0x100, 2}}));
    // A killed run reads as not testable, with why; its own error stays its result. A run that
    // ended as it should is left as it is.
    const bool killed = c.own_state == 5;
    const std::string why = killed ? runwarden::kEndedUnexpectedlyText : "";
    std::map<int, std::string> actions = ById("CKwo_SingleTest", "CurrentAction");
    EXPECT_EQ(actions[base], why);
    EXPECT_EQ(actions[base + 1], why);
    EXPECT_EQ(actions[base + 2], "");
    EXPECT_EQ(ById("CKwo_SingleTestResult", "TestResult"),
              (std::map<int, std::string>{{1, killed ? "2" : "1"}, {2, "3"}}));
    EXPECT_EQ(ById("CKwo_SingleTestResult", "EndTime"),
              (std::map<int, std::string>{{1, ""}, {2, ""}}))
        << "a killed run never reached its end";
    std::vector<platform::wmi::Object> findings = All("CKwo_SingleTestError");
    ASSERT_EQ(findings.size(), killed ? 2u : 0u);
    for (const platform::wmi::Object& finding : findings) {
      EXPECT_EQ(TextOf(finding, "ErrorText"), runwarden::kEndedUnexpectedlyText);
      EXPECT_EQ(TextOf(finding, "Severity"), "1");
    }
    EXPECT_EQ(All("CKwo_ManagedSingleTestError").size(), findings.size());
    for (const char* class_name : {"CKwo_SingleTestError", "CKwo_ManagedSingleTestError",
                                   "CKwo_SingleTestResult", "CKWO_ManagedSingleTestResult"}) {
      int deleted = 0;
      runwarden::MakeWmiSingleTestStore()->DeleteAllInstances(class_name, &deleted);
    }
    // The next case's module gives the same id again, and its instances are written anew.
    module.Shutdown();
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

}  // namespace
}  // namespace runwarden_test
