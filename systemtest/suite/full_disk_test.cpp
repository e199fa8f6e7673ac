// The machine root's disk full: every platform call that needs room on it fails with its error
// and nothing dies; a suite run through a full disk keeps its service, writes every finding once
// there is room again, and its verdict is what the run was.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/sync.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi_testing.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/ProcessEndWatch.h"
#include "systemtest/SmallDisk.h"
#include "systemtest/SuiteClient.h"
#include "systemtest/SuiteMachine.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Object;
using platform::wmi::Session;
using platform::wmi::Value;
using systemtest::ProcessNamed;
using systemtest::SmallDisk;
using systemtest::WaitFor;

// The folders of the machine root where the system writes as it runs.
const std::vector<std::string> kStateFolders = {"run", "wmi", "registry", "eventlog"};

constexpr const char* kNamespace = "root\\FullDisk";
constexpr const char* kKeptKey = "SOFTWARE\\Wendrel\\FullDisk";
constexpr const char* kSource = "FullDiskSource";
// Larger than any room a database keeps free inside its files.
constexpr const char* kBig = "1048576";

std::string MofOfBigClass(const std::string& name) {
  return "#pragma namespace(\"\\\\\\\\.\\\\root\\\\FullDisk\")\nclass " + name +
         " { [key] string Name; string Text = \"" + std::string(1 << 20, 'x') + "\"; };\n";
}

// What one call in a process of its own did: its code, whether the object it got worked, and
// how the process ended (0: by itself; 128 + N: signal N).
struct CallResult {
  std::string code;
  std::string used;
  std::string status;  // a compile's
  int exit_code = -1;
  std::string err;
};

CallResult Call(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {WENDREL_HELPER_SYSTEMTEST_FULL_DISK_CALL};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::testing::ChildResult run = platform::testing::Run(argv);
  CallResult result;
  result.exit_code = run.exit_code;
  result.err = run.err;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("code=", 0) == 0)
      result.code = line.substr(5);
    else if (line.rfind("used=", 0) == 0)
      result.used = line.substr(5);
    else if (line.rfind("status=", 0) == 0)
      result.status = line.substr(7);
  }
  return result;
}

std::ostream& operator<<(std::ostream& out, const CallResult& r) {
  return out << "exit " << r.exit_code << ", code " << r.code << ", used " << r.used
             << ", status " << r.status << ", " << r.err;
}

struct CallCase {
  std::vector<std::string> args;
  std::string full;  // its code on the full disk
  std::string used;  // "1": the object it got works; "": it got none
  std::string status = "";  // a compile's status
};

