// The admin group and the trust test for files a privileged process runs or reads.
#include "platform/trust.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace platform {
namespace {

bool SafeEntry(const struct stat& st, uid_t trusted, bool is_file) {
  if (st.st_uid != 0 && st.st_uid != trusted)
    return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0)
    return true;
  return !is_file && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

}  // namespace

std::string AdminGroupName() {
  const char* name = std::getenv("WENDREL_ADMIN_GROUP");
  return name != nullptr && *name != '\0' ? std::string(name) : std::string("wendrel");
}

bool InAdminGroup(uid_t uid, gid_t gid) {
  std::string name = AdminGroupName();
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
    return false;
  const gid_t admin = found->gr_gid;
  if (gid == admin)
    return true;
  std::vector<char> user_buffer(16384);
  passwd pw{};
  passwd* user = nullptr;
  if (::getpwuid_r(uid, &pw, user_buffer.data(), user_buffer.size(), &user) != 0 || !user)
    return false;
  int count = 64;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0)
      return false;
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::find(groups.begin(), groups.end(), admin) != groups.end();
}

bool WritableOnlyBy(const std::filesystem::path& file, uid_t trusted) {
  std::error_code ec;
  std::filesystem::path resolved = std::filesystem::canonical(file, ec);
  if (ec)
    return false;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !SafeEntry(st, trusted, true))
    return false;
  for (std::filesystem::path folder = resolved.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0 || !SafeEntry(st, trusted, false))
      return false;
    if (folder == folder.root_path() || folder.empty())
      return true;
  }
}

}  // namespace platform
