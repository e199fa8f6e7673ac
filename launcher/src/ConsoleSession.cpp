// logind's active console session and the display environment of a program started in it.
#include "launcher/ConsoleSession.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace hopvex {
namespace {

struct FreeDeleter {
  void operator()(char* text) const { std::free(text); }
};
using OwnedText = std::unique_ptr<char, FreeDeleter>;

std::optional<DWORD> NumericSessionId(std::string_view name) {
  DWORD id = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end != name.data() + name.size() || name.empty())
    return std::nullopt;
  return id;
}

std::filesystem::path HomeOf(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr)
    return {};
  return found->pw_dir;
}

std::string FirstWaylandSocket(const std::filesystem::path& runtime_dir) {
  std::error_code error;
  std::string first;
  for (const auto& entry : std::filesystem::directory_iterator(runtime_dir, error)) {
    std::string name = entry.path().filename().string();
    if (name.rfind("wayland-", 0) == 0 && name.find('.') == std::string::npos &&
        entry.is_socket(error) && (first.empty() || name < first))
      first = name;
  }
  return first;
}

}  // namespace

std::optional<ConsoleSession> LogindSessionSource::ActiveConsoleSession() {
  char* raw_session = nullptr;
  uid_t uid = 0;
  if (sd_seat_get_active("seat0", &raw_session, &uid) < 0 || raw_session == nullptr)
    return std::nullopt;
  OwnedText session_name(raw_session);
  std::optional<DWORD> id = NumericSessionId(session_name.get());
  if (!id)
    return std::nullopt;

  ConsoleSession session;
  session.id = *id;
  std::error_code error;
  std::filesystem::path runtime_dir = "/run/user/" + std::to_string(uid);
  bool has_runtime_dir = std::filesystem::is_directory(runtime_dir, error);
  if (has_runtime_dir)
    session.environment.push_back("XDG_RUNTIME_DIR=" + runtime_dir.string());

  char* raw_type = nullptr;
  OwnedText type(sd_session_get_type(session_name.get(), &raw_type) >= 0 ? raw_type : nullptr);
  char* raw_display = nullptr;
  OwnedText display(sd_session_get_display(session_name.get(), &raw_display) >= 0 ? raw_display
                                                                                  : nullptr);
  if (type && std::string_view(type.get()) == "wayland" && has_runtime_dir) {
    std::string socket = FirstWaylandSocket(runtime_dir);
    if (!socket.empty())
      session.environment.push_back("WAYLAND_DISPLAY=" + socket);
  }
  if (display && *display.get() != '\0')
    session.environment.push_back(std::string("DISPLAY=") + display.get());

  std::vector<std::filesystem::path> authorities = {runtime_dir / "gdm" / "Xauthority"};
  if (std::filesystem::path home = HomeOf(uid); !home.empty())
    authorities.push_back(home / ".Xauthority");
  for (const std::filesystem::path& candidate : authorities) {
    if (std::filesystem::is_regular_file(candidate, error)) {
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
