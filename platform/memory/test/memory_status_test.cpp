// Memory status: the machine's figures and the tightest limit of the process's control group,
// read from fixture files laid out like /proc and the cgroup mounts.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/memory.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;
using platform::memory::MemoryStatus;
using platform::memory::MemoryStatusSources;
using platform::memory::ReadMemoryStatus;

// Writes small trees of files in the layout of /proc and the control group mounts, and compares
// what ReadMemoryStatus makes of them with expected figures. Each Case names the group, the mount
// lines and the group files; Fixture turns them into files and returns the paths for the reader.
// The machine's own figures are the same in every case, 8 GB in total and 4 GB available, so
// differences in the results come from the group files. The last test reads the real system
// instead.
constexpr ULONGLONG kMB = 1024 * 1024;

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct GroupFile {
  // The folder starts with the mount's own directory under the fixture's sys folder, as in
  // unified/app.slice.
  const char* folder;  // below the mount point
  const char* name;
  const char* value;
};

struct Case {
  const char* name;
  const char* self_cgroup;
  // "%s" stands for the fixture's folder in the mount lines.
  std::vector<std::string> mounts;
  std::vector<GroupFile> files;
  // Empty when no limit applies; usage is then expected to be empty too, even if a usage file
  // exists.
  std::optional<ULONGLONG> limit;
  std::optional<ULONGLONG> usage;
  // The smaller of the available memory and limit minus usage: 2048 - 512 = 1536 MB, but 6144 -
  // 1024 = 5120 MB is cut to the 4096 MB available.
  ULONGLONG usable;
};

class MemoryStatusTest : public platform::testing::MachineRootTest {
 protected:
  MemoryStatusSources Fixture(const Case& c) {
    fs::path root = machine_root() / "fixture";
    MemoryStatusSources sources;
    sources.meminfo = root / "meminfo";
    sources.self_cgroup = root / "cgroup";
    sources.mountinfo = root / "mountinfo";
    Write(sources.meminfo,
          "MemTotal:        8388608 kB\nMemFree:         1000000 kB\n"
          "MemAvailable:    4194304 kB\nSwapTotal:       0 kB\nSwapFree:        0 kB\n");
    Write(sources.self_cgroup, c.self_cgroup);
    std::string mountinfo;
    // Taken by value, because the placeholder is replaced in the copy while the case stays as it
    // is.
    for (std::string line : c.mounts) {
      std::size_t at = line.find("%s");
      if (at != std::string::npos)
        line.replace(at, 2, (root / "sys").string());
      mountinfo += line + "\n";
    }
    Write(sources.mountinfo, mountinfo);
    for (const GroupFile& file : c.files)
      Write(root / "sys" / file.folder / file.name, file.value);
    return sources;
  }
};

