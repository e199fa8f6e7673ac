// A BMC for tests: the IPMI LAN simulator ipmi_sim on loopback, with the sensors and event log
// a test describes, and its command console to change them while a test runs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace keelwatch::testing {

// A sensor of the simulated BMC. Threshold sensors (fans, temperatures) take raw byte values:
// fans read 50 RPM per step, temperatures one degree Celsius. Power supplies are discrete
// sensors whose state bits are set by `bits`.
struct SimSensor {
  int number = 0;
  int type = 0;  // 0x01 temperature, 0x04 fan, 0x08 power supply
  std::string name;
  int value = 0;               // threshold sensors
  std::vector<int> bits;       // power supplies: the offsets set
  int lower_critical = 0;      // fans
  int lower_non_critical = 0;  // fans
  int upper_critical = 0;      // temperatures
  int upper_non_critical = 0;  // temperatures
};

// A system event log record: sensor type and number, event type (0x01 threshold, 0x6F
// sensor-specific), the event offset, and the time.
struct SimEvent {
  int sensor_type = 0;
  int sensor_number = 0;
  int event_type = 0x01;
  int offset = 0;
  unsigned time = 0;
};

class BmcSimulator {
 public:
  static constexpr const char* kUser = "wendrel";
  static constexpr const char* kPassword = "bmc-test-9";

  // The program, or empty when this machine has none.
  static std::string Program();

  // `lan_port`: the UDP port to answer on; 0 takes a free one.
  explicit BmcSimulator(std::filesystem::path folder, int lan_port = 0)
      : m_Folder(std::move(folder)), m_LanPort(lan_port) {}
  ~BmcSimulator();
  BmcSimulator(const BmcSimulator&) = delete;
  BmcSimulator& operator=(const BmcSimulator&) = delete;

  // Starts the simulator with the sensors and records; false, with the reason, when it does
  // not come up within ten seconds.
  bool Start(const std::vector<SimSensor>& sensors, const std::vector<SimEvent>& events,
             std::string& why);
  // Runs a command on the simulator's console ("sensor_set_value 0x20 0 1 5 0"). One console
  // connection serves every command while the simulator runs: the simulator dies of SIGPIPE
  // when a console it still writes to is closed.
  bool Command(const std::string& line);
  bool SetValue(int sensor, int value) {
    return Command("sensor_set_value 0x20 0 " + std::to_string(sensor) + " " +
                   std::to_string(value) + " 0");
  }
  bool AddEvent(const SimEvent& event);

  // "127.0.0.1:<port>"
  std::string host() const { return "127.0.0.1:" + std::to_string(m_LanPort); }
  int lan_port() const { return m_LanPort; }

 private:
  std::filesystem::path m_Folder;
  int m_LanPort = 0;
  int m_ConsolePort = 0;
  // The simulator's process; its output goes to "ipmi_sim.log" in the folder, never into a
  // pipe nobody reads.
  pid_t m_Pid = -1;
  int m_Console = -1;

  bool OpenConsole();
  bool ReadPrompt();
};

}  // namespace keelwatch::testing
