// The network adapter test: its options, its card machinery and whole runs of the program inside
// network namespaces the test makes, with the records in a real wmid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cablor/CardTest.h"
#include "cablor/Program.h"
#include "platform/com/runtime.h"
#include "platform/netns.h"
#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"
#include "platform/xml.h"
#include "toolclient/SingleTestClasses.h"
#include "toolclient/ToolProgram.h"
#include "zogant_testing/ResultCode.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace CablorName;
using platform::testing::ScopedNamespaceEntry;
using platform::testing::TestNetwork;

using Row = platform::testing::InstanceRow;

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Eventually(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ---- Options and texts, without any network.

TEST(CablorOptions, EachOptionAndItsDefault) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const Settings&)> holds;
    const char* what;
  } cases[] = {
      {{},
       [](const Settings& s) {
         return s.duration == 0 && s.stepping == 2 && s.test_id == 0xFFFF && !s.parallel && s.wmi &&
                s.card.wAmount == 10 && s.card.dwTimeout == 500 && s.card.dwDelay == 50 &&
                s.card.dwIgnoreLevel == 0 && !s.card.bCreateLog && s.card.SelectedSubtests() == 0;
       },
       "defaults"},
      {{"-DURATION=30", "/Stepping=3"},
       [](const Settings& s) { return s.duration == 30 && s.stepping == 3; },
       "times"},
      {{"-subtests=0x0A"},
       [](const Settings& s) {
         return !s.card.bMacCheck && s.card.bPingLocalhost && !s.card.bPingLocalAddresses &&
                s.card.bPingGateways && s.card.SelectedSubtests() == 2;
       },
       "mask"},
      {{"-subtests=0xFF"}, [](const Settings& s) { return s.card.SelectedSubtests() == 4; }, "all"},
      {{"-id=0x0300", "-id=0x0401"},
       [](const Settings& s) { return s.test_id == 0x0401; },
       "last id wins"},
      {{"-ID=0X0ffff"}, [](const Settings& s) { return s.test_id == 0xFFFF; }, "16-bit id"},
      {{"-amount=3", "-timeout=1000", "-delay=0", "-ignorelevel=2"},
       [](const Settings& s) {
         return s.card.wAmount == 3 && s.card.dwTimeout == 1000 && s.card.dwDelay == 0 &&
                s.card.dwIgnoreLevel == 2;
       },
       "series"},
      {{"-parallel", "-createlog", "-ifipaddresses", "-ifgateways", "-nowmi"},
       [](const Settings& s) {
         return s.parallel && s.card.bCreateLog && s.ifipaddresses && s.ifgateways && !s.wmi;
       },
       "flags"},
      {{"-parallelx", "-durations=3"},
       [](const Settings& s) { return !s.parallel && s.duration == 0 && s.bad_option.empty(); },
       "not options"},
      {{"-amount=0", "-timeout=0", "-delay=0", "-ignorelevel=0", "-id=0x0"},
       [](const Settings& s) {
         return s.bad_option.empty() && s.card.wAmount == 0 && s.card.dwTimeout == 0 &&
                s.test_id == 0;
       },
       "zeros that are values"},
      {{"-amount=65535", "-timeout=60000", "-delay=60000", "-duration=65535", "-stepping=65535",
        "-subtests=0xff", "-ignorelevel=2147483647"},
       [](const Settings& s) {
         return s.bad_option.empty() && s.card.wAmount == 65535 && s.card.dwTimeout == 60000 &&
                s.duration == 65535 && s.stepping == 65535 && s.card.dwIgnoreLevel == 0x7FFFFFFF;
       },
       "the largest values"},
      {{"/?"}, [](const Settings& s) { return s.usage; }, "usage"},
      {{"-h"}, [](const Settings& s) { return s.usage; }, "usage h"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> storage{"Cablor"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : storage)
      argv.push_back(a.data());
    EXPECT_TRUE(c.holds(ReadCommandLine(static_cast<int>(argv.size()), argv.data()))) << c.what;
  }
}

