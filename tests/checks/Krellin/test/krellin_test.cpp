// The device manager check over fake sysfs trees (and once over this machine's): its texts, its
// gathering, the printed list, and whole runs with the records in a real wmid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "checks/ToolRunTest.h"
#include "krellin/Krellin.h"
#include "platform/child_process.h"
#include "platform/com/runtime.h"
#include "platform/fake_sysfs.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"
#include "platform/xml.h"
#include "toolclient/SingleTestClasses.h"

namespace {

namespace fs = std::filesystem;
using checks::testing::ReadText;
using Row = platform::testing::InstanceRow;

// Asks the platform layer for the GUID of a class, so the expected texts below need no GUID
// written out by hand.
std::string GuidText(const char* class_name) {
  char text[39] = {};
  Helper::GuidToString(platform::devices::ClassGuid(class_name), text, 39);
  return text;
}

// Code 50 is the last entry of the name table and 51 the first one past it, so an entry lost or
// added anywhere shows up here.
TEST(KrellinTexts, ProblemNamesAndErrorTexts) {
  const std::pair<ULONG, const char*> names[] = {
      {0, "Everything is fine."},
      {22, "Devinst is disabled."},
      {28, "Install failed"},
      {43, "The drivers set the device state to \"failed.\""},
      {50, "Failed to apply one or more registry properties"},
      {51, "Unknown error"}};
  for (const auto& [code, name] : names)
    EXPECT_STREQ(Krellin::ProblemName(code), name) << code;

  Krellin::DeviceEntry device{"PCI\\0000:00:1f.2", "SATA", "Acme", {}, 28};
  EXPECT_EQ(
      Krellin::ErrorText(device),
      "Name: SATA, Vendor: Acme, DeviceID: [PCI\\0000:00:1f.2], Problem: Install failed (28)");
  // Without a vendor the whole "Vendor: ..., " part has to vanish, including its comma.
  device.vendor.clear();
  EXPECT_EQ(Krellin::ErrorText(device),
            "Name: SATA, DeviceID: [PCI\\0000:00:1f.2], Problem: Install failed (28)");
}

TEST(KrellinTexts, GuidLess_UnsignedFieldsInOrder) {
  Krellin::GuidLess less;
  const GUID low = {1, 0, 0, {0}};
  // As a signed number this Data1 would be negative and sort first; the order must treat it as
  // large.
  const GUID high = {0x80000000u, 0, 0, {0}};
  EXPECT_TRUE(less(low, high));
  EXPECT_FALSE(less(high, low));
  // Differs in the last byte alone, which shows that all of Data4 is compared, and 0xF0 would come
  // first if bytes were signed.
  const GUID byte_low = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x01}};
  const GUID byte_high = {1, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xF0}};
  EXPECT_TRUE(less(byte_low, byte_high));
  // Data3 is decided before Data4: 0xFFFF against 0 outweighs the larger last byte on the other
  // side.
  const GUID data3 = {1, 0, 0xFFFF, {0}};
  EXPECT_TRUE(less(byte_high, data3));
  // A value must not be less than itself, or std::map could not find its own keys.
  EXPECT_FALSE(less(low, low));
}

// Gives each test an empty fake sysfs tree and a module directory under the machine root, and
// points the environment at both. Tests fill the tree with AddProblemMachine, or change it
// afterwards to provoke a failure, and then call the library directly or start the program as a
// child process.
class KrellinTest : public checks::testing::ToolRunTest {
 protected:
  void SetUp() override {
    Install(WENDREL_HELPER_KRELLIN, KRELLIN_EXTECS);
    fs::create_directories(modules());
    // The pattern matches the storage controller of AddProblemMachine, which has no driver entry.
    // A driver is thus known for it but not bound, and the tests expect problem 28.
    std::ofstream(modules() / "modules.alias")
        << "alias pci:v00001B4Bd00009230sv*sd*bc*sc*i* ahci\n";
    ::setenv("WENDREL_SYSFS_ROOT", sysfs_.root().c_str(), 1);
    ::setenv("WENDREL_MODULES_ROOT", modules().c_str(), 1);
    // The root must exist even before a test adds its first device.
    fs::create_directories(sysfs_.root());
  }
  // The variables belong to the whole test process, so they are removed again to keep the fake
  // tree out of later tests.
  void TearDown() override {
    ToolRunTest::TearDown();
    ::unsetenv("WENDREL_SYSFS_ROOT");
    ::unsetenv("WENDREL_MODULES_ROOT");
  }
  void StartWmi() { ToolRunTest::StartWmi(KRELLIN_QEVV1_MOF); }

