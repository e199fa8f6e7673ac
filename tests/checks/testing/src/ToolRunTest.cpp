// The check tools' shared test fixture.
#include "checks/ToolRunTest.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/com/runtime.h"
#include "platform/fake_sysfs.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "platform/xml.h"
#include "toolclient/SingleTestClasses.h"

namespace checks::testing {

namespace fs = std::filesystem;

// Keeps only the file name of `program`, from which Run later builds the path in the Tests folder,
// so Install has to come before Run. The copies don't overwrite: a second Install into the same
// machine root throws because "ExtEcs.xml" is already there.
void ToolRunTest::Install(const std::string& program, const std::string& ext_ecs) {
  fs::create_directories(tests());
  fs::create_directories(logfiles());
  program_ = fs::path(program).filename().string();
  fs::copy_file(program, tests() / program_);
  fs::copy_file(ext_ecs, tests() / "ExtEcs.xml");
}

void ToolRunTest::StartWmi(const std::string& mof) {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  platform::wmi::ResetConnections();
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // Set as soon as COM is entered: a failing ASSERT below returns from this function at once, and
  // TearDown must still stop wmid and leave COM.
  wmi_ = true;
  ASSERT_EQ(platform::xml::RegisterDocumentClasses(platform::xml::DocumentModulePath()), S_OK);
  ASSERT_EQ(platform::wmi::RegisterWmiClasses(), S_OK);
  ASSERT_EQ(platform::testing::CompileMof(mof), WBEM_S_NO_ERROR);
}

void ToolRunTest::TearDown() {
  if (wmi_) {
    platform::testing::StopWmid();
    CoUninitialize();
    wmi_ = false;
  }
}

platform::testing::ChildResult ToolRunTest::Run(std::vector<std::string> args,
                                                const fs::path& folder) {
  args.insert(args.begin(), (tests() / program_).string());
  // The current folder belongs to the whole process, so it is put back after the run for the code
  // that follows.
  const fs::path previous = fs::current_path();
  if (!folder.empty())
    fs::current_path(folder);
  platform::testing::ChildResult result = platform::testing::Run(args);
  if (!folder.empty())
    fs::current_path(previous);
  return result;
}

std::vector<platform::testing::InstanceRow> ToolRunTest::Rows(const char* class_name) {
  return platform::testing::InstanceRows(SINGLE_TEST_NAMESPACE, class_name);
}

// A file that can't be opened reads as an empty string, just like an empty file.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

DeviceWithoutDriver::DeviceWithoutDriver(const fs::path& root) {
  platform::testing::FakeSysfs sysfs(root / "sys");
  sysfs.AddDevice(
      "pci", "0000:00:1f.2",
      {{"modalias", "pci:v00001B4Bd00009230sv00sd00bc01sc06i01"}, {"class", "0x010601"}});
  fs::create_directories(root / "modules");
  // The wildcards cover the tail of the device's modalias (sv00, sd00, bc01, sc06, i01), so ahci
  // matches it although no driver is bound.
  std::ofstream(root / "modules" / "modules.alias")
      << "alias pci:v00001B4Bd00009230sv*sd*bc*sc*i* ahci\n";
  ::setenv("WENDREL_SYSFS_ROOT", sysfs.root().c_str(), 1);
  ::setenv("WENDREL_MODULES_ROOT", (root / "modules").c_str(), 1);
}

// Removes the variables rather than restoring earlier values, so two of these objects must not
// overlap.
DeviceWithoutDriver::~DeviceWithoutDriver() {
  ::unsetenv("WENDREL_SYSFS_ROOT");
  ::unsetenv("WENDREL_MODULES_ROOT");
}

}  // namespace checks::testing