// A value that cannot be taken is refused, never wrapped into a huge one or cut to fit: a
// negative time-out once became a wait for ever, a negative stepping 65535-second steps.
TEST(CablorOptions, ValuesThatCannotBeTaken_AreRefused) {
  const char* refused[] = {
      "-duration=-1",    "-duration=65536", "-duration=abc",   "-duration=",
      "-duration=5s",    "-stepping=-1",    "-stepping=70000", "-amount=-1",
      "-amount=65536",   "-timeout=-1",     "-timeout=60001",  "-timeout=4294967295",
      "-delay=-1",       "-delay=60001",    "-ignorelevel=-1", "-ignorelevel=2147483648",
      "-subtests=0x100", "-subtests=0x",    "-subtests=0xzz",  "-id=0x10000",
      "-id=0x-1",        "-duration= 5",    "-amount=+3",
  };
  for (const char* argument : refused) {
    std::string program = "Cablor";
    std::string copy = argument;
    char* argv[] = {program.data(), copy.data()};
    Settings settings = ReadCommandLine(2, argv);
    EXPECT_EQ(settings.bad_option, std::string(argument + 1)) << argument;
  }
}

TEST(CablorTexts, StatusNamesAndMacAddresses) {
  EXPECT_STREQ(IcmpStatusName(0), "Success");
  EXPECT_STREQ(IcmpStatusName(11010), "Request Timed Out");
  EXPECT_STREQ(IcmpStatusName(11101), "Could Not Send The ICMP Package");
  EXPECT_STREQ(IcmpStatusName(11050), "General Failure");
  EXPECT_STREQ(IcmpStatusName(11035), "General Failure");
  EXPECT_STREQ(ConnectionStatusName(7), "media disconnected");
  EXPECT_STREQ(ConnectionStatusName(13), "unknown");

  MacAddress mac = MacAddress::FromString("00:1a:2B:3c:4D:ff");
  EXPECT_TRUE(mac.IsValid());
  EXPECT_EQ(mac.ToString(), "00:1A:2B:3C:4D:FF");
  for (const char* invalid : {"00:00:00:00:00:00", "FF:FF:FF:FF:FF:FF", "00:1A:2B", "garbage"})
    EXPECT_EQ(MacAddress::FromString(invalid).ToString(), "00:00:00:00:00:00") << invalid;
  BYTE byte = 0;
  EXPECT_EQ(mac.GetByte(5, &byte), S_OK);
  EXPECT_EQ(byte, 0xFF);
  EXPECT_EQ(mac.GetByte(6, &byte), E_POINTER);
  EXPECT_EQ(mac.GetByte(-1, &byte), E_POINTER);
  EXPECT_LT(MacAddress::FromString("00:1A:2B:3C:4D:FE"), mac);
  EXPECT_EQ(MacAddress::FromString("00:1a:2b:3c:4d:ff"), mac);
}

TEST(CablorTexts, Usage_HasTheLinesAndCountsFailedOnes) {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* memory = ::open_memstream(&text, &size);
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(PrintUsage(memory), 0);
  std::fclose(memory);
  std::string usage(text, size);
  std::free(text);
  EXPECT_EQ(usage.rfind("Cablor ", 0), 0u);
  EXPECT_NE(usage.find("(default: 500ms)\r\n"), std::string::npos);
  EXPECT_NE(usage.find("check everything:     0xFF\r\n"), std::string::npos);
  EXPECT_NE(usage.find(" If no parameter is specified at all, this usage will be printed.\r\n"),
            std::string::npos);
  // A stream that takes nothing fails every line.
  FILE* closed = std::fopen("/dev/full", "w");
  ASSERT_NE(closed, nullptr);
  std::setvbuf(closed, nullptr, _IONBF, 0);
  EXPECT_EQ(PrintUsage(closed), 41);
  std::fclose(closed);
}

