// Process and module enumeration from /proc, and the Windows-shaped entry points over it.
#include "platform/process_list.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/error.h"
#include "proc_fs.h"
#include "process_state.h"

namespace platform {
namespace {

// DescribeProcess, ListProcesses and ListModules build plain entries from /proc, and the
// Windows-shaped calls copy them into the caller's buffers. A toolhelp snapshot stores its lists
// in a SnapshotObject, so they stay fixed while First rewinds a cursor and Next advances it. The
// Enum and name calls read /proc anew, so two calls in a row may disagree. ListModules puts the
// program file first, which FindModule relies on for a null module. A module handle is the address
// where the file is mapped in the target process, so it has meaning only together with that
// process.
std::string FileName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A zombie (Z) still has a /proc entry though it runs no more code; X and x mark dead processes.
bool IsLiving(char state) {
  return state != 'Z' && state != 'X' && state != 'x';
}

// Copies `text` into a buffer of `size` characters, cut to fit with its NUL; the length copied.
DWORD CopyCut(const std::string& text, LPSTR buffer, DWORD size) {
  // Size 0 must be refused here, since size - 1 would wrap around below.
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // With "server" and size 4 the buffer gets "ser" and a NUL, and 3 is returned; a cut sets no
  // error.
  std::size_t length = std::min<std::size_t>(text.size(), size - 1);
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
  return static_cast<DWORD>(length);
}

// The field size is deduced from the array itself, so a name that is too long is cut to N - 1
// characters.
template <std::size_t N>
void CopyField(const std::string& text, CHAR (&field)[N]) {
  std::size_t length = std::min<std::size_t>(text.size(), N - 1);
  std::memcpy(field, text.data(), length);
  field[length] = '\0';
}

// Process and module lists taken at one moment, walked by the First/Next calls.
class SnapshotObject : public KernelObject {
 public:
  SnapshotObject(DWORD pid, std::vector<ProcessEntry> processes, std::vector<ModuleEntry> modules)
      : pid_(pid), processes_(std::move(processes)), modules_(std::move(modules)) {}

  BOOL NextProcess(bool first, LPPROCESSENTRY32 entry) {
    // The caller must set dwSize beforehand; the check keeps the code from writing past a smaller
    // structure.
    if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    // Threads may share one snapshot handle; the lock makes each Next step take a different entry.
    std::lock_guard lock(mutex_);
    if (first)
      next_process_ = 0;
    // The cursor stays at the end, so further Next calls keep failing until a First. A snapshot
    // taken without the process flag has an empty list and fails at once.
    if (next_process_ >= processes_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    const ProcessEntry& process = processes_[next_process_++];
    // Saved because the memset wipes it; the caller gets back its own value, even one larger than
    // the structure.
    DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(PROCESSENTRY32));
    entry->dwSize = size;
    entry->th32ProcessID = static_cast<DWORD>(process.pid);
    entry->th32ParentProcessID = static_cast<DWORD>(process.parent);
    entry->cntThreads = process.threads;
    entry->pcPriClassBase = 8;  // normal priority
    CopyField(process.name, entry->szExeFile);
    return TRUE;
  }

