// The machine backend with a BMC: the IPMI simulator on loopback stands for the hardware, and
// the stand-in reads its sensors and event log through FreeIPMI over the LAN, as it would a
// real BMC's. Nothing here touches the machine's own BMC: the backend is pointed at the
// simulator by address, and in-band access is never asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "keelwatch/Backend.h"
#include "keelwatch/Bmc.h"
#include "keelwatch/testing/BmcSimulator.h"
#include "keelwatch/testing/EventRecorder.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/testing.h"

namespace keelwatch {
// Checks the sensor states, log entries and events that come from a simulated BMC. The fixture
// starts a simulator with nine sensors and three event records, and the tests derive their
// settings from its helpers, changing only what a case needs. Further tests cover the credentials
// file, opening without any BMC, and a backend configured through the registry. This function lets
// GoogleTest show a sensor in readable form when a comparison fails; it stands in the type's
// namespace because it is looked up there.
void PrintTo(const SensorState& sensor, std::ostream* out) {
  *out << std::hex << sensor.opcode << std::dec << " #" << sensor.object_id << " state "
       << static_cast<int>(sensor.state);
}
}  // namespace keelwatch

namespace {

using keelwatch::BmcSettings;
using keelwatch::SensorState;
using keelwatch::testing::BmcSimulator;
using keelwatch::testing::SimEvent;
using keelwatch::testing::SimSensor;

// Used as the workaround flag of IPMI 2.0 sessions; Settings passes 0 for IPMI 1.5.
constexpr unsigned kOpenSessionPrivilege = 0x10;

// Fans step 50 RPM (critical at 500, warning at 1000), temperatures one degree (warning at 80,
// critical at 95). Power supply offsets: 0 present, 1 failed, 3 input lost.
std::vector<SimSensor> Sensors() {
  std::vector<SimSensor> sensors;
  // Values and thresholds are raw readings in steps of 50 RPM: the 10 and 20 here are the 500 and
  // 1000 RPM limits.
  auto fan = [&](int number, int value) {
    sensors.push_back({number, 0x04, "Fan " + std::to_string(number), value, {}, 10, 20, 0, 0});
  };
  auto temperature = [&](int number, int value) {
    sensors.push_back({number, 0x01, "Temp " + std::to_string(number), value, {}, 0, 0, 95, 80});
  };
  auto supply = [&](int number, std::vector<int> bits) {
    sensors.push_back({number, 0x08, "PSU " + std::to_string(number), 0, bits, 0, 0, 0, 0});
  };
  // The raw values give one fan in each state: 24 is 1200 RPM and working, 5 is 250 RPM and below
  // critical, 15 is 750 RPM and between the two limits.
  fan(1, 24);
  fan(2, 5);
  fan(3, 15);
  // Again one of each: 45 is normal, 85 is over the warning limit of 80, and 99 is over the
  // critical limit of 95.
  temperature(4, 45);
  temperature(5, 85);
  temperature(6, 99);
  // Offset 0 stays set in each, so the second and third show that a failure or a lost input
  // outweighs mere presence.
  supply(7, {0});
  supply(8, {0, 1});
  supply(9, {0, 3});
  return sensors;
}

// Fan 2 fell below its critical threshold; temperature 5 rose over its warning threshold;
// supply 7 was found.
std::vector<SimEvent> Events() {
  // Each record starts with the sensor's type and number, which must match an entry of Sensors for
  // its name to appear in the log text. The third value tells threshold events (0x01) from those
  // with offsets particular to the sensor type (0x6F).
  return {{0x04, 2, 0x01, 0x02, 0}, {0x01, 5, 0x01, 0x07, 0}, {0x08, 7, 0x6F, 0x00, 0}};
}

class BmcTest : public platform::testing::MachineRootTest {
 protected:
  // A skip or a failed assertion here keeps the test body from running, so the tests can use the
  // simulator without checking the pointer.
  void SetUp() override {
    if (BmcSimulator::Program().empty())
      GTEST_SKIP() << "ipmi_sim (package openipmi) is not installed";
    simulator = std::make_unique<BmcSimulator>(machine_root() / "bmc");
    std::string why;
    ASSERT_TRUE(simulator->Start(Sensors(), Events(), why)) << why;
  }

