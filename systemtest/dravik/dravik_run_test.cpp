// The memory test run by the test handler service as an installation runs it: the service module
// in-process, the real Dravik program in a Tests folder beside the service's folder, a real wmid
// with the schema of root\QEVV1. One run is paused, resumed and stopped through the pipe; another
// ends by itself at its test time.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/affinity.h"
#include "platform/com.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/CRunwardenServer.h"
#include "runwarden/ServiceLoop.h"
#include "systemtest/RunwardenHost.h"

namespace {

namespace fs = std::filesystem;
using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;

// CKwo_SingleTest.State
constexpr int kRunning = 2;
constexpr int kPaused = 3;
constexpr int kStopped = 5;
constexpr int kFinished = 6;

// How often the test looks again while it waits.
constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Bounds only: a run under the sanitizers on a busy machine is slow, never this slow.
constexpr int kStateBoundMs = 20000;
constexpr int kEndBoundMs = 30000;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The text's last line with its line end.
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

class DravikUnderRunwarden : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // The install tree: the service in Bin, the test programs and their settings in Tests, the
    // programs' logs in Logfiles.
    fs::create_directories(install() / "Bin");
    fs::create_directories(install() / "Tests");
    fs::create_directories(logfiles());
    // A copy, not a link: the program finds its settings and log folder from its own file.
    fs::copy_file(WENDREL_HELPER_DRAVIK, program());
    fs::copy_file(SYSTEMTEST_DRAVIK_INI, install() / "Tests" / "Crondel.ini");

    ASSERT_TRUE(systemtest::ResetInstanceCounters());

    // The program inherits the service's environment: this wmid, and no display.
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    platform::wmi::ResetConnections();
    // As the service's thread: a single-threaded apartment.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    com_entered_ = true;
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    ComPtr<IMofCompiler> compiler;
    ASSERT_EQ(platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler,
                                                     reinterpret_cast<void**>(&compiler)),
              S_OK);
    WBEM_COMPILE_STATUS_INFO info{};
    std::wstring mof = platform::Utf8ToWide(SYSTEMTEST_QEVV1_MOF);
    ASSERT_EQ(compiler->CompileFile(mof.data(), nullptr, nullptr, nullptr, nullptr,
                                    WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info),
              WBEM_S_NO_ERROR)
        << "phase " << info.lPhaseError << " line " << info.FirstLine;
    ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session_), WBEM_S_NO_ERROR);

    // The service's module as its start leaves it; the test takes the poll timer's part.
    host_ = std::make_unique<systemtest::RunwardenHost>(install());
    ASSERT_TRUE(host_->ready());
    module_ = &host_->module();
  }

  void TearDown() override {
    module_ = nullptr;
    host_.reset();
    session_.reset();
    std::ifstream pid_file(platform::wmi::protocol::PidPath());
    long pid = 0;
    if (pid_file >> pid && pid > 0 && !Gone(static_cast<pid_t>(pid))) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      EXPECT_TRUE(Eventually([pid] { return Gone(static_cast<pid_t>(pid)); }, 15000));
    }
    platform::wmi::ResetConnections();
    if (com_entered_)
      CoUninitialize();
  }

  fs::path install() const { return machine_root() / "install"; }
  fs::path program() const { return install() / "Tests" / "Dravik"; }
  fs::path logfiles() const { return install() / "Logfiles"; }

  // A small share of the memory, house numbers only, on one processor: one worker, so one
  // CKwo_SingleTest with the client id itself.
  static std::wstring CommandLine(int duration) {
    DWORD_PTR affinity = platform::ProcessAffinity();
    DWORD lowest = static_cast<DWORD>(affinity & (~affinity + 1));
    wchar_t text[128];
    std::swprintf(text, std::size(text), L"-maxmem=1 -subtests=0x01 -affinity=0x%08x -duration=%d",
                  static_cast<unsigned>(lowest), duration);
    return text;
  }

  // Starts Dravik now (mode 0) and finds its process; the client id.
  DWORD StartDravik(int duration) {
    DWORD id = host_->Start(L"Dravik", CommandLine(duration));
    EXPECT_TRUE(host_->program()) << "no Dravik process found";
    return id;
  }

  // Polls the programs as the service's timer does until `done` holds; false at the bound.
  bool PollUntil(const std::function<bool()>& done, int milliseconds) {
    return host_->PollUntil(done, milliseconds);
  }

  static bool Eventually(const std::function<bool()>& done, int milliseconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }

  int TestCount() { return host_->TestCount(); }

  // The program's record in WMI, or nothing while it has none.
  std::optional<platform::wmi::Object> SingleTest(DWORD id) {
    platform::wmi::Object object;
    if (session_->GetObject("CKwo_SingleTest.ID=" + std::to_string(id), 0, &object) !=
            WBEM_S_NO_ERROR ||
        object.instance == nullptr)
      return std::nullopt;
    return object;
  }
  int State(DWORD id) {
    std::optional<platform::wmi::Object> test = SingleTest(id);
    return test ? Number(test->instance->Find("State")) : -1;
  }

  std::optional<DWORD> StoredClientState(DWORD id) {
    std::optional<CommData> record = module_->server().GetClientRecord(id);
    if (!record)
      return std::nullopt;
    return record->eState;
  }

  // The end of a run: gone from the list and from the process table.
  void ExpectProgramEnded() {
    EXPECT_EQ(TestCount(), 0);
    EXPECT_EQ(module_->server().GetClientCount(), 0);
    ASSERT_TRUE(host_->program());
    EXPECT_TRUE(host_->program().Wait(kEndBoundMs)) << "Dravik still runs";
  }

  std::unique_ptr<platform::wmi::Session> session_;
  std::unique_ptr<systemtest::RunwardenHost> host_;
  CRunwardenModule* module_ = nullptr;
  bool com_entered_ = false;
};

