// The fixture of a test program run by the service's module with a real wmid.
#include "systemtest/ProgramUnderRunwarden.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "platform/affinity.h"
#include "platform/com.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"
#include "runwarden/CRunwardenServer.h"

namespace systemtest {

namespace fs = std::filesystem;
using platform::com::ComPtr;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string LastLine(const std::string& text) {
  if (text.size() < 2)
    return text;
  std::size_t previous = text.rfind('\n', text.size() - 2);
  return previous == std::string::npos ? text : text.substr(previous + 1);
}

bool Gone(pid_t pid) {
  if (::kill(pid, 0) != 0)
    return true;
  // A daemon whose parent does not reap it stays a zombie: it has ended all the same.
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  std::size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

int Number(const platform::wmi::Value* value) {
  if (value == nullptr)
    return -1;
  if (value->kind() == platform::wmi::Value::Kind::kSigned)
    return static_cast<int>(value->AsSigned());
  if (value->kind() == platform::wmi::Value::Kind::kUnsigned)
    return static_cast<int>(value->AsUnsigned());
  return -1;
}

std::string Text(const platform::wmi::Value* value) {
  return value != nullptr && value->kind() == platform::wmi::Value::Kind::kString
             ? value->AsString()
             : std::string();
}

DWORD LowestProcessor() {
  DWORD_PTR affinity = platform::ProcessAffinity();
  return static_cast<DWORD>(affinity & (~affinity + 1));
}

ProgramUnderRunwarden::ProgramUnderRunwarden(std::string name, fs::path program_file, fs::path ini)
    : m_Name(std::move(name)), m_ProgramFile(std::move(program_file)), m_Ini(std::move(ini)) {}

void ProgramUnderRunwarden::SetUp() {
  // The install tree: the service in Bin, the test programs and their settings in Tests, the
  // programs' logs in Logfiles.
  fs::create_directories(install() / "Bin");
  fs::create_directories(install() / "Tests");
  fs::create_directories(logfiles());
  // A copy, not a link: the program finds its settings and log folder from its own file.
  fs::copy_file(m_ProgramFile, program());
  fs::copy_file(m_Ini, install() / "Tests" / "Crondel.ini");

  platform::registry::Key machine, param;
  ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  ASSERT_EQ(machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param),
            ERROR_SUCCESS);
  param.SetDword("CCKwo_SingleTestResultInstances", 0);
  param.SetDword("CCKwo_SingleTestErrorInstances", 0);

  // The program inherits the service's environment: this wmid, and no display.
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  platform::wmi::ResetConnections();
  // As the service's thread: a single-threaded apartment.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  com_entered_ = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  ComPtr<IMofCompiler> compiler;
  ASSERT_EQ(
      platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&compiler)),
      S_OK);
  WBEM_COMPILE_STATUS_INFO info{};
  std::wstring mof = platform::Utf8ToWide(SYSTEMTEST_QEVV1_MOF);
  ASSERT_EQ(compiler->CompileFile(mof.data(), nullptr, nullptr, nullptr, nullptr,
                                  WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
            WBEM_S_NO_ERROR)
      << "phase " << info.lPhaseError << " line " << info.FirstLine;
  ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session_), WBEM_S_NO_ERROR);

  // The service's module as its start leaves it; the test takes the poll timer's part.
  std::optional<fs::path> tests_folder = TestsFolderOf(install() / "Bin" / "Runwarden");
  ASSERT_TRUE(tests_folder);
  CRunwardenModule::Environment environment;
  environment.pipe.tests_folder = *tests_folder;
  environment.pipe.connect_timeout_ms = kConnectBoundMs;
  module_ = std::make_unique<CRunwardenModule>(environment);
  module_->GlobalInit(loop_);
}

void ProgramUnderRunwarden::TearDown() {
  if (module_)
    module_->Shutdown();
  // A run the test left behind goes before the pipe it would still wait on.
  if (program_ && !program_.HasEnded()) {
    program_.Terminate(1);
    program_.Wait(10000);
  }
  module_.reset();
  session_.reset();
  std::ifstream pid_file(platform::wmi::protocol::PidPath());
  long pid = 0;
  if (pid_file >> pid && pid > 0 && !Gone(static_cast<pid_t>(pid))) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    EXPECT_TRUE(Eventually([pid] { return Gone(static_cast<pid_t>(pid)); }, 15000));
  }
  platform::wmi::ResetConnections();
  // Whatever else still serves this machine root goes too: a program the test lost sight of
  // (its start not found, a failed assertion) would otherwise live on and start a wmid anew.
  EXPECT_TRUE(platform::testing::EndProcessesOfMachine(machine_root()));
  if (com_entered_)
    CoUninitialize();
}