TEST(CablorEcho, AddressZeroOrNone_NothingSent) {
  auto start = std::chrono::steady_clock::now();
  EchoResult zero = SendEcho(0, 1000, 5000);
  EchoResult none = SendEcho(INADDR_NONE, 1000, 5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << "no delay";
  for (const EchoResult& r : {zero, none}) {
    // Without an echo socket the status says so before the address is looked at.
    if (r.status == kStatusNoBuffer)
      GTEST_SKIP() << "no ICMP socket can be had here";
    EXPECT_EQ(r.status, 11002u);
    EXPECT_EQ(r.round_trip, -1);
  }
}

// ---- Runs with records: a real wmid with the schema, the DOM registered.

class CablorRun : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    toolclient::ToolProgram::Instance().Reset();
    for (const fs::path& folder : {tests(), logfiles()})
      fs::create_directories(folder);
    fs::copy_file(WENDREL_HELPER_CABLOR, tests() / "Cablor");
    fs::copy_file(CABLOR_EXTECS, tests() / "ExtEcs.xml");
    toolclient::ToolProgram::Instance().SetProgramFolder(tests());
    toolclient::ToolProgram::Instance().SetTestName(kToolName);
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    ::setenv("WENDREL_SYSFS_ROOT", (machine_root() / "sys").c_str(), 1);
    platform::wmi::ResetConnections();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    com_ = true;
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    ASSERT_EQ(platform::testing::CompileMof(CABLOR_QEVV1_MOF), WBEM_S_NO_ERROR);
  }

  void TearDown() override {
    entry_.reset();
    network_.reset();
    platform::testing::StopWmid();
    if (com_)
      CoUninitialize();
    ::unsetenv("WENDREL_SYSFS_ROOT");
    toolclient::ToolProgram::Instance().Reset();
  }

  // The card namespace with one card, entered by this thread (and the programs it starts).
  bool MakeNetwork() {
    std::string why_not;
    network_ = TestNetwork::Create(machine_root() / "sys", &why_not, "checks");
    if (!network_) {
      skip_reason_ = why_not;
      return false;
    }
    entry_ = std::make_unique<ScopedNamespaceEntry>(network_->card_namespace());
    return entry_->entered();
  }

  fs::path tests() const { return machine_root() / "install" / "Tests"; }
  fs::path logfiles() const { return machine_root() / "install" / "Logfiles"; }

  // Runs the installed program to its end (bounded); its exit status, -1 when it did not end.
  int RunProgram(const std::vector<std::string>& args, std::string* output = nullptr,
                 int bound_ms = 60000) {
    std::vector<std::string> storage{(tests() / "Cablor").string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : storage)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const fs::path out = machine_root() / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
      return -1;
    int status = 0;
    if (!Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound_ms)) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    if (output != nullptr)
      *output = ReadText(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::vector<Row> Rows(const char* class_name) {
    return platform::testing::InstanceRows(SINGLE_TEST_NAMESPACE, class_name);
  }
  Row SingleTest(DWORD id) {
    for (const Row& row : Rows(CLASS_SINGLE_TEST)) {
      if (row.at("ID") == std::to_string(id))
        return row;
    }
    ADD_FAILURE() << "no single test " << id;
    return {};
  }
  std::vector<std::string> ErrorTexts() {
    std::vector<std::string> texts;
    for (const Row& row : Rows(CLASS_SINGLE_TEST_ERROR))
      texts.push_back(row.at("ErrorCode") + " " + row.at("ErrorText"));
    return texts;
  }

  std::unique_ptr<TestNetwork> network_;
  std::unique_ptr<ScopedNamespaceEntry> entry_;
  std::string skip_reason_;
  bool com_ = false;
};

#define MAKE_NETWORK_OR_SKIP()        \
  do {                                \
    if (!MakeNetwork()) {             \
      if (!skip_reason_.empty())      \
        GTEST_SKIP() << skip_reason_; \
      FAIL() << "cannot enter";       \
    }                                 \
  } while (false)

TEST_F(CablorRun, NoCard_WarnsAndEndsWith160) {
  // The sysfs tree is empty: nothing on this machine counts as a card, and nothing is pinged.
  fs::create_directories(machine_root() / "sys");
  EXPECT_EQ(RunProgram({"-duration=10", "-subtests=0xff", "-id=0x0100"}), 160);
  Row test = SingleTest(0x100);
  EXPECT_EQ(test["State"], "6");
  EXPECT_EQ(test["TestName"], "Cablor");
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{"3587 No valid LAN card available"});
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST_RESULT).at(0).at("TestResult"), "2");
}

