// The device manager check over a fake sysfs tree with a device without its driver, and the
// recovery media check with the values the recovery product leaves, each started by the test
// handler service's module: the run ends once the handler has heard of its end, with its records.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "checks/ToolRunTest.h"
#include "platform/devices.h"
#include "platform/eventlog.h"
#include "platform/fake_sysfs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "systemtest/RunwardenHost.h"
#include "toolclient/SingleTestClasses.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::InstanceRow;

constexpr int kEndBoundMs = 30000;

class ChecksUnderRunwarden : public checks::testing::ToolRunTest {
 protected:
  void SetUp() override {
    fs::create_directories(machine_root() / "install" / "Bin");
    Install(WENDREL_HELPER_KRELLIN, SYSTEMTEST_EXTECS);
    fs::copy_file(WENDREL_HELPER_VOSTRA, tests() / "Vostra");
    fs::copy_file(WENDREL_HELPER_CHRONEL, tests() / "Chronel");
    ASSERT_TRUE(systemtest::ResetInstanceCounters());
    ASSERT_NO_FATAL_FAILURE(StartWmi(SYSTEMTEST_QEVV1_MOF));
    host_ = std::make_unique<systemtest::RunwardenHost>(machine_root() / "install");
    ASSERT_TRUE(host_->ready());
  }
  void TearDown() override {
    host_.reset();
    ToolRunTest::TearDown();
    ::unsetenv("WENDREL_SYSFS_ROOT");
    ::unsetenv("WENDREL_MODULES_ROOT");
  }

  // Starts the tool and waits until it has ended and the handler knows; its exit code.
  std::optional<DWORD> RunToEnd(const std::wstring& name) {
    const DWORD id = host_->Start(name, L"");
    EXPECT_NE(id, 0u);
    if (!host_->program())
      return std::nullopt;
    EXPECT_TRUE(host_->PollUntil([&] { return host_->TestCount() == 0; }, kEndBoundMs));
    EXPECT_TRUE(host_->program().Wait(kEndBoundMs));
    return host_->program().ExitCode();
  }

  std::unique_ptr<systemtest::RunwardenHost> host_;
};

TEST_F(ChecksUnderRunwarden, Krellin_ReportsTheDeviceWithoutDriver) {
  checks::testing::DeviceWithoutDriver device(machine_root());

  EXPECT_EQ(RunToEnd(L"Krellin"), std::optional<DWORD>(0));
  std::vector<InstanceRow> tests = Rows(CLASS_SINGLE_TEST);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["TestName"], "Krellin");
  EXPECT_EQ(tests[0]["State"], "6");
  std::vector<InstanceRow> errors = Rows(CLASS_SINGLE_TEST_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["ErrorCode"], "3868");
  EXPECT_EQ(errors[0]["ErrorText"], checks::testing::DeviceWithoutDriver::kErrorText);
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST_RESULT).at(0)["TestResult"], "2");
}

// A device whose state cannot be read ends the check with the configuration manager's result
// before it writes anything: the service's record says the program ended unexpectedly, so the
// run is never read as a pass.
TEST_F(ChecksUnderRunwarden, Krellin_UnreadableDevice_EndsTheRunWithoutAPass) {
  checks::testing::DeviceWithoutDriver device(machine_root());
  platform::testing::FakeSysfs sysfs(machine_root() / "sys");
  sysfs.AddDevice("usb", "1-1", {{"product", "Stick"}, {"authorized", "1"}});
  sysfs.AddDevice("usb", "1-1:1.0",
                  {{"modalias", "usb:v1234p5678d0100dc00dsc00dp00ic08isc06ip50in00"}}, "fake0/1-1");
  const fs::path authorized = sysfs.root() / "devices" / "fake0" / "1-1" / "authorized";
  fs::remove(authorized);
  fs::create_directory(authorized);

  // It ends before it has answered the service, which then writes the run's record.
  host_->Start(L"Krellin", L"");
  ASSERT_TRUE(host_->PollUntil([&] { return !Rows(CLASS_SINGLE_TEST).empty(); }, kEndBoundMs));
  std::vector<InstanceRow> tests = Rows(CLASS_SINGLE_TEST);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["TestName"], "Krellin");
  EXPECT_EQ(tests[0]["CurrentAction"], "The test program ended unexpectedly.");
  // The service's finding only: no device of the check's is reported.
  for (InstanceRow& error : Rows(CLASS_SINGLE_TEST_ERROR))
    EXPECT_EQ(error["ErrorText"].find("Problem:"), std::string::npos) << error["ErrorText"];
  EXPECT_NE(Rows(CLASS_SINGLE_TEST_RESULT).at(0)["TestResult"], "1");
}

