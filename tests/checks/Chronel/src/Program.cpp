// The flow of the event log tool: its command line, usage text, the watchers and the actions.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/utsname.h>

#include "chronel/Chronel.h"
#include "platform/com/runtime.h"
#include "platform/error.h"
#include "platform/eventlog.h"
#include "platform/sync.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CRunwardenClient.h"
#include "toolclient/CThreadInfo.h"
#include "toolclient/RecordBacklog.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"
#include "trace/CCVeskTrace.h"

namespace Chronel {

namespace {

// Carries a run from the command line to its exit code. RunChronel refuses a 32-bit program on a
// 64-bit kernel before anything else, then reads the options and sets up the record and the
// client. A bad option, a clear and a usage request each end the run at once, in that order.
// Watching runs one thread for each of two logs and joins both before the text and backup actions
// are considered. The watchers share one record, whose writes go through one mutex, and look for
// stop and pause between waits of at most kWatchSliceMs.
constexpr DWORD kWatchSliceMs = 2000;
constexpr const char* kWaitingAction = "waiting for Eventlog change notifications ... ";

std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The text after an option's name ("-F=" ...), compared without case; false when it is another.
bool ValueOf(const std::string& argument, const char* name, std::string& value) {
  const std::size_t length = std::strlen(name);
  // Only the argument is folded to upper case, so `name` must be given in upper case or it can
  // never match.
  if (argument.size() < length || Upper(argument.substr(0, length)) != name)
    return false;
  // The value is cut from the argument as passed in, so "-f=Out.txt" gives "Out.txt" with its case
  // kept.
  value = argument.substr(length);
  return true;
}

// Lets WatchEventLog depend on WatchControl alone. It holds a reference, so the client must
// outlive it, and both watcher threads call through the same object.
class ClientControl : public WatchControl {
 public:
  explicit ClientControl(CRunwardenClient& client) : client_(client) {}
  bool IsStopped() override { return client_.IsStopped(); }
  bool IsPaused() override { return client_.IsPaused(); }
  void WaitWhilePaused() override { client_.WaitWhilePaused(); }

 private:
  CRunwardenClient& client_;
};

// Owns an auto-reset event that starts unsignalled: a wait that succeeds also resets it, so each
// signal wakes the watcher once. get() is null when the event could not be made, which the caller
// has to check. Copying is deleted because two owners would close the handle twice.
class EventHandle {
 public:
  EventHandle() : handle_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}
  ~EventHandle() {
    if (handle_ != nullptr)
      CloseHandle(handle_);
  }
  EventHandle(const EventHandle&) = delete;
  EventHandle& operator=(const EventHandle&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

// Sets the record's state from a watcher thread, under the lock that DumpEventLog takes for its
// record writes. Without a record it does nothing; with one, record_lock must be set too.
void SetState(const Reporting& reporting, SHORT state) {
  if (reporting.record == nullptr)
    return;
  std::lock_guard<std::mutex> lock(*reporting.record_lock);
  reporting.record->SetState(state);
}

// A whole number with base detection (0x hexadecimal, a leading 0 octal, else decimal) from 0
// to `highest`; none for an empty text, a sign, trailing text or a value beyond it.
std::optional<unsigned long> WholeNumber(const std::string& text, int base, unsigned long highest) {
  // strtoul would skip leading blanks and accept a sign, turning "-1" into a huge value, so the
  // first character must already be a digit or a hexadecimal letter. A letter that does not suit
  // the base, as in "FF" with base 0, converts nothing and is refused by the check on `end`.
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text.front())))
    return std::nullopt;
  char* end = nullptr;
  // strtoul sets errno on overflow but does not clear it on success; an old value left there would
  // refuse a good number.
  errno = 0;
  // With base 0, "0x1F" gives 31 and "010" gives 8, while "08" stops before the 8 and is refused
  // as trailing text.
  const unsigned long value = std::strtoul(text.c_str(), &end, base);
  // "0x" alone reads as 0 followed by the text "x".
  if (errno != 0 || end != text.c_str() + text.size() || value > highest)
    return std::nullopt;
  return value;
}

