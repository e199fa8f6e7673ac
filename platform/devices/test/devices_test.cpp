// The present devices over fake sysfs trees and over this machine's, through the C++ interface
// and the setup and configuration manager entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/devices.h"
#include "platform/error.h"
#include "platform/fake_sysfs.h"
#include "platform/testing.h"

namespace {

namespace fs = std::filesystem;
using platform::devices::DeviceState;
using platform::devices::ModuleAliases;

// Checks the device listing, the state query and the setup and configuration manager calls against
// a sysfs tree built anew for each fixture test. The fixture points WENDREL_SYSFS_ROOT at that
// tree, AddMachine fills it, and the tests compare what the two interfaces report for the same
// devices. Expectations rest on the listing order, the two PCI functions by address and then the
// USB interface, so indexes 0, 1 and 2 mean the same device throughout. The tests outside the
// fixture cover the class mappings and the sysfs of the running machine, for which the variable
// must be unset.
class DevicesTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override { ::setenv("WENDREL_SYSFS_ROOT", sysfs_.root().c_str(), 1); }
  void TearDown() override { ::unsetenv("WENDREL_SYSFS_ROOT"); }

  // A network card with its driver, a storage controller a module would take but none has,
  // a disabled USB interface on its device, and a bridge without a hardware id.
  void AddMachine() {
    // The vendor and device values end up in the expected description "PCI device 0x8086:0x100e",
    // and the driver entry is why no problem is expected.
    sysfs_.AddDevice("pci", "0000:00:03.0",
                     {{"modalias", "pci:v00008086d0000100Esv00sd00bc02sc00i00"},
                      {"class", "0x020000"},
                      {"vendor", "0x8086"},
                      {"device", "0x100e"},
                      {"driver", "e1000"}});
    // Without vendor and device entries the description falls back to the address, "PCI device
    // 0000:00:1f.2".
    sysfs_.AddDevice(
        "pci", "0000:00:1f.2",
        {{"modalias", "pci:v00001B4Bd00009230sv00sd00bc01sc06i01"}, {"class", "0x010601"}});
    // Has no modalias, so it is not listed itself; its product, manufacturer and authorized values
    // show up on the interface below as "Stick", "Acme" and problem 22.
    sysfs_.AddDevice("usb", "1-1",
                     {{"product", "Stick"}, {"manufacturer", "Acme"}, {"authorized", "0"}});
    // The last argument places the interface beneath 1-1, which lets a test reach the device's
    // authorized file through path.parent_path().
    sysfs_.AddDevice("usb", "1-1:1.0",
                     {{"modalias", "usb:v1234p5678d0100dc00dsc00dp00ic08isc06ip50in00"}},
                     "fake0/1-1");
    // Must stay out of the listing: five entries are added here and three devices are expected.
    sysfs_.AddDevice("pci", "0000:00:00.0", {{"class", "0x060000"}});
  }

  static ModuleAliases Aliases() {
    // The first pattern takes the storage controller's modalias and the second the USB
    // interface's; neither takes the network card's.
    return ModuleAliases::FromText(
        "# aliases\nalias pci:v00001B4Bd00009230sv*sd*bc*sc*i* ahci\nalias "
        "usb:v*p*d*dc*dsc*dp*ic08isc06ip50in* usb_storage\n");
  }

  // The base class is constructed before this member, so machine_root() can already be called in
  // the initialiser.
  platform::testing::FakeSysfs sysfs_{machine_root() / "sys"};
};

TEST_F(DevicesTest, Enumerate_NamesClassesAndStates) {
  AddMachine();
  std::vector<platform::devices::Device> devices = platform::devices::EnumeratePresentDevices();
  // Has to stop the test on a mismatch, because the loop indexes expected[] by device and later
  // lines use devices[2].
  ASSERT_EQ(devices.size(), 3u);
  struct Expected {
    const char* instance_id;
    const char* description;
    const char* manufacturer;
    const char* class_name;
    // 0 is no problem, 28 a device without driver that a module would take, 22 a device that is
    // disabled.
    ULONG problem;
  } expected[] = {
      {"PCI\\0000:00:03.0", "PCI device 0x8086:0x100e", "", "Net", 0},
      {"PCI\\0000:00:1f.2", "PCI device 0000:00:1f.2", "", "hdc", 28},
      {"USB\\1-1:1.0", "Stick", "Acme", "USB", 22},
  };
  const ModuleAliases aliases = Aliases();
  for (std::size_t i = 0; i < devices.size(); ++i) {
    EXPECT_EQ(devices[i].instance_id, expected[i].instance_id);
    EXPECT_EQ(devices[i].description, expected[i].description) << i;
    EXPECT_EQ(devices[i].manufacturer, expected[i].manufacturer) << i;
    EXPECT_EQ(devices[i].class_name, expected[i].class_name) << i;
    EXPECT_EQ(devices[i].class_guid, platform::devices::ClassGuid(expected[i].class_name));
    DeviceState state;
    ASSERT_EQ(platform::devices::QueryState(devices[i], aliases, state), CR_SUCCESS);
    EXPECT_EQ(state.problem, expected[i].problem) << i;
    EXPECT_EQ((state.status & DN_HAS_PROBLEM) != 0, expected[i].problem != 0) << i;
  }
  // Without an alias that would take it, a device without driver has no problem.
  DeviceState state;
  ASSERT_EQ(platform::devices::QueryState(devices[1], ModuleAliases::FromText(""), state),
            CR_SUCCESS);
  EXPECT_EQ(state.problem, 0u);

  // Gone after the listing: not there; unreadable state: the configuration manager fails.
  sysfs_.RemoveDevice("pci", "0000:00:03.0");
  // devices[0] was filled before the removal, so the query has to look at the tree again; a
  // vanished device is a successful query with a problem, not an error code.
  ASSERT_EQ(platform::devices::QueryState(devices[0], aliases, state), CR_SUCCESS);
  EXPECT_EQ(state.problem, platform::devices::kProblemNotThere);
  fs::remove(devices[2].path.parent_path() / "authorized");
  // A directory of that name exists but cannot be read as a file, and that holds for root too,
  // whom permission bits would not stop.
  fs::create_directory(devices[2].path.parent_path() / "authorized");
  EXPECT_EQ(platform::devices::QueryState(devices[2], aliases, state), CR_FAILURE);
}

