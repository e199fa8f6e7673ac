// The optical drive test run by the test handler service as an installation runs it: the
// service module in-process, the real Rotavo in a Tests folder beside the service's folder, a
// real wmid with the schema of root\QEVV1, and an image drive named in "Crondel.ini" (the
// machine needs no optical drive). One run is paused, resumed and stopped through the pipe;
// another ends by itself with the read errors its image scripts; a third has an audio disc beside
// a data disc.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/wmi.h"
#include "platform/xml.h"
#include "systemtest/ProgramUnderRunwarden.h"

namespace {

namespace fs = std::filesystem;
using platform::wmi::Object;
using systemtest::kFinished;
using systemtest::kPaused;
using systemtest::kRunning;
using systemtest::kStopped;
using systemtest::Number;
using systemtest::Text;

constexpr std::uint64_t kMedium = 0x1F400000;  // the smallest medium tested
constexpr int kBoundMs = 30000;

class RotavoUnderRunwarden : public systemtest::ProgramUnderRunwarden {
 protected:
  RotavoUnderRunwarden()
      : ProgramUnderRunwarden("Rotavo", WENDREL_HELPER_ROTAVO, SYSTEMTEST_SHIPPED_INI) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ProgramUnderRunwarden::SetUp());
    fs::copy_file(SYSTEMTEST_EXTECS, install() / "Tests" / "ExtEcs.xml");
    // The program reads "ExtEcs.xml" through the registered document classes.
    std::string dom = platform::xml::DocumentModulePath();
    ASSERT_FALSE(dom.empty());
    ASSERT_EQ(platform::xml::RegisterDocumentClasses(dom), S_OK);
  }

  // An image of the smallest medium tested.
  fs::path Image(const std::string& name) {
    fs::path image = machine_root() / name;
    int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kMedium)), 0);
    ::close(fd);
    return image;
  }

  // "Crondel.ini" with one image drive of the smallest medium tested and the script's options
  // (which may name further drives after a ';').
  void Settings(const std::string& script) {
    fs::path image = Image("disc.iso");
    std::ofstream(install() / "Tests" / "Crondel.ini")
        << "[Rotavo]\nDriveImages=" << image.string() << script << "\n";
  }

  bool Poll(const std::function<bool()>& done) { return PollUntil(done, kBoundMs); }

  std::optional<Object> Instance(const std::string& path) {
    Object object;
    if (session_->GetObject(path, 0, &object) != WBEM_S_NO_ERROR || object.instance == nullptr)
      return std::nullopt;
    return object;
  }
  std::vector<Object> Associated(const std::string& from, const char* assoc) {
    std::vector<Object> rows;
    EXPECT_EQ(session_->ExecQuery(
                  "WQL", "ASSOCIATORS OF {" + from + "} WHERE AssocClass = " + assoc, 0, &rows),
              WBEM_S_NO_ERROR);
    return rows;
  }
};

TEST_F(RotavoUnderRunwarden, PausedResumedAndStopped_EndsWithItsSingleTestStopped) {
  Settings("");
  // No time limit, no cycle limit: the drive is read until the service stops it.
  const DWORD id = StartProgram(L"-duration=0 -subtests=0x03");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(Poll([&] { return State(id) == kRunning; })) << "State " << State(id);
  ASSERT_TRUE(module_->PauseTest(id));
  ASSERT_TRUE(Poll([&] { return State(id) == kPaused; })) << "State " << State(id);
  ASSERT_TRUE(module_->ResumeTest(id));
  ASSERT_TRUE(Poll([&] { return State(id) == kRunning; })) << "State " << State(id);
  ASSERT_TRUE(module_->StopTest(id));
  ASSERT_TRUE(Poll([&] { return TestCount() == 0; }));
  ExpectProgramEnded();

  std::optional<Object> test = Instance("CKwo_SingleTest.ID=" + std::to_string(id));
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kStopped);
  EXPECT_EQ(Text(test->instance->Find("TestName")), "CdTest");
  EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u);
  EXPECT_TRUE(fs::exists(logfiles() / "Rotavo.htm"));
}

TEST_F(RotavoUnderRunwarden, LeftAlone_EndsByItself_WithTheReadErrorsOfItsMedium) {
  // Block 3 cannot be read: each of the ten batches of Read Performance ends there.
  Settings(",readfault=3");
  const DWORD id = StartProgram(L"-duration=0 -cycles=2 -subtests=0x01");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(Poll([&] { return TestCount() == 0; }));
  ExpectProgramEnded();

  const std::string path = "CKwo_SingleTest.ID=" + std::to_string(id);
  std::optional<Object> test = Instance(path);
  ASSERT_TRUE(test);
  EXPECT_EQ(Number(test->instance->Find("State")), kFinished);
  std::vector<Object> results = Associated(path, "CKWO_ManagedSingleTestResult");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(Number(results[0].instance->Find("TestResult")), 3);
  EXPECT_FALSE(Text(results[0].instance->Find("EndTime")).empty());

  std::vector<Object> errors = Associated(
      "CKwo_SingleTestResult.ID=" + std::to_string(Number(results[0].instance->Find("ID"))),
      "CKwo_ManagedSingleTestError");
  ASSERT_EQ(errors.size(), 10u);
  for (const Object& error : errors) {
    EXPECT_EQ(Number(error.instance->Find("ErrorCode")), 0xC04);
    EXPECT_EQ(Text(error.instance->Find("ECS")), "O04");
    EXPECT_EQ(Text(error.instance->Find("ErrorText")),
              "Drive: disc.iso: Cannot read from position 196608.");
  }
  std::ifstream log(logfiles() / "Error.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[CdTest]"), std::string::npos);
  EXPECT_NE(text.find("ErrCode=3076"), std::string::npos);
}