// An action's end. A failed one is said as failed, with its error: "passed" after an action that
// did nothing (a backup or text file that could not be written, a log that could not be read or
// cleared) would tell the caller that the log was saved, dumped or cleared when it was not.
void Finished(FILE* out, DWORD result) {
  if (result == 0)
    std::fprintf(out, "passed !!\n");
  else
    std::fprintf(out, "failed !! - GetLastError: 0x%08lX\n", static_cast<unsigned long>(result));
}

}  // namespace

// The machine name must match an entry exactly: 32 bits on "x86_64" is true, 32 bits on "i686" is
// false. A null name is false as well.
bool Is32BitProgramOn64BitKernel(unsigned pointer_bits, const char* machine) {
  if (pointer_bits != 32 || machine == nullptr)
    return false;
  // The processors whose 64-bit kernels run 32-bit programs beside their own.
  static constexpr const char* kMachines64[] = {"x86_64",      "aarch64", "ppc64",   "ppc64le",
                                                "s390x",       "mips64",  "sparc64", "riscv64",
                                                "loongarch64", "parisc64"};
  for (const char* known : kMachines64) {
    if (std::strcmp(machine, known) == 0)
      return true;
  }
  return false;
}

// Asks the kernel's own file first and uname only when that gives nothing. When neither answers,
// the result is false and the run goes on.
bool IsWow64() {
  constexpr unsigned kPointerBits = sizeof(void*) * 8;
  if constexpr (kPointerBits != 32)
    return false;
  // The kernel's own machine: uname names a 32-bit one to a process started with a 32-bit
  // personality ("linux32"), this file never does.
  char machine[65] = {};
  if (std::FILE* arch = std::fopen("/proc/sys/kernel/arch", "re")) {
    // fgets keeps the line's newline, which would make the exact comparison with the known names
    // fail.
    if (std::fgets(machine, sizeof machine, arch) != nullptr)
      machine[std::strcspn(machine, "\n")] = '\0';
    std::fclose(arch);
  }
  // Reached when the file is absent, unreadable or empty. uname follows the process's personality,
  // so it is only the second choice.
  if (machine[0] == '\0') {
    struct utsname system {};
    if (::uname(&system) != 0) {
      std::printf("Call to IsWow64Process failed with Error: 0x%08lX!!\n",
                  static_cast<unsigned long>(platform::SetLastErrorFromErrno()));
      return false;
    }
    std::snprintf(machine, sizeof machine, "%s", system.machine);
  }
  return Is32BitProgramOn64BitKernel(kPointerBits, machine);
}

// Later options overwrite earlier ones, so the last -F= or -EVENTSRC= counts, while bad_option
// keeps the first argument that failed. An argument matching no option is passed over.
Settings ReadCommandLine(int argc, char** argv) {
  Settings settings;
  auto bad = [&settings](const std::string& argument) {
    if (settings.bad_option.empty())
      settings.bad_option = argument;
  };
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i] != nullptr ? argv[i] : "";
    if (argument.size() > kMaxArgument) {
      settings.refused.push_back(argument);
      // The program's own path is no option: a deep installation folder stays usable.
      if (i > 0)
        bad(argument);
      continue;
    }
    // Whole options are compared in this folded copy; the values of -F= are taken from `argument`
    // so that file names keep their case.
    const std::string upper = Upper(argument);
    std::string value;
    if (upper == "-WA")
      settings.write_text = true;
    else if (upper == "-WB")
      settings.write_backup = true;
    else if (upper == "-ERRORLOG")
      settings.errorlog = true;
    else if (upper == "-CLEAR")
      settings.clear = true;
    else if (upper == "-USAGE" || upper == "-?" || upper == "/?")
      settings.usage = true;
    else if (upper == "-WMI")
      settings.wmi = true;
    else if (upper == "-NOTIFYCHANGE")
      settings.notify = true;
    else if (ValueOf(argument, "-F=", value))
      settings.file = value;
    else if (ValueOf(argument, "-EVENTSRC=", value))
      settings.log = Upper(value);
    else if (ValueOf(argument, "-EVTMASK=", value)) {
      // The mask is matched against the 16-bit event type.
      if (std::optional<unsigned long> mask = WholeNumber(value, 0, 0xFFFF))
        settings.mask = static_cast<DWORD>(*mask);
      else
        bad(argument);
    } else if (ValueOf(upper, "-ID=0X", value)) {
      // At most eight digits after the prefix, the width of a DWORD: "-ID=0x800" gives 2048, and
      // "-ID=0x000000800" is refused for its nine digits although the number would fit.
      if (std::optional<unsigned long> id =
              value.size() <= 8 ? WholeNumber(value, 16, 0xFFFFFFFF) : std::nullopt)
        settings.test_id = static_cast<DWORD>(*id);
      else
        bad(argument);
    }
  }
  return settings;
}