TEST_F(ChecksUnderRunwarden, Vostra_ReportsTheErroneousMedia) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane Brakton Computers\\ZRKRecovery",
                            0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (auto [name, value] : {std::pair<const char*, std::string>{"Location", "E:\\"},
                             {"LatestPhase", "burning disc"},
                             {"LatestErrorCode", "BurningError"}})
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  RegCloseKey(key);

  EXPECT_EQ(RunToEnd(L"Vostra"), std::optional<DWORD>(0));
  std::vector<InstanceRow> errors = Rows(CLASS_SINGLE_TEST_ERROR);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["ErrorCode"] + " " + errors[0]["ECS"] + " " + errors[0]["ErrorText"],
            "2389 R05 The media seems to be errorneous.");
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST_RESULT).at(0)["TestResult"], "3");
  std::vector<InstanceRow> tests = Rows(CLASS_SINGLE_TEST);
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0]["State"], "6");
}

TEST_F(ChecksUnderRunwarden, Chronel_WatchesUntilStoppedThenWritesTheLog) {
  const DWORD id =
      host_->Start(L"Chronel", L"-NOTIFYCHANGE -WMI -EVENTSRC=Application -WA -F=All.txt");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(host_->program());
  auto state = [&] {
    for (InstanceRow& row : Rows(CLASS_SINGLE_TEST))
      return row["State"];
    return std::string();
  };
  ASSERT_TRUE(host_->PollUntil([&] { return state() == "2"; }, kEndBoundMs));
  // The watchers start after the record; an entry reported before they look is not theirs, so
  // entries are reported until one of them shows in the watcher's file.
  auto watched = [&] {
    return checks::testing::ReadText(logfiles() / "Application.txt").find("<none>") !=
           std::string::npos;
  };
  bool seen = false;
  for (int attempt = 0; attempt < 10 && !seen; ++attempt) {
    HANDLE source = RegisterEventSourceA(nullptr, "Acme");
    ASSERT_NE(source, nullptr);
    LPCSTR strings[] = {"disk gone"};
    ASSERT_TRUE(ReportEventA(source, EVENTLOG_ERROR_TYPE, 0, 77, nullptr, 1, 0, strings, nullptr));
    DeregisterEventSource(source);
    // A source without message file gives a "<none>" row.
    seen = host_->PollUntil(watched, 3000);
  }
  ASSERT_TRUE(seen);
  ASSERT_TRUE(host_->module().StopTest(id));
  ASSERT_TRUE(host_->PollUntil([&] { return host_->TestCount() == 0; }, kEndBoundMs));
  ASSERT_TRUE(host_->program().Wait(kEndBoundMs));
  EXPECT_EQ(host_->program().ExitCode(), std::optional<DWORD>(0));
  EXPECT_EQ(state(), "6");
  EXPECT_NE(checks::testing::ReadText(logfiles() / "All.txt").find("Acme   1 <none>"),
            std::string::npos);
  std::vector<InstanceRow> errors = Rows(CLASS_SINGLE_TEST_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back()["ErrorCode"] + " " + errors.back()["ErrorText"], "77 (0001) <none>");
}

}  // namespace
