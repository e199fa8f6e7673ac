// What the suite's verdict (the Result of CKWO_TestSuite) and the tools' rows say of a serial
// run: stopped between two tools, read while it runs, with a tool whose start the service
// refuses, and beside a member of the admin group who stores findings and results of its own.
// Real components throughout: the service started through the service manager, wmid, the
// handlers, timed test programs of the test's own, and real users.
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "member_machine.h"
#include "platform/wmi.h"
#include "systemtest/SuiteClient.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ChildResult;
using platform::wmi::Object;
using systemtest::ProcessNamed;
using systemtest::WaitFor;

const std::string kNotStarted = "The test program could not be started.";
const std::string kSuiteStopped = "The test suite was stopped during the run.";

// Timed programs stand in for the tools: "VerdictFirst" tests for a few seconds, the others for
// longer, "VerdictLinger" takes 15 seconds to end after its test; "../VerdictRefused" names no
// program of the Tests folder, so the service refuses it.
template <class Machine>
class WithTimedTools : public Machine {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Machine::SetUp());
    if (::testing::Test::IsSkipped())
      return;
    const std::pair<const char*, const char*> programs[] = {
        {"VerdictFirst", "-SECONDS=3"},          {"VerdictSecond", "-SECONDS=20"},
        {"VerdictThird", "-SECONDS=20"},         {"VerdictShort", "-SECONDS=2"},
        {"VerdictLinger", "-SECONDS=2 -LINGER=15"}};
    std::vector<std::array<std::string, 4>> tools;
    for (const auto& [name, arguments] : programs) {
      fs::copy_file(WENDREL_HELPER_SYSTEMTEST_TIMED, this->install() / "Tests" / name);
      tools.push_back({std::string(name) + "Tool", name, name, arguments});
    }
    tools.push_back({"VerdictRefusedTool", "VerdictRefused", "../VerdictRefused", "-SECONDS=2"});
    ASSERT_NO_FATAL_FAILURE(this->AddTools(tools));
  }
};

class VerdictTest : public WithTimedTools<systemtest::SuiteClientTest> {
 protected:
  std::string Verdict() {
    std::vector<Object> suites = Rows("CKWO_TestSuite");
    return suites.empty() ? std::string() : Text(suites[0], "Result");
  }

  // Waits for the end of the run, then checks that each of `tests` has its row.
  std::map<std::string, Object> RowsAtTheEnd(const std::vector<std::string>& tests) {
    EXPECT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 120000)) << "the run does not end";
    std::map<std::string, Object> rows = TestInfoByName();
    for (const std::string& test : tests)
      EXPECT_EQ(rows.count(test), 1u) << test << " has no row";
    return rows;
  }

  void ExpectNotRunBecauseOfTheStop(std::map<std::string, Object>& rows, const std::string& test) {
    SCOPED_TRACE(test);
    EXPECT_EQ(Text(rows[test], "State"), "5");
    EXPECT_EQ(Text(rows[test], "Action"), kNotStarted + " " + kSuiteStopped);
    EXPECT_EQ(ProcessNamed(machine_root(), test), 0);
  }
};

// A stop once a serial tool's test has finished, before the next tool's start: the first tool's
// program takes seconds to end after its last records, and the service lists its test until it
// has, so the run waits for it and the stop comes in that gap. The run ends, the tool that
// finished keeps its clean row, each tool not run gets a row that says the suite was stopped,
// and the verdict is no answer, never "No error found".
TEST_F(VerdictTest, StopBetweenTwoTools_TheToolsNotRunHaveRowsAndTheVerdictIsNoAnswer) {
  WriteSuite("Gap.xml", "Gap", "SERIAL",
             {"VerdictLingerTool", "VerdictSecondTool", "VerdictThirdTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Gap.xml", "Gap"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return ProcessNamed(machine_root(), "VerdictLinger") != 0; }, 60000))
      << "VerdictLinger never ran";
  ASSERT_TRUE(WaitFor(
      [&] {
        std::map<std::string, Object> rows = TestInfoByName();
        return rows.count("VerdictLinger") == 1 && Text(rows["VerdictLinger"], "State") == "6";
      },
      60000))
      << "VerdictLinger's test did not finish";
  ASSERT_NE(ProcessNamed(machine_root(), "VerdictLinger"), 0) << "it ended too soon for the gap";
  ASSERT_EQ(ProcessNamed(machine_root(), "VerdictSecond"), 0) << "the next tool started early";
  Object out;
  ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(out, "ReturnValue"), "TRUE");
  std::map<std::string, Object> rows =
      RowsAtTheEnd({"VerdictLinger", "VerdictSecond", "VerdictThird"});
  EXPECT_EQ(Text(rows["VerdictLinger"], "State"), "6");
  EXPECT_EQ(Text(rows["VerdictLinger"], "Result"), "1");
  ExpectNotRunBecauseOfTheStop(rows, "VerdictSecond");
  ExpectNotRunBecauseOfTheStop(rows, "VerdictThird");
  EXPECT_EQ(Verdict(), "3");
}