  // IPMI 2.0 unless asked otherwise: the simulator answers its sessions at once, while it holds
  // up each IPMI 1.5 session by one retransmission (a second).
  BmcSettings Settings(bool protocol_2_0 = true) const {
    BmcSettings settings;
    settings.enabled = true;
    settings.host = simulator->host();
    settings.user = BmcSimulator::kUser;
    settings.password = BmcSimulator::kPassword;
    settings.protocol_2_0 = protocol_2_0;
    settings.workaround_flags = protocol_2_0 ? kOpenSessionPrivilege : 0;
    // Kept in the test's own folder, so a sensor repository cached by another run can't be picked
    // up.
    settings.sdr_cache_folder = (machine_root() / "sdr").string();
    return settings;
  }

  keelwatch::MachineSettings Machine(bool allow_destructive = false) const {
    keelwatch::MachineSettings machine;
    // This tree has no sensors unless a test creates them, so by default the BMC's sensors are
    // numbered from 1.
    machine.root = (machine_root() / "sys").string();  // the test's own sysfs
    machine.allow_destructive = allow_destructive;
    // A short interval, so the event test needs to wait only seconds for several readings.
    machine.poll_milliseconds = 250;
    machine.bmc = Settings();
    return machine;
  }

  // Addresses cabinet 1 and sends no data. The object number picks the log: 0 for critical
  // entries, 1 for the others.
  static keelwatch::Reply Request(keelwatch::IBackend& backend, std::uint32_t opcode,
                                  std::uint32_t object = 0) {
    keelwatch::SipHeader request;
    request.opcode = opcode;
    request.object_id = object;
    request.cabinet = 1;
    return backend.Handle(request, {});
  }

  std::unique_ptr<BmcSimulator> simulator;
};

// A cabinet log's text entries: "level text" each.
std::vector<std::string> TextEntries(const std::string& log) {
  // Walks the raw log entry by entry: an 8-byte header, whose fourth byte counts the 4-byte words
  // of text that follow, then the text itself.
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at + 8 <= log.size()) {
    const auto* entry = reinterpret_cast<const unsigned char*>(log.data() + at);
    // Code and level share the first two bytes, the level in the top two bits. Bytes 00 FF decode
    // to code 0x3F00 and level 3.
    const int code = entry[0] | ((entry[1] & 0x3F) << 8);
    const int level = entry[1] >> 6;
    const std::size_t words = entry[3];
    EXPECT_EQ(code, 0x3F00);
    // The length is limited to what is left of the log, so a wrong word count can't make the test
    // read past its end.
    std::string text(log.data() + at + 8, std::min(words * 4, log.size() - at - 8));
    // Cuts the text at its terminator, dropping the padding to a whole word.
    text.resize(std::strlen(text.c_str()));
    entries.push_back(std::to_string(level) + " " + text);
    at += 8 + words * 4;
  }
  // Fails if a stray tail shorter than a header is left over, or if the last entry claims more
  // text than the log holds.
  EXPECT_EQ(at, log.size());
  return entries;
}

