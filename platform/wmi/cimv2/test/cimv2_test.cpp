// The root\cimv2 provider: the classes it collects from a fake machine, and the same through
// wmid and wmic, on the fake machine and on this one.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "fake_machine.h"
#include "platform/volumes.h"
#include "wmi_fixture.h"

namespace platform::wmi::cimv2::testing {
namespace {

using platform::wmi::testing::WmiTest;

// Checks the provider at two levels against a machine made of files. The Cimv2Collect tests call
// CollectInstances directly and compare property text, while the Cimv2Service tests point the
// source roots at the same kind of tree through environment variables and go through wmic or a
// service connection. Cimv2ThisMachine leaves the roots alone and compares wmic's answer with
// /proc/cpuinfo. Text renders an absent property as "<null>", so an expected value can tell
// absence from an empty string.
std::string Text(const Instance& inst, const char* property) {
  const Value* v = inst.Find(property);
  return v == nullptr ? "<null>" : ValueToText(*v);
}

// The collected instances of a class by their key text, each as "Property=value" lines for the
// properties asked.
std::map<std::string, std::string> Collect(const Sources& sources, const char* className,
                                           const char* key, std::vector<const char*> properties) {
  std::vector<Instance> found;
  EXPECT_EQ(CollectInstances(sources, className, &found), WBEM_S_NO_ERROR) << className;
  std::map<std::string, std::string> out;
  for (const Instance& inst : found) {
    std::string lines;
    for (const char* p : properties)
      lines += std::string(p) + "=" + Text(inst, p) + "\n";
    // The map makes the comparison independent of collection order. Two instances with the same
    // key text would collapse into one entry, so the key property must be unique within the class.
    out[Text(inst, key)] = lines;
  }
  return out;
}

// The base class is constructed before machine_, so machine_root() can be used in the initializer.
// Googletest creates a new fixture object per test, so the trees are written anew and a test may
// change them.
class Cimv2Collect : public platform::testing::MachineRootTest {
 protected:
  Cimv2Collect() : machine_(machine_root() / "fake") {}
  FakeMachine machine_;
};

TEST_F(Cimv2Collect, FakeMachine_GivesItsClasses) {
  const Sources& s = machine_.sources();
  // The mount points lie under the test's own root, so their paths are known only at run time and
  // are spliced into the expected keys below.
  std::string data = machine_.DataMount().string();
  std::string fast = machine_.FastMount().string();
  std::string share = machine_.ShareMount().string();
  // One row holds a class, its key property, the properties to compare and the complete set of
  // expected instances. An unexpected extra instance fails the row as well as a missing one. That
  // is how the empty memory slot, the loop device, the loopback adapter and the extra mounts are
  // shown to be left out. The rows with an empty map expect a known class without instances.
  // Several values are derived: a disk's Size is whole cylinders of 255 × 63 sectors, so
  // 1953525168 sectors give 121601 cylinders and 121601 × 16065 × 512 = 1000202273280 bytes.
  struct Case {
    const char* className;
    const char* key;
    std::vector<const char*> properties;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"Win32_SystemEnclosure",
       "Tag",
       {"SerialNumber", "Manufacturer", "ChassisTypes"},
       {{"System Enclosure 0",
         "SerialNumber=SN-12345\nManufacturer=Norvane Systems\nChassisTypes={3}\n"}}},
      {"Win32_ComputerSystem",
       "Name",
       {"Model", "Manufacturer", "NumberOfProcessors", "NumberOfLogicalProcessors",
        "TotalPhysicalMemory", "SystemType"},
       {{"TESTBOX",
         "Model=NV-2000\nManufacturer=Norvane Systems\nNumberOfProcessors=2\n"
         "NumberOfLogicalProcessors=8\nTotalPhysicalMemory=16777216000\n"
         "SystemType=x64-based PC\n"}}},
      {"Win32_BIOS",
       "Name",
       {"Manufacturer", "SMBIOSBIOSVersion", "ReleaseDate", "SerialNumber"},
       {{"2.14.0",
         "Manufacturer=Norvane Firmware\nSMBIOSBIOSVersion=2.14.0\n"
         "ReleaseDate=20230418000000.000000+000\nSerialNumber=SYS-0042\n"}}},
      {"Win32_BaseBoard",
       "Tag",
       {"Product", "Manufacturer", "SerialNumber", "Version"},
       {{"Base Board",
         "Product=NB-77\nManufacturer=Norvane Boards\nSerialNumber=BRD-9\nVersion=1.0\n"}}},
      {"Win32_Processor",
       "DeviceID",
       {"Name", "NumberOfCores", "NumberOfLogicalProcessors", "CurrentClockSpeed", "Caption"},
       {{"CPU0",
         "Name=Norvane Core X5 @ 2.40GHz\nNumberOfCores=2\nNumberOfLogicalProcessors=4\n"
         "CurrentClockSpeed=2394\nCaption=Intel64 Family 6 Model 85 Stepping 7\n"},
        {"CPU1",
         "Name=Norvane Core X5 @ 2.40GHz\nNumberOfCores=2\nNumberOfLogicalProcessors=4\n"
         "CurrentClockSpeed=2394\nCaption=Intel64 Family 6 Model 85 Stepping 7\n"}}},
      {"Win32_PhysicalMemory",
       "Tag",
       {"Capacity", "DataWidth", "Speed", "ConfiguredClockSpeed", "FormFactor", "SMBIOSMemoryType",
        "DeviceLocator", "BankLabel", "Manufacturer", "PartNumber"},
       {{"Physical Memory 0",
         "Capacity=8589934592\nDataWidth=64\nSpeed=3200\nConfiguredClockSpeed=2933\n"
         "FormFactor=8\nSMBIOSMemoryType=26\nDeviceLocator=DIMM A1\nBankLabel=BANK 0\n"
         "Manufacturer=Kingston\nPartNumber=KF432C16\n"}}},
      {"Win32_DiskDrive",
       "DeviceID",
       {"Model", "Index", "Partitions", "SCSIPort", "SCSIBus", "SCSITargetId", "SCSILogicalUnit",
        "TotalCylinders", "Size", "InterfaceType"},
       {{"\\\\.\\PHYSICALDRIVE0",
         "Model=Samsung SSD 870\nIndex=0\nPartitions=2\nSCSIPort=0\nSCSIBus=0\nSCSITargetId=1\n"
         "SCSILogicalUnit=0\nTotalCylinders=121601\nSize=1000202273280\nInterfaceType=IDE\n"},
        {"\\\\.\\PHYSICALDRIVE1",
         "Model=WD Blue SN570\nIndex=1\nPartitions=1\nSCSIPort=<null>\nSCSIBus=<null>\n"
         "SCSITargetId=<null>\nSCSILogicalUnit=<null>\nTotalCylinders=124519\n"
         "Size=1024203640320\nInterfaceType=SCSI\n"}}},
      {"Win32_DiskPartition",
       "DeviceID",
       {"DiskIndex", "Index", "Size", "StartingOffset", "Type", "Bootable"},
       {{"Disk #0, Partition #0",
         "DiskIndex=0\nIndex=0\nSize=536870912\nStartingOffset=1048576\nType=GPT: System\n"
         "Bootable=TRUE\n"},
        {"Disk #0, Partition #1",
         "DiskIndex=0\nIndex=1\nSize=999666949632\nStartingOffset=537919488\n"
         "Type=GPT: Unknown\nBootable=FALSE\n"},
        {"Disk #1, Partition #0",
         "DiskIndex=1\nIndex=0\nSize=1024207446016\nStartingOffset=1048576\nType=Unknown\n"
         "Bootable=<null>\n"}}},
      {"Win32_LogicalDisk",
       "DeviceID",
       {"DriveType", "MediaType", "FileSystem", "VolumeName", "VolumeSerialNumber", "ProviderName"},
       {{data,
         "DriveType=3\nMediaType=12\nFileSystem=ext4\nVolumeName=Data\n"
         "VolumeSerialNumber=1234ABCD\nProviderName=<null>\n"},
        {fast,
         "DriveType=3\nMediaType=12\nFileSystem=xfs\nVolumeName=<null>\n"
         "VolumeSerialNumber=<null>\nProviderName=<null>\n"},
        {share,
         "DriveType=4\nMediaType=<null>\nFileSystem=nfs4\nVolumeName=<null>\n"
         "VolumeSerialNumber=<null>\nProviderName=files:/export\n"}}},
      {"Win32_LogicalDiskToPartition",
       "Dependent",
       {"Antecedent"},
       {{"\\\\TESTBOX\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"" + data + "\"",
         "Antecedent=\\\\TESTBOX\\root\\cimv2:Win32_DiskPartition.DeviceID=\"Disk #0, "
         "Partition #1\"\n"},
        {"\\\\TESTBOX\\root\\cimv2:Win32_LogicalDisk.DeviceID=\"" + fast + "\"",
         "Antecedent=\\\\TESTBOX\\root\\cimv2:Win32_DiskPartition.DeviceID=\"Disk #1, "
         "Partition #0\"\n"}}},
      {"Win32_CDROMDrive",
       "DeviceID",
       {"Drive", "Caption", "MediaType", "MediaLoaded", "SCSIPort"},
       {{"/dev/sr0",
         "Drive=/dev/sr0\nCaption=HL-DT-ST DVDRAM GH24NSD1\nMediaType=DVD Writer\n"
         "MediaLoaded=FALSE\nSCSIPort=1\n"}}},
      {"Win32_NetworkAdapter",
       "NetConnectionID",
       {"Name", "MACAddress", "Speed", "PhysicalAdapter", "NetConnectionStatus", "PNPDeviceID"},
       {{"eth0",
         "Name=Ethernet Connection I219-V\nMACAddress=AA:BB:CC:DD:EE:FF\nSpeed=1000000000\n"
         "PhysicalAdapter=TRUE\nNetConnectionStatus=2\n"
         "PNPDeviceID=PCI\\VEN_8086&DEV_15B8&SUBSYS_07A81028&REV_10\\0000:00:1f.6\n"},
        {"docker0",
         "Name=docker0\nMACAddress=02:42:AC:11:00:01\nSpeed=<null>\nPhysicalAdapter=FALSE\n"
         "NetConnectionStatus=0\nPNPDeviceID=<null>\n"}}},
      {"Win32_VideoController",
       "DeviceID",
       {"Name", "AdapterCompatibility", "CurrentHorizontalResolution", "CurrentVerticalResolution",
        "AdapterRAM", "PNPDeviceID"},
       {{"VideoController1",
         "Name=UHD Graphics 620\nAdapterCompatibility=Intel Corporation\n"
         "CurrentHorizontalResolution=1920\nCurrentVerticalResolution=1080\nAdapterRAM=<null>\n"
         "PNPDeviceID=PCI\\VEN_8086&DEV_5917&SUBSYS_00000000&REV_07\\0000:00:02.0\n"}}},
      {"Win32_OperatingSystem",
       "Name",
       {"Caption", "Version", "CSName", "TotalVisibleMemorySize"},
       {{"Norvane Linux 3 (test)",
         "Caption=Norvane Linux 3 (test)\nVersion=6.1.0-norvane\nCSName=TESTBOX\n"
         "TotalVisibleMemorySize=16384000\n"}}},
      {"Win32_SoundDevice", "DeviceID", {"Name"}, {}},
      {"Win32_PCMCIAController", "DeviceID", {"Name"}, {}},
      {"Win32_1394Controller", "DeviceID", {"Name"}, {}},
  };
  // EXPECT rather than ASSERT lets the remaining classes run after a mismatch, and the class name
  // in the message tells which row failed.
  for (const Case& c : cases) {
    auto got = Collect(s, c.className, c.key, c.properties);
    EXPECT_EQ(got, c.expected) << c.className;
  }
}

TEST_F(Cimv2Collect, LogicalDiskSizes_ComeFromTheFileSystem) {
  std::vector<Instance> disks;
  ASSERT_EQ(CollectInstances(machine_.sources(), "Win32_LogicalDisk", &disks), WBEM_S_NO_ERROR);
  struct statvfs st {};
  // The three mount points are plain folders under one root, so they share a file system and the
  // figures of one serve for every disk found.
  ASSERT_EQ(::statvfs(machine_.DataMount().c_str(), &st), 0);
  for (const Instance& d : disks) {
    // The pointer is asserted first because the next line dereferences it.
    ASSERT_NE(d.Find("Size"), nullptr) << Text(d, "DeviceID");
    // f_blocks counts units of f_frsize, not of f_bsize. The cast makes the product 64 bits wide.
    EXPECT_EQ(d.Find("Size")->AsUnsigned(), static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize);
  }
}

TEST_F(Cimv2Collect, LogicalDiskNames_AreTheLettersOfTheVolumeMap) {
  std::vector<Instance> disks;
  ASSERT_EQ(CollectInstances(machine_.sources(), "Win32_LogicalDisk", &disks), WBEM_S_NO_ERROR);
  // The volume map is built from the same proc and sys roots as the provider's instances, so both
  // sides see the same mounts.
  std::vector<platform::volumes::Volume> volumes =
      platform::volumes::LocalVolumes({machine_.sources().proc, machine_.sources().sys});
  int lettered = 0;
  for (const Instance& d : disks) {
    std::string id = Text(d, "DeviceID");
    const platform::volumes::Volume* v = platform::volumes::FindVolume(volumes, id);
    // DeviceID stays the mount path, while Name and Caption carry the letter when the volume map
    // knows that path. Without a match both must equal the path.
    std::string expected = v ? platform::volumes::LetterName(v->letter) : id;
    lettered += v ? 1 : 0;
    EXPECT_EQ(Text(d, "Name"), expected) << id;
    EXPECT_EQ(Text(d, "Caption"), expected) << id;
  }
  // Without this count the test would also pass if no disk had been matched to a letter.
  EXPECT_EQ(lettered, 2);  // the two local disks; the share keeps its path
}

TEST_F(Cimv2Collect, MissingSources_GiveNullsNotInventions) {
  // All four roots must be replaced, since one left at its default could let data from the real
  // machine in.
  Sources empty;
  empty.sys = machine_root() / "none/sys";
  empty.proc = machine_root() / "none/proc";
  empty.udev = machine_root() / "none/udev";
  empty.etc = machine_root() / "none/etc";
  // Going through the declarations means that a newly declared class is tested here without a new
  // row.
  for (const ClassDef& c : ClassDeclarations()) {
    std::vector<Instance> found;
    ASSERT_EQ(CollectInstances(empty, c.name, &found), WBEM_S_NO_ERROR) << c.name;
    // These two classes describe the machine itself, so they give one instance even when there is
    // nothing to read. The others must give success with an empty list, not an error.
    bool always = c.name == "Win32_ComputerSystem" || c.name == "Win32_OperatingSystem";
    EXPECT_EQ(found.size(), always ? 1u : 0u) << c.name;
  }
  std::vector<Instance> systems;
  CollectInstances(empty, "Win32_ComputerSystem", &systems);
  ASSERT_EQ(systems.size(), 1u);
  // Find returns nullptr for a property that was never set, which is what Put leaves behind for a
  // missing value.
  EXPECT_EQ(systems[0].Find("Manufacturer"), nullptr);
  EXPECT_EQ(systems[0].Find("TotalPhysicalMemory"), nullptr);
  std::vector<Instance> none;
  // An undeclared class is an error, unlike a declared one without instances.
  EXPECT_EQ(CollectInstances(empty, "Win32_Fan", &none), WBEM_E_INVALID_CLASS);
}

TEST_F(Cimv2Collect, PciBusWithoutDisplayController_GivesTheSoftwareRenderersController) {
  // This removes the link in the bus listing, not the device folder it points to. The network card
  // stays listed, so the bus is still readable but has no display controller.
  std::filesystem::remove(machine_.sources().sys / "bus/pci/devices/0000:00:02.0");
  auto got = Collect(machine_.sources(), "Win32_VideoController", "DeviceID",
                     {"PNPDeviceID", "Description", "InstalledDisplayDrivers", "AdapterRAM"});
  std::map<std::string, std::string> expected = {
      {"VideoController1",
       "PNPDeviceID=SOFTWARE\\LLVMPIPE\\0\nDescription=Software rasterizer\n"
       "InstalledDisplayDrivers=llvmpipe\nAdapterRAM=<null>\n"}};
  EXPECT_EQ(got, expected);
}

// The same through wmid: the classes are created when it starts, and wmic reads them.
class Cimv2Service : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    // Sources::FromEnvironment reads these variables, so they must be in place before the process
    // that calls it starts. The tree is built first because the values are paths into it.
    machine_ = std::make_unique<FakeMachine>(machine_root() / "fake");
    ::setenv("WENDREL_SYSFS_ROOT", machine_->sources().sys.c_str(), 1);
    ::setenv("WENDREL_PROCFS_ROOT", machine_->sources().proc.c_str(), 1);
    ::setenv("WENDREL_UDEV_ROOT", machine_->sources().udev.c_str(), 1);
    ::setenv("WENDREL_ETC_ROOT", machine_->sources().etc.c_str(), 1);
  }
  void TearDown() override {
    // The base class shuts down first, while the variables are still set. They are then removed
    // because the test process is shared: a later Cimv2ThisMachine test would otherwise read the
    // fake tree's paths.
    WmiTest::TearDown();
    for (const char* name :
         {"WENDREL_SYSFS_ROOT", "WENDREL_PROCFS_ROOT", "WENDREL_UDEV_ROOT", "WENDREL_ETC_ROOT"}) {
      ::unsetenv(name);
    }
  }
  int Wmic(std::vector<std::string> args, std::string* out) {
    // The helper's path becomes the first argument, so callers write just what follows the program
    // name. The result is what RunHelper returns, and the tests take 0 as success.
    args.insert(args.begin(), WENDREL_HELPER_WMIC);
    return RunHelper(args, out);
  }
  std::unique_ptr<FakeMachine> machine_;
};

