// The admin group and the trust test for files a privileged process runs or reads.
#include "platform/trust.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"

namespace platform {
namespace {

// Tests owner and mode bits of one path entry: it must belong to root or the given user and be
// closed to writes by group and others.
bool SafeEntry(const struct stat& st, uid_t trusted, bool is_file) {
  if (st.st_uid != 0 && st.st_uid != trusted)
    return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return true;
  // The exception is a root-owned sticky directory such as /tmp: others may add entries there, but
  // the sticky bit stops them from removing or renaming entries they do not own.
  return !is_file && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

constexpr const char* kDefaultAdminGroup = "wendrel";
// Upper bound on what is read into memory from the configuration file.
constexpr std::size_t kConfigurationLimit = 64 * 1024;

// A name getgrnam may be asked for: letters, digits, '_', '.', '-', not starting with '-'.
bool ValidGroupName(std::string_view name) {
  if (name.empty() || name.size() > 32 || name[0] == '-')
    return false;
  // Explicit ranges instead of isalnum, so the result does not depend on the locale.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '.' || c == '-';
  });
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

// Only a repeat of the latest message is suppressed; after a different one, the same text is
// printed again. The mutex guards the remembered text, since callers may be on different threads.
void TellOnce(const std::string& text) {
  static std::mutex mutex;
  static std::string told;
  std::lock_guard lock(mutex);
  if (told == text)
    return;
  told = text;
  std::fprintf(stderr, "wendrel: %s\n", text.c_str());
}

// Absent and untrusted are kept apart because AdminGroupName reacts differently: an absent file
// leaves the default group in force, while an untrusted one leaves no group at all.
enum class Configuration { kAbsent, kRead, kUntrusted };

// Reads the machine root's configuration file into `text`.
Configuration ReadConfiguration(std::string& text) {
  std::filesystem::path file = MachineConfigurationFile();
  // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, and O_NONBLOCK
  // keeps a FIFO in the file's place from blocking the call before its type is checked.
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid())
    return errno == ENOENT || errno == EACCES || errno == ENOTDIR ? Configuration::kAbsent
                                                                  : Configuration::kUntrusted;
  struct stat st {};
  // The checks use the open descriptor, not the path, so they apply to the same file that is read
  // below even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
      static_cast<std::size_t>(st.st_size) > kConfigurationLimit) {
    TellOnce("ignored " + file.string() +
             ": it must be a file of root's (or the machine root's owner's) that nobody else may "
             "change; no admin group is in force");
    return Configuration::kUntrusted;
  }
  text.assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  // read may return fewer bytes than asked for, so it is repeated until the size from fstat is
  // reached.
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  // Drops the zero padding left over when fewer bytes arrived than fstat announced.
  text.resize(done);
  return Configuration::kRead;
}

// The value of `name` in the configuration text; nullopt when no line sets it.
std::optional<std::string> ConfigurationValue(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // A '#' starts a comment anywhere in the line, so a value cannot contain one: "AdminGroup =
    // ops # night" yields "ops".
    if (std::size_t hash = line.find('#'); hash != std::string_view::npos)
      line = line.substr(0, hash);
    std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || Trim(line.substr(0, equals)) != name)
      continue;
    // The search goes on after a match, so the last setting wins. A line with nothing after '='
    // yields an empty string, not nullopt, which AdminGroupName then rejects as a name.
    found = std::string(Trim(line.substr(equals + 1)));
  }
  return found;
}

std::vector<gid_t> GroupsOf(uid_t uid, gid_t gid) {
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  // A user without an account entry has no listed groups, so only the gid passed in is returned.
  if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &user) != 0 || !user)
    return {gid};
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  // When the array is too small, getgrouplist fails and stores the needed number in count, which
  // sizes the second try. On success count is the number actually filled in, hence the final
  // resize.
  if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
      return {gid};
  }
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

}  // namespace

std::filesystem::path MachineConfigurationFile() {
  return MachineRoot() / "wendrel.conf";
}

// An empty result means that no admin group is in force. A valid configuration file takes
// precedence over the environment, which is consulted only when the file is absent. Nothing is
// cached, so an edited file takes effect on the next call.
std::string AdminGroupName() {
  std::string text;
  std::string name = kDefaultAdminGroup;
  switch (ReadConfiguration(text)) {
    case Configuration::kUntrusted:
      return {};
    case Configuration::kRead:
      if (std::optional<std::string> value = ConfigurationValue(text, "AdminGroup"))
        name = *value;
      break;
    case Configuration::kAbsent: {
      // Tests run many machine roots side by side, each with a group of its own.
      const char* testing = std::getenv("WENDREL_TESTING");
      const char* named = std::getenv("WENDREL_ADMIN_GROUP");
      if (testing != nullptr && *testing != '\0' && named != nullptr && *named != '\0')
        name = named;
      break;
    }
  }
  // Applied to the name whatever its source, before it reaches getgrnam_r.
  if (!ValidGroupName(name)) {
    TellOnce("the admin group \"" + name + "\" is no valid group name; none is in force");
    return {};
  }
  return name;
}

// Gives nullopt both when no name is in force and when the system has no such group, so the
// membership tests below answer false in either case.
std::optional<gid_t> AdminGroupId() {
  std::string name = AdminGroupName();
  if (name.empty())
    return std::nullopt;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return std::nullopt;
  return found->gr_gid;
}

// For callers that already hold a group list: membership is judged by that list and the primary
// gid, without looking the user up.
bool InAdminGroup(gid_t gid, const std::vector<gid_t>& groups) {
  std::optional<gid_t> admin = AdminGroupId();
  return admin && (gid == *admin || std::find(groups.begin(), groups.end(), *admin) != groups.end());
}

bool InGroup(uid_t uid, gid_t gid, gid_t group) {
  // Checked first because it needs no lookup, and because GroupsOf builds its list from the
  // account's own primary group, which may differ from this gid.
  if (gid == group)
    return true;
  std::vector<gid_t> groups = GroupsOf(uid, gid);
  return std::find(groups.begin(), groups.end(), group) != groups.end();
}

bool InAdminGroup(uid_t uid, gid_t gid) {
  std::optional<gid_t> admin = AdminGroupId();
  return admin && InGroup(uid, gid, *admin);
}

bool WritableOnlyBy(const std::filesystem::path& file, uid_t trusted) {
  std::error_code ec;
  // Resolves symbolic links first, so the folders walked below are the ones that really hold the
  // file. A path that does not exist fails here.
  std::filesystem::path resolved = std::filesystem::canonical(file, ec);
  if (ec)
    return false;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !SafeEntry(st, trusted, true))
    return false;
  // Checks each folder up to and including the root, because whoever can write to a folder can
  // replace what is in it. For /usr/lib/tool these are /usr/lib, /usr and /.
  for (std::filesystem::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || !SafeEntry(st, trusted, false))
      return false;
    if (folder == folder.root_path() || folder.empty())
      return true;
  }
}

}  // namespace platform
