// The machine's sensors as the stand-in reports them: each fan, temperature sensor and mains
// supply with its number (from 1, in the order of the sysfs folders) and its state in the
// event codes' terms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keelwatch {

struct SensorState {
  std::uint32_t opcode;  // kOpFanEvent, kOpTemperatureEvent, kOpPowerSupplyEvent
  std::uint32_t object_id;
  std::uint8_t state;

  bool operator==(const SensorState&) const = default;
};

// Below `root` (the sysfs mount): class/hwmon/*/fanN_input, _alarm, _fault;
// tempN_input, _max, _crit, _fault; class/power_supply/* of type "Mains".
std::vector<SensorState> ReadSensors(const std::string& root);

// An information value from class/dmi/id, empty when it has none.
std::string InfoValue(const std::string& root, std::uint32_t id);

}  // namespace keelwatch