TEST_F(Cimv2Service, Wmic_ReadsTheFakeMachine) {
  std::string data = machine_->DataMount().string();
  // An empty expected text marks a case that is searched for fragments instead of being compared
  // whole. In the list format a blank line closes an instance and a missing value prints as
  // nothing after the '=', as for the second volume's name. The DriveType = 3 filter drops the
  // network share, whose type is 4.
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"path", "Win32_SystemEnclosure", "get", "SerialNumber", "/format:list"},
       "SerialNumber=SN-12345\n\n"},
      {{"path", "Win32_DiskDrive", "get", "DeviceID,Model", "/format:list"},
       "DeviceID=\\\\.\\PHYSICALDRIVE0\nModel=Samsung SSD 870\n\n"
       "DeviceID=\\\\.\\PHYSICALDRIVE1\nModel=WD Blue SN570\n\n"},
      {{"path", "Win32_LogicalDisk", "where", "DriveType = 3", "get", "DeviceID,VolumeName",
        "/format:list"},
       "DeviceID=" + data + "\nVolumeName=Data\n\nDeviceID=" + machine_->FastMount().string() +
           "\nVolumeName=\n\n"},
      {{"/namespace:\\\\root\\cimv2", "query",
        "SELECT * FROM Win32_NetworkAdapter WHERE NetConnectionID IS NOT NULL AND MACAddress IS "
        "NOT NULL ",
        "/format:list"},
       ""},
  };
  for (Case& c : cases) {
    std::string out;
    EXPECT_EQ(Wmic(c.args, &out), 0) << c.args[1];
    if (!c.out.empty()) {
      EXPECT_EQ(out, c.out) << c.args[1];
    } else {
      // The inventory's query: the adapters with a connection and an address, not loopback.
      EXPECT_NE(out.find("NetConnectionID=eth0\n"), std::string::npos) << out;
      EXPECT_NE(out.find("NetConnectionID=docker0\n"), std::string::npos) << out;
      // The fake loopback interface has no address file, and the filter also asks for an address.
      EXPECT_EQ(out.find("NetConnectionID=lo\n"), std::string::npos) << out;
    }
  }
}