TEST_F(CablorRun, Usage_WithoutArgumentsOrAskedFor) {
  MAKE_NETWORK_OR_SKIP();
  std::string output;
  EXPECT_EQ(RunProgram({}, &output), 160);
  EXPECT_NE(output.find("Cablor -duration=<duration> -subtests=<subtests> -id=<id>\r\n"),
            std::string::npos);
  EXPECT_EQ(RunProgram({"-subtests=0x02", "-duration=4", "-stepping=0"}), 160);
  EXPECT_EQ(RunProgram({"/?"}, &output), 0);
  EXPECT_NE(output.find("-ignorelevel=<ignorelevel>"), std::string::npos);
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());

  ::setenv("WENDREL_WINDOWS_VERSION", "5.0", 1);
  EXPECT_EQ(RunProgram({"-subtests=0x02", "-duration=4"}, &output), 255);
  ::unsetenv("WENDREL_WINDOWS_VERSION");
  EXPECT_EQ(output,
            "Sorry, but this tool requires at least Windows XP.\r\n\r\nRetVal: 0xFFFFFFFF\r\n");
}

// The program ends at once with its usage error, before any card is looked at or pinged.
TEST_F(CablorRun, RefusedOption_EndsAtOnceWithTheUsageError) {
  fs::create_directories(machine_root() / "sys");
  for (const char* bad : {"-timeout=-1", "-stepping=-1", "-amount=70000", "-duration=0x10"}) {
    std::string output;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgram({"-duration=10", "-subtests=0x08", bad, "-id=0x0100"}, &output), 160)
        << bad;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << bad;
    EXPECT_NE(output.find("Cablor -duration=<duration> -subtests=<subtests> -id=<id>\r\n"),
              std::string::npos)
        << bad;
  }
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());
}

TEST_F(CablorRun, Serial_GatewayAnswers_Passes) {
  MAKE_NETWORK_OR_SKIP();
  EXPECT_EQ(RunProgram({"-duration=2", "-stepping=1", "-subtests=0x0F", "-amount=2", "-delay=0",
                        "-id=0x0200"}),
            0);
  Row test = SingleTest(0x200);
  EXPECT_EQ(test["State"], "6");
  EXPECT_EQ(test["MaxProgress"], "2");
  EXPECT_EQ(test["CurrentProgress"], "2");
  EXPECT_EQ(test["MaxSubTests"], "4");
  EXPECT_NE(test["CurrentAction"].find("(Card No. 1, wcard0)"), std::string::npos)
      << test["CurrentAction"];
  EXPECT_GE(std::stoi(test["CurrentRound"]), 1);
  EXPECT_TRUE(ErrorTexts().empty());
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST_RESULT).at(0).at("TestResult"), "1");
}

TEST_F(CablorRun, DurationShorterThanAStep_StillTestsTheCard) {
  MAKE_NETWORK_OR_SKIP();
  EXPECT_EQ(RunProgram({"-duration=1", "-stepping=2", "-subtests=0x02", "-amount=1", "-delay=0",
                        "-id=0x0200"}),
            0);
  Row test = SingleTest(0x200);
  EXPECT_EQ(test["MaxProgress"], "1");
  EXPECT_EQ(test["CurrentProgress"], "1");
  EXPECT_GE(std::stoi(test["CurrentRound"]), 1);
  EXPECT_EQ(test["CurrentAction"], "finished (LastAction: ping localhost (Card No. 1, wcard0))");
}

// Two card threads that each outlast their stop: the exit code says so once, and does not wrap
// to 0 in the 8 bits of an exit status. A stop waits no longer than the request in progress.
TEST_F(CablorRun, TwoHungCardThreads_ExitWith128) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->AddCard("wcard1", "wgw1", "10.201.8.2", "10.201.8.1", true));
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  // A stop cuts a series short between two requests: a series of three seconds ends in time
  // (its failures counted silently, so that no report is written after the stop). The setting
  // counts tenths of a request's wait.
  EXPECT_EQ(RunProgram({"-duration=1", "-stepping=1", "-subtests=0x08", "-amount=5",
                        "-timeout=6000", "-delay=0", "-ignorelevel=100", "-id=0x0200"}),
            0);
  // One request of three seconds outlasts the stop wait.
  EXPECT_EQ(RunProgram({"-duration=1", "-stepping=1", "-subtests=0x08", "-amount=1",
                        "-timeout=30000", "-delay=0", "-id=0x0300"}),
            128);
}

