// The BMC through FreeIPMI: libipmimonitoring reads and interprets the sensors and the system
// event log; libfreeipmi clears the log.
#include "keelwatch/Bmc.h"

#include <freeipmi/freeipmi.h>
#include <ipmi_monitoring.h>
#include <ipmi_monitoring_bitmasks.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "keelwatch/Wire.h"
#include "platform/trust.h"

namespace keelwatch {
namespace {

// The kernel's IPMI device nodes, as udev names them on the usual distributions.
constexpr const char* kInbandDevices[] = {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"};

// ReadLog compares with "greater than", so 0x20000000 itself still counts as time since the start
// and 0x20000001 is the first value taken as a date.
constexpr unsigned kLastTimeSinceStart = 0x20000000;

struct MonitoringContextDeleter {
  void operator()(ipmi_monitoring_ctx* ctx) const { ipmi_monitoring_ctx_destroy(ctx); }
};
using MonitoringContext = std::unique_ptr<ipmi_monitoring_ctx, MonitoringContextDeleter>;

// The connection is closed before the context that holds it is destroyed. ClearLog relies on this
// on every way out once the context exists, also after a failed open.
struct IpmiContextDeleter {
  void operator()(ipmi_ctx* ctx) const {
    ipmi_ctx_close(ctx);
    ipmi_ctx_destroy(ctx);
  }
};
using IpmiContext = std::unique_ptr<ipmi_ctx, IpmiContextDeleter>;

// This context works on an ipmi_ctx that it does not own, so it must be declared after the
// IpmiContext and is then destroyed before it.
struct SelContextDeleter {
  void operator()(ipmi_sel_ctx* ctx) const { ipmi_sel_ctx_destroy(ctx); }
};
using SelContext = std::unique_ptr<ipmi_sel_ctx, SelContextDeleter>;

// Initializes the library once per process and keeps the outcome. A failure is not tried again:
// each later caller gets false and the same message. On success `why` is left alone.
bool InitializeMonitoring(std::string& why) {
  static std::once_flag once;
  static int result = 0;
  static int error = 0;
  std::call_once(once, [] { result = ipmi_monitoring_init(IPMI_MONITORING_FLAGS_NONE, &error); });
  if (result < 0)
    why = std::string("FreeIPMI monitoring: ") + ipmi_monitoring_ctx_strerror(error);
  return result >= 0;
}

// Returns the first of the known paths that is a character device, or an empty string. It checks
// only that the node exists, not that this process may open it. Open, Session and ClearLog each
// look afresh.
std::string InbandDevice() {
  for (const char* device : kInbandDevices) {
    struct stat info {};
    if (::stat(device, &info) == 0 && S_ISCHR(info.st_mode))
      return device;
  }
  return {};
}

// How bad a threshold sensor stands: 0 fine, 1 past a non-critical threshold, 2 past a
// critical or non-recoverable one. FreeIPMI's own interpretation counts non-critical
// thresholds as nominal, so the comparison bits are read as well.
int Severity(int state, int bitmask_type, int bitmask) {
  // The library's state gives the starting value; the threshold bits below can raise it but never
  // lower it.
  int severity = state == IPMI_MONITORING_STATE_CRITICAL  ? 2
                 : state == IPMI_MONITORING_STATE_WARNING ? 1
                                                          : 0;
  // Asking for more than 0 leaves out both a sensor with no bits set and the negative value of a
  // failed read.
  if (bitmask_type == IPMI_MONITORING_SENSOR_BITMASK_TYPE_THRESHOLD && bitmask > 0) {
    constexpr int kNonCritical =
        IPMI_MONITORING_SENSOR_BITMASK_THRESHOLD_AT_OR_BELOW_LOWER_NON_CRITICAL_THRESHOLD |
        IPMI_MONITORING_SENSOR_BITMASK_THRESHOLD_AT_OR_BELOW_UPPER_NON_CRITICAL_THRESHOLD;
    // The six low bits are the thresholds. 0x01, lower non-critical alone, leaves nothing after
    // the mask and gives at least 1; 0x03, with lower critical added, leaves 0x02 and gives 2.
    if (bitmask & ~kNonCritical & 0x3F)
      severity = 2;
    else if ((bitmask & kNonCritical) && severity < 1)
      severity = 1;
  }
  return severity;
}

// The severity is used as an index without a check, so it must be 0, 1 or 2, which is all that
// Severity returns. The codes do not rise with it: severity 1 gives 3 and severity 2 gives 2.
std::uint8_t FanState(int severity) {
  static constexpr std::uint8_t kStates[] = {1, 3, 2};  // working, prefailure, not working
  return kStates[severity];
}

// Indexed by severity like FanState, with the same range of 0 to 2.
std::uint8_t TemperatureState(int severity) {
  static constexpr std::uint8_t kStates[] = {2, 4, 5};  // normal, warning, critical
  return kStates[severity];
}

// Several bits can be set at once, so the order of the tests decides: a supply with both lost
// input and a detected failure reports 3, not 2.
std::uint8_t SupplyState(int state, int bitmask) {
  if (bitmask &
      (IPMI_MONITORING_SENSOR_BITMASK_POWER_SUPPLY_POWER_SUPPLY_INPUT_LOST_AC_DC |
       IPMI_MONITORING_SENSOR_BITMASK_POWER_SUPPLY_POWER_SUPPLY_INPUT_LOST_OR_OUT_OF_RANGE))
    return 3;  // AC failed
  if (bitmask & IPMI_MONITORING_SENSOR_BITMASK_POWER_SUPPLY_POWER_SUPPLY_FAILURE_DETECTED)
    return 2;  // failed
  // Compared for equality, so the inactive bit counts only when it stands alone. Together with the
  // presence bit, the supply goes on to be judged by its state.
  if (bitmask == 0 || bitmask == IPMI_MONITORING_SENSOR_BITMASK_POWER_SUPPLY_POWER_SUPPLY_INACTIVE)
    return 0;  // not present
  // A warning has no code of its own here and gives 1, just like a nominal state.
  return state == IPMI_MONITORING_STATE_CRITICAL ? 2 : 1;
}

}  // namespace

// Packs the text into whole four-byte words. "Fan: low" has 8 characters, becomes 9 bytes with its
// NUL and is padded to 12, three words.
std::string BmcLogEntry::Bytes() const {
  LogEntry entry;
  entry.code = 0x3F00;
  entry.level = level;
  entry.time = time;
  std::string words = text;
  // The argument count is one byte: at most 255 words of text, ending in a NUL.
  if (words.size() > 255 * 4 - 1)
    words.resize(255 * 4 - 1);
  // The NUL is added before the padding; a text whose length is already a multiple of four would
  // otherwise get no terminator. At the limit, 1019 characters and the NUL make 1020 bytes,
  // exactly 255 words.
  words.push_back('\0');
  words.resize((words.size() + 3) / 4 * 4, '\0');
  entry.arguments = words;
  // This is LogEntry's own Bytes, which puts the header fields and the arguments together, not a
  // call back into this method.
  return entry.Bytes();
}

// One connection's worth of settings in FreeIPMI's form; the strings stay owned by the settings.
struct CBmc::Session {
  // The configuration keeps pointers into `settings`, so these must outlive the session and stay
  // unchanged. CBmc passes its own copy and holds its lock meanwhile. The reference is not const
  // because the library's fields take writable character pointers.
  explicit Session(BmcSettings& settings) {
    config.driver_type = settings.host.empty() ? IPMI_MONITORING_DRIVER_TYPE_OPENIPMI : -1;
    config.disable_auto_probe = 1;
    // Points into this object's own `device` string, so a copied or moved Session would still
    // point at the old one. Sessions are therefore built in place and used there.
    config.driver_device = settings.host.empty() ? device.data() : nullptr;
    config.protocol_version = settings.protocol_2_0 ? IPMI_MONITORING_PROTOCOL_VERSION_2_0
                                                    : IPMI_MONITORING_PROTOCOL_VERSION_1_5;
    // An empty name or password is passed as null, which leaves it to the library's default.
    config.username = settings.user.empty() ? nullptr : settings.user.data();
    config.password = settings.password.empty() ? nullptr : settings.password.data();
    // Clearing the event log needs the operator's privilege.
    config.privilege_level = IPMI_MONITORING_PRIVILEGE_LEVEL_OPERATOR;
    // Negative values here and below leave the choice to FreeIPMI's defaults.
    config.authentication_type = -1;
    config.cipher_suite_id = -1;
    config.session_timeout_len = static_cast<int>(settings.timeout_milliseconds);
    config.retransmission_timeout_len = -1;
    config.workaround_flags = settings.workaround_flags;
    // A null host name tells the library to go in-band; it has to agree with the driver type
    // chosen above.
    hostname = settings.host.empty() ? nullptr : settings.host.c_str();
  }