TEST_F(MemoryStatusTest, TheTightestGroupLimitBoundsWhatIsUsable) {
  // The fourth field is the part of the hierarchy that is mounted, the fifth the mount point. In
  // the container case the fourth equals the group's path, so its files lie directly in the mount
  // point.
  const std::string v2 = "30 20 0:26 / %s/unified rw,relatime - cgroup2 cgroup2 rw";
  const std::string v1 = "36 32 0:33 / %s/memory rw,relatime - cgroup cgroup rw,memory";
  const std::string v1_cpu = "37 32 0:34 / %s/cpu rw,relatime - cgroup cgroup rw,cpu";
  // Where the parent is tighter, limit and usage both come from the parent: 1024 - 924 = 100 MB,
  // whatever the group itself uses. The huge v1 figure counts as no limit. The blank in a mount
  // point is written as \040 in mountinfo and must be decoded to find the folder. A limit file
  // below a mount without the memory controller is ignored.
  const Case cases[] = {
      {"no control group", "", {}, {}, std::nullopt, std::nullopt, 4096 * kMB},
      {"v2 limit on the group",
       "0::/app.slice/test.scope\n",
       {v2},
       {{"unified/app.slice/test.scope", "memory.max", "2147483648\n"},
        {"unified/app.slice/test.scope", "memory.current", "536870912\n"}},
       2048 * kMB,
       512 * kMB,
       1536 * kMB},
      {"v2 group unlimited, its parent tight",
       "0::/app.slice/test.scope\n",
       {v2},
       {{"unified/app.slice/test.scope", "memory.max", "max\n"},
        {"unified/app.slice/test.scope", "memory.current", "10000\n"},
        {"unified/app.slice", "memory.max", "1073741824\n"},
        {"unified/app.slice", "memory.current", "968884224\n"}},
       1024 * kMB,
       924 * kMB,
       100 * kMB},
      {"v1 without a limit",
       "4:memory:/job\n3:cpu:/\n",
       {v1, v1_cpu},
       {{"memory/job", "memory.limit_in_bytes", "9223372036854771712\n"},
        {"memory/job", "memory.usage_in_bytes", "989843456\n"}},
       std::nullopt,
       std::nullopt,
       4096 * kMB},
      {"v1 limit above what is available",
       "4:memory:/job\n",
       {v1},
       {{"memory/job", "memory.limit_in_bytes", "6442450944\n"},
        {"memory/job", "memory.usage_in_bytes", "1073741824\n"}},
       6144 * kMB,
       1024 * kMB,
       4096 * kMB},
      {"container that sees only its own group",
       "0::/docker/abc\n",
       {"30 20 0:26 /docker/abc %s/unified rw - cgroup2 cgroup2 rw"},
       {{"unified", "memory.max", "805306368\n"}, {"unified", "memory.current", "268435456\n"}},
       768 * kMB,
       256 * kMB,
       512 * kMB},
      {"mount point with a blank",
       "0::/\n",
       {"30 20 0:26 / %s/with\\040blank rw - cgroup2 cgroup2 rw"},
       {{"with blank", "memory.max", "1073741824\n"}, {"with blank", "memory.current", "0\n"}},
       1024 * kMB,
       0,
       1024 * kMB},
      {"hierarchy without the memory controller",
       "3:cpu:/job\n",
       {v1_cpu},
       {{"cpu/job", "memory.limit_in_bytes", "1048576\n"}},
       std::nullopt,
       std::nullopt,
       4096 * kMB},
  };
  for (const Case& c : cases) {
    // Group files left from the case before could otherwise supply a limit that this case does not
    // have.
    fs::remove_all(machine_root() / "fixture");
    std::optional<MemoryStatus> status = ReadMemoryStatus(Fixture(c));
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(status->total, 8192 * kMB) << c.name;
    EXPECT_EQ(status->available, 4096 * kMB) << c.name;
    EXPECT_EQ(status->cgroup_limit, c.limit) << c.name;
    EXPECT_EQ(status->cgroup_usage, c.usage) << c.name;
    EXPECT_EQ(status->Usable(), c.usable) << c.name;
    // The ceiling is the group limit, but never more than the machine's total.
    EXPECT_EQ(status->Ceiling(), c.limit ? std::min(*c.limit, 8192 * kMB) : 8192 * kMB) << c.name;
  }
}

TEST_F(MemoryStatusTest, WithoutMeminfoThereIsNoStatus) {
  MemoryStatusSources sources;
  // A missing meminfo alone must give no status, whereas a missing group only leaves the limit and
  // usage empty.
  sources.meminfo = machine_root() / "missing";
  EXPECT_FALSE(ReadMemoryStatus(sources));
}

TEST_F(MemoryStatusTest, TheRunningSystemHasAStatus) {
  std::optional<MemoryStatus> status = ReadMemoryStatus();
  ASSERT_TRUE(status);
  EXPECT_GT(status->total, 0u);
  // The real figures are unknown here, so only relations that hold on any machine are checked.
  EXPECT_LE(status->Usable(), status->available);
  EXPECT_LE(status->Ceiling(), status->total);
}

}  // namespace