TEST_F(CablorRun, GatewaySilent_ReportsTheFailedPing) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  // Two requests of 400 ms each (the setting counts tenths of a request's wait).
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(RunProgram({"-duration=1", "-stepping=1", "-subtests=0x08", "-amount=2", "-delay=0",
                        "-timeout=4000", "-createlog", "-id=0x0200"}),
            0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(800));
  const std::string text =
      "3585 pinging gateway 10.201.7.1 failed: Request Timed Out. (ErrorCode 11010, Card No. 1, "
      "wcard0)";
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{text});
  Row error = Rows(CLASS_SINGLE_TEST_ERROR).at(0);
  EXPECT_EQ(error["ECS"], "L01");
  EXPECT_EQ(error["ECSExt"], "1");
  EXPECT_EQ(error["Severity"], "0");
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST_RESULT).at(0).at("TestResult"), "3");
  std::string log = ReadText(logfiles() / "Error.log");
  EXPECT_EQ(log.rfind("[Cablor]", 0), 0u) << log;
  EXPECT_NE(log.find("ErrCode=0xE01"), std::string::npos) << log;

  // The quick check ends with the number of failed series.
  std::string output;
  EXPECT_EQ(RunProgram({"-nowmi", "-subtests=0x0A", "-duration=2", "-amount=1", "-delay=0",
                        "-timeout=200"},
                       &output),
            2);
  EXPECT_NE(output.find("Error No. 2: pinging gateway 10.201.7.1 failed: Request Timed Out. "
                        "(ErrorCode 11010, Card No. 1, wcard0)\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("\nSubtests done: 4\nTotal time needed for testing: "), std::string::npos)
      << output;
}

// A silent gateway on the first card and none on the second: one error and one warning in the
// run's one record. The suite's result code, made by the test suite handler and decoded as
// support decodes it, carries the error alone, and its detail names the card.
TEST_F(CablorRun, GatewaySilent_TheResultCodeNamesTheCard) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  ASSERT_TRUE(network_->AddCard("wcard1", "wgw1", "10.201.8.2", "10.201.8.1", false));
  EXPECT_EQ(RunProgram({"-duration=2", "-stepping=1", "-subtests=0x08", "-amount=1", "-delay=0",
                        "-timeout=300", "-id=0x0200"}),
            0);
  EXPECT_EQ(ErrorTexts(),
            (std::vector<std::string>{"3585 pinging gateway 10.201.7.1 failed: Request Timed Out. "
                                      "(ErrorCode 11010, Card No. 1, wcard0)",
                                      "3587 no gateways available. (Card No. 2, wcard1)"}));
  zogant::testing::ResultCode code;
  ASSERT_TRUE(code.Install(
      machine_root(), {WENDREL_HELPER_ZOGANT, WENDREL_HELPER_GLYPHOR, CABLOR_RESULT_CODE_DATA}));
  EXPECT_TRUE(zogant::testing::DecodesTo(
      code.Decoded(), 1,
      {L"<ErrorCode ecs=\"L01\" location=\"Network adapter test: a ping over the adapter "
       L"failed\" detail=\"Network card 1\"/>"}));
}

TEST_F(CablorRun, IgnoreLevel_TheFailureAboveItIsReported) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  // A round takes its step at least: three rounds need three steps of the run.
  EXPECT_EQ(RunProgram({"-duration=30", "-stepping=1", "-subtests=0x08", "-amount=1", "-delay=0",
                        "-timeout=100", "-ignorelevel=2", "-id=0x0200"}),
            0);
  EXPECT_EQ(ErrorTexts().size(), 1u);
  // Three rounds: two failures counted silently, the third reported and the card's test ended.
  EXPECT_EQ(SingleTest(0x200)["CurrentRound"], "3");
}

TEST_F(CablorRun, DownLink_GatewayAndLocalAddressFail) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->SetGatewayLinkUp(false));
  std::string output;
  EXPECT_EQ(RunProgram({"-nowmi", "-subtests=0x0E", "-duration=1", "-amount=1", "-delay=0",
                        "-timeout=200"},
                       &output),
            1)
      << output;
  EXPECT_NE(output.find("Error No. 1: pinging gateway 10.201.7.1 failed:"), std::string::npos)
      << output;
  // Taken down on the card's side, the link loses its gateway: a warning, no ping.
  ASSERT_TRUE(
      network_->Ip(network_->card_namespace(), {"link", "set", TestNetwork::kCard, "down"}));
  EXPECT_EQ(RunProgram({"-duration=1", "-stepping=1", "-subtests=0x08", "-id=0x0200"}), 0);
  EXPECT_EQ(ErrorTexts(),
            std::vector<std::string>{"3587 no gateways available. (Card No. 1, wcard0)"});
  EXPECT_EQ(RunProgram({"-duration=1", "-subtests=0x08", "-ifgateways", "-id=0x0300"}), 160);
}

