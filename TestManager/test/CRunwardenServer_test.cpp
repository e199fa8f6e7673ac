// The pipe server with real programs: the start and the first exchange, the poll and its
// commands, and the programs that misbehave.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "platform/text.h"
#include "platform/wmi_testing.h"
#include "runwarden_fixture.h"
#include "trace/CCVeskTrace.h"

namespace runwarden_test {
namespace {

using Clock = std::chrono::steady_clock;

class RunwardenServerTest : public RunwardenTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    server_ = std::make_unique<CRunwardenServer>(ServerOptions());
    Watch(*server_);
  }
  void TearDown() override { server_.reset(); }

  // Records the departures `server` reports.
  void Watch(CRunwardenServer& server) {
    server.SetStoppedHandler([this](const CRunwardenServer::DepartureInfo& departure) {
      departures_.push_back(departure);
      if (departure.how == CRunwardenServer::Departure::kEndedByServer) {
        ended_by_server_.push_back(departure.client_id);
        return;
      }
      stopped_.push_back(departure.client_id);
      if (departure.how != CRunwardenServer::Departure::kAnswered)
        unanswered_.push_back(departure.client_id);
    });
  }

  // Waits until `count` departures have been reported: a program is reported once its process
  // has ended, which may come after the poll that removed it.
  bool Departed(std::size_t count, int milliseconds = 10000) {
    return WaitFor(
        [&] {
          server_->WatchLeaving();
          return departures_.size() >= count;
        },
        milliseconds);
  }

  HRESULT Add(const std::string& log, const std::wstring& options, DWORD id) {
    std::wstring cmd_line = LogArg(log);
    if (!options.empty())
      cmd_line += L" " + options;
    return server_->AddClient(L"Fake", cmd_line.c_str(), id);
  }

  std::unique_ptr<CRunwardenServer> server_;
  std::vector<DWORD> stopped_;
  std::vector<DWORD> ended_by_server_;
  std::vector<DWORD> unanswered_;
  std::vector<CRunwardenServer::DepartureInfo> departures_;
};

TEST_F(RunwardenServerTest, AddClient_RealProgramConnects_FirstRecordIsZeroButTheHandle) {
  ASSERT_EQ(Add("a", L"", 0x0100), S_OK);
  std::vector<std::string> lines = LogLines("a");
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], "connected");
  EXPECT_EQ(lines[2], "cmd 0 uid 0 state 0 reserved 0");
  std::optional<CommData> record = server_->GetClientRecord(0x0100);
  ASSERT_TRUE(record.has_value());
  EXPECT_NE(record->hndPipe, 0u);
  EXPECT_EQ(record->UniqueID, 0x0100u);
  EXPECT_EQ(record->Command, static_cast<DWORD>(PING));
  EXPECT_EQ(record->eState, static_cast<DWORD>(CLIENT_RUNNING));
  EXPECT_EQ(server_->GetClientCount(), 1);
}

TEST_F(RunwardenServerTest, AddClient_CommandLineEndsWithTheIdInAtLeastFourLowerCaseDigits) {
  struct Case {
    DWORD id;
    const char* argv;
  };
  const Case cases[] = {
      {0x0100, " -id=0x0100"}, {0xFF00, " -id=0xff00"}, {0x12A00, " -id=0x12a00"}};
  for (const Case& c : cases) {
    std::string log = "id" + std::to_string(c.id);
    ASSERT_EQ(Add(log, L"", c.id), S_OK);
    std::vector<std::string> lines = LogLines(log);
    ASSERT_FALSE(lines.empty());
    // The program's argv starts with its own path, then the test's command line and the id.
    EXPECT_EQ(lines[0], "argv " + (tests_folder() / "Fake").string() + " --log=" +
                            LogPath(log).string() + c.argv);
  }
}

TEST_F(RunwardenServerTest, AddClient_EmptyCommandLineBeginsWithTheBlank) {
  ::setenv("FAKE_TEST_LOG", LogPath("empty").c_str(), 1);
  HRESULT hr = server_->AddClient(L"Fake", L"", 0x0100);
  ::unsetenv("FAKE_TEST_LOG");
  ASSERT_EQ(hr, S_OK);
  std::vector<std::string> lines = LogLines("empty");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "argv " + (tests_folder() / "Fake").string() + " -id=0x0100");
}