// Named objects of every kind, the event log, the registry and wmid, each in a machine root
// whose state folders lie on a small disk.
class FullDiskCalls : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
    platform::wmi::ResetConnections();
    disk_ = std::make_unique<SmallDisk>(machine_root(), kStateFolders, 16);
    ASSERT_TRUE(disk_->ok()) << disk_->error();

    // What exists before the disk is full: objects held by this process, an event source with
    // a record, a registry value, a namespace with a class and an instance.
    auto create = [](const std::string& kind, const char* name) -> HANDLE {
      if (kind == "Mutex")
        return CreateMutexA(nullptr, FALSE, name);
      if (kind == "Semaphore")
        return CreateSemaphoreA(nullptr, 1, 1, name);
      if (kind == "Event")
        return CreateEventA(nullptr, TRUE, FALSE, name);
      return CreateWaitableTimerA(nullptr, TRUE, name);
    };
    for (const char* kind : {"Mutex", "Semaphore", "Event", "Timer"}) {
      const std::string name = std::string("FullDisk_Held") + kind;
      HANDLE held = create(kind, name.c_str());
      ASSERT_NE(held, nullptr) << kind << " " << GetLastError();
      held_.push_back(held);
    }
    ASSERT_EQ(platform::eventlog::RegisterSource("Application", kSource, "", 7), ERROR_SUCCESS);
    ASSERT_EQ(Call({"report-event", kSource, "10"}).code, "0");
    ASSERT_EQ(Call({"set-value", kKeptKey, "Kept", "100"}).code, "0");
    const fs::path mof = machine_root() / "FullDisk.mof";
    std::ofstream(mof) << "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
                          "instance of __Namespace { Name = \"FullDisk\"; };\n"
                          "#pragma namespace(\"\\\\\\\\.\\\\root\\\\FullDisk\")\n"
                          "class FullDisk_Record { [key] string Name; string Text; };\n"
                          "instance of FullDisk_Record { Name = \"kept\"; Text = \"kept\"; };\n";
    ASSERT_EQ(platform::testing::CompileMof(mof.string()), WBEM_S_NO_ERROR);
    for (const char* name : {"Big", "BigAfter"})
      std::ofstream(machine_root() / (std::string(name) + ".mof")) << MofOfBigClass(
          std::string("FullDisk_") + name);
    wmid_ = ProcessNamed(machine_root(), "wmid");
    ASSERT_GT(wmid_, 0);
  }

  void TearDown() override {
    for (HANDLE held : held_)
      CloseHandle(held);
    platform::wmi::ResetConnections();
    platform::testing::StopWmid();
    platform::testing::EndProcessesOfMachine(machine_root());
    disk_.reset();
  }

  // Whether wmid is the one from before and answers: the kept instance reads as it was written.
  void ExpectWmidAnswers() {
    EXPECT_EQ(ProcessNamed(machine_root(), "wmid"), wmid_) << "wmid was not the one from before";
    std::unique_ptr<Session> session;
    ASSERT_EQ(Session::Open(kNamespace, {}, &session), WBEM_S_NO_ERROR);
    Object kept;
    ASSERT_EQ(session->GetObject("FullDisk_Record.Name=\"kept\"", 0, &kept), WBEM_S_NO_ERROR);
    const Value* text = kept.instance->Find("Text");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(platform::wmi::ValueToText(*text), "kept");
  }

  std::unique_ptr<SmallDisk> disk_;
  std::vector<HANDLE> held_;
  pid_t wmid_ = 0;
};

// Every call that needs room fails with its error, in a process that goes on; what exists
// already keeps working; once there is room, every one of them succeeds.
TEST_F(FullDiskCalls, EveryCallThatNeedsRoomFailsWithItsError_AndNothingDies) {
  const std::string disk_full = std::to_string(ERROR_DISK_FULL);
  const std::string out_of_space = "0x8004103B";  // WBEM_E_OUT_OF_DISK_SPACE
  const std::string exists = std::to_string(ERROR_ALREADY_EXISTS);
  const std::vector<CallCase> cases = {
      {{"create-mutex", "FullDisk_NewMutex"}, disk_full, ""},
      {{"create-semaphore", "FullDisk_NewSemaphore"}, disk_full, ""},
      {{"create-event", "FullDisk_NewEvent"}, disk_full, ""},
      {{"create-timer", "FullDisk_NewTimer"}, disk_full, ""},
      // An object that exists takes no room: it opens and works as before.
      {{"create-mutex", "FullDisk_HeldMutex"}, exists, "1"},
      {{"open-mutex", "FullDisk_HeldMutex"}, "0", "1"},
      {{"open-semaphore", "FullDisk_HeldSemaphore"}, "0", "1"},
      {{"open-event", "FullDisk_HeldEvent"}, "0", "1"},
      {{"open-timer", "FullDisk_HeldTimer"}, "0", "1"},
      {{"report-event", kSource, "20000"}, disk_full, ""},
      {{"set-value", kKeptKey, "Big", kBig}, disk_full, ""},
      {{"put-instance", kNamespace, "FullDisk_Record", "big", kBig}, out_of_space, ""},
      // A compile that fails answers S_FALSE with the failure in its status.
      {{"compile", (machine_root() / "Big.mof").string()}, "0x00000001", "", out_of_space},
  };
  for (const CallCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ASSERT_TRUE(disk_->Fill()) << disk_->error();
    const CallResult result = Call(c.args);
    EXPECT_EQ(result.exit_code, 0) << "the call did not return: " << result;
    EXPECT_EQ(result.code, c.full) << result;
    EXPECT_EQ(result.used, c.used) << result;
    EXPECT_EQ(result.status, c.status) << result;
  }
  // Nothing of what was there is lost or spoilt, and wmid still serves.
  ASSERT_TRUE(disk_->Fill());
  const CallResult kept = Call({"get-value", kKeptKey, "Kept"});
  EXPECT_EQ(kept.code, "0") << kept;
  const CallResult big = Call({"get-value", kKeptKey, "Big"});
  EXPECT_EQ(big.code, std::to_string(ERROR_FILE_NOT_FOUND)) << "a write that failed left a value";
  ASSERT_NO_FATAL_FAILURE(ExpectWmidAnswers());
  {
    std::unique_ptr<Session> session;
    ASSERT_EQ(Session::Open(kNamespace, {}, &session), WBEM_S_NO_ERROR);
    Object none;
    EXPECT_EQ(session->GetObject("FullDisk_Record.Name=\"big\"", 0, &none), WBEM_E_NOT_FOUND);
    EXPECT_EQ(session->GetObject("FullDisk_Big", 0, &none), WBEM_E_NOT_FOUND);
  }

  // Room again: the same calls succeed (a name used above is made anew).
  disk_->Free();
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"create-mutex", "FullDisk_NewMutex"},
           {"create-semaphore", "FullDisk_NewSemaphore"},
           {"create-event", "FullDisk_NewEvent"},
           {"create-timer", "FullDisk_NewTimer"},
           {"report-event", kSource, "20000"},
           {"set-value", kKeptKey, "Big", kBig},
           {"put-instance", kNamespace, "FullDisk_Record", "big", kBig},
           {"compile", (machine_root() / "BigAfter.mof").string()}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const CallResult result = Call(args);
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_TRUE(result.code == "0" || result.code == "0x00000000") << result;
  }
  EXPECT_EQ(Call({"get-value", kKeptKey, "Big"}).code, "0");
  ASSERT_NO_FATAL_FAILURE(ExpectWmidAnswers());
}