TEST_F(CablorRun, TwoCards_SerialSharesOneRecord_ParallelHasOneEach) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->AddCard("wcard1", "wgw1", "10.201.8.2", "10.201.8.1", true));
  EXPECT_EQ(RunProgram({"-duration=5", "-stepping=1", "-subtests=0x0E", "-amount=1", "-delay=0",
                        "-id=0x0200"}),
            0);
  Row serial = SingleTest(0x200);
  EXPECT_EQ(serial["MaxProgress"], "5");
  EXPECT_EQ(serial["CurrentProgress"], "5");
  EXPECT_EQ(serial["State"], "6");
  EXPECT_NE(serial["CurrentAction"].find("(Card No. 2, wcard1)"), std::string::npos)
      << serial["CurrentAction"];
  EXPECT_TRUE(ErrorTexts().empty());

  EXPECT_EQ(RunProgram({"-parallel", "-duration=2", "-stepping=1", "-subtests=0x0E", "-amount=1",
                        "-delay=0", "-id=0x0100"}),
            0);
  for (DWORD id : {0x100u, 0x101u}) {
    Row row = SingleTest(id);
    EXPECT_EQ(row["State"], "6") << id;
    EXPECT_EQ(row["CurrentProgress"], "2") << id;
  }
  EXPECT_NE(SingleTest(0x101)["CurrentAction"].find("wcard1"), std::string::npos);

  // Without wcard1's route only the first card has a gateway and is tested.
  ASSERT_TRUE(network_->Ip(network_->card_namespace(), {"route", "del", "192.0.2.0/24"}));
  std::string output;
  EXPECT_EQ(RunProgram(
                {"-nowmi", "-ifgateways", "-subtests=0x04", "-duration=1", "-amount=1", "-delay=0"},
                &output),
            0);
  EXPECT_NE(output.find("Subtests done: 1\n"), std::string::npos) << output;
}

// The "timeout" setting counts tenths of the wait for each reply, in the card test and in the
// quick check alike. Against a silent gateway, each of them takes what a series with a tenth of
// the setting took here, not what one with the setting itself took.
TEST_F(CablorRun, EchoTimeout_IsATenthOfTheSetting) {
  MAKE_NETWORK_OR_SKIP();
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  const in_addr_t gateway = ::inet_addr(TestNetwork::kGatewayAddress);
  // Far enough apart that the card test's own record writes, on a busy machine, do not blur
  // them.
  constexpr WORD kRequests = 2;
  constexpr DWORD kSetting = 5000;
  using Ms = std::chrono::duration<double, std::milli>;
  auto timed = [](const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return Ms(std::chrono::steady_clock::now() - start).count();
  };
  const double tenth =
      timed([&] { EXPECT_EQ(PingSeries(gateway, kRequests, kSetting / 10, 0), 11010u); });
  const double whole =
      timed([&] { EXPECT_EQ(PingSeries(gateway, kRequests, kSetting, 0), 11010u); });
  ASSERT_LT(tenth, whole);
  auto like_the_tenth = [&](double ms) { return std::abs(ms - tenth) < std::abs(ms - whole); };

  // The card test: its first failed series ends it.
  CablorTest::Setup setup;
  setup.test_id = 0x0200;
  setup.parameters.SetSubtests(kPingGateways);
  setup.parameters.wAmount = kRequests;
  setup.parameters.dwTimeout = kSetting;
  setup.parameters.dwDelay = 0;
  setup.steps = 1;
  setup.card.description = TestNetwork::kCard;
  setup.card.gateways = {gateway};
  double card = 0;
  {
    CablorTest thread(std::move(setup));
    card = timed([&] {
      ASSERT_TRUE(thread.Start());
      ASSERT_EQ(WaitForSingleObject(thread.EndedEvent(), 60000), WAIT_OBJECT_0);
    });
  }
  EXPECT_TRUE(like_the_tenth(card)) << card << " ms; series " << tenth << " and " << whole;
  EXPECT_EQ(ErrorTexts().size(), 1u);

  // The quick check, by the time it prints for its one series.
  std::string output;
  EXPECT_EQ(RunProgram({"-nowmi", "-subtests=0x08", "-duration=1", "-amount=2", "-delay=0",
                        "-timeout=5000"},
                       &output),
            1);
  const std::string label = "Total time needed for testing: ";
  const std::size_t at = output.find(label);
  ASSERT_NE(at, std::string::npos) << output;
  const double quick = std::stod(output.substr(at + label.size())) * 1000;
  EXPECT_TRUE(like_the_tenth(quick)) << quick << " ms; series " << tenth << " and " << whole;
}