TEST_F(RunwardenServerTest, AddClient_NamesOutsideTheTestsFolderStartNothing) {
  const std::wstring long_name(MAX_PATH, L'x');
  const std::wstring names[] = {L"../Fake",   L"sub/../../Fake", L"..\\Fake",
                                L"/bin/true", L"C:\\Fake",       L"",
                                long_name,    L"Missing"};
  for (const std::wstring& name : names) {
    std::wstring cmd_line = LogArg("refused");
    EXPECT_EQ(server_->AddClient(name.c_str(), cmd_line.c_str(), 0x0100), E_INVALIDARG)
        << platform::WideToUtf8(name);
  }
  EXPECT_FALSE(std::filesystem::exists(LogPath("refused")));
  EXPECT_EQ(server_->GetClientCount(), 0);
}

TEST_F(RunwardenServerTest, AddClient_CommandLineOf260CharactersIsRefused) {
  std::wstring cmd_line(MAX_PATH - 5, L'a');
  EXPECT_EQ(server_->AddClient(L"Fake", cmd_line.c_str(), 0x0100), E_INVALIDARG);
}

TEST_F(RunwardenServerTest, AddClient_ProgramThatNeverConnects_FailsAtTheBound) {
  CRunwardenServer::Options options = ServerOptions();
  options.connect_timeout_ms = 500;
  CRunwardenServer server(options);
  std::wstring cmd_line = LogArg("never") + L" --mode=never --life-ms=1500";
  auto start = Clock::now();
  EXPECT_EQ(server.AddClient(L"Fake", cmd_line.c_str(), 0x0100), E_FAIL);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  EXPECT_EQ(server.GetClientCount(), 0);
}

TEST_F(RunwardenServerTest, AddClient_ProgramThatEndsBeforeConnecting_FailsAtItsEnd) {
  CRunwardenServer::Options options = ServerOptions();
  options.connect_timeout_ms = 60000;
  CRunwardenServer server(options);
  std::wstring cmd_line = LogArg("quitter") + L" --mode=never --life-ms=100";
  auto start = Clock::now();
  EXPECT_EQ(server.AddClient(L"Fake", cmd_line.c_str(), 0x0100), E_FAIL);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RunwardenServerTest, AddClient_ConnectionOfAnotherProcessIsRefused) {
  platform::SpawnOptions spawn;
  spawn.program = WENDREL_HELPER_RUNWARDEN_FAKE_TEST;
  spawn.argv = {spawn.program.string(), "--log=" + LogPath("intruder").string(), "--retry",
                "--life-ms=10000", "-id=0x0900"};
  std::optional<platform::Process> intruder = platform::Spawn(spawn);
  ASSERT_TRUE(intruder.has_value());
  ASSERT_TRUE(WaitFor([&] { return !LogLines("intruder").empty(); }));

  ASSERT_EQ(Add("real", L"--connect-delay-ms=300", 0x0100), S_OK);
  std::vector<std::string> intruder_log = LogLines("intruder");
  ASSERT_GE(intruder_log.size(), 2u);
  EXPECT_EQ(intruder_log[1], "connected");
  EXPECT_EQ(std::count_if(intruder_log.begin(), intruder_log.end(),
                          [](const std::string& l) { return l.rfind("cmd", 0) == 0; }),
            0);
  EXPECT_EQ(Commands("real"), std::vector<int>{0});
  EXPECT_TRUE(intruder->Wait(5000));
}

TEST_F(RunwardenServerTest, SetPauseCmd_SendsPauseOnceAndPingAfterwards) {
  // Its PING answers differ from the state its PAUSE answer stored.
  ASSERT_EQ(Add("p", L"--ping-state=1", 0x0100), S_OK);
  EXPECT_TRUE(server_->SetPauseCmd(0x0100));
  EXPECT_FALSE(server_->SetPauseCmd(0x0200));
  EXPECT_TRUE(server_->HandleClients());
  std::optional<CommData> record = server_->GetClientRecord(0x0100);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->Command, static_cast<DWORD>(PING));
  EXPECT_EQ(record->eState, static_cast<DWORD>(CLIENT_PAUSED));
  // The entry that got its command goes to the back and is polled once more in the same poll.
  EXPECT_EQ(Commands("p"), (std::vector<int>{0, 1, 4}));
  EXPECT_TRUE(server_->HandleClients());
  EXPECT_EQ(Commands("p"), (std::vector<int>{0, 1, 4, 4}));
  // The answer to a PING is not stored: the entry keeps the state of the last stored answer.
  EXPECT_EQ(server_->GetClientRecord(0x0100)->eState, static_cast<DWORD>(CLIENT_PAUSED));
}

