/*
 * Builds the fake machine that each test runs on and records what the program's workers report.
 * SetUp writes a card into a private folder, points the source variables at it and only then
 * reloads the displays and registers the WMI classes. Tests change the machine through
 * RemoveGraphicsCard and ConnectDisplays, which reload the displays themselves. RecordFactory
 * hands out records that write to the fixture's trace store, and TearDown stops the processes and
 * restores the environment.
 */
#include "lumbro_fixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/com/runtime.h"
#include "platform/d3d8.h"
#include "platform/display_devices.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"

namespace lumbro::program::testing {

namespace {

namespace fs = std::filesystem;

// The order must match the paths array in SetUp, which pairs the two by index.
constexpr const char* kSourceVariables[] = {"WENDREL_SYSFS_ROOT", "WENDREL_PROCFS_ROOT",
                                            "WENDREL_UDEV_ROOT", "WENDREL_ETC_ROOT"};
constexpr const char* kGpu = "sys/devices/pci0000:00/0000:00:02.0";

class Record final : public IWorkerRecord {
 public:
  // Adds one trace per record, so the number of traces is the number of records created.
  Record(testprog::testing::TraceStore<RecordTrace>& store, DWORD id)
      : m_Store(store), m_pTrace(store.Add()) {
    m_Store.Change(*m_pTrace, [id](RecordTrace& t) { t.id = id; });
  }
  void Init(DWORD, DWORD max_subtests, DWORD, DWORD) override {
    m_Store.Change(*m_pTrace, [&](RecordTrace& t) { t.max_subtests = max_subtests; });
  }
  void SetState(DWORD state) override {
    m_Store.Change(*m_pTrace, [&](RecordTrace& t) { t.states.push_back(state); });
  }
  void SetRound(DWORD round, DWORD, const std::string&) override {
    m_Store.Change(*m_pTrace, [&](RecordTrace& t) { t.rounds.push_back(round); });
  }
  void SetProgress(DWORD) override {}
  // Both lists grow together, so errors[i] and severities[i] describe the same warning.
  void ReportWarning(DWORD severity, DWORD code, const std::string& text) override {
    m_Store.Change(*m_pTrace, [&](RecordTrace& t) {
      t.errors.emplace_back(code, text);
      t.severities.push_back(severity);
    });
  }

 private:
  testprog::testing::TraceStore<RecordTrace>& m_Store;
  std::shared_ptr<RecordTrace> m_pTrace;
};

}  // namespace

void LumbroTest::SetUp() {
  ProgramTest::SetUp();
  machine_ = std::make_unique<platform::wmi::cimv2::testing::FakeMachine>(machine_root() / "fake");
  // The card as a driver and the kernel give it: 256 MB, driven by i915.
  machine_->File(std::string(kGpu) + "/mem_info_vram_total", "268435456\n");
  machine_->Link(std::string(kGpu) + "/driver", machine_->sources().sys / "bus/pci/drivers/i915");
  machine_->File("sys/module/i915/version", "1.6.0\n");
  const platform::wmi::cimv2::Sources& s = machine_->sources();
  const fs::path paths[] = {s.sys, s.proc, s.udev, s.etc};
  for (std::size_t i = 0; i < std::size(kSourceVariables); ++i)
    ::setenv(kSourceVariables[i], paths[i].c_str(), 1);
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  // Needs the variables set above, so that what is read from here on comes from this test's
  // machine.
  platform::wmi::ResetConnections();
  platform::d3d8::ReloadDisplays();
  fs::copy(LUMBRO_MEDIA, program_folder() / "Media", fs::copy_options::recursive);
  WriteIni("[Lumbro]\nLumbro=1\n");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Reached only when COM started, so TearDown does not uninitialize it after a failed start.
  com_ = true;
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
}

void LumbroTest::TearDown() {
  if (com_)
    CoUninitialize();
  platform::testing::StopWmid();
  // Nothing this test started outlives it, the wmid included, also when the test failed.
  EXPECT_TRUE(platform::testing::EndProcessesOfMachine(machine_root()));
  for (const char* name : kSourceVariables)
    ::unsetenv(name);
  // Comes after the variables are unset, so the display list no longer rests on the fake machine.
  platform::d3d8::ReloadDisplays();
  ProgramTest::TearDown();
}

void LumbroTest::RemoveGraphicsCard() {
  // Only the entry on the bus goes; the bus itself and the card's own folder stay.
  fs::remove(machine_->sources().sys / "bus/pci/devices/0000:00:02.0");
  platform::d3d8::ReloadDisplays();
}

// Connects at most two displays; a larger count is cut to the two names. Call it once per test:
// create_symlink throws when the link already exists.
void LumbroTest::ConnectDisplays(int count) {
  const fs::path gpu = machine_root() / "fake" / kGpu;
  const fs::path drm = machine_->sources().sys / "class/drm";
  fs::create_directories(drm);
  machine_->Link(std::string(kGpu) + "/drm/card0/device", gpu);
  fs::create_symlink(gpu / "drm/card0", drm / "card0");
  const char* names[] = {"card0-eDP-1", "card0-HDMI-A-1"};
  for (int i = 0; i < count && i < 2; ++i) {
    machine_->File(std::string(kGpu) + "/drm/card0/" + names[i] + "/status", "connected\n");
    machine_->File(std::string(kGpu) + "/drm/card0/" + names[i] + "/enabled", "enabled\n");
    fs::create_symlink(gpu / "drm/card0" / names[i], drm / names[i]);
  }
  platform::d3d8::ReloadDisplays();
}

// Asks by creating the Direct3D object and releasing it at once; null means that rendering tests
// should be skipped.
bool LumbroTest::CanRender() {
  IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
  if (d3d != nullptr)
    d3d->Release();
  return d3d != nullptr;
}

std::function<std::unique_ptr<IWorkerRecord>(DWORD)> LumbroTest::RecordFactory() {
  // The factory captures this, so it must not be called after the fixture is gone.
  return [this](DWORD id) { return std::make_unique<Record>(records_, id); };
}

}  // namespace lumbro::program::testing