DWORD ProgramUnderRunwarden::StartProgram(const std::wstring& command_line) {
  DWORD id = 0;
  const std::wstring name = platform::Utf8ToWide(m_Name);
  EXPECT_EQ(module_->StartTest(name.c_str(), command_line.c_str(), 0, 0, 0, &id), S_OK);
  std::error_code ec;
  const fs::path file = fs::canonical(program(), ec);
  for (const platform::ProcessEntry& entry : platform::ListProcesses()) {
    if (entry.parent == ::getpid() && fs::path(entry.path) == file) {
      std::optional<platform::Process> process = platform::Process::Open(entry.pid);
      if (process)
        program_ = *process;
      // Its name comes first, as in a start by hand (what ps shows, what names its windows);
      // the options follow, ending with the id.
      std::ifstream cmdline("/proc/" + std::to_string(entry.pid) + "/cmdline", std::ios::binary);
      std::string first;
      std::getline(cmdline, first, '\0');
      EXPECT_EQ(first, program().string()) << "the first argument of " << m_Name;
    }
  }
  EXPECT_TRUE(program_) << "no " << m_Name << " process found";
  return id;
}

bool ProgramUnderRunwarden::PollUntil(const std::function<bool()>& done, int milliseconds) {
  return Eventually(
      [&] {
        module_->HandleClients();
        return done();
      },
      milliseconds);
}

bool ProgramUnderRunwarden::Eventually(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

int ProgramUnderRunwarden::TestCount() {
  int count = -1;
  EXPECT_TRUE(module_->GetTestCount(&count));
  return count;
}

std::optional<platform::wmi::Object> ProgramUnderRunwarden::SingleTest(DWORD id) {
  platform::wmi::Object object;
  if (session_->GetObject("CKwo_SingleTest.ID=" + std::to_string(id), 0, &object) !=
          WBEM_S_NO_ERROR ||
      object.instance == nullptr)
    return std::nullopt;
  return object;
}

int ProgramUnderRunwarden::State(DWORD id) {
  std::optional<platform::wmi::Object> test = SingleTest(id);
  return test ? Number(test->instance->Find("State")) : -1;
}

std::optional<DWORD> ProgramUnderRunwarden::StoredClientState(DWORD id) {
  std::optional<CommData> record = module_->server().GetClientRecord(id);
  if (!record)
    return std::nullopt;
  return record->eState;
}

std::vector<platform::wmi::Object> ProgramUnderRunwarden::Results(DWORD id) {
  std::vector<platform::wmi::Object> results;
  EXPECT_EQ(session_->ExecQuery("WQL",
                                "ASSOCIATORS OF {CKwo_SingleTest.ID=" + std::to_string(id) +
                                    "} WHERE AssocClass = CKWO_ManagedSingleTestResult",
                                0, &results),
            WBEM_S_NO_ERROR);
  return results;
}

void ProgramUnderRunwarden::ExpectProgramEnded() {
  EXPECT_EQ(TestCount(), 0);
  EXPECT_EQ(module_->server().GetClientCount(), 0);
  ASSERT_TRUE(program_);
  EXPECT_TRUE(program_.Wait(kEndBoundMs)) << m_Name << " still runs";
}

std::optional<platform::wmi::Object> ProgramUnderRunwarden::FinishedResult(DWORD id,
                                                                           int test_result) {
  std::optional<platform::wmi::Object> test = SingleTest(id);
  EXPECT_TRUE(test) << "no record " << id;
  if (!test)
    return std::nullopt;
  EXPECT_EQ(Number(test->instance->Find("State")), kFinished);
  std::vector<platform::wmi::Object> results = Results(id);
  EXPECT_EQ(results.size(), 1u);
  if (results.size() != 1)
    return std::nullopt;
  EXPECT_EQ(Number(results[0].instance->Find("TestResult")), test_result);
  EXPECT_FALSE(Text(results[0].instance->Find("EndTime")).empty());
  return results[0];
}

void ProgramUnderRunwarden::PauseResumeAndStop(DWORD id) {
  ASSERT_TRUE(PollUntil([&] { return State(id) == kRunning; }, kStateBoundMs))
      << "State " << State(id);

  ASSERT_TRUE(module_->PauseTest(id));
  ASSERT_TRUE(PollUntil([&] { return State(id) == kPaused; }, kStateBoundMs))
      << "State " << State(id);
  EXPECT_EQ(StoredClientState(id), std::optional<DWORD>(CLIENT_PAUSED));

  ASSERT_TRUE(module_->ResumeTest(id));
  ASSERT_TRUE(PollUntil([&] { return State(id) == kRunning; }, kStateBoundMs))
      << "State " << State(id);
  EXPECT_EQ(StoredClientState(id), std::optional<DWORD>(CLIENT_RUNNING));

  // The stop reaches the program at once; its test leaves the list once it has answered it,
  // which can be before the call returns.
  ASSERT_TRUE(module_->StopTest(id));
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kStateBoundMs));
  ExpectProgramEnded();
}

}  // namespace systemtest
