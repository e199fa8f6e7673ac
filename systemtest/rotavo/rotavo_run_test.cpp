// The optical drive test run by the test handler service as an installation runs it: the
// service module in-process, the real Rotavo in a Tests folder beside the service's folder, a
// real wmid with the schema of root\QEVV1, and an image drive named in "Crondel.ini" (the
// machine needs no optical drive). One run is paused, resumed and stopped through the pipe;
// another ends by itself with the read errors its image scripts.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/com.h"
#include "platform/process.h"
#include "platform/process_list.h"
#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/CRunwardenServer.h"
#include "runwarden/ServiceLoop.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Object;
using platform::wmi::Value;

constexpr int kRunning = 2, kPaused = 3, kStopped = 5, kFinished = 6;
constexpr std::uint64_t kMedium = 0x1F400000;  // the smallest medium tested
constexpr int kBoundMs = 30000;

bool Until(const std::function<bool()>& done, int limit_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

long long Integer(const Value* value) {
  if (value != nullptr && value->kind() == Value::Kind::kSigned)
    return value->AsSigned();
  if (value != nullptr && value->kind() == Value::Kind::kUnsigned)
    return static_cast<long long>(value->AsUnsigned());
  return -1;
}

std::string String(const Value* value) {
  return value != nullptr && value->kind() == Value::Kind::kString ? value->AsString() : "";
}

class RotavoUnderRunwarden : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(root() / "Bin");
    fs::create_directories(tests());
    fs::create_directories(root() / "Logfiles");
    // A copy: the program finds its settings and log folder from its own file.
    fs::copy_file(WENDREL_HELPER_ROTAVO, tests() / "Rotavo");
    fs::copy_file(SYSTEMTEST_EXTECS, tests() / "ExtEcs.xml");

    platform::registry::Key machine, param;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
              ERROR_SUCCESS);
    ASSERT_EQ(machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param),
              ERROR_SUCCESS);
    param.SetDword("CCKwo_SingleTestResultInstances", 0);
    param.SetDword("CCKwo_SingleTestErrorInstances", 0);

    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    platform::wmi::ResetConnections();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    com_ = true;
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    // The program reads "ExtEcs.xml" through the registered document classes.
    std::string dom = platform::xml::DocumentModulePath();
    ASSERT_FALSE(dom.empty());
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(dom), S_OK);
    platform::com::ComPtr<IMofCompiler> mof;
    ASSERT_EQ(
        platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler, reinterpret_cast<void**>(&mof)),
        S_OK);
    WBEM_COMPILE_STATUS_INFO status{};
    std::wstring schema = platform::Utf8ToWide(SYSTEMTEST_QEVV1_MOF);
    ASSERT_EQ(mof->CompileFile(schema.data(), nullptr, nullptr, nullptr, nullptr,
                               WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &status),
              WBEM_S_NO_ERROR);
    ASSERT_EQ(platform::wmi::Session::Open("root\\QEVV1", {}, &session_), WBEM_S_NO_ERROR);

    std::optional<fs::path> folder = TestsFolderOf(root() / "Bin" / "Runwarden");
    ASSERT_TRUE(folder);
    CRunwardenModule::Environment environment;
    environment.pipe.tests_folder = *folder;
    environment.pipe.connect_timeout_ms = 20000;
    module_ = std::make_unique<CRunwardenModule>(environment);
    module_->GlobalInit(loop_);
  }

  void TearDown() override {
    if (module_)
      module_->Shutdown();
    if (program_ && !program_.HasEnded()) {
      program_.Terminate(1);
      program_.Wait(10000);
    }
    module_.reset();
    session_.reset();
    std::ifstream pid_file(platform::wmi::protocol::PidPath());
    long pid = 0;
    if (pid_file >> pid && pid > 0) {
      ::kill(static_cast<pid_t>(pid), SIGTERM);
      Until([pid] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }, 15000);
    }
    platform::wmi::ResetConnections();
    if (com_)
      CoUninitialize();
  }

  fs::path root() const { return machine_root() / "install"; }
  fs::path tests() const { return root() / "Tests"; }

  // "Crondel.ini" with one image drive of the smallest medium tested and the script's options.
  void Settings(const std::string& script) {
    fs::path image = machine_root() / "disc.iso";
    int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMedium)), 0);
    ::close(fd);
    std::ofstream(tests() / "Crondel.ini")
        << "[Rotavo]\nDriveImages=" << image.string() << script << "\n";
  }

  DWORD Start(const wchar_t* cmd_line) {
    DWORD id = 0;
    EXPECT_EQ(module_->StartTest(L"Rotavo", cmd_line, 0, 0, 0, &id), S_OK);
    std::error_code ec;
    const fs::path file = fs::canonical(tests() / "Rotavo", ec);
    for (const platform::ProcessEntry& entry : platform::ListProcesses()) {
      if (entry.parent == ::getpid() && fs::path(entry.path) == file) {
        if (std::optional<platform::Process> process = platform::Process::Open(entry.pid))
          program_ = *process;
      }
    }
    EXPECT_TRUE(program_) << "no Rotavo process found";
    return id;
  }

  // Polls the program as the service's timer does.
  bool Poll(const std::function<bool()>& done) {
    return Until(
        [&] {
          module_->HandleClients();
          return done();
        },
        kBoundMs);
  }

  int Tests() {
    int count = -1;
    module_->GetTestCount(&count);
    return count;
  }

  std::optional<Object> Instance(const std::string& path) {
    Object object;
    if (session_->GetObject(path, 0, &object) != WBEM_S_NO_ERROR || object.instance == nullptr)
      return std::nullopt;
    return object;
  }
  int State(DWORD id) {
    std::optional<Object> test = Instance("CKwo_SingleTest.ID=" + std::to_string(id));
    return test ? static_cast<int>(Integer(test->instance->Find("State"))) : -1;
  }
  std::vector<Object> Associated(const std::string& from, const char* assoc) {
    std::vector<Object> rows;
    EXPECT_EQ(session_->ExecQuery(
                  "WQL", "ASSOCIATORS OF {" + from + "} WHERE AssocClass = " + assoc, 0, &rows),
              WBEM_S_NO_ERROR);
    return rows;
  }

  void ExpectEnded() {
    EXPECT_EQ(Tests(), 0);
    ASSERT_TRUE(program_);
    EXPECT_TRUE(program_.Wait(kBoundMs)) << "Rotavo still runs";
  }

  std::unique_ptr<platform::wmi::Session> session_;
  runwarden::ServiceLoop loop_;
  std::unique_ptr<CRunwardenModule> module_;
  platform::Process program_;
  bool com_ = false;
};

