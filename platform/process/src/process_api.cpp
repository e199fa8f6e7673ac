// The Windows-shaped process entry points: CreateProcess over Spawn, exit codes, termination,
// opening other processes, anonymous pipes.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/cmdline.h"
#include "platform/text.h"
#include "process_state.h"

namespace platform {
namespace {

// CreateProcessA and CreateProcessW copy their arguments into one CreateRequest, which
// CreateProcessFromRequest turns into SpawnOptions; it then starts the child and hands out a
// process and a thread handle over one shared ProcessState. The exit code and termination calls
// look a handle up as a ProcessObject and act on that shared state, so what one handle learns the
// other sees. CreatePipe wraps each pipe end as a DescriptorObject, the type StreamOf looks up
// when a handle is to become a child's stream. Where a helper such as ResolveProgram or Spawn
// fails, the functions return without setting an error code of their own.
class PipeEndObject : public DescriptorObject {
 public:
  explicit PipeEndObject(OwnedFd fd) : fd_(std::move(fd)) {}
  int descriptor() const override { return fd_.get(); }

 private:
  OwnedFd fd_;
};

// Asks for whatever rights can be had: OpenProcess takes it as a wish to terminate that may go
// unmet without failing the call.
constexpr DWORD kMaximumAllowed = 0x02000000;

// Refused up front, because ignoring them would mislead the caller: a child asked for as
// suspended, for instance, would already be running.
constexpr DWORD kUnsupportedFlags =
    CREATE_SUSPENDED | DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | EXTENDED_STARTUPINFO_PRESENT;

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// The arguments a child sees for its command line; with an application name given, a line that
// starts with a blank has an empty program name, as the Windows runtime reads it.
std::vector<std::string> ChildArguments(const std::string& command_line, bool leading_blank_empty) {
  if (leading_blank_empty && !command_line.empty() && IsBlank(command_line[0])) {
    // The "x" stands in for the missing program name: " a b" is split as "x a b" into x, a, b, and
    // clearing the first leaves "", a, b.
    std::vector<std::string> args = SplitCommandLine("x" + command_line);
    args[0].clear();
    return args;
  }
  return SplitCommandLine(command_line);
}

// The block is a run of NUL-terminated strings closed by an empty one: "A=1\0B=2\0\0" yields two
// entries. No length is passed, so the closing empty string is what stops the loop.
template <class Char>
std::vector<std::string> ParseEnvironmentBlock(const Char* block) {
  std::vector<std::string> entries;
  for (const Char* entry = block; *entry != 0;) {
    std::size_t length = 0;
    while (entry[length] != 0)
      ++length;
    std::string text;
    // The branch must be chosen at compile time, since a wide view cannot be built from char
    // pointers. Byte entries are copied unchanged.
    if constexpr (sizeof(Char) == 1) {
      text.assign(reinterpret_cast<const char*>(entry), length);
    } else {
      text = WideToUtf8(std::wstring_view(entry, length));
    }
    // Entries without a name ("=C:=C:\" style) have no meaning here.
    std::size_t equals = text.find('=');
    if (equals != std::string::npos && equals > 0)
      entries.push_back(std::move(text));
    entry += length + 1;
  }
  return entries;
}

// `use` separates a caller who gave no handles from one who gave null handles: the latter gets
// null streams, the former keeps the defaults of SpawnOptions.
struct StdHandles {
  bool use = false;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  HANDLE error = nullptr;
};

// Absent and empty values differ here: a missing application name leads to a program taken from
// the command line, and a missing environment is not the same as an empty block.
struct CreateRequest {
  std::optional<std::string> application;
  std::optional<std::string> command_line;
  bool inherit_handles = false;
  DWORD flags = 0;
  std::optional<std::vector<std::string>> environment;
  std::optional<std::string> current_directory;
  StdHandles std_handles;
};

// Holds the handle objects whose descriptors a child's streams are made from until it runs.
bool StreamOf(HANDLE handle, ChildStream* stream,
              std::vector<std::shared_ptr<DescriptorObject>>* keep) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
    *stream = ChildStream::Null();
    return true;
  }
  std::shared_ptr<DescriptorObject> object = LookupHandleAs<DescriptorObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *stream = ChildStream::Fd(object->descriptor());
  // The stream carries just a descriptor number. Without this reference, another thread closing
  // the handle before Spawn could close the descriptor, and its number could be reused for some
  // other file.
  keep->push_back(std::move(object));
  return true;
}