TEST_F(RunwardenServerTest, TwoCommandsBeforeAPoll_OnlyTheSecondIsSent) {
  ASSERT_EQ(Add("twice", L"", 0x0100), S_OK);
  EXPECT_TRUE(server_->SetPauseCmd(0x0100));
  EXPECT_TRUE(server_->SetStopCmd(0x0100));
  EXPECT_TRUE(server_->HandleClients());
  EXPECT_EQ(Commands("twice"), (std::vector<int>{0, 3}));
  EXPECT_EQ(server_->GetClientCount(), 0);
  ASSERT_TRUE(Departed(1));
  EXPECT_EQ(stopped_, std::vector<DWORD>{0x0100});
  EXPECT_TRUE(departures_[0].stop_sent);
}

TEST_F(RunwardenServerTest, EndedProgramLeavesInThePollAndTheOthersArePolledToo) {
  ASSERT_EQ(Add("first", L"", 0x0100), S_OK);
  ASSERT_EQ(Add("ender", L"--end-after=1", 0x0200), S_OK);
  ASSERT_EQ(Add("last", L"", 0x0300), S_OK);
  EXPECT_TRUE(server_->HandleClients());
  ASSERT_TRUE(Departed(1));
  EXPECT_EQ(stopped_, std::vector<DWORD>{0x0200});
  EXPECT_TRUE(unanswered_.empty()) << "it answered ended";
  EXPECT_FALSE(departures_[0].stop_sent);
  EXPECT_EQ(server_->GetClientIds(), (std::vector<DWORD>{0x0100, 0x0300}));
  EXPECT_EQ(Commands("ender"), (std::vector<int>{0, 4}));
  // The walk starts again at the front after a removal: the first client is polled twice.
  EXPECT_EQ(Commands("first"), (std::vector<int>{0, 4, 4}));
  EXPECT_EQ(Commands("last"), (std::vector<int>{0, 4}));
}

TEST_F(RunwardenServerTest, ProgramThatDiesWithoutAFinalAnswer_IsRemovedAndReported) {
  ASSERT_EQ(Add("dies", L"--die-after=1", 0x0100), S_OK);
  ASSERT_EQ(Add("stays", L"", 0x0200), S_OK);
  EXPECT_FALSE(server_->HandleClients());
  ASSERT_TRUE(Departed(1));
  EXPECT_EQ(stopped_, std::vector<DWORD>{0x0100});
  EXPECT_EQ(unanswered_, std::vector<DWORD>{0x0100});
  EXPECT_EQ(server_->GetClientIds(), std::vector<DWORD>{0x0200});
}

TEST_F(RunwardenServerTest, SilentProgram_EachExchangeEndsAtItsBoundAndTheEntryStays) {
  CRunwardenServer::Options options = ServerOptions();
  options.exchange_timeout_ms = 300;
  CRunwardenServer server(options);
  std::wstring cmd_line = LogArg("silent") + L" --mode=silent";
  ASSERT_EQ(server.AddClient(L"Fake", cmd_line.c_str(), 0x0100), S_OK);
  EXPECT_EQ(server.GetClientRecord(0x0100)->UniqueID, 0x0100u);
  auto start = Clock::now();
  EXPECT_FALSE(server.HandleClients());
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(server.GetClientCount(), 1);
}

