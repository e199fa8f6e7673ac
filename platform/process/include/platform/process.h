// Processes: starting a program from an argv (never through a shell), waiting for its end with a
// time-out, its exit code, ending it; a process handle that waits until the process has ended;
// and the Windows-shaped entry points (CreateProcess, GetExitCodeProcess, ...) over them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/host_path.h"
#include "platform/owned_fd.h"
#include "platform/types.h"

namespace platform {

namespace detail {
class ProcessState;
}

// What one of a child's standard streams is connected to.
struct ChildStream {
  enum class Kind { kInherit, kNull, kFd };
  Kind kind = Kind::kInherit;
  int fd = -1;

  static ChildStream Inherit() { return {}; }
  static ChildStream Null() { return {Kind::kNull, -1}; }
  // A descriptor of ours, duplicated into the child; the caller keeps its own.
  static ChildStream Fd(int fd) { return {Kind::kFd, fd}; }
};

struct SpawnOptions {
  std::filesystem::path program;  // the file to run, used as it is (see ResolveProgram)
  std::vector<std::string> argv;  // argv[0] included; empty gives {program}
  std::optional<std::filesystem::path> working_directory;  // none: ours
  std::optional<std::vector<std::string>> environment;     // "NAME=value"; none: ours
  ChildStream std_input;
  ChildStream std_output;
  ChildStream std_error;
  // false: the child gets its three standard streams and no other descriptor. true: descriptors
  // of ours whose close-on-exec flag is clear pass on as well; that flag is what makes a
  // descriptor "inheritable" here, and everything the platform layer opens has it set.
  bool inherit_handles = false;
  bool new_session = false;  // the child leads a session of its own, away from our terminal
  bool new_process_group = false;
};

// Exit codes. A process that ends by itself gives its exit status (0 to 255: Linux keeps only the
// low 8 bits); one ended by signal N gives 128 + N; one ended by Terminate gives the code passed
// there, whatever its width.
inline constexpr DWORD kSignalExitBase = 128;

// A process: ours (started by Spawn) or another one (Open). It holds a process descriptor
// (pidfd), so its id cannot be reused under it. Copies share one process. Our children are
// reaped as soon as they end, in the background too, so that none stays a zombie when nobody
// waits for it (the service closes its handles at once).
class Process {
 public:
  Process() = default;

  // Any running process by id. Its end can be waited for and it can be terminated; its exit
  // code is known only for our own children (and after our own Terminate). Null with
  // ERROR_INVALID_PARAMETER when there is no such process.
  static std::optional<Process> Open(pid_t pid);

  explicit operator bool() const { return state_ != nullptr; }
  pid_t pid() const;
  bool is_child() const;
  int descriptor() const;  // the pidfd; -1 without a process

  // Waits up to `milliseconds` (INFINITE for no limit); true when the process has ended.
  bool Wait(DWORD milliseconds);
  bool HasEnded() { return Wait(0); }

  // The exit code once the process has ended and the code is known; see kSignalExitBase.
  std::optional<DWORD> ExitCode();
  // The signal that ended our child, once it has ended by one (also our own Terminate's
  // SIGKILL); none for a process that exited, or whose end nobody here reaped.
  std::optional<int> EndSignal();

  // Ends the process with SIGKILL; ExitCode then reports `exit_code`. False with
  // ERROR_ACCESS_DENIED when it has already ended or may not be signalled by us.
  bool Terminate(DWORD exit_code);

 private:
  friend std::optional<Process> Spawn(const SpawnOptions& options);
  friend class ProcessHandleAccess;
  explicit Process(std::shared_ptr<detail::ProcessState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ProcessState> state_;
};

// Starts a program; null with the last error set: ERROR_FILE_NOT_FOUND (no such program),
// ERROR_ACCESS_DENIED (not executable), ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY (the working
// folder is not a folder), ERROR_INVALID_HANDLE (a stream descriptor that is not open),
// ERROR_INVALID_PARAMETER (no program).
std::optional<Process> Spawn(const SpawnOptions& options);

// The program file named by a command line's first token (or an application name). A name with
// a folder part is taken relative to the current folder. A bare name, with `search`, is looked
// for beside the running executable, then in each absolute folder of PATH, never in the current
// folder (without `search`, in the current folder only). At each place a name ending ".exe"
// (any case) whose file does not exist is tried without ".exe", since our executables drop it.
// Null with ERROR_FILE_NOT_FOUND, or ERROR_ACCESS_DENIED when the only match is not executable.
std::optional<std::filesystem::path> ResolveProgram(std::string_view name, bool search);

// A kernel object backed by a file descriptor (a pipe end, a file): the kind of handle that can
// become a child's standard input, output or error.
class DescriptorObject : public KernelObject {
 public:
  virtual int descriptor() const = 0;
};

// The process behind a process handle, a thread handle from CreateProcess, or the current
// process's pseudo-handle (null with ERROR_INVALID_HANDLE for anything else).
std::optional<Process> ProcessOfHandle(HANDLE handle);

}  // namespace platform

// ---- Windows-shaped entry points ----

inline constexpr DWORD STILL_ACTIVE = 259;

// Creation flags. Accepted: the priority classes (the child keeps our priority), the console
// flags (DETACHED_PROCESS and CREATE_NEW_CONSOLE start a new session), CREATE_NEW_PROCESS_GROUP,
// CREATE_UNICODE_ENVIRONMENT, CREATE_DEFAULT_ERROR_MODE, CREATE_BREAKAWAY_FROM_JOB and the rest.
// Refused with ERROR_NOT_SUPPORTED: CREATE_SUSPENDED, the debug flags and an extended start-up
// record.
inline constexpr DWORD DEBUG_PROCESS = 0x00000001;
inline constexpr DWORD DEBUG_ONLY_THIS_PROCESS = 0x00000002;
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x00000010;
inline constexpr DWORD NORMAL_PRIORITY_CLASS = 0x00000020;
inline constexpr DWORD IDLE_PRIORITY_CLASS = 0x00000040;
inline constexpr DWORD HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr DWORD REALTIME_PRIORITY_CLASS = 0x00000100;
inline constexpr DWORD CREATE_NEW_PROCESS_GROUP = 0x00000200;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;
inline constexpr DWORD BELOW_NORMAL_PRIORITY_CLASS = 0x00004000;
inline constexpr DWORD ABOVE_NORMAL_PRIORITY_CLASS = 0x00008000;
inline constexpr DWORD EXTENDED_STARTUPINFO_PRESENT = 0x00080000;
inline constexpr DWORD CREATE_BREAKAWAY_FROM_JOB = 0x01000000;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

inline constexpr DWORD STARTF_USESHOWWINDOW = 0x00000001;
inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// Access rights of OpenProcess (accepted; PROCESS_TERMINATE is checked against the right to
// signal the process).
inline constexpr DWORD PROCESS_TERMINATE = 0x0001;
inline constexpr DWORD PROCESS_CREATE_THREAD = 0x0002;
inline constexpr DWORD PROCESS_VM_OPERATION = 0x0008;
inline constexpr DWORD PROCESS_VM_READ = 0x0010;
inline constexpr DWORD PROCESS_VM_WRITE = 0x0020;
inline constexpr DWORD PROCESS_DUP_HANDLE = 0x0040;
inline constexpr DWORD PROCESS_CREATE_PROCESS = 0x0080;
inline constexpr DWORD PROCESS_SET_QUOTA = 0x0100;
inline constexpr DWORD PROCESS_SET_INFORMATION = 0x0200;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x0400;
inline constexpr DWORD PROCESS_SUSPEND_RESUME = 0x0800;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x001FFFFF;

// Only cb, dwFlags and the three standard handles are read; the desktop, title, window position
// and show-window fields are accepted and have no meaning here.
struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};
using LPSTARTUPINFOW = STARTUPINFOW*;

