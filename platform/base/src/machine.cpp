// The machine root, its standard folders, and root's check of who made it.
#include "platform/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/private_files.h"

namespace platform {
namespace {

// What root is given for a machine root it refuses: nothing can be made below it.
constexpr const char* kRefusedRoot = "/proc/wendrel-refused-machine-root";

std::filesystem::path EnsureDir(std::filesystem::path dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::string OwnerText(const std::filesystem::path& folder, const struct stat& st,
                      const char* what) {
  if (st.st_uid != 0)
    return std::string(what) + folder.string() + " belongs to uid " + std::to_string(st.st_uid) +
           ": root uses only a machine root and folders that root owns";
  return std::string(what) + folder.string() + " may be written by others (mode " +
         [&] {
           char mode[8];
           std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
           return std::string(mode);
         }() +
         "): root uses only a machine root that nobody else can change";
}

// The check itself: the machine root belongs to root and nobody else may write it; every folder
// above it belongs to root and is closed to others' writes, or is root's sticky folder (/tmp),
// where nobody may move away what another user keeps.
std::string CheckForRoot(const std::filesystem::path& configured) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(configured, ec);
  if (ec)
    return {};  // not there yet: root makes it
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0)
    return {};
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return OwnerText(real == configured ? real : configured, st, "the machine root ");
  for (std::filesystem::path folder = real.parent_path();; folder = folder.parent_path()) {
    if (::stat(folder.c_str(), &st) != 0)
      return "the folder " + folder.string() + " above the machine root cannot be checked";
    bool sound = st.st_uid == 0 && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 ||
                                    (st.st_mode & S_ISVTX) != 0);
    if (!sound)
      return OwnerText(folder, st, "the folder above the machine root ");
    if (folder == folder.root_path() || folder.empty())
      return {};
  }
}

// Root's verdict on the configured machine root, kept while the folder stays the same one.
struct Verdict {
  std::mutex mutex;
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  mode_t mode = 0;
  bool known = false;
  std::string refusal;
  std::string told;  // the refusal last said on standard error
};

Verdict& RootVerdict() {
  static Verdict* verdict = new Verdict;  // asked during exit too
  return *verdict;
}

std::string RefusalForRoot(const std::filesystem::path& configured, bool tell) {
  Verdict& v = RootVerdict();
  struct stat st {};
  bool present = ::stat(configured.c_str(), &st) == 0;
  std::lock_guard lock(v.mutex);
  if (!v.known || v.path != configured.native() || !present || st.st_dev != v.dev ||
      st.st_ino != v.ino || st.st_uid != v.uid || st.st_mode != v.mode) {
    v.refusal = present ? CheckForRoot(configured) : std::string();
    v.known = present;
    v.path = configured.native();
    v.dev = st.st_dev;
    v.ino = st.st_ino;
    v.uid = st.st_uid;
    v.mode = st.st_mode;
  }
  if (tell && !v.refusal.empty() && v.told != v.refusal) {
    TellRefusal(v.refusal);
    v.told = v.refusal;
  }
  return v.refusal;
}

// `folder` of the machine root, made when missing. Root never uses one that it, or a folder
// between it and the machine root, belongs to someone else: it gets a folder that cannot exist
// in its place (so nothing is read from or made in the user's), and the refusal is said once.
std::filesystem::path UsableFolder(const std::filesystem::path& folder) {
  if (::geteuid() == 0) {
    if (std::string why = MachineFolderRefusal(folder); !why.empty()) {
      TellRefusal(why);
      return std::filesystem::path(kRefusedRoot) / folder.lexically_relative(MachineRoot());
    }
  }
  return EnsureDir(folder);
}

}  // namespace

void TellRefusal(const std::string& why) {
  static std::mutex* mutex = new std::mutex;  // asked during exit too
  static std::set<std::string>* told = new std::set<std::string>;
  std::lock_guard lock(*mutex);
  if (told->insert(why).second)
    std::fprintf(stderr, "wendrel: refused: %s\n", why.c_str());
}

std::filesystem::path ConfiguredMachineRoot() {
  const char* root = std::getenv("WENDREL_MACHINE");
  if (root != nullptr && *root != '\0')
    return std::filesystem::path(root);
  // A test (or what it started) without a root of its own must not touch the machine's state:
  // it gets a folder that nobody can create, so every use of it fails.
  const char* testing = std::getenv("WENDREL_TESTING");
  if (testing != nullptr && *testing != '\0')
    return std::filesystem::path("/proc/wendrel-no-machine-root");
  return std::filesystem::path("/var/lib/wendrel");
}

std::string MachineRootRefusal() {
  if (::geteuid() != 0)
    return {};
  return RefusalForRoot(ConfiguredMachineRoot(), false);
}

std::filesystem::path MachineRoot() {
  std::filesystem::path configured = ConfiguredMachineRoot();
  if (::geteuid() != 0 || RefusalForRoot(configured, true).empty())
    return configured;
  return std::filesystem::path(kRefusedRoot);
}

std::filesystem::path MachinePath(std::string_view relative) {
  std::filesystem::path path = MachineRoot() / std::filesystem::path(relative);
  return UsableFolder(path.parent_path()) / path.filename();
}

std::filesystem::path MachineFolder(std::string_view relative) {
  return UsableFolder(MachineRoot() / std::filesystem::path(relative));
}

std::filesystem::path MachineRunDir() {
  return UsableFolder(MachineRoot() / "run");
}

std::filesystem::path MachineWindowsDir() {
  return UsableFolder(MachineRoot() / "Windows");
}

bool CallerOwnsMachine() {
  if (geteuid() == 0)
    return true;
  struct stat st {};
  std::filesystem::path root = EnsureDir(MachineRoot());
  return ::stat(root.c_str(), &st) == 0 && st.st_uid == geteuid();
}

}  // namespace platform