// Files made anew on a full disk: in a machine root whose disk was full before anything was
// written there, and the registry's lock file made again after it was removed. Each call fails
// with its error, never with a signal, and works once there is room.
TEST(FullDiskFirstUse, FilesMadeAnewOnAFullDiskFailWithTheirErrors) {
  platform::testing::ScopedMachineRoot root;
  SmallDisk disk(root.path(), kStateFolders, 4);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const std::string disk_full = std::to_string(ERROR_DISK_FULL);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"create-mutex", "FullDisk_First"},
           {"set-value", kKeptKey, "First", "10"},
           {"report-event", kSource, "10"}}) {
    SCOPED_TRACE(args[0]);
    ASSERT_TRUE(disk.Fill()) << disk.error();
    const CallResult result = Call(args);
    EXPECT_EQ(result.exit_code, 0) << result;
    EXPECT_EQ(result.code, disk_full) << result;
  }

  disk.Free();
  ASSERT_EQ(Call({"set-value", kKeptKey, "First", "10"}).code, "0");
  const fs::path lock = root.path() / "registry" / "registry.view.lock";
  ASSERT_TRUE(fs::remove(lock));
  ASSERT_TRUE(disk.Fill());
  const CallResult full = Call({"set-value", kKeptKey, "Second", "10"});
  EXPECT_EQ(full.exit_code, 0) << full;
  EXPECT_EQ(full.code, disk_full) << full;
  disk.Free();
  EXPECT_EQ(Call({"set-value", kKeptKey, "Second", "10"}).code, "0");
  EXPECT_EQ(Call({"get-value", kKeptKey, "First"}).code, "0");
}

// ---- A suite run through a full disk --------------------------------------------------------

const std::string kEndedUnexpectedly = "The test program ended unexpectedly.";

// The key of an instance path ("CKwo_SingleTestResult.ID=5" gives "5"), compared without case
// of the class name.
std::string KeyOf(const std::string& path) {
  const std::size_t equals = path.rfind('=');
  std::string key = equals == std::string::npos ? std::string() : path.substr(equals + 1);
  if (key.size() >= 2 && key.front() == '"' && key.back() == '"')
    key = key.substr(1, key.size() - 2);
  return key;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines)
    text += "\n  " + line;
  return text;
}

// The whole suite in a machine whose state folders lie on a small disk, with the ends of all
// its processes watched.
class FullDiskSuite : public systemtest::SuiteClientTest {
 protected:
  void SetUp() override {
    systemtest::ProcessEndWatch::LeaveCrashSignalsToTheProcess();
    disk_ = std::make_unique<SmallDisk>(machine_root(), kStateFolders, 32);
    ASSERT_TRUE(disk_->ok()) << disk_->error();
    ASSERT_NO_FATAL_FAILURE(SuiteClientTest::SetUp());
    watch_ = std::make_unique<systemtest::ProcessEndWatch>(machine_root());
    ASSERT_TRUE(watch_->ok()) << watch_->error();
  }