// All checks come before Spawn, so a refused request starts no process, and `info` is written only
// after the child was started.
BOOL CreateProcessFromRequest(const CreateRequest& request, LPPROCESS_INFORMATION info) {
  if (info == nullptr || (!request.application && !request.command_line)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if ((request.flags & kUnsupportedFlags) != 0) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }

  SpawnOptions options;
  // A given application name picks the program and the command line merely supplies the arguments;
  // otherwise the first argument serves as both.
  if (request.application) {
    std::optional<std::filesystem::path> program = ResolveProgram(*request.application, false);
    if (!program)
      return FALSE;
    options.program = *program;
    options.argv = request.command_line ? ChildArguments(*request.command_line, true)
                                        : std::vector<std::string>{*request.application};
  } else {
    options.argv = ChildArguments(*request.command_line, false);
    // Must precede the use of argv[0] below, which does not exist when the line splits into
    // nothing.
    if (options.argv.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::optional<std::filesystem::path> program = ResolveProgram(options.argv[0], true);
    if (!program)
      return FALSE;
    options.program = *program;
  }
  // Reached with an application name and a command line that splits into nothing; the child still
  // gets a program name.
  if (options.argv.empty())
    options.argv.push_back(options.program.string());

  if (request.current_directory) {
    options.working_directory = HostPath(*request.current_directory);
  }
  options.environment = request.environment;
  options.inherit_handles = request.inherit_handles;
  // Both flags part the child from the caller's console; a new session, which starts without a
  // controlling terminal, is the POSIX counterpart.
  options.new_session = (request.flags & (DETACHED_PROCESS | CREATE_NEW_CONSOLE)) != 0;
  options.new_process_group = (request.flags & CREATE_NEW_PROCESS_GROUP) != 0;

  // Lives until the function returns, and so past Spawn.
  std::vector<std::shared_ptr<DescriptorObject>> keep;
  if (request.std_handles.use) {
    if (!StreamOf(request.std_handles.input, &options.std_input, &keep) ||
        !StreamOf(request.std_handles.output, &options.std_output, &keep) ||
        !StreamOf(request.std_handles.error, &options.std_error, &keep)) {
      return FALSE;
    }
  }

  std::optional<Process> process = Spawn(options);
  if (!process)
    return FALSE;
  const std::shared_ptr<detail::ProcessState>& state = ProcessHandleAccess::State(*process);
  HANDLE process_handle = InsertHandle(std::make_shared<ProcessObject>(state, false, true));
  // The thread handle is the same process state marked as a thread; ExitCodeOfHandle uses the mark
  // to refuse the wrong kind of handle.
  HANDLE thread_handle = InsertHandle(std::make_shared<ProcessObject>(state, true, true));
  info->hProcess = process_handle;
  info->hThread = thread_handle;
  info->dwProcessId = static_cast<DWORD>(process->pid());
  // On Linux the main thread's id equals the process id.
  info->dwThreadId = static_cast<DWORD>(process->pid());
  return TRUE;
}

template <class StartupInfo>
StdHandles StdHandlesOf(const StartupInfo* startup) {
  StdHandles handles;
  if (startup != nullptr && (startup->dwFlags & STARTF_USESTDHANDLES) != 0) {
    handles.use = true;
    handles.input = startup->hStdInput;
    handles.output = startup->hStdOutput;
    handles.error = startup->hStdError;
  }
  return handles;
}

// The flag alone decides the character type, not the A or W entry point: CreateProcessW without it
// reads a byte block.
std::optional<std::vector<std::string>> EnvironmentOf(LPVOID block, DWORD flags) {
  if (block == nullptr)
    return std::nullopt;
  if ((flags & CREATE_UNICODE_ENVIRONMENT) != 0) {
    return ParseEnvironmentBlock(static_cast<const wchar_t*>(block));
  }
  return ParseEnvironmentBlock(static_cast<const char*>(block));
}

std::optional<std::string> Narrow(const wchar_t* text) {
  if (text == nullptr)
    return std::nullopt;
  return WideToUtf8(text);
}

std::optional<std::string> Text(const char* text) {
  if (text == nullptr)
    return std::nullopt;
  return std::string(text);
}

}  // namespace
}  // namespace platform

