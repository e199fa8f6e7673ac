// The network adapter test run by the test handler service as an installation runs it: the
// service module in-process, the real Cablor in a Tests folder beside the service's folder, a
// real wmid. The test's thread lives in a network namespace of its own, so the program it starts
// pings only there. Runs are paused, resumed and stopped through the pipe, in serial and in
// parallel mode; another ends by itself.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/com.h"
#include "platform/netns.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"
#include "platform/xml.h"
#include "systemtest/RunwardenHost.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::InstanceRow;

// The values of State in the CKwo_SingleTest records, as these tests expect them.
constexpr int kRunning = 2;
constexpr int kPaused = 3;
constexpr int kStopped = 5;
constexpr int kFinished = 6;

// Upper bounds for polling, not fixed waits: a poll ends as soon as its condition holds.
constexpr int kStateBoundMs = 20000;
constexpr int kEndBoundMs = 30000;

class CablorUnderRunwarden : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    std::string why_not;
    network_ = platform::testing::TestNetwork::Create(machine_root() / "sys", &why_not);
    // A skip leaves SetUp, but TearDown still runs, so TearDown has to cope with members that were
    // never set.
    if (!network_)
      GTEST_SKIP() << why_not;
    // Everything this thread starts from here on (wmid, the program) lives in the namespace.
    entry_ = std::make_unique<platform::testing::ScopedNamespaceEntry>(network_->card_namespace());
    ASSERT_TRUE(entry_->entered());
    // The second card, beside wcard0. LeftAlone expects it as Card No. 2, without a gateway.
    ASSERT_TRUE(network_->AddCard("wcard1", "wgw1", "10.201.8.2", "10.201.8.1", false));
    ::setenv("WENDREL_SYSFS_ROOT", (machine_root() / "sys").c_str(), 1);

    // copy_file creates no folders, so the layout has to stand before Cablor and its ExtEcs.xml
    // are copied in.
    fs::create_directories(install() / "Bin");
    fs::create_directories(install() / "Tests");
    fs::create_directories(install() / "Logfiles");
    fs::copy_file(WENDREL_HELPER_CABLOR, install() / "Tests" / "Cablor");
    fs::copy_file(SYSTEMTEST_EXTECS, install() / "Tests" / "ExtEcs.xml");

    ASSERT_TRUE(systemtest::ResetInstanceCounters());

    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    platform::wmi::ResetConnections();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // Set only once COM is entered, so that TearDown's CoUninitialize stays balanced.
    com_entered_ = true;
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
    // The schema has to be in place before the service starts and a run writes its records.
    ASSERT_EQ(platform::testing::CompileMof(SYSTEMTEST_QEVV1_MOF), WBEM_S_NO_ERROR);

    host_ = std::make_unique<systemtest::RunwardenHost>(install());
    ASSERT_TRUE(host_->ready());
  }

  void TearDown() override {
    // The host goes first, while wmid and COM are still there for it. The thread leaves the
    // namespace before the network that owns it is removed.
    host_.reset();
    platform::testing::StopWmid();
    if (com_entered_)
      CoUninitialize();
    ::unsetenv("WENDREL_SYSFS_ROOT");
    entry_.reset();
    network_.reset();
  }

  fs::path install() const { return machine_root() / "install"; }

  // An id of 0 means the start failed. The checks here do not stop the test, so each test asserts
  // program() itself before using it.
  DWORD StartCablor(const std::wstring& cmd_line) {
    DWORD id = host_->Start(L"Cablor", cmd_line);
    EXPECT_NE(id, 0u);
    EXPECT_TRUE(host_->program()) << "no Cablor process found";
    return id;
  }
  bool PollUntil(const std::function<bool()>& done, int milliseconds) {
    return host_->PollUntil(done, milliseconds);
  }
  int TestCount() { return host_->TestCount(); }
  platform::Process& program() { return host_->program(); }

  std::optional<InstanceRow> SingleTest(DWORD id) {
    for (InstanceRow& row : platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTest")) {
      if (row["ID"] == std::to_string(id))
        return row;
    }
    return std::nullopt;
  }
  // -1 equals none of the states, so a poll simply goes on until the record is there. std::stoi
  // would throw on an empty text.
  int State(DWORD id) {
    std::optional<InstanceRow> row = SingleTest(id);
    // A record being written may not carry its State yet.
    return row && !(*row)["State"].empty() ? std::stoi((*row)["State"]) : -1;
  }

  // The commands name only `id`, but every one of `records` must follow. The ASSERTs leave only
  // this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void PauseResumeStop(DWORD id, std::initializer_list<DWORD> records) {
    auto all = [&](int state) {
      for (DWORD record : records) {
        if (State(record) != state)
          return false;
      }
      return true;
    };
    ASSERT_TRUE(PollUntil([&] { return all(kRunning); }, kStateBoundMs)) << State(id);
    ASSERT_TRUE(host_->module().PauseTest(id));
    ASSERT_TRUE(PollUntil([&] { return all(kPaused); }, kStateBoundMs)) << State(id);
    ASSERT_TRUE(host_->module().ResumeTest(id));
    // Waits for running again, so that the stop meets a resumed run and not one still paused.
    ASSERT_TRUE(PollUntil([&] { return all(kRunning); }, kStateBoundMs)) << State(id);
    ASSERT_TRUE(host_->module().StopTest(id));
    ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
    ASSERT_TRUE(program().Wait(kEndBoundMs)) << "Cablor still runs";
    // Read after the process has ended, so these are final states. kStopped, not kFinished, shows
    // that the stop ended the run.
    for (DWORD record : records)
      EXPECT_EQ(State(record), kStopped) << record;
  }

  // Members are destroyed in reverse order, so host_, entry_ and network_ go in the same order as
  // in TearDown.
  std::unique_ptr<platform::testing::TestNetwork> network_;
  std::unique_ptr<platform::testing::ScopedNamespaceEntry> entry_;
  std::unique_ptr<systemtest::RunwardenHost> host_;
  bool com_entered_ = false;
};

