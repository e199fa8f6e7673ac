// The drive list from a real wmid whose root\cimv2 reads a fake machine, and from the same
// fake mountinfo and sysfs trees for the volume part.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "fake_machine.h"
#include "platform/com/runtime.h"
#include "platform/wmi/wbemcli.h"
#include "platvo/CLogicalDisk.h"
#include "toolclient/ToolProgram.h"
#include "wmi_fixture.h"

namespace platvo {
namespace {
namespace fs = std::filesystem;
using platform::wmi::cimv2::testing::FakeMachine;

// Fixture that adds a USB stick to the fake machine and points this process at the same trees. A
// test only has to construct a CLogicalDiskFactory, since everything the list is read from is in
// place when SetUp returns.
class DriveList : public platform::wmi::testing::WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    machine_ = std::make_unique<FakeMachine>(machine_root() / "fake");
    // A removable stick beside the fake machine's disks.
    fs::path sys = machine_->sources().sys;
    machine_->File("sys/block/sdb/dev", "8:16\n");
    // Sysfs counts in sectors of 512 bytes, so this is about 30.9 GB. The partition below fills
    // the disk to its end: 2048 + 60435444 = 60437492.
    machine_->File("sys/block/sdb/size", "60437492\n");
    machine_->File("sys/block/sdb/removable", "1\n");
    // The model file written next lies in the folder this link names, so it can be reached as
    // sdb/device/model.
    machine_->Link("sys/block/sdb/device", sys / "devices/usb1/host6/target6:0:0/6:0:0:0");
    machine_->File("sys/devices/usb1/host6/target6:0:0/6:0:0:0/model", "Stick\n");
    machine_->File("sys/block/sdb/sdb1/partition", "1\n");
    machine_->File("sys/block/sdb/sdb1/dev", "8:17\n");
    machine_->File("sys/block/sdb/sdb1/start", "2048\n");
    machine_->File("sys/block/sdb/sdb1/size", "60435444\n");
    // The mount table names a device only by its number, 8:17. This link leads from that number to
    // sdb1, and through its parent folder to the removable flag of sdb.
    machine_->Link("sys/dev/block/8:17", sys / "block/sdb/sdb1");
    usb_ = machine_root() / "fake/mnt/usb";
    fs::create_directories(usb_);
    // The existing table is read completely before it is written again with one line more, so the
    // fake machine's own mounts stay in it.
    std::ifstream in(machine_->sources().proc / "self/mountinfo");
    std::string mounts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Field order matters here: mount id, parent id, device number, root within the file system,
    // mount point and options, then after the dash the type, source and super options.
    machine_->File("proc/self/mountinfo",
                   mounts + "40 1 8:17 / " + usb_.string() + " rw - vfat /dev/sdb1 rw\n");
    // The environment belongs to the whole process, so TearDown has to take these four names out
    // again; a name added here must be added there too.
    for (auto [name, path] : {std::pair{"WENDREL_SYSFS_ROOT", machine_->sources().sys},
                              {"WENDREL_PROCFS_ROOT", machine_->sources().proc},
                              {"WENDREL_UDEV_ROOT", machine_->sources().udev},
                              {"WENDREL_ETC_ROOT", machine_->sources().etc}})
      ::setenv(name, path.c_str(), 1);
    fs::create_directories(machine_root() / "Tests");
    // ComLineLog.log is later read from this folder, which lies beside the program folder Tests
    // and not inside it.
    fs::create_directories(machine_root() / "Logfiles");
    toolclient::ToolProgram::Instance().SetProgramFolder(machine_root() / "Tests");
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Set only once CoInitializeEx has succeeded. TearDown also runs when an assertion ends SetUp
    // early, and CoUninitialize must pair with a successful initialization.
    com_ = true;
    ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  }
  void TearDown() override {
    if (com_)
      CoUninitialize();
    WmiTest::TearDown();
    for (const char* name :
         {"WENDREL_SYSFS_ROOT", "WENDREL_PROCFS_ROOT", "WENDREL_UDEV_ROOT", "WENDREL_ETC_ROOT"})
      ::unsetenv(name);
    // The program object is shared through Instance() and outlives the test, so the folder set in
    // SetUp must not carry over to the next one.
    toolclient::ToolProgram::Instance().Reset();
  }
  std::unique_ptr<FakeMachine> machine_;
  fs::path usb_;
  bool com_ = false;
};

