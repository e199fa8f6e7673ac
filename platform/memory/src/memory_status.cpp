// Memory figures: /proc/meminfo for the machine, and the memory limit of the process's control
// group, found through /proc/self/cgroup and the cgroup mounts in /proc/self/mountinfo.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/memory.h"
#include "platform/sysinfo.h"

namespace platform::memory {

namespace {

namespace fs = std::filesystem;

// cgroup v1 writes "no limit" as the largest page-aligned signed 64-bit number.
constexpr ULONGLONG kNoLimitAbove = ULONGLONG{1} << 62;

// One line of /proc/self/cgroup that can carry memory limits: the v2 hierarchy, or a v1 hierarchy
// with the memory controller.
struct Hierarchy {
  bool v2 = false;
  std::string path;  // the process's group within the hierarchy
};

// One cgroup mount from mountinfo, either v2 or v1 with the memory controller. ReadMemoryStatus
// pairs it with a Hierarchy of the same version.
struct Mount {
  bool v2 = false;
  std::string root;  // what of the hierarchy the mount shows
  fs::path point;
};

// "0::/user" gives a v2 entry with path "/user"; "4:cpu,memory:/a" gives a v1 entry with path
// "/a". Lines without two colons are skipped, and a file that cannot be opened gives an empty
// list.
std::vector<Hierarchy> ReadSelfCgroup(const fs::path& file) {
  std::vector<Hierarchy> result;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    // "hierarchy-id:controllers:path"; v2 has id 0 and no controllers.
    std::size_t first = line.find(':');
    std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos)
      continue;
    std::string_view id(line.data(), first);
    std::string_view controllers(line.data() + first + 1, second - first - 1);
    // Takes everything after the second colon, so a path may contain colons itself.
    std::string path = line.substr(second + 1);
    if (id == "0" && controllers.empty()) {
      result.push_back({true, path});
      continue;
    }
    std::stringstream list{std::string(controllers)};
    for (std::string name; std::getline(list, name, ',');) {
      if (name == "memory")
        result.push_back({false, path});
    }
  }
  return result;
}

// mountinfo writes blanks and other special characters as octal escapes.
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Turns "\040" into character 32, a blank. All three characters must be octal digits: "\08x"
    // stops parsing at the 8, and its backslash is copied as it stands.
    if (text[i] == '\\' && i + 3 < text.size()) {
      int value = 0;
      auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 4, value, 8);
      if (ec == std::errc() && end == text.data() + i + 4) {
        out.push_back(static_cast<char>(value));
        // Together with the loop's own increment this steps over all four characters of the
        // escape.
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::vector<Mount> ReadCgroupMounts(const fs::path& file) {
  std::vector<Mount> result;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::stringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;)
      words.push_back(word);
    // A varying number of optional fields precedes the dash, so the type and options are found
    // relative to it, while root and mount point sit at fixed positions 3 and 4.
    auto dash = std::find(words.begin(), words.end(), "-");
    // "... - fstype source super-options"
    if (words.size() < 5 || dash == words.end() || words.end() - dash < 4)
      continue;
    const std::string& type = dash[1];
    const std::string& options = dash[3];
    Mount mount;
    // Unescaped only after the line was split into words; doing it earlier would break a path with
    // blanks into several fields.
    mount.root = Unescape(words[3]);
    mount.point = Unescape(words[4]);
    if (type == "cgroup2") {
      mount.v2 = true;
    } else if (type == "cgroup") {
      // A v1 mount names its controllers among the super options; one without memory has no limit
      // files to read.
      std::stringstream list(options);
      bool memory = false;
      for (std::string name; std::getline(list, name, ',');)
        memory = memory || name == "memory";
      if (!memory)
        continue;
    } else {
      continue;
    }
    result.push_back(std::move(mount));
  }
  return result;
}

// Gives no value for "max" (with *unlimited set) and for a file that is unreadable or not a plain
// number. A v1 "no limit" number returns its value with *unlimited set, so callers must check
// both. *unlimited is not written on every path and has to start out false.
std::optional<ULONGLONG> ReadNumber(const fs::path& file, bool* unlimited) {
  std::ifstream in(file);
  std::string text;
  if (!(in >> text))
    return std::nullopt;
  if (text == "max") {
    *unlimited = true;
    return std::nullopt;
  }
  ULONGLONG value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  *unlimited = value >= kNoLimitAbove;
  return value;
}