TEST_F(BmcTest, Sensors_StatesFromTheBmcOverBothProtocols) {
  // The starting counts 2, 1 and 0 passed below make the fans begin at 3, the temperatures at 2
  // and the supplies at 1. The states follow the values chosen in Sensors.
  const std::vector<SensorState> expected = {
      {keelwatch::kOpFanEvent, 3, 1},         {keelwatch::kOpFanEvent, 4, 2},
      {keelwatch::kOpFanEvent, 5, 3},         {keelwatch::kOpTemperatureEvent, 2, 2},
      {keelwatch::kOpTemperatureEvent, 3, 4}, {keelwatch::kOpTemperatureEvent, 4, 5},
      {keelwatch::kOpPowerSupplyEvent, 1, 1}, {keelwatch::kOpPowerSupplyEvent, 2, 2},
      {keelwatch::kOpPowerSupplyEvent, 3, 3},
  };
  for (bool protocol_2_0 : {false, true}) {
    std::string why;
    auto bmc = keelwatch::CBmc::Open(Settings(protocol_2_0), why);
    ASSERT_NE(bmc, nullptr) << why;
    std::vector<SensorState> sensors;
    // Numbered on after two fans and one temperature sensor found elsewhere.
    ASSERT_TRUE(bmc->ReadSensors(sensors, 2, 1, 0)) << bmc->LastError();
    EXPECT_EQ(sensors, expected) << "IPMI " << (protocol_2_0 ? "2.0" : "1.5");
  }
}

// Keeps one open CBmc while the simulator behind it is replaced, so the second reading has to
// notice that the sensor list it knows is out of date.
TEST_F(BmcTest, Sensors_ARepositoryChangedSinceTheLastReadingIsReadAnew) {
  std::string why;
  auto bmc = keelwatch::CBmc::Open(Settings(), why);
  ASSERT_NE(bmc, nullptr) << why;
  std::vector<SensorState> sensors;
  ASSERT_TRUE(bmc->ReadSensors(sensors, 0, 0, 0)) << bmc->LastError();
  ASSERT_EQ(sensors.size(), 9u);
  // The BMC at the same address comes back with other sensors (new firmware, say).
  const int port = simulator->lan_port();
  // The first simulator must be gone before the second is created, because both use the same port
  // and the open connection knows only that address.
  simulator.reset();
  simulator = std::make_unique<BmcSimulator>(machine_root() / "bmc2", port);
  ASSERT_TRUE(simulator->Start({{1, 0x04, "Fan 1", 5, {}, 10, 20, 0, 0}}, {}, why)) << why;
  // Emptied so that the comparison below sees the second reading alone.
  sensors.clear();
  ASSERT_TRUE(bmc->ReadSensors(sensors, 0, 0, 0)) << bmc->LastError();
  // A raw value of 5 is 250 RPM, below the critical 500, hence state 2. Nothing of the nine
  // earlier sensors may remain.
  EXPECT_EQ(sensors, (std::vector<SensorState>{{keelwatch::kOpFanEvent, 1, 2}}));
}

// The BMC keeps one event log, which the backend divides by severity. The three records must turn
// up once each, the critical one in log 0 and the other two in log 1 in their original order.
TEST_F(BmcTest, Log_CriticalAndOtherRecordsAsTextEntriesOfTheTwoLogs) {
  auto backend = keelwatch::CreateMachineBackend(Machine());
  keelwatch::Reply critical = Request(*backend, keelwatch::kOpReadLog, 0);
  ASSERT_EQ(critical.status, keelwatch::kStatusOk);
  EXPECT_EQ(TextEntries(critical.data),
            (std::vector<std::string>{"3 Fan 2: Lower Critical - going low"}));
  keelwatch::Reply other = Request(*backend, keelwatch::kOpReadLog, 1);
  ASSERT_EQ(other.status, keelwatch::kStatusOk);
  EXPECT_EQ(TextEntries(other.data),
            (std::vector<std::string>{"2 Temp 5: Upper Non-critical - going high",
                                      "1 PSU 7: Presence detected"}));
}