// A program that answers nothing any more (it hangs, or was stopped) is ended once it has been
// silent for the bound, and leaves as ended by the service, without a stop: its run ended
// unexpectedly. A program that answers is left alone however long it runs.
TEST_F(RunwardenServerTest, ProgramSilentForTheBound_IsEndedAsEndedByTheService) {
  CRunwardenServer::Options options = ServerOptions();
  options.exchange_timeout_ms = 200;
  options.silence_bound_ms = 1500;
  options.terminate_grace_ms = 300;
  CRunwardenServer server(options);
  Watch(server);
  std::wstring silent = LogArg("silent") + L" --mode=silent --life-ms=60000";
  std::wstring answers = LogArg("answers") + L" --life-ms=60000";
  const auto added = Clock::now();
  ASSERT_EQ(server.AddClient(L"Fake", silent.c_str(), 0x0100), S_OK);
  ASSERT_EQ(server.AddClient(L"Fake", answers.c_str(), 0x0200), S_OK);
  ASSERT_TRUE(WaitFor(
      [&] {
        server.HandleClients();
        server.WatchLeaving();
        return !departures_.empty();
      },
      20000))
      << "the silent program was never ended";
  const auto took = Clock::now() - added;
  EXPECT_GE(took, std::chrono::milliseconds(1500)) << "ended before the bound";
  ASSERT_EQ(departures_.size(), 1u);
  EXPECT_EQ(departures_[0].client_id, 0x0100u);
  EXPECT_EQ(departures_[0].how, CRunwardenServer::Departure::kEndedByServer);
  EXPECT_FALSE(departures_[0].stop_sent);
  // Polled on past the bound, the answering program stays.
  std::this_thread::sleep_for(std::chrono::milliseconds(1600));
  server.HandleClients();
  EXPECT_EQ(server.GetClientIds(), std::vector<DWORD>{0x0200});
}

// The end grace grows with the machine's memory, which a memory test that ends has to free: a
// part of a GiB counts whole, and the largest machines do not overflow it.
TEST(EndGrace, GrowsBySecondPerGibOfTheMachinesMemory) {
  constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
  struct Case {
    std::uint64_t bytes;
    DWORD grace_ms;
  } const cases[] = {{0, 150000},           {1, 151000},         {kGib, 151000},
                     {kGib + 1, 152000},    {512 * kGib, 662000}, {~std::uint64_t{0}, 0x7FFFFFFF}};
  for (const Case& c : cases)
    EXPECT_EQ(runwarden::EndGraceForMemory(c.bytes), c.grace_ms) << c.bytes;
  const std::uint64_t here =
      static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(runwarden::DefaultEndGraceMs(), runwarden::EndGraceForMemory(here));
  EXPECT_EQ(CRunwardenServer::Options{}.end_grace_ms, runwarden::EndGraceForMemory(here));
}

