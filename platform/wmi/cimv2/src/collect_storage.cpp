// Disks and what is on them: Win32_DiskDrive and Win32_CDROMDrive from /sys/block,
// Win32_DiskPartition from the disks' partition folders, Win32_LogicalDisk from the mounted file
// systems of /proc/self/mountinfo (a logical disk is keyed by its mount point and named by its
// drive letter), and Win32_LogicalDiskToPartition linking the two (through device-mapper and md
// volumes to the partitions below them).
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "collectors.h"
#include "platform/volumes.h"

namespace platform::wmi::cimv2 {
namespace {

// The geometry the operating system reports for disks addressed by LBA.
constexpr std::uint64_t kSectorsPerTrack = 63;
// Together with the sectors per track this makes a cylinder of 63 * 255 = 16065 sectors, the unit
// to which DiskDrives rounds sizes down.
constexpr std::uint64_t kTracksPerCylinder = 255;

// number is the kernel's partition number, while index is the zero-based position that appears in
// the DeviceID. They part ways when numbers are missing: partitions 1 and 5 get the indexes 0 and
// 1.
struct Partition {
  std::string name, dev;
  std::uint64_t number = 0, start = 0, size = 0;  // start and size in 512-byte units
  std::uint32_t index = 0;
};

// index is assigned by Scan and only for entries of Storage::disks, where it equals the position
// in that vector. dev is the "major:minor" text that ties together sysfs, mountinfo and the udev
// database.
struct Disk {
  std::string name, dev;
  std::uint32_t index = 0;
  bool removable = false;
  std::uint64_t size = 0;  // 512-byte units
  std::uint64_t block_size = 512;
  fs::path dir;
  std::optional<std::string> scsi;  // H:C:T:L
  std::vector<Partition> parts;
  std::map<std::string, std::string> udev;
};

// One line of mountinfo. root is the folder inside the file system that is mounted, "/" unless a
// subfolder was bound; point is where it appears.
struct Mount {
  std::string dev, root, point, fstype, source;
};

// A file system to show as a logical disk.
struct Volume {
  Mount mount;
  const Disk* disk = nullptr;  // the disk it is on, null for a network share
  bool cdrom = false;
  std::vector<const Partition*> parts;  // the partitions it occupies
  std::map<std::string, std::string> udev;
};

// The volumes point into disks and cdroms and into their partitions. Those vectors must therefore
// not grow or be copied away from the volumes once the pointers are taken; moving the whole
// structure keeps the elements in place.
struct Storage {
  std::vector<Disk> disks;
  std::vector<Disk> cdroms;
  std::vector<Volume> volumes;
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Accepts digits with exactly three colons, such as "2:0:1:0". PutScsi depends on this, as it
// reads four parts without a check.
bool IsScsiAddress(const std::string& text) {
  int colons = 0;
  for (char c : text) {
    if (c == ':') {
      ++colons;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return colons == 3;
}

std::vector<std::uint64_t> ScsiParts(const std::string& address) {
  std::vector<std::uint64_t> out;
  std::size_t pos = 0;
  // The <= yields one part more than there are colons, even if the last one is empty, so an
  // accepted address gives exactly four. Empty or unreadable parts become 0.
  while (pos <= address.size()) {
    std::size_t end = address.find(':', pos);
    if (end == std::string::npos)
      end = address.size();
    out.push_back(ToUnsigned(address.substr(pos, end - pos)).value_or(0));
    pos = end + 1;
  }
  return out;
}

// Octal escapes of mountinfo ("\040" for a blank).
std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 3 must be a valid index, so that a whole escape of a backslash and three digits is left
    // in the text.
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      std::string digits(text.substr(i + 1, 3));
      if (auto v = ToUnsigned(digits, 8)) {
        out += static_cast<char>(*v);
        i += 3;
        continue;
      }
    }
    // A backslash that starts no valid octal escape is copied as it stands.
    out += text[i];
  }
  return out;
}

std::vector<Mount> ReadMounts(const Sources& sources) {
  std::vector<Mount> out;
  std::optional<std::string> data = ReadBytes(sources.proc / "self/mountinfo");
  if (!data)
    return out;
  std::size_t pos = 0;
  while (pos < data->size()) {
    std::size_t end = data->find('\n', pos);
    if (end == std::string::npos)
      end = data->size();
    std::string line = data->substr(pos, end - pos);
    pos = end + 1;
    // The line is split before anything is unescaped. In the other order, a blank inside a mount
    // point would break it into two fields.
    std::vector<std::string> fields;
    std::size_t p = 0;
    while (p < line.size()) {
      std::size_t e = line.find(' ', p);
      if (e == std::string::npos)
        e = line.size();
      if (e > p)
        fields.push_back(line.substr(p, e - p));
      p = e + 1;
    }
    // A varying number of optional fields precedes the "-", so the type and source can only be
    // found relative to it. In "29 1 8:2 / /home rw shared:1 - ext4 /dev/sda2 rw", the device is
    // field 2 and the source is two places after the dash.
    auto dash = std::find(fields.begin(), fields.end(), "-");
    // Guarantees the fixed fields read below and two entries after the dash; shorter lines are
    // skipped.
    if (fields.size() < 6 || dash == fields.end() || fields.end() - dash < 3)
      continue;
    Mount m;
    m.dev = fields[2];
    m.root = Unescape(fields[3]);
    m.point = Unescape(fields[4]);
    m.fstype = *(dash + 1);
    m.source = Unescape(*(dash + 2));
    out.push_back(std::move(m));
  }
  return out;
}

bool IsNetworkFileSystem(const std::string& fstype) {
  // The names must match in full, so a FUSE file system counts only under its complete type. Scan
  // and this list together decide which mounts become network disks.
  static const char* const kTypes[] = {"nfs", "nfs4", "cifs",      "smb3",       "smbfs", "ncpfs",
                                       "afs", "ceph", "glusterfs", "fuse.sshfs", "9p"};
  for (const char* t : kTypes) {
    if (fstype == t)
      return true;
  }
  return false;
}

Disk ReadDisk(const Sources& sources, const std::string& name) {
  Disk d;
  d.name = name;
  d.dir = sources.sys / "block" / name;
  d.dev = ReadText(d.dir / "dev").value_or("");
  d.removable = ReadUnsigned(d.dir / "removable").value_or(0) != 0;
  // sysfs counts in 512-byte units here whatever the block size of the disk, which is why the
  // conversions further down multiply by 512 first.
  d.size = ReadUnsigned(d.dir / "size").value_or(0);
  // The block size is used as a divisor later, so both a missing value and a zero are replaced by
  // 512.
  d.block_size = ReadUnsigned(d.dir / "queue/logical_block_size").value_or(512);
  if (d.block_size == 0)
    d.block_size = 512;
  // For SCSI-style devices the link's name is the address itself. Names of another form, such as
  // that of an NVMe controller, fail the test and leave the disk without SCSI properties.
  if (auto link = LinkName(d.dir / "device"); link && IsScsiAddress(*link))
    d.scsi = *link;
  if (!d.dev.empty())
    d.udev = UdevProperties(sources, "b" + d.dev);
  std::vector<Partition> parts;
  for (const std::string& entry : ListFolder(d.dir)) {
    fs::path sub = d.dir / entry;
    // A subfolder is a partition if it has a "partition" file; this passes over "queue", "holders"
    // and the like.
    auto number = ReadUnsigned(sub / "partition");
    if (!number)
      continue;
    Partition part;
    part.name = entry;
    part.dev = ReadText(sub / "dev").value_or("");
    part.number = *number;
    part.start = ReadUnsigned(sub / "start").value_or(0);
    part.size = ReadUnsigned(sub / "size").value_or(0);
    // The container of logical partitions holds no file system of its own.
    if (part.size <= 2)
      continue;
    parts.push_back(std::move(part));
  }
  // Indexes are given after filtering and sorting, so they run without gaps and do not depend on
  // the order of the folder listing, where sda10 may come before sda2.
  std::sort(parts.begin(), parts.end(),
            [](const Partition& a, const Partition& b) { return a.number < b.number; });
  for (std::size_t i = 0; i < parts.size(); ++i)
    parts[i].index = static_cast<std::uint32_t>(i);
  d.parts = std::move(parts);
  return d;
}

// Names sort as the system numbers its disks: shorter names first (sdb before sdaa).
bool DiskOrder(const std::string& a, const std::string& b) {
  // A plain comparison would put "sdaa" before "sdb". The order decides each disk's index and with
  // it the PHYSICALDRIVE name.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Reads the block devices first, then maps device numbers and names to them, then picks one mount
// per file system and ties it to its disk. The public collectors below each run their own scan, so
// the numbering must follow from the system's state alone for their DeviceIDs to agree.
Storage Scan(const Sources& sources) {
  Storage s;
  std::vector<std::string> names = ListFolder(sources.sys / "block");
  std::sort(names.begin(), names.end(), DiskOrder);
  // Volumes built on other block devices: device-mapper and md, by their dev number.
  std::map<std::string, std::vector<std::string>> stacked;
  for (const std::string& name : names) {
    fs::path dir = sources.sys / "block" / name;
    // These volumes are no disks of their own. What is kept is the list of devices under them, so
    // that a mount of such a volume can be traced to hardware.
    if (StartsWith(name, "dm-") || StartsWith(name, "md")) {
      if (auto dev = ReadText(dir / "dev"))
        stacked[*dev] = ListFolder(dir / "slaves");
      continue;
    }
    if (StartsWith(name, "loop") || StartsWith(name, "ram") || StartsWith(name, "zram") ||
        StartsWith(name, "fd") || StartsWith(name, "nbd") || StartsWith(name, "mtdblock")) {
      continue;
    }
    // With the error code, a failed check counts as "not there" instead of throwing.
    std::error_code ec;
    if (!fs::exists(dir / "device", ec))
      continue;  // no hardware behind it
    Disk d = ReadDisk(sources, name);
    if (StartsWith(name, "sr")) {
      s.cdroms.push_back(std::move(d));
    } else if (d.size > 0 || d.removable) {
      // Only disks that are kept take a number. An empty removable drive is kept although its size
      // is 0, while an optical drive goes to its own list and takes no index.
      d.index = static_cast<std::uint32_t>(s.disks.size());
      s.disks.push_back(std::move(d));
    }
  }
  // Where each dev number lives.
  struct Place {
    const Disk* disk;
    const Partition* part;
    bool cdrom;
  };
  // Filled only after disks and cdroms are complete, because a later push_back could move the
  // elements and leave these pointers dangling.
  std::map<std::string, Place> places;
  // The second map goes by name, since the "slaves" folder lists names such as "sda3" where
  // mountinfo gives numbers such as "8:3".
  std::map<std::string, Place> by_name;
  for (const Disk& d : s.disks) {
    places[d.dev] = by_name[d.name] = {&d, nullptr, false};
    for (const Partition& p : d.parts)
      places[p.dev] = by_name[p.name] = {&d, &p, false};
  }
  for (const Disk& d : s.cdroms)
    places[d.dev] = by_name[d.name] = {&d, nullptr, true};

  std::map<std::string, Mount> chosen;  // by device, or by source for network shares
  for (Mount& m : ReadMounts(sources)) {
    bool network = IsNetworkFileSystem(m.fstype);
    // Major number 0 marks file systems without a block device of their own, such as proc and
    // tmpfs. Network shares have it too, so they must be let through first.
    if (!network && (StartsWith(m.dev, "0:") || m.dev.empty()))
      continue;
    // The prefix keeps the source of a share from colliding with a device number.
    std::string id = network ? "net:" + m.source : m.dev;
    auto it = chosen.find(id);
    // One logical disk per file system: its mount of the file system's root, the shortest
    // mount point among several.
    bool better =
        it == chosen.end() || (m.root == "/" && it->second.root != "/") ||
        ((m.root == "/") == (it->second.root == "/") && m.point.size() < it->second.point.size());
    if (better)
      chosen[id] = m;
  }
  for (auto& [id, m] : chosen) {
    Volume v;
    v.mount = m;
    // A local volume leaves this branch with a disk or is skipped. So a null disk means a network
    // share, which LogicalDisks relies on.
    if (!IsNetworkFileSystem(m.fstype)) {
      if (auto it = places.find(m.dev); it != places.end()) {
        v.disk = it->second.disk;
        v.cdrom = it->second.cdrom;
        if (it->second.part)
          v.parts.push_back(it->second.part);
      } else if (auto st = stacked.find(m.dev); st != stacked.end()) {
        for (const std::string& slave : st->second) {
          auto below = by_name.find(slave);
          if (below == by_name.end())
            continue;
          // The first device found becomes the volume's disk and later ones do not replace it,
          // while the partitions are collected from each device that resolves.
          v.disk = v.disk ? v.disk : below->second.disk;
          if (below->second.part)
            v.parts.push_back(below->second.part);
        }
        if (v.disk == nullptr)
          continue;
      } else {
        continue;  // a loop device, a RAM disk: not a disk of this machine
      }
      v.udev = UdevProperties(sources, "b" + m.dev);
    }
    s.volumes.push_back(std::move(v));
  }
  // The order of the map is by device number as text; sorting by mount point gives clients a
  // readable and repeatable list.
  std::sort(s.volumes.begin(), s.volumes.end(),
            [](const Volume& a, const Volume& b) { return a.mount.point < b.mount.point; });
  return s;
}

// Used for both DeviceID and Name. The number is the one given in Scan, so it shifts when a disk
// earlier in the order appears or goes away.
std::string DriveId(const Disk& d) {
  return "\\\\.\\PHYSICALDRIVE" + std::to_string(d.index);
}

// DiskPartitions and LogicalDiskToPartitions both build the key here, so the references in the
// association match the DeviceIDs of the partitions. A change of format must stay in this one
// place.
std::string PartitionId(const Disk& d, const Partition& p) {
  return "Disk #" + std::to_string(d.index) + ", Partition #" + std::to_string(p.index);
}

std::optional<std::string> Model(const Disk& d) {
  std::optional<std::string> model = ReadText(d.dir / "device/model");
  std::optional<std::string> vendor = ReadText(d.dir / "device/vendor");
  if (!model)
    model = Property(d.udev, "ID_MODEL");
  // Disks behind the kernel's ATA layer report "ATA" as their vendor, which names no maker, so the
  // model is then returned alone.
  if (model && vendor && *vendor != "ATA")
    return *vendor + " " + *model;
  return model;
}

std::string InterfaceType(const Disk& d) {
  std::string path = Resolve(d.dir / "device").value_or(fs::path()).string();
  std::optional<std::string> bus = Property(d.udev, "ID_BUS");
  // USB is tested first, so a disk whose device path runs through a USB port is reported as USB
  // even if its ID_BUS is "ata", as can happen with a SATA bridge.
  if (bus == "usb" || path.find("/usb") != std::string::npos)
    return "USB";
  if (bus == "ata" || path.find("/ata") != std::string::npos)
    return "IDE";
  if (StartsWith(d.name, "mmcblk"))
    return "SD";
  // The default for whatever matched nothing above, NVMe disks included.
  return "SCSI";
}

void PutScsi(Instance& inst, const Disk& d) {
  if (!d.scsi)
    return;
  // d.scsi is set only after IsScsiAddress accepted the text, so the four elements exist.
  std::vector<std::uint64_t> a = ScsiParts(*d.scsi);
  inst.Set("SCSIPort", Value::Unsigned(a[0]));
  inst.Set("SCSIBus", Value::Unsigned(a[1]));
  inst.Set("SCSITargetId", Value::Unsigned(a[2]));
  inst.Set("SCSILogicalUnit", Value::Unsigned(a[3]));
}

std::optional<std::string> SerialOf(const std::map<std::string, std::string>& udev) {
  std::optional<std::string> uuid = Property(udev, "ID_FS_UUID");
  if (!uuid)
    return std::nullopt;
  // Drops the dashes and uses capitals, so a FAT id of "1a2b-3c4d" becomes "1A2B3C4D". Longer
  // UUIDs are kept at full length.
  std::string out;
  for (char c : *uuid) {
    if (c != '-')
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string PartitionType(const Partition& p, const std::map<std::string, std::string>& udev) {
  std::string scheme = Property(udev, "ID_PART_ENTRY_SCHEME").value_or("");
  std::string type = Property(udev, "ID_PART_ENTRY_TYPE").value_or("");
  // The GUIDs below are written in lower case, so the type must be too before it is compared.
  for (char& c : type)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "gpt") {
    if (type == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b")
      return "GPT: System";
    if (type == "ebd0a0a2-b9e5-4433-87c0-68b6b72699c7")
      return "GPT: Basic Data";
    if (type == "e3c9e316-0b5c-4db8-817d-f92df00215ae")
      return "GPT: Reserved";
    return "GPT: Unknown";
  }
  if (scheme == "dos") {
    // A type that is missing or cannot be read becomes 0, which has no case and ends as "Unknown".
    auto code = ToUnsigned(type, 16).value_or(0);
    switch (code) {
      case 0x07:
        return "Installable File System";
      case 0x0B:
      case 0x0C:
        return "Win95 FAT32";
      case 0x05:
      case 0x0F:
        return "Extended w/Extended Int 13";
      default:
        return "Unknown";
    }
  }
  (void)p;
  return "Unknown";
}

}  // namespace

std::vector<Instance> DiskDrives(const Sources& sources) {
  Storage s = Scan(sources);
  std::vector<Instance> out;
  for (const Disk& d : s.disks) {
    Instance inst;
    inst.className = "Win32_DiskDrive";
    std::string id = DriveId(d);
    inst.Set("DeviceID", Value::String(id));
    inst.Set("Name", Value::String(id));
    inst.Set("Index", Value::Unsigned(d.index));
    inst.Set("Description", Value::String("Disk drive"));
    inst.Set("Status", Value::String("OK"));
    std::optional<std::string> model = Model(d);
    Put(inst, "Model", model);
    Put(inst, "Caption", model);
    inst.Set("InterfaceType", Value::String(InterfaceType(d)));
    inst.Set("MediaType", Value::String(d.removable ? "Removable Media" : "Fixed hard disk media"));
    inst.Set("MediaLoaded", Value::Boolean(d.size > 0));
    inst.Set("BytesPerSector", Value::Unsigned(d.block_size));
    // An empty removable drive has no geometry, so these properties are left out rather than set
    // to 0.
    if (d.size > 0) {
      // Converts from 512-byte units to the disk's own sectors: with 4096-byte blocks, eight units
      // make one sector.
      std::uint64_t sectors = d.size * 512 / d.block_size;
      // The division drops the incomplete last cylinder, so Size is a little below the real
      // capacity. A disk of 1953525168 sectors has 121601 cylinders, hence 31008255 tracks,
      // 1953520065 sectors and a Size of 1000202273280 bytes.
      std::uint64_t cylinders = sectors / (kSectorsPerTrack * kTracksPerCylinder);
      std::uint64_t tracks = cylinders * kTracksPerCylinder;
      inst.Set("SectorsPerTrack", Value::Unsigned(kSectorsPerTrack));
      inst.Set("TracksPerCylinder", Value::Unsigned(kTracksPerCylinder));
      inst.Set("TotalHeads", Value::Unsigned(kTracksPerCylinder));
      inst.Set("TotalCylinders", Value::Unsigned(cylinders));
      inst.Set("TotalTracks", Value::Unsigned(tracks));
      inst.Set("TotalSectors", Value::Unsigned(tracks * kSectorsPerTrack));
      inst.Set("Size", Value::Unsigned(tracks * kSectorsPerTrack * d.block_size));
    }
    inst.Set("Partitions", Value::Unsigned(d.parts.size()));
    PutScsi(inst, d);
    // udev's short serial is preferred; the sysfs attribute helps where udev has none, for example
    // for NVMe disks.
    std::optional<std::string> serial = Property(d.udev, "ID_SERIAL_SHORT");
    if (!serial)
      serial = ReadText(d.dir / "device/serial");
    Put(inst, "SerialNumber", serial);
    // The attribute has a different name by driver: "rev" for SCSI-style disks, "firmware_rev" for
    // NVMe. udev comes last.
    std::optional<std::string> firmware = ReadText(d.dir / "device/rev");
    if (!firmware)
      firmware = ReadText(d.dir / "device/firmware_rev");
    if (!firmware)
      firmware = Property(d.udev, "ID_REVISION");
    Put(inst, "FirmwareRevision", firmware);
    out.push_back(std::move(inst));
  }
  return out;
}

std::vector<Instance> DiskPartitions(const Sources& sources) {
  Storage s = Scan(sources);
  std::vector<Instance> out;
  for (const Disk& d : s.disks) {
    for (const Partition& p : d.parts) {
      Instance inst;
      inst.className = "Win32_DiskPartition";
      std::string id = PartitionId(d, p);
      inst.Set("DeviceID", Value::String(id));
      inst.Set("Name", Value::String(id));
      inst.Set("Caption", Value::String(id));
      inst.Set("DiskIndex", Value::Unsigned(d.index));
      inst.Set("Index", Value::Unsigned(p.index));
      inst.Set("BlockSize", Value::Unsigned(d.block_size));
      // Counted in the disk's own blocks: 2048 units are 2048 blocks on a 512-byte disk but 256 on
      // a 4096-byte one. Size and StartingOffset are in bytes, so a start of 2048 gives 1048576.
      inst.Set("NumberOfBlocks", Value::Unsigned(p.size * 512 / d.block_size));
      inst.Set("Size", Value::Unsigned(p.size * 512));
      inst.Set("StartingOffset", Value::Unsigned(p.start * 512));
      std::map<std::string, std::string> udev = UdevProperties(sources, "b" + p.dev);
      std::string type = PartitionType(p, udev);
      inst.Set("Type", Value::String(type));
      inst.Set("Description", Value::String(type));
      std::optional<std::string> scheme = Property(udev, "ID_PART_ENTRY_SCHEME");
      // GPT has no logical partitions, so each one is primary. If udev names neither scheme, the
      // three properties stay unset instead of being reported as false.
      if (scheme == "gpt") {
        inst.Set("PrimaryPartition", Value::Boolean(true));
        inst.Set("Bootable", Value::Boolean(type == "GPT: System"));
        inst.Set("BootPartition", Value::Boolean(type == "GPT: System"));
      } else if (scheme == "dos") {
        // In an MBR table the flag byte 0x80 marks the active partition. Missing or unreadable
        // flags count as not active.
        bool active =
            ToUnsigned(Property(udev, "ID_PART_ENTRY_FLAGS").value_or("0"), 16).value_or(0) == 0x80;
        // The four entries of the MBR table take the numbers 1 to 4, and logical partitions start
        // at 5.
        inst.Set("PrimaryPartition", Value::Boolean(p.number <= 4));
        inst.Set("Bootable", Value::Boolean(active));
        inst.Set("BootPartition", Value::Boolean(active));
      }
      out.push_back(std::move(inst));
    }
  }
  return out;
}

std::vector<Instance> LogicalDisks(const Sources& sources) {
  Storage s = Scan(sources);
  // The machine's one drive letter map names the local file systems; a share keeps its path.
  std::vector<platform::volumes::Volume> lettered =
      platform::volumes::LocalVolumes({sources.proc, sources.sys});
  std::vector<Instance> out;
  for (const Volume& v : s.volumes) {
    Instance inst;
    inst.className = "Win32_LogicalDisk";
    // The key is the mount point even when a letter is found, and LogicalDiskToPartitions refers
    // to disks by it. The letter goes into Name and Caption only.
    inst.Set("DeviceID", Value::String(v.mount.point));
    std::string name = v.mount.point;
    if (const platform::volumes::Volume* found =
            platform::volumes::FindVolume(lettered, v.mount.point);
        found && found->letter != 0 && v.disk != nullptr) {
      name = platform::volumes::LetterName(found->letter);
    }
    inst.Set("Name", Value::String(name));
    inst.Set("Caption", Value::String(name));
    inst.Set("FileSystem", Value::String(v.mount.fstype));
    std::uint64_t drive_type;
    // The order of the branches matters. The null test must come first because a later branch
    // reads v.disk, and the test for optical drives must come before the one for removable media,
    // since such drives are usually flagged removable too.
    if (v.disk == nullptr) {
      drive_type = 4;
      inst.Set("Description", Value::String("Network Connection"));
      inst.Set("ProviderName", Value::String(v.mount.source));
    } else if (v.cdrom) {
      drive_type = 5;
      inst.Set("Description", Value::String("CD-ROM Disc"));
      inst.Set("MediaType", Value::Unsigned(11));
    } else if (v.disk->removable) {
      drive_type = 2;
      inst.Set("Description", Value::String("Removable Disk"));
      inst.Set("MediaType", Value::Unsigned(11));
    } else {
      drive_type = 3;
      inst.Set("Description", Value::String("Local Fixed Disk"));
      inst.Set("MediaType", Value::Unsigned(12));
    }
    inst.Set("DriveType", Value::Unsigned(drive_type));
    struct statvfs st {};
    // Asks the running system by mount point, not through the paths in sources. If the call fails,
    // Size and FreeSpace are left out and the disk is still listed.
    if (::statvfs(v.mount.point.c_str(), &st) == 0) {
      // Block counts are in units of f_frsize, not f_bsize. The cast widens the count before the
      // product is formed.
      inst.Set("Size", Value::Unsigned(static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize));
      // f_bavail leaves out the blocks reserved for root, so this is the space that ordinary users
      // can fill, which may be less than what is unused.
      inst.Set("FreeSpace", Value::Unsigned(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize));
    }
    Put(inst, "VolumeName", Property(v.udev, "ID_FS_LABEL"));
    Put(inst, "VolumeSerialNumber", SerialOf(v.udev));
    out.push_back(std::move(inst));
  }
  return out;
}

std::vector<Instance> LogicalDiskToPartitions(const Sources& sources) {
  Storage s = Scan(sources);
  std::string server;
  for (char c : HostName(sources).value_or("localhost"))
    server += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<Instance> out;
  for (const Volume& v : s.volumes) {
    // Shares, discs and file systems placed directly on a whole disk have no partitions here and
    // so produce no association.
    for (const Partition* p : v.parts) {
      ObjectPath partition;
      partition.server = server;
      partition.nameSpace = "root\\cimv2";
      partition.className = "Win32_DiskPartition";
      partition.keys.push_back({"DeviceID", Value::String(PartitionId(*v.disk, *p))});
      ObjectPath disk;
      disk.server = server;
      disk.nameSpace = "root\\cimv2";
      disk.className = "Win32_LogicalDisk";
      // Must be the same text that LogicalDisks stores as DeviceID, the mount point and not the
      // letter, or clients could not follow the reference.
      disk.keys.push_back({"DeviceID", Value::String(v.mount.point)});
      Instance inst;
      inst.className = "Win32_LogicalDiskToPartition";
      inst.Set("Antecedent", Value::String(FormatPath(partition)));
      inst.Set("Dependent", Value::String(FormatPath(disk)));
      inst.Set("StartingAddress", Value::Unsigned(p->start * 512));
      // The end is inclusive, hence the - 1. A partition that starts at 2048 with 1048576 units
      // runs from byte 1048576 to byte 537919487.
      inst.Set("EndingAddress", Value::Unsigned((p->start + p->size) * 512 - 1));
      out.push_back(std::move(inst));
    }
  }
  return out;
}

std::vector<Instance> CdromDrives(const Sources& sources) {
  Storage s = Scan(sources);
  std::vector<Instance> out;
  for (const Disk& d : s.cdroms) {
    Instance inst;
    inst.className = "Win32_CDROMDrive";
    std::string node = "/dev/" + d.name;
    inst.Set("DeviceID", Value::String(node));
    // The device node stands in for the drive until a mounted disc supplies its mount point.
    std::string drive = node;
    for (const Volume& v : s.volumes) {
      // Comparing addresses works because the volumes and the drives come from the same scan; a
      // copy of the drive would match nothing.
      if (v.disk == &d)
        drive = v.mount.point;
    }
    inst.Set("Drive", Value::String(drive));
    inst.Set("Id", Value::String(drive));
    inst.Set("Description", Value::String("CD-ROM Drive"));
    inst.Set("Status", Value::String("OK"));
    std::optional<std::string> vendor = ReadText(d.dir / "device/vendor");
    std::optional<std::string> model = ReadText(d.dir / "device/model");
    std::optional<std::string> name = model;
    // With only a model the name is the model alone. A vendor without a model gives no name but is
    // still reported as Manufacturer.
    if (vendor && model)
      name = *vendor + " " + *model;
    Put(inst, "Name", name);
    Put(inst, "Caption", name);
    Put(inst, "Manufacturer", vendor);
    std::string media = "CD-ROM";
    // The tests go from the most capable drive to the least, and the first match wins. A DVD
    // writer usually reads DVDs and writes CDs as well, so it would be reported as a lesser drive
    // if the later tests came first.
    if (Property(d.udev, "ID_CDROM_DVD_RW") || Property(d.udev, "ID_CDROM_DVD_R") ||
        Property(d.udev, "ID_CDROM_DVD_PLUS_RW")) {
      media = "DVD Writer";
    } else if (Property(d.udev, "ID_CDROM_DVD")) {
      media = "DVD-ROM";
    } else if (Property(d.udev, "ID_CDROM_CD_RW") || Property(d.udev, "ID_CDROM_CD_R")) {
      media = "CD Writer";
    }
    inst.Set("MediaType", Value::String(media));
    // Either sign is enough: a size known to the kernel or udev's note that a disc is present.
    // Size is set only from the former, so a drive can be loaded without one.
    bool loaded = d.size > 0 || Property(d.udev, "ID_CDROM_MEDIA") == "1";
    inst.Set("MediaLoaded", Value::Boolean(loaded));
    if (d.size > 0)
      inst.Set("Size", Value::Unsigned(d.size * 512));
    Put(inst, "VolumeName", Property(d.udev, "ID_FS_LABEL"));
    Put(inst, "VolumeSerialNumber", SerialOf(d.udev));
    PutScsi(inst, d);
    out.push_back(std::move(inst));
  }
  return out;
}

}  // namespace platform::wmi::cimv2
