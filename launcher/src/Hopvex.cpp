// The launch steps: enable the trust privilege, move a primary duplicate of our token into the
// console session and start the command line with it.
#include "launcher/Hopvex.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/cmdline.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/session.h"
#include "platform/text.h"
#include "platform/token.h"
#include "trace/CCVeskTrace.h"

extern char** environ;

namespace hopvex {
namespace {

constexpr WORD kShowHide = 0;
constexpr DWORD kOwnTokenAccess = TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY |
                                  TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_DEFAULT |
                                  TOKEN_ADJUST_SESSIONID;
constexpr DWORD kNoSuchLogonSession = 1312;

std::vector<std::string> OwnEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
    entries.emplace_back(*entry);
  return entries;
}

// "NAME=value\0...\0\0" in wide text, for CREATE_UNICODE_ENVIRONMENT.
std::wstring EnvironmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& entry : entries) {
    block += platform::Utf8ToWide(entry);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace

BOOL EnablePrivilege(const char* privilege, bool enable) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw))
    return FALSE;
  CCHandle token(raw);
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  if (!LookupPrivilegeValueA(nullptr, privilege, &privileges.Privileges[0].Luid))
    return FALSE;
  privileges.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
  return AdjustTokenPrivileges(token.Get(), FALSE, &privileges, 0, nullptr, nullptr);
}

CCHandle LaunchProcessInSession(HANDLE token, const std::wstring& command_line,
                                const std::optional<ConsoleSession>& session, bool hidden) {
  std::wstring desktop = L"winsta0\\default";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.lpDesktop = desktop.data();
  // The program leads a session of its own, away from the caller's terminal.
  DWORD creation_flags = NORMAL_PRIORITY_CLASS | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT;
  if (hidden) {
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = kShowHide;
    creation_flags |= CREATE_NO_WINDOW;
  }

  EnablePrivilege("SeTcbPrivilege", true);
  DWORD session_id = session ? session->id : 0;
  BOOL session_set =
      session ? SetTokenInformation(token, TokenSessionId, &session_id, sizeof session_id) : FALSE;
  if (!session_set) {
    DWORD error = session ? GetLastError() : kNoSuchLogonSession;
    gg_trace.Trace(1, "LaunchProcessInSession", "Internal", "SetTokenInformation failed", "0x%08x",
                   static_cast<unsigned>(error));
    EnablePrivilege("SeTcbPrivilege", false);
    return CCHandle();
  }
  EnablePrivilege("SeTcbPrivilege", false);

  std::wstring environment = EnvironmentBlock(SessionEnvironment(OwnEnvironment(), *session));
  std::wstring writable_command_line = command_line;
  PROCESS_INFORMATION process{};
  if (!CreateProcessAsUserW(token, nullptr, writable_command_line.data(), nullptr, nullptr, FALSE,
                            creation_flags, environment.data(), nullptr, &startup, &process)) {
    gg_trace.Trace(1, "LaunchProcessInSession", "Internal", "CreateProcessAsUserW failed", "0x%08x",
                   static_cast<unsigned>(GetLastError()));
    return CCHandle();
  }
  CloseHandle(process.hThread);
  return CCHandle(process.hProcess);
}

LaunchResult RunLauncher(const std::wstring& command_line, SessionSource& sessions) {
  LaunchResult result;
  if (command_line.empty()) {
    result.exit_code = kExitNoCommandLine;
    return result;
  }
  std::optional<ConsoleSession> session = sessions.ActiveConsoleSession();

  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), kOwnTokenAccess, &raw)) {
    result.exit_code = kExitTokenFailed;
    return result;
  }
  CCHandle own_token(raw);
  HANDLE raw_duplicate = nullptr;
  if (!DuplicateTokenEx(own_token.Get(), MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                        TokenPrimary, &raw_duplicate)) {
    gg_trace.Trace(1, "WinMain", "Internal", "DuplicateTokenEx failed", "0x%08x",
                   static_cast<unsigned>(GetLastError()));
    result.exit_code = kExitTokenFailed;
    return result;
  }
  CCHandle duplicate(raw_duplicate);

  result.process = LaunchProcessInSession(duplicate.Get(), command_line, session, false);
  if (result.process)
    result.exit_code = kExitStarted;
  else
    result.exit_code = session ? kExitNotStarted : kExitNoSession;
  return result;
}

int HopvexMain(int argc, char** argv) {
  gg_trace.Enable_By_RegKey("Hopvex.exe", TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY);
  std::vector<std::string> target(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string command_line = platform::JoinCommandLine(target);
  std::vector<std::string> own(argv, argv + argc);
  gg_trace.Trace(3, "WinMain", "Enter", "",
                 "hInstance 0x%0x, hPrevInstance: 0x%0x, lpCmdLine: %s, nCmdShow: %d, %s", 0u, 0u,
                 command_line.c_str(), 1, platform::JoinCommandLine(own).c_str());
  LogindSessionSource sessions;
  return RunLauncher(platform::Utf8ToWide(command_line), sessions).exit_code;
}

}  // namespace hopvex