std::string OutputPath(const std::string& file) {
  // An empty name is returned as it is; joined to the folder it would name the folder itself.
  if (file.empty() || file.front() == '/')
    return file;
  char folder[MAX_PATH] = {};
  if (!GetLogfilesDir(folder, MAX_PATH))
    return file;
  return (std::filesystem::path(folder) / file).string();
}

// Returns how many of the lines could not be written, so 0 means that all were taken.
int PrintUsage(FILE* out) {
  static const char* const kLines[] = {
      "Usage:\n\n",
      (" Chronel.exe [-WA/-WB] -EVENTSRC=EventSource [-ERRORLOG] [-F=filename] [-CLEAR] "
       "[-EVTMASK=0x1F]\n"),
      "\n",
      " -WA\t\twrites the Eventlog in an ASCII-File\n",
      "    \t\tname of the ASCII-File must be given by -F=\n",
      " -WB\t\twrites the Eventlog in a binary File\n",
      "    \t\tname of the binary-File must be given by -F=\n",
      " -EVENTSRC=\tkind of Eventsource. Allowed parameters are:\n",
      "\t\t\tSystem\n",
      "\t\t\tApplication\n",
      "\t\t\tSecurity\n",
      "\n",
      "-ERRORLOG\twrites the eventlog-entries in the error.log-File\n",
      "-CLEAR\t\tclears the eventlog without saving it\n",
      "\t\tTo save the entries before see above\n",
      "-EVTMASK=  \tFilter for the entries written to error.log\n",
      "           \tOne value or combination of the following values:\n\n",
      "\t\t0x0001:\t Error events \n",
      "\t\t0x0002:\t Warning events \n",
      "\t\t0x0004:\t Information events \n",
      "\t\t0x0008:\t Success audit events \n",
      "\t\t       \t  A successful logon attempt is a success audit event\n",
      "\t\t0x0010:\t Failure audit events \n",
      "\t\t       \t  A failed attempt to open a file is a failure audit event\n",
  };
  int failed = 0;
  for (const char* line : kLines) {
    if (std::fputs(line, out) < 0)
      ++failed;
  }
  std::fflush(out);
  return failed;
}

void WatchEventLog(const std::string& log, const Reporting& reporting, WatchControl& control,
                   FILE* out) {
  // This handle serves the change notification for the whole watch; DumpEventLog opens its own for
  // each dump.
  HANDLE handle = OpenEventLogA(nullptr, log.c_str());
  if (handle == nullptr) {
    std::fprintf(out, "Could not open event log.");
    return;
  }
  // The starting position is taken before the notification is asked for. An entry arriving between
  // the two is then newer than the position and gets written by a later dump; in the other order
  // it would be counted as old and skipped.
  DumpPosition position = CurrentPosition(log);
  EventHandle changed;
  if (changed.get() == nullptr) {
    std::fprintf(out, "Can't create object. GetLastError: 0x%08lX\n",
                 static_cast<unsigned long>(GetLastError()));
    CloseEventLog(handle);
    return;
  }
  NotifyChangeEventLog(handle, changed.get());
  const std::string file = OutputPath(log + ".txt");
  std::fprintf(out, "waiting for new events in eventlog <%s> .... \n", log.c_str());
  std::fflush(out);
  DWORD entries = 0;
  while (!control.IsStopped()) {
    // The time limit brings the loop back to the stop and pause checks at least every 2000 ms on a
    // quiet log. Several entries may stand behind one signal, which loses nothing, since the dump
    // reads everything after `position`.
    if (WaitForSingleObject(changed.get(), kWatchSliceMs) == WAIT_OBJECT_0) {
      std::fprintf(out, "%s - new entry found \n", log.c_str());
      // The dump moves `position` on to the last record it wrote, so the next one continues there.
      // With errorlog false, a watcher's entries go to the text file and, under -WMI, to the
      // record, but not to the error log.
      DumpEventLog(log, false, file, position, entries, reporting);
    }
    if (control.IsPaused()) {
      // State 3 stands for the pause and 2 for running, the state RunChronel sets at the start.
      SetState(reporting, 3);
      control.WaitWhilePaused();
      // What was written during the pause is skipped.
      position = CurrentPosition(log);
      SetState(reporting, 2);
    }
  }
  // After the stop, entries still on their way get up to one more slice. The dump follows whether
  // or not the event was signalled, so entries not yet written are picked up.
  WaitForSingleObject(changed.get(), kWatchSliceMs);
  DumpEventLog(log, false, file, position, entries, reporting);
  std::fprintf(out, "waiting for new events in eventlog <%s> ended.\n", log.c_str());
  std::fflush(out);
  CloseEventLog(handle);
}

