// The server management test run by the test handler service as an installation runs it,
// against the stand-in of the server management software answering from a scenario file. The
// dialog run is paused, resumed and stopped through the pipe; a batch scan ends by itself, and
// every batch action reports what it found and what failed into the run's WMI result.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/xml.h"
#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using namespace systemtest;

class QuenzoUnderRunwarden : public ProgramUnderRunwarden {
 protected:
  QuenzoUnderRunwarden()
      : ProgramUnderRunwarden("Quenzo", WENDREL_HELPER_QUENZO, SYSTEMTEST_SHIPPED_INI) {}

  void SetUp() override {
    ProgramUnderRunwarden::SetUp();
    platform::SpawnOptions options;
    options.program = WENDREL_HELPER_KEELWATCH;
    options.argv = {WENDREL_HELPER_KEELWATCH, "/RegServer"};
    auto process = platform::Spawn(options);
    ASSERT_TRUE(process && process->Wait(30000));
    ASSERT_EQ(process->ExitCode().value_or(255), 0u);
    const fs::path scenario = machine_root() / "scenario.ini";
    std::ofstream(scenario) << "[Server]\nCabinet=1\nStorageExtensions=2\n"
                               "Info.0608=Corvel CR300\n"
                               "[Cabinet.1]\nCritical.0=0400,3,1700000000,3,255,1024\n";
    platform::registry::Key machine, setup;
    ASSERT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
              ERROR_SUCCESS);
    ASSERT_EQ(machine.Create("SOFTWARE\\Brakton Kalwen\\Management\\Keelwatch\\Setup",
                             KEY_ALL_ACCESS, setup),
              ERROR_SUCCESS);
    setup.SetString("Scenario", scenario.string());
  }

  // The files the findings' extended codes come from, beside the program as installed.
  void InstallCodes() {
    fs::copy_file(SYSTEMTEST_EXTECS, install() / "Tests" / "ExtEcs.xml",
                  fs::copy_options::overwrite_existing);
    fs::copy_file(SYSTEMTEST_SHIPPED_INI, install() / "Tests" / "Quenzo.ini",
                  fs::copy_options::overwrite_existing);
    // The extended codes are read through the XML document classes, registered as installed.
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  }

  // The run's error rows: tool or event code and extended code, sorted.
  std::vector<std::pair<int, std::string>> ErrorRows() {
    std::vector<platform::wmi::Object> rows;
    EXPECT_EQ(session_->ExecQuery("WQL", "SELECT * FROM CKwo_SingleTestError", 0, &rows),
              WBEM_S_NO_ERROR);
    std::vector<std::pair<int, std::string>> errors;
    for (const platform::wmi::Object& row : rows)
      errors.emplace_back(Number(row.instance->Find("ErrorCode")),
                          Text(row.instance->Find("ECS")));
    std::sort(errors.begin(), errors.end());
    return errors;
  }
};

TEST_F(QuenzoUnderRunwarden, DialogPausedResumedAndStopped_EndsStopped) {
  const DWORD id = StartProgram(L"");
  ASSERT_TRUE(program_);
  ASSERT_EQ(TestCount(), 1);
  ASSERT_NO_FATAL_FAILURE(PauseResumeAndStop(id));

  std::optional<platform::wmi::Object> test = SingleTest(id);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "Quenzo");
  EXPECT_NE(ReadText(logfiles() / "Quenzo.log").find("Dialog ended !!\n"), std::string::npos);
}

TEST_F(QuenzoUnderRunwarden, BatchScan_EndsByItselfFinishedWithItsResult) {
  // As the suites call it: the scan reports the server's critical log entry.
  const DWORD id = StartProgram(L"-NOQEV -SCAN -REPORT");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();

  std::optional<platform::wmi::Object> result = FinishedResult(id, 3);
  ASSERT_TRUE(result);
  const std::string log = ReadText(logfiles() / "Quenzo.log");
  EXPECT_NE(log.find("[0400] Fan 3 at 0xFF, code 1024 (CRITICAL)"), std::string::npos) << log;
  EXPECT_NE(log.find("Quenzo.exe closed !!"), std::string::npos);
}

