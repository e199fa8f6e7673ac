// A test's process run as a second local user against the users' hives: "first" tries root's
// hive and writes the user's own, "second" reads what root wrote into it, "planted" tries a hive
// folder someone else made. Exits 0 when every step behaves, else with the number of the step
// that did not.
#include <unistd.h>

#include <fstream>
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

}  // namespace

int main(int argc, char** argv) {
  std::string step = argc > 1 ? argv[1] : "";
  if (step == "first")
    return First();
  if (step == "second")
    return Second();
  if (step == "planted")
    return Planted();
  return 2;
}
