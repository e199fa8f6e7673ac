// The shell's "open": documents and web addresses go to the desktop's opener (xdg-open); the
// Windows programs the system names (device manager, display settings, help centre, disk
// clean-up) map through a compiled-in table to a Linux counterpart (the help centre: the
// desktop's help browser, yelp), or to none, which fails as a missing association does. Nothing runs through a shell. With WENDREL_SHELL_RECORD set to a
// file, each launch is appended to it as "open\t<program>\t<arguments>" instead of run, so
// that tests see what would start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/types.h"

namespace platform::shell {

struct Launch {
  std::string program;
  std::vector<std::string> arguments;
  // A server (the help centre's "helppane -embedding"): while the one an earlier open of this
  // process started runs, a further open reaches it and starts none.
  bool server = false;
};

// What opening `file` with `parameters` starts, or none with the ShellExecute error code in
// `error` (SE_ERR_FNF for a missing document, SE_ERR_NOASSOC for a target without counterpart
// or an unknown verb).
std::optional<Launch> Resolve(std::string_view verb, std::string_view file,
                              std::string_view parameters, int& error);

// How long the desktop's opener is given to say, by its end, whether anything could open the
// target. One still running then has started the program itself, which counts as opened.
inline constexpr DWORD kOpenerAnswerMilliseconds = 5000;

// An open that has started, as far as it is known without waiting: the result (above 32: the
// program or the opener started), and for the desktop's opener the opener, whose end says
// whether it found a program for the target. A program of the table is the target's program
// itself: its start is the whole answer.
struct Started {
  int result = 0;
  std::optional<Process> opener;
};

// Resolve, then start it detached (a server only when the one started before has ended),
// without waiting for what it started. The opener is found beside our executable or on PATH,
// never in the current folder.
Started Start(std::string_view verb, std::string_view file, std::string_view parameters = {});

// The opener's answer: SE_ERR_NOASSOC when it has ended with a failure (nothing can open the
// target), else a value above 32 (it ended well, or it still runs the program it started).
int OpenerAnswer(Process& opener);

// Start, then the opener's answer within kOpenerAnswerMilliseconds: for callers that may wait
// (no window of theirs stands still meanwhile).
int Open(std::string_view verb, std::string_view file, std::string_view parameters = {});

}  // namespace platform::shell

inline constexpr int SE_ERR_FNF = 2;
inline constexpr int SE_ERR_ACCESSDENIED = 5;
inline constexpr int SE_ERR_NOASSOC = 31;
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_RESTORE = 9;
inline constexpr int SW_SHOWDEFAULT = 10;

// The system error of a failed open whose target has no program for it.
inline constexpr DWORD ERROR_NO_ASSOCIATION = 1155;

// Window, show mode and folder are accepted and not used. The result is a number above 32 on
// success, else the error code, cast as the Windows call casts it; a failure also sets the
// system error (ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED or ERROR_NO_ASSOCIATION).
HINSTANCE ShellExecuteA(void* window, LPCSTR verb, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int show);
inline HINSTANCE ShellExecute(void* window, LPCSTR verb, LPCSTR file, LPCSTR parameters,
                              LPCSTR directory, int show) {
  return ShellExecuteA(window, verb, file, parameters, directory, show);
}