TEST_F(BmcTest, Clear_RefusedUnlessAllowedThenEmptiesTheEventLog) {
  auto refusing = keelwatch::CreateMachineBackend(Machine(false));
  EXPECT_EQ(Request(*refusing, keelwatch::kOpClearLog).status, keelwatch::kStatusRefused);
  // The status alone wouldn't prove that the refusal came before the deletion, so the log is read
  // again.
  EXPECT_FALSE(Request(*refusing, keelwatch::kOpReadLog, 0).data.empty()) << "nothing cleared";

  auto allowing = keelwatch::CreateMachineBackend(Machine(true));
  // This request names log 0, yet both logs are expected to be empty afterwards, since both are
  // drawn from the same event log.
  EXPECT_EQ(Request(*allowing, keelwatch::kOpClearLog).status, keelwatch::kStatusOk);
  for (std::uint32_t log : {0u, 1u}) {
    keelwatch::Reply reply = Request(*allowing, keelwatch::kOpReadLog, log);
    EXPECT_EQ(reply.status, keelwatch::kStatusOk);
    EXPECT_TRUE(reply.data.empty()) << "log " << log;
  }
}

TEST_F(BmcTest, Events_ASensorChangeAndANewRecordAreRaisedOnce) {
  // One fan in hwmon comes first: the BMC's first fan is the cabinet's second.
  const std::filesystem::path hwmon = machine_root() / "sys/class/hwmon/hwmon0";
  std::filesystem::create_directories(hwmon);
  // Must exist before the backend starts reading. A speed of 1500 makes it a working fan, number 1
  // of the cabinet, which moves the BMC's fan 1 to number 2.
  std::ofstream(hwmon / "fan1_input") << "1500\n";
  auto backend = keelwatch::CreateMachineBackend(Machine());
  keelwatch::testing::EventRecorder recorder;
  recorder.Start(*backend);
  // Slightly longer than the poll interval of 250 ms, to give unchanged states a chance to raise
  // something by mistake.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(recorder.Events().empty()) << "the readings at subscription only set the states";
  ASSERT_TRUE(simulator->SetValue(1, 2));  // fan 1 stops: 100 RPM
  // Waiting for the fan event before adding the record fixes the order of the two, which the
  // checks below rely on.
  recorder.WaitFor(1);
  ASSERT_TRUE(simulator->AddEvent({0x01, 6, 0x01, 0x09, 0}));  // temperature 6 over critical
  recorder.WaitFor(2);
  // Long enough for another reading of both, which must raise nothing new.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  // Stopped before the events are fetched, so the list is complete and no longer grows.
  backend->StopEvents();

  const auto events = recorder.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first.opcode, keelwatch::kOpFanEvent);
  EXPECT_EQ(events[0].first.object_id, 2u);
  EXPECT_EQ(events[0].first.cabinet, 1u);
  // The BMC's fan 1 went from 1200 to 100 RPM, below its critical threshold, so the one data byte
  // is state 2.
  EXPECT_EQ(events[0].second, "\x02");
  EXPECT_EQ(events[1].first.opcode, keelwatch::kOpReadLog);
  EXPECT_EQ(events[1].first.object_id, 0u) << "a critical record goes to the critical log";
  EXPECT_EQ(events[1].first.data_length, events[1].second.size());
  EXPECT_EQ(TextEntries(events[1].second),
            (std::vector<std::string>{"3 Temp 6: Upper Critical - going high"}));
}

// An empty log would read as a machine without errors, so a BMC that can't be asked must give a
// failure status instead.
TEST_F(BmcTest, Unreachable_BmcFailsTheLogRequestsInsteadOfAnsweringEmpty) {
  struct Case {
    const char* what;
    std::string host;
    std::string password;
  };
  const Case cases[] = {
      {"wrong password", simulator->host(), "not-the-password"},
      {"nobody listening", "127.0.0.1:9", BmcSimulator::kPassword},
  };
  for (const Case& c : cases) {
    // Clearing is allowed here so that the request isn't simply refused; the failure has to come
    // from the BMC.
    keelwatch::MachineSettings machine = Machine(true);
    machine.bmc.host = c.host;
    machine.bmc.password = c.password;
    // Limits how long the case with nobody listening can hold up the test.
    machine.bmc.timeout_milliseconds = 1500;
    auto backend = keelwatch::CreateMachineBackend(machine);
    EXPECT_EQ(Request(*backend, keelwatch::kOpReadLog, 0).status, keelwatch::kStatusCallFailed)
        << c.what;
    EXPECT_EQ(Request(*backend, keelwatch::kOpClearLog).status, keelwatch::kStatusCallFailed)
        << c.what;
  }
  // The simulator's log is untouched.
  auto backend = keelwatch::CreateMachineBackend(Machine());
  // Read through a backend with the right address and password: the critical record is still
  // there, so the failed clear requests removed nothing.
  EXPECT_EQ(TextEntries(Request(*backend, keelwatch::kOpReadLog, 0).data).size(), 1u);
}