std::thread StartThread(std::function<void()> body) {
  return std::thread(std::move(body));
}

int RunChronel(int argc, char** argv, bool (*is_wow64)(), ThreadStarter start_watcher) {
  toolclient::ToolProgram& program = toolclient::ToolProgram::Instance();
  program.SetTestName(kToolName);
  toolclient::ToolProfile profile;
  profile.records = toolclient::RecordRevision::kOlder;
  profile.event_source_from_registry = false;
  program.SetProfile(profile);

  std::printf(" Chronel.exe - V %s %s\n", GetFileVersionString(), GetLegalCopyrightString());
  std::printf("=====================================================================\n\n");
  // S_FALSE means COM was already initialised on this thread and still needs a matching
  // CoUninitialize; a failed call must not have one. The ways out therefore test for both success
  // codes.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  gg_trace.Enable_By_RegKey("Chronel.exe", 0x24);
  gg_trace.Trace(1, "main", "Enter", "Tracing enabled ! - ", "%s", "");

  CErrorLog error_log;
  error_log.Init(kToolName, FALSE);

  // No record or client exists yet, so this way out balances COM itself instead of going through
  // end_run.
  if (is_wow64 != nullptr && is_wow64()) {
    error_log.SetToolError(kErrorWow64);
    error_log.WriteText(
        "This program is a 32-Bit program and can not run in a 64-Bit environment !! - Please use "
        "instead the 64-Bit Version !!");
    std::printf(
        " This program is a 32-Bit program and can not run in a 64-Bit environment !!\n Please "
        "use instead the 64-Bit Version !!\n\n");
    std::fflush(stdout);
    if (com == S_OK || com == S_FALSE)
      CoUninitialize();
    return kExitWow64;
  }

  const Settings settings = ReadCommandLine(argc, argv);
  // An overlong program path is listed here too, but it does not set bad_option and so does not
  // end the run.
  for (const std::string& refused : settings.refused)
    std::printf("Argument longer than %zu characters refused: %.40s...\n", kMaxArgument,
                refused.c_str());

  // Held by pointer so that end_run can destroy it before the kept records are written and COM is
  // left.
  auto record = std::make_unique<CThreadInfo>(settings.test_id);
  std::mutex record_lock;
  record->Init(0, 1, 0);
  record->SetState(2);
  gg_trace.Trace(1, "main", "Internal", "Initialize pipecommunication ! - ", "ToolID: 0x%08lX",
                 static_cast<unsigned long>(settings.test_id));
  CRunwardenClient client;
  client.StartThread(settings.test_id);
  record->SetSubTest(1, kWaitingAction);

  // Holds plain pointers to the locals above, so it may be used only until end_run destroys the
  // record.
  Reporting reporting;
  reporting.error_log = &error_log;
  reporting.record = record.get();
  reporting.record_lock = &record_lock;
  reporting.mask = settings.mask;
  reporting.wmi = settings.wmi;

  int exit_code = kExitDone;
  // Call it once, as the last step of a path. It sets the state without the lock, so both watchers
  // must have been joined before.
  auto end_run = [&](int code) {
    // Every way out ends the record, so that no run stays "running". The tool does not wait
    // for the test handler to hear of its end.
    record->SetState(6);
    record.reset();
    // The records it could not write for want of room go before it leaves WMI.
    toolclient::WriteKeptRecords();
    if (com == S_OK || com == S_FALSE)
      CoUninitialize();
    return code;
  };

  if (!settings.bad_option.empty()) {
    // A filter that selects nothing, or a log the run did not ask for, would read as passed.
    char text[160];
    // At most 16 + 100 + 3 characters and the terminator, 120 in all, so the buffer of 160 holds
    // it. A longer option is cut to its first 100 characters and marked with "...".
    std::snprintf(text, sizeof text, "Invalid option: %.100s%s", settings.bad_option.c_str(),
                  settings.bad_option.size() > 100 ? "..." : "");
    std::printf("%s\n\n", text);
    PrintUsage(stdout);
    error_log.SetToolError(kErrorBadOption);
    error_log.WriteText(text);
    // The record carries 0x10000 + 87 = 65623, outside the range of event ids, while the process
    // exits with 87. No lock is needed because no watcher has started.
    record->WriteError(2, static_cast<std::int64_t>(std::time(nullptr)), kErrorBadOption, 0, text);
    return end_run(kExitBadOption);
  }
  // Decided before the usage and file actions: with -CLEAR given, a -WA or -WB beside it is not
  // carried out.
  if (settings.clear) {
    std::printf("Clearing the Eventlog-Entries: %s .....", settings.log.c_str());
    const DWORD result = ClearEventLogNow(settings.log);
    Finished(stdout, result);
    return end_run(result == 0 ? kExitDone : kExitActionFailed);
  }
  if (settings.usage) {
    PrintUsage(stdout);
    return end_run(kExitDone);
  }
  if (settings.notify) {
    ClientControl control(client);
    // A watcher that cannot be started is said and left out; the run goes on with the other.
    auto watch = [&](const char* log) {
      try {
        // The thread works on references to this function's locals, which stay valid because both
        // threads are joined below.
        return start_watcher([&reporting, &control, log] {
          WatchEventLog(log, reporting, control, stdout);
        });
      } catch (const std::system_error& error) {
        std::printf("hSystem failed !! - GetLastError: 0x%08lX\n",
                    static_cast<unsigned long>(platform::Win32ErrorFromErrno(error.code().value())));
        std::fflush(stdout);
        // An empty thread is not joinable, so the loop below passes over it.
        return std::thread();
      }
    };
    std::thread system = watch("System");
    std::thread application = watch("Application");
    // Blocks until each watcher has seen the stop and made its last dump; the run then goes on to
    // the file actions.
    for (std::thread* watcher : {&system, &application})
      if (watcher->joinable())
        watcher->join();
  }
  // An action needs a file name: -WA without -F= ends here with 255, just as no action at all
  // does.
  if ((!settings.write_text && !settings.write_backup) || settings.file.empty()) {
    std::printf("Sorry - Don't know what to do !!\n");
    PrintUsage(stdout);
    return end_run(kExitNothingToDo);
  }
  if (settings.write_text) {
    std::printf("Write Eventlog-Entries: %s into ASCII-File: %s\nErrorlogging: %s ....",
                settings.log.c_str(), settings.file.c_str(), settings.errorlog ? "yes" : "no");
    // A fresh position with last number 0 makes the dump write the whole log, where a watcher
    // starts after the newest record.
    DumpPosition position;
    DWORD entries = 0;
    const DWORD result = DumpEventLog(settings.log, settings.errorlog, OutputPath(settings.file),
                                      position, entries, reporting);
    Finished(stdout, result);
    if (result != 0)
      exit_code = kExitActionFailed;
  }
  // Runs even when the text file failed; either failure makes the exit code 1, and a later success
  // does not set it back.
  if (settings.write_backup) {
    std::printf("Write Eventlog-Entries: %s into ASCII-File: %s ....", settings.log.c_str(),
                settings.file.c_str());
    const DWORD result = BackupEventLogFile(settings.log, OutputPath(settings.file));
    Finished(stdout, result);
    if (result != 0)
      exit_code = kExitActionFailed;
  }
  return end_run(exit_code);
}

}  // namespace Chronel