TEST_F(DravikUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  const DWORD id = StartDravik(60);
  ASSERT_TRUE(host_->program());
  ASSERT_EQ(TestCount(), 1);
  {
    ComPtr<IKWO_TestManager> test;
    ASSERT_TRUE(module_->GetTestInfo(0, &test));
    ComBstr name;
    DWORD client_id = 0;
    test->get_bsTestName(&name);
    test->get_dwClientId(&client_id);
    EXPECT_EQ(std::wstring(BstrView(name)), L"Dravik");
    EXPECT_EQ(client_id, id);
  }
  EXPECT_EQ(StoredClientState(id), std::optional<DWORD>(CLIENT_RUNNING));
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

  ASSERT_TRUE(module_->StopTest(id));
  // An immediate test stays in the list until its program has answered the stop.
  EXPECT_EQ(TestCount(), 1);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kStateBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "MemTest");
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));
  // A stop from the handler leaves the end reason of the End button.
  EXPECT_EQ(LastLine(ReadText(logfiles() / "MemTest.log")),
            "MemTest ended, because CloseButton was clicked !!\n");
  // Further commands find no client; the service has nothing left to send them to.
  EXPECT_FALSE(module_->PauseTest(id));
  EXPECT_FALSE(module_->StopTest(id));
}

TEST_F(DravikUnderRunwarden, LeftAlone_EndsAtItsTestTimeFinishedWithoutFindings) {
  const DWORD id = StartDravik(5);
  ASSERT_TRUE(host_->program());
  ASSERT_EQ(TestCount(), 1);
  // The program ends by itself; its last answer to the poll is "ended".
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kFinished);
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
      << Text(test->instance->Find("CurrentAction"));

  std::vector<platform::wmi::Object> results;
  ASSERT_EQ(session_->ExecQuery("WQL",
                                "ASSOCIATORS OF {CKwo_SingleTest.ID=" + std::to_string(id) +
                                    "} WHERE AssocClass = CKWO_ManagedSingleTestResult",
                                0, &results),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Number(results[0].instance->Find("TestResult")), 1);
  EXPECT_FALSE(Text(results[0].instance->Find("EndTime")).empty());
  EXPECT_NE(Text(results[0].instance->Find("CommandLine")).find("-id=0x"), std::string::npos);
  EXPECT_EQ(LastLine(ReadText(logfiles() / "MemTest.log")),
            "MemTest ended, because ApplicationTimerHandler occurred !!\n");
  EXPECT_TRUE(fs::exists(logfiles() / "DravikOk.log"));
}

}  // namespace