  void TearDown() override {
    StopFilling();
    SuiteClientTest::TearDown();
    watch_.reset();
    disk_.reset();
  }

  // Keeps the disk full (what the system frees, such as a log it empties, is taken again)
  // until StopFilling.
  void KeepFull() {
    ASSERT_TRUE(disk_->Fill()) << disk_->error();
    filling_ = true;
    filler_ = std::thread([this] {
      while (filling_) {
        disk_->Fill();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void StopFilling() {
    filling_ = false;
    if (filler_.joinable())
      filler_.join();
  }
  void FreeTheDisk() {
    StopFilling();
    disk_->Free();
  }

  void StartQuickSuite() { ASSERT_EQ(StartSuite("WinYORB_Level1.xml", "WinYORB"), "TRUE"); }

  // What is still missing of the records: a single test left running, one that ended
  // unexpectedly without that finding on its result, a result of an error or warning without
  // any finding. Empty once every record is written.
  std::vector<std::string> Unsettled() {
    std::vector<std::string> missing;
    std::map<std::string, std::vector<std::string>> results_of;   // single test -> results
    std::map<std::string, std::vector<std::string>> findings_of;  // result -> finding texts
    std::map<std::string, std::string> finding_text;
    for (const Object& error : Rows("CKwo_SingleTestError"))
      finding_text[Text(error, "ID")] = Text(error, "ErrorText");
    for (const Object& link : Rows("CKWO_ManagedSingleTestResult"))
      results_of[KeyOf(Text(link, "Antecedent"))].push_back(KeyOf(Text(link, "Dependent")));
    for (const Object& link : Rows("CKwo_ManagedSingleTestError"))
      findings_of[KeyOf(Text(link, "Antecedent"))].push_back(
          finding_text[KeyOf(Text(link, "Dependent"))]);
    std::vector<Object> tests = Rows("CKwo_SingleTest");
    if (tests.empty())
      missing.push_back("no single test can be read");
    for (const Object& test : tests) {
      const std::string id = Text(test, "ID");
      const std::string state = Text(test, "State");
      const std::string name = Text(test, "TestName") + " " + id;
      if (state != "5" && state != "6") {
        missing.push_back(name + " in State " + state);
        continue;
      }
      if (Text(test, "CurrentAction") != kEndedUnexpectedly)
        continue;
      bool found = false;
      for (const std::string& result : results_of[id]) {
        for (const std::string& text : findings_of[result])
          found = found || text == kEndedUnexpectedly;
      }
      if (!found)
        missing.push_back(name + " ended unexpectedly without that finding");
    }
    for (const Object& result : Rows("CKwo_SingleTestResult")) {
      const std::string verdict = Text(result, "TestResult");
      if ((verdict == "2" || verdict == "3") && findings_of[Text(result, "ID")].empty())
        missing.push_back("result " + Text(result, "ID") + " of " + Text(result, "TestName") +
                          " reads " + verdict + " without a finding");
    }
    return missing;
  }

  // The suite comes to its end, and every record of its run is written (with room again).
  void ExpectTheRunEndsWithEveryRecord() {
    ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, systemtest::AfterTheMemoryTest(240000)))
        << "the suite still runs";
    std::vector<std::string> missing;
    EXPECT_TRUE(WaitFor([&] { return (missing = Unsettled()).empty(); }, 30000))
        << "records not written once there was room:" << Lines(missing);
  }

  std::string SupervisorLog() {
    std::ifstream in(machine_root() / "run" / "scm" / "runwarden.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  std::unique_ptr<SmallDisk> disk_;
  std::unique_ptr<systemtest::ProcessEndWatch> watch_;
  std::atomic<bool> filling_{false};
  std::thread filler_;
};

// The disk full for 20 s from 8 s into a quick suite, while its memory test runs: nothing of the
// system dies or is started anew, every record the run made is written once there is room, and
// the suite reads as the whole run it was.
TEST_F(FullDiskSuite, ARunThroughAFullDisk_NothingDiesAndEveryRecordIsWritten) {
  constexpr auto kFullFrom = std::chrono::seconds(8);
  constexpr auto kFullFor = std::chrono::seconds(20);
  // The memory test runs on beyond the full disk and writes its end once there is room.
  SetQuickDuration(60);
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  const pid_t service = ProcessNamed(machine_root(), "Runwarden");
  const pid_t supervisor = ProcessNamed(machine_root(), "wsvc");
  ASSERT_GT(service, 0);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return StateOf("MemTest") == "2"; }, 60000)) << "MemTest never ran";
  const pid_t wmid = ProcessNamed(machine_root(), "wmid");
  std::this_thread::sleep_until(started + kFullFrom);
  ASSERT_NO_FATAL_FAILURE(KeepFull());
  std::this_thread::sleep_for(kFullFor);
  FreeTheDisk();

  ASSERT_NO_FATAL_FAILURE(ExpectTheRunEndsWithEveryRecord());

  EXPECT_EQ(ProcessNamed(machine_root(), "Runwarden"), service) << "the service was replaced";
  EXPECT_EQ(ProcessNamed(machine_root(), "wsvc"), supervisor);
  EXPECT_EQ(ProcessNamed(machine_root(), "wmid"), wmid) << "wmid was replaced";
  EXPECT_TRUE(watch_->SignalDeaths({}).empty()) << "died:" << Lines(watch_->SignalDeaths({}));
  const std::string log = SupervisorLog();
  EXPECT_EQ(log.find("the service died"), std::string::npos) << log;

  // Every test ran to its end: the suite's answer is the run's.
  std::vector<Object> rows = Rows("CKWO_TestInfo");
  ASSERT_EQ(rows.size(), 2u);
  for (const Object& row : rows)
    EXPECT_EQ(Text(row, "State"), "6") << Text(row, "TestName") << " " << Text(row, "Action");
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "1");
}

