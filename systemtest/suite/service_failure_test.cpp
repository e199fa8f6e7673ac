// The test handler service when one of its programs, or its own supervisor, fails it: a program
// that stops answering costs the service's other clients and programs nothing; a program ended
// (with the service, or alone) when it had written all but its end time counts as finished; a
// supervisor killed under the service leaves runs that ended unexpectedly. Real components
// throughout: the service started through the service manager, wmid, the handlers and timed
// test programs of the test's own.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/scm.h"
#include "platform/wmi.h"
#include "systemtest/SuiteClient.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Object;
using systemtest::ProcessNamed;
using systemtest::WaitFor;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string kEndedUnexpectedly = "The test program ended unexpectedly.";
constexpr milliseconds kPollPeriod(5000);

milliseconds Since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Whether the process is stopped (SIGSTOP): its state in /proc/<pid>/stat.
bool Stopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
}

// Timed programs stand in for the tools: "Long" runs until it is disturbed, "Other" beside it,
// "Short" after it; "CutEnd" stops itself where a kill at a memory test's end cuts it.
class ServiceFailure : public systemtest::SuiteClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteClientTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(
        AddProgramTools({{"ServiceLong", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=60"},
                         {"ServiceOther", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=60"},
                         {"ServiceShort", WENDREL_HELPER_SYSTEMTEST_TIMED, "-SECONDS=2"},
                         {"CutEnd", WENDREL_HELPER_SYSTEMTEST_CUT_END, "-SECONDS=3"}}));
  }
};

// A program that stops answering (SIGSTOP) costs the others nothing: a client's reads of the
// managed tests, the user's Stop and the stop of the program beside it take as long as they do
// in the same run without the stopped program. The Stop ends the run: the stopped program,
// which cannot read it, is ended after its grace.
TEST_F(ServiceFailure, StoppedProgram_TheServiceAnswersAndStopsTheRunAsWithoutIt) {
  WriteSuite("Pair.xml", "Pair", "PARALLEL", {"ServiceLongTool", "ServiceOtherTool"});
  ASSERT_TRUE(StartService());
  // Three times as long, and half a poll for the moment a poll waits for the stopped program's
  // answer: a call that waits for the stopped program's exchanges takes whole polls.
  auto within = [](milliseconds measured, milliseconds usual) {
    return measured < 3 * usual + kPollPeriod / 2;
  };
  struct Timing {
    milliseconds query{0};   // the longest read
    milliseconds stop{0};    // the Stop call
    milliseconds beside{0};  // from the Stop until the program beside it reads as stopped
  };
  Timing plain;
  for (bool stop_one : {false, true}) {
    SCOPED_TRACE(stop_one ? "one program stopped" : "both answer");
    Timing timing;
    ASSERT_EQ(StartSuite("Pair.xml", "Pair"), "TRUE");
    ASSERT_TRUE(WaitFor(
        [&] { return StateOf("ServiceLong") == "2" && StateOf("ServiceOther") == "2"; }, 60000))
        << "the two tests never ran side by side";
    if (stop_one) {
      ASSERT_NO_FATAL_FAILURE(Signal("ServiceLong", SIGSTOP));
    }
    // Reads over three of the service's polls.
    const auto reads_end = Clock::now() + 3 * kPollPeriod;
    while (Clock::now() < reads_end) {
      timing.query = std::max(timing.query, TimedManagedQuery());
      std::this_thread::sleep_for(milliseconds(500));
    }
    const auto asked = Clock::now();
    Object out;
    ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
    timing.stop = Since(asked);
    EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
    WaitFor([&] { return StateOf("ServiceOther") == "5"; }, 60000);
    timing.beside = Since(asked);
    if (!stop_one) {
      plain = timing;
    } else {
      EXPECT_TRUE(within(timing.query, plain.query))
          << "read: " << timing.query.count() << " ms, without it " << plain.query.count();
      EXPECT_TRUE(within(timing.stop, plain.stop))
          << "Stop: " << timing.stop.count() << " ms, without it " << plain.stop.count();
      EXPECT_TRUE(within(timing.beside, plain.beside))
          << "stop of the program beside it: " << timing.beside.count() << " ms, without it "
          << plain.beside.count();
    }
    ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 120000)) << "the stopped run goes on";
    EXPECT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), "ServiceLong") == 0; }, 15000))
        << "the stopped program runs on";
  }
}