// An audio disc beside a data disc in a run of one cycle, as the quick suite runs it: the data
// drive's run ends long before the automatic retries are over, and the audio disc is still
// refused, in its own record and in "Error.log"; the data drive passes.
TEST_F(RotavoUnderRunwarden, AudioDiscBesideADataDisc_IsRefusedWhenTheRunEndsEarly) {
  Settings(";" + Image("audio.iso").string() + ",audio");
  const DWORD id = StartProgram(L"-duration=0 -cycles=2 -subtests=0x01");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(Poll([&] { return TestCount() == 0; }));
  ExpectProgramEnded();

  EXPECT_TRUE(FinishedResult(id, 1));
  std::optional<Object> refused = FinishedResult(id + 1, 2);
  ASSERT_TRUE(refused);
  const std::string refusal = "Drive: E - wrong testmedium (audio cd) in drive audio.iso !!";
  std::vector<Object> errors = Associated(
      "CKwo_SingleTestResult.ID=" + std::to_string(Number(refused->instance->Find("ID"))),
      "CKwo_ManagedSingleTestError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Number(errors[0].instance->Find("ErrorCode")), 0xC10);
  EXPECT_EQ(Text(errors[0].instance->Find("ErrorText")), refusal);
  std::ifstream log(logfiles() / "Error.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("ErrCode=3088"), std::string::npos) << text;
  EXPECT_NE(text.find(refusal), std::string::npos) << text;
}

// Started by hand, without the test handler, twice: every record of a run ends finished, also
// the one of the dialog's warning that shares the first drive's id and the one an earlier run
// left under it.
TEST_F(RotavoUnderRunwarden, ByHand_EveryRecordEndsFinished) {
  // No service: nothing answers the program's pipe.
  module_->Shutdown();
  module_.reset();
  std::ofstream(install() / "Tests" / "Crondel.ini")
      << "[Rotavo]\nDriveImages=" << Image("empty.iso").string() << ",tray=nodisc\n";
  const std::string path = "CKwo_SingleTest.ID=" + std::to_string(0x900);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    platform::testing::ChildResult ended = platform::testing::Run(
        {program().string(), "-duration=0", "-cycles=2", "-subtests=0x01"});
    EXPECT_EQ(ended.exit_code, 0) << ended.err;
    std::optional<Object> test = Instance(path);
    ASSERT_TRUE(test);
    EXPECT_EQ(Number(test->instance->Find("State")), kFinished);
    EXPECT_EQ(Text(test->instance->Find("CurrentAction")).rfind("finished (LastAction: ", 0), 0u)
        << Text(test->instance->Find("CurrentAction"));
  }
}

// The same drives in a run that the test handler stops while the automatic retries still go
// on: the run ends there, and the audio disc is refused all the same, so that no drive of the
// run goes unnamed; the data drive's run is stopped.
TEST_F(RotavoUnderRunwarden, AudioDiscBesideADataDisc_IsRefusedWhenTheHandlerStopsTheRun) {
  Settings(";" + Image("audio.iso").string() + ",audio");
  // No time limit, no cycle limit: the data drive is read until the stop.
  const DWORD id = StartProgram(L"-duration=0 -subtests=0x03");
  ASSERT_TRUE(program_);
  ASSERT_TRUE(Poll([&] { return State(id) == kRunning; })) << "State " << State(id);
  ASSERT_TRUE(module_->StopTest(id));
  ASSERT_TRUE(Poll([&] { return TestCount() == 0; }));
  ExpectProgramEnded();

  std::optional<Object> data = Instance("CKwo_SingleTest.ID=" + std::to_string(id));
  ASSERT_TRUE(data);
  EXPECT_EQ(Number(data->instance->Find("State")), kStopped);
  std::vector<Object> results = Results(id + 1);
  ASSERT_EQ(results.size(), 1u);
  std::vector<Object> errors = Associated(
      "CKwo_SingleTestResult.ID=" + std::to_string(Number(results[0].instance->Find("ID"))),
      "CKwo_ManagedSingleTestError");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(Number(errors[0].instance->Find("ErrorCode")), 0xC10);
}

}  // namespace