// The service dies (SIGBUS) while the disk is full and is started again before there is room:
// its supervisor logs how it ended; the new service settles the run the first one left once
// there is room, every finding written, and the suite goes on to its end.
TEST_F(FullDiskSuite, ServiceDiesAndStartsAgainOnAFullDisk_TheRunIsSettledOnceThereIsRoom) {
  SetQuickDuration(60);
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return StateOf("MemTest") == "2"; }, 60000)) << "MemTest never ran";
  ASSERT_NO_FATAL_FAILURE(KeepFull());
  const pid_t service = ProcessNamed(machine_root(), "Runwarden");
  ASSERT_GT(service, 0);
  ASSERT_EQ(::kill(service, SIGBUS), 0);
  ASSERT_TRUE(WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000));
  // Read before the next start makes the log anew.
  const std::string log = SupervisorLog();
  EXPECT_NE(log.find("the service died of SIGBUS (signal 7) while it ran"), std::string::npos)
      << log;
  EXPECT_NE(log.find("ended 1 processes the service left"), std::string::npos) << log;
  EXPECT_NE(log.find("it stays stopped until it is started"), std::string::npos) << log;

  ASSERT_TRUE(StartServiceAgain()) << "the service cannot start on the full disk:\n"
                                   << SupervisorLog();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  FreeTheDisk();
  ASSERT_NO_FATAL_FAILURE(ExpectTheRunEndsWithEveryRecord());
  EXPECT_EQ(StateOf("MemTest"), "5");
  // Only the service, by the test's signal, and its memory test, ended by its supervisor.
  std::vector<std::string> deaths = watch_->SignalDeaths({SIGKILL, SIGTERM});
  ASSERT_EQ(deaths.size(), 1u) << Lines(deaths);
  EXPECT_NE(deaths[0].find("signal 7"), std::string::npos) << deaths[0];
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "3");
}

// ---- A program's end on a full disk -------------------------------------------------------