// What is done to a serial run while its first tool runs.
enum class Disturbance {
  kKillSupervisor,        // the service's supervisor (wsvc) is killed
  kKillServiceAtTheEnd,   // the service is killed when its program has all but its end time
  kKillProgramAtTheEnd,   // the program is killed then
};

struct Row {
  const char* test;
  const char* state;
  const char* result;
  std::string finding;  // the one finding of the test; empty: none
};

struct FailureCase {
  const char* name;
  std::vector<std::string> tools;
  const char* watched;
  Disturbance disturbance;
  std::vector<Row> rows;
  const char* suite_result;
};

std::ostream& operator<<(std::ostream& out, const FailureCase& c) {
  return out << c.name;
}

class ServiceFailureRun : public ServiceFailure,
                          public ::testing::WithParamInterface<FailureCase> {};

// Every row says what became of its test, and the suite's result follows: a run stopped by a
// stop nobody asked for ended unexpectedly, as one of a killed service does; a run ended when it
// had written everything but its end time is the finished run it is. The serial run goes on with
// its next tool once the service is back.
TEST_P(ServiceFailureRun, EveryRowSaysWhatBecameOfItsTest) {
  const FailureCase& c = GetParam();
  WriteSuite("Failure.xml", "Failure", "SERIAL", c.tools);
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Failure.xml", "Failure"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf(c.watched) == "2"; }, 60000))
      << c.watched << " never ran";
  switch (c.disturbance) {
    case Disturbance::kKillSupervisor:
      // A moment into the run.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      ASSERT_NO_FATAL_FAILURE(Signal("wsvc", SIGKILL));
      break;
    case Disturbance::kKillServiceAtTheEnd:
    case Disturbance::kKillProgramAtTheEnd: {
      pid_t pid = 0;
      ASSERT_TRUE(WaitFor(
          [&] {
            pid = ProcessNamed(machine_root(), c.watched);
            return pid != 0 && Stopped(pid);
          },
          60000))
          << c.watched << " never reached its end";
      ASSERT_NO_FATAL_FAILURE(Signal(
          c.disturbance == Disturbance::kKillServiceAtTheEnd ? "Runwarden" : c.watched, SIGKILL));
      break;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 240000)) << "the suite still runs";
  for (const std::string& tool : c.tools) {
    const std::string program = tool.substr(0, tool.size() - 4);
    EXPECT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), program) == 0; }, 15000))
        << program << " runs on";
  }

  std::map<std::string, Object> rows = TestInfoByName();
  for (const Row& expected : c.rows) {
    SCOPED_TRACE(expected.test);
    ASSERT_EQ(rows.count(expected.test), 1u) << "no row";
    const Object& row = rows[expected.test];
    EXPECT_EQ(Text(row, "State"), expected.state);
    EXPECT_EQ(Text(row, "Result"), expected.result);
    if (expected.finding.empty()) {
      EXPECT_TRUE(FindingsOf(expected.test).empty());
    } else {
      EXPECT_EQ(Text(row, "Action"), expected.finding);
      EXPECT_EQ(FindingsOf(expected.test), std::vector<std::string>{expected.finding});
    }
  }
  EXPECT_EQ(rows.size(), c.rows.size()) << "a row nobody selected, or a row lost";
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), c.suite_result);
}

INSTANTIATE_TEST_SUITE_P(
    PartsThatFail, ServiceFailureRun,
    ::testing::Values(
        FailureCase{"SupervisorKilledInASerialRun",
                    {"ServiceLongTool", "ServiceShortTool"},
                    "ServiceLong",
                    Disturbance::kKillSupervisor,
                    {{"ServiceLong", "5", "2", kEndedUnexpectedly}, {"ServiceShort", "6", "1", ""}},
                    "3"},
        FailureCase{"ServiceKilledAtTheEndOfARun",
                    {"CutEndTool", "ServiceShortTool"},
                    "CutEnd",
                    Disturbance::kKillServiceAtTheEnd,
                    {{"CutEnd", "6", "1", ""}, {"ServiceShort", "6", "1", ""}},
                    "1"},
        FailureCase{"ProgramKilledAtTheEndOfItsRun",
                    {"CutEndTool", "ServiceShortTool"},
                    "CutEnd",
                    Disturbance::kKillProgramAtTheEnd,
                    {{"CutEnd", "6", "1", ""}, {"ServiceShort", "6", "1", ""}},
                    "1"}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