// The verdict read again and again while a serial run goes on, also between its tools, is never
// "No error found": the run has no answer until it is over, and then it is a clean run.
TEST_F(VerdictTest, VerdictReadDuringTheRun_IsNoAnswerUntilTheRunIsOver) {
  WriteSuite("Two.xml", "Two", "SERIAL", {"VerdictFirstTool", "VerdictShortTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Two.xml", "Two"), "TRUE");
  int samples = 0;
  std::map<std::string, int> read;
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    const std::string verdict = Verdict();
    // Read while the run went on: it was still running once the read was over.
    if (!SuiteRunning())
      break;
    ++samples;
    ++read[verdict];
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GT(samples, 5) << "the run was hardly sampled";
  EXPECT_EQ(read.count("1"), 0u) << "read \"1\" " << read["1"] << " times of " << samples;
  std::map<std::string, Object> rows = RowsAtTheEnd({"VerdictFirst", "VerdictShort"});
  EXPECT_EQ(Text(rows["VerdictShort"], "Result"), "1");
  EXPECT_EQ(Verdict(), "1");
}

// The service refuses a tool's start (its program name leaves the Tests folder): the tool gets
// a row that says it could not be started, the run goes on with the next tool, and the verdict
// is no answer.
TEST_F(VerdictTest, ToolWhoseStartTheServiceRefuses_HasItsRowAndTheRunGoesOn) {
  WriteSuite("Refused.xml", "Refused", "SERIAL", {"VerdictRefusedTool", "VerdictShortTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Refused.xml", "Refused"), "TRUE");
  std::map<std::string, Object> rows = RowsAtTheEnd({"VerdictRefused", "VerdictShort"});
  EXPECT_EQ(Text(rows["VerdictRefused"], "State"), "5");
  EXPECT_EQ(Text(rows["VerdictRefused"], "Action").rfind(kNotStarted, 0), 0u)
      << Text(rows["VerdictRefused"], "Action");
  EXPECT_EQ(Text(rows["VerdictShort"], "State"), "6");
  EXPECT_EQ(Text(rows["VerdictShort"], "Result"), "1");
  EXPECT_EQ(Verdict(), "3");
}

// ---- A member of the admin group beside root's run ---------------------------------------------

class MemberBesideRootsRun : public WithTimedTools<systemtest::MemberMachineTest> {
 protected:
  static std::string Finding(int id, int severity) {
    return "instance of CKwo_SingleTestError { ID = " + std::to_string(id) +
           "; ErrorCode = 6; ErrorText = \"forged\"; Severity = " + std::to_string(severity) +
           "; ECS = \"EV0\"; ECSExt = 1; };\n";
  }
  static std::string Link(const std::string& result, int error) {
    return "instance of CKwo_ManagedSingleTestError { Antecedent = \"CKwo_SingleTestResult.ID=" +
           result + "\"; Dependent = \"CKwo_SingleTestError.ID=" + std::to_string(error) +
           "\"; };\n";
  }

  void ExpectRootsCleanRun() {
    std::map<std::string, Object> rows = TestInfoByName();
    EXPECT_EQ(rows.size(), 2u);
    for (const char* test : {"VerdictFirst", "VerdictShort"}) {
      SCOPED_TRACE(test);
      EXPECT_EQ(Text(rows[test], "State"), "6");
      EXPECT_EQ(Text(rows[test], "Result"), "1");
      EXPECT_EQ(Text(rows[test], "ErrorCode"), "0");
    }
    EXPECT_EQ(Verdict(), "1");
  }
};

// Right after root's start, the member links the result ids root has not written yet to
// findings of its own (a warning and an error) and stores a single test of its own that runs;
// after root's run, a failed result of its own with an error code. None of it enters root's
// rows or verdict: root's clean run reads as one.
TEST_F(MemberBesideRootsRun, WhatTheMemberStores_EntersNeitherRootsRowsNorItsVerdict) {
  WriteSuite("Member.xml", "Member", "SERIAL", {"VerdictFirstTool", "VerdictShortTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Member.xml", "Member"), "TRUE");
  std::set<std::string> written;
  for (const Object& result : Rows("CKwo_SingleTestResult"))
    written.insert(Text(result, "ID"));
  std::string links = Finding(4711, 1) + Finding(4712, 2) +
                      "instance of CKwo_SingleTest { ID = 65280; TestName = \"Planted\"; "
                      "State = 2; };\n";
  for (int id = 1; id <= 40; ++id) {
    if (written.count(std::to_string(id)) == 0)
      links += Link(std::to_string(id), 4711) + Link(std::to_string(id), 4712);
  }
  ChildResult stored = MemberMofcomp("links.mof", links);
  ASSERT_EQ(stored.exit_code, 0) << stored.out;
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning() && StateOf("VerdictShort") == "6"; }, 120000))
      << "root's run did not end";
  {
    SCOPED_TRACE("links to ids root had not written");
    ExpectRootsCleanRun();
  }

  ChildResult failed = MemberMofcomp(
      "failed.mof", "instance of CKwo_SingleTestResult { ID = 65535; TestName = \"MemberOwn\"; "
                    "TestResult = 3; };\n" +
                        Finding(4713, 3) + Link("65535", 4713));
  ASSERT_EQ(failed.exit_code, 0) << failed.out;
  SCOPED_TRACE("the member's own failed result");
  ExpectRootsCleanRun();
}

}  // namespace
