/*
 * Checks the drive map against a made-up machine. The fixture writes a small sysfs tree and a
 * mountinfo text under a temporary root, and the tests pass those roots to LocalVolumes directly
 * instead of going through the environment. The same five volumes then serve both the listing test
 * and the selector test, so a change to the fixture's mounts shifts letters in both. The free
 * space test stands apart: it asks the real file system beneath a temporary folder and compares
 * with its own statvfs call.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <fstream>

#include "platform/testing.h"

namespace platform::volumes {
namespace {
namespace fs = std::filesystem;

// A fake /proc and /sys: a SATA disk with the root file system (also bind-mounted), an NVMe
// partition mounted twice, a removable USB stick, a btrfs on an anonymous device, a loop
// image, and pseudo and network file systems that must not count.
class FakeMachine : public platform::testing::MachineRootTest {
 protected:
  // Each Disk call has to come before the Partition calls that name it, since Partition takes the
  // disk's folder from blocks_.
  void SetUp() override {
    roots_.proc = machine_root() / "proc";
    roots_.sys = machine_root() / "sys";
    Disk("pci0000:00/ata1/host0/target0:0:1/0:0:1:0", "sda", "8:0", false, "ATA", "Norvane SSD");
    Partition("sda", "sda2", "8:2", 2);
    Disk("pci0000:00/nvme0", "nvme0n1", "259:0", false, "", "Fast NVMe");
    Partition("nvme0n1", "nvme0n1p1", "259:1", 1);
    Disk("pci0000:00/usb1/host6/target6:0:0/6:0:0:0", "sdb", "8:16", true, "Kingo", "Stick");
    Partition("sdb", "sdb1", "8:17", 1);
    Disk("pci0000:00/ata2/host1/target1:0:0/1:0:0:0", "sdc", "8:32", false, "ATA", "Spinner");
    Partition("sdc", "sdc1", "8:33", 1);
    // The loop device is written by hand because it has no "device" folder; model and SCSI address
    // must then keep their defaults. It is reached by its number 7:3, so it needs no class/block
    // link.
    Write("sys/devices/virtual/block/loop3/dev", "7:3\n");
    Write("sys/devices/virtual/block/loop3/removable", "0\n");
    Link("sys/dev/block/7:3", roots_.sys / "devices/virtual/block/loop3");
    Write("proc/self/mountinfo",
          "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
          "28 1 8:2 / / rw,relatime - ext4 /dev/sda2 rw\n"
          "29 28 8:2 /srv/export /export/bound rw - ext4 /dev/sda2 rw\n"
          "30 28 259:1 / /srv/data\\040one rw - xfs /dev/nvme0n1p1 rw\n"
          "31 28 259:1 / /data rw - xfs /dev/nvme0n1p1 rw\n"
          "32 28 8:17 / /media/usb rw - vfat /dev/sdb1 rw\n"
          "33 28 0:45 / /pool rw - btrfs /dev/sdc1 rw\n"
          "34 28 7:3 / /mnt/image ro,relatime - ext2 /dev/loop3 ro\n"
          "35 28 0:30 / /run rw - tmpfs tmpfs rw\n"
          "36 28 0:55 / /net/share rw - nfs4 files:/export rw\n");
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::path p = machine_root() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  void Link(const std::string& rel, const fs::path& target) {
    fs::path p = machine_root() / rel;
    fs::create_directories(p.parent_path());
    fs::create_directory_symlink(target, p);
  }
  // The last part of the device path matters: the "device" link ends in it, and the SCSI address
  // is read from that name. "0:0:1:0" yields an address, "nvme0" none. Vendor and model are
  // written with trailing blanks so that the trimming is exercised too.
  void Disk(const std::string& device, const std::string& name, const std::string& dev,
            bool removable, const std::string& vendor, const std::string& model) {
    fs::path hw = roots_.sys / "devices" / device;
    std::string block = "sys/devices/" + device + "/block/" + name;
    Write(block + "/dev", dev + "\n");
    Write(block + "/removable", removable ? "1\n" : "0\n");
    // Without a vendor no file is written at all, so the model has to stand alone.
    if (!vendor.empty())
      Write("sys/devices/" + device + "/vendor", vendor + "  \n");
    Write("sys/devices/" + device + "/model", model + " \n");
    Link(block + "/device", hw);
    Link("sys/dev/block/" + dev, machine_root() / block);
    Link("sys/class/block/" + name, machine_root() / block);
    blocks_[name] = block;
  }
  // The partition's folder is nested in the disk's, as in the real sysfs, because the code under
  // test reaches the disk through the parent folder.
  void Partition(const std::string& disk, const std::string& name, const std::string& dev,
                 int number) {
    std::string block = blocks_[disk] + "/" + name;
    Write(block + "/dev", dev + "\n");
    Write(block + "/partition", std::to_string(number) + "\n");
    Link("sys/dev/block/" + dev, machine_root() / block);
    Link("sys/class/block/" + name, machine_root() / block);
  }

  Roots roots_;
  // Disk name to its block folder, relative to the machine root.
  std::map<std::string, std::string> blocks_;
};

TEST_F(FakeMachine, LocalVolumes_OnePerDeviceInLetterOrder) {
  std::vector<Volume> v = LocalVolumes(roots_);
  struct Row {
    char letter;
    std::string point, disk, partition, model;
    bool removable, read_only;
    int host, lun;
  };
  // In order of mount point after "/". "/pool" is mounted from anonymous device 0:45, so its row
  // shows that the disk was found through the source /dev/sdc1. "/mnt/image" is the one read-only
  // mount.
  const std::vector<Row> expected = {
      {'C', "/", "sda", "sda2", "Norvane SSD", false, false, 0, 0},
      {'D', "/data", "nvme0n1", "nvme0n1p1", "Fast NVMe", false, false, -1, -1},
      {'E', "/media/usb", "sdb", "sdb1", "Kingo Stick", true, false, 6, 0},
      {'F', "/mnt/image", "loop3", "", "", false, true, -1, -1},
      {'G', "/pool", "sdc", "sdc1", "Spinner", false, false, 1, 0},
  };
  // Fatal on purpose: the loop below indexes expected by the size of v.
  ASSERT_EQ(v.size(), expected.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(expected[i].point);
    EXPECT_EQ(v[i].letter, expected[i].letter);
    EXPECT_EQ(v[i].mount_point, expected[i].point);
    EXPECT_EQ(v[i].device.disk, expected[i].disk);
    EXPECT_EQ(v[i].device.partition, expected[i].partition);
    EXPECT_EQ(v[i].device.model, expected[i].model);
    EXPECT_EQ(v[i].device.removable, expected[i].removable);
    EXPECT_EQ(v[i].read_only, expected[i].read_only);
    EXPECT_EQ(v[i].device.scsi_host, expected[i].host);
    EXPECT_EQ(v[i].device.scsi_lun, expected[i].lun);
  }
  EXPECT_EQ(v[0].device.partition_number, 2);
  EXPECT_EQ(v[2].device.scsi_target, 0);
}

// "/export/bound" finds nothing because that bind mount lost to "/", "/run" because tmpfs is not
// local, and "Z" because five volumes reach only to G.
TEST_F(FakeMachine, FindVolume_TakesLettersAndMountPaths) {
  std::vector<Volume> v = LocalVolumes(roots_);
  struct Case {
    std::string selector;
    std::string point;  // empty: none
  } cases[] = {
      {"C", "/"}, {"d:", "/data"}, {"E:", "/media/usb"}, {"/pool/", "/pool"}, {"/export/bound", ""},
      {"Z", ""},  {"", ""},        {"/run", ""}};
  for (const Case& c : cases) {
    const Volume* found = FindVolume(v, c.selector);
    EXPECT_EQ(found ? found->mount_point : "", c.point) << c.selector;
  }
  EXPECT_EQ(LetterName('D'), "D:");
  EXPECT_EQ(LetterName(0), "");
}

// A mountinfo that cannot be opened reads as no lines, so the result is an empty list and not an
// exception.
TEST_F(FakeMachine, LocalVolumes_MissingTreesGiveNone) {
  Roots none{machine_root() / "nothing", machine_root() / "nothing"};
  EXPECT_TRUE(LocalVolumes(none).empty());
}

TEST(VolumeSpace, QuerySpace_SplitsCallerAndTotalFree) {
  platform::testing::ScopedMachineRoot root;
  std::optional<Space> space = QuerySpace(root.path());
  ASSERT_TRUE(space.has_value());
  struct statvfs st {};
  ASSERT_EQ(::statvfs(root.path().c_str(), &st), 0);
  EXPECT_EQ(space->total, static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  // Only the order of the two free counts is checked: others may write to the disk between the two
  // statvfs calls, so exact values could differ.
  EXPECT_GE(space->total_free, space->free_for_caller);
  EXPECT_FALSE(QuerySpace(root.path() / "missing").has_value());
}

}  // namespace
}  // namespace platform::volumes