  // Has its own cursor, so walking the modules does not disturb a walk over the processes.
  BOOL NextModule(bool first, LPMODULEENTRY32 entry) {
    if (entry == nullptr || entry->dwSize < sizeof(MODULEENTRY32)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::lock_guard lock(mutex_);
    if (first)
      next_module_ = 0;
    if (next_module_ >= modules_.size()) {
      SetLastError(ERROR_NO_MORE_FILES);
      return FALSE;
    }
    const ModuleEntry& module = modules_[next_module_++];
    DWORD size = entry->dwSize;
    std::memset(entry, 0, sizeof(MODULEENTRY32));
    entry->dwSize = size;
    // Filler: the /proc lists carry no module ids or usage counts.
    entry->th32ModuleID = 1;
    entry->th32ProcessID = pid_;
    entry->GlblcntUsage = 1;
    entry->ProccntUsage = 1;
    entry->modBaseAddr = reinterpret_cast<BYTE*>(module.base);
    // The field has 32 bits: a span of 5 GiB is reported as 0xFFFFFFFF instead of wrapping to 1
    // GiB.
    entry->modBaseSize = static_cast<DWORD>(std::min<ULONG_PTR>(module.size, 0xFFFFFFFFu));
    entry->hModule = reinterpret_cast<HMODULE>(module.base);
    CopyField(module.name, entry->szModule);
    CopyField(module.path, entry->szExePath);
    return TRUE;
  }

 private:
  const DWORD pid_;
  // Guards the two cursors; the lists do not change after construction.
  std::mutex mutex_;
  std::vector<ProcessEntry> processes_;
  std::vector<ModuleEntry> modules_;
  std::size_t next_process_ = 0;
  std::size_t next_module_ = 0;
};

// The module of `pid` whose handle is `module` (null: the program file).
std::optional<ModuleEntry> FindModule(pid_t pid, HMODULE module) {
  // An empty list means ListModules failed and has already set the error.
  std::vector<ModuleEntry> modules = ListModules(pid);
  if (modules.empty())
    return std::nullopt;
  if (module == nullptr)
    return modules.front();
  for (const ModuleEntry& entry : modules) {
    // Only the exact base matches; an address inside a module is not found.
    if (entry.base == reinterpret_cast<ULONG_PTR>(module))
      return entry;
  }
  SetLastError(ERROR_INVALID_HANDLE);
  return std::nullopt;
}

}  // namespace

std::optional<ProcessEntry> DescribeProcess(pid_t pid) {
  std::optional<detail::ProcStat> stat = detail::ReadProcStat(pid);
  // Sets no error code, so callers that need one choose it themselves.
  if (!stat || !IsLiving(stat->state))
    return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.parent = stat->parent;
  entry.threads = static_cast<DWORD>(stat->threads);
  if (std::optional<std::string> path = detail::ReadProgramPath(pid))
    entry.path = *path;
  // An unreadable program path is no failure: the path stays empty and the kernel's short name is
  // used.
  entry.name = entry.path.empty() ? stat->comm : FileName(entry.path);
  return entry;
}

std::vector<ProcessEntry> ListProcesses() {
  std::vector<ProcessEntry> processes;
  for (pid_t pid : detail::ListProcessIds()) {
    // A process may end between the listing and this read; it is then left out.
    if (std::optional<ProcessEntry> entry = DescribeProcess(pid)) {
      processes.push_back(std::move(*entry));
    }
  }
  return processes;
}

// An empty result always means failure, with ERROR_ACCESS_DENIED set, because success yields at
// least the program's entry.
std::vector<ModuleEntry> ListModules(pid_t pid) {
  std::optional<std::vector<detail::Mapping>> mappings = detail::ReadMappings(pid);
  std::optional<std::string> program = detail::ReadProgramPath(pid);
  if (!mappings || !program) {
    SetLastError(ERROR_ACCESS_DENIED);
    return {};
  }
  // One entry per file: from its first mapping to the end of its last one.
  std::vector<ModuleEntry> modules;
  for (const detail::Mapping& mapping : *mappings) {
    auto it = std::find_if(modules.begin(), modules.end(),
                           [&](const ModuleEntry& m) { return m.path == mapping.path; });
    if (it == modules.end()) {
      // A file mapped from its middle (data, not a loaded object) is no module.
      if (mapping.offset != 0)
        continue;
      ModuleEntry entry;
      entry.path = mapping.path;
      entry.name = FileName(mapping.path);
      entry.base = mapping.start;
      entry.size = mapping.end - mapping.start;
      modules.push_back(std::move(entry));
    } else {
      // Mappings 0x1000-0x3000 and 0x6000-0x7000 of one file give size 0x2000, then 0x6000: gaps
      // count as part of the module. The base stays that of the first mapping, which relies on
      // /proc listing them in ascending order.
      it->size = std::max<ULONG_PTR>(it->size, mapping.end - it->base);
    }
  }
  auto program_entry = std::find_if(modules.begin(), modules.end(),
                                    [&](const ModuleEntry& m) { return m.path == *program; });
  // The program may have no entry under its path; one with just path and name is added so that it
  // still comes first.
  if (program_entry == modules.end()) {
    ModuleEntry entry;
    entry.path = *program;
    entry.name = FileName(*program);
    modules.insert(modules.begin(), std::move(entry));
  } else {
    // Moves the program to the front and keeps the others in order: a, program, b becomes program,
    // a, b.
    std::rotate(modules.begin(), program_entry, program_entry + 1);
  }
  return modules;
}

}  // namespace platform

// The id matters for modules only, with 0 meaning the caller; the process list covers the whole
// system.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId) {
  std::vector<platform::ProcessEntry> processes;
  std::vector<platform::ModuleEntry> modules;
  pid_t pid = processId == 0 ? ::getpid() : static_cast<pid_t>(processId);
  if ((flags & TH32CS_SNAPPROCESS) != 0)
    processes = platform::ListProcesses();
  if ((flags & (TH32CS_SNAPMODULE | TH32CS_SNAPMODULE32)) != 0) {
    // Tells a process that does not exist (ERROR_INVALID_PARAMETER) from one whose mappings cannot
    // be read (ERROR_ACCESS_DENIED from ListModules).
    if (!platform::detail::ReadProcStat(pid)) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    modules = platform::ListModules(pid);
    if (modules.empty())
      return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = platform::InsertHandle(std::make_shared<platform::SnapshotObject>(
      static_cast<DWORD>(pid), std::move(processes), std::move(modules)));
  // As on Windows, failure here is INVALID_HANDLE_VALUE rather than null.
  return handle != nullptr ? handle : INVALID_HANDLE_VALUE;
}

namespace {

// The returned reference keeps the snapshot alive through the call, even if another thread closes
// the handle meanwhile.
std::shared_ptr<platform::SnapshotObject> Snapshot(HANDLE handle) {
  auto snapshot = platform::LookupHandleAs<platform::SnapshotObject>(handle);
  if (!snapshot)
    SetLastError(ERROR_INVALID_HANDLE);
  return snapshot;
}

}  // namespace

BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry) {
  auto object = Snapshot(snapshot);
  return object ? object->NextProcess(true, entry) : FALSE;
}