// The credentials file: only one nobody else can read or change is taken.
class CredentialsTest : public platform::testing::MachineRootTest {
 protected:
  // The mode is set after the text is written, which gives exactly the mode asked for whatever the
  // umask is, and lets a read-only file be filled at all.
  std::string Write(const std::string& name, const std::string& text, mode_t mode) {
    const std::filesystem::path path = machine_root() / name;
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path.string();
  }
};

TEST_F(CredentialsTest, TakenOnlyFromAPrivateFile) {
  struct Case {
    const char* name;
    const char* text;
    mode_t mode;
    bool taken;
  };
  // Each rejected case has one fault: the 0640 and 0644 files have good contents, and the empty
  // one has a good mode. The "crlf" case also shows that a file its owner can only read is
  // accepted and that carriage returns don't end up in the name or password.
  const Case cases[] = {
      {"private", "admin\nsecret\n", 0600, true},
      {"crlf", "admin\r\nsecret\r\n", 0400, true},
      {"group-readable", "admin\nsecret\n", 0640, false},
      {"world-readable", "admin\nsecret\n", 0644, false},
      {"empty", "", 0600, false},
  };
  for (const Case& c : cases) {
    std::string user, password, why;
    const std::string path = Write(c.name, c.text, c.mode);
    EXPECT_EQ(keelwatch::ReadBmcCredentials(path, user, password, why), c.taken) << c.name;
    if (c.taken) {
      EXPECT_EQ(user, "admin") << c.name;
      EXPECT_EQ(password, "secret") << c.name;
    } else {
      // The reason must name the file, so that whoever reads the message knows which one to
      // correct.
      EXPECT_NE(why.find(path), std::string::npos) << c.name << ": " << why;
    }
  }
  std::string user, password, why;
  EXPECT_FALSE(
      keelwatch::ReadBmcCredentials((machine_root() / "missing").string(), user, password, why));
  // A path that exists but isn't a regular file must be turned down as well.
  EXPECT_FALSE(keelwatch::ReadBmcCredentials(machine_root().string(), user, password, why))
      << "a folder";
}

TEST(BmcOpenTest, NothingToOpenWithoutAnAddressOrTheKernelsDevice) {
  std::string why;
  // The address is set but "enabled" keeps its default, which shows that an address alone doesn't
  // switch IPMI on.
  BmcSettings settings;
  settings.host = "127.0.0.1:9";
  EXPECT_EQ(keelwatch::CBmc::Open(settings, why), nullptr) << "switched off";
  EXPECT_EQ(why, "IPMI is switched off");
  // With no address, opening would turn to the machine's own device. The second half is skipped
  // where one exists, so the test leaves real hardware alone.
  for (const char* device : {"/dev/ipmi0", "/dev/ipmi/0", "/dev/ipmidev/0"}) {
    if (std::filesystem::exists(device))
      GTEST_SKIP() << "this machine has a BMC device, " << device;
  }
  settings.enabled = true;
  // Enabled but without an address, which leaves only a local device to look for.
  settings.host.clear();
  EXPECT_EQ(keelwatch::CBmc::Open(settings, why), nullptr);
  EXPECT_NE(why.find("no BMC"), std::string::npos) << why;
}

