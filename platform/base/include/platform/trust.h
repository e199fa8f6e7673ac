// Who may act on a machine root beside root and its owner, and which files a privileged process
// may take as its own: the admin group, and files only a trusted user can change.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The machine root's configuration: "wendrel.conf" in the machine root, lines of NAME=VALUE
// ('#' starts a comment). Only a file of root's (or of the machine root's owner's) that nobody
// else may change counts; `register` writes it.
std::filesystem::path MachineConfigurationFile();

// The group whose members run suites and control the services, the same for every process of a
// machine root: "AdminGroup=" in the machine root's configuration, else "wendrel". Only a test
// program (WENDREL_TESTING set) whose machine root has no configuration file may name it with
// WENDREL_ADMIN_GROUP. Empty when the configuration cannot be trusted or names no valid group
// name: then nobody is a member.
std::string AdminGroupName();

// The admin group's id; none when it is empty or there is no such group.
std::optional<gid_t> AdminGroupId();

// True when the user `uid` (primary group `gid`) belongs to the admin group, by its primary
// group or the group database; false when there is no such group.
bool InAdminGroup(uid_t uid, gid_t gid);

// True when a caller with the primary group `gid` and the supplementary `groups` (as its
// credentials carry them) belongs to the admin group.
bool InAdminGroup(gid_t gid, const std::vector<gid_t>& groups);

// True when the user `uid` (primary group `gid`) belongs to the group `group`, by its primary
// group or the group database.
bool InGroup(uid_t uid, gid_t gid, gid_t group);

// True when `file` is a regular file that nobody but root and `trusted` can change: the file
// and every folder on its resolved path belong to one of them and are not writable by group or
// others. A folder with the sticky bit that belongs to root (/tmp) counts as safe, since no one
// may replace what another user keeps there.
bool WritableOnlyBy(const std::filesystem::path& file, uid_t trusted);

}  // namespace platform
