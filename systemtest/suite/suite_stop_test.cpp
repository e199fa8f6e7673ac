// What a stop of the suite, and a stop of the test handler service, leave of a serial run: a
// stop never changes the rows of the tools that finished, also when it comes after two starts
// and after the handler that ran the suite was killed; a service stopped on request during a
// run that a new handler took up stays stopped, and every tool says what became of it. Real
// components throughout: the service started through the service manager, wmid, the handlers
// and timed test programs of the test's own.
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/scm.h"
#include "platform/wmi.h"
#include "runwarden/RunwardenInterfaces.h"
#include "systemtest/SuiteClient.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Instance;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;
using systemtest::ProcessNamed;
using systemtest::WaitFor;

const std::string kServiceStopped = "The test handler service was stopped during the run.";
const std::string kNotStarted = "The test program could not be started.";
const std::string kSuiteStopped = "The test suite was stopped during the run.";
// The serial run's tick.
constexpr std::chrono::seconds kTick(1);

// Timed programs stand in for the tools: "Mid" ends by itself a while into the run, "Long" runs
// until it is stopped, "Short" comes after either.
class SuiteStop : public systemtest::SuiteClientTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SuiteClientTest::SetUp());
    const std::pair<const char*, int> programs[] = {
        {"StopMid", 12}, {"StopLong", 60}, {"StopShort", 2}};
    std::vector<std::array<std::string, 4>> tools;
    for (const auto& [name, seconds] : programs) {
      fs::copy_file(WENDREL_HELPER_SYSTEMTEST_TIMED, install() / "Tests" / name);
      tools.push_back({std::string(name) + "Tool", name, name,
                       "-SECONDS=" + std::to_string(seconds)});
    }
    ASSERT_NO_FATAL_FAILURE(AddTools(tools));
  }

  // The number of tests the service manages, asked of the service itself: a read through the
  // test manager class would refill what its provider keeps of them.
  static int ManagedByTheService() {
    int count = -1;
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
      return count;
    RegisterRunwardenInterfaces();
    {
      platform::com::ComPtr<ICKWO_Runwarden> service;
      INT managed = -1;
      if (SUCCEEDED(CoCreateInstance(CLSID_CKWO_Runwarden, nullptr, CLSCTX_LOCAL_SERVER,
                                     IID_ICKWO_Runwarden,
                                     reinterpret_cast<void**>(&service))) &&
          SUCCEEDED(service->GetTestCount(&managed)))
        count = managed;
    }
    CoUninitialize();
    return count;
  }

  // Two clients start the suite at the same moment, each on a session of its own: their answers.
  std::vector<std::string> TwoStartsAtOnce(const char* file, const char* suite) {
    std::vector<std::string> answers(2);
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < answers.size(); ++i) {
      starts.emplace_back([&, i] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        std::unique_ptr<Session> session;
        if (Session::Open("root\\QEVV1", {}, &session) == WBEM_S_NO_ERROR) {
          Instance params;
          params.className = "__PARAMETERS";
          params.Set("ConfigFile", Value::String(file));
          params.Set("TestSuite", Value::String(suite));
          Object out;
          if (SUCCEEDED(session->ExecMethod("CKWO_TestSuiteConfig", "Start", 0, &params, &out)))
            answers[i] = Text(out, "ReturnValue");
        }
        session.reset();
        CoUninitialize();
      });
    }
    for (std::thread& start : starts)
      start.join();
    return answers;
  }

  int ResultsOf(const std::string& test) {
    int results = 0;
    for (const Object& result : Rows("CKwo_SingleTestResult"))
      results += Text(result, "TestName") == test ? 1 : 0;
    return results;
  }
};

