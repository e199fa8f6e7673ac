// The test information handler as its subprovider sees it: the module registered in the test's
// machine root, created by ProgID, and asked for its rows over seeded single-test instances.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CTestInfo.h"
#include "cclib/IComponentInit.h"
#include "handlers_testing/HandlerTest.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"

namespace {

using handlers::testing::HandlerTest;
using handlers::testing::SeedTest;
using platform::com::ComBstr;
using platform::com::ComPtr;

// Serves both kinds of rows; class_guid and device_guid stay empty for test rows, as GetTestData
// has no such outputs. The ComBstr members own the strings they receive.
struct Row {
  ULONG id = 0;
  ComBstr tool, name, cycle, sub_test, action, start, end, class_guid, device_guid;
  ULONG progress = 0;
  USHORT state = 0, result = 0;
  ULONG error_code = 0;
};

class ZoTropTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    // Maps test names to tool names. DiskTest has no entry, which is why its row shows an empty
    // tool name below.
    WriteConfig("ToolInfo.xml",
                "<ToolInfos><TestArea><ToolInfo Toolname='MemoryTest' TestName='MemTest'/>"
                "<ToolInfo Toolname='DeviceCheck' TestName='Krellin'/></TestArea></ToolInfos>");
    StartWmi();
    module_ = dlopen(WENDREL_HELPER_ZOTROP, RTLD_NOW | RTLD_LOCAL);
    // A failed ASSERT leaves SetUp at once, but TearDown still runs, so it must cope with a null
    // module_ and an empty info_.
    ASSERT_NE(module_, nullptr) << dlerror();
    auto reg = reinterpret_cast<HRESULT (*)()>(dlsym(module_, "DllRegisterServer"));
    ASSERT_NE(reg, nullptr);
    ASSERT_EQ(reg(), S_OK);
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"ZoTrop.TestInfo", &clsid), S_OK);
    // The ProgID without a version must lead to the class declared in the header, not just to some
    // registered class.
    ASSERT_TRUE(IsEqualGUID(clsid, CLSID_TestInfo));
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&info_)), S_OK);
  }
  void TearDown() override {
    // The object's code lies in the module, so it is released before dlclose can unmap that code.
    info_.Reset();
    HandlerTest::TearDown();
    if (module_ != nullptr)
      dlclose(module_);
  }

  // Resets first, so each call reads the instances anew and starts with the first group.
  std::vector<Row> TestRows() {
    std::vector<Row> rows;
    EXPECT_EQ(info_->ResetTestList(), S_OK);
    for (;;) {
      // 7 is neither of the two answers, so an output left unwritten fails the check against 1.
      VARIANT_BOOL more = 7;
      EXPECT_EQ(info_->GetNextTest(&more), S_OK);
      if (more == 0)
        break;
      EXPECT_EQ(more, 1);
      Row r;
      EXPECT_EQ(info_->GetTestData(&r.id, &r.tool, &r.name, &r.progress, &r.cycle, &r.sub_test,
                                   &r.action, &r.start, &r.end, &r.state, &r.result, &r.error_code),
                S_OK);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  // Does not reset anything, in contrast to TestRows: it goes on from where the device walk
  // stands, which the tests below use to check the end of the walk.
  std::vector<Row> DeviceRows() {
    std::vector<Row> rows;
    for (;;) {
      VARIANT_BOOL more = 7;
      EXPECT_EQ(info_->GetNextKLNData(&more), S_OK);
      if (more == 0)
        break;
      Row r;
      EXPECT_EQ(info_->GetKLNData(&r.id, &r.tool, &r.name, &r.progress, &r.cycle, &r.sub_test,
                                  &r.action, &r.start, &r.end, &r.state, &r.result, &r.error_code,
                                  &r.class_guid, &r.device_guid),
                S_OK);
      rows.push_back(std::move(r));
    }
    return rows;
  }

  void* module_ = nullptr;
  ComPtr<ITestInfo> info_;
};

// A test_result of 1 is the value GetKLNData takes as passed.
SeedTest::Result Result(LONG id, LONG test_result,
                        std::vector<handlers::testing::SeedError> errors = {}) {
  SeedTest::Result r;
  r.id = id;
  r.test_result = test_result;
  r.errors = std::move(errors);
  return r;
}

TEST(ZoTropValues, ProgressCycleAndMarks) {
  struct Case {
    LONG current, maximum;
    // 1 of 3 is 33.33 and is cut to 33. For 29 of 100 the double product falls just short of 29,
    // hence 28. The others cover a missing maximum, the full range, a negative progress and a
    // maximum of -1 read as unsigned.
    ULONG percent;
  } const progress[] = {{5, 0, 0},       {1, 3, 33},  {29, 100, 28},
                        {100, 100, 100}, {-5, 10, 0}, {3, -1, 0}};
  for (const Case& c : progress) {
    SCOPED_TRACE(std::to_string(c.current) + "/" + std::to_string(c.maximum));
    EXPECT_EQ(zotrop::ProgressPercent(c.current, c.maximum), c.percent);
  }
  EXPECT_EQ(zotrop::CycleText(4, 0), "4");
  EXPECT_EQ(zotrop::CycleText(4, 5), "4/5");
  // The text ends at the first closing brace, so the second pair of braces is not included.
  EXPECT_EQ(zotrop::TextBetween("Class Disk, GUID: {4D36E967-E325}{x}", ", GUID: {", "}"),
            "4D36E967-E325");
  EXPECT_EQ(zotrop::TextBetween("no mark", ", GUID: {", "}"), "");
  // An opening mark without its closing one gives nothing, not the rest of the text.
  EXPECT_EQ(zotrop::TextBetween("open, GUID: {only", ", GUID: {", "}"), "");
}

// DeviceRows runs after TestRows has marked the list as loaded, so this also covers the search in
// a list whose loading found nothing.
TEST_F(ZoTropTest, NoSingleTest_NoRowsOfEitherKind) {
  EXPECT_TRUE(TestRows().empty());
  EXPECT_TRUE(DeviceRows().empty());
  ComPtr<IComponentInit> init;
  EXPECT_EQ(info_.As(&init), S_OK);
}

TEST_F(ZoTropTest, TestRows_OnePerTestNameWithCombinedValues) {
  // With a result of 2 this group must report its error code. Its name, the 7 sub tests and the
  // start time checked below are not set here and come from SeedTest's defaults.
  SeedTest warning{.id = 0x101,
                   .max_progress = 3,
                   .max_rounds = 5,
                   .current_progress = 1,
                   .current_round = 4,
                   .current_sub_test = 2,
                   .state = 2,
                   .action = "pattern"};
  warning.results = {Result(1, 2, {{.error_code = 0xB07}})};
  Seed(warning);
  // No rounds and a progress of 29 of 100 lead to the cycle "4" without a slash and to 28 per
  // cent.
  SeedTest error{.id = 0x201,
                 .test_name = "DiskTest",
                 .max_progress = 100,
                 .max_rounds = 0,
                 .current_progress = 29,
                 .current_round = 4,
                 .state = 6,
                 .action = "finished"};
  // The result of 3 must hide the code 0xC01, so the row is expected to show 0.
  error.results = {Result(2, 3, {{.error_code = 0xC01}})};
  Seed(error);

  std::vector<Row> rows = TestRows();
  ASSERT_EQ(rows.size(), 2u);
  // The rows are told apart by name, so the test does not depend on the order of the groups.
  const Row& mem = rows[0].name.Utf8() == "MemTest" ? rows[0] : rows[1];
  const Row& disk = rows[0].name.Utf8() == "MemTest" ? rows[1] : rows[0];
  EXPECT_EQ(mem.id, 0x101u);
  EXPECT_EQ(mem.tool.Utf8(), "MemoryTest");
  EXPECT_EQ(mem.progress, 33u);
  EXPECT_EQ(mem.cycle.Utf8(), "4/5");
  EXPECT_EQ(mem.sub_test.Utf8(), "2/7");
  EXPECT_EQ(mem.action.Utf8(), "pattern");
  EXPECT_EQ(mem.start.Utf8(), "20260101100000.000000+060");
  EXPECT_EQ(mem.state, 2);
  EXPECT_EQ(mem.result, 2);
  EXPECT_EQ(mem.error_code, 0xB07u);

  EXPECT_EQ(disk.tool.Utf8(), "");  // not in ToolInfo.xml
  EXPECT_EQ(disk.progress, 28u);
  EXPECT_EQ(disk.cycle.Utf8(), "4");
  EXPECT_EQ(disk.result, 3);
  EXPECT_EQ(disk.error_code, 0u);

  // A new reading follows the instances.
  SeedTest added{.id = 0x301, .test_name = "CpuTest"};
  // TestRows resets the list, so the third instance must appear beside the first two without a new
  // handler object.
  added.results = {Result(3, 1)};
  Seed(added);
  EXPECT_EQ(TestRows().size(), 3u);
}

TEST_F(ZoTropTest, DeviceRows_OnePerFindingOfTheDeviceCheck) {
  // A second group with another name, which the search for the device check must pass over.
  SeedTest other{.id = 0x101};
  other.results = {Result(1, 1)};
  Seed(other);
  SeedTest check{.id = 0x201,
                 .test_name = "Krellin",
                 .state = 6,
                 .action = "Class Disk drives, GUID: {4D36E967-E325-11CE-BFC1-08002BE10318} {x}"};
  // All three errors belong to one record, so the three rows show that the walk goes through the
  // errors of a record and not just through the records. The severities 2, 1 and 3 and the texts
  // with a mark, without one and empty cover the different cases.
  check.results = {
      Result(2, 3,
             {{.error_code = 0x301, .severity = 2, .text = "Problem 28, DeviceID: [IDE\\DISK_1]"},
              {.error_code = 0x302, .severity = 1, .text = "Problem without id"},
              {.error_code = 0x303, .severity = 3, .text = ""}})};
  Seed(check);

  std::vector<Row> rows = DeviceRows();
  ASSERT_EQ(rows.size(), 3u);
  for (const Row& r : rows) {
    // Id, tool and class belong to the record or the list, so they repeat in every row; what
    // differs between the rows comes from the error.
    EXPECT_EQ(r.id, 0x201u);
    EXPECT_EQ(r.name.Utf8(), "KrellinResult");
    EXPECT_EQ(r.tool.Utf8(), "DeviceCheck");
    EXPECT_EQ(r.class_guid.Utf8(), "4D36E967-E325-11CE-BFC1-08002BE10318");
  }
  // Severity 2 becomes a result of 3, while severity 1 in the next row becomes 2.
  EXPECT_EQ(rows[0].result, 3);
  EXPECT_EQ(rows[0].error_code, 0x301u);
  EXPECT_EQ(rows[0].device_guid.Utf8(), "IDE\\DISK_1");
  EXPECT_EQ(rows[1].result, 2);
  EXPECT_EQ(rows[1].device_guid.Utf8(), "");
  // An error with an empty text still counts as a finding and keeps its code.
  EXPECT_EQ(rows[2].error_code, 0x303u);
  // The walk stays at its end until the list is reset.
  EXPECT_TRUE(DeviceRows().empty());
  // ResetKLNList alone is enough: the same loaded list is searched again from its first group.
  EXPECT_EQ(info_->ResetKLNList(), S_OK);
  EXPECT_EQ(DeviceRows().size(), 3u);
}

TEST_F(ZoTropTest, PassedDeviceCheck_ReportsNoCodes) {
  SeedTest check{.id = 0x201, .test_name = "Krellin", .action = "no marks"};
  // The error would give code 0x301 and the device "ID" in a failed record. As the record passed,
  // the row is still there, but with result 1, code 0 and no device.
  check.results = {
      Result(2, 1, {{.error_code = 0x301, .severity = 2, .text = "x, DeviceID: [ID]"}})};
  Seed(check);
  std::vector<Row> rows = DeviceRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].result, 1);
  EXPECT_EQ(rows[0].error_code, 0u);
  // Empty for another reason than the device: the action holds no GUID mark.
  EXPECT_EQ(rows[0].class_guid.Utf8(), "");
  EXPECT_EQ(rows[0].device_guid.Utf8(), "");
}

TEST_F(ZoTropTest, LateBoundCalls_ReachTheSameMethods) {
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(info_.As(&dispatch), S_OK);
  // Written in lower case, unlike the table's GetNextTest, so the lookup by name must ignore case.
  const wchar_t* name = L"getnexttest";
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, const_cast<LPOLESTR*>(&name), 1, 0, &id), S_OK);
  EXPECT_EQ(id, 2);
  // No arguments are passed, because the method's one parameter is its output and comes back in
  // result.
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  platform::com::ComVariant result;
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(result.vt, VT_BOOL);
  // Nothing is seeded here, so the call answers that there is no test.
  EXPECT_EQ(result.boolVal, 0);
}

}  // namespace