  // A monitoring context with the cache folder; empty, with the reason, on failure.
  MonitoringContext Monitoring(const BmcSettings& settings, std::string& why) const {
    MonitoringContext ctx(ipmi_monitoring_ctx_create());
    if (!ctx) {
      why = "FreeIPMI monitoring: no context";
      return ctx;
    }
    if (!settings.sdr_cache_folder.empty() &&
        ipmi_monitoring_ctx_sdr_cache_directory(ctx.get(), settings.sdr_cache_folder.c_str()) < 0) {
      // The message belongs to the context, so it is copied before the reset. The reset then gives
      // callers the empty pointer they test for.
      why = std::string("SDR cache folder: ") + ipmi_monitoring_ctx_errormsg(ctx.get());
      ctx.reset();
    }
    return ctx;
  }

  // Declared with its initializer so that the path is already found when the constructor's body
  // takes its address.
  std::string device = InbandDevice();
  ipmi_monitoring_ipmi_config config{};
  const char* hostname = nullptr;
};

// Checks only the settings, the device node and the library. It does not talk to the BMC, so a
// wrong address or password shows up in the first read or clear, through LastError.
std::unique_ptr<CBmc> CBmc::Open(const BmcSettings& settings, std::string& why) {
  if (!settings.enabled) {
    why = "IPMI is switched off";
    return nullptr;
  }
  if (settings.host.empty() && InbandDevice().empty()) {
    why = "no BMC: the kernel's IPMI driver has no device and no BMC address is set";
    return nullptr;
  }
  if (!InitializeMonitoring(why))
    return nullptr;
  // The error_code form keeps a folder that cannot be created from throwing. The mode is set on a
  // folder that already existed as well, leaving it to its owner alone.
  if (!settings.sdr_cache_folder.empty()) {
    std::error_code error;
    std::filesystem::create_directories(settings.sdr_cache_folder, error);
    ::chmod(settings.sdr_cache_folder.c_str(), 0700);
  }
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<CBmc>(new CBmc(settings));
}

CBmc::CBmc(BmcSettings settings) : m_Settings(std::move(settings)) {}
CBmc::~CBmc() = default;

// Returns a copy taken under the lock. Successful calls do not clear the text, so it means
// something only after a call that returned false. While a read or clear is running, this waits
// for it.
std::string CBmc::LastError() const {
  std::lock_guard lock(m_Mutex);
  return m_szLastError;
}

// Appends to `sensors` without clearing it, so readings from another source can stand in front.
// With first_fan 4, the first fan found here gets number 5.
bool CBmc::ReadSensors(std::vector<SensorState>& sensors, std::uint32_t first_fan,
                       std::uint32_t first_temperature, std::uint32_t first_supply) {
  // Held for the whole exchange with the BMC, so reads and clears go one at a time. The mutex is
  // not recursive: LastError must not be called from inside these methods.
  std::lock_guard lock(m_Mutex);
  Session session(m_Settings);
  MonitoringContext ctx = session.Monitoring(m_Settings, m_szLastError);
  if (!ctx)
    return false;
  unsigned int types[] = {IPMI_MONITORING_SENSOR_TYPE_FAN, IPMI_MONITORING_SENSOR_TYPE_TEMPERATURE,
                          IPMI_MONITORING_SENSOR_TYPE_POWER_SUPPLY};
  const int count = ipmi_monitoring_sensor_readings_by_sensor_type(
      ctx.get(), session.hostname, &session.config,
      IPMI_MONITORING_SENSOR_READING_FLAGS_IGNORE_NON_INTERPRETABLE_SENSORS, types, 3, nullptr,
      nullptr);
  if (count < 0) {
    m_szLastError = std::string("BMC sensors: ") + ipmi_monitoring_ctx_errormsg(ctx.get());
    return false;
  }
  // The iterator moves in the loop's own step, so the `continue` below advances it too and the
  // index and the record stay together.
  for (int i = 0; i < count; ++i, ipmi_monitoring_sensor_iterator_next(ctx.get())) {
    const int state = ipmi_monitoring_sensor_read_sensor_state(ctx.get());
    // A skipped sensor uses up no number: with three fans of which the second has no reading, the
    // third becomes first_fan + 2.
    if (state == IPMI_MONITORING_STATE_UNKNOWN || state < 0)
      continue;  // no reading to judge by
    const int bitmask_type = ipmi_monitoring_sensor_read_sensor_bitmask_type(ctx.get());
    const int bitmask = ipmi_monitoring_sensor_read_sensor_bitmask(ctx.get());
    switch (ipmi_monitoring_sensor_read_sensor_type(ctx.get())) {
      case IPMI_MONITORING_SENSOR_TYPE_FAN:
        sensors.push_back(
            {kOpFanEvent, ++first_fan, FanState(Severity(state, bitmask_type, bitmask))});
        break;
      case IPMI_MONITORING_SENSOR_TYPE_TEMPERATURE:
        sensors.push_back({kOpTemperatureEvent, ++first_temperature,
                           TemperatureState(Severity(state, bitmask_type, bitmask))});
        break;
      case IPMI_MONITORING_SENSOR_TYPE_POWER_SUPPLY: {
        // Without its state bits a supply that has a reading counts as present.
        const int supply_bits =
            bitmask_type == IPMI_MONITORING_SENSOR_BITMASK_TYPE_POWER_SUPPLY && bitmask >= 0
                ? bitmask
                : IPMI_MONITORING_SENSOR_BITMASK_POWER_SUPPLY_PRESENCE_DETECTED;
        sensors.push_back({kOpPowerSupplyEvent, ++first_supply, SupplyState(state, supply_bits)});
        break;
      }
      default:
        break;
    }
  }
  return true;
}

// Appends the log's entries in the order the library gives them, leaving what `entries` already
// holds. Each call opens its own session and reads the log anew.
bool CBmc::ReadLog(std::vector<BmcLogEntry>& entries) {
  std::lock_guard lock(m_Mutex);
  Session session(m_Settings);
  MonitoringContext ctx = session.Monitoring(m_Settings, m_szLastError);
  if (!ctx)
    return false;
  // A null list of record numbers with length 0 asks for the whole log.
  const int count = ipmi_monitoring_sel_by_record_id(ctx.get(), session.hostname, &session.config,
                                                     0, nullptr, 0, nullptr, nullptr);
  if (count < 0) {
    m_szLastError = std::string("BMC event log: ") + ipmi_monitoring_ctx_errormsg(ctx.get());
    return false;
  }
  for (int i = 0; i < count; ++i, ipmi_monitoring_sel_iterator_next(ctx.get())) {
    BmcLogEntry entry;
    const int id = ipmi_monitoring_sel_read_record_id(ctx.get());
    // A negative number means that the read failed; it becomes 0 instead of wrapping to a huge
    // unsigned value.
    entry.record_id = id < 0 ? 0 : static_cast<unsigned>(id);
    const int state = ipmi_monitoring_sel_read_sel_state(ctx.get());
    // Nominal and unknown states both end as level 1, so an entry that cannot be judged is still
    // reported.
    entry.level = state == IPMI_MONITORING_STATE_CRITICAL  ? 3
                  : state == IPMI_MONITORING_STATE_WARNING ? 2
                                                           : 1;
    // Times up to 20000000h count from the BMC's start, not from 1970: no date to give.
    unsigned int timestamp = 0;
    // When the read fails or the time is no date, entry.time keeps its 0.
    if (ipmi_monitoring_sel_read_timestamp(ctx.get(), &timestamp) == 0 &&
        timestamp > kLastTimeSinceStart)
      entry.time = timestamp;
    const char* sensor = ipmi_monitoring_sel_read_sensor_name(ctx.get());
    const char* event = ipmi_monitoring_sel_read_event_offset_string(ctx.get());
    // Null and empty names are both replaced, so the text always has both halves; with neither
    // known it reads "Event: unspecified event".
    entry.text = std::string(sensor && *sensor ? sensor : "Event") + ": " +
                 (event && *event ? event : "unspecified event");
    entries.push_back(std::move(entry));
  }
  return true;
}

// Uses libfreeipmi directly with a connection of its own, not a Session, so the choice between
// in-band, IPMI 2.0 and 1.5 is made here again and must stay in step with Session's.
bool CBmc::ClearLog() {
  std::lock_guard lock(m_Mutex);
  IpmiContext ipmi(ipmi_ctx_create());
  if (!ipmi) {
    m_szLastError = "FreeIPMI: no context";
    return false;
  }
  const char* user = m_Settings.user.empty() ? nullptr : m_Settings.user.c_str();
  const char* password = m_Settings.password.empty() ? nullptr : m_Settings.password.c_str();
  int opened = 0;
  if (m_Settings.host.empty()) {
    const std::string device = InbandDevice();
    // The 1 switches probing off, so just this device is tried; the zeros after it leave address
    // and register spacing unset. The configured workaround flags apply to the LAN branches only.
    opened = ipmi_ctx_open_inband(ipmi.get(), IPMI_DEVICE_OPENIPMI, 1, 0, 0, device.c_str(), 0,
                                  IPMI_FLAGS_DEFAULT);
  } else if (m_Settings.protocol_2_0) {
    // No separate BMC key is passed (null, length 0), and 3 is the cipher suite. The 0 after the
    // session timeout keeps the library's default for retransmission.
    opened = ipmi_ctx_open_outofband_2_0(ipmi.get(), m_Settings.host.c_str(), user, password,
                                         nullptr, 0, IPMI_PRIVILEGE_LEVEL_OPERATOR, 3,
                                         m_Settings.timeout_milliseconds, 0,
                                         m_Settings.workaround_flags, IPMI_FLAGS_DEFAULT);
  } else {
    // IPMI 1.5 has no cipher suites; an authentication type, MD5, takes their place.
    opened = ipmi_ctx_open_outofband(ipmi.get(), m_Settings.host.c_str(), user, password,
                                     IPMI_AUTHENTICATION_TYPE_MD5, IPMI_PRIVILEGE_LEVEL_OPERATOR,
                                     m_Settings.timeout_milliseconds, 0,
                                     m_Settings.workaround_flags, IPMI_FLAGS_DEFAULT);
  }
  if (opened < 0) {
    m_szLastError = std::string("BMC: ") + ipmi_ctx_errormsg(ipmi.get());
    return false;
  }
  // Declared after `ipmi`, so it is destroyed first, while the connection it uses is still there.
  SelContext sel(ipmi_sel_ctx_create(ipmi.get(), nullptr));
  if (!sel) {
    m_szLastError = "FreeIPMI: no event log context";
    return false;
  }
  // Empties the whole log, including entries that arrived after the last ReadLog.
  if (ipmi_sel_clear_sel(sel.get()) < 0) {
    m_szLastError = std::string("BMC event log clear: ") + ipmi_sel_ctx_errormsg(sel.get());
    return false;
  }
  return true;
}

// The checks on the file come before it is opened, so nothing is read from one that is refused.
// `why` is set on each false return.
bool ReadBmcCredentials(const std::string& path, std::string& user, std::string& password,
                        std::string& why) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "BMC credentials: no file " + path;
    return false;
  }
  // The mask 077 covers every permission of group and others: 0640 leaves 040 and is refused, 0600
  // leaves 0 and passes. The owner is compared with the effective user, the one whose rights the
  // process uses.
  if ((info.st_mode & 077) != 0 || !platform::WritableOnlyBy(path, ::geteuid())) {
    why = "BMC credentials: " + path +
          " is open to others (it must belong to root or this user, mode 0600 at most)";
    return false;
  }
  std::ifstream file(path);
  if (!std::getline(file, user)) {
    why = "BMC credentials: " + path + " is empty";
    return false;
  }
  // The result is not checked, so a file that holds only a user line is accepted.
  std::getline(file, password);
  // getline leaves the carriage return of a Windows line end: "admin\r" becomes "admin". Spaces
  // are kept, since they may be part of a password.
  for (std::string* text : {&user, &password}) {
    while (!text->empty() && (text->back() == '\r' || text->back() == '\n'))
      text->pop_back();
  }
  return true;
}

}  // namespace keelwatch