TEST_F(CablorUnderRunwarden, Serial_PausedResumedAndStopped_LeavesTheSecondCardUntested) {
  const DWORD id = StartCablor(L"-duration=120 -stepping=1 -subtests=0x02 -amount=1 -delay=0");
  ASSERT_TRUE(program());
  // In serial mode one record stands for the whole run, whichever card is being tested.
  ASSERT_NO_FATAL_FAILURE(PauseResumeStop(id, {id}));
  std::optional<InstanceRow> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ((*test)["TestName"], "Cablor");
  // The run is stopped while still on the first card, so the last action names wcard0 and not
  // wcard1.
  EXPECT_NE((*test)["CurrentAction"].find("(Card No. 1, wcard0)"), std::string::npos)
      << (*test)["CurrentAction"];
  EXPECT_EQ(program().ExitCode(), std::optional<DWORD>(0));
}

TEST_F(CablorUnderRunwarden, Parallel_PauseAndStopReachEveryCard) {
  const DWORD id =
      StartCablor(L"-parallel -duration=120 -stepping=1 -subtests=0x02 -amount=1 -delay=0");
  ASSERT_TRUE(program());
  // In parallel mode the second card has a record of its own, expected under the next ID. Pausing
  // and stopping `id` must change both.
  ASSERT_NO_FATAL_FAILURE(PauseResumeStop(id, {id, id + 1}));
}

TEST_F(CablorUnderRunwarden, LeftAlone_EndsWithItsRowsAndResult) {
  // Silenced before the start, so that no ping of the run is answered.
  ASSERT_TRUE(network_->SetGatewayAnswers(false));
  const DWORD id = StartCablor(
      L"-duration=2 -stepping=1 -subtests=0x0F -amount=1 -delay=0 "
      L"-timeout=300");
  ASSERT_TRUE(program());
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ASSERT_TRUE(program().Wait(kEndBoundMs));
  // The exit code is 0 although errors were found: those show in the result and error records, not
  // here.
  EXPECT_EQ(program().ExitCode(), std::optional<DWORD>(0));
  std::optional<InstanceRow> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ((*test)["State"], std::to_string(kFinished));
  // Both progress values match -duration=2, so the run went its full length.
  EXPECT_EQ((*test)["MaxProgress"], "2");
  EXPECT_EQ((*test)["CurrentProgress"], "2");
  // rfind from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ((*test)["CurrentAction"].rfind("finished (LastAction: ", 0), 0u);

  std::vector<InstanceRow> results =
      platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTestResult");
  // Both cards share one result, as the run is serial.
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["TestResult"], "3");
  // The test passed no -id, so it was added on the way to the program.
  EXPECT_NE(results[0]["CommandLine"].find("-id=0x"), std::string::npos);
  EXPECT_FALSE(results[0]["EndTime"].empty());
  // The first card's gateway is silent; the second card has none.
  std::vector<std::string> texts;
  // Code, ECS and text are joined by single spaces. The second error has an empty ECS, which is
  // why two spaces follow 3587 below.
  for (InstanceRow& row : platform::testing::InstanceRows("root\\QEVV1", "CKwo_SingleTestError"))
    texts.push_back(row["ErrorCode"] + " " + row["ECS"] + " " + row["ErrorText"]);
  // The whole list is compared, so each card must report exactly one error, the first card's
  // before the second's.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "3585 L01 pinging gateway 10.201.7.1 failed: Request Timed Out. (ErrorCode "
                       "11010, Card No. 1, wcard0)",
                       "3587  no gateways available. (Card No. 2, wcard1)"}));
}

}  // namespace