// A CIM datetime ("yyyymmddHHMMSS.mmmmmm+UUU") as seconds since the epoch; -1 when it is none.
long long CimSeconds(const std::string& text) {
  std::tm fields{};
  int offset = 0;
  char sign = 0;
  if (std::sscanf(text.c_str(), "%4d%2d%2d%2d%2d%2d.%*6d%c%3d", &fields.tm_year, &fields.tm_mon,
                  &fields.tm_mday, &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &sign,
                  &offset) != 8)
    return -1;
  fields.tm_year -= 1900;
  fields.tm_mon -= 1;
  return static_cast<long long>(::timegm(&fields)) - (sign == '-' ? -offset : offset) * 60;
}

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A program of the test's own whose end (an error, State 6, its last records) falls into a full
// disk: it keeps what it could not write and writes it once there is room, so the run reads as
// if the disk had never been full: its own end, the finding with an id of its own, the end time
// of its end, and the verdict of its error.
TEST_F(FullDiskSuite, ProgramEndsOnAFullDisk_ItsRecordsAreWrittenOnceThereIsRoom) {
  const fs::path gate = machine_root() / "gate";
  fs::copy_file(WENDREL_HELPER_SYSTEMTEST_CASE, install() / "Tests" / "EndGate");
  ASSERT_NO_FATAL_FAILURE(AddTools(
      {{"EndGateTool", "EndGate", "EndGate", "-CASE=ENDGATE -SECONDS=3 -GATE=" + gate.string()}}));
  WriteSuite("EndGate.xml", "EndGate", "SERIAL", {"EndGateTool"});
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite("EndGate.xml", "EndGate"), "TRUE");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(gate.string() + ".waiting"); }, 120000))
      << "the program never came to its end";

  ASSERT_NO_FATAL_FAILURE(KeepFull());
  const long long full_from = std::time(nullptr);
  std::ofstream(gate) << "end\n";
  ASSERT_TRUE(WaitFor([&] { return !ReadAll(gate.string() + ".kept").empty(); }, 60000))
      << "the program did not write its end";
  EXPECT_NE(std::stoul(ReadAll(gate.string() + ".kept")), 0u)
      << "the end found room: the case shows nothing";
  // A while full: the program waits for room rather than end with its records unwritten.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_NE(ProcessNamed(machine_root(), "EndGate"), 0) << "the program ended on the full disk";
  const long long freed_at = std::time(nullptr);
  FreeTheDisk();

  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning(); }, 120000)) << "the suite still runs";
  std::vector<Object> tests = Rows("CKwo_SingleTest");
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(Text(tests[0], "State"), "6");
  EXPECT_EQ(Text(tests[0], "CurrentAction").rfind("finished", 0), 0u)
      << Text(tests[0], "CurrentAction");
  std::vector<Object> results = Rows("CKwo_SingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Text(results[0], "TestResult"), "3");
  const long long end = CimSeconds(Text(results[0], "EndTime"));
  EXPECT_GE(end, full_from - 1) << Text(results[0], "EndTime");
  EXPECT_LE(end, freed_at + 1) << "the end time is the write's, not the end's";
  EXPECT_EQ(FindingsOf("EndGate"), std::vector<std::string>{"found at the end"});
  for (const Object& error : Rows("CKwo_SingleTestError"))
    EXPECT_NE(Text(error, "ID"), "65535") << "the finding has no id of its own";
  std::map<std::string, Object> rows = TestInfoByName();
  ASSERT_EQ(rows.count("EndGate"), 1u);
  EXPECT_EQ(Text(rows["EndGate"], "State"), "6");
  EXPECT_NE(Text(rows["EndGate"], "Action"), kEndedUnexpectedly);
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "2");
}

// The memory test's normal end in a full disk: full from 8 s into its 20 s until a while after
// its log says it ended. Its records are written once there is room: the rows read finished, the
// results passed with their end times, and the suite passes.
TEST_F(FullDiskSuite, MemoryTestEndsOnAFullDisk_TheRunReadsAsTheWholeRunItWas) {
  SetQuickDuration(20);
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return StateOf("MemTest") == "2"; }, 60000)) << "MemTest never ran";
  std::this_thread::sleep_until(started + std::chrono::seconds(8));
  const fs::path log = install() / "Logfiles" / "MemTest.log";
  ASSERT_EQ(ReadAll(log).find("MemTest ended"), std::string::npos) << "it ended too soon";
  ASSERT_NO_FATAL_FAILURE(KeepFull());
  ASSERT_TRUE(
      WaitFor([&] { return ReadAll(log).find("MemTest ended, because") != std::string::npos; },
              systemtest::AfterTheMemoryTest(120000)))
      << "the memory test did not end";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  FreeTheDisk();

  ASSERT_NO_FATAL_FAILURE(ExpectTheRunEndsWithEveryRecord());
  std::vector<Object> rows = Rows("CKWO_TestInfo");
  ASSERT_EQ(rows.size(), 2u);
  for (const Object& row : rows)
    EXPECT_EQ(Text(row, "State"), "6") << Text(row, "TestName") << " " << Text(row, "Action");
  for (const Object& result : Rows("CKwo_SingleTestResult")) {
    SCOPED_TRACE(Text(result, "TestName") + " " + Text(result, "ID"));
    EXPECT_EQ(Text(result, "TestResult"), "1");
    EXPECT_NE(Text(result, "EndTime"), "");
  }
  EXPECT_TRUE(Rows("CKwo_SingleTestError").empty());
  std::vector<Object> suite = Rows("CKWO_TestSuite");
  ASSERT_EQ(suite.size(), 1u);
  EXPECT_EQ(Text(suite[0], "Result"), "1");
}

