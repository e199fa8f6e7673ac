// The machine as one cabinet: fans and temperatures from hwmon, the supplies of class
// power_supply, the information values from DMI, and where there is a BMC its sensors and its
// system event log. There is no configuration space; requests that would destroy data are
// refused unless allowed.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "keelwatch/Backend.h"
#include "keelwatch/SysfsSensors.h"

namespace keelwatch {
namespace {

constexpr std::uint32_t kMainCabinet = 1;
constexpr std::uint32_t kCriticalLog = 0;
constexpr std::uint32_t kNonCriticalLog = 1;

// The cabinet error log a record of the BMC's event log belongs to.
std::uint32_t LogOf(const BmcLogEntry& entry) {
  return entry.Critical() ? kCriticalLog : kNonCriticalLog;
}

// Raises an event of the main cabinet.
void RaiseEvent(const EventCallback& raise, std::uint32_t opcode, std::uint32_t object,
                const std::string& data) {
  SipHeader header;
  header.opcode = opcode;
  header.object_id = object;
  header.cabinet = kMainCabinet;
  header.data_length = static_cast<std::uint32_t>(data.size());
  raise(header, data);
}

std::uint32_t CountOf(const std::vector<SensorState>& sensors, std::uint32_t opcode) {
  return static_cast<std::uint32_t>(
      std::count_if(sensors.begin(), sensors.end(),
                    [opcode](const SensorState& sensor) { return sensor.opcode == opcode; }));
}

class MachineBackend final : public IBackend {
 public:
  explicit MachineBackend(MachineSettings settings) : m_Settings(std::move(settings)) {
    std::string why;
    m_Bmc = CBmc::Open(m_Settings.bmc, why);
  }
  ~MachineBackend() override { StopEvents(); }

  Reply Handle(const SipHeader& request, const std::string&) override {
    Reply reply;
    switch (request.opcode) {
      case kOpCabinetNumber:
        reply.data = std::string("\x01\x00", 2);
        break;
      case kOpInfoValue: {
        std::string value = InfoValue(m_Settings.root, request.extension & 0xFFFF);
        if (value.empty())
          reply.status = kStatusNotAvailable;
        else
          reply.data = value + '\0';
        break;
      }
      case kOpStorageExtensions:
      case kOpFanTest:
        break;
      case kOpReadLog:
        reply = ReadLog(request.object_id);
        break;
      case kOpClearLog:
        if (!m_Settings.allow_destructive)
          reply.status = kStatusRefused;
        else if (m_Bmc && !m_Bmc->ClearLog())
          reply.status = kStatusCallFailed;
        break;
      case kOpConfigWrite:
      case kOpDeleteConfig:
        if (!m_Settings.allow_destructive)
          reply.status = kStatusRefused;
        break;
      case kOpConfigPresent:
        reply.data = std::string(1, '\x01');  // no configuration space
        break;
      default:
        reply.status = kStatusUnknownRequest;
        break;
    }
    return reply;
  }

  void StartEvents(EventCallback raise) override {
    StopEvents();
    {
      std::lock_guard lock(m_Mutex);
      m_bStop = false;
    }
    // The readings at subscription are what later changes are told against, so a change right
    // after subscribing is never taken for the first state.
    Watch watch;
    Update(watch, nullptr);
    m_Thread = std::thread(
        [this, watch = std::move(watch), raise]() mutable { Poll(std::move(watch), raise); });
  }

  void StopEvents() override {
    {
      std::lock_guard lock(m_Mutex);
      m_bStop = true;
      m_Changed.notify_all();
    }
    if (m_Thread.joinable())
      m_Thread.join();
  }

 private:
  std::vector<SensorState> Sensors() {
    std::vector<SensorState> sensors = ReadSensors(m_Settings.root);
    if (m_Bmc) {
      // A BMC that cannot be read now adds nothing; its sensors come back with it.
      m_Bmc->ReadSensors(sensors, CountOf(sensors, kOpFanEvent),
                         CountOf(sensors, kOpTemperatureEvent),
                         CountOf(sensors, kOpPowerSupplyEvent));
    }
    return sensors;
  }

  Reply ReadLog(std::uint32_t log) {
    Reply reply;
    if (!m_Bmc)
      return reply;  // no event log: empty
    std::vector<BmcLogEntry> entries;
    if (!m_Bmc->ReadLog(entries)) {
      reply.status = kStatusCallFailed;
      return reply;
    }
    for (const BmcLogEntry& entry : entries) {
      if (LogOf(entry) == log)
        reply.data += entry.Bytes();
    }
    return reply;
  }

  // What the events are raised against: the sensors' last states and the log records seen.
  struct Watch {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint8_t> states;
    std::set<unsigned> records;
    bool records_known = false;
  };