// The live events of a dialog run under the service, as its run's WMI record keeps them: the
// states that are well again (a temperature back to normal, a power supply present and OK) and
// INFO entries of the server's log are reported, but they are no errors of the run; a failed
// fan beside them is, with its event code and extended code.
TEST_F(QuenzoUnderRunwarden, DialogEvents_WellAgainStatesAndInfoEntriesAreNoErrors) {
  struct Case {
    const char* what;
    bool failed_fan;
    int test_result;
    std::vector<std::pair<int, std::string>> errors;
  } const cases[] = {
      {"well again and INFO only", false, 1, {}},
      {"beside a failed fan", true, 3, {{0x400, "S40"}}},
  };
  ASSERT_NO_FATAL_FAILURE(InstallCodes());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string scenario =
        "[Server]\nCabinet=1\nInfo.0608=Corvel CR300\n[Events]\n"
        "Event.0=100,0401,1,2,6\n"              // temperature sensor 2 normal
        "Event.1=150,0501,1,1,1\n"              // power supply 1 present and OK
        "Event.2=200,0B00,1,1,0501,1,0,3\n";    // an INFO entry: sensor 3 normal
    std::vector<std::string> logged = {
        "0501 Temperature normal at sensor 2 in cabinet 0x01",
        "0701 Power supply 1 in cabinet 0x01 is present and OK",
        "[0501] Temperature normal at sensor 3 (INFO)"};
    if (c.failed_fan) {
      scenario += "Event.3=250,0301,1,4,2\n";  // fan 4 not working
      logged.push_back("0400 Fan 4 in cabinet 0x01 is not working");
    }
    std::ofstream(machine_root() / "scenario.ini", std::ios::trunc) << scenario;
    std::error_code ignored;
    fs::remove(logfiles() / "Quenzo.log", ignored);

    const DWORD id = StartProgram(L"");
    ASSERT_TRUE(program_);
    ASSERT_TRUE(PollUntil(
        [&] {
          const std::string log = ReadText(logfiles() / "Quenzo.log");
          return std::all_of(logged.begin(), logged.end(), [&](const std::string& line) {
            return log.find(line) != std::string::npos;
          });
        },
        kStateBoundMs))
        << ReadText(logfiles() / "Quenzo.log");
    ASSERT_TRUE(module_->StopTest(id));
    ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
    ExpectProgramEnded();

    std::vector<platform::wmi::Object> results = Results(id);
    ASSERT_FALSE(results.empty());
    EXPECT_EQ(Number(results.back().instance->Find("TestResult")), c.test_result);
    EXPECT_EQ(ErrorRows(), c.errors);
    // The next case starts from a clean record.
    for (const char* cls : {"CKwo_SingleTestError", "CKwo_ManagedSingleTestError",
                            "CKwo_SingleTestResult", "CKWO_ManagedSingleTestResult",
                            "CKwo_SingleTest"}) {
      std::vector<platform::wmi::Object> rows;
      ASSERT_EQ(session_->EnumInstances(cls, 0, &rows), WBEM_S_NO_ERROR);
      for (const platform::wmi::Object& row : rows) {
        ASSERT_EQ(session_->DeleteInstance(
                      platform::wmi::RelativePath(*row.classDef, row.instance.get()), 0),
                  WBEM_S_NO_ERROR);
      }
    }
  }
}

// The batch actions as the suites and a user call them, each on a server of its own: what the
// program exits with, the run's TestResult and the error rows (tool code, extended code).
struct BatchCase {
  const char* what;
  const char* scenario;
  const wchar_t* command_line;
  unsigned exit_code;
  int test_result;
  std::vector<std::pair<int, std::string>> errors;  // in any order
};

void PrintTo(const BatchCase& c, std::ostream* out) {
  *out << c.what;
}

