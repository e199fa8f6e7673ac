// The simulated BMC: its LAN and console settings, the sensor data records and the commands
// that make the sensors and the event log.
#include "keelwatch/testing/BmcSimulator.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

// Runs ipmi_sim as a child process and drives it through its text console. Start picks the ports,
// writes the LAN settings and the emulator commands to files in the folder, spawns the program on
// them and retries the console until it prompts. From then on Command sends one line at a time
// over that single connection and waits for the next prompt. Sensor and event records are built as
// command text, and an event has the same form in the start file and on the console. The
// destructor ends the process before it closes the console.
extern char** environ;

namespace keelwatch::testing {
namespace {

// A free loopback port of the given socket type, as the kernel hands one out.
int FreePort(int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  // The port in the address is still zero, which makes bind choose one; getsockname then reads
  // back which it was. If either call fails the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Keeps only the low byte, so the text is two digits wide for any input: 300 (0x12C) becomes 0x2c.
// Wider values have to be split by the caller.
std::string Hex(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value & 0xFF);
  return text;
}

// A full sensor record (type 01h) of the BMC at 20h.
std::string SensorRecord(int record_id, const SimSensor& sensor) {
  const bool threshold = sensor.type != 0x08;
  const int entity = sensor.type == 0x04 ? 0x1D : sensor.type == 0x08 ? 0x0A : 0x07;
  const int unit = sensor.type == 0x04 ? 18 : sensor.type == 0x01 ? 1 : 0;
  // The factor from raw steps to the reading: a fan's raw value of 24 reads as 1200 RPM, while a
  // temperature's raw value is already in degrees. The thresholds in the record are raw values
  // too.
  const int m = sensor.type == 0x04 ? 50 : 1;
  std::vector<int> body = {0x20, 0x00, sensor.number, entity, 1, 0x7F, threshold ? 0x44 : 0x40,
                           sensor.type, threshold ? 0x01 : 0x6F, 0, 0, 0, 0,
                           threshold ? 0x3F : 0xFF, threshold ? 0x3F : 0x7F, 0x00, unit, 0, 0, m, 0,
                           0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0,
                           // upper non-recoverable, critical, non-critical; lower the same
                           0, sensor.upper_critical, sensor.upper_non_critical, 0,
                           sensor.lower_critical, sensor.lower_non_critical, 0, 0, 0, 0, 0};
  // IPMI's type and length byte: the top two bits mark 8-bit text and the low five count the
  // characters, so a name of four gives 0xC4. The name must be short enough for those five bits.
  body.push_back(0xC0 | static_cast<int>(sensor.name.size()));
  for (unsigned char c : sensor.name)
    body.push_back(c);
  // The record id goes out low byte first, so record 1 is written 0x01 0x00. The length counts
  // only the body, not the five header bytes before it.
  std::string line = "main_sdr_add 0x20 " + Hex(record_id & 0xFF) + " " + Hex(record_id >> 8) +
                     " 0x51 0x01 " + Hex(static_cast<int>(body.size()));
  for (int byte : body)
    line += " " + Hex(byte);
  return line;
}

std::string EventRecord(const SimEvent& event) {
  std::string line = "sel_add 0x20 0x02";
  // The time is sent least significant byte first: 0x01020304 becomes 0x04 0x03 0x02 0x01.
  for (int i = 0; i < 4; ++i)
    line += " " + Hex(static_cast<int>((event.time >> (8 * i)) & 0xFF));
  line += " 0x20 0x00 0x04 " + Hex(event.sensor_type) + " " + Hex(event.sensor_number) + " " +
          Hex(event.event_type) + " " + Hex(event.offset) + " 0xff 0xff";
  return line;
}

}  // namespace

std::string BmcSimulator::Program() {
  const char* path = std::getenv("PATH");
  // Folders are tried in PATH order and the first one with an executable ipmi_sim wins; an unset
  // PATH falls back to the two usual folders.
  std::stringstream folders(path ? path : "/usr/bin:/bin");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    const std::filesystem::path program = std::filesystem::path(folder) / "ipmi_sim";
    if (::access(program.c_str(), X_OK) == 0)
      return program.string();
  }
  return {};
}