// Without a First before it, this starts at the first entry, as the cursor begins at 0.
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry) {
  auto object = Snapshot(snapshot);
  return object ? object->NextProcess(false, entry) : FALSE;
}

BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32 entry) {
  auto object = Snapshot(snapshot);
  return object ? object->NextModule(true, entry) : FALSE;
}

BOOL Module32Next(HANDLE snapshot, LPMODULEENTRY32 entry) {
  auto object = Snapshot(snapshot);
  return object ? object->NextModule(false, entry) : FALSE;
}

BOOL EnumProcesses(DWORD* ids, DWORD size, LPDWORD returned) {
  if (returned == nullptr || (ids == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::vector<platform::ProcessEntry> processes = platform::ListProcesses();
  // `size` counts bytes and only whole ids are written: 10 bytes hold 2 ids and report 8. A
  // completely filled buffer is the only hint that there may be more.
  std::size_t count = std::min<std::size_t>(processes.size(), size / sizeof(DWORD));
  for (std::size_t i = 0; i < count; ++i)
    ids[i] = static_cast<DWORD>(processes[i].pid);
  *returned = static_cast<DWORD>(count * sizeof(DWORD));
  return TRUE;
}

BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD size, LPDWORD needed) {
  if (needed == nullptr || (modules == nullptr && size != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<pid_t> pid = platform::PidOfHandle(process);
  if (!pid)
    return FALSE;
  std::vector<platform::ModuleEntry> list = platform::ListModules(*pid);
  if (list.empty())
    return FALSE;
  // Unlike EnumProcesses, this reports the full need: with 5 modules and room for 3, 3 are written
  // and `needed` covers 5. A call with null and size 0 thus learns the size, though the list may
  // grow before the next call.
  std::size_t count = std::min<std::size_t>(list.size(), size / sizeof(HMODULE));
  for (std::size_t i = 0; i < count; ++i)
    modules[i] = reinterpret_cast<HMODULE>(list[i].base);
  *needed = static_cast<DWORD>(list.size() * sizeof(HMODULE));
  return TRUE;
}

DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  std::optional<pid_t> pid = platform::PidOfHandle(process);
  if (!pid)
    return 0;
  // The program's name comes from DescribeProcess, so it is available even where the module list
  // cannot be read.
  if (module == nullptr) {
    std::optional<platform::ProcessEntry> entry = platform::DescribeProcess(*pid);
    if (!entry) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    return platform::CopyCut(entry->name, name, size);
  }
  std::optional<platform::ModuleEntry> entry = platform::FindModule(*pid, module);
  return entry ? platform::CopyCut(entry->name, name, size) : 0;
}

DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR name, DWORD size) {
  std::optional<pid_t> pid = platform::PidOfHandle(process);
  if (!pid)
    return 0;
  // Takes the program path directly, without needing the mappings.
  if (module == nullptr) {
    std::optional<std::string> path = platform::detail::ReadProgramPath(*pid);
    if (!path) {
      SetLastError(ERROR_ACCESS_DENIED);
      return 0;
    }
    return platform::CopyCut(*path, name, size);
  }
  std::optional<platform::ModuleEntry> entry = platform::FindModule(*pid, module);
  return entry ? platform::CopyCut(entry->path, name, size) : 0;
}

BOOL QueryFullProcessImageNameA(HANDLE process, DWORD, LPSTR name, PDWORD size) {
  if (name == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<pid_t> pid = platform::PidOfHandle(process);
  if (!pid)
    return FALSE;
  std::optional<std::string> path = platform::detail::ReadProgramPath(*pid);
  if (!path) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // The path is never cut here: 10 characters need a `size` of 11 for the NUL, and on success it
  // becomes 10. On failure it is left unchanged.
  if (path->size() + 1 > *size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(name, path->c_str(), path->size() + 1);
  *size = static_cast<DWORD>(path->size());
  return TRUE;
}
