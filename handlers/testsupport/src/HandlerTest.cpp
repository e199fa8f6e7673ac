// The handlers' test fixture.
#include "handlers_testing/HandlerTest.h"

#include <signal.h>

#include <fstream>
#include <thread>

#include "handlers_testing/FakeTestManagerProvider.h"
#include "platform/com/ptr.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"

namespace handlers::testing {

namespace fs = std::filesystem;
using platform::wmi::Instance;
using platform::wmi::Value;

namespace {

platform::registry::Key CreateKey(const std::string& path) {
  platform::registry::Key root, key;
  EXPECT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, root),
            ERROR_SUCCESS);
  EXPECT_EQ(root.Create(path, KEY_ALL_ACCESS, key), ERROR_SUCCESS) << path;
  return key;
}

pid_t WmidPid() {
  std::ifstream file(platform::wmi::protocol::PidPath());
  long pid = 0;
  return (file >> pid) ? static_cast<pid_t>(pid) : 0;
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace

void HandlerTest::SetUp() {
  MachineRootTest::SetUp();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  com_ = true;
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  // Whatever starts wmid in this machine root, the test's own code or a server it activates,
  // starts the build's one, and the end of the test stops it.
  ::setenv("WENDREL_WMID", HANDLERS_TEST_WMID, 1);
  platform::wmi::ResetConnections();
  install_root_ = machine_root() / "Wendrel";
  fs::create_directories(suite_folder());
  SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", install_root_.string());
}

void HandlerTest::TearDown() {
  pid_t pid = WmidPid();
  if (pid > 0 && !Gone(pid)) {
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(WaitFor([pid] { return Gone(pid); }, std::chrono::seconds(15)));
  }
  platform::wmi::ResetConnections();
  if (com_) {
    CoFreeUnusedLibraries();
    CoUninitialize();
  }
  MachineRootTest::TearDown();
}

void HandlerTest::WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  ASSERT_TRUE(file.good()) << path;
}

std::string HandlerTest::ReadFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

void HandlerTest::WriteConfig(const std::string& relative, std::string_view text) const {
  WriteFile(config_folder() / relative, text);
}

void HandlerTest::SetString(const std::string& key, const std::string& name,
                            const std::string& value) {
  EXPECT_EQ(CreateKey(key).SetString(name, value), ERROR_SUCCESS);
}

void HandlerTest::SetDword(const std::string& key, const std::string& name, DWORD value) {
  EXPECT_EQ(CreateKey(key).SetDword(name, value), ERROR_SUCCESS);
}

void HandlerTest::RegisterFakeTestManagerProvider() {
  platform::com::ClassRegistration reg;
  reg.clsid = CLSID_TestManagerProvider;
  reg.description = "Stand-in provider of CKWO_TestManager";
  reg.threading_model = "Both";
  EXPECT_EQ(platform::com::RegisterInprocServer(reg, HANDLERS_TEST_FAKE_PROVIDER), S_OK);
}

void HandlerTest::StartWmi(bool with_schema) {
  if (!with_schema) {
    EXPECT_TRUE(Open("root"));
    return;
  }
  platform::com::ComPtr<IMofCompiler> compiler;
  ASSERT_EQ(
      platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&compiler)),
      S_OK);
  std::wstring file = platform::Utf8ToWide(HANDLERS_TEST_QEVV1_MOF);
  WBEM_COMPILE_STATUS_INFO info{};
  ASSERT_EQ(compiler->CompileFile(file.data(), nullptr, nullptr, nullptr, nullptr,
                                  WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
            WBEM_S_NO_ERROR)
      << "phase " << info.lPhaseError << " line " << info.FirstLine;
}

std::unique_ptr<platform::wmi::Session> HandlerTest::Open(const char* name_space) {
  std::unique_ptr<platform::wmi::Session> session;
  EXPECT_EQ(platform::wmi::Session::Open(name_space, {}, &session), WBEM_S_NO_ERROR) << name_space;
  return session;
}

void HandlerTest::Seed(const SeedTest& test) {
  auto s = Open();
  ASSERT_TRUE(s);
  Instance single;
  single.className = "CKwo_SingleTest";
  single.Set("ID", Value::Signed(test.id));
  single.Set("TestName", Value::String(test.test_name));
  single.Set("MaxProgress", Value::Signed(test.max_progress));
  single.Set("MaxSubTests", Value::Signed(test.max_sub_tests));
  single.Set("MaxRounds", Value::Signed(test.max_rounds));
  single.Set("CurrentProgress", Value::Signed(test.current_progress));
  single.Set("CurrentRound", Value::Signed(test.current_round));
  single.Set("CurrentSubTest", Value::Signed(test.current_sub_test));
  single.Set("State", Value::Signed(test.state));
  single.Set("CurrentAction", Value::String(test.action));
  std::string single_path;
  ASSERT_EQ(s->PutInstance(single, 0, &single_path), WBEM_S_NO_ERROR);
  for (const SeedTest::Result& r : test.results) {
    Instance result;
    result.className = "CKwo_SingleTestResult";
    result.Set("ID", Value::Signed(r.id));
    result.Set("TestName", Value::String(test.test_name));
    result.Set("StartTime", Value::String(r.start));
    result.Set("EndTime", Value::String(r.end));
    result.Set("TestResult", Value::Signed(r.test_result));
    std::string result_path;
    ASSERT_EQ(s->PutInstance(result, 0, &result_path), WBEM_S_NO_ERROR);
    Instance link;
    link.className = "CKWO_ManagedSingleTestResult";
    link.Set("Antecedent", Value::String("\\\\.\\root\\QEVV1:" + single_path));
    link.Set("Dependent", Value::String("\\\\.\\root\\QEVV1:" + result_path));
    ASSERT_EQ(s->PutInstance(link, 0, nullptr), WBEM_S_NO_ERROR);
    for (const SeedError& e : r.errors) {
      Instance error;
      error.className = "CKwo_SingleTestError";
      error.Set("ID", Value::Signed(next_error_id_++));
      error.Set("ErrorCode", Value::Signed(e.error_code));
      error.Set("ErrorText", Value::String(e.text));
      error.Set("Severity", Value::Signed(e.severity));
      error.Set("ECS", Value::String(e.ecs));
      error.Set("ECSExt", Value::Signed(e.ecs_ext));
      std::string error_path;
      ASSERT_EQ(s->PutInstance(error, 0, &error_path), WBEM_S_NO_ERROR);
      Instance error_link;
      error_link.className = "CKwo_ManagedSingleTestError";
      error_link.Set("Antecedent", Value::String("\\\\.\\root\\QEVV1:" + result_path));
      error_link.Set("Dependent", Value::String("\\\\.\\root\\QEVV1:" + error_path));
      ASSERT_EQ(s->PutInstance(error_link, 0, nullptr), WBEM_S_NO_ERROR);
    }
  }
}

void HandlerTest::DeleteInstance(const std::string& path) {
  auto s = Open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->DeleteInstance(path, 0), WBEM_S_NO_ERROR) << path;
}

bool HandlerTest::WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

}  // namespace handlers::testing