// The disk full after a run: every read of the suite's classes answers as it did before (a get
// of a row too), IsRunning answers, and a Start, which needs room, fails with
// WBEM_E_OUT_OF_DISK_SPACE and says so in wmid's log.
TEST_F(FullDiskSuite, OnAFullDisk_TheSuitesClassesAnswer_AStartFailsForWantOfRoom) {
  SetQuickDuration(5);
  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  ASSERT_NO_FATAL_FAILURE(StartQuickSuite());
  ASSERT_TRUE(WaitFor([&] { return !SuiteRunning() && StateOf("MemTest") == "6"; },
                      systemtest::AfterTheMemoryTest(120000)))
      << "the suite did not end";
  const std::vector<const char*> classes = {"CKWO_TestSuiteConfig", "CKWO_TestInfo",
                                            "CKWO_TestSuite", "CKWO_TestManager"};
  // Each class's rows as text, and how the read went.
  auto read = [&](const char* cls, HRESULT* hr) {
    std::vector<Object> rows;
    *hr = session_->EnumInstances(cls, 0, &rows);
    std::set<std::string> texts;
    for (const Object& row : rows) {
      std::string text;
      for (const auto& v : row.instance->values)
        text += v.name + "=" + platform::wmi::ValueToText(v.value) + ";";
      texts.insert(text);
    }
    return texts;
  };
  std::map<std::string, std::set<std::string>> before;
  for (const char* cls : classes) {
    HRESULT hr = 0;
    before[cls] = read(cls, &hr);
    ASSERT_EQ(hr, WBEM_S_NO_ERROR) << cls;
  }
  ASSERT_FALSE(before["CKWO_TestInfo"].empty());
  std::vector<Object> info;
  ASSERT_EQ(session_->EnumInstances("CKWO_TestInfo", 0, &info), WBEM_S_NO_ERROR);
  const std::string row_path = "CKWO_TestInfo.ID=" + Text(info[0], "ID");

  ASSERT_NO_FATAL_FAILURE(KeepFull());
  for (const char* cls : classes) {
    HRESULT hr = 0;
    const std::set<std::string> after = read(cls, &hr);
    EXPECT_EQ(hr, WBEM_S_NO_ERROR) << cls;
    EXPECT_TRUE(after == before[cls])
        << cls << ": " << after.size() << " rows, " << before[cls].size() << " before";
  }
  Object row;
  EXPECT_EQ(session_->GetObject(row_path, 0, &row), WBEM_S_NO_ERROR) << row_path;
  Object running;
  ASSERT_EQ(Call("IsRunning", {}, &running), WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(running, "IsRunning"), "FALSE");
  Object started;
  EXPECT_EQ(
      Call("Start", {{"ConfigFile", "WinYORB_Level1.xml"}, {"TestSuite", "WinYORB"}}, &started),
      WBEM_E_OUT_OF_DISK_SPACE)
      << (started.instance ? Text(started, "ReturnValue") : "");
  FreeTheDisk();
  std::ifstream in(machine_root() / "wmi" / "wmid.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("a call of CKWO_TestSuiteConfig.Start by uid 0 in root\\QEVV1 failed with "
                     "WBEM_E_OUT_OF_DISK_SPACE"),
            std::string::npos)
      << log;
}

}  // namespace