class QuenzoBatch : public QuenzoUnderRunwarden, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(QuenzoBatch, ExitCodeResultAndErrorRows) {
  const BatchCase& c = GetParam();
  std::ofstream(machine_root() / "scenario.ini") << c.scenario;
  ASSERT_NO_FATAL_FAILURE(InstallCodes());
  const DWORD id = StartProgram(c.command_line);
  ASSERT_TRUE(program_);
  ASSERT_TRUE(PollUntil([&] { return TestCount() == 0; }, kEndBoundMs));
  ExpectProgramEnded();
  EXPECT_EQ(program_.ExitCode().value_or(999), c.exit_code);
  ASSERT_TRUE(FinishedResult(id, c.test_result));
  std::vector<std::pair<int, std::string>> expected = c.errors;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ErrorRows(), expected);
}

constexpr const char* kFailingServer =
    "[Server]\nCabinet=1\nInfo.0608=Corvel CR300\n"
    "[Cabinet.1]\nCritical.0=0400,3,1700000000,3,255,1024\n"
    "Critical.1=0500,3,1700000100,2,255,1024\n"
    "Critical.2=3F00,3,1700000200,Power unit: failure detected\n";
constexpr const char* kSoundServer = "[Server]\nCabinet=1\nInfo.0608=Corvel CR300\n";

const BatchCase kBatchCases[] = {
    {"a failed fan, a critical temperature and a critical record: errors found",
     kFailingServer,
     L"-NOQEV -SCAN -REPORT",
     0,
     3,
     {{0x400, "S40"}, {0x500, "S50"}, {0x3F00, "S3F"}}},
    {"a sound server passes", kSoundServer, L"-NOQEV -SCAN -REPORT", 0, 1, {}},
    // INFO entries (levels 0 and 1) tell of no fault: reported, but no error of the run.
    {"INFO entries only: the run passes",
     "[Server]\nCabinet=1\nInfo.0608=Corvel CR300\n"
     "[Cabinet.1]\nNonCritical.0=0501,1,1700000000,2\nNonCritical.1=0502,0,1700000100,4,61\n",
     L"-NOQEV -SCAN -REPORT",
     0,
     1,
     {}},
    {"an INFO entry beside a MAJOR one: the MAJOR one alone is an error",
     "[Server]\nCabinet=1\nInfo.0608=Corvel CR300\n"
     "[Cabinet.1]\nNonCritical.0=0501,1,1700000000,2\nCritical.0=0500,2,1700000100,3\n",
     L"-NOQEV -SCAN -REPORT",
     0,
     3,
     {{0x500, "S50"}}},
    {"a short cabinet reply",
     "[Server]\nCabinet=1\nCabinetLength=4\n",
     L"-NOQEV -SCAN -REPORT",
     1,
     3,
     {{0x500, "S00"}}},
    {"the fan test refused",
     "[Server]\nCabinet=1\nFanTestStatus=7\n",
     L"-NOQEV -SCAN -REPORT",
     1,
     3,
     {{0x501, "S01"}}},
    {"no storage-extension list",
     "[Server]\nCabinet=1\nStorageStatus=7\n",
     L"-SCAN",
     1,
     3,
     {{0x501, "S01"}}},
    {"no log readable: no passing empty log",
     "[Server]\nCabinet=1\nLogStatus=6\n",
     L"-NOQEV -SCAN -REPORT",
     1,
     3,
     {{0x501, "S01"}, {0x501, "S01"}}},
    {"clearing refused on both cabinets",
     "[Server]\nCabinet=1\nStorageExtensions=2\nClearStatus=13\n",
     L"-CLEAR",
     1,
     3,
     {{0x50D, "S0D"}, {0x50D, "S0D"}, {0x50D, "S0D"}, {0x50D, "S0D"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, QuenzoBatch, ::testing::ValuesIn(kBatchCases),
                         [](const ::testing::TestParamInfo<BatchCase>& info) {
                           return "Case" + std::to_string(info.index);
                         });

}  // namespace
