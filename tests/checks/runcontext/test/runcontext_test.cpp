// The run context's configurations and order of release, the command-line normalisation and the
// console helpers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <thread>

#include "checks/Helper.h"
#include "platform/com/runtime.h"
#include "platform/pipe.h"
#include "platform/testing.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/ToolProgram.h"

namespace {

namespace fs = std::filesystem;
using Helper::_ToolRunInitializer;
using Helper::RunConfiguration;

// Used both in the pipe records and as the id of the run, where the WMI record shows it in
// decimal, 768.
constexpr DWORD kTestId = 0x0300;

// The test handler's end of one pipe instance: just enough to exchange records.
class ServicePeer {
 public:
  // Creates the pipe before the test starts its run, so that the client finds it. If this fails,
  // pipe_ stays null.
  ServicePeer() {
    platform::pipe::ServerOptions options;
    options.access = platform::pipe::FileAccess::Owner;
    DWORD error = ERROR_SUCCESS;
    pipe_ = platform::pipe::ServerPipe::Create("KWORunwarden", options, error);
  }
  // False also when the pipe could not be created. Tests assert this before the first Poll, which
  // uses pipe_ without a check.
  bool Accept() { return pipe_ && pipe_->Connect(10000) == ERROR_SUCCESS; }
  // One exchange as the test handler makes it: a command out, the client's state back. A failed
  // write or read, or an answer of the wrong size, gives nullopt and so never equals an expected
  // state.
  std::optional<DWORD> Poll(DWORD command) {
    CommData record{1, 0, kTestId, command, 0};
    CommData answer{};
    DWORD done = 0;
    if (pipe_->WriteFor(&record, sizeof record, done, 5000) != ERROR_SUCCESS ||
        pipe_->ReadFor(&answer, sizeof answer, done, 10000) != ERROR_SUCCESS ||
        done != sizeof answer)
      return std::nullopt;
    return answer.eState;
  }

 private:
  std::shared_ptr<platform::pipe::ServerPipe> pipe_;
};

// Gives each test an install tree in its own machine root, with the Logfiles folder beside the
// program folder, where the tests expect "Error.log".
class RunContextTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // ToolProgram is a single instance for the whole process; without the reset a test name or
    // folder set by one test would reach the next.
    toolclient::ToolProgram::Instance().Reset();
    fs::create_directories(program_folder());
    fs::create_directories(logfiles());
    toolclient::ToolProgram::Instance().SetProgramFolder(program_folder());
  }
  void TearDown() override { toolclient::ToolProgram::Instance().Reset(); }
  fs::path program_folder() const { return machine_root() / "install" / "Tests"; }
  fs::path logfiles() const { return machine_root() / "install" / "Logfiles"; }
};

