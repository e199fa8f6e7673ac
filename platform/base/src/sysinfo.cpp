// Process and thread ids, the computer name, the standard folders, processors and memory.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "buffer_copy.h"
#include "platform/error.h"
#include "platform/machine.h"
#include "platform/sysinfo.h"
#include "platform/text.h"

namespace platform {
namespace {

// Online processors from a list such as "0-3,5,7-8".
std::optional<ProcessorInfo> ParseCpuList(const std::string& list) {
  // For "0-3,5,7-8" the count ends at 7 and the mask at 0x1AF, which is bits 0 to 3, 5, 7 and 8.
  // The count starts at zero so that an empty list can be told from a real one at the end.
  ProcessorInfo info;
  info.count = 0;
  info.active_mask = 0;
  std::istringstream ranges(list);
  std::string range;
  while (std::getline(ranges, range, ',')) {
    char* end = nullptr;
    unsigned long first = std::strtoul(range.c_str(), &end, 10);
    // strtoul leaves end at the start when it finds no digits, so an empty or non-numeric entry
    // rejects the whole list rather than counting as processor 0.
    if (end == range.c_str())
      return std::nullopt;
    unsigned long last = first;
    if (*end == '-')
      last = std::strtoul(end + 1, &end, 10);
    // Refuses reversed ranges, and bounds the loop below, since an overflowing number comes back
    // from strtoul as ULONG_MAX.
    if (last < first || last > 65535)
      return std::nullopt;
    for (unsigned long cpu = first; cpu <= last; ++cpu) {
      ++info.count;
      // Processors beyond the width of the mask are counted but get no bit, because shifting by
      // the full width or more is undefined.
      if (cpu < sizeof(DWORD_PTR) * CHAR_BIT)
        info.active_mask |= DWORD_PTR{1} << cpu;
    }
  }
  if (info.count == 0)
    return std::nullopt;
  return info;
}

// A file that cannot be opened gives an empty string, which ParseCpuList turns into nullopt, so
// callers need no separate check.
std::string FirstLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The value of "key : value" lines such as those of /proc/cpuinfo and /proc/meminfo.
std::optional<ULONGLONG> FieldValue(const std::string& line, std::string_view key) {
  // The key must start the line, so "Cached" does not match a "SwapCached" line.
  if (line.compare(0, key.size(), key) != 0)
    return std::nullopt;
  std::size_t colon = line.find(':', key.size());
  // Only blanks may stand between the key and the colon. This keeps "model" from matching "model
  // name : ...", where the first non-blank after the key is the n of "name".
  if (colon == std::string::npos || line.find_first_not_of(" \t", key.size()) != colon) {
    return std::nullopt;
  }
  const char* value = line.c_str() + colon + 1;
  char* end = nullptr;
  // strtoull reports overflow only through errno and does not clear it on success, so it is reset
  // first. Text after the digits, such as " kB", is ignored.
  errno = 0;
  unsigned long long number = std::strtoull(value, &end, 10);
  if (end == value || errno != 0)
    return std::nullopt;
  return number;
}

// Address space in use by this process, in bytes; the kernel gives the figure in units of 1024.
// Zero stands for a figure that could not be read, and GlobalMemoryStatusEx then reports the full
// address space as available.
ULONGLONG VirtualSize() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (std::optional<ULONGLONG> kb = FieldValue(line, "VmSize"))
      return *kb * 1024;
  }
  return 0;
}

UINT WindowsFolder(char* buffer, UINT size) {
  return detail::CopyOrNeeded<char>(MachineWindowsDir().string(), buffer, size);
}

}  // namespace

// An unset and an empty TMPDIR both select /tmp. The result ends in a slash, so callers can append
// a file name directly, and it is never empty, which back() relies on.
std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = (dir != nullptr && *dir != '\0') ? dir : "/tmp";
  if (path.back() != '/')
    path.push_back('/');
  return path;
}

std::string ComputerName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The length passed leaves out the last byte of the zeroed array, so the name stays terminated
  // even if gethostname fills all it was given.
  if (gethostname(name, sizeof name - 1) != 0)
    return "localhost";
  std::string host(name);
  // Keeps only the first label: "build7.example.org" becomes "build7". A name that starts with a
  // dot becomes empty and falls back to "localhost".
  std::size_t dot = host.find('.');
  if (dot != std::string::npos)
    host.resize(dot);
  return host.empty() ? "localhost" : host;
}