// While a start waits for its program's connect the service's other work goes on, and may start
// a second program: each program comes to its own start, whichever instance it took, and a
// stop given for the first while it still starts reaches it once it has connected.
TEST_F(RunwardenServerTest, StartsWaitingAtOnce_EachProgramComesToItsOwnStart) {
  bool nested = false;
  HRESULT inner = E_FAIL;
  BOOL stop_queued = FALSE;
  server_->SetWaitWork([&](DWORD ms) {
    if (!nested) {
      nested = true;
      inner = Add("inner", L"", 0x0200);
      stop_queued = server_->SetStopCmd(0x0100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return true;
  });
  ASSERT_EQ(Add("outer", L"--connect-delay-ms=500 --retry", 0x0100), S_OK);
  EXPECT_EQ(inner, S_OK);
  EXPECT_TRUE(stop_queued);
  ASSERT_TRUE(server_->GetClientRecord(0x0200).has_value());
  EXPECT_EQ(server_->GetClientRecord(0x0200)->eState, static_cast<DWORD>(CLIENT_RUNNING));
  // Each program was asked for its id on its own pipe, and only the first got the stop.
  for (const char* log : {"outer", "inner"}) {
    const std::vector<int> commands = Commands(log);
    ASSERT_FALSE(commands.empty()) << log;
    EXPECT_EQ(commands[0], PROGIDREQUEST) << log;
  }
  ASSERT_TRUE(Departed(1));
  EXPECT_EQ(stopped_, std::vector<DWORD>{0x0100});
  EXPECT_EQ(Commands("outer").back(), STOP);
  const std::vector<int> inner_commands = Commands("inner");
  EXPECT_EQ(std::count(inner_commands.begin(), inner_commands.end(), STOP), 0);
  // A service that stops ends the wait: the program is ended, unconnected.
  server_->SetWaitWork([](DWORD) { return false; });
  CRunwardenServer::StartFailure why;
  EXPECT_EQ(server_->AddClient(L"Fake", (LogArg("late") + L" --connect-delay-ms=2000").c_str(),
                               0x0300, &why),
            E_FAIL);
  EXPECT_FALSE(why.ran);
  EXPECT_EQ(why.cause, "The test handler service stopped before it connected.");
}

TEST_F(RunwardenServerTest, ProgramAnsweringAnotherId_IsStillKnownByItsOwn) {
  ASSERT_EQ(Add("wrong", L"--mode=wrong-id", 0x0100), S_OK);
  EXPECT_EQ(server_->GetClientRecord(0x0100)->UniqueID, 0x0100u);
  EXPECT_FALSE(server_->IsClient(0x7700));
  EXPECT_TRUE(server_->SetStopCmd(0x0100));
  EXPECT_TRUE(server_->HandleClients());
  ASSERT_TRUE(Departed(1));
  EXPECT_EQ(stopped_, std::vector<DWORD>{0x0100});
}

TEST_F(RunwardenServerTest, TracedPoll_WritesTheRecordsAndTheRemoval) {
  std::filesystem::path file = machine_root() / "Trace.trc";
  ASSERT_TRUE(gg_trace.Enable_By_Param(file.c_str(), 6, 0));
  ASSERT_EQ(Add("traced", L"--end-after=2", 0x0100), S_OK);
  EXPECT_TRUE(server_->SetPauseCmd(0x0100));
  server_->HandleClients();
  gg_trace.Enable_Off();
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::u16string wide(bytes.size() / 2, u'\0');
  std::memcpy(wide.data(), bytes.data(), wide.size() * 2);
  std::string text = platform::Utf16ToUtf8(wide);
  for (const char* expected :
       {"CreateProcess: FullExecPath=", "fConnected: ", "Command :\t0x00000001 - PAUSE",
        "eState  :\t0x00000005 - ended", "remove Client from pipelist \tID: 256",
        "Method HandleClients has been left."}) {
    EXPECT_NE(text.find(expected), std::string::npos) << expected;
  }
  // Every exchange is traced as one: the first, the PAUSE and the PING that got the end.
  auto count = [&text](const std::string& line) {
    int found = 0;
    for (std::size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
      ++found;
    return found;
  };
  EXPECT_EQ(count("Method GetClientResponse has been entered."), 3);
  EXPECT_EQ(count("Method GetClientResponse has been left."), 3);
}

TEST(RunwardenTestsFolder, LiesBesideTheProgramsFolder) {
  struct Case {
    const char* program;
    std::optional<std::filesystem::path> folder;
  };
  const Case cases[] = {{"/opt/wendrel/Bin/Runwarden", "/opt/wendrel/Tests"},
                        {"/srv/w/Bin/sub/Runwarden", "/srv/w/Bin/Tests"},
                        {"/Runwarden", std::nullopt}};
  for (const Case& c : cases)
    EXPECT_EQ(TestsFolderOf(c.program), c.folder) << c.program;
  wchar_t buffer[MAX_PATH];
  ASSERT_TRUE(GetTestsFolder(buffer, MAX_PATH));
  EXPECT_EQ(std::filesystem::path(platform::WideToUtf8(buffer)).filename(), "Tests");
  EXPECT_FALSE(GetTestsFolder(buffer, 3));
}

}  // namespace
}  // namespace runwarden_test

namespace runwarden_test {
namespace {

// The live processes of this machine root that run the fake program of its Tests folder.
std::vector<pid_t> FakePrograms(const std::filesystem::path& root,
                                const std::filesystem::path& file) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::weakly_canonical(file, ec);
  std::vector<pid_t> pids;
  for (pid_t pid : platform::testing::ProcessesOfMachine(root)) {
    std::error_code read;
    if (std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", read) == program &&
        !read)
      pids.push_back(pid);
  }
  return pids;
}

class RunwardenServerEndTest : public RunwardenServerTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    CRunwardenServer::Options options = ServerOptions();
    options.stop_grace_ms = 300;
    options.end_grace_ms = 300;
    options.shutdown_stop_grace_ms = 300;
    options.terminate_grace_ms = 300;
    server_ = std::make_unique<CRunwardenServer>(options);
    Watch(*server_);
  }
  std::filesystem::path fake() const { return tests_folder() / "Fake"; }
};