  // Reads the machine and raises an event for each change against `watch`; without `raise`,
  // only takes the readings in.
  void Update(Watch& watch, const EventCallback* raise) {
    for (const SensorState& sensor : Sensors()) {
      auto key = std::make_pair(sensor.opcode, sensor.object_id);
      auto found = watch.states.find(key);
      bool changed = found == watch.states.end() || found->second != sensor.state;
      watch.states[key] = sensor.state;
      if (changed && raise != nullptr)
        RaiseEvent(*raise, sensor.opcode, sensor.object_id,
                   std::string(1, static_cast<char>(sensor.state)));
    }
    std::vector<BmcLogEntry> entries;
    if (!m_Bmc || !m_Bmc->ReadLog(entries))
      return;
    // Records are known by their ids as long as they stay in the log; after a clear the BMC may
    // hand out the same ids again.
    std::set<unsigned> records;
    for (const BmcLogEntry& entry : entries) {
      records.insert(entry.record_id);
      if (raise != nullptr && watch.records_known && watch.records.count(entry.record_id) == 0)
        RaiseEvent(*raise, kOpReadLog, LogOf(entry), entry.Bytes());
    }
    watch.records = std::move(records);
    watch.records_known = true;
  }

  void Poll(Watch watch, const EventCallback& raise) {
    for (;;) {
      {
        std::unique_lock lock(m_Mutex);
        if (m_Changed.wait_for(lock, std::chrono::milliseconds(m_Settings.poll_milliseconds),
                               [this] { return m_bStop; })) {
          return;
        }
      }
      Update(watch, &raise);
    }
  }

  MachineSettings m_Settings;
  std::unique_ptr<CBmc> m_Bmc;
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bStop = false;
  std::thread m_Thread;
};

std::string ReadLine(const std::string& path) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  return line;
}

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool ReadNumber(const std::string& path, long long& value) {
  std::string text = ReadLine(path);
  if (text.empty())
    return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str();
}

bool Flag(const std::string& path) {
  long long value = 0;
  return ReadNumber(path, value) && value != 0;
}

}  // namespace

std::vector<SensorState> ReadSensors(const std::string& root) {
  std::vector<SensorState> sensors;
  std::uint32_t fan_number = 0;
  std::uint32_t temperature_number = 0;
  const std::string hwmon = root + "/class/hwmon";
  for (const std::string& device : Entries(hwmon)) {
    const std::string base = hwmon + "/" + device + "/";
    for (int n = 1; n <= 32; ++n) {
      const std::string fan = base + "fan" + std::to_string(n);
      long long rpm = 0;
      if (ReadNumber(fan + "_input", rpm)) {
        std::uint8_t state = 1;  // working
        if (Flag(fan + "_fault") || rpm <= 0)
          state = 2;  // not working
        else if (Flag(fan + "_alarm"))
          state = 3;  // prefailure
        sensors.push_back({kOpFanEvent, ++fan_number, state});
      }
      const std::string temp = base + "temp" + std::to_string(n);
      long long milli = 0;
      if (ReadNumber(temp + "_input", milli)) {
        long long max = 0;
        long long crit = 0;
        std::uint8_t state = 2;  // normal
        if (Flag(temp + "_fault"))
          state = 3;  // failed
        else if (ReadNumber(temp + "_crit", crit) && crit > 0 && milli >= crit)
          state = 5;  // critical
        else if (ReadNumber(temp + "_max", max) && max > 0 && milli >= max)
          state = 4;  // warning
        sensors.push_back({kOpTemperatureEvent, ++temperature_number, state});
      }
    }
  }
  std::uint32_t supply_number = 0;
  const std::string supplies = root + "/class/power_supply";
  for (const std::string& name : Entries(supplies)) {
    const std::string base = supplies + "/" + name + "/";
    if (ReadLine(base + "type") != "Mains")
      continue;
    std::uint8_t state = 1;  // present and OK
    const std::string health = ReadLine(base + "health");
    long long present = 1;
    if (ReadNumber(base + "present", present) && present == 0)
      state = 0;
    else if (health == "Overheat" || health == "Hot")
      state = 5;
    else if (!health.empty() && health != "Good" && health != "Unknown")
      state = 2;
    else if (!Flag(base + "online"))
      state = 3;  // AC failed
    sensors.push_back({kOpPowerSupplyEvent, ++supply_number, state});
  }
  return sensors;
}

std::string InfoValue(const std::string& root, std::uint32_t id) {
  const std::string dmi = root + "/class/dmi/id/";
  switch (id) {
    case 0x0600:
      return ReadLine(dmi + "product_serial");
    case 0x0601:
      return ReadLine(dmi + "product_sku");
    case 0x0608:
      return ReadLine(dmi + "product_name");
    case 0x0108: {
      std::string vendor = ReadLine(dmi + "chassis_vendor");
      std::string version = ReadLine(dmi + "chassis_version");
      return version.empty() ? vendor : vendor + " " + version;
    }
    case 0x0201:
      return ReadLine(dmi + "board_name");
    case 0xA006:
      return ReadLine(dmi + "bios_version");
    case 0xA806:
      return kStandInVersion;
    default:
      return {};
  }
}

std::unique_ptr<IBackend> CreateMachineBackend(const MachineSettings& settings) {
  return std::make_unique<MachineBackend>(settings);
}

}  // namespace keelwatch
