// The machine's baseboard management controller over IPMI: its fan, temperature and power
// supply sensors with their states, its system event log, and clearing that log. In-band
// through the kernel's IPMI driver (/dev/ipmi0) or over the LAN to a BMC at a given address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelwatch/SysfsSensors.h"

namespace keelwatch {

struct BmcSettings {
  bool enabled = false;  // the configuration switches it on
  // Over the LAN: "host" or "host:port"; empty: in-band where the kernel driver has a device.
  std::string host;
  std::string user;
  std::string password;
  bool protocol_2_0 = true;  // false: IPMI 1.5
  // FreeIPMI's workaround flags for BMCs that stray from the protocol, as its tools take them
  // (0x10: the privilege level asked for when the session opens, IPMI 2.0).
  unsigned workaround_flags = 0;
  // Where the sensor data records are cached between readings; empty: no cache on disk.
  std::string sdr_cache_folder;
  unsigned timeout_milliseconds = 5000;
};

// One record of the system event log as the stand-in reports it.
struct BmcLogEntry {
  unsigned record_id = 0;
  // From the state FreeIPMI's interpretation gives: 1 information, 2 major (warning),
  // 3 critical.
  std::uint8_t level = 1;
  std::uint32_t time = 0;
  std::string text;  // "<sensor>: <event>"

  bool Critical() const { return level == 3; }
  // The cabinet error-log form: a text entry (code 0x3F00) carrying `text`.
  std::string Bytes() const;
};

class CBmc {
 public:
  // The BMC the settings name; nullptr when they name none (disabled, or in-band without a
  // kernel device), with the reason in `why`.
  static std::unique_ptr<CBmc> Open(const BmcSettings& settings, std::string& why);
  ~CBmc();
  CBmc(const CBmc&) = delete;
  CBmc& operator=(const CBmc&) = delete;

  // Fans, temperatures and supplies in the event codes' states, numbered from `first_*` + 1 in
  // the order of their records. False when the BMC could not be read.
  bool ReadSensors(std::vector<SensorState>& sensors, std::uint32_t first_fan,
                   std::uint32_t first_temperature, std::uint32_t first_supply);
  bool ReadLog(std::vector<BmcLogEntry>& entries);
  bool ClearLog();
  // What went wrong last.
  std::string LastError() const;

 private:
  explicit CBmc(BmcSettings settings);
  struct Session;

  BmcSettings m_Settings;
  mutable std::mutex m_Mutex;
  std::string m_szLastError;
};

// The credentials of a BMC over the LAN from `path`: the user on the first line, the password
// on the second. Taken only from a regular file that nobody but root and this process's user
// can change and that group and others cannot read. False, with the reason in `why`, otherwise.
bool ReadBmcCredentials(const std::string& path, std::string& user, std::string& password,
                        std::string& why);

}  // namespace keelwatch
