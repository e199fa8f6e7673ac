// The service database: one registry key per service under
// HKLM\SYSTEM\CurrentControlSet\Services, changed under the database lock.
#include <algorithm>
#include <cstring>
#include <set>

#include "database.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "run_files.h"

namespace platform::scm {
namespace {

using registry::Key;
using registry::Root;
using registry::Value;

// Keeps each service's settings in its own registry key and applies every change in the same
// order: check the name, take the database lock, find the key, validate, then write. Reads and
// listings take no lock, which lets a caller already holding it read. Lookups ignore case and
// carry the stored spelling onward. Deletion has two stages: a DeleteFlag value marks the service,
// and the key goes once the service's own lock is free, either at once in Delete or later in
// ReleaseService.
constexpr DWORD kLockWaitMs = 5000;
// Counted in bytes and inclusive: a name of 256 passes, one of 257 fails.
constexpr std::size_t kMaxNameLength = 256;

bool NameCharacterAllowed(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  // strchr also matches the terminator of its string, so without the second test a NUL inside a
  // name would be accepted. Slash and backslash are not in the set, so a name cannot address a
  // nested key or a directory.
  return std::strchr(" _-.$@+", c) != nullptr && c != '\0';
}

// Builds the REG_MULTI_SZ layout: each item ends in a NUL and one more NUL closes the list. {"ab",
// "c"} becomes a b 0 c 0 0, six bytes. An empty item would look like the end of the list, so items
// must not be empty.
std::vector<BYTE> MultiString(const std::vector<std::string>& items) {
  std::vector<BYTE> bytes;
  for (const std::string& item : items) {
    bytes.insert(bytes.end(), item.begin(), item.end());
    bytes.push_back(0);
  }
  bytes.push_back(0);
  return bytes;
}

// Tolerant inverse of MultiString: empty items, the closing NUL among them, are dropped, and a
// last item without its NUL is still kept.
std::vector<std::string> ParseMultiString(const std::vector<BYTE>& bytes) {
  std::vector<std::string> items;
  std::string current;
  for (BYTE b : bytes) {
    if (b != 0) {
      current.push_back(static_cast<char>(b));
    } else if (!current.empty()) {
      items.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next item is
      // collected.
      current.clear();
    }
  }
  if (!current.empty())
    items.push_back(std::move(current));
  return items;
}

// Only the writing form creates the path. A reader gets ERROR_FILE_NOT_FOUND while it does not
// exist, which Read and List turn into their own answers for an empty database.
LONG OpenServices(bool write, Key& out) {
  Key root;
  if (LONG rc = Key::OpenRoot(Root::LocalMachine, root); rc != ERROR_SUCCESS)
    return rc;
  if (write)
    return root.Create(detail::kServicesPath, KEY_ALL_ACCESS, out);
  return root.Open(detail::kServicesPath, KEY_READ, out);
}

// The presence of a Type value is what makes a key a service; its data and registry type are not
// looked at. Keys without one are treated as other programs' data.
bool IsService(const Key& key) {
  DWORD type = 0;
  DWORD size = 0;
  return key.QueryValueType("Type", type, size) == ERROR_SUCCESS;
}

// The stored spelling of a service's key, or ERROR_SERVICE_DOES_NOT_EXIST.
DWORD FindService(const Key& services, std::string_view name, std::string& spelling, REGSAM access,
                  Key& key) {
  // Walks the sub-key names instead of opening the name directly, because the caller needs the
  // stored spelling: file names are derived from it.
  std::vector<std::string> names;
  if (LONG rc = services.SubKeyNames(names); rc != ERROR_SUCCESS)
    return static_cast<DWORD>(rc);
  for (const std::string& candidate : names) {
    if (!EqualsNoCase(candidate, name))
      continue;
    if (LONG rc = services.Open(candidate, access, key); rc != ERROR_SUCCESS)
      return static_cast<DWORD>(rc);
    // The name is taken by a key that is no service. The spelling stays unset here although the
    // key is already open, so callers rely on the result alone.
    if (!IsService(key))
      return ERROR_SERVICE_DOES_NOT_EXIST;
    spelling = candidate;
    return ERROR_SUCCESS;
  }
  return ERROR_SERVICE_DOES_NOT_EXIST;
}

// A missing or unreadable value and an empty one look the same to the caller.
std::string StringValue(const Key& key, std::string_view name) {
  std::string text;
  return key.GetString(name, text) == ERROR_SUCCESS ? text : std::string();
}

DWORD DwordValue(const Key& key, std::string_view name, DWORD fallback) {
  DWORD value = 0;
  return key.GetDword(name, value) == ERROR_SUCCESS ? value : fallback;
}

std::vector<std::string> MultiValue(const Key& key, std::string_view name) {
  Value value;
  if (key.QueryValue(name, value) != ERROR_SUCCESS || value.type != REG_MULTI_SZ)
    return {};
  return ParseMultiString(value.data);
}

// Values that cannot be read get defaults, so a key holding little more than Type still yields a
// full configuration.
void ReadConfig(const Key& key, const std::string& spelling, ServiceConfig& out) {
  out = ServiceConfig{};
  out.name = spelling;
  out.type = DwordValue(key, "Type", SERVICE_WIN32_OWN_PROCESS);
  out.start_type = DwordValue(key, "Start", SERVICE_DEMAND_START);
  out.error_control = DwordValue(key, "ErrorControl", SERVICE_ERROR_NORMAL);
  out.image_path = StringValue(key, "ImagePath");
  out.load_order_group = StringValue(key, "Group");
  out.dependencies = MultiValue(key, "DependOnService");
  // Groups share one list with services, told apart by the prefix. They are stored separately, so
  // the order between the two kinds is not kept: {"+G", "A"} written by WriteConfig reads back as
  // {"A", "+G"}.
  for (const std::string& group : MultiValue(key, "DependOnGroup"))
    out.dependencies.push_back(SC_GROUP_IDENTIFIER + group);
  out.account = StringValue(key, "ObjectName");
  if (out.account.empty())
    out.account = "LocalSystem";
  out.display_name = StringValue(key, "DisplayName");
  out.description = StringValue(key, "Description");
  out.marked_for_delete = DwordValue(key, "DeleteFlag", 0) != 0;
}

bool IsLocalSystemAccount(std::string_view account) {
  return account.empty() || EqualsNoCase(account, "LocalSystem") ||
         EqualsNoCase(account, ".\\LocalSystem") || EqualsNoCase(account, "NT AUTHORITY\\SYSTEM");
}

// Checks everything but the name, which callers pass to CheckServiceName themselves. Dependencies
// need only be well formed; they need not exist yet.
DWORD CheckSettings(const ServiceConfig& config) {
  // The interactive bit is masked off first, so own-process services pass with or without it,
  // while shared-process and driver types are refused.
  if ((config.type & ~SERVICE_INTERACTIVE_PROCESS) != SERVICE_WIN32_OWN_PROCESS)
    return ERROR_INVALID_PARAMETER;
  if (config.start_type != SERVICE_AUTO_START && config.start_type != SERVICE_DEMAND_START &&
      config.start_type != SERVICE_DISABLED)
    return ERROR_INVALID_PARAMETER;
  // The value is unsigned and the levels run upward from zero, so one upper bound covers the
  // range.
  if (config.error_control > SERVICE_ERROR_CRITICAL)
    return ERROR_INVALID_PARAMETER;
  if (config.image_path.empty())
    return ERROR_INVALID_PARAMETER;
  if (!IsLocalSystemAccount(config.account))
    return ERROR_INVALID_SERVICE_ACCOUNT;
  for (const std::string& dependency : config.dependencies) {
    std::string_view bare = dependency;
    // A prefix with nothing behind it leaves an empty name, which CheckServiceName refuses.
    if (!bare.empty() && bare.front() == SC_GROUP_IDENTIFIER)
      bare.remove_prefix(1);
    if (CheckServiceName(bare) != ERROR_SUCCESS)
      return ERROR_INVALID_PARAMETER;
  }
  return ERROR_SUCCESS;
}

// Whether the dependencies of `name` lead back to it through the services of the database.
bool DependsOnItself(const Key& services, const std::string& name,
                     const std::vector<std::string>& dependencies) {
  // Starts from the list passed in, not the stored one, so a new list is tested before it is
  // written. If A is to depend on B and B's key lists A, B is popped, A is pushed, and popping A
  // gives true.
  std::vector<std::string> pending = dependencies;
  std::set<std::string> seen;
  while (!pending.empty()) {
    std::string next = pending.back();
    pending.pop_back();
    // Groups are not followed; only direct service dependencies count.
    if (!next.empty() && next.front() == SC_GROUP_IDENTIFIER)
      continue;
    if (EqualsNoCase(next, name))
      return true;
    // Names are folded so that spellings differing in case count once. This also ends the walk
    // when other services form a loop that does not include this name.
    if (!seen.insert(FoldCase(next)).second)
      continue;
    std::string spelling;
    Key key;
    // A dependency that is not in the database is a dead end, not an error.
    if (FindService(services, next, spelling, KEY_READ, key) != ERROR_SUCCESS)
      continue;
    for (const std::string& further : MultiValue(key, "DependOnService"))
      pending.push_back(further);
  }
  return false;
}

// Splits the dependencies back into their two values and writes one value after another. The first
// failure skips all later writes and is returned; values written before it stay.
DWORD WriteConfig(const Key& key, const ServiceConfig& config) {
  std::vector<std::string> services;
  std::vector<std::string> groups;
  for (const std::string& dependency : config.dependencies) {
    if (!dependency.empty() && dependency.front() == SC_GROUP_IDENTIFIER)
      groups.push_back(dependency.substr(1));
    else
      services.push_back(dependency);
  }
  LONG rc = key.SetDword("Type", config.type);
  if (rc == ERROR_SUCCESS)
    rc = key.SetDword("Start", config.start_type);
  if (rc == ERROR_SUCCESS)
    rc = key.SetDword("ErrorControl", config.error_control);
  if (rc == ERROR_SUCCESS)
    rc = key.SetString("ImagePath", config.image_path, REG_EXPAND_SZ);
  if (rc == ERROR_SUCCESS)
    rc = key.SetString("DisplayName",
                       config.display_name.empty() ? config.name : config.display_name);
  // CheckSettings accepts only spellings of the local system account, so the one canonical name is
  // stored for all of them.
  if (rc == ERROR_SUCCESS)
    rc = key.SetString("ObjectName", "LocalSystem");
  // An empty list removes the value, so clearing a setting leaves no stale data. A value that was
  // never there counts as removed. The lambda shares rc with the code above and does nothing after
  // a failure.
  auto set_or_remove_multi = [&](std::string_view name, const std::vector<std::string>& items) {
    if (rc != ERROR_SUCCESS)
      return;
    if (items.empty()) {
      LONG removed = key.DeleteValue(name);
      rc = removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
    } else {
      rc = key.SetValue(name, REG_MULTI_SZ, MultiString(items));
    }
  };
  auto set_or_remove_text = [&](std::string_view name, const std::string& text) {
    if (rc != ERROR_SUCCESS)
      return;
    if (text.empty()) {
      LONG removed = key.DeleteValue(name);
      rc = removed == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : removed;
    } else {
      rc = key.SetString(name, text);
    }
  };
  set_or_remove_multi("DependOnService", services);
  set_or_remove_multi("DependOnGroup", groups);
  set_or_remove_text("Group", config.load_order_group);
  set_or_remove_text("Description", config.description);
  return static_cast<DWORD>(rc);
}

void RemoveService(const Key& services, const std::string& spelling) {
  services.DeleteTree(spelling);
  // The error_code overloads keep remove from throwing; a service that never ran may have neither
  // file.
  std::error_code ec;
  std::filesystem::remove(detail::FilesOf(spelling).status, ec);
  std::filesystem::remove(detail::FilesOf(spelling).log, ec);
}

// The database held for a change: the lock is released after the key is closed.
struct DatabaseChange {
  // Members are destroyed in reverse order, so the lock must stay declared before the key.
  std::optional<detail::FileLock> lock;
  Key services;
};

// Only the machine's owner changes the database, and only one change runs at a time.
DWORD BeginChange(DatabaseChange& change) {
  if (!CallerOwnsMachine())
    return ERROR_ACCESS_DENIED;
  // If a later step fails, the caller's DatabaseChange still owns the lock and frees it on return.
  change.lock = detail::FileLock::Acquire(detail::DatabaseLockPath(), kLockWaitMs);
  if (!change.lock)
    return ERROR_SERVICE_DATABASE_LOCKED;
  return static_cast<DWORD>(OpenServices(true, change.services));
}

}  // namespace

DWORD CheckServiceName(std::string_view name) {
  // The empty test must come first, since front() needs a character. Space and dot are legal later
  // in a name but not at its start: "a.b" passes, ".a" does not.
  if (name.empty() || name.size() > kMaxNameLength || name.front() == ' ' || name.front() == '.')
    return ERROR_INVALID_NAME;
  return std::all_of(name.begin(), name.end(), NameCharacterAllowed) ? ERROR_SUCCESS
                                                                     : ERROR_INVALID_NAME;
}

DWORD ServiceDatabase::Create(const ServiceConfig& config) {
  if (DWORD rc = CheckServiceName(config.name); rc != ERROR_SUCCESS)
    return rc;
  if (DWORD rc = CheckSettings(config); rc != ERROR_SUCCESS)
    return rc;
  DatabaseChange database;
  if (DWORD rc = BeginChange(database); rc != ERROR_SUCCESS)
    return rc;
  const Key& services = database.services;
  std::string spelling;
  Key existing;
  // A service marked for deletion still occupies its name until its key is removed, and the caller
  // is told which case applies.
  if (FindService(services, config.name, spelling, KEY_READ, existing) == ERROR_SUCCESS)
    return DwordValue(existing, "DeleteFlag", 0) ? ERROR_SERVICE_MARKED_FOR_DELETE
                                                 : ERROR_SERVICE_EXISTS;
  if (DependsOnItself(services, config.name, config.dependencies))
    return ERROR_CIRCULAR_DEPENDENCY;
  Key key;
  if (LONG rc = services.Create(config.name, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS)
    return static_cast<DWORD>(rc);
  // A key left by others under that name (a service's data without the service) keeps its
  // sub-keys; a stale delete mark does not survive.
  key.DeleteValue("DeleteFlag");
  // Clears the status file of an earlier service of this name, so the new one does not start out
  // with its state.
  std::error_code ec;
  std::filesystem::remove(detail::FilesOf(config.name).status, ec);
  return WriteConfig(key, config);
}

// Takes no lock, and ReleaseService depends on that, as it calls this while holding the database
// lock. A service marked for deletion is still returned, with marked_for_delete set.
DWORD ServiceDatabase::Read(std::string_view name, ServiceConfig& out) {
  if (DWORD rc = CheckServiceName(name); rc != ERROR_SUCCESS)
    return rc;
  Key services;
  if (LONG rc = OpenServices(false, services); rc != ERROR_SUCCESS)
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : static_cast<DWORD>(rc);
  std::string spelling;
  Key key;
  if (DWORD rc = FindService(services, name, spelling, KEY_READ, key); rc != ERROR_SUCCESS)
    return rc;
  ReadConfig(key, spelling, out);
  return ERROR_SUCCESS;
}

DWORD ServiceDatabase::ChangeConfig(std::string_view name, const ConfigChange& change) {
  if (DWORD rc = CheckServiceName(name); rc != ERROR_SUCCESS)
    return rc;
  DatabaseChange database;
  if (DWORD rc = BeginChange(database); rc != ERROR_SUCCESS)
    return rc;
  const Key& services = database.services;
  std::string spelling;
  Key key;
  if (DWORD rc = FindService(services, name, spelling, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS)
    return rc;
  ServiceConfig config;
  ReadConfig(key, spelling, config);
  if (config.marked_for_delete)
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  // Fields not set in the change keep their stored value. A field set to empty clears it: group
  // and description are removed, and the display name falls back to the service name.
  if (change.type)
    config.type = *change.type;
  if (change.start_type)
    config.start_type = *change.start_type;
  if (change.error_control)
    config.error_control = *change.error_control;
  if (change.image_path)
    config.image_path = *change.image_path;
  if (change.load_order_group)
    config.load_order_group = *change.load_order_group;
  if (change.dependencies)
    config.dependencies = *change.dependencies;
  if (change.account)
    config.account = *change.account;
  if (change.display_name)
    config.display_name = *change.display_name;
  if (change.description)
    config.description = *change.description;
  // The merged result is checked, so a stored setting that fails the rules blocks even an
  // unrelated change.
  if (DWORD rc = CheckSettings(config); rc != ERROR_SUCCESS)
    return rc;
  if (change.dependencies && DependsOnItself(services, spelling, config.dependencies))
    return ERROR_CIRCULAR_DEPENDENCY;
  return WriteConfig(key, config);
}

DWORD ServiceDatabase::Delete(std::string_view name) {
  if (DWORD rc = CheckServiceName(name); rc != ERROR_SUCCESS)
    return rc;
  DatabaseChange database;
  if (DWORD rc = BeginChange(database); rc != ERROR_SUCCESS)
    return rc;
  const Key& services = database.services;
  std::string spelling;
  Key key;
  if (DWORD rc = FindService(services, name, spelling, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS)
    return rc;
  if (DwordValue(key, "DeleteFlag", 0))
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  // A supervisor holding the service removes it as it ends (see ReleaseService).
  if (LONG rc = key.SetDword("DeleteFlag", 1); rc != ERROR_SUCCESS)
    return static_cast<DWORD>(rc);
  // Must not wait: a supervisor in ReleaseService holds this lock while it waits for the database
  // lock held here, and each would block the other. If the lock is taken, the mark alone remains
  // and success is still returned.
  if (std::optional<detail::FileLock> idle =
          detail::FileLock::TryAcquire(detail::FilesOf(spelling).lock)) {
    RemoveService(services, spelling);
  }
  return ERROR_SUCCESS;
}

// Yields stored spellings that pass CheckServiceName, so each can be handed to Read. Services
// marked for deletion are included, and a database that does not exist yet gives an empty list.
DWORD ServiceDatabase::List(std::vector<std::string>& names) {
  names.clear();
  Key services;
  if (LONG rc = OpenServices(false, services); rc != ERROR_SUCCESS)
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
  std::vector<std::string> keys;
  if (LONG rc = services.SubKeyNames(keys); rc != ERROR_SUCCESS)
    return static_cast<DWORD>(rc);
  for (const std::string& name : keys) {
    Key key;
    if (CheckServiceName(name) == ERROR_SUCCESS &&
        services.Open(name, KEY_READ, key) == ERROR_SUCCESS && IsService(key))
      names.push_back(name);
  }
  return ERROR_SUCCESS;
}

Timeouts ReadTimeouts() {
  constexpr DWORD kLeast = 100;
  constexpr DWORD kMost = 600000;
  Timeouts timeouts;
  Key root;
  Key control;
  if (Key::OpenRoot(Root::LocalMachine, root) != ERROR_SUCCESS ||
      root.Open(detail::kControlPath, KEY_READ, control) != ERROR_SUCCESS)
    return timeouts;
  // Accepts a DWORD or decimal text. At most nine digits are allowed, so stoul cannot overflow or
  // throw. "20000" gives 20000, "50" is raised to 100, and "5 s" leaves the default.
  auto read = [&](std::string_view name, DWORD& into) {
    DWORD number = 0;
    std::string text;
    if (control.GetDword(name, number) == ERROR_SUCCESS) {
      into = number;
    } else if (control.GetString(name, text) == ERROR_SUCCESS && !text.empty() &&
               text.size() < 10 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      into = static_cast<DWORD>(std::stoul(text));
    }
    into = std::clamp(into, kLeast, kMost);
  };
  read("ServicesPipeTimeout", timeouts.start_ms);
  read("WaitToKillServiceTimeout", timeouts.stop_ms);
  return timeouts;
}

namespace detail {

void ReleaseService(std::string_view name, std::optional<FileLock>& service_lock) {
  std::optional<FileLock> database = FileLock::Acquire(DatabaseLockPath(), kLockWaitMs);
  ServiceConfig config;
  Key services;
  // Read fills config.name with the stored spelling, which RemoveService needs. If the database
  // lock was not obtained, nothing is removed and the mark stays.
  if (database && ServiceDatabase::Read(name, config) == ERROR_SUCCESS &&
      config.marked_for_delete && OpenServices(true, services) == ERROR_SUCCESS)
    RemoveService(services, config.name);
  // Released while the database lock is still held. Otherwise a Delete could slip in after the
  // check above, find this lock taken, and leave a marked service that nobody removes.
  service_lock.reset();
}

}  // namespace detail
}  // namespace platform::scm