  // A working network card, a storage controller whose driver is not bound (28) and a disabled
  // USB stick without manufacturer (22), in two classes of their own and one shared.
  void AddProblemMachine() {
    // Has a driver and no manufacturer, so it must be listed without a problem and without a
    // vendor line.
    sysfs_.AddDevice("pci", "0000:00:03.0",
                     {{"modalias", "pci:v00008086d0000100Esv00sd00bc02sc00i00"},
                      {"class", "0x020000"},
                      {"vendor", "0x8086"},
                      {"device", "0x100e"},
                      {"driver", "e1000"}});
    sysfs_.AddDevice("pci", "0000:00:1f.2",
                     {{"modalias", "pci:v00001B4Bd00009230sv00sd00bc01sc06i01"},
                      {"class", "0x010601"},
                      {"manufacturer", "Acme"}});
    // A second working device, whose class is shared with the stick: the USB category holds one
    // device with a problem and one without.
    sysfs_.AddDevice("pci", "0000:00:14.0",
                     {{"modalias", "pci:v00008086d00001E31sv00sd00bc0Csc03i30"},
                      {"class", "0x0C0330"},
                      {"driver", "xhci_hcd"}});
    // The stick itself has no modalias and does not turn up in the expected lists. Its interface,
    // added below it, does, with the stick's name and the problem 22 that comes from "authorized"
    // being 0.
    sysfs_.AddDevice("usb", "1-1", {{"product", "Stick"}, {"authorized", "0"}});
    sysfs_.AddDevice("usb", "1-1:1.0",
                     {{"modalias", "usb:v1234p5678d0100dc00dsc00dp00ic08isc06ip50in00"}},
                     "fake0/1-1");
  }

  fs::path modules() const { return machine_root() / "modules"; }

  platform::testing::FakeSysfs sysfs_{machine_root() / "sys"};
};

// After the listing the network card goes away: it counts as working. Then the stick's state
// cannot be read: the gathering ends there with the configuration manager's result.
TEST_F(KrellinTest, Gather_VanishedDeviceWorks_AnUnreadableOneEndsTheGathering) {
  AddProblemMachine();
  // Opened before the card is removed, so the set still lists a device that is gone from the tree.
  Krellin::_ClassDevSetup devices;
  ASSERT_TRUE(devices.IsInitialized());
  sysfs_.RemoveDevice("pci", "0000:00:03.0");
  // Gathers into fresh categories on each call and returns what they hold even after a failure, so
  // the partial result can be checked too.
  auto gathered = [&](CONFIGRET expected, std::string* unread) {
    Krellin::Categories categories;
    EXPECT_EQ(Krellin::GatherDevices(devices.Handle(), categories, unread), expected);
    std::vector<std::string> seen;
    for (const auto& [guid, category] : categories) {
      for (const Krellin::DeviceEntry& device : category.devices)
        seen.push_back(category.class_name + " " + device.instance_id + " " +
                       std::to_string(device.problem));
    }
    // The categories come in GUID order; sorting the lines makes the comparison independent of it.
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  // "hdc" comes last because lower case letters sort after upper case ones.
  EXPECT_EQ(gathered(CR_SUCCESS, nullptr),
            (std::vector<std::string>{"Net PCI\\0000:00:03.0 0", "USB PCI\\0000:00:14.0 0",
                                      "USB USB\\1-1:1.0 22", "hdc PCI\\0000:00:1f.2 28"}));

  // A directory in place of the file makes reading it fail for any user, also for root, whom file
  // permissions would not stop.
  const fs::path authorized = sysfs_.root() / "devices" / "fake0" / "1-1" / "authorized";
  fs::remove(authorized);
  fs::create_directory(authorized);
  std::string unread;
  std::vector<std::string> seen = gathered(CR_FAILURE, &unread);
  EXPECT_FALSE(unread.empty());
  // The failing device is not added and the gathering stops there. How many come before it depends
  // on the enumeration order, so just the upper limit is checked.
  EXPECT_LT(seen.size(), 4u);
  for (const std::string& device : seen)
    EXPECT_EQ(device.find("USB\\1-1:1.0"), std::string::npos) << device;
}

TEST_F(KrellinTest, NoArgumentOrQuestion_EndsAtOnceWithNothing) {
  AddProblemMachine();
  // The service runs although nothing is to be written; an empty result then shows that the
  // program reported nothing, not that it had nowhere to report to.
  ASSERT_NO_FATAL_FAILURE(StartWmi());
  // The first run has no argument at all, the second one asks for help; both return before the
  // devices are read.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"-?"}}) {
    platform::testing::ChildResult result = Run(args);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, "");
  }
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());
}