// A program that says it stopped but runs on, deaf to SIGTERM too, is ended all the same: the
// poll sends SIGTERM once its stop grace has passed, SIGKILL once the next grace has.
TEST_F(RunwardenServerEndTest, ProgramThatRunsOnAfterItsStop_IsEndedAfterTheGraces) {
  ASSERT_EQ(Add("linger", L"--linger --ignore-term --life-ms=60000", 0x0100), S_OK);
  ASSERT_EQ(FakePrograms(machine_root(), fake()).size(), 1u);
  ASSERT_TRUE(server_->SetStopCmd(0x0100));
  const auto asked = Clock::now();
  server_->HandleClients();
  EXPECT_TRUE(departures_.empty()) << "reported before it ended";
  EXPECT_EQ(server_->GetClientCount(), 0);
  EXPECT_EQ(server_->GetLeavingCount(), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        server_->HandleClients();
        return FakePrograms(machine_root(), fake()).empty() && server_->GetLeavingCount() == 0;
      },
      20000))
      << "the program still runs";
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
  EXPECT_GE(took, 600) << "ended before both graces had passed";
  EXPECT_EQ(ended_by_server_, std::vector<DWORD>{0x0100});
  ASSERT_EQ(departures_.size(), 1u);
  EXPECT_TRUE(departures_[0].stop_sent);
}

// A program that ends on SIGTERM is ended by it once its grace has passed, long before any
// SIGKILL: SIGTERM reaches its own process. One that answered its stop has the end grace, one
// that gives no answer the stop grace.
TEST_F(RunwardenServerEndTest, ProgramThatEndsOnSigterm_IsEndedBySigtermAtItsGrace) {
  CRunwardenServer::Options options = ServerOptions();
  options.exchange_timeout_ms = 200;
  options.stop_grace_ms = 400;
  options.end_grace_ms = 1200;
  // A SIGKILL would come only after the test has given up.
  options.terminate_grace_ms = 60000;
  struct Case {
    const char* log;
    const wchar_t* behaviour;
    DWORD grace_ms;
  };
  const Case cases[] = {{"answered", L"--linger", options.end_grace_ms},
                        {"silent", L"--mode=silent", options.stop_grace_ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    departures_.clear();
    CRunwardenServer server(options);
    Watch(server);
    const std::wstring cmd_line = LogArg(c.log) + L" " + c.behaviour + L" --term-log --life-ms=60000";
    ASSERT_EQ(server.AddClient(L"Fake", cmd_line.c_str(), 0x0100), S_OK);
    ASSERT_TRUE(server.SetStopCmd(0x0100));
    const auto asked = Clock::now();
    ASSERT_TRUE(WaitFor(
        [&] {
          server.HandleClients();
          return !departures_.empty();
        },
        30000))
        << "the program was not ended by SIGTERM";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
    EXPECT_GE(took, static_cast<long long>(c.grace_ms)) << "ended before its grace";
    const std::vector<std::string> lines = LogLines(c.log);
    EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "term");
    EXPECT_EQ(departures_[0].how, CRunwardenServer::Departure::kEndedByServer);
    EXPECT_TRUE(departures_[0].stop_sent);
    EXPECT_TRUE(FakePrograms(machine_root(), fake()).empty());
  }
}

// A stopped program (SIGSTOP) holds the poll once, for one exchange bound, and then no more:
// the polls go on at the pace they have without it, the program beside it gets its record at
// each of them, and a stop for the stopped one is queued behind its unanswered record. Once it
// runs again it answers both in turn and leaves as stopped on request.
TEST_F(RunwardenServerEndTest, StoppedProgram_HoldsNoPollAndIsTakenAtItsWordWhenItWakes) {
  // The graces of the service: the stopped program is not ended while the test looks on.
  server_ = std::make_unique<CRunwardenServer>(ServerOptions());
  Watch(*server_);
  ASSERT_EQ(Add("sleeper", L"--life-ms=60000", 0x0100), S_OK);
  const std::vector<pid_t> started = FakePrograms(machine_root(), fake());
  ASSERT_EQ(started.size(), 1u);
  const pid_t sleeper = started[0];
  ASSERT_EQ(Add("beside", L"--life-ms=60000", 0x0200), S_OK);
  auto timed_poll = [&] {
    const auto began = Clock::now();
    server_->HandleClients();
    return Clock::now() - began;
  };
  // How long a poll of both takes here.
  Clock::duration usual{};
  for (int i = 0; i < 3; ++i)
    usual = std::max(usual, timed_poll());

  ASSERT_EQ(::kill(sleeper, SIGSTOP), 0);
  const std::size_t pings_before = Commands("beside").size();
  timed_poll();  // the one that waits for the stopped program's answer
  constexpr int kPolls = 5;
  Clock::duration longest{};
  for (int i = 0; i < kPolls; ++i)
    longest = std::max(longest, timed_poll());
  const auto bound = std::chrono::milliseconds(ServerOptions().exchange_timeout_ms);
  EXPECT_LT(longest, 3 * usual + bound / 2)
      << "a poll waits for the stopped program (usual poll "
      << std::chrono::duration_cast<std::chrono::milliseconds>(usual).count() << " ms)";
  EXPECT_EQ(Commands("beside").size(), pings_before + kPolls + 1)
      << "the program beside it was not polled at each poll";
  EXPECT_EQ(server_->GetClientCount(), 2);

  ASSERT_TRUE(server_->SetStopCmd(0x0100));
  const auto asked = Clock::now();
  server_->SendQueued(0x0100);
  EXPECT_LT(Clock::now() - asked, usual + bound + bound / 2) << "the stop waited for more";
  EXPECT_TRUE(departures_.empty());

  ASSERT_EQ(::kill(sleeper, SIGCONT), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        server_->HandleClients();
        return Departed(1, 0);
      },
      20000))
      << "its answers were never taken";
  EXPECT_EQ(departures_[0].client_id, 0x0100u);
  EXPECT_EQ(departures_[0].how, CRunwardenServer::Departure::kAnswered);
  EXPECT_TRUE(departures_[0].stop_sent);
  // The record it had left unanswered, then the stop: each sent once.
  const std::vector<int> commands = Commands("sleeper");
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(std::vector<int>(commands.end() - 2, commands.end()), (std::vector<int>{4, 3}));
  EXPECT_EQ(server_->GetClientIds(), std::vector<DWORD>{0x0200});
}

