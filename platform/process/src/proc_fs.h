// Readers for the /proc files the process area answers from: a process's stat line, its status
// (ids, groups, capabilities), its program file, its mappings and its login session.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::detail {

// A whole small file, read with one descriptor that is never passed to a child.
std::optional<std::string> ReadSmallFile(const std::string& path);

struct ProcStat {
  char state = '?';
  pid_t parent = 0;
  long threads = 0;
  std::string comm;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);

struct ProcStatus {
  uid_t uid = 0;  // effective
  gid_t gid = 0;  // effective
  std::vector<gid_t> groups;
  std::uint64_t effective_capabilities = 0;
};
std::optional<ProcStatus> ParseProcStatus(const std::string& text);
std::optional<ProcStatus> ReadProcStatus(pid_t pid);

// The program file, without the " (deleted)" the kernel adds for a replaced file.
std::optional<std::string> ReadProgramPath(pid_t pid);

struct Mapping {
  std::uintptr_t start = 0;
  std::uintptr_t end = 0;
  std::uint64_t offset = 0;
  std::string path;
};
std::optional<std::vector<Mapping>> ReadMappings(pid_t pid);

// The audit login session; none (the kernel's -1) gives 0.
std::optional<std::uint32_t> ReadSessionId(pid_t pid);

// Process ids in /proc, ascending.
std::vector<pid_t> ListProcessIds();

}  // namespace platform::detail
