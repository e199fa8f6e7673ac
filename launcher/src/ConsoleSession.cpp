// logind's active console session and the display environment of a program started in it.
#include "launcher/ConsoleSession.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <string_view>
#include <system_error>

namespace hopvex {
namespace {

namespace fs = std::filesystem;

std::optional<DWORD> NumericId(std::string_view name) {
  DWORD id = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end != name.data() + name.size() || name.empty())
    return std::nullopt;
  return id;
}

// The "KEY=value" lines of a logind state file.
std::map<std::string, std::string> StateFile(const fs::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos && equals > 0)
      values.emplace(line.substr(0, equals), line.substr(equals + 1));
  }
  return values;
}

std::string ValueOf(const std::map<std::string, std::string>& values, const std::string& key) {
  auto found = values.find(key);
  return found != values.end() ? found->second : std::string();
}

fs::path HomeOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

// What `path` itself is (a link is not followed) and that it belongs to `uid`.
bool IsOwnedEntry(const fs::path& path, uid_t uid, mode_t kind) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind && info.st_uid == uid;
}

std::string FirstWaylandSocket(const fs::path& runtime_dir, uid_t uid) {
  std::error_code error;
  std::string first;
  for (const auto& entry : fs::directory_iterator(runtime_dir, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
        IsOwnedEntry(entry.path(), uid, S_IFSOCK) && (first.empty() || name < first))
      first = name;
  }
  return first;
}

}  // namespace

LogindSessionSource::LogindSessionSource(fs::path run_root, HomeLookup home)
    : run_root_(std::move(run_root)), home_(home ? std::move(home) : HomeLookup(HomeOf)) {}

std::optional<ConsoleSession> LogindSessionSource::ActiveConsoleSession() {
  const auto seat = StateFile(run_root_ / "systemd" / "seats" / "seat0");
  const std::string session_name = ValueOf(seat, "ACTIVE");
  std::optional<DWORD> id = NumericId(session_name);
  std::optional<DWORD> user = NumericId(ValueOf(seat, "ACTIVE_UID"));
  if (!id || !user)
    return std::nullopt;
  const uid_t uid = static_cast<uid_t>(*user);
  const auto state = StateFile(run_root_ / "systemd" / "sessions" / session_name);

  ConsoleSession session;
  session.id = *id;
  const fs::path runtime_dir = run_root_ / "user" / std::to_string(uid);
  const bool has_runtime_dir = IsOwnedEntry(runtime_dir, uid, S_IFDIR);
  if (has_runtime_dir)
    session.environment.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());
  if (ValueOf(state, "TYPE") == "wayland" && has_runtime_dir) {
    std::string socket = FirstWaylandSocket(runtime_dir, uid);
    if (!socket.empty())
      session.environment.push_back("WAYLAND_DISPLAY=" + socket);
  }
  if (std::string display = ValueOf(state, "DISPLAY"); !display.empty())
    session.environment.push_back("DISPLAY=" + display);

  std::vector<fs::path> authorities;
  if (has_runtime_dir)
    authorities.push_back(runtime_dir / "gdm" / "Xauthority");
  if (fs::path home = home_(uid); !home.empty())
    authorities.push_back(home / ".Xauthority");
  for (const fs::path& candidate : authorities) {
    // A link or another user's file would hand a root program what the user points it at.
    if (IsOwnedEntry(candidate, uid, S_IFREG)) {
      session.environment.push_back("XAUTHORITY=" + candidate.string());
      break;
    }
  }
  return session;
}

bool IsDisplayVariable(const std::string& entry) {
  for (std::string_view name : {"DISPLAY=", "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=", "XAUTHORITY="})
    if (entry.rfind(name, 0) == 0)
      return true;
  return false;
}

std::vector<std::string> SessionEnvironment(const std::vector<std::string>& own,
                                            const ConsoleSession& session) {
  std::vector<std::string> entries;
  for (const std::string& entry : own)
    if (!IsDisplayVariable(entry))
      entries.push_back(entry);
  entries.insert(entries.end(), session.environment.begin(), session.environment.end());
  return entries;
}

}  // namespace hopvex