// No ServicePeer exists here, so the client has no pipe to talk to and the release must not wait
// for a handler.
TEST_F(RunContextTest, ByHand_NoPipe_EndsAtOnceAndWritesItsLogSection) {
  auto started = std::chrono::steady_clock::now();
  {
    // The inner scope ends the run before the clock and the log are read, so both cover the
    // destructor as well.
    _ToolRunInitializer run(RunConfiguration::NetworkAdapterTest(), true, kTestId);
    EXPECT_TRUE(run.IsComInitialized());
    ASSERT_NE(run.Client(), nullptr);
    ASSERT_NE(run.ErrorLog(), nullptr);
    EXPECT_EQ(run.ThreadInfo(), nullptr);
    // 3585 is 0xE01, the form in which the log line below shows it.
    run.ErrorLog()->SetToolError(3585);
    run.ErrorLog()->Write("%s", "pinging failed");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  std::ifstream in(logfiles() / "Error.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 finds the text only at the very start, so the section heading must open
  // the log.
  EXPECT_EQ(log.rfind("[Cablor]", 0), 0u) << log;
  EXPECT_NE(log.find("ErrCode=0xE01"), std::string::npos) << log;

  // The same configuration without `createlog`: the client is still made, the log writer is not.
  _ToolRunInitializer quiet(RunConfiguration::NetworkAdapterTest(), false, kTestId);
  EXPECT_EQ(quiet.ErrorLog(), nullptr);
  EXPECT_NE(quiet.Client(), nullptr);
}

// A thread already in a single-threaded apartment cannot enter the multithreaded one.
TEST_F(RunContextTest, ComRefused_NetworkConfigurationStillReports_OthersMakeNothing) {
  // An apartment belongs to a thread, so the refusal is set up on a thread of its own and leaves
  // the test's main thread as it was.
  std::thread([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    {
      // This configuration does not need COM for its client, so client and log writer are made
      // although entering was refused.
      _ToolRunInitializer network(RunConfiguration::NetworkAdapterTest(), true, kTestId);
      EXPECT_FALSE(network.IsComInitialized());
      EXPECT_NE(network.Client(), nullptr);
      EXPECT_NE(network.ErrorLog(), nullptr);
    }
    // Both of these set client_needs_com, so without COM there is neither client nor log writer,
    // and the own record needs COM in any case.
    for (const RunConfiguration& configuration :
         {RunConfiguration::DeviceManagerCheck(), RunConfiguration::RecoveryMediaCheck()}) {
      _ToolRunInitializer run(configuration, true, kTestId);
      EXPECT_FALSE(run.IsComInitialized());
      EXPECT_EQ(run.Client(), nullptr);
      EXPECT_EQ(run.ErrorLog(), nullptr);
      EXPECT_EQ(run.ThreadInfo(), nullptr);
    }
    // Balances only the call at the top of this thread; a run whose entry was refused does not
    // leave COM itself.
    CoUninitialize();
  }).join();
}

TEST_F(RunContextTest, Release_WaitsForTheHandlerToHearTheEnd_ThenLeavesCom) {
  ServicePeer service;
  // Holds the run open until the test has seen it answer as running.
  std::promise<void> release;
  // The run needs a thread of its own because its destructor blocks until this test's thread
  // polls. Constructor, destructor and the COM check must share that thread, since COM is entered
  // and left per thread.
  std::future<HRESULT> com_after = std::async(std::launch::async, [&] {
    {
      _ToolRunInitializer run(RunConfiguration::DeviceManagerCheck(), true, kTestId);
      EXPECT_TRUE(run.IsComInitialized());
      EXPECT_NE(run.ErrorLog(), nullptr);
      release.get_future().wait();
    }
    // A thread still in COM would get S_FALSE.
    HRESULT result = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // S_OK and S_FALSE both count as an entry and need a matching CoUninitialize.
    if (SUCCEEDED(result))
      CoUninitialize();
    return result;
  });
  ASSERT_TRUE(service.Accept());
  EXPECT_EQ(service.Poll(PROGIDREQUEST), std::optional<DWORD>(CLIENT_RUNNING));
  // Lets the destructor start; from here the run is waiting for the next poll.
  release.set_value();
  // The run context holds the tool until the handler's next poll has heard "ended".
  EXPECT_EQ(com_after.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(service.Poll(PING), std::optional<DWORD>(CLIENT_ENDED));
  // Asserted before get(), which would otherwise wait without limit.
  ASSERT_EQ(com_after.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // S_OK says this was a first entry, so the run context had left COM completely.
  EXPECT_EQ(com_after.get(), S_OK);
}

// The recovery media configuration's own record, in a real wmid: prepared by the constructor and
// final before the test handler hears that the run has ended.
TEST_F(RunContextTest, OwnRecord_IsFinishedBeforeTheEndIsReported) {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  platform::wmi::ResetConnections();
  // The test's own thread enters COM too, since it works with WMI directly; the call is matched at
  // the end of the test.
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  ASSERT_EQ(platform::testing::CompileMof(RUNCONTEXT_QEVV1_MOF), WBEM_S_NO_ERROR);
  toolclient::ToolProgram::Instance().SetTestName("Vostra");
  // Without a record this gives an empty row, whose fields then fail the comparisons instead of
  // crashing the test.
  auto record = [] {
    std::vector<platform::testing::InstanceRow> rows =
        platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTest");
    return rows.empty() ? platform::testing::InstanceRow{} : rows.front();
  };

  ServicePeer service;
  // `prepared` tells the test that the constructor has returned, `release` lets the destructor
  // begin; between the two the record can be read at rest.
  std::promise<void> prepared, release;
  std::future<void> run_done = std::async(std::launch::async, [&] {
    _ToolRunInitializer run(RunConfiguration::RecoveryMediaCheck(), true, kTestId);
    EXPECT_NE(run.ThreadInfo(), nullptr);
    EXPECT_EQ(run.ErrorLog(), nullptr) << "this configuration never writes the log";
    prepared.set_value();
    release.get_future().wait();
  });
  ASSERT_TRUE(service.Accept());
  EXPECT_EQ(service.Poll(PROGIDREQUEST), std::optional<DWORD>(CLIENT_RUNNING));
  // The constructor starts the client before it prepares the record, so a client that answers as
  // running does not yet mean that the record is there.
  ASSERT_EQ(prepared.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  platform::testing::InstanceRow prepared_row = record();
  EXPECT_EQ(prepared_row["ID"], std::to_string(kTestId));
  EXPECT_EQ(prepared_row["TestName"], "Vostra");
  // State 2 and subtest 1 are what the constructor sets; the destructor later moves the state to
  // 6.
  EXPECT_EQ(prepared_row["State"], "2");
  EXPECT_EQ(prepared_row["CurrentSubTest"], "1");
  EXPECT_EQ(prepared_row["CurrentAction"], "Checking Recovery Media creation program");

  release.set_value();
  // Polled as the handler polls, faster; the record's writes come first.
  std::optional<DWORD> state;
  // A limit on the polling, so that a run that never reports its end fails the test and does not
  // hang it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A poll without an answer is nullopt, which differs from CLIENT_ENDED, so the loop simply tries
  // again.
  while (state != std::optional<DWORD>(CLIENT_ENDED) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state = service.Poll(PING);
  }
  ASSERT_EQ(state, std::optional<DWORD>(CLIENT_ENDED));
  // Read as soon as the end is heard, without waiting for the run's thread: this is what proves
  // the order, record first and report second.
  platform::testing::InstanceRow final_row = record();
  EXPECT_EQ(final_row["State"], "6");
  EXPECT_EQ(final_row["CurrentProgress"], "1");
  EXPECT_EQ(final_row["CurrentAction"],
            "finished (LastAction: Checking Recovery Media creation program)");
  // The run must have left its destructor before the test leaves COM and stops the wmid.
  ASSERT_EQ(run_done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  CoUninitialize();
  platform::testing::StopWmid();
}

// "--x" loses one mark only, and "/" alone becomes empty, the same as an empty argument.
TEST(ConsoleArguments, NormalisedAsTheToolsReadThem) {
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"-CreateLog", "createlog"},
      {"/ID=0x01FF", "id=0x01ff"},
      {"Duration=10", "duration=10"},
      {"--x", "-x"},
      {"/", ""},
      {"", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Helper::NormalizeArgument(c.in), c.out) << c.in;
  // 301 characters in, 260 out: the mark is not counted against the limit.
  std::string long_argument = "-" + std::string(300, 'A');
  EXPECT_EQ(Helper::NormalizeArgument(long_argument.c_str()), std::string(260, 'a'));
  // Writable arrays, because argv is an array of char* and string literals are const.
  char program[] = "/opt/Tests/Cablor";
  char option[] = "-PARALLEL";
  char* argv[] = {program, option};
  EXPECT_EQ(Helper::NormalizedArguments(2, argv),
            (std::vector<std::string>{"opt/tests/cablor", "parallel"}));
}

TEST(ConsoleHelpers, GuidTextAndBack) {
  const GUID guid{0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  // 38 characters for the braces, digits and hyphens, and one for the terminator.
  char text[39];
  EXPECT_EQ(Helper::GuidToString(guid, text, 39), 39);
  EXPECT_STREQ(text, "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  // Too small for the 39 characters needed, so the result is 0.
  char small[20] = "untouched";
  EXPECT_EQ(Helper::GuidToString(guid, small, 20), 0);
  GUID back{};
  EXPECT_EQ(Helper::StringToGuid(text, &back), S_OK);
  EXPECT_EQ(std::memcmp(&back, &guid, sizeof guid), 0);
  EXPECT_NE(Helper::StringToGuid("not a guid", &back), S_OK);
}

TEST_F(RunContextTest, TempFilePathAndTextFile_LimitsAndResults) {
  // A marker text: any write to the buffer by a refused call would show.
  char path[260] = "untouched";
  // 17 characters, one more than a name may have.
  EXPECT_EQ(Helper::GetTempFilePath("seventeen_chars_x", path), Helper::kTextTooLong);
  EXPECT_STREQ(path, "untouched");
  EXPECT_EQ(Helper::GetTempFilePath("", path), Helper::kEmptyText);
  EXPECT_EQ(Helper::GetTempFilePath(nullptr, path), Helper::kNullArgument);
  ::setenv("TMPDIR", machine_root().c_str(), 1);
  ASSERT_EQ(Helper::GetTempFilePath("report.txt", path), S_OK);
  ::unsetenv("TMPDIR");
  EXPECT_EQ(fs::path(path).filename(), "report.txt");
  EXPECT_EQ(fs::path(path).parent_path(), machine_root());
  // A temporary folder longer than the buffer takes: the buffer error, the path untouched.
  const std::string long_folder = "/" + std::string(250, 't');
  ::setenv("TMPDIR", long_folder.c_str(), 1);
  // The folder above has 251 characters, more than the 242 that GetTempFilePath takes.
  char kept[260] = "untouched";
  EXPECT_EQ(Helper::GetTempFilePath("report.txt", kept),
            HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER));
  ::unsetenv("TMPDIR");
  EXPECT_STREQ(kept, "untouched");

  EXPECT_EQ(Helper::WriteTextFile(path, "first, longer text"), S_OK);
  // Shorter than the first text on purpose: had the old file not been emptied, the end of the
  // first text would follow "second".
  EXPECT_EQ(Helper::WriteTextFile(path, "second"), S_OK);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "second");
  EXPECT_EQ(Helper::WriteTextFile("", "x"), Helper::kEmptyText);
  // One character above the limit of 260, refused for its length before any file is opened.
  EXPECT_EQ(Helper::WriteTextFile(std::string(261, 'p').c_str(), "x"), Helper::kTextTooLong);
  EXPECT_EQ(Helper::WriteTextFile(nullptr, "x"), Helper::kNullArgument);
  // The folder does not exist, so the open fails and the system error comes back as an HRESULT.
  EXPECT_EQ(Helper::WriteTextFile((machine_root() / "missing" / "f").c_str(), "x"),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(RunContextTest, FilePair_StandardStreamsStayOpen_FilesAreClosed) {
  {
    Helper::_FilePair pair("-", "-");
    EXPECT_EQ(pair.In(), stdin);
    EXPECT_EQ(pair.Out(), stdout);
  }
  EXPECT_NE(std::fflush(stdout), EOF);
  const fs::path out = machine_root() / "out.txt";
  {
    // An empty input path means standard input, as "-" does. Leaving the scope flushes and closes
    // the file, so its text can be read back below.
    Helper::_FilePair pair("", out.c_str());
    EXPECT_EQ(pair.In(), stdin);
    ASSERT_NE(pair.Out(), nullptr);
    std::fputs("written", pair.Out());
  }
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "written");
  Helper::_FilePair none;
  EXPECT_EQ(none.In(), nullptr);
  // Standard output is always there, so the false comes from the missing input file alone.
  EXPECT_FALSE(Helper::_FilePair().Open((machine_root() / "absent").c_str(), "-"));

  void* block = std::malloc(16);
  EXPECT_TRUE(Helper::FreeAndNull(block));
  EXPECT_EQ(block, nullptr);
  // The variable is null by now, and freeing null counts as success.
  EXPECT_TRUE(Helper::FreeAndNull(block));
}

// The build fills the low 16 bits: 2195 is 0x0893, 2600 is 0x0A28 and 6002 is 0x1772. The
// comparison with XP masks them off, so only major and minor decide.
TEST(ConsoleHelpers, OsVersion_PackedAndComparedWithXP) {
  struct Case {
    const char* version;
    DWORD packed;
    bool xp;
  } cases[] = {
      {"5.0.2195", 0x05000893, false},
      {"5.1.2600", 0x05010A28, true},
      {"6.0.6002", 0x06001772, true},
  };
  for (const Case& c : cases) {
    ::setenv("WENDREL_WINDOWS_VERSION", c.version, 1);
    EXPECT_EQ(Helper::GetOSVersion(), c.packed) << c.version;
    EXPECT_EQ(Helper::IsAtLeast(Helper::GetOSVersion(), Helper::kWindowsXP), c.xp) << c.version;
  }
  ::unsetenv("WENDREL_WINDOWS_VERSION");
  // 0xFFFF stands for a version that could not be read and never passes as new enough.
  EXPECT_FALSE(Helper::IsAtLeast(0xFFFF, Helper::kWindowsXP));
}

}  // namespace
