// Process and thread ids, the computer name, the standard folders, processors and memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/types.h"

namespace platform {

// The folder for temporary files: TMPDIR, else /tmp; always ends with '/'.
std::string TempDirectory();

// The host name up to its first '.'.
std::string ComputerName();

struct ProcessorInfo {
  DWORD count = 1;            // online processors
  DWORD_PTR active_mask = 1;  // one bit per online processor (the first 64)
  WORD family = 0;            // from /proc/cpuinfo where it says
  WORD revision = 0;          // model in the high byte, stepping in the low byte
};
ProcessorInfo ReadProcessorInfo();

// Memory figures in bytes, as /proc/meminfo gives them (its path is a parameter for fixtures).
struct MemoryFigures {
  ULONGLONG total = 0;
  ULONGLONG available = 0;
  ULONGLONG swap_total = 0;
  ULONGLONG swap_free = 0;
};
std::optional<MemoryFigures> ReadMemoryFigures(
    const std::filesystem::path& meminfo = "/proc/meminfo");

}  // namespace platform

DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();

// FALSE with ERROR_BUFFER_OVERFLOW and the size needed (NUL included) when *size is too small.
BOOL GetComputerNameA(LPSTR buffer, LPDWORD size);

// These return the length without the NUL, or the size needed including it when `size` is too
// small (nothing is copied then). The Windows and system folders are both the machine root's
// Windows folder.
UINT GetWindowsDirectoryA(LPSTR buffer, UINT size);
UINT GetSystemDirectoryA(LPSTR buffer, UINT size);
DWORD GetTempPathA(DWORD size, LPSTR buffer);
DWORD GetTempPathW(DWORD size, LPWSTR buffer);
DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer);
BOOL SetCurrentDirectoryA(LPCSTR path);

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;
void GetSystemInfo(LPSYSTEM_INFO info);

struct MEMORYSTATUSEX {
  DWORD dwLength;  // set to sizeof(MEMORYSTATUSEX) by the caller
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
};
using LPMEMORYSTATUSEX = MEMORYSTATUSEX*;
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status);

inline BOOL GetComputerName(LPSTR buffer, LPDWORD size) {
  return GetComputerNameA(buffer, size);
}
inline UINT GetWindowsDirectory(LPSTR buffer, UINT size) {
  return GetWindowsDirectoryA(buffer, size);
}
inline UINT GetSystemDirectory(LPSTR buffer, UINT size) {
  return GetSystemDirectoryA(buffer, size);
}
inline DWORD GetTempPath(DWORD size, LPSTR buffer) {
  return GetTempPathA(size, buffer);
}
inline DWORD GetTempPath(DWORD size, LPWSTR buffer) {
  return GetTempPathW(size, buffer);
}
inline DWORD GetCurrentDirectory(DWORD size, LPSTR buffer) {
  return GetCurrentDirectoryA(size, buffer);
}
inline BOOL SetCurrentDirectory(LPCSTR path) {
  return SetCurrentDirectoryA(path);
}