TEST_F(Cimv2Service, PathsTheDiskTestParses_ResolveThroughTheService) {
  auto s = Open("root\\cimv2");
  ASSERT_TRUE(s);
  // The physical drive's key with its backslashes doubled inside the quotes.
  Object drive;
  // Two levels of escaping apply. The compiler halves the backslashes, and the object path parser
  // halves them again inside the quotes, so the key finally compared is \\.\PHYSICALDRIVE1.
  ASSERT_EQ(s->GetObject("Win32_DiskDrive.DeviceID=\"\\\\\\\\.\\\\PHYSICALDRIVE1\"", 0, &drive),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(Text(*drive.instance, "Model"), "WD Blue SN570");
  std::vector<Object> links;
  ASSERT_EQ(s->EnumInstances("Win32_LogicalDiskToPartition", 0, &links), WBEM_S_NO_ERROR);
  // The share has no partition behind it, so three logical disks give just two links.
  ASSERT_EQ(links.size(), 2u);
  for (const Object& link : links) {
    Object disk, partition;
    // Dependent and Antecedent hold full paths that begin with \\TESTBOX\root\cimv2:, so this also
    // checks that the service accepts its own machine name and namespace in a path.
    ASSERT_EQ(s->GetObject(Text(*link.instance, "Dependent"), 0, &disk), WBEM_S_NO_ERROR);
    ASSERT_EQ(s->GetObject(Text(*link.instance, "Antecedent"), 0, &partition), WBEM_S_NO_ERROR);
    EXPECT_EQ(Text(*disk.instance, "DriveType"), "3");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(Text(*partition.instance, "DeviceID").rfind("Disk #", 0), 0u);
  }
  std::vector<Object> found;
  // The association is followed from the disk's side here. The data volume is on sda2, and
  // partition indexes count from 0, which makes it Partition #1.
  ASSERT_EQ(s->ExecQuery("WQL",
                         "ASSOCIATORS OF {Win32_LogicalDisk.DeviceID=\"" +
                             machine_->DataMount().string() +
                             "\"} WHERE AssocClass = Win32_LogicalDiskToPartition",
                         0, &found),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(Text(*found[0].instance, "DeviceID"), "Disk #0, Partition #1");
}

TEST_F(Cimv2Service, Classes_HaveTheTypesOfTheOperatingSystem) {
  auto s = Open("root\\cimv2");
  // The widths matter to clients that read the values by type: SCSIBus is 32 bits wide but
  // SCSITargetId 16, and ChassisTypes is an array even for a single chassis.
  struct Case {
    const char* className;
    const char* property;
    CimType type;
  } cases[] = {
      {"Win32_DiskDrive", "Size", CIM_UINT64},
      {"Win32_DiskDrive", "SCSIBus", CIM_UINT32},
      {"Win32_DiskDrive", "SCSITargetId", CIM_UINT16},
      {"Win32_LogicalDisk", "FreeSpace", CIM_UINT64},
      {"Win32_LogicalDisk", "DriveType", CIM_UINT32},
      {"Win32_VideoController", "AdapterRAM", CIM_UINT32},
      {"Win32_CDROMDrive", "TransferRate", CIM_REAL64},
      {"Win32_PhysicalMemory", "Capacity", CIM_UINT64},
      {"Win32_Processor", "NumberOfCores", CIM_UINT32},
      {"Win32_SystemEnclosure", "ChassisTypes", CIM_UINT16 | CIM_FLAG_ARRAY},
      {"Win32_LogicalDiskToPartition", "Antecedent", CIM_REFERENCE},
  };
  for (const Case& c : cases) {
    Object cls;
    ASSERT_EQ(s->GetObject(c.className, 0, &cls), WBEM_S_NO_ERROR) << c.className;
    const PropertyDef* p = cls.classDef->FindProperty(c.property);
    ASSERT_NE(p, nullptr) << c.className << "." << c.property;
    EXPECT_EQ(p->type, c.type) << c.className << "." << c.property;
    // Dynamic marks a class whose instances a provider supplies, rather than ones stored with the
    // class.
    EXPECT_TRUE(cls.classDef->IsDynamic()) << c.className;
  }
}

// This machine's processors as /proc/cpuinfo describes them: name and cores per package.
std::string ExpectedProcessors() {
  std::ifstream in("/proc/cpuinfo");
  // cpuinfo has one block per logical processor, so blocks are merged by physical id into one
  // entry per package.
  std::map<std::string, std::pair<std::string, std::string>> packages;  // id -> name, cores
  std::string line, id = "0", name, cores;
  std::set<std::string> core_ids;
  // Closes the current block. An empty one is skipped, so repeated blank lines do no harm, and the
  // first name and core count seen for a package are kept.
  auto flush = [&] {
    if (name.empty() && cores.empty())
      return;
    auto& p = packages[id];
    if (p.first.empty())
      p.first = name;
    if (p.second.empty())
      p.second = cores;
    // A block without a physical id line belongs to package "0", so the id must not carry over
    // from the block before.
    id = "0";
    name.clear();
    cores.clear();
  };
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) {
      flush();
      continue;
    }
    // Keys are padded with tabs before the colon, so "model name\t: X" must be cut back to "model
    // name" to compare equal.
    std::string key = line.substr(0, line.find_last_not_of(" \t", colon - 1) + 1);
    std::string value = line.substr(colon + 1);
    // If the value is blank, find_first_not_of gives npos and the erase empties the string.
    value.erase(0, value.find_first_not_of(" \t"));
    if (key == "physical id")
      id = value;
    if (key == "model name")
      name = value;
    if (key == "cpu cores")
      cores = value;
  }
  // The last block counts even when the file does not end in a blank line.
  flush();
  std::string out;
  for (const auto& [pid, p] : packages)
    out += "Name=" + p.first + "\nNumberOfCores=" + p.second + "\n\n";
  return out;
}

// Sets no source roots, so the provider reads the real /proc and /sys.
class Cimv2ThisMachine : public WmiTest {};

TEST_F(Cimv2ThisMachine, Processors_MatchProcCpuinfo) {
  std::string expected = ExpectedProcessors();
  // Some processors and virtual machines report no "cpu cores" line, which leaves nothing to
  // compare with.
  if (expected.find("NumberOfCores=\n") != std::string::npos)
    GTEST_SKIP() << "/proc/cpuinfo of this machine gives no core counts";
  std::string out;
  ASSERT_EQ(RunHelper({WENDREL_HELPER_WMIC, "path", "Win32_Processor", "get", "Name,NumberOfCores",
                       "/format:list"},
                      &out),
            0);
  EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace platform::wmi::cimv2::testing