// hThread is a second handle that waits like the process (a Linux process's first thread has
// the process's id, which is also dwThreadId). Both handles are closed with CloseHandle.
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;
using PPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Pseudo-handles: valid without closing, for the calling process and thread.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();

// Starts a program.
// - applicationName given: that file (relative to the current folder, '\' taken for '/' where
//   needed, ".exe" dropped when the file does not exist); the command line, or the application
//   name when there is none, gives the arguments.
// - applicationName null: the command line's first token names the program (ResolveProgram with
//   search).
// The child's argv is SplitCommandLine(command line) with argv[0] as written; with an
// application name, a command line that begins with a blank gives an empty argv[0], as the
// Windows runtime reads it (the service starts its tests with " -id=0x0100" after an empty
// command line).
// STARTF_USESTDHANDLES connects the child's standard streams to pipe or file handles; a null or
// INVALID_HANDLE_VALUE stream reads and writes the null device. Without it the child shares our
// standard streams. The environment block is "NAME=value\0...\0\0" (wide with
// CREATE_UNICODE_ENVIRONMENT); null passes ours. Errors: ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT, ERROR_DIRECTORY, ERROR_INVALID_PARAMETER,
// ERROR_INVALID_HANDLE (a standard handle that is no stream), ERROR_NOT_SUPPORTED (flags above).
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation);
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                    LPSECURITY_ATTRIBUTES processAttributes, LPSECURITY_ATTRIBUTES threadAttributes,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment,
                    LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation);

inline BOOL CreateProcess(LPCSTR applicationName, LPSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCSTR currentDirectory,
                          LPSTARTUPINFOA startupInfo, LPPROCESS_INFORMATION processInformation) {
  return CreateProcessA(applicationName, commandLine, processAttributes, threadAttributes,
                        inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                        processInformation);
}
inline BOOL CreateProcess(LPCWSTR applicationName, LPWSTR commandLine,
                          LPSECURITY_ATTRIBUTES processAttributes,
                          LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                          DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                          LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION processInformation) {
  return CreateProcessW(applicationName, commandLine, processAttributes, threadAttributes,
                        inheritHandles, creationFlags, environment, currentDirectory, startupInfo,
                        processInformation);
}

// STILL_ACTIVE while the process runs, then its exit code (see platform::kSignalExitBase).
// FALSE with ERROR_NOT_SUPPORTED for a process that is not our child and has ended: its code
// cannot be known.
BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// SIGKILL; GetExitCodeProcess then gives `exitCode`. The end comes asynchronously: wait on the
// handle for it. An ended process gives FALSE with ERROR_ACCESS_DENIED. The current process's
// pseudo-handle ends the calling process at once.
BOOL TerminateProcess(HANDLE process, UINT exitCode);

// A handle to any process (PROCESS_TERMINATE needs the right to signal it: else
// ERROR_ACCESS_DENIED); ERROR_INVALID_PARAMETER for id 0 or no such process.
HANDLE OpenProcess(DWORD desiredAccess, BOOL inheritHandle, DWORD processId);

// 0 with ERROR_INVALID_HANDLE when the handle is no process handle.
DWORD GetProcessId(HANDLE process);

// Ends the calling process with the low 8 bits of `exitCode`, after flushing the C streams;
// static destructors do not run (other threads may still be using what they would destroy).
[[noreturn]] void ExitProcess(UINT exitCode);

// An anonymous pipe whose ends can become a child's standard streams. Security attributes are
// accepted and ignored (only STARTF_USESTDHANDLES passes a pipe end on); `size` is a hint.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES attributes, DWORD size);
