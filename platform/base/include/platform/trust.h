// Who may act on a machine root beside root and its owner, and which files a privileged process
// may take as its own: the admin group, and files only a trusted user can change.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace platform {

// The group whose members run suites and control the services: WENDREL_ADMIN_GROUP, else
// "wendrel".
std::string AdminGroupName();

// True when the user `uid` (primary group `gid`) belongs to the admin group, by its primary
// group or the group database; false when there is no such group.
bool InAdminGroup(uid_t uid, gid_t gid);

// True when `file` is a regular file that nobody but root and `trusted` can change: the file
// and every folder on its resolved path belong to one of them and are not writable by group or
// others. A folder with the sticky bit that belongs to root (/tmp) counts as safe, since no one
// may replace what another user keeps there.
bool WritableOnlyBy(const std::filesystem::path& file, uid_t trusted);

}  // namespace platform