ProcessorInfo ReadProcessorInfo() {
  ProcessorInfo info;
  if (std::optional<ProcessorInfo> online =
          ParseCpuList(FirstLine("/sys/devices/system/cpu/online"))) {
    info = *online;
  } else {
    // Fallback when the kernel's list is missing or malformed. sysconf gives only a number, so the
    // mask assumes that processors are numbered from 0 without gaps: 4 processors give 0xF. At the
    // full width of the mask the shift would be undefined, hence the separate all-ones case.
    long count = sysconf(_SC_NPROCESSORS_ONLN);
    info.count = count > 0 ? static_cast<DWORD>(count) : 1;
    info.active_mask = info.count >= sizeof(DWORD_PTR) * CHAR_BIT
                           ? ~DWORD_PTR{0}
                           : (DWORD_PTR{1} << info.count) - 1;
  }
  std::ifstream cpuinfo("/proc/cpuinfo");
  ULONGLONG model = 0, stepping = 0;
  bool have_family = false, have_model = false, have_stepping = false;
  // A blank line ends the first processor's block, so the figures describe that processor only,
  // and the rest of a long file is not read.
  for (std::string line; std::getline(cpuinfo, line) && !line.empty();) {
    if (auto v = FieldValue(line, "cpu family"); v && !have_family) {
      info.family = static_cast<WORD>(*v);
      have_family = true;
    } else if (auto m = FieldValue(line, "model"); m && !have_model) {
      model = *m;
      have_model = true;
    } else if (auto s = FieldValue(line, "stepping"); s && !have_stepping) {
      stepping = *s;
      have_stepping = true;
    }
  }
  // Model goes in the high byte and stepping in the low byte: model 158 and stepping 10 give
  // 0x9E0A. Fields that were not found count as 0.
  info.revision = static_cast<WORD>(((model & 0xFF) << 8) | (stepping & 0xFF));
  return info;
}

std::optional<MemoryFigures> ReadMemoryFigures(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo);
  if (!in)
    return std::nullopt;
  // Optionals keep a line that is absent apart from one that reads 0; this matters for
  // MemAvailable, where only absence selects the estimate below.
  std::optional<ULONGLONG> total, available, free, buffers, cached, swap_total, swap_free;
  for (std::string line; std::getline(in, line);) {
    struct {
      std::string_view key;
      std::optional<ULONGLONG>* value;
    } const fields[] = {{"MemTotal", &total},    {"MemAvailable", &available},
                        {"MemFree", &free},      {"Buffers", &buffers},
                        {"Cached", &cached},     {"SwapTotal", &swap_total},
                        {"SwapFree", &swap_free}};
    for (const auto& field : fields) {
      if (auto kb = FieldValue(line, field.key))
        *field.value = *kb * 1024;
    }
  }
  // MemTotal is the one required line. The others have a fallback or count as 0.
  if (!total)
    return std::nullopt;
  MemoryFigures figures;
  figures.total = *total;
  // Kernels before 3.14 have no MemAvailable; free plus page cache is the nearest figure.
  figures.available =
      available ? *available : free.value_or(0) + buffers.value_or(0) + cached.value_or(0);
  // GlobalMemoryStatusEx subtracts available from total in unsigned arithmetic, so a larger
  // available figure would wrap around.
  if (figures.available > figures.total)
    figures.available = figures.total;
  figures.swap_total = swap_total.value_or(0);
  figures.swap_free = swap_free.value_or(0);
  return figures;
}

}  // namespace platform

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(getpid());
}

DWORD GetCurrentThreadId() {
  return static_cast<DWORD>(gettid());
}