TEST_F(KrellinTest, NoWmi_PrintsTheListByClassAndWritesNoLog) {
  AddProblemMachine();
  // "createlog" is given on purpose: with "nowmi" it must not create a log, as the last check
  // confirms.
  platform::testing::ChildResult result = Run({"-nowmi", "-createlog"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  struct Block {
    std::string guid;
    std::string text;
  } blocks[] = {
      {GuidText("Net"),
       "\nCategory Net [" + GuidText("Net") +
           "]\n Name: PCI device 0x8086:0x100e\n DeviceID: [PCI\\0000:00:03.0]\n\n"},
      {GuidText("hdc"), "\nCategory hdc [" + GuidText("hdc") +
                            "]\n Name: PCI device 0000:00:1f.2\n Vendor: Acme\n DeviceID: "
                            "[PCI\\0000:00:1f.2]\n Problem: Install failed (28)\n\n"},
      {GuidText("USB"), "\nCategory USB [" + GuidText("USB") +
                            "]\n Name: PCI device 0000:00:14.0\n DeviceID: [PCI\\0000:00:14.0]\n\n"
                            " Name: Stick\n DeviceID: [USB\\1-1:1.0]\n Problem: Devinst is "
                            "disabled. (22)\n\n"},
  };
  // The blocks are put into the order of the category map with the same comparison the program
  // uses, on the GUIDs parsed back from their texts.
  std::sort(std::begin(blocks), std::end(blocks), [](const Block& a, const Block& b) {
    GUID ga{}, gb{};
    Helper::StringToGuid(a.guid.c_str(), &ga);
    Helper::StringToGuid(b.guid.c_str(), &gb);
    return Krellin::GuidLess()(ga, gb);
  });
  std::string expected;
  for (const Block& block : blocks)
    expected += block.text;
  // The duration changes from run to run, so the listing is compared as a whole, and of the
  // closing line just its position and its fixed parts.
  EXPECT_EQ(result.out.substr(0, expected.size()), expected);
  EXPECT_EQ(result.out.rfind("Total Duration: "), expected.size());
  EXPECT_NE(result.out.find(" s, retVal: 0x0000\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(logfiles() / "Error.log"));
}

TEST_F(KrellinTest, Wmi_OneRecordPerClassAndAWarningPerProblem) {
  AddProblemMachine();
  ASSERT_NO_FATAL_FAILURE(StartWmi());
  // The id is hexadecimal: 0x0300 is 768, the first id expected below.
  platform::testing::ChildResult result = Run({"-id=0x0300", "-createlog"});
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::vector<Row> tests = Rows(CLASS_SINGLE_TEST);
  // Four devices in three classes give three records, since the two USB devices share one.
  ASSERT_EQ(tests.size(), 3u);
  std::vector<std::string> classes;
  for (Row& row : tests) {
    EXPECT_EQ(row["TestName"], "Krellin");
    EXPECT_EQ(row["State"], "6");
    EXPECT_EQ(row["CurrentProgress"], "1");
    classes.push_back(row["ID"] + " " + row["CurrentAction"]);
  }
  std::sort(classes.begin(), classes.end());
  // The ids follow the class GUIDs' order.
  std::vector<std::pair<std::string, std::string>> by_guid = {
      {GuidText("Net"), "Net"}, {GuidText("hdc"), "hdc"}, {GuidText("USB"), "USB"}};
  // Ids are given out in map order, so the expected class of each id is found by sorting the GUIDs
  // with the program's own comparison.
  std::sort(by_guid.begin(), by_guid.end(), [](const auto& a, const auto& b) {
    GUID ga{}, gb{};
    Helper::StringToGuid(a.first.c_str(), &ga);
    Helper::StringToGuid(b.first.c_str(), &gb);
    return Krellin::GuidLess()(ga, gb);
  });
  std::vector<std::string> expected;
  // The ids 768 to 770 all have three digits, so the sorted texts above are in numeric order as
  // well.
  for (std::size_t k = 0; k < by_guid.size(); ++k)
    expected.push_back(std::to_string(0x300 + k) + " finished (LastAction: " + by_guid[k].second +
                       ", GUID: " + by_guid[k].first + ")");
  EXPECT_EQ(classes, expected);

  std::vector<std::string> errors;
  for (Row& row : Rows(CLASS_SINGLE_TEST_ERROR))
    errors.push_back(row["ErrorCode"] + " " + row["Severity"] + " " + row["ErrorText"]);
  std::sort(errors.begin(), errors.end());
  // The codes are 0xF00 plus the problem: 3840 + 22 = 3862 and 3840 + 28 = 3868. The disabled
  // stick has severity 0, the missing driver 2.
  EXPECT_EQ(errors,
            (std::vector<std::string>{
                "3862 0 Name: Stick, DeviceID: [USB\\1-1:1.0], Problem: Devinst is disabled. (22)",
                "3868 2 Name: PCI device 0000:00:1f.2, Vendor: Acme, DeviceID: "
                "[PCI\\0000:00:1f.2], Problem: Install failed (28)"}));
  std::vector<std::string> results;
  for (Row& row : Rows(CLASS_SINGLE_TEST_RESULT))
    results.push_back(row["TestResult"]);
  std::sort(results.begin(), results.end());
  // One result per class: two classes hold a device with a problem, and the network class holds
  // none.
  EXPECT_EQ(results, (std::vector<std::string>{"1", "2", "2"}));

  const std::string log = ReadText(logfiles() / "Error.log");
  EXPECT_NE(log.find("[Krellin]"), std::string::npos) << log;
  // The log shows the code in hexadecimal: 0xF1C is the 3868 of the storage controller.
  EXPECT_NE(log.find("0xF1C"), std::string::npos) << log;
  EXPECT_NE(log.find("Name: Stick, DeviceID: [USB\\1-1:1.0], Problem: Devinst is disabled. (22)"),
            std::string::npos);
}

// A device whose state cannot be read ends the run with the configuration manager's result
// before anything is reported or printed; standard error names the device.
TEST_F(KrellinTest, UnreadableDevice_EndsTheRunWithItsResult) {
  AddProblemMachine();
  // The same trick as in the gathering test: a directory where the file was makes the stick's
  // state unreadable.
  const fs::path authorized = sysfs_.root() / "devices" / "fake0" / "1-1" / "authorized";
  fs::remove(authorized);
  fs::create_directory(authorized);
  ASSERT_NO_FATAL_FAILURE(StartWmi());
  platform::testing::ChildResult result = Run({"-id=0x0300", "-createlog"});
  // CR_FAILURE is 0x13, or 19, which passes unchanged through the eight bits of a process exit
  // status.
  EXPECT_EQ(result.exit_code, static_cast<int>(CR_FAILURE));
  EXPECT_NE(result.err.find("cannot be read (CONFIGRET 0x13)"), std::string::npos) << result.err;
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST_ERROR).empty());
  EXPECT_FALSE(fs::exists(logfiles() / "Error.log"));

  // The printed list must be held back too: the gathering finishes before the first line is
  // written, so standard output stays empty.
  result = Run({"-nowmi"});
  EXPECT_EQ(result.exit_code, static_cast<int>(CR_FAILURE));
  EXPECT_EQ(result.out, "");
}

// The id is the one numeric option: a value that cannot be taken ends the run with -1 before
// anything is gathered or written.
TEST_F(KrellinTest, IdThatCannotBeTaken_EndsWithFailure) {
  AddProblemMachine();
  ASSERT_NO_FATAL_FAILURE(StartWmi());
  // In turn: one above the limit of 0xFFFF, a sign, no digits, no hexadecimal digits, and a valid
  // number followed by a space.
  for (const char* bad : {"-id=0x10000", "-id=0x-1", "-id=0x", "-id=0xzz", "-id=0x300 "}) {
    platform::testing::ChildResult result = Run({bad});
    // The exit code -1 reaches the parent as its low eight bits, which is 255.
    EXPECT_EQ(result.exit_code, 255) << bad;
    EXPECT_NE(result.err.find("cannot be taken"), std::string::npos) << bad;
  }
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());
}

// Without the variable the program reads the real tree. Its devices are not known in advance, so
// only the exit code and the closing line are checked.
TEST_F(KrellinTest, ThisMachine_ListsWithoutError) {
  ::unsetenv("WENDREL_SYSFS_ROOT");
  platform::testing::ChildResult result = Run({"-nowmi"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("Total Duration: "), std::string::npos);
}

}  // namespace
