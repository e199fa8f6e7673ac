// Hiding and restoring the history file of the server management software.
#include "runwarden/HistoryFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/registry.h"
#include "trace/CCVeskTrace.h"

namespace runwarden {
namespace {

// Moves a history file, whose place comes from the registry, out of the way and back by renaming
// it. Hide and Restore each work out the path through BuildPath, and the hidden copy on disk is
// what tells Restore that there is something to bring back. That copy takes precedence over the
// live file: Hide does not overwrite it, and Restore deletes the live file in its favour.
constexpr const char* kUuidKey =
    "SYSTEM\\CurrentControlSet\\Control\\UUID\\C3681B60-0D26-11D3-8319-00A0C9B61E25";
// Retries come after the first attempt, so a call makes at most six attempts with five pauses, 500
// ms in all.
constexpr int kRetries = 5;
constexpr DWORD kRetryPauseMs = 100;

std::optional<std::string> ReadString(const std::string& key_path, const char* value) {
  platform::registry::Key machine, key;
  if (platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine) !=
          ERROR_SUCCESS ||
      machine.Open(key_path, KEY_READ, key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::string text;
  // An empty value counts as a missing one, so callers need to test only the optional.
  if (key.GetString(value, text) != ERROR_SUCCESS || text.empty())
    return std::nullopt;
  return text;
}

// The name is appended to the folder and must stay one path component: "hist.dat" passes, "a/b"
// and ".." do not.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos && name.find('\0') == std::string::npos;
}

// Uses lstat, so a symbolic link does not count even when it points to a regular file.
bool IsRegularFile(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

HistoryFile::HistoryFile(std::function<void(DWORD)> sleep) : sleep_(std::move(sleep)) {}

std::optional<std::filesystem::path> HistoryFile::BuildPath() {
  std::optional<std::string> product = ReadString(kUuidKey, "Keelwatch");
  if (!product)
    return std::nullopt;
  std::optional<std::string> folder = ReadString(*product + "\\Setup", "DataRoot");
  std::optional<std::string> name = ReadString(*product + "\\DATA", "FileMeHist");
  if (!folder || !name)
    return std::nullopt;
  // The registry holds a Windows style path; "\data\store" becomes "/data/store" before it is
  // taken apart.
  for (char& c : *folder) {
    if (c == '\\')
      c = '/';
  }
  std::filesystem::path root(*folder);
  bool sound = root.is_absolute() && IsPlainName(*name);
  for (const std::filesystem::path& part : root) {
    if (part == "..")
      sound = false;
  }
  if (!sound) {
    gg_trace.Trace(2, "CRunwardenModule::buildStupidFilePath", "Internal",
                   "history file path refused: ", "%s / %s", folder->c_str(), name->c_str());
    return std::nullopt;
  }
  return root / *name;
}

// Appends to the whole name instead of replacing the extension: "hist.dat" becomes "hist.dat.tmp",
// in the same folder.
std::filesystem::path HistoryFile::HiddenPath(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".tmp");
}

bool HistoryFile::Delete(const std::filesystem::path& file) {
  for (int attempt = 0;; ++attempt) {
    // A file that is already gone is what the caller wanted.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT)
      return true;
    // Waiting does not cure a missing permission, so these errors end the loop at once.
    if (errno == EACCES || errno == EPERM || attempt == kRetries)
      return false;
    sleep_(kRetryPauseMs);
  }
}

bool HistoryFile::Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (int attempt = 0;; ++attempt) {
    // Never over an existing file: that would be history lost.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
      return true;
    if (errno == ENOENT || errno == EEXIST || errno == EACCES || errno == EPERM ||
        attempt == kRetries) {
      return false;
    }
    sleep_(kRetryPauseMs);
  }
}

bool HistoryFile::Hide() {
  std::optional<std::filesystem::path> file = BuildPath();
  if (!file)
    return false;
  std::filesystem::path hidden = HiddenPath(*file);
  if (::access(hidden.c_str(), F_OK) == 0) {
    gg_trace.Trace(3, "CRunwardenModule::HideHistoryFile", "Internal",
                   "hidden copy left from before is kept", "");
    return true;
  }
  if (!IsRegularFile(*file))
    return false;
  return Rename(*file, hidden);
}

bool HistoryFile::Restore() {
  std::optional<std::filesystem::path> file = BuildPath();
  // Without a path there is nothing to bring back, which counts as success here but as failure in
  // Hide.
  if (!file)
    return true;
  std::filesystem::path hidden = HiddenPath(*file);
  // No hidden copy means nothing to do and gives true; something there that is not a regular file
  // gives false.
  if (!IsRegularFile(hidden))
    return ::access(hidden.c_str(), F_OK) != 0;
  // Proves that the hidden copy can be opened before the live file is deleted; if it cannot, the
  // live file stays.
  int fd = ::open(hidden.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return false;
  ::close(fd);
  // Rename refuses an existing target, so the live file has to go first.
  if (!Delete(*file))
    return false;
  return Rename(hidden, *file);
}

}  // namespace runwarden