// The group's folder below the mount; the mount point itself when the group lies outside what
// the mount shows (a container that sees only its own branch of the hierarchy).
fs::path GroupFolder(const Mount& mount, const std::string& path) {
  // With root "/docker/a" and path "/docker/a/b" the rest is "/b", which gives the folder "b"
  // below the mount point. With root "/" the whole path is used.
  std::string relative = path;
  if (mount.root != "/" && relative.rfind(mount.root, 0) == 0)
    relative = relative.substr(mount.root.size());
  else if (mount.root != "/")
    return mount.point;
  // Leading slashes have to go: appending an absolute path with the / operator would replace the
  // mount point instead of extending it.
  while (!relative.empty() && relative.front() == '/')
    relative.erase(relative.begin());
  return relative.empty() ? mount.point : mount.point / relative;
}

// room() stops at 0 when usage has reached or passed the limit, where the unsigned subtraction
// would wrap.
struct Limit {
  ULONGLONG limit = 0;
  ULONGLONG usage = 0;
  ULONGLONG room() const { return usage < limit ? limit - usage : 0; }
};

// The tightest limit from the group up to the mount point.
std::optional<Limit> TightestLimit(const Mount& mount, const std::string& path) {
  const char* limit_file = mount.v2 ? "memory.max" : "memory.limit_in_bytes";
  const char* usage_file = mount.v2 ? "memory.current" : "memory.usage_in_bytes";
  std::optional<Limit> best;
  fs::path folder = GroupFolder(mount, path);
  for (;;) {
    bool unlimited = false;
    // A folder without a limit file, such as the v2 root group, gives no value and is passed over,
    // but the walk goes on upwards.
    std::optional<ULONGLONG> limit = ReadNumber(folder / limit_file, &unlimited);
    if (limit && !unlimited) {
      bool ignored = false;
      // A usage that cannot be read counts as 0, so the limit still applies in full.
      Limit here{*limit, ReadNumber(folder / usage_file, &ignored).value_or(0)};
      // Tightest means least room, not the smallest limit: 8 GB with 7 GB used leaves 1 GB and
      // beats 4 GB with 1 GB used. On a tie the deeper group stays.
      if (!best || here.room() < best->room())
        best = here;
    }
    // Tested after the folder was read, so the mount point's own limit counts too. The other two
    // conditions end the walk at the top of the path if the mount point is never met.
    if (folder == mount.point || !folder.has_relative_path() || folder.parent_path() == folder)
      break;
    folder = folder.parent_path();
  }
  return best;
}

}  // namespace

// With 10 GB available, a limit of 4 GB and a usage of 3 GB the result is 1 GB. A usage at or
// above the limit gives 0.
ULONGLONG MemoryStatus::Usable() const {
  if (!cgroup_limit)
    return available;
  ULONGLONG usage = cgroup_usage.value_or(0);
  ULONGLONG room = usage < *cgroup_limit ? *cgroup_limit - usage : 0;
  return std::min(available, room);
}

ULONGLONG MemoryStatus::Ceiling() const {
  return cgroup_limit ? std::min(total, *cgroup_limit) : total;
}

// Combines both sources: the machine's figures are required, and the least roomy limit over all
// matching pairs of hierarchy and mount is added when there is one.
std::optional<MemoryStatus> ReadMemoryStatus(const MemoryStatusSources& sources) {
  std::optional<MemoryFigures> figures = ReadMemoryFigures(sources.meminfo);
  if (!figures)
    return std::nullopt;
  MemoryStatus status;
  status.total = figures->total;
  status.available = figures->available;

  std::vector<Mount> mounts = ReadCgroupMounts(sources.mountinfo);
  std::optional<Limit> best;
  for (const Hierarchy& hierarchy : ReadSelfCgroup(sources.self_cgroup)) {
    for (const Mount& mount : mounts) {
      // A machine can have v1 and v2 mounted side by side; a group's path has meaning only within
      // its own hierarchy.
      if (mount.v2 != hierarchy.v2)
        continue;
      std::optional<Limit> limit = TightestLimit(mount, hierarchy.path);
      if (limit && (!best || limit->room() < best->room()))
        best = limit;
    }
  }
  // Limit and usage are set together and come from the same group, so their difference is a real
  // amount of room.
  if (best) {
    status.cgroup_limit = best->limit;
    status.cgroup_usage = best->usage;
  }
  return status;
}

}  // namespace platform::memory
