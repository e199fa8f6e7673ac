// Modules: an HMODULE is the load base of an ELF object of the process (the executable, a
// shared library or a loaded module). LoadLibrary keeps a per-process count of its own loads,
// so a library loaded twice needs two FreeLibrary calls, as on Windows.
#pragma once

#include <string>
#include <string_view>

#include "platform/types.h"

// void (*)() is the function pointer type compilers let callers cast to any other without a
// warning.
using FARPROC = void (*)();

namespace platform {

// The module whose image holds `address` (code or data); null when none does.
HMODULE ModuleOfAddress(const void* address);

// The executable's module.
HMODULE ExecutableModule();

// The full path of a module's file (null = the executable); empty with the last error set
// (ERROR_MOD_NOT_FOUND) for a value that is no module's base.
std::string ModuleFilePath(HMODULE module);

}  // namespace platform

HMODULE GetModuleHandleA(LPCSTR name);
HMODULE GetModuleHandleW(LPCWSTR name);

// The Windows truncation rule: a path that does not fit is cut to size - 1 characters and
// terminated; the result is then `size` with ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size);

// Loads with all symbols bound at once and kept local to the module. Backslashes in the name
// are folder separators; a bare name is looked for beside the executable first, then on the
// library path. A name ending in ".dll" whose file does not exist is tried with ".so" in its
// place and then without it. ERROR_MOD_NOT_FOUND when nothing was found,
// ERROR_BAD_EXE_FORMAT when a file was found but cannot be loaded.
HMODULE LoadLibraryA(LPCSTR name);
HMODULE LoadLibraryW(LPCWSTR name);

// An export of the module itself, not of the libraries it depends on; ERROR_PROC_NOT_FOUND.
FARPROC GetProcAddress(HMODULE module, LPCSTR name);

// Gives back one LoadLibrary; ERROR_MOD_NOT_FOUND for a module LoadLibrary did not load.
BOOL FreeLibrary(HMODULE module);

// Narrow only, so that GetModuleHandle(NULL) stays unambiguous.
inline HMODULE GetModuleHandle(LPCSTR name) {
  return GetModuleHandleA(name);
}
inline DWORD GetModuleFileName(HMODULE module, LPSTR buffer, DWORD size) {
  return GetModuleFileNameA(module, buffer, size);
}
inline DWORD GetModuleFileName(HMODULE module, LPWSTR buffer, DWORD size) {
  return GetModuleFileNameW(module, buffer, size);
}
inline HMODULE LoadLibrary(LPCSTR name) {
  return LoadLibraryA(name);
}
inline HMODULE LoadLibrary(LPCWSTR name) {
  return LoadLibraryW(name);
}
