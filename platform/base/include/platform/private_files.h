// Folders and lock files of the machine's run tree that no other local user can take over: a
// folder that someone else may write, or a lock file that someone else may open, would let any
// local user block or impersonate the machine's own servers.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "platform/owned_fd.h"

namespace platform {

// The owner of the machine root (root for a system install); -1 when it cannot be read.
uid_t MachineOwner();

// Root and the machine root's owner: whose servers and lock files the machine's own folders hold.
// Root itself trusts only root: a machine root that another user made first (under /tmp, say)
// would let that user steer root through what they keep in it.
bool TrustedOwner(uid_t uid);

// Why this process must not use the machine root, or `folder` below it: it, or a folder between
// it and the machine root, belongs to someone TrustedOwner refuses. The text names the folder and
// its owner. Empty when it may (folders that do not exist yet are made by the caller).
std::string MachineFolderRefusal(const std::filesystem::path& folder);

// Says a refusal on standard error as every component says it, "wendrel: refused: <why>", once
// per text in this process: a command that asks again and again is told once.
void TellRefusal(const std::string& why);

// Makes `dir` with `mode` when it is missing (its parent must exist) and checks it: a folder,
// not a link, owned by a trusted owner (by `owner` when one is given) and writable by nobody
// else. A folder of the caller's own with a looser mode is put right. False with errno set
// otherwise (EPERM for a folder that belongs to someone else or that others may write).
bool EnsurePrivateDir(const std::filesystem::path& dir, mode_t mode, uid_t owner = uid_t(-1));

// Opens, creating it when missing, a lock file that only its owner can open: 0600, owned by
// the caller, a regular file reached without following a link. A file there that is not so (left
// by an older layout, or put there by someone else) is replaced by a new one. An invalid
// descriptor with errno set when that cannot be done.
OwnedFd OpenOwnerLock(const std::filesystem::path& file);

// Makes the SQLite database `file` (when missing, 0600) and the side files SQLite keeps beside
// it (-wal, -shm, -journal) open only to their owner: anyone who can open a side file can hold
// a lock in it that blocks every writer. Files of the caller's own with a looser mode are
// tightened; nothing is opened in a way that could drop this process's locks on them. False
// with errno set when the database cannot be made.
bool MakeOwnerOnlyDatabase(const std::filesystem::path& file);

}  // namespace platform
