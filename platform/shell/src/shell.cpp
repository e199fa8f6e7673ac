// The open table and the launch of what it gives.
#include "platform/shell.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "platform/error.h"
#include "platform/process.h"

namespace platform::shell {

namespace {

constexpr int kSuccess = 42;
// The desktop's opener of documents and addresses.
constexpr const char* kOpener = "xdg-open";

std::string Lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Windows programs the system opens, by file name, with the Linux program that stands for
// them; an empty program means none exists and the open fails. The Windows program's parameters
// mean nothing to its counterpart, which starts without them.
struct Counterpart {
  const char* windows_name;
  const char* program;
  // The switch with which the Windows program is asked as its own server (an open with it comes
  // once to start the server and again to reach it): such an open starts the counterpart only
  // when the one an earlier open started has ended.
  const char* server_switch = nullptr;
};
constexpr Counterpart kCounterparts[] = {
    {"devmgmt.msc", ""},   // no device manager on a Linux desktop
    {"rundll32.exe", ""},  // control panel applets: display settings, screen saver
    {"helpctr", "yelp"},   // help and support centre: the desktop's help browser
    {"helppane", "yelp", "-embedding"}, {"cleanmgr", ""}, {"cleanmgr.exe", ""},
};

// Whether the parameters hold the switch as one of their words (any case).
bool HasSwitch(std::string_view parameters, std::string_view wanted) {
  const std::string text = Lower(parameters);
  const std::string word = Lower(wanted);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t start = text.find_first_not_of(" \t", at);
    if (start == std::string::npos)
      break;
    const std::size_t end = std::min(text.find_first_of(" \t", start), text.size());
    if (text.compare(start, end - start, word) == 0)
      return true;
    at = end;
  }
  return false;
}

std::string RecordLine(const Launch& launch) {
  std::string line = "open\t" + launch.program;
  for (const std::string& argument : launch.arguments)
    line += '\t' + argument;
  return line;
}

// The servers this process started, by program: a later open of the same server reaches the
// running one instead of starting another.
std::mutex g_serversLock;
std::map<std::string, Process>& Servers() {
  static std::map<std::string, Process> servers;
  return servers;
}

// In the recorder, a server counts as running once its start is in the record.
bool RecordHolds(const char* record, const std::string& line) {
  std::ifstream in(record);
  for (std::string held; std::getline(in, held);) {
    if (held == line)
      return true;
  }
  return false;
}

bool IsAddress(std::string_view file) {
  std::string lower = Lower(file.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 ||
         lower.rfind("mailto:", 0) == 0;
}

}  // namespace

std::optional<Launch> Resolve(std::string_view verb, std::string_view file,
                              std::string_view parameters, int& error) {
  // Parameters are the Windows programs' own: neither a counterpart nor the opener takes them.
  error = SE_ERR_NOASSOC;
  if (!verb.empty() && Lower(verb) != "open")
    return std::nullopt;
  if (file.empty()) {
    error = SE_ERR_FNF;
    return std::nullopt;
  }
  std::string name = Lower(std::filesystem::path(std::string(file)).filename().string());
  for (const Counterpart& c : kCounterparts) {
    if (name == c.windows_name) {
      if (*c.program == '\0')
        return std::nullopt;
      return Launch{c.program, {},
                    c.server_switch != nullptr && HasSwitch(parameters, c.server_switch)};
    }
  }
  if (IsAddress(file))
    return Launch{kOpener, {std::string(file)}};
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::path(std::string(file)), ec)) {
    error = SE_ERR_FNF;
    return std::nullopt;
  }
  // A document: its parameters mean nothing to the opener.
  return Launch{kOpener, {std::filesystem::absolute(std::string(file), ec).string()}};
}

Started Start(std::string_view verb, std::string_view file, std::string_view parameters) {
  int error = 0;
  std::optional<Launch> launch = Resolve(verb, file, parameters, error);
  if (!launch)
    return {error, std::nullopt};
  // One server at a time: its second open (the Windows program's call to the server it has
  // just started) reaches the running one and opens no second window.
  std::unique_lock<std::mutex> servers(g_serversLock, std::defer_lock);
  if (launch->server) {
    servers.lock();
    auto running = Servers().find(launch->program);
    if (running != Servers().end() && !running->second.HasEnded())
      return {kSuccess, std::nullopt};
  }
  if (const char* record = std::getenv("WENDREL_SHELL_RECORD"); record != nullptr && *record) {
    const std::string line = RecordLine(*launch);
    if (launch->server && RecordHolds(record, line))
      return {kSuccess, std::nullopt};
    std::ofstream out(record, std::ios::app);
    out << line << '\n';
    return {out ? kSuccess : SE_ERR_ACCESSDENIED, std::nullopt};
  }
  std::optional<std::filesystem::path> program = ResolveProgram(launch->program, true);
  if (!program)
    return {SE_ERR_NOASSOC, std::nullopt};
  SpawnOptions options;
  options.program = *program;
  options.argv.push_back(launch->program);
  options.argv.insert(options.argv.end(), launch->arguments.begin(), launch->arguments.end());
  options.std_input = ChildStream::Null();
  options.new_session = true;
  std::optional<Process> started = Spawn(options);
  if (!started)
    return {SE_ERR_FNF, std::nullopt};
  if (launch->server)
    Servers()[launch->program] = *started;
  // Only the desktop's opener answers by its end; the table's programs are the target's own, and
  // a help browser runs until its user closes it.
  const bool opener = launch->program == kOpener;
  return {kSuccess, opener ? started : std::nullopt};
}

int OpenerAnswer(Process& opener) {
  // A target without a program for it (no PDF viewer, no browser) shows as a failed exit of
  // the opener, not as a failed start.
  if (opener.HasEnded()) {
    std::optional<DWORD> code = opener.ExitCode();
    if (!code || *code != 0)
      return SE_ERR_NOASSOC;
  }
  return kSuccess;
}

int Open(std::string_view verb, std::string_view file, std::string_view parameters) {
  Started started = Start(verb, file, parameters);
  if (started.opener && started.opener->Wait(kOpenerAnswerMilliseconds))
    return OpenerAnswer(*started.opener);
  return started.result;
}

}  // namespace platform::shell

HINSTANCE ShellExecuteA(void*, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR, int) {
  int result =
      platform::shell::Open(verb ? verb : "", file ? file : "", parameters ? parameters : "");
  if (result <= 32)
    SetLastError(result == SE_ERR_NOASSOC ? ERROR_NO_ASSOCIATION : static_cast<DWORD>(result));
  return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(result));
}
