// The machine of the tests of what a member of the admin group may do: the whole suite, its
// machine root opened to a test group alone as the installation opens it, a test user of that
// group, and the member's calls as a desktop user of the group makes them (wmic, mofcomp, a
// program of its own). A test that includes it names WENDREL_HELPER_WMIC and
// WENDREL_HELPER_MOFCOMP among its helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/test_user.h"
#include "platform/wmi.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/SuiteClient.h"

namespace systemtest {

inline constexpr const char* kQuickFile = "WinYORB_Level1.xml";

inline std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The Selected attribute of the tool's entry in a suite file; "" when the tool is not there.
inline std::string SelectedIn(const std::filesystem::path& file, const std::string& tool) {
  const std::string text = ReadText(file);
  const std::size_t at = text.find("Toolname=\"" + tool + "\"");
  if (at == std::string::npos)
    return std::string();
  const std::size_t begin = text.rfind('<', at);
  const std::string tag = text.substr(begin, text.find('>', at) - begin);
  const std::size_t value = tag.find("Selected=\"");
  return value == std::string::npos
             ? std::string()
             : tag.substr(value + 10, tag.find('"', value + 10) - value - 10);
}

class MemberMachineTest : public SuiteClientTest {
 protected:
  using ChildResult = platform::testing::ChildResult;
  using Object = platform::wmi::Object;

  void SetUp() override {
    if (!group_.valid() || !member_.valid())
      GTEST_SKIP() << "no test group and user here: " << group_.why() << member_.why();
    ::setenv("WENDREL_ADMIN_GROUP", group_.name().c_str(), 1);
    ASSERT_EQ(::chown(machine_root().c_str(), 0, group_.gid()), 0);
    ASSERT_EQ(::chmod(machine_root().c_str(), 0750), 0);
    SuiteClientTest::SetUp();
  }
  void TearDown() override {
    SuiteClientTest::TearDown();
    ::unsetenv("WENDREL_ADMIN_GROUP");
  }

  ChildResult Member(const std::vector<std::string>& args) { return RunProgramAs(member_, args); }

  // A method call of the member's that succeeded and answered TRUE.
  static bool Answered(const ChildResult& call) {
    return call.exit_code == 0 && call.out.find("ReturnValue=TRUE") != std::string::npos;
  }

  ChildResult MemberWmic(std::vector<std::string> args) {
    args.insert(args.begin(), {WENDREL_HELPER_WMIC, "/namespace:root\\QEVV1"});
    return Member(args);
  }

  // A MOF file the member compiles, in a folder the member can read.
  ChildResult MemberMofcomp(const std::string& name, const std::string& body) {
    const std::filesystem::path folder = machine_root() / "mof";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const std::filesystem::path file = folder / name;
    std::ofstream(file) << "#pragma namespace(\"\\\\\\\\.\\\\root\\\\QEVV1\")\n" << body;
    ::chmod(file.c_str(), 0644);
    return Member({WENDREL_HELPER_MOFCOMP, file.string()});
  }

  // The quick suite started by root, to its end; false when it did not end in time.
  bool RootRunsTheQuickSuite() {
    if (StartSuite(kQuickFile, "WinYORB") != "TRUE")
      return false;
    return WaitFor([&] { return !SuiteRunning() && StateOf("MemTest") == "6"; },
                   AfterTheMemoryTest(120000));
  }

  std::string Verdict() {
    std::vector<Object> suites = Rows("CKWO_TestSuite");
    return suites.empty() ? std::string() : Text(suites[0], "Result");
  }

  // Every instance of the single-test classes as text, by its path.
  std::map<std::string, std::string> Records() {
    std::map<std::string, std::string> records;
    for (const char* cls : {"CKwo_SingleTest", "CKwo_SingleTestResult", "CKwo_SingleTestError",
                            "CKWO_ManagedSingleTestResult", "CKwo_ManagedSingleTestError"}) {
      for (const Object& row : Rows(cls)) {
        std::string values;
        for (const auto& v : row.instance->values)
          values += v.name + "=" + platform::wmi::ValueToText(v.value) + ";";
        std::string path = std::string(cls) + ":";
        for (const auto* key : row.classDef->KeyProperties())
          path += Text(row, key->name.c_str()) + ",";
        records[path] = values;
      }
    }
    return records;
  }

  platform::testing::ScopedTestGroup group_;
  platform::testing::ScopedTestUser member_{{group_.name()}};
};

}  // namespace systemtest