TEST_F(RotavoUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  Settings("");
  // No time limit, no cycle limit: the drive is read until the service stops it.
  const DWORD id = Start(L"-duration=0 -subtests=0x03");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(Poll([&] { return State(id) == kRunning; })) << "State " << State(id);
  ASSERT_TRUE(module_->PauseTest(id));
  ASSERT_TRUE(Poll([&] { return State(id) == kPaused; })) << "State " << State(id);
  ASSERT_TRUE(module_->ResumeTest(id));
  ASSERT_TRUE(Poll([&] { return State(id) == kRunning; })) << "State " << State(id);
  ASSERT_TRUE(module_->StopTest(id));
  ASSERT_TRUE(Poll([&] { return Tests() == 0; }));
  ExpectEnded();

  std::optional<Object> test = Instance("CKwo_SingleTest.ID=" + std::to_string(id));
  ASSERT_TRUE(test);
  EXPECT_EQ(Integer(test->instance->Find("State")), kStopped);
  EXPECT_EQ(String(test->instance->Find("TestName")), "CdTest");
  EXPECT_EQ(String(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u);
  EXPECT_TRUE(fs::exists(root() / "Logfiles" / "Rotavo.htm"));
}

TEST_F(RotavoUnderRunwarden, LeftAlone_EndsByItself_WithTheReadErrorsOfItsMedium) {
  // Block 3 cannot be read: each of the ten batches of Read Performance ends there.
  Settings(",readfault=3");
  const DWORD id = Start(L"-duration=0 -cycles=2 -subtests=0x01");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(Poll([&] { return Tests() == 0; }));
  ExpectEnded();

  const std::string path = "CKwo_SingleTest.ID=" + std::to_string(id);
  std::optional<Object> test = Instance(path);
  ASSERT_TRUE(test);
  EXPECT_EQ(Integer(test->instance->Find("State")), kFinished);
  std::vector<Object> results = Associated(path, "CKWO_ManagedSingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Integer(results[0].instance->Find("TestResult")), 3);
  EXPECT_FALSE(String(results[0].instance->Find("EndTime")).empty());

  std::vector<Object> errors = Associated(
      "CKwo_SingleTestResult.ID=" + std::to_string(Integer(results[0].instance->Find("ID"))),
      "CKwo_ManagedSingleTestError");
  ASSERT_EQ(errors.size(), 10u);
  for (const Object& error : errors) {
    EXPECT_EQ(Integer(error.instance->Find("ErrorCode")), 0xC04);
    EXPECT_EQ(String(error.instance->Find("ECS")), "O04");
    EXPECT_EQ(String(error.instance->Find("ErrorText")),
              "Drive: disc.iso: Cannot read from position 196608.");
  }
  std::ifstream log(root() / "Logfiles" / "Error.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[CdTest]"), std::string::npos);
  EXPECT_NE(text.find("ErrCode=3076"), std::string::npos);
}

}  // namespace