// The security attributes are ignored. The command line is copied and never written to.
BOOL CreateProcessA(LPCSTR applicationName, LPSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCSTR currentDirectory, LPSTARTUPINFOA startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  if (startupInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::CreateRequest request;
  request.application = platform::Text(applicationName);
  request.command_line = platform::Text(commandLine);
  request.inherit_handles = inheritHandles != FALSE;
  request.flags = creationFlags;
  request.environment = platform::EnvironmentOf(environment, creationFlags);
  request.current_directory = platform::Text(currentDirectory);
  request.std_handles = platform::StdHandlesOf(startupInfo);
  return platform::CreateProcessFromRequest(request, processInformation);
}

// Strings become UTF-8 here, so the shared path handles a single string type.
BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                    LPSECURITY_ATTRIBUTES, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW startupInfo,
                    LPPROCESS_INFORMATION processInformation) {
  if (startupInfo == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::CreateRequest request;
  request.application = platform::Narrow(applicationName);
  request.command_line = platform::Narrow(commandLine);
  request.inherit_handles = inheritHandles != FALSE;
  request.flags = creationFlags;
  request.environment = platform::EnvironmentOf(environment, creationFlags);
  request.current_directory = platform::Narrow(currentDirectory);
  request.std_handles = platform::StdHandlesOf(startupInfo);
  return platform::CreateProcessFromRequest(request, processInformation);
}

namespace {

BOOL ExitCodeOfHandle(HANDLE handle, LPDWORD exit_code, bool thread) {
  if (exit_code == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Pseudo handles are not table entries, so they are answered before the lookup; the caller is
  // running, hence still active.
  if (thread ? platform::IsCurrentThreadPseudoHandle(handle)
             : platform::IsCurrentProcessPseudoHandle(handle)) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  std::shared_ptr<platform::ProcessObject> object =
      platform::LookupHandleAs<platform::ProcessObject>(handle);
  if (!object || object->is_thread() != thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Collect does not wait. STILL_ACTIVE is 259, which an ordinary exit cannot produce because
  // ExitCodeOf cuts its status to 0-255.
  if (!object->state()->Collect()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  // A process can have ended without a known code: it was not our child, or something else reaped
  // it, and no Terminate through this state left a code to report.
  std::optional<DWORD> code = object->state()->ExitCode();
  if (!code) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *exit_code = *code;
  return TRUE;
}

}  // namespace

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
  return ExitCodeOfHandle(process, exitCode, false);
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  return ExitCodeOfHandle(thread, exitCode, true);
}

BOOL TerminateProcess(HANDLE process, UINT exitCode) {
  if (platform::IsCurrentProcessPseudoHandle(process))
    ExitProcess(exitCode);
  std::shared_ptr<platform::ProcessObject> object =
      platform::LookupHandleAs<platform::ProcessObject>(process);
  if (!object || object->is_thread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The right was settled when the handle was made and is not checked anew here.
  if (!object->may_terminate()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Terminate sends the kill and remembers the code without waiting, so GetExitCodeProcess may
  // still report STILL_ACTIVE just afterwards.
  return object->state()->Terminate(exitCode) ? TRUE : FALSE;
}

HANDLE OpenProcess(DWORD desiredAccess, BOOL, DWORD processId) {
  // Guards the kill below, where 0 would address the caller's own process group and a value above
  // INT32_MAX, turned negative, another group.
  if (processId == 0 || processId > static_cast<DWORD>(INT32_MAX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  pid_t pid = static_cast<pid_t>(processId);
  std::optional<platform::Process> process = platform::Process::Open(pid);
  if (!process)
    return nullptr;
  bool wants_terminate = (desiredAccess & (PROCESS_TERMINATE | platform::kMaximumAllowed)) != 0;
  // Signal 0 delivers nothing; it only tests whether the process exists and may be signalled.
  bool may_terminate = ::kill(pid, 0) == 0;
  if ((desiredAccess & PROCESS_TERMINATE) != 0 && !may_terminate) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // Of the requested access, termination is the only right passed on to the object.
  return platform::InsertHandle(std::make_shared<platform::ProcessObject>(
      platform::ProcessHandleAccess::State(*process), false, wants_terminate && may_terminate));
}

// Thread handles and the pseudo handles work too, since PidOfHandle accepts them; 0 means failure.
DWORD GetProcessId(HANDLE process) {
  std::optional<pid_t> pid = platform::PidOfHandle(process);
  return pid ? static_cast<DWORD>(*pid) : 0;
}

void ExitProcess(UINT exitCode) {
  // _exit skips exit handlers and the usual stdio flush, so buffered output would be lost without
  // this. Only the low 8 bits of the code survive: 256 becomes 0.
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exitCode & 0xFF));
}

// The security attributes and the size hint are ignored.
BOOL CreatePipe(PHANDLE readPipe, PHANDLE writePipe, LPSECURITY_ATTRIBUTES, DWORD) {
  if (readPipe == nullptr || writePipe == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  platform::PipeEnds ends = platform::MakePipe();
  if (!ends.read.valid())
    return FALSE;
  // The descriptor moves into the object, so it stays open as long as the handle or a StreamOf
  // caller holds that object.
  HANDLE read =
      platform::InsertHandle(std::make_shared<platform::PipeEndObject>(std::move(ends.read)));
  HANDLE write =
      platform::InsertHandle(std::make_shared<platform::PipeEndObject>(std::move(ends.write)));
  *readPipe = read;
  *writePipe = write;
  return TRUE;
}
