// The machine's own sensors as one cabinet: fans and temperatures from hwmon, the supplies of
// class power_supply, the information values from DMI. The machine has no cabinet error log
// here and no configuration space; requests that would destroy data are refused unless allowed.
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "keelwatch/Backend.h"
#include "keelwatch/SysfsSensors.h"

namespace keelwatch {
namespace {

// Presents the machine as cabinet 1 by reading small text files below a configurable root.
// Requests are answered directly, the information values from DMI files. A subscription starts a
// thread that reads the sensors at a fixed interval, compares each state with the one before and
// raises an event where it differs. Only the stop flag is shared between that thread and its
// owner. Sensors are numbered in the order they are found, so the sorted folder listing is what
// keeps a number with its sensor from one reading to the next.
constexpr std::uint32_t kMainCabinet = 1;

class SysfsBackend final : public IBackend {
 public:
  explicit SysfsBackend(SysfsSettings settings) : m_Settings(std::move(settings)) {}
  ~SysfsBackend() override { StopEvents(); }

  Reply Handle(const SipHeader& request, const std::string&) override {
    Reply reply;
    switch (request.opcode) {
      case kOpCabinetNumber:
        // The length is given because the second byte is zero, where a plain string literal would
        // end.
        reply.data = std::string("\x01\x00", 2);
        break;
      case kOpInfoValue: {
        std::string value = InfoValue(m_Settings.root, request.extension & 0xFFFF);
        // InfoValue returns empty text both for an id it doesn't know and for a file it can't
        // read; either way the value is reported as not available.
        if (value.empty())
          reply.status = kStatusNotAvailable;
        else
          reply.data = value + '\0';
        break;
      }
      // These return the default reply without data: no storage extensions, nothing done for a fan
      // test, and a log without entries.
      case kOpStorageExtensions:
      case kOpFanTest:
      case kOpReadLog:
        break;
      case kOpClearLog:
      case kOpConfigWrite:
      case kOpDeleteConfig:
        // The setting decides between refusing and accepting; an accepted request changes nothing
        // on this machine.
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

  // The earlier thread is joined before the flag is cleared. In the other order it could miss its
  // stop, and the join would wait forever.
  void StartEvents(EventCallback raise) override {
    StopEvents();
    {
      std::lock_guard lock(m_Mutex);
      m_bStop = false;
    }
    m_Thread = std::thread([this, raise] { Poll(raise); });
  }

  void StopEvents() override {
    {
      // The lock must be released before the join, because Poll has to take the same mutex to
      // leave its wait.
      std::lock_guard lock(m_Mutex);
      m_bStop = true;
      m_Changed.notify_all();
    }
    if (m_Thread.joinable())
      m_Thread.join();
  }

 private:
  // The known states are local to the thread, so each subscription starts afresh and raises
  // nothing for the states it finds first.
  void Poll(const EventCallback& raise) {
    // The first reading sets the states; events follow their changes.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint8_t> last;
    bool first = true;
    for (;;) {
      for (const SensorState& sensor : ReadSensors(m_Settings.root)) {
        auto key = std::make_pair(sensor.opcode, sensor.object_id);
        auto found = last.find(key);
        // A sensor seen before counts as changed when its state differs, such as a fan going from
        // 1 to 2. One not seen before counts only after the first pass. One that disappears raises
        // nothing, and its last state is kept for when it returns.
        bool changed = found == last.end() ? !first : found->second != sensor.state;
        last[key] = sensor.state;
        if (!changed)
          continue;
        SipHeader header;
        header.opcode = sensor.opcode;
        header.object_id = sensor.object_id;
        header.cabinet = kMainCabinet;
        header.data_length = 1;
        raise(header, std::string(1, static_cast<char>(sensor.state)));
      }
      first = false;
      // Taken for the wait alone, so the callback runs without it. The flag is tested before
      // waiting, so a stop that came during the readings ends the loop without another interval.
      std::unique_lock lock(m_Mutex);
      if (m_Changed.wait_for(lock, std::chrono::milliseconds(m_Settings.poll_milliseconds),
                             [this] { return m_bStop; })) {
        return;
      }
    }
  }

  SysfsSettings m_Settings;
  // Guards m_bStop. The settings don't change after construction, so both threads read them
  // without it.
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  bool m_bStop = false;
  std::thread m_Thread;
};

// A missing or unreadable file gives empty text, which the callers treat as "no such value".
// Trailing blanks and carriage returns are dropped so that the text can be compared exactly.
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
  // readdir promises no order, and sensor numbers depend on it. The sort is by character, so
  // "hwmon10" comes before "hwmon2"; what matters is that it is the same at each reading.
  std::sort(names.begin(), names.end());
  return names;
}

// False for a missing or empty file and for text that doesn't start with a number. For a missing
// file the caller's value is left as it was; text without digits sets it to 0.
bool ReadNumber(const std::string& path, long long& value) {
  std::string text = ReadLine(path);
  if (text.empty())
    return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return end != text.c_str();
}

// A missing file counts as not set, so sensors without fault or alarm files aren't reported as
// failing.
bool Flag(const std::string& path) {
  long long value = 0;
  return ReadNumber(path, value) && value != 0;
}

}  // namespace

// Each kind has its own count, which runs on across devices and skips gaps: fan1 and fan3 of one
// device and fan1 of the next become fans 1, 2 and 3. A sensor that stops being readable therefore
// moves the later ones of its kind down by one.
std::vector<SensorState> ReadSensors(const std::string& root) {
  std::vector<SensorState> sensors;
  std::uint32_t fan_number = 0;
  std::uint32_t temperature_number = 0;
  const std::string hwmon = root + "/class/hwmon";
  for (const std::string& device : Entries(hwmon)) {
    const std::string base = hwmon + "/" + device + "/";
    // Tries each number up to 32 instead of stopping at the first gap, since a device may leave
    // some out.
    for (int n = 1; n <= 32; ++n) {
      const std::string fan = base + "fan" + std::to_string(n);
      long long rpm = 0;
      if (ReadNumber(fan + "_input", rpm)) {
        std::uint8_t state = 1;  // working
        // A fault or a standstill goes before the alarm, so a stopped fan that also raises its
        // alarm is state 2, not 3.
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
    // Batteries and other kinds of supply are passed over and take no number.
    if (ReadLine(base + "type") != "Mains")
      continue;
    std::uint8_t state = 1;  // present and OK
    const std::string health = ReadLine(base + "health");
    long long present = 1;
    // The first match wins: absence, then heat, then other bad health, then lost input. A supply
    // without a "present" file counts as present, but one without an "online" file counts as
    // having lost its input.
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

// Takes the same root as ReadSensors, so a test can supply its own tree. The result has no
// terminator; Handle adds it.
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
      // An empty version leaves the vendor alone, without a trailing space.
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

std::unique_ptr<IBackend> CreateSysfsBackend(const SysfsSettings& settings) {
  return std::make_unique<SysfsBackend>(settings);
}

}  // namespace keelwatch