BmcSimulator::~BmcSimulator() {
  // The simulator ends first: a console closed under it could end it by SIGPIPE mid-reply.
  struct CloseConsole {
    // A reference to the member, closed when the destructor's scope ends, so each return below
    // closes the console only after the process has been dealt with.
    int& fd;
    ~CloseConsole() {
      if (fd >= 0)
        ::close(fd);
    }
  } close_console{m_Console};
  // Without a child there is nothing to stop, and kill with 0 or -1 would signal a whole group of
  // processes instead of one.
  if (m_Pid <= 0)
    return;
  ::kill(m_Pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG returns 0 while the child still runs, and its pid once it has ended and been reaped.
    // After five seconds of this, SIGKILL ends it for good.
    if (::waitpid(m_Pid, nullptr, WNOHANG) == m_Pid)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(m_Pid, SIGKILL);
  ::waitpid(m_Pid, nullptr, 0);
}

bool BmcSimulator::Start(const std::vector<SimSensor>& sensors, const std::vector<SimEvent>& events,
                         std::string& why) {
  const std::string program = Program();
  if (program.empty()) {
    why = "ipmi_sim is not installed";
    return false;
  }
  // A port chosen here stays in the member, so host() and lan_port() name the real port only after
  // Start when the caller passed 0.
  if (m_LanPort == 0)
    m_LanPort = FreePort(SOCK_DGRAM);
  m_ConsolePort = FreePort(SOCK_STREAM);
  std::filesystem::create_directories(m_Folder / "state");
  {
    // The inner scope closes the file, and so flushes it, before the simulator is spawned to read
    // it.
    std::ofstream lan(m_Folder / "lan.conf");
    lan << "name \"wendrel-test\"\n"
        << "set_working_mc 0x20\n"
        << "console 127.0.0.1 " << m_ConsolePort << "\n"
        << "startlan 1\n"
        << "  addr 127.0.0.1 " << m_LanPort << "\n"
        << "  priv_limit admin\n"
        << "  allowed_auths_callback md5\n  allowed_auths_user md5\n"
        << "  allowed_auths_operator md5\n  allowed_auths_admin md5\n"
        << "  guid a123456789abcdefa123456789abcdef\n"
        << "endlan\n"
        << "user 2 true \"" << kUser << "\" \"" << kPassword << "\" admin 32 md5\n";
  }
  {
    std::ofstream emu(m_Folder / "bmc.emu");
    emu << "mc_setbmc 0x20\n"
        << "mc_add 0x20 0 no-device-sdrs 0x23 9 8 0x9f 0x1291 0xf02\n"
        << "sel_enable 0x20 1000 0x0a\n";
    // Numbering starts at 1 because IPMI uses record id 0 to ask for the first record.
    int record = 1;
    for (const SimSensor& sensor : sensors) {
      emu << SensorRecord(record++, sensor) << "\n";
      const std::string id = "0x20 0 " + std::to_string(sensor.number);
      emu << "sensor_add " << id << " " << Hex(sensor.type) << " "
          << (sensor.type == 0x08 ? "0x6f" : "0x01") << "\n";
      // The six mask digits line up with the six values after them, upper limits first. For a fan
      // 000011 turns on the last two, lower critical and lower non-critical; for a temperature
      // 011000 turns on upper critical and upper non-critical.
      if (sensor.type == 0x04) {
        emu << "sensor_set_threshold " << id << " fixed 000011 0 0 0 0 " << sensor.lower_critical
            << " " << sensor.lower_non_critical << "\n";
      } else if (sensor.type == 0x01) {
        emu << "sensor_set_threshold " << id << " fixed 011000 0 " << sensor.upper_critical << " "
            << sensor.upper_non_critical << " 0 0 0\n";
      }
      if (sensor.type == 0x08) {
        for (int bit : sensor.bits)
          emu << "sensor_set_bit " << id << " " << bit << " 1 0\n";
      } else {
        emu << "sensor_set_value " << id << " " << sensor.value << " 0\n";
      }
    }
    for (const SimEvent& event : events)
      emu << EventRecord(event) << "\n";
    // The controller is enabled last, once its sensors and log records are in place.
    emu << "mc_enable 0x20\n";
  }
  const std::string log = (m_Folder / "ipmi_sim.log").string();
  std::vector<std::string> argv = {program,
                                   "-c",
                                   (m_Folder / "lan.conf").string(),
                                   "-f",
                                   (m_Folder / "bmc.emu").string(),
                                   "-s",
                                   (m_Folder / "state").string(),
                                   "-n"};
  // These pointers lead into the strings of argv, which must stay unchanged until the spawn. The
  // list has to end with a null pointer.
  std::vector<char*> args;
  for (std::string& arg : argv)
    args.push_back(arg.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in the order they were added, so descriptor 1 is already the log when
  // descriptor 2 is made a copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int spawned = posix_spawn(&m_Pid, program.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // The pid is not reliable after a failed spawn; -1 keeps the destructor from signalling it.
    m_Pid = -1;
    why = "ipmi_sim did not start";
    return false;
  }
  // Up once its console answers; the LAN side is set up before it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (OpenConsole())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  why = "ipmi_sim did not answer on its console within ten seconds";
  return false;
}

// Reads until the console's next prompt ("> "), for at most five seconds.
bool BmcSimulator::ReadPrompt() {
  // Collects the text over several reads, so a prompt split between two of them is still found.
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{m_Console, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its deadline even when the console stays
    // silent.
    if (::poll(&ready, 1, 100) <= 0)
      continue;
    char buffer[512];
    const ssize_t n = ::read(m_Console, buffer, sizeof buffer);
    if (n <= 0)
      return false;
    seen.append(buffer, static_cast<std::size_t>(n));
    if (seen.find("> ") != std::string::npos)
      return true;
  }
  return false;
}

bool BmcSimulator::OpenConsole() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(m_ConsolePort));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  // Set before the prompt is read, because ReadPrompt reads from the member. Reading the
  // greeting's prompt here also keeps the first Command from taking it for its own answer.
  m_Console = fd;
  if (ReadPrompt())
    return true;
  ::close(m_Console);
  // Marks the console as closed, so Command refuses, the destructor does not close the descriptor
  // again and Start can try anew.
  m_Console = -1;
  return false;
}

// True means that the line was sent whole and a prompt came back; the text of the reply is not
// examined, so a command the simulator rejects can still give true.
bool BmcSimulator::Command(const std::string& line) {
  if (m_Console < 0)
    return false;
  const std::string command = line + "\n";
  // MSG_NOSIGNAL turns a connection closed at the other end into a failed send instead of a
  // SIGPIPE that would end the test process.
  if (::send(m_Console, command.data(), command.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(command.size()))
    return false;
  return ReadPrompt();
}

bool BmcSimulator::AddEvent(const SimEvent& event) {
  return Command(EventRecord(event));
}

}  // namespace keelwatch::testing
