// The fake machine's trees.
#include "fake_machine.h"

#include <fstream>

namespace platform::wmi::cimv2::testing {

namespace fs = std::filesystem;

// Writes the folder tree of an invented computer, with sysfs, procfs, udev and etc below one root,
// for the provider to read in place of the real ones. The roots are set first because Build
// derives link targets from them, and the finished tree is there once the constructor returns.
// File writes contents and Link makes the symbolic links through which sysfs connects devices,
// buses and drivers. The values are chosen together with the expectations in the tests, so a
// change here usually needs one there.
FakeMachine::FakeMachine(fs::path root) : root_(std::move(root)) {
  sources_.sys = root_ / "sys";
  sources_.proc = root_ / "proc";
  sources_.udev = root_ / "udev";
  sources_.etc = root_ / "etc";
  Build();
}

void FakeMachine::File(const std::string& relative, const std::string& content) {
  fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  // The stream is a temporary, so the file is flushed and closed when the statement ends. Existing
  // contents are replaced.
  std::ofstream(path, std::ios::binary) << content;
}

void FakeMachine::Link(const std::string& relative, const fs::path& target) {
  fs::path path = root_ / relative;
  fs::create_directories(path.parent_path());
  // Creating the target first lets a link be made before the files behind it are written. The link
  // itself must not exist yet, or create_directory_symlink throws.
  fs::create_directories(target);
  fs::create_directory_symlink(target, path);
}

namespace {

// The SMBIOS memory device record of an 8 GiB DDR4 module, and of an empty slot.
std::string MemoryRecord(bool installed) {
  // Starts zeroed at the record's full formatted length of 40 bytes, which r[1] repeats. The text
  // strings follow after it.
  std::string r(0x28, '\0');
  r[0] = 17;
  r[1] = 0x28;
  r[0x08] = 72;  // total width
  r[0x0A] = 64;  // data width
  // Multi-byte fields are little-endian: 0x00 then 0x20 is 0x2000, or 8192. For the empty slot
  // this size of 0 is the sole difference, so a reader has to decide by it.
  r[0x0C] = installed ? 0x00 : 0;
  r[0x0D] = installed ? 0x20 : 0;  // 8192 MB
  r[0x0E] = 0x09;                  // DIMM
  r[0x10] = 1;                     // device locator: string 1
  r[0x11] = 2;                     // bank locator: string 2
  r[0x12] = 0x1A;                  // DDR4
  // The low byte of 0x0C80. The cast is there because 0x80 does not fit a signed char.
  r[0x15] = static_cast<char>(0x80);
  r[0x16] = 0x0C;  // 3200 MT/s
  r[0x17] = 3;     // manufacturer
  r[0x18] = 4;     // serial number
  r[0x1A] = 5;     // part number
  r[0x20] = 0x75;
  r[0x21] = 0x0B;  // configured: 2933 MT/s
  // The order must match the string numbers set above, which count from 1. A string starting with
  // a digit 0 to 7 would be absorbed into the \0 escape before it.
  static const char kStrings[] = "DIMM A1\0BANK 0\0Kingston\0ABCD1234\0KF432C16\0";
  // The length is passed because append would otherwise stop at the first NUL.
  r.append(kStrings, sizeof kStrings);  // the last string's NUL and the closing one
  return r;
}

std::string CpuInfo() {
  std::string out;
  for (int n = 0; n < 8; ++n) {
    // Eight logical processors form two packages of two cores with two threads each. Processor 5
    // is in package 1, and (5 % 4) / 2 puts it on core 0.
    int package = n / 4;
    out += "processor\t: " + std::to_string(n) + "\n";
    out += "vendor_id\t: GenuineIntel\ncpu family\t: 6\nmodel\t\t: 85\n";
    out += std::string("model name\t: ") +
           (package == 0 ? "Norvane Core X5 @ 2.40GHz" : "Norvane Core X5 @ 2.40GHz") + "\n";
    out += "stepping\t: 7\ncpu MHz\t\t: 2394.374\n";
    out += "physical id\t: " + std::to_string(package) + "\n";
    out += "siblings\t: 4\ncore id\t\t: " + std::to_string((n % 4) / 2) + "\ncpu cores\t: 2\n";
    out += "flags\t\t: fpu vme de pse tsc msr pae lm sse sse2\n\n";
  }
  return out;
}

}  // namespace

void FakeMachine::Build() {
  const fs::path sys = sources_.sys;
  // DMI.
  for (auto [name, value] : {std::pair<const char*, const char*>{"sys_vendor", "Norvane Systems"},
                             {"product_name", "NV-2000"},
                             {"product_serial", "SYS-0042"},
                             {"chassis_vendor", "Norvane Systems"},
                             {"chassis_serial", "SN-12345"},
                             {"chassis_type", "3"},
                             {"board_vendor", "Norvane Boards"},
                             {"board_name", "NB-77"},
                             {"board_serial", "BRD-9"},
                             {"board_version", "1.0"},
                             {"bios_vendor", "Norvane Firmware"},
                             {"bios_version", "2.14.0"},
                             {"bios_date", "04/18/2023"}}) {
    // The newline imitates sysfs, whose text files end in one, so the readers' trimming is
    // exercised.
    File(std::string("sys/class/dmi/id/") + name, std::string(value) + "\n");
  }
  File("sys/firmware/dmi/entries/17-0/raw", MemoryRecord(true));
  File("sys/firmware/dmi/entries/17-1/raw", MemoryRecord(false));

  // Disks: a SATA disk with two GPT partitions, an NVMe disk with one, an optical drive, and a
  // loop device that is no disk of the machine.
  File("sys/block/sda/dev", "8:0\n");
  // sysfs gives sizes and starts in 512-byte sectors whatever the device, so sda1's 1048576
  // sectors are 536870912 bytes.
  File("sys/block/sda/size", "1953525168\n");
  File("sys/block/sda/removable", "0\n");
  // The last part of the target, 0:0:1:0, is the SCSI host, channel, target and unit. The NVMe
  // disk's link has no such part, so its SCSI properties stay NULL.
  Link("sys/block/sda/device",
       sys / "devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:1/0:0:1:0");
  // The trailing space is deliberate input: the expected model has none.
  File("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:1/0:0:1:0/model",
       "Samsung SSD 870 \n");
  File("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:1/0:0:1:0/vendor", "ATA     \n");
  File("sys/devices/pci0000:00/0000:00:17.0/ata1/host0/target0:0:1/0:0:1:0/rev", "SVT02\n");
  File("sys/block/sda/sda1/partition", "1\n");
  File("sys/block/sda/sda1/dev", "8:1\n");
  File("sys/block/sda/sda1/start", "2048\n");
  File("sys/block/sda/sda1/size", "1048576\n");
  File("sys/block/sda/sda2/partition", "2\n");
  File("sys/block/sda/sda2/dev", "8:2\n");
  File("sys/block/sda/sda2/start", "1050624\n");
  File("sys/block/sda/sda2/size", "1952474511\n");
  File("sys/block/nvme0n1/dev", "259:0\n");
  File("sys/block/nvme0n1/size", "2000409264\n");
  File("sys/block/nvme0n1/removable", "0\n");
  Link("sys/block/nvme0n1/device", sys / "devices/pci0000:00/0000:00:1d.0/nvme/nvme0");
  File("sys/devices/pci0000:00/0000:00:1d.0/nvme/nvme0/model", "WD Blue SN570\n");
  File("sys/block/nvme0n1/nvme0n1p1/partition", "1\n");
  File("sys/block/nvme0n1/nvme0n1p1/dev", "259:1\n");
  File("sys/block/nvme0n1/nvme0n1p1/start", "2048\n");
  File("sys/block/nvme0n1/nvme0n1p1/size", "2000405168\n");
  File("sys/block/sr0/dev", "11:0\n");
  // A size of 0 stands for an empty drive, which the tests expect as MediaLoaded=FALSE.
  File("sys/block/sr0/size", "0\n");
  File("sys/block/sr0/removable", "1\n");
  Link("sys/block/sr0/device",
       sys / "devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0");
  File("sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/vendor", "HL-DT-ST\n");
  File("sys/devices/pci0000:00/0000:00:17.0/ata2/host1/target1:0:0/1:0:0:0/model",
       "DVDRAM GH24NSD1\n");
  File("sys/block/loop0/dev", "7:0\n");
  // The kernel's index of block devices by number.
  Link("sys/dev/block/8:2", root_ / "sys/block/sda/sda2");
  Link("sys/dev/block/259:1", root_ / "sys/block/nvme0n1/nvme0n1p1");
  Link("sys/dev/block/7:0", root_ / "sys/block/loop0");
  File("sys/block/loop0/size", "4096\n");
  // There is no such record for 259:1, so that partition's type is expected as Unknown and its
  // Bootable as NULL.
  File("udev/data/b8:1",
       "E:ID_PART_ENTRY_SCHEME=gpt\nE:ID_PART_ENTRY_TYPE=c12a7328-f81f-11d2-ba4b-00a0c93ec93b\n");
  File("udev/data/b8:2",
       "E:ID_FS_LABEL=Data\nE:ID_FS_UUID=1234-abcd\nE:ID_PART_ENTRY_SCHEME=gpt\n"
       "E:ID_PART_ENTRY_TYPE=0fc63daf-8483-4772-8e79-3d69d8477de4\n");
  File("udev/data/b11:0", "E:ID_CDROM=1\nE:ID_CDROM_DVD=1\nE:ID_CDROM_DVD_R=1\n");

  // The folders must really exist because disk sizes are taken from the file system at these
  // paths.
  fs::create_directories(DataMount() / "inner");
  fs::create_directories(FastMount());
  fs::create_directories(ShareMount());
  // Besides the three volumes to be reported, this lists mounts that must not appear: proc, tmpfs,
  // a loop-mounted image, and a second mount of 8:2 whose root is /inner rather than the whole
  // file system.
  File("proc/self/mountinfo",
       "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
       "30 1 8:2 / " +
           DataMount().string() +
           " rw,relatime - ext4 /dev/sda2 rw\n"
           "31 30 8:2 /inner " +
           (DataMount() / "inner").string() +
           " rw - ext4 /dev/sda2 rw\n"
           "32 1 259:1 / " +
           FastMount().string() +
           " rw - xfs /dev/nvme0n1p1 rw\n"
           "33 1 0:55 / " +
           ShareMount().string() +
           " rw - nfs4 files:/export rw\n"
           "34 1 7:0 / /snap/core rw - squashfs /dev/loop0 ro\n"
           "35 1 0:30 / /run rw - tmpfs tmpfs rw\n");

  // Processors, memory, the host.
  File("proc/cpuinfo", CpuInfo());
  // The kernel's kB are 1024 bytes, so 16384000 kB is expected as 16777216000 bytes.
  File("proc/meminfo", "MemTotal:       16384000 kB\nMemAvailable:    8192000 kB\n");
  File("proc/sys/kernel/hostname", "testbox\n");
  File("proc/sys/kernel/osrelease", "6.1.0-norvane\n");
  File("etc/os-release", "NAME=\"Norvane Linux\"\nPRETTY_NAME=\"Norvane Linux 3 (test)\"\n");

  // PCI: a network card and a graphics card.
  File("sys/bus/pci/.keep", "");
  const std::string nic = "sys/devices/pci0000:00/0000:00:1f.6";
  File(nic + "/vendor", "0x8086\n");
  File(nic + "/device", "0x15b8\n");
  File(nic + "/subsystem_vendor", "0x1028\n");
  File(nic + "/subsystem_device", "0x07a8\n");
  File(nic + "/revision", "0x10\n");
  File(nic + "/class", "0x020000\n");
  // PnpDeviceId recognises a PCI device by the name of this link's target, "pci".
  Link(nic + "/subsystem", sys / "bus/pci");
  Link("sys/bus/pci/devices/0000:00:1f.6", root_ / nic);
  // The subsystem ids are left out on purpose to cover the fallback, which gives SUBSYS_00000000.
  const std::string gpu = "sys/devices/pci0000:00/0000:00:02.0";
  File(gpu + "/vendor", "0x8086\n");
  File(gpu + "/device", "0x5917\n");
  File(gpu + "/revision", "0x07\n");
  File(gpu + "/class", "0x030000\n");
  File(gpu + "/drm/card0/card0-eDP-1/status", "connected\n");
  // The first mode of the connected output is the one expected as the current resolution. The HDMI
  // output is disconnected and has no modes.
  File(gpu + "/drm/card0/card0-eDP-1/modes", "1920x1080\n1280x720\n");
  File(gpu + "/drm/card0/card0-HDMI-A-1/status", "disconnected\n");
  Link(gpu + "/subsystem", sys / "bus/pci");
  Link("sys/bus/pci/devices/0000:00:02.0", root_ / gpu);
  File("udev/data/+pci:0000:00:02.0",
       "E:ID_MODEL_FROM_DATABASE=UHD Graphics 620\nE:ID_VENDOR_FROM_DATABASE=Intel Corporation\n");

  // Loopback has its own type and no address, and it must not be reported as an adapter.
  File("sys/class/net/lo/type", "772\n");
  File("sys/class/net/lo/ifindex", "1\n");
  File("sys/class/net/eth0/type", "1\n");
  File("sys/class/net/eth0/ifindex", "2\n");
  File("sys/class/net/eth0/address", "aa:bb:cc:dd:ee:ff\n");
  File("sys/class/net/eth0/operstate", "up\n");
  // In megabits per second, so 1000 is expected as 1000000000.
  File("sys/class/net/eth0/speed", "1000\n");
  File("sys/class/net/eth0/flags", "0x1003\n");
  Link("sys/class/net/eth0/device", root_ / nic);
  // The name n2 comes from eth0's ifindex, so the two must change together.
  File("udev/data/n2",
       "E:ID_MODEL_FROM_DATABASE=Ethernet Connection I219-V\n"
       "E:ID_VENDOR_FROM_DATABASE=Intel Corporation\n");
  // The type equals that of a real card. With no device link or speed, it is expected as
  // non-physical with a NULL speed and device id.
  File("sys/class/net/docker0/type", "1\n");
  File("sys/class/net/docker0/ifindex", "3\n");
  File("sys/class/net/docker0/address", "02:42:ac:11:00:01\n");
  File("sys/class/net/docker0/operstate", "down\n");
  File("sys/class/net/docker0/flags", "0x1002\n");
}

}  // namespace platform::wmi::cimv2::testing
