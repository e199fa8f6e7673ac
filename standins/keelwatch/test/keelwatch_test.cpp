// The stand-in's backends in-process: the machine's sensors over a fake sysfs tree, refusals of
// the requests that destroy data, and the scenario file's answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "keelwatch/Backend.h"
#include "keelwatch/SysfsSensors.h"
#include "keelwatch/testing/EventRecorder.h"
#include "platform/testing.h"

namespace {

using keelwatch::SensorState;

// Each test builds a small sysfs tree of text files below the fixture's machine root, points the
// sensor reader or a backend at it and compares the results. Write makes missing folders, ends the
// text with a newline and replaces an earlier value, so a test can change a sensor while a backend
// polls. The tests go from one plain reading, through single requests, to events raised by a
// running poll.
void Write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text << "\n";
}

class SysfsTest : public platform::testing::MachineRootTest {
 protected:
  std::filesystem::path root() const { return machine_root() / "sys"; }
  std::filesystem::path hwmon(int n) const {
    return root() / "class/hwmon" / ("hwmon" + std::to_string(n));
  }
};

TEST_F(SysfsTest, Sensors_TableOfStates) {
  Write(hwmon(0) / "fan1_input", "1200");
  Write(hwmon(0) / "fan2_input", "0");  // stopped
  Write(hwmon(0) / "fan3_input", "900");
  Write(hwmon(0) / "fan3_alarm", "1");
  // Fan numbers run on across the hwmon folders: hwmon0 takes 1 to 3, so this fan is expected as
  // 4. Its fault flag gives state 2, the same as a stopped fan, although it reads 800.
  Write(hwmon(1) / "fan1_input", "800");
  Write(hwmon(1) / "fan1_fault", "1");
  Write(hwmon(0) / "temp1_input", "45000");
  Write(hwmon(0) / "temp1_max", "80000");
  Write(hwmon(0) / "temp1_crit", "95000");
  // With no crit file, 85000 over a max of 80000 gives state 4; temp3 has crit alone, and 99000
  // over 95000 gives 5.
  Write(hwmon(0) / "temp2_input", "85000");
  Write(hwmon(0) / "temp2_max", "80000");
  Write(hwmon(0) / "temp3_input", "99000");
  Write(hwmon(0) / "temp3_crit", "95000");
  Write(hwmon(1) / "temp1_input", "20000");
  Write(hwmon(1) / "temp1_fault", "1");
  const auto supplies = root() / "class/power_supply";
  Write(supplies / "AC/type", "Mains");
  Write(supplies / "AC/online", "1");
  Write(supplies / "PSU2/type", "Mains");
  Write(supplies / "PSU2/online", "0");
  Write(supplies / "PSU3/type", "Mains");
  Write(supplies / "PSU3/present", "0");
  // A battery adds no entry, so the expected list ends with the three mains supplies.
  Write(supplies / "BAT0/type", "Battery");

  // The comparison includes the order: fans and temperatures alternate by number, then the
  // supplies follow.
  const std::vector<SensorState> expected = {
      {keelwatch::kOpFanEvent, 1, 1},         {keelwatch::kOpTemperatureEvent, 1, 2},
      {keelwatch::kOpFanEvent, 2, 2},         {keelwatch::kOpTemperatureEvent, 2, 4},
      {keelwatch::kOpFanEvent, 3, 3},         {keelwatch::kOpTemperatureEvent, 3, 5},
      {keelwatch::kOpFanEvent, 4, 2},         {keelwatch::kOpTemperatureEvent, 4, 3},
      {keelwatch::kOpPowerSupplyEvent, 1, 1}, {keelwatch::kOpPowerSupplyEvent, 2, 3},
      {keelwatch::kOpPowerSupplyEvent, 3, 0},
  };
  EXPECT_EQ(keelwatch::ReadSensors(root().string()), expected);
}

TEST_F(SysfsTest, Backend_AnswersFromDmiAndRefusesWhatDestroysData) {
  Write(root() / "class/dmi/id/product_name", "Corvel CT1330");
  Write(root() / "class/dmi/id/product_serial", "SN42");
  keelwatch::MachineSettings settings;
  settings.root = root().string();
  auto backend = keelwatch::CreateMachineBackend(settings);
  keelwatch::SipHeader request;
  request.opcode = keelwatch::kOpInfoValue;
  request.extension = 0x0608;
  // The explicit length 14 keeps the terminating NUL, which is part of the reply after the 13
  // characters of the name.
  EXPECT_EQ(backend->Handle(request, {}).data, std::string("Corvel CT1330\0", 14));
  request.extension = 0x0506;
  EXPECT_EQ(backend->Handle(request, {}).status, keelwatch::kStatusNotAvailable);
  for (std::uint32_t opcode :
       {keelwatch::kOpClearLog, keelwatch::kOpConfigWrite, keelwatch::kOpDeleteConfig}) {
    request.opcode = opcode;
    EXPECT_EQ(backend->Handle(request, {}).status, keelwatch::kStatusRefused) << opcode;
  }
  settings.allow_destructive = true;
  backend = keelwatch::CreateMachineBackend(settings);
  request.opcode = keelwatch::kOpClearLog;
  EXPECT_EQ(backend->Handle(request, {}).status, keelwatch::kStatusOk);
}

TEST_F(SysfsTest, Backend_RaisesAnEventWhenAStateChanges) {
  Write(hwmon(0) / "fan1_input", "1200");
  keelwatch::MachineSettings settings;
  settings.root = root().string();
  settings.poll_milliseconds = 20;
  auto backend = keelwatch::CreateMachineBackend(settings);
  keelwatch::testing::EventRecorder recorder;
  recorder.Start(*backend);
  // At 20 ms a poll this leaves time for about ten readings of an unchanged tree.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(recorder.Events().empty()) << "the first reading only sets the states";
  Write(hwmon(0) / "fan1_fault", "1");
  recorder.WaitFor(1);
  // Stopping first makes the list final, and the callback must not run once the recorder it points
  // to is gone. A wait that timed out shows up below as a wrong event count.
  backend->StopEvents();
  const auto events = recorder.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first.opcode, keelwatch::kOpFanEvent);
  EXPECT_EQ(events[0].first.object_id, 1u);
  EXPECT_EQ(events[0].first.cabinet, 1u);
  EXPECT_EQ(events[0].second, "\x02");
}

}  // namespace