// Two starts at once (one runs, the other is refused), the handler that runs the suite is
// killed, and its running tool ends by itself before anyone asks: the new handler that a stop
// brings up finds the run's test gone. The stop ends the run without touching the finished
// tool's rows, and no further tool starts: its row says that the suite was stopped.
TEST_F(SuiteStop, TwoStartsThenAStopAfterTheRunningToolEnded_TheFinishedRowsStayAsTheyEnded) {
  WriteSuite("Stop.xml", "Stop", "SERIAL", {"StopMidTool", "StopShortTool"});
  ASSERT_TRUE(StartService());
  const std::vector<std::string> answers = TwoStartsAtOnce("Stop.xml", "Stop");
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "TRUE"), 1)
      << answers[0] << " " << answers[1];
  EXPECT_EQ(std::count(answers.begin(), answers.end(), "FALSE"), 1)
      << answers[0] << " " << answers[1];
  ASSERT_TRUE(WaitFor([&] { return StateOf("StopMid") == "2"; }, 60000)) << "StopMid never ran";
  ASSERT_NO_FATAL_FAILURE(Signal("ZoVell", SIGKILL));

  // Read past the test manager class, which would otherwise see the test leave.
  ASSERT_TRUE(WaitFor(
      [&] {
        return StateOf("StopMid") == "6" && ProcessNamed(machine_root(), "StopMid") == 0 &&
               ManagedByTheService() == 0;
      },
      120000))
      << "StopMid did not end by itself; state \"" << StateOf("StopMid") << "\"";

  Object out;
  ASSERT_EQ(Call("Stop", {}, &out), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(out, "ReturnValue"), "TRUE") << "the run was not stopped";
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 30000)) << "the stopped run goes on";
  // A few of the run's ticks, for a tool it might still start.
  std::this_thread::sleep_for(3 * kTick);

  for (const Object& test : Rows("CKwo_SingleTest")) {
    if (Text(test, "TestName") == "StopMid") {
      EXPECT_EQ(Text(test, "State"), "6") << Text(test, "ID");
    }
  }
  std::map<std::string, Object> rows = TestInfoByName();
  ASSERT_EQ(rows.count("StopMid"), 1u);
  EXPECT_EQ(Text(rows["StopMid"], "State"), "6");
  EXPECT_EQ(Text(rows["StopMid"], "Result"), "1");
  // The tool after it did not run, and its row says why.
  ASSERT_EQ(rows.count("StopShort"), 1u) << "the tool not run has no row";
  EXPECT_EQ(Text(rows["StopShort"], "State"), "5");
  EXPECT_EQ(Text(rows["StopShort"], "Action"), kNotStarted + " " + kSuiteStopped);
  EXPECT_EQ(ResultsOf("StopMid"), 1) << "the refused start ran the tool too";
  EXPECT_EQ(ProcessNamed(machine_root(), "StopShort"), 0);
}

// The handler that runs the suite is killed, a new one takes up the run, and then the service
// is stopped on request. The run had reached the service: it ends, and nothing of it starts the
// service again. The running tool reads as the service's stop ended it, the tool after it as
// not started because of that stop.
TEST_F(SuiteStop, HandlerKilledThenTheServiceStopped_TheTakenUpRunEndsAndTheServiceStaysStopped) {
  WriteSuite("Stop.xml", "Stop", "SERIAL", {"StopLongTool", "StopShortTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("Stop.xml", "Stop"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return StateOf("StopLong") == "2"; }, 60000)) << "StopLong never ran";
  ASSERT_NO_FATAL_FAILURE(Signal("ZoVell", SIGKILL));
  ASSERT_TRUE(SuiteRunning()) << "no new handler took up the run";
  ASSERT_NE(ProcessNamed(machine_root(), "ZoVell"), 0);

  StopService();
  ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 60000)) << "the run goes on";
  // Over several of the run's ticks: nothing starts the service.
  std::this_thread::sleep_for(5 * kTick);
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
  EXPECT_EQ(ProcessNamed(machine_root(), "Runwarden"), 0) << "the service was started again";

  std::map<std::string, Object> rows = TestInfoByName();
  ASSERT_EQ(rows.count("StopLong"), 1u);
  EXPECT_EQ(Text(rows["StopLong"], "State"), "5");
  EXPECT_EQ(Text(rows["StopLong"], "Action"), kServiceStopped);
  ASSERT_EQ(rows.count("StopShort"), 1u) << "the tool not run has no row";
  EXPECT_EQ(Text(rows["StopShort"], "State"), "5");
  EXPECT_EQ(Text(rows["StopShort"], "Result"), "2");
  EXPECT_EQ(Text(rows["StopShort"], "Action"), kNotStarted + " " + kServiceStopped);
  EXPECT_EQ(FindingsOf("StopShort"), std::vector<std::string>{kNotStarted + " " + kServiceStopped});
  EXPECT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED)) << "reading the rows started it";
}

}  // namespace