// Rounds that send nothing (a MAC check alone, series of no requests) wait out their step:
// each round writes the record, and thousands of them a second kept wmid at a whole core.
TEST_F(CablorRun, RoundsWithoutRequests_NoMoreThanOneAStep) {
  MAKE_NETWORK_OR_SKIP();
  const struct {
    std::vector<std::string> args;
    DWORD id;
  } cases[] = {{{"-subtests=0x01"}, 0x200}, {{"-subtests=0x02", "-amount=0"}, 0x201}};
  for (const auto& c : cases) {
    char id[16];
    std::snprintf(id, sizeof id, "-id=0x%04X", static_cast<unsigned>(c.id));
    std::vector<std::string> args{"-duration=3", "-stepping=1", id};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunProgram(args), 0) << c.args[0];
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    const int rounds = std::stoi(SingleTest(c.id)["CurrentRound"]);
    EXPECT_GE(rounds, 1) << c.args[0];
    // A round lasts its step of one second at least, measured against the whole run.
    EXPECT_LE(rounds, seconds + 1) << c.args[0];
  }
}

// More cards than one wait takes: the run waits for them in groups and its exit code follows
// their results, not the limit of the wait.
TEST_F(CablorRun, Parallel_69Cards_EndWithTheirResults) {
  MAKE_NETWORK_OR_SKIP();
  for (int i = 1; i < 69; ++i) {
    const std::string net = "10.202." + std::to_string(i) + ".";
    ASSERT_TRUE(network_->AddCard("wcard" + std::to_string(i), "wgw" + std::to_string(i), net + "2",
                                  net + "1", false))
        << i;
  }
  // 69 records written at once take their time on a busy machine: the bound is generous.
  EXPECT_EQ(RunProgram({"-parallel", "-duration=2", "-stepping=1", "-subtests=0x01", "-id=0x0100"},
                       nullptr, 300000),
            0);
  const std::vector<Row> tests = Rows(CLASS_SINGLE_TEST);
  EXPECT_EQ(tests.size(), 69u);
  for (const Row& row : tests) {
    EXPECT_EQ(row.at("State"), "6") << row.at("ID");
    EXPECT_EQ(row.at("CurrentProgress"), "2") << row.at("ID");
  }
  EXPECT_TRUE(ErrorTexts().empty());
}

// In-process: a card whose address is all zero (no virtual link can have one).
TEST_F(CablorRun, MacCheck_InvalidAddressEndsTheCardsTest) {
  CablorTest::Setup setup;
  setup.test_id = 0x0200;
  setup.parameters.SetSubtests(kMacCheck | kPingLocalhost);
  setup.steps = 1;
  setup.card.description = "wfake0";
  setup.card.mac = MacAddress::FromString("FF:FF:FF:FF:FF:FF");
  {
    CablorTest thread(std::move(setup));
    ASSERT_TRUE(thread.Start());
    ASSERT_EQ(WaitForSingleObject(thread.EndedEvent(), 20000), WAIT_OBJECT_0);
    EXPECT_EQ(thread.State(), 6u);
    EXPECT_EQ(thread.Round(), 1);
  }
  EXPECT_EQ(ErrorTexts(), std::vector<std::string>{
                              "3586 MAC 00:00:00:00:00:00 is invalid. (Card No. 1, wfake0)"});
  Row error = Rows(CLASS_SINGLE_TEST_ERROR).at(0);
  EXPECT_EQ(error["ECS"], "L02");
  Row test = SingleTest(0x200);
  EXPECT_EQ(test["State"], "6");
  EXPECT_EQ(test["CurrentAction"].rfind("finished (LastAction: macCheck (Card No. 1, wfake0)", 0),
            0u)
      << test["CurrentAction"];
}

}  // namespace
