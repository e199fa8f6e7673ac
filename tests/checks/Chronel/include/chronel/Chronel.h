// The event log tool: writes one event log as text (with the message texts of its sources),
// backs it up or clears it, watches the System and Application logs for new entries, and
// reports the entries of the selected types into "Error.log" and as single-test errors.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"

class CErrorLog;
class CThreadInfo;

namespace Chronel {

inline constexpr const char* kToolName = "Chronel";
inline constexpr DWORD kDefaultTestId = 0x800;
inline constexpr DWORD kDefaultMask = 0x1F;
// The longest argument taken; a longer one is refused.
inline constexpr std::size_t kMaxArgument = 107;
inline constexpr std::size_t kMaxInserts = 30;
inline constexpr DWORD kMessageWidth = 60;

// Exit codes.
inline constexpr int kExitDone = 0;
inline constexpr int kExitActionFailed = 1;
inline constexpr int kExitNothingToDo = 255;
inline constexpr int kExitWow64 = 255;  // a 32-bit program on a 64-bit machine
// An option that cannot be taken (a filter that is no number, an argument too long to read):
// the run ends with this code and does nothing else.
inline constexpr int kExitBadOption = 87;  // ERROR_INVALID_PARAMETER

// The tool's own error codes lie above the 16-bit event ids, the codes of the entries it
// reports, so that no event id is ever taken for one of them (their extended codes differ).
inline constexpr DWORD kOwnErrorBase = 0x10000;
// The error of an option that cannot be taken.
inline constexpr DWORD kErrorBadOption = kOwnErrorBase + kExitBadOption;

struct Settings {
  bool write_text = false;    // -WA
  bool write_backup = false;  // -WB
  bool errorlog = false;
  bool clear = false;
  bool usage = false;
  bool wmi = false;
  bool notify = false;
  std::string file;  // as given: file names keep their letter case
  std::string log = "System";
  DWORD mask = kDefaultMask;
  DWORD test_id = kDefaultTestId;
  std::vector<std::string> refused;  // arguments too long to be read
  // The first option that cannot be taken (a refused one among them); empty when all can.
  std::string bad_option;
};
Settings ReadCommandLine(int argc, char** argv);

SHORT SeverityOfEventType(WORD type);
// Every line break (CR LF, or a CR or LF alone) becomes one space.
void FlattenMessageText(std::string& text);
// Breaks the text into lines of at most `width` characters at spaces (a longer word is cut), as
// a message formatted with a maximum line width is.
std::string WrapMessageText(const std::string& text, std::size_t width);

// Where the records go; the record is shared by the watchers, so its writes are serialised.
struct Reporting {
  CErrorLog* error_log = nullptr;
  CThreadInfo* record = nullptr;
  std::mutex* record_lock = nullptr;
  DWORD mask = kDefaultMask;
  bool wmi = false;
};

// How far a log has been written out: the newest record number written and the log's
// generation then (a clear starts a new generation, whose numbering starts at 1 again).
struct DumpPosition {
  DWORD last_number = 0;
  unsigned long long generation = 0;
};

// The log's newest record and generation now (what a watcher skips).
DumpPosition CurrentPosition(const std::string& log);

// Appends the entries after `position` as rows to `file` (nothing for a log with no new entries)
// and reports the selected ones; `entries` receives the log's number of entries. 0, or the
// system error when the log or the file cannot be opened.
DWORD DumpEventLog(const std::string& log, bool errorlog, const std::string& file,
                   DumpPosition& position, DWORD& entries, const Reporting& reporting);
DWORD BackupEventLogFile(const std::string& log, const std::string& file);
DWORD ClearEventLogNow(const std::string& log);

// What a watcher asks the test handler's client.
class WatchControl {
 public:
  virtual ~WatchControl() = default;
  virtual bool IsStopped() = 0;
  virtual bool IsPaused() = 0;
  virtual void WaitWhilePaused() = 0;
};

// Watches one log until the control says stop: every new entry is appended to "<log>.txt"
// (OutputPath).
void WatchEventLog(const std::string& log, const Reporting& reporting, WatchControl& control,
                   FILE* out);

// Where a file the tool writes goes: an absolute path stays, a relative one is taken in the
// "Logfiles" folder (the current folder when there is none), so that a run under the test
// handler does not write into whatever folder the service runs in.
std::string OutputPath(const std::string& file);

int PrintUsage(FILE* out);

// The tool's error of a 32-bit program on a 64-bit machine.
inline constexpr DWORD kErrorWow64 = 1281;
// Whether this is a 32-bit program on a 64-bit kernel, which runs it in the kernel's 32-bit
// compatibility: the program's own pointer width against the machine the kernel names (its own,
// whatever personality the process was started with). A 64-bit program answers false at once.
bool IsWow64();
// The same decision for a program of `pointer_bits` on a kernel whose machine is `machine`.
bool Is32BitProgramOn64BitKernel(unsigned pointer_bits, const char* machine);

// Starts a thread that runs `body`; throws std::system_error, as std::thread does, when no
// thread can be made.
using ThreadStarter = std::thread (*)(std::function<void()> body);
std::thread StartThread(std::function<void()> body);

// The whole program; its exit code. `is_wow64` answers whether it runs as a 32-bit program on a
// 64-bit machine, which it refuses; `start_watcher` makes the threads of "-NOTIFYCHANGE".
int RunChronel(int argc, char** argv, bool (*is_wow64)() = IsWow64,
               ThreadStarter start_watcher = StartThread);

}  // namespace Chronel
