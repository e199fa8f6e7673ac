// What a member of the admin group keeps on a small machine root's disk: its instances in the
// WMI repository and the values of its own hive stop at the machine's bounds, or where they
// would leave less than the room kept for root, and root's run then still finds room for its
// records.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "platform/test_user.h"
#include "platform/wmi.h"
#include "systemtest/MemoryPass.h"
#include "systemtest/SmallDisk.h"
#include "systemtest/SuiteClient.h"

namespace {

namespace fs = std::filesystem;
using systemtest::SmallDisk;

constexpr const char* kQuickFile = "WinYORB_Level1.xml";
constexpr int kDiskMiB = 96;
constexpr const char* kQuotaViolation = "0x8004106C";  // WBEM_E_QUOTA_VIOLATION
constexpr const char* kOutOfDiskSpace = "0x8004103B";  // WBEM_E_OUT_OF_DISK_SPACE
const std::string kDiskFull = std::to_string(ERROR_DISK_FULL);

// What one fill by the helper did: the failure that ended it and how many it stored first.
struct Fill {
  std::string code;
  unsigned stored = 0;
  std::string out;
};

Fill ParseFill(const platform::testing::ChildResult& run) {
  Fill fill;
  fill.out = run.out + run.err;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("code=", 0) == 0)
      fill.code = line.substr(5);
    else if (line.rfind("stored=", 0) == 0)
      fill.stored = static_cast<unsigned>(std::stoul(line.substr(7)));
  }
  return fill;
}

struct BoundsCase {
  const char* name;
  DWORD repository_mb;
  DWORD hive_mb;
  DWORD reserve_mb;
  const char* repository_code;  // what ends the member's instances
  // Room is left for the values after the instances: then each fill stores some.
  bool values_find_room;
};

void PrintTo(const BoundsCase& bounds, std::ostream* out) {
  *out << bounds.name;
}

