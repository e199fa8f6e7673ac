// /proc readers.
#include "proc_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "platform/owned_fd.h"

namespace platform::detail {
namespace {

// Turns /proc text into typed values for the rest of the process area. The per-process readers
// build a path from the pid, take in the whole file (or the exe link) and parse that copy, so no
// descriptor outlives a call. Failure to read comes back as null, while lines that do not parse
// inside a readable file are mostly skipped. No state is kept between calls, so two reads of one
// pid can see different moments, or a process that has ended in between.
std::string ProcPath(pid_t pid, const char* leaf) {
  return "/proc/" + std::to_string(pid) + "/" + leaf;
}

// Lets a unique_ptr own the directory stream, so it is closed on each way out of the listing.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  std::string text;
  char buffer[4096];
  // Reads until end of file because /proc files report no useful size beforehand and one read may
  // return only part. An interrupted read is retried; another error discards the text gathered so
  // far. An empty file gives an empty string, not null.
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return std::nullopt;
    }
    if (n == 0)
      break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  std::optional<std::string> text = ReadSmallFile(ProcPath(pid, "stat"));
  if (!text)
    return std::nullopt;
  // "pid (comm) state ppid ...": the name may hold blanks and parentheses, so it ends at the
  // last ')'.
  std::size_t open = text->find('(');
  // For "7 (a) b) S 1 ..." the first '(' and last ')' give the name "a) b", and the fields resume
  // at "S".
  std::size_t close = text->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return std::nullopt;
  ProcStat stat;
  stat.comm = text->substr(open + 1, close - open - 1);
  std::istringstream rest(text->substr(close + 1));
  std::string field;
  std::vector<std::string> fields;
  while (rest >> field)
    fields.push_back(field);
  // After the name: state(3) ppid(4) ... num_threads(20).
  if (fields.size() < 18)
    return std::nullopt;
  // Field N of the stat line sits at index N - 3, as pid and name are already cut off: ppid (4) is
  // fields[1], num_threads (20) is fields[17]. Hence the minimum of 18.
  stat.state = fields[0].empty() ? '?' : fields[0][0];
  stat.parent = static_cast<pid_t>(std::strtol(fields[1].c_str(), nullptr, 10));
  stat.threads = std::strtol(fields[17].c_str(), nullptr, 10);
  return stat;
}

std::optional<ProcStatus> ParseProcStatus(const std::string& text) {
  ProcStatus status;
  bool have_uid = false;
  bool have_gid = false;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos)
      continue;
    std::string key = line.substr(0, colon);
    std::istringstream values(line.substr(colon + 1));
    if (key == "Uid") {
      unsigned long real = 0;
      unsigned long effective = 0;
      // The line lists the real id first and the effective id second; only the second is kept.
      if (values >> real >> effective) {
        status.uid = static_cast<uid_t>(effective);
        have_uid = true;
      }
    } else if (key == "Gid") {
      unsigned long real = 0;
      unsigned long effective = 0;
      if (values >> real >> effective) {
        status.gid = static_cast<gid_t>(effective);
        have_gid = true;
      }
    } else if (key == "Groups") {
      unsigned long group = 0;
      while (values >> group)
        status.groups.push_back(static_cast<gid_t>(group));
    } else if (key == "CapEff") {
      std::string hex;
      if (values >> hex)
        status.effective_capabilities = std::strtoull(hex.c_str(), nullptr, 16);
    }
  }
  // Both ids must have been seen, since the default of 0 would otherwise pass for root. Missing
  // groups or capabilities just stay empty.
  if (!have_uid || !have_gid)
    return std::nullopt;
  return status;
}

std::optional<ProcStatus> ReadProcStatus(pid_t pid) {
  std::optional<std::string> text = ReadSmallFile(ProcPath(pid, "status"));
  if (!text)
    return std::nullopt;
  return ParseProcStatus(*text);
}

std::optional<std::string> ReadProgramPath(pid_t pid) {
  std::string link = ProcPath(pid, "exe");
  std::string target(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  // readlink adds no NUL and cuts silently, so a completely filled buffer counts as truncated; the
  // longest accepted path is 4095 bytes.
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
    return std::nullopt;
  target.resize(static_cast<std::size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.size() > kDeleted.size() &&
      target.compare(target.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    target.resize(target.size() - kDeleted.size());
  }
  return target;
}

std::optional<std::vector<Mapping>> ReadMappings(pid_t pid) {
  std::optional<std::string> text = ReadSmallFile(ProcPath(pid, "maps"));
  if (!text)
    return std::nullopt;
  std::vector<Mapping> mappings;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // "start-end perms offset dev inode   path"
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode;
    if (!(fields >> range >> perms >> offset >> device >> inode))
      continue;
    std::string path;
    // Takes the rest of the line, so blanks inside a path survive. Anonymous mappings leave it
    // empty, and names such as [heap] fail the '/' test.
    std::getline(fields >> std::ws, path);
    if (path.empty() || path[0] != '/')
      continue;
    std::size_t dash = range.find('-');
    if (dash == std::string::npos)
      continue;
    Mapping mapping;
    mapping.start = std::strtoull(range.substr(0, dash).c_str(), nullptr, 16);
    mapping.end = std::strtoull(range.substr(dash + 1).c_str(), nullptr, 16);
    mapping.offset = std::strtoull(offset.c_str(), nullptr, 16);
    mapping.path = std::move(path);
    mappings.push_back(std::move(mapping));
  }
  return mappings;
}

std::optional<std::uint32_t> ReadSessionId(pid_t pid) {
  std::optional<std::string> text = ReadSmallFile(ProcPath(pid, "sessionid"));
  if (!text)
    return std::nullopt;
  unsigned long long value = std::strtoull(text->c_str(), nullptr, 10);
  // The unset id 4294967295 becomes 0, which is a real answer and distinct from null for an
  // unreadable file.
  if (value >= 0xFFFFFFFFull)
    return 0;
  return static_cast<std::uint32_t>(value);
}

std::vector<pid_t> ListProcessIds() {
  std::vector<pid_t> pids;
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc"));
  if (!dir)
    return pids;
  while (dirent* entry = ::readdir(dir.get())) {
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9')
      continue;
    char* end = nullptr;
    long pid = std::strtol(name, &end, 10);
    // The whole name must be digits: "12" is taken, "12x" is not.
    if (end != nullptr && *end == '\0')
      pids.push_back(static_cast<pid_t>(pid));
  }
  // readdir promises no order, so the ascending order is made here.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace platform::detail