// Positions are part of what is tested: the data disk is entry 0, the fast disk entry 1 and the
// stick comes last. The count is asserted first because the entries are then dereferenced by
// index.
TEST_F(DriveList, LocalDisksThenSpecialEntries_OnceEach) {
  CLogicalDiskFactory factory;
  EXPECT_TRUE(factory.Succeeded());
  ASSERT_EQ(factory.Count(), 3);
  // A separate listing of the same fake trees, against which the letters are compared at the end.
  std::vector<platform::volumes::Volume> volumes = platform::volumes::LocalVolumes();

  const CLogicalDisk& data = *factory.Disk(0);
  EXPECT_EQ(data.m_szDeviceID, machine_->DataMount().string());
  EXPECT_EQ(data.m_szModel, "Samsung SSD 870");
  EXPECT_EQ(data.m_lPhysicalDisk, 0);
  EXPECT_EQ(data.m_lPartition, 1);
  EXPECT_EQ(data.m_lDriveType, 3);
  EXPECT_EQ(data.m_lMediaType, 12);
  EXPECT_EQ(data.m_szMedia, "Fixed");
  EXPECT_EQ(data.m_lSCSIPort, 0);
  EXPECT_EQ(data.m_lSCSITargetID, 1);
  EXPECT_NE(data.m_qwSize, ~0ull);

  const CLogicalDisk& fast = *factory.Disk(1);
  EXPECT_EQ(fast.m_szDeviceID, machine_->FastMount().string());
  EXPECT_EQ(fast.m_szModel, "WD Blue SN570");
  EXPECT_EQ(fast.m_lPhysicalDisk, 2);  // after sda and the stick sdb
  // -1 marks a disk without a SCSI bus; 0 would not do, as it is a real bus number, the one the
  // data disk has in the log test.
  EXPECT_EQ(fast.m_lSCSIBus, -1);

  // The stick is no local disk to WMI, so it comes from the volume list, flagged removable;
  // the bind mount inside the data disk and the read-only image are not entries at all.
  const CLogicalDisk& stick = *factory.Disk(2);
  EXPECT_EQ(stick.m_szDeviceID, usb_.string());
  EXPECT_EQ(stick.m_lDriveType, 2);
  // The expected text stops inside a word, after 24 characters, and is compared in that form.
  EXPECT_EQ(stick.m_szMedia, "Special MountPoint Locat");
  // An entry from the volume list carries no disk number, even though sdb is counted when the fast
  // disk gets number 2.
  EXPECT_EQ(stick.m_lPhysicalDisk, -1);
  EXPECT_EQ(stick.m_szModel, "Stick") << "the list names it by the system's model";

  // Each entry carries the letter of the one map.
  for (int i = 0; i < factory.Count(); ++i) {
    // The device id of an entry is its mount folder, which is what the lookup goes by.
    const platform::volumes::Volume* v =
        platform::volumes::FindVolume(volumes, factory.Disk(i)->m_szDeviceID);
    ASSERT_NE(v, nullptr);
    // Without this check, two missing letters would both be 0 and pass the comparison below.
    EXPECT_NE(v->letter, 0);
    EXPECT_EQ(factory.Disk(i)->m_cLetter, v->letter);
  }
}

// Constructing the factory is enough to write the log, and the file must be complete while the
// factory still exists, since it is read here before the factory goes out of scope.
TEST_F(DriveList, ComLineLog_HoldsTheLocalDisksSections) {
  CLogicalDiskFactory factory;
  ASSERT_GE(factory.Count(), 2);
  std::ifstream in(machine_root() / "Logfiles/ComLineLog.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const CLogicalDisk& d = *factory.Disk(0);
  const std::string stars = "******************************************************************\n";
  // The first section is spelled out in full, with only the folder and the sizes taken from the
  // entry. Sizes are in units of 1024 * 1024 bytes, rounded down.
  std::string first = stars + "\tCommand Line Log and System Hard Drive Information\n" + stars +
                      stars + "0\tDrive Properties:    Drive: " + d.m_szDeviceID + "\n" + stars +
                      "\tModel: Samsung SSD 870\n" + "\tDrive Letter: " + d.m_szDeviceID + "\n" +
                      "\tDrive Size: " + std::to_string(d.m_qwSize / 1024 / 1024) + " MB\n" +
                      "\tFree Space: " + std::to_string(d.m_qwFreeSpace / 1024 / 1024) + " MB\n" +
                      "\tDrive Type: 3\tLocal Disk\n"
                      "\tPartition: 1\n"
                      "\tMedia Type: 12\n"
                      "\tCharacteristic: Fixed\n"
                      "\tPhysical Drive: 0\n"
                      "\tSCSIBus: 0\n"
                      "\tSCSILogicalUnit: 0\n"
                      "\tSCSIPort: 0\n"
                      "\tSCSITargetID: 1\n\n";
  // Comparing the whole file also shows that it ends after the second section, so the stick, entry
  // 2, has none.
  EXPECT_EQ(log, first + DriveSection(1, *factory.Disk(1)));
  // The line above takes whatever DriveSection returns for entry 1, so its beginning is checked on
  // its own. rfind from position 0 can only match at the very start.
  EXPECT_EQ(DriveSection(1, *factory.Disk(1)).rfind(stars + "1\tDrive Properties:", 0), 0u);
}

}  // namespace
}  // namespace platvo