class MemberStore : public systemtest::SuiteClientTest,
                    public ::testing::WithParamInterface<BoundsCase> {
 protected:
  void SetUp() override {
    if (!group_.valid() || !member_.valid())
      GTEST_SKIP() << "no test group and user here: " << group_.why() << member_.why();
    ::setenv("WENDREL_ADMIN_GROUP", group_.name().c_str(), 1);
    ASSERT_EQ(::chown(machine_root().c_str(), 0, group_.gid()), 0);
    ASSERT_EQ(::chmod(machine_root().c_str(), 0750), 0);
    disk_ = std::make_unique<SmallDisk>(
        machine_root(), std::vector<std::string>{"run", "wmi", "registry", "eventlog"}, kDiskMiB);
    ASSERT_TRUE(disk_->ok()) << disk_->error();
    ASSERT_NO_FATAL_FAILURE(SuiteClientTest::SetUp());
  }
  void TearDown() override {
    SuiteClientTest::TearDown();
    disk_.reset();
    ::unsetenv("WENDREL_ADMIN_GROUP");
  }

  platform::testing::ChildResult Member(std::vector<std::string> args) {
    args.insert(args.begin(), WENDREL_HELPER_SYSTEMTEST_FULL_DISK_CALL);
    return systemtest::RunProgramAs(member_, args, 300000);
  }

  // The member's own namespace and class, compiled by the member.
  void MemberDeclaresItsClass() {
    const fs::path folder = machine_root() / "mof";
    fs::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const fs::path file = folder / "member.mof";
    std::ofstream(file) << "#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
                           "instance of __Namespace { Name = \"MemberStore\"; };\n"
                           "#pragma namespace(\"\\\\\\\\.\\\\root\\\\MemberStore\")\n"
                           "class MemberStore_Record { [key] string Name; string Text; };\n";
    ::chmod(file.c_str(), 0644);
    platform::testing::ChildResult compiled = Member({"compile", file.string()});
    ASSERT_NE(compiled.out.find("code=0x00000000"), std::string::npos)
        << compiled.out << compiled.err;
  }

  std::string WmidLog() {
    std::ifstream in(machine_root() / "wmi" / "wmid.log");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  platform::testing::ScopedTestGroup group_;
  platform::testing::ScopedTestUser member_{{group_.name()}};
  std::unique_ptr<SmallDisk> disk_;
};

// The member stores 1 MB instances and 120 kB values of its own until it is refused: within its
// bounds, or leaving the room kept for root. Root's quick suite then runs to its end with its
// records, and root still stores a large instance and value.
TEST_P(MemberStore, AMemberFillsWhatItMayKeep_RootsRunStillFindsRoom) {
  const BoundsCase& bounds = GetParam();
  SetDword(platform::registry::kUserStoreKey, "RepositoryLimitMB", bounds.repository_mb);
  SetDword(platform::registry::kUserStoreKey, "HiveLimitMB", bounds.hive_mb);
  SetDword(platform::registry::kUserStoreKey, "RootReserveMB", bounds.reserve_mb);
  ASSERT_NO_FATAL_FAILURE(MemberDeclaresItsClass());

  const Fill instances = ParseFill(
      Member({"fill-instances", "root\\MemberStore", "MemberStore_Record", "1000000", "200"}));
  EXPECT_EQ(instances.code, bounds.repository_code) << instances.out;
  const Fill values = ParseFill(Member({"fill-values", "Software\\MemberStore", "120000", "2000"}));
  EXPECT_EQ(values.code, kDiskFull) << values.out;
  const std::uint64_t reserve = std::uint64_t{bounds.reserve_mb} << 20;
  EXPECT_LE(std::uint64_t{instances.stored} * 1000000, std::uint64_t{bounds.repository_mb} << 20);
  EXPECT_LE(std::uint64_t{values.stored} * 120000, std::uint64_t{bounds.hive_mb} << 20);
  EXPECT_GT(instances.stored, 0u);
  EXPECT_TRUE(values.stored > 0 || !bounds.values_find_room) << values.out;
  // What the member's writes left: the room kept for root, less the files' own growth.
  EXPECT_GE(disk_->FreeBytes(), reserve - reserve / 4);
  const std::string log = WmidLog();
  EXPECT_NE(log.find("uid " + std::to_string(member_.uid()) + " in root\\MemberStore was refused"),
            std::string::npos)
      << log;

  SelectOnlyInstalledTools();
  ASSERT_TRUE(StartService());
  ASSERT_EQ(StartSuite(kQuickFile, "WinYORB"), "TRUE");
  ASSERT_TRUE(systemtest::WaitFor([&] { return !SuiteRunning() && StateOf("MemTest") == "6"; },
                                  systemtest::AfterTheMemoryTest(120000)))
      << "root's suite did not end";
  std::vector<platform::wmi::Object> suites = Rows("CKWO_TestSuite");
  ASSERT_EQ(suites.size(), 1u);
  EXPECT_EQ(Text(suites[0], "Result"), "1");
  EXPECT_FALSE(Rows("CKwo_SingleTestResult").empty());

  std::unique_ptr<platform::wmi::Session> mine;
  ASSERT_EQ(platform::wmi::Session::Open("root\\MemberStore", {}, &mine), WBEM_S_NO_ERROR);
  platform::wmi::Instance big;
  big.className = "MemberStore_Record";
  big.Set("Name", platform::wmi::Value::String("root's"));
  big.Set("Text", platform::wmi::Value::String(std::string(1000000, 'r')));
  std::string path;
  EXPECT_EQ(mine->PutInstance(big, 0, &path), WBEM_S_NO_ERROR);
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MemberStore", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const std::vector<BYTE> data(1000000, 0x52);
  EXPECT_EQ(
      RegSetValueExA(key, "Root", 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, MemberStore,
    ::testing::Values(BoundsCase{"ItsOwnBounds", 6, 3, 8, kQuotaViolation, true},
                      BoundsCase{"TheRoomKeptForRoot", 1024, 1024, 40, kOutOfDiskSpace, false}),
    [](const ::testing::TestParamInfo<BoundsCase>& info) { return std::string(info.param.name); });

}  // namespace