// The settings in the product's Setup key choose the BMC; a credentials file open to others
// is named in a warning of the Application log and the BMC is left alone.
class ConfiguredBmcTest : public BmcTest {
 protected:
  // The stored size includes the terminator, as REG_SZ values expect. The overload below writes
  // numbers as REG_DWORD.
  void SetSetup(const char* name, const std::string& value) {
    HKEY key = nullptr;
    const std::string setup = std::string(keelwatch::kProductKey) + "\\Setup";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, setup.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
  }
  void SetSetup(const char* name, DWORD value) {
    HKEY key = nullptr;
    const std::string setup = std::string(keelwatch::kProductKey) + "\\Setup";
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, setup.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
  }
  // Collects the first string of each warning that Keelwatch has written, leaving out other
  // sources and types. If the log can't be opened the list is empty, as it is when there are no
  // warnings.
  std::vector<std::string> Warnings() {
    std::vector<std::string> texts;
    DWORD error = 0;
    auto log = platform::eventlog::LogStore::OpenLog("Application", error);
    if (!log)
      return texts;
    ULONGLONG generation = 0;
    log->Scan(1, true, generation, [&](const platform::eventlog::EventRecord& record) {
      if (record.source == "Keelwatch" && record.type == EVENTLOG_WARNING_TYPE &&
          !record.strings.empty())
        texts.push_back(record.strings[0]);
      return true;
    });
    return texts;
  }
};

TEST_F(ConfiguredBmcTest, SetupValuesNameTheBmcAndItsCredentials) {
  const std::filesystem::path credentials = machine_root() / "bmc.credentials";
  std::ofstream(credentials) << BmcSimulator::kUser << "\n" << BmcSimulator::kPassword << "\n";
  ::chmod(credentials.c_str(), 0600);
  ::setenv("WENDREL_SYSFS_ROOT", (machine_root() / "sys").c_str(), 1);
  // The values are written before the backend is created, and a new backend is made after each
  // change below so that it starts from the new settings.
  SetSetup("IpmiHost", simulator->host());
  SetSetup("IpmiCredentials", credentials.string());
  SetSetup("IpmiWorkarounds", kOpenSessionPrivilege);

  auto backend = keelwatch::CreateConfiguredBackend();
  EXPECT_EQ(TextEntries(Request(*backend, keelwatch::kOpReadLog, 0).data),
            (std::vector<std::string>{"3 Fan 2: Lower Critical - going low"}));
  // IPMI 1.5 when asked for, without the workaround of 2.0 sessions.
  SetSetup("IpmiProtocol", 15);
  SetSetup("IpmiWorkarounds", DWORD{0});
  backend = keelwatch::CreateConfiguredBackend();
  // The same single critical record as before shows that the older protocol reached the BMC too.
  EXPECT_EQ(TextEntries(Request(*backend, keelwatch::kOpReadLog, 0).data).size(), 1u);
  EXPECT_EQ(Request(*backend, keelwatch::kOpClearLog).status, keelwatch::kStatusRefused)
      << "destructive requests stay off without AllowDestructive";
  // Both good configurations must leave the log without warnings, so that the one counted below
  // can only come from the changed file mode.
  EXPECT_TRUE(Warnings().empty());

  ::chmod(credentials.c_str(), 0644);
  backend = keelwatch::CreateConfiguredBackend();
  keelwatch::Reply reply = Request(*backend, keelwatch::kOpReadLog, 0);
  // Unlike a BMC that can't be reached, one set aside because of its credentials file isn't an
  // error for the request: the status is good and the log is empty.
  EXPECT_EQ(reply.status, keelwatch::kStatusOk);
  EXPECT_TRUE(reply.data.empty()) << "the BMC is not used";
  const std::vector<std::string> warnings = Warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(credentials.string() + " is open to others"), std::string::npos)
      << warnings[0];
  // The warning goes to a log that others may read, so it must not contain the password.
  EXPECT_EQ(warnings[0].find(BmcSimulator::kPassword), std::string::npos);
  ::unsetenv("WENDREL_SYSFS_ROOT");
}

}  // namespace