TEST_F(DevicesTest, SetupEntryPoints_PropertiesIdsAndEnd) {
  AddMachine();
  HDEVINFO set = SetupDiGetClassDevsA(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 2, &data));
  // The lower-case name also shows that the class GUID does not depend on case.
  EXPECT_EQ(data.ClassGuid, platform::devices::ClassGuid("usb"));

  // A small buffer: the size it needs, then the multi-string with its two terminators.
  BYTE small[20] = {};
  DWORD needed = 0;
  DWORD type = 0;
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, small,
                                                 sizeof small, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  const std::string id = "usb:v1234p5678d0100dc00dsc00dp00ic08isc06ip50in00";
  // The id has 49 characters, so 51 bytes: its own NUL and the one that ends the list.
  ASSERT_EQ(needed, id.size() + 2);
  // Filled with a non-zero byte so that the terminators found below must have been written by the
  // call.
  std::vector<BYTE> buffer(needed, 0xAA);
  ASSERT_TRUE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_HARDWAREID, &type, buffer.data(),
                                                needed, &needed));
  EXPECT_EQ(type, 7u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data())), id);
  // The list's closing NUL; the string comparison above stops at the first one and would not
  // notice it missing.
  EXPECT_EQ(buffer[needed - 1], 0);

  ULONG length = 0;
  ASSERT_EQ(CM_Get_Device_ID_Size(&length, data.DevInst, 0), CR_SUCCESS);
  // Counts "USB\1-1:1.0" without its NUL, so a caller must add one, as the next two calls show: 11
  // bytes are too few and 12 are enough.
  EXPECT_EQ(length, 11u);
  char text[12] = {};
  EXPECT_EQ(CM_Get_Device_IDA(data.DevInst, text, length, 0), CR_BUFFER_SMALL);
  ASSERT_EQ(CM_Get_Device_IDA(data.DevInst, text, length + 1, 0), CR_SUCCESS);
  EXPECT_STREQ(text, "USB\\1-1:1.0");
  ULONG status = 0;
  ULONG problem = 0;
  ASSERT_EQ(CM_Get_DevNode_Status(&status, &problem, data.DevInst, 0), CR_SUCCESS);
  EXPECT_EQ(problem, 22u);
  EXPECT_EQ(CM_Get_DevNode_Status(&status, &problem, 0, 0), CR_INVALID_DEVNODE);

  // The network card names no manufacturer.
  ASSERT_TRUE(SetupDiEnumDeviceInfo(set, 0, &data));
  // The buffer still has its 51 bytes, so this failure is about the missing value and not about
  // room.
  EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_MFG, &type, buffer.data(),
                                                 static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);

  // Three devices have indexes 0 to 2, so 3 is the first one past the end.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 3, &data));
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_ITEMS);
  EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
  // Index 0 worked before the set was destroyed, so the handle alone accounts for this failure.
  EXPECT_FALSE(SetupDiEnumDeviceInfo(set, 0, &data));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DevicesTest, SetupEntryPoints_EnumeratorInstanceIdAndClassDescription) {
  AddMachine();
  // The enumerator is matched without case ("usb" finds USB), and one without devices gives a
  // valid, empty set instead of INVALID_HANDLE_VALUE.
  struct Case {
    const char* enumerator;
    std::vector<std::string> ids;
  } cases[] = {
      {"PCI", {"PCI\\0000:00:03.0", "PCI\\0000:00:1f.2"}},
      {"usb", {"USB\\1-1:1.0"}},
      {"ACPI", {}},
  };
  for (const Case& c : cases) {
    HDEVINFO set =
        SetupDiGetClassDevsA(nullptr, c.enumerator, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    ASSERT_NE(set, INVALID_HANDLE_VALUE) << c.enumerator;
    std::vector<std::string> ids;
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &data); ++i) {
      char id[260] = {};
      DWORD needed = 0;
      ASSERT_TRUE(SetupDiGetDeviceInstanceIdA(set, &data, id, sizeof id, &needed));
      // The size includes the NUL: 17 for "PCI\0000:00:03.0".
      EXPECT_EQ(needed, std::strlen(id) + 1);
      ids.push_back(id);
      // Too small for each id here, the shortest of which needs 12 bytes.
      char small[4] = {};
      EXPECT_FALSE(SetupDiGetDeviceInstanceIdA(set, &data, small, sizeof small, &needed));
      EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      // No device of sysfs has a friendly name: the description stands for it.
      BYTE name[64];
      EXPECT_FALSE(SetupDiGetDeviceRegistryPropertyA(set, &data, SPDRP_FRIENDLYNAME, nullptr, name,
                                                     sizeof name, nullptr));
      EXPECT_EQ(GetLastError(), ERROR_INVALID_DATA);
    }
    EXPECT_EQ(ids, c.ids) << c.enumerator;
    SetupDiDestroyDeviceInfoList(set);
  }

  char text[64] = {};
  DWORD needed = 0;
  const GUID net = platform::devices::ClassGuid("Net");
  ASSERT_TRUE(SetupDiGetClassDescriptionA(&net, text, sizeof text, &needed));
  EXPECT_STREQ(text, "Network adapters");
  EXPECT_FALSE(SetupDiGetClassDescriptionA(&net, text, 5, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // A refused call still reports the full size with the NUL, 17 bytes, so the caller can retry.
  EXPECT_EQ(needed, sizeof "Network adapters");
  // A class named after its subsystem has a GUID but no description.
  const GUID other = platform::devices::ClassGuid("nd");
  EXPECT_FALSE(SetupDiGetClassDescriptionA(&other, text, sizeof text, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_CLASS);
  EXPECT_FALSE(SetupDiGetClassDescriptionA(&GUID_NULL, text, sizeof text, &needed));
}

TEST(DeviceClasses, CodesSubsystemsAndGuids) {
  // The subclass matters as well as the base class: 0x0106 gives hdc but 0x0108 SCSIAdapter. A
  // code of no known class gives an empty name.
  const std::map<unsigned, std::string> codes = {
      {0x020000, "Net"}, {0x030000, "Display"}, {0x010601, "hdc"},    {0x010802, "SCSIAdapter"},
      {0x0C0330, "USB"}, {0x040300, "MEDIA"},   {0x060400, "System"}, {0xFF0000, ""}};
  for (const auto& [code, name] : codes)
    EXPECT_EQ(platform::devices::ClassOfPciCode(code), name) << std::hex << code;
  // The device class in this modalias is 00; the interface class, ic03, decides.
  EXPECT_EQ(platform::devices::ClassOfSubsystem(
                "usb", "usb:v046Dp0001d0100dc00dsc00dp00ic03isc01ip01in00"),
            "HIDClass");
  EXPECT_EQ(platform::devices::ClassOfSubsystem("cpu", "cpu:type:x86"), "Processor");
  // A subsystem without a class of its own lends its name.
  EXPECT_EQ(platform::devices::ClassOfSubsystem("nd", "nd:t1"), "nd");

  const GUID net = platform::devices::ClassGuid("Net");
  EXPECT_EQ(net, platform::devices::ClassGuid("NET"));
  EXPECT_NE(net, platform::devices::ClassGuid("Display"));
  EXPECT_NE(net, GUID_NULL);
  EXPECT_EQ(platform::devices::ClassGuid(""), GUID_NULL);
  // Name-based, version 5: the same on every machine.
  EXPECT_EQ(net.Data3 >> 12, 5);
}

TEST(DevicesReal, ThisMachine_EveryDeviceHasAnIdAndAState) {
  ::unsetenv("WENDREL_SYSFS_ROOT");
  std::vector<platform::devices::Device> devices = platform::devices::EnumeratePresentDevices();
  // Some machines, such as containers, may show no such device, which is no failure of the
  // listing.
  if (devices.empty())
    GTEST_SKIP() << "this machine's sysfs shows no device with a hardware id";
  // Checks just what must hold on whatever hardware runs the test, so no names or problem codes
  // are compared.
  for (const platform::devices::Device& device : devices) {
    EXPECT_FALSE(device.instance_id.empty());
    EXPECT_FALSE(device.description.empty()) << device.instance_id;
    DeviceState state;
    EXPECT_EQ(platform::devices::QueryState(device, ModuleAliases::Installed(), state), CR_SUCCESS)
        << device.instance_id;
  }
}

}  // namespace