// The end of the service keeps its bound when the graces are longer: a program deaf to STOP
// and to SIGTERM is ended at the bound, not before it and not at the graces.
TEST_F(RunwardenServerEndTest, StopAllClients_BoundShorterThanTheGraces_EndsADeafProgramAtIt) {
  CRunwardenServer::Options options = ServerOptions();
  options.exchange_timeout_ms = 200;
  options.shutdown_stop_grace_ms = 30000;
  options.terminate_grace_ms = 30000;
  CRunwardenServer server(options);
  Watch(server);
  const std::wstring cmd_line = LogArg("deaf") + L" --mode=silent --ignore-term --life-ms=90000";
  ASSERT_EQ(server.AddClient(L"Fake", cmd_line.c_str(), 0x0100), S_OK);
  constexpr DWORD kBoundMs = 1500;
  const auto began = Clock::now();
  server.StopAllClients(kBoundMs);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  EXPECT_GE(took, static_cast<long long>(kBoundMs)) << "ended before the bound";
  EXPECT_LT(took, static_cast<long long>(options.shutdown_stop_grace_ms)) << "waited for the grace";
  EXPECT_TRUE(WaitFor([&] { return FakePrograms(machine_root(), fake()).empty(); }, 5000))
      << "the program runs on after the bound";
  ASSERT_EQ(departures_.size(), 1u);
  EXPECT_EQ(departures_[0].how, CRunwardenServer::Departure::kEndedByServer);
  EXPECT_EQ(server.GetClientCount(), 0);
}

// The end of the service leaves no program behind: one that stops, one that runs on after its
// stop and one that never answers, each ended within the bound.
TEST_F(RunwardenServerEndTest, StopAllClients_NoProgramRunsOnAfterTheBound) {
  ASSERT_EQ(Add("stops", L"", 0x0100), S_OK);
  ASSERT_EQ(Add("linger", L"--linger --ignore-term --life-ms=60000", 0x0200), S_OK);
  ASSERT_EQ(Add("silent", L"--mode=silent --ignore-term --life-ms=60000", 0x0300), S_OK);
  ASSERT_EQ(FakePrograms(machine_root(), fake()).size(), 3u);
  const auto began = Clock::now();
  server_->StopAllClients(8000);
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  EXPECT_TRUE(WaitFor([&] { return FakePrograms(machine_root(), fake()).empty(); }, 2000))
      << FakePrograms(machine_root(), fake()).size() << " programs run on";
  EXPECT_EQ(server_->GetClientCount(), 0);
  EXPECT_EQ(server_->GetLeavingCount(), 0);
  EXPECT_LT(took, 8000 + 2 * 2000) << "beyond the bound and one exchange";
  EXPECT_EQ(Commands("stops"), (std::vector<int>{0, 3}));
}

}  // namespace
}  // namespace runwarden_test
