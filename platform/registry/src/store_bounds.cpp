// The bounds of what users other than root and the machine root's owner keep on the machine
// root's disk: settings of HKEY_LOCAL_MACHINE, each checked against its range.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "platform/private_files.h"
#include "platform/registry.h"

namespace platform::registry {
namespace {

// Ties a setting's name to the field it fills and its accepted range in MiB, both ends included.
// The member pointer lets one loop in ReadUserStoreBounds serve every setting; a new bound needs
// only a row in the table.
struct BoundSetting {
  const char* name;
  std::uint64_t UserStoreBounds::*field;
  DWORD min_mb;
  DWORD max_mb;
};

constexpr BoundSetting kBoundSettings[] = {
    {"RepositoryLimitMB", &UserStoreBounds::repositoryBytes, 1, 65536},
    {"HiveLimitMB", &UserStoreBounds::hiveBytes, 1, 4096},
    {"RootReserveMB", &UserStoreBounds::rootReserveBytes, 1, 65536},
};

// Repeats no message within a process, however often the bounds are read. The whole text is the
// key, so a setting changed to another bad value is told again.
void TellBoundOnce(const std::string& text) {
  static std::mutex mutex;
  static std::set<std::string> told;
  std::lock_guard lock(mutex);
  if (told.insert(text).second)
    std::fprintf(stderr, "wendrel: %s\n", text.c_str());
}

}  // namespace

// Starts from the defaults of UserStoreBounds and replaces only those with a valid setting. A
// missing key or value keeps the default silently; a wrong type or range keeps it with a message.
UserStoreBounds ReadUserStoreBounds(const Key& localMachine) {
  UserStoreBounds bounds;
  Key key;
  if (localMachine.Open(kUserStoreKey, KEY_READ, key) != ERROR_SUCCESS)
    return bounds;
  for (const BoundSetting& setting : kBoundSettings) {
    Value value;
    if (key.QueryValue(setting.name, value) != ERROR_SUCCESS)
      continue;
    // Bytes to MiB, for the messages.
    const std::uint64_t fallback = bounds.*setting.field >> 20;
    DWORD mb = 0;
    if (value.type != REG_DWORD || value.data.size() != sizeof mb) {
      TellBoundOnce("HKEY_LOCAL_MACHINE\\" + std::string(kUserStoreKey) + "\\" + setting.name +
                    " is no REG_DWORD: " + std::to_string(fallback) + " MiB holds");
      continue;
    }
    std::memcpy(&mb, value.data.data(), sizeof mb);
    if (mb < setting.min_mb || mb > setting.max_mb) {
      TellBoundOnce("HKEY_LOCAL_MACHINE\\" + std::string(kUserStoreKey) + "\\" + setting.name +
                    " is " + std::to_string(mb) + ", outside " + std::to_string(setting.min_mb) +
                    " to " + std::to_string(setting.max_mb) + ": " + std::to_string(fallback) +
                    " MiB holds");
      continue;
    }
    // Widened before the shift: 4096 MiB is 2^32 bytes, which does not fit a DWORD.
    bounds.*setting.field = std::uint64_t{mb} << 20;
  }
  return bounds;
}

UserStoreBounds ReadUserStoreBounds() {
  Key root;
  if (Key::OpenRoot(Root::LocalMachine, root) != ERROR_SUCCESS)
    return {};
  return ReadUserStoreBounds(root);
}

bool StoreBounded(uid_t uid) {
  return uid != 0 && uid != MachineOwner();
}

}  // namespace platform::registry