BOOL GetComputerNameA(LPSTR buffer, LPDWORD size) {
  if (size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string name = platform::ComputerName();
  DWORD result = platform::detail::CopyOrNeeded<char>(name, buffer, *size);
  // A result longer than the name is the size needed, terminator included, and not a copied
  // length. The caller gets it through size and can retry with a larger buffer.
  if (result > name.size()) {
    *size = result;
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return FALSE;
  }
  *size = result;
  return TRUE;
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
  return platform::WindowsFolder(buffer, size);
}

UINT GetSystemDirectoryA(LPSTR buffer, UINT size) {
  return platform::WindowsFolder(buffer, size);
}

DWORD GetTempPathA(DWORD size, LPSTR buffer) {
  return platform::detail::CopyOrNeeded<char>(platform::TempDirectory(), buffer, size);
}

DWORD GetTempPathW(DWORD size, LPWSTR buffer) {
  // Converted before measuring, so the returned length and the needed size count wide characters
  // and not UTF-8 bytes.
  std::wstring path = platform::Utf8ToWide(platform::TempDirectory());
  return platform::detail::CopyOrNeeded<wchar_t>(path, buffer, size);
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
  std::error_code ec;
  // The error_code overload reports a failure, such as a removed working directory, as a return
  // value of 0 instead of an exception.
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) {
    platform::SetLastErrorFromErrno(ec.value());
    return 0;
  }
  return platform::detail::CopyOrNeeded<char>(dir.string(), buffer, size);
}

BOOL SetCurrentDirectoryA(LPCSTR path) {
  if (path == nullptr || *path == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The working directory belongs to the whole process, so this changes how relative paths resolve
  // in the other threads too.
  if (::chdir(path) != 0) {
    platform::SetLastErrorFromErrno();
    return FALSE;
  }
  return TRUE;
}

void GetSystemInfo(LPSYSTEM_INFO info) {
  if (info == nullptr)
    return;
  platform::ProcessorInfo cpu = platform::ReadProcessorInfo();
  long page = sysconf(_SC_PAGESIZE);
  *info = SYSTEM_INFO{};
#if defined(__x86_64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_AMD64;
  info->dwProcessorType = 8664;
#elif defined(__i386__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_INTEL;
  info->dwProcessorType = 586;
#elif defined(__aarch64__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM64;
#elif defined(__arm__)
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_ARM;
#else
  info->wProcessorArchitecture = PROCESSOR_ARCHITECTURE_UNKNOWN;
#endif
  // sysconf returns -1 on failure; 4096 is used then.
  info->dwPageSize = page > 0 ? static_cast<DWORD>(page) : 4096;
  info->lpMinimumApplicationAddress =
      reinterpret_cast<LPVOID>(static_cast<std::uintptr_t>(0x10000));
  // On 64-bit this is 2^47 - 0x10001, or 0x7FFFFFFEFFFF, the last address below the top 64 KiB of
  // the 47-bit user range.
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(
      sizeof(void*) == 8 ? (std::uintptr_t{1} << 47) - 0x10001 : std::uintptr_t{0xBFFEFFFF});
  info->dwActiveProcessorMask = cpu.active_mask;
  info->dwNumberOfProcessors = cpu.count;
  // mmap places mappings on page boundaries; there is no coarser granularity.
  info->dwAllocationGranularity = info->dwPageSize;
  info->wProcessorLevel = cpu.family;
  info->wProcessorRevision = cpu.revision;
}

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX status) {
  // The caller must set dwLength before the call; a different size is refused before the structure
  // is written to.
  if (status == nullptr || status->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::optional<platform::MemoryFigures> figures = platform::ReadMemoryFigures();
  if (!figures) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  ULONGLONG total_virtual = sizeof(void*) == 8 ? (ULONGLONG{1} << 47) : (ULONGLONG{3} << 30);
  ULONGLONG used_virtual = platform::VirtualSize();
  // Percent in use, rounded down: with 16 GiB in total and 4 GiB available this is 12 * 100 / 16 =
  // 75. A total of zero is handled apart to avoid dividing by it.
  status->dwMemoryLoad =
      figures->total == 0
          ? 0
          : static_cast<DWORD>((figures->total - figures->available) * 100 / figures->total);
  status->ullTotalPhys = figures->total;
  status->ullAvailPhys = figures->available;
  // The commit limit: what can be backed by memory or swap.
  status->ullTotalPageFile = figures->total + figures->swap_total;
  status->ullAvailPageFile = figures->available + figures->swap_free;
  status->ullTotalVirtual = total_virtual;
  // The guard keeps the unsigned subtraction from wrapping when the size in use reaches the
  // assumed limit.
  status->ullAvailVirtual = used_virtual < total_virtual ? total_virtual - used_virtual : 0;
  status->ullAvailExtendedVirtual = 0;
  return TRUE;
}
