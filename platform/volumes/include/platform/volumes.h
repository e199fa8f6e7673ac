// The machine's local file systems as drives: one entry per mounted block device from
// /proc/self/mountinfo, described from /sys/dev/block, with a drive letter of one fixed map
// ("/" is C:, the others follow by mount point) that every component uses alike.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::volumes {

// Where the kernel's views are read; tests point them at fake trees.
struct Roots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  // The defaults, or WENDREL_PROCFS_ROOT and WENDREL_SYSFS_ROOT where they are set.
  static Roots FromEnvironment();
};

// The block device a file system lives on.
struct BlockDevice {
  std::string dev;        // "major:minor"
  std::string disk;       // kernel name of the whole disk ("sda", "nvme0n1", "loop3")
  std::string partition;  // kernel name of the partition, empty for a whole disk
  int partition_number = -1;
  std::string model;  // vendor and model where sysfs has them, else empty
  bool removable = false;
  // SCSI host:channel:target:lun of the disk, -1 each where the disk has no SCSI address.
  int scsi_host = -1, scsi_channel = -1, scsi_target = -1, scsi_lun = -1;
};

struct Volume {
  std::string mount_point;
  std::string fstype;
  std::string source;
  bool read_only = false;
  BlockDevice device;
  char letter = 0;  // 'C' to 'Z'; 0 when the map has run out of letters
};

// Sizes from statvfs, in bytes.
struct Space {
  std::uint64_t total = 0;
  std::uint64_t free_for_caller = 0;  // f_bavail: what an unprivileged writer may still use
  std::uint64_t total_free = 0;       // f_bfree: including the blocks kept for root
};

// The local file systems in letter order. A file system mounted more than once (bind mounts,
// second mounts) counts once, under its mount of the file system's root with the shortest path.
// Pseudo and network file systems are not local and are left out.
std::vector<Volume> LocalVolumes(const Roots& roots = Roots::FromEnvironment());

// The entry a selector names: a letter ("D", "d", "D:") or a mount path; null for none.
const Volume* FindVolume(const std::vector<Volume>& volumes, std::string_view selector);

// "C:" for 'C'; empty for 0.
std::string LetterName(char letter);

std::optional<Space> QuerySpace(const std::filesystem::path& path);

}  // namespace platform::volumes
