// A test's process run as a second local user against the users' hives: "first" tries root's
// hive and writes the user's own, "second" reads what root wrote into it, "planted" tries a hive
// folder someone else made; "shared TEXT" reads HKLM\SOFTWARE\Shared\Name as TEXT, "withdrawn"
// finds it unreadable rather than old, "view-lacks TEXT" finds TEXT nowhere in the bytes of the
// view. Run as root, "full-write TEXT" writes that value with files limited to 256 KiB, as on a
// nearly full disk. Exits 0 when every step behaves, else with the number of the step that did
// not.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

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

int ViewLacks(const std::string& needle) {
  std::ifstream in(platform::MachineRoot() / "registry/registry.view.db", std::ios::binary);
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
