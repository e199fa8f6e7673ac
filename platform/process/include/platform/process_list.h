// The running processes and the modules of a process, read from /proc; with the Windows-shaped
// enumeration entry points (EnumProcesses, the process and module snapshots, module names of a
// process handle) over them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/types.h"

namespace platform {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  DWORD threads = 0;
  std::string path;  // the program file; empty when /proc/<pid>/exe cannot be read
  std::string name;  // the program file's name, else the kernel's name of the process
};

// The processes that run now, by ascending id. Processes that have ended and wait to be reaped
// (zombies) are left out: they cannot be ended again, and a loop that ends processes by name
// would otherwise find them for ever.
std::vector<ProcessEntry> ListProcesses();
std::optional<ProcessEntry> DescribeProcess(pid_t pid);

struct ModuleEntry {
  std::string path;
  std::string name;
  ULONG_PTR base = 0;  // where its first mapping starts: the module handle, as dladdr gives it
  ULONG_PTR size = 0;  // from the first to the end of the last mapping
};

// The program file first, then the shared objects mapped into the process, in address order.
// Empty with ERROR_ACCESS_DENIED when the process's mappings cannot be read.
std::vector<ModuleEntry> ListModules(pid_t pid);

}  // namespace platform

// ---- Windows-shaped entry points ----

inline constexpr DWORD TH32CS_SNAPHEAPLIST = 0x00000001;
inline constexpr DWORD TH32CS_SNAPPROCESS = 0x00000002;
inline constexpr DWORD TH32CS_SNAPTHREAD = 0x00000004;
inline constexpr DWORD TH32CS_SNAPMODULE = 0x00000008;
inline constexpr DWORD TH32CS_SNAPMODULE32 = 0x00000010;
inline constexpr DWORD TH32CS_SNAPALL = 0x0000000F;
inline constexpr DWORD TH32CS_INHERIT = 0x80000000;
inline constexpr DWORD MAX_MODULE_NAME32 = 255;

struct PROCESSENTRY32 {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  CHAR szExeFile[MAX_PATH];  // the program file's name (see ProcessEntry::name)
};
using LPPROCESSENTRY32 = PROCESSENTRY32*;

struct MODULEENTRY32 {
  DWORD dwSize;
  DWORD th32ModuleID;
  DWORD th32ProcessID;
  DWORD GlblcntUsage;
  DWORD ProccntUsage;
  BYTE* modBaseAddr;
  DWORD modBaseSize;
  HMODULE hModule;
  CHAR szModule[MAX_MODULE_NAME32 + 1];
  CHAR szExePath[MAX_PATH];
};
using LPMODULEENTRY32 = MODULEENTRY32*;

// These entry points have C linkage: callers resolve them at run time by name (GetProcAddress
// on the library that holds them).
extern "C" {

// TH32CS_SNAPPROCESS and/or TH32CS_SNAPMODULE (of `processId`, 0 for the caller); other kinds
// are accepted and hold nothing. INVALID_HANDLE_VALUE on failure (ERROR_ACCESS_DENIED when the
// modules cannot be read, ERROR_INVALID_PARAMETER for no such process). Close with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD processId);
// dwSize must be at least the size of the record (ERROR_INVALID_PARAMETER); the end gives FALSE
// with ERROR_NO_MORE_FILES.
BOOL Process32First(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Process32Next(HANDLE snapshot, LPPROCESSENTRY32 entry);
BOOL Module32First(HANDLE snapshot, LPMODULEENTRY32 entry);
BOOL Module32Next(HANDLE snapshot, LPMODULEENTRY32 entry);

// Fills `ids` with up to `size` bytes of process ids; *returned gets the bytes written (a full
// buffer may mean that there were more).
BOOL EnumProcesses(DWORD* ids, DWORD size, LPDWORD returned);
// Module handles of a process, the program file first; *needed gets the bytes all of them need.
BOOL EnumProcessModules(HANDLE process, HMODULE* modules, DWORD size, LPDWORD needed);

// The name (or full path) of a module of a process; a null module is the program file. The
// text is cut to fit `size` characters with its NUL; the result is the length copied, 0 on
// failure. A program file that cannot be read gives the kernel's name of the process as its base
// name, but no full path (ERROR_ACCESS_DENIED).
DWORD GetModuleBaseNameA(HANDLE process, HMODULE module, LPSTR name, DWORD size);
DWORD GetModuleFileNameExA(HANDLE process, HMODULE module, LPSTR name, DWORD size);

// The program file's full path; *size holds the buffer's size in characters and gets the
// length. A buffer that is too small gives FALSE with ERROR_INSUFFICIENT_BUFFER.
BOOL QueryFullProcessImageNameA(HANDLE process, DWORD flags, LPSTR name, PDWORD size);

}  // extern "C"
