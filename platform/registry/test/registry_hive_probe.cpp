// A test's process run as a second local user against the users' hives: "first" tries root's
// hive and writes the user's own, "second" reads what root wrote into it, "planted" tries a hive
// folder someone else made; "shared TEXT" reads HKLM\SOFTWARE\Shared\Name as TEXT, "withdrawn"
// finds it unreadable rather than old, "eventually TEXT MS" waits up to MS ms until it reads
// TEXT, "view-lacks TEXT" finds TEXT nowhere in the bytes of the view, "race-read WRITERS FILE"
// reads the values of "race-write" until FILE says the writers are done and counts every read
// older than a write that FILE says had returned before it. Run as root, "full-write TEXT"
// writes that value with files limited to 256 KiB, as on a nearly full disk, and "race-write W
// COUNT FILE" writes HKLM\SOFTWARE\Race\W<W> = 1 to COUNT, noting in FILE each value whose write
// returned (writer 0 also a large value every 16 writes). Exits 0 when every step behaves, else with the number of the step that did not.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "string_values.h"

namespace {

using registry_test::ReadString;
using registry_test::WriteString;

int First() {
  const std::string uid = std::to_string(::geteuid());
  std::string text;
  HKEY key = nullptr;
  // Root's hive: neither through HKEY_USERS nor as a file.
  if (RegOpenKeyExA(HKEY_USERS, "0\\Software\\Secret", 0, KEY_READ, &key) != ERROR_ACCESS_DENIED)
    return 10;
  if (ReadString(HKEY_USERS, "0\\Software\\Secret", "Token", text) == ERROR_SUCCESS)
    return 11;
  if (std::ifstream(platform::MachineRoot() / "registry/users/0/hive.db").is_open())
    return 12;
  if (RegCreateKeyExA(HKEY_USERS, "0\\Software\\Planted", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_ACCESS_DENIED)
    return 13;
  // The machine's keys are readable, as before, and not writable.
  if (ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", text) != ERROR_SUCCESS ||
      text != "for-all")
    return 14;
  if (WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", "changed") != ERROR_ACCESS_DENIED)
    return 15;
  // The user's own hive, written and read back both ways.
  if (WriteString(HKEY_CURRENT_USER, "Software\\Mine", "Own", "user-value") != ERROR_SUCCESS)
    return 16;
  if (ReadString(HKEY_USERS, uid + "\\Software\\Mine", "Own", text) != ERROR_SUCCESS ||
      text != "user-value")
    return 17;
  return 0;
}

int Second() {
  std::string seen;
  if (ReadString(HKEY_CURRENT_USER, "Software\\FromRoot", "Set", seen) != ERROR_SUCCESS ||
      seen != "by-root")
    return 20;
  return WriteString(HKEY_CURRENT_USER, "Software\\Mine", "Again", "later") == ERROR_SUCCESS ? 0
                                                                                             : 21;
}

int Planted() {
  HKEY key = nullptr;
  return RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\X", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                         &key, nullptr) == ERROR_ACCESS_DENIED
             ? 0
             : 30;
}

int Shared(const std::string& expected) {
  std::string text;
  LONG rc = ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", text);
  if (rc == ERROR_CANTREAD)
    return 41;
  if (rc != ERROR_SUCCESS)
    return 42;
  return text == expected ? 0 : 40;
}

int Withdrawn() {
  std::string text;
  LONG rc = ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", text);
  return rc == ERROR_CANTREAD ? 0 : rc == ERROR_SUCCESS ? 43 : 44;
}

int Eventually(const std::string& expected, const std::string& wait_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(wait_ms.c_str()));
  for (;;) {
    std::string text;
    if (ReadString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", text) == ERROR_SUCCESS &&
        text == expected)
      return 0;
    if (std::chrono::steady_clock::now() >= deadline)
      return 45;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The race file: one word per writer (the last value whose write returned), and the word
// kRaceDone set once every writer has ended.
constexpr int kRaceDone = 63;

std::uint64_t Word(int fd, int index) {
  std::uint64_t value = 0;
  if (::pread(fd, &value, sizeof value, index * static_cast<off_t>(sizeof value)) != sizeof value)
    return 0;
  return value;
}

int RaceWrite(int writer, int count, const std::string& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  HKEY key = nullptr;
  if (fd < 0 || RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", &key) != ERROR_SUCCESS)
    return 70;
  std::string name = "W" + std::to_string(writer);
  // The first writer also writes a large value now and then, so that the view is made anew
  // (its records outgrow it) while the others write and the reader reads.
  std::vector<BYTE> pad(writer == 0 ? 192 * 1024 : 0, 0x33);
  for (std::uint64_t i = 1; i <= static_cast<std::uint64_t>(count); ++i) {
    if (!pad.empty() && i % 16 == 0 &&
        RegSetValueExA(key, "Pad", 0, REG_BINARY, pad.data(), static_cast<DWORD>(pad.size())) !=
            ERROR_SUCCESS)
      return 73;
    DWORD value = static_cast<DWORD>(i);
    LONG rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                             sizeof value);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "race-write %d: write %llu failed: %ld\n", writer,
                   static_cast<unsigned long long>(i), static_cast<long>(rc));
      return 71;
    }
    if (::pwrite(fd, &i, sizeof i, writer * static_cast<off_t>(sizeof i)) != sizeof i)
      return 72;
  }
  return 0;
}

int RaceRead(int writers, const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return 80;
  HKEY key = nullptr;
  while (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Race", 0, KEY_READ, &key) != ERROR_SUCCESS) {
    if (Word(fd, kRaceDone) != 0)
      return 81;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long reads = 0, stale = 0, cantread = 0, failed = 0, behind_most = 0;
  for (bool last = false; !last;) {
    last = Word(fd, kRaceDone) != 0;  // one more round once every writer has ended
    for (int w = 0; w < writers; ++w) {
      std::uint64_t returned = Word(fd, w);
      std::string name = "W" + std::to_string(w);
      DWORD value = 0, size = sizeof value;
      LONG rc = RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(&value), &size);
      ++reads;
      if (rc == ERROR_CANTREAD) {
        ++cantread;
      } else if (rc == ERROR_SUCCESS) {
        if (value < returned) {
          ++stale;
          behind_most = std::max<long>(behind_most, static_cast<long>(returned - value));
        }
      } else if (!(rc == ERROR_FILE_NOT_FOUND && returned == 0)) {
        ++failed;
      }
    }
  }
  std::fprintf(stderr, "race-read: %ld reads, %ld older than a returned write (at most %ld behind), "
               "%ld ERROR_CANTREAD, %ld other failures\n", reads, stale, behind_most, cantread,
               failed);
  return stale == 0 && cantread == 0 && failed == 0 && reads > writers ? 0 : 82;
}

int ViewLacks(const std::string& needle) {
  std::ifstream in(platform::MachineRoot() / "registry/registry.view", std::ios::binary);
  if (!in)
    return 51;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return bytes.find(needle) == std::string::npos ? 0 : 50;
}

int FullWrite(const std::string& text) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{256 * 1024, 256 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
    return 61;
  return WriteString(HKEY_LOCAL_MACHINE, "SOFTWARE\\Shared", "Name", text) == ERROR_SUCCESS ? 0
                                                                                            : 60;
}

}  // namespace

int main(int argc, char** argv) {
  std::string step = argc > 1 ? argv[1] : "";
  std::string arg = argc > 2 ? argv[2] : "";
  if (step == "shared")
    return Shared(arg);
  if (step == "withdrawn")
    return Withdrawn();
  if (step == "view-lacks")
    return ViewLacks(arg);
  if (step == "eventually" && argc > 3)
    return Eventually(arg, argv[3]);
  if (step == "race-write" && argc > 4)
    return RaceWrite(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  if (step == "race-read" && argc > 3)
    return RaceRead(std::atoi(argv[2]), argv[3]);
  if (step == "full-write")
    return FullWrite(arg);
  if (step == "first")
    return First();
  if (step == "second")
    return Second();
  if (step == "planted")
    return Planted();
  return 2;
}
