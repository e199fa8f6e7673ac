// KiTrop and KiGant, the read-only subproviders of CKWO_TestInfo and CKWO_TestSuite, with
// handlers of the tests' own registered in this process: rows anew on every request in the
// handler's order, the device rows after the single tests, the result code's three outcomes.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "platform/com/bstr.h"
#include "platform/text.h"
#include "subproviders/Identities.h"
#include "zogant/ITestSuite.h"
#include "zotrop/ITestInfo.h"

namespace subproviders_test {
namespace {

using platform::com::ComObject;
using platform::com::ComPtr;

// IDispatch is not used by the subproviders: late binding answers "not implemented".
template <class Interface>
class NoDispatch : public Interface {
 public:
  // Success with a count of zero is the usual way for a dispatch interface to say that it carries
  // no type information.
  HRESULT GetTypeInfoCount(UINT* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

// One row of either list of the fake. Both lists share the struct, but class_guid and device_guid
// leave the fake only through GetKLNData; GetTestData has no parameter for them. The constants
// below are filled by position, so a field added or moved here shifts their values.
struct InfoRow {
  ULONG id;
  std::string tool, test;
  ULONG progress;
  std::string cycle, subtest, action, start, end;
  USHORT state, result;
  ULONG error;
  std::string class_guid, device_guid;
};

// Allocates a new string on each call. It goes out through an out parameter, so by the COM rule
// the receiver frees it.
BSTR Bstr(const std::string& text) {
  return platform::com::BstrFromUtf8(text);
}

// A handler with two lists, each walked by a cursor: a GetNext call steps and tells whether there
// is a row, and the matching data call then reads that row. Both walks put their row into the same
// current_, so one walk has to be finished before the other begins.
class FakeTestInfo : public NoDispatch<ITestInfo> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestInfo>,
                                                 platform::com::Entry<IDispatch, ITestInfo>>;
  std::mutex mutex;
  std::vector<InfoRow> tests, devices;
  // Counted from 0, so 1 fails the second test. The default -1 matches no row, and device rows are
  // not affected.
  int fail_at_test = -1;  // GetTestData of this row fails
  // Raised by ResetTestList alone, so it tells how many times the test list was walked from the
  // start.
  int resets = 0;

  HRESULT ResetTestList() override {
    std::lock_guard lock(mutex);
    ++resets;
    // Rewinds the device cursor as well, because ResetKLNList does nothing. Without this the
    // second request on the same handler would find the device list already used up.
    next_test_ = next_device_ = 0;
    return S_OK;
  }
  HRESULT GetNextTest(VARIANT_BOOL* more) override {
    std::lock_guard lock(mutex);
    // The row is copied, so a later change of the vector does not reach the row being read. Past
    // the end current_ is empty, and a data call made then fails.
    current_ = next_test_ < tests.size() ? std::optional<InfoRow>(tests[next_test_]) : std::nullopt;
    // Keeps the position of the row just handed out, while next_test_ already points to the one
    // after it. After the second call index_ is 1 and next_test_ is 2.
    index_ = next_test_++;
    *more = current_ ? 1 : 0;
    return S_OK;
  }
  HRESULT GetTestData(ULONG* id, BSTR* tool, BSTR* test, ULONG* progress, BSTR* cycle,
                      BSTR* subtest, BSTR* action, BSTR* start, BSTR* end, USHORT* state,
                      USHORT* result, ULONG* error) override {
    std::lock_guard lock(mutex);
    // Checked before anything is written, so a failing call leaves the caller's out parameters as
    // they were.
    if (!current_ || static_cast<int>(index_) == fail_at_test)
      return E_FAIL;
    Fill(*current_, id, tool, test, progress, cycle, subtest, action, start, end, state, result,
         error);
    return S_OK;
  }
  // Has nothing to do as long as ResetTestList comes first in a request, since that rewinds both
  // cursors.
  HRESULT ResetKLNList() override { return S_OK; }
  HRESULT GetNextKLNData(VARIANT_BOOL* more) override {
    std::lock_guard lock(mutex);
    // Same step as in GetNextTest, but index_ is left alone: it serves fail_at_test, which
    // concerns the tests only.
    current_ = next_device_ < devices.size() ? std::optional<InfoRow>(devices[next_device_])
                                             : std::nullopt;
    ++next_device_;
    *more = current_ ? 1 : 0;
    return S_OK;
  }
  HRESULT GetKLNData(ULONG* id, BSTR* tool, BSTR* test, ULONG* progress, BSTR* cycle, BSTR* subtest,
                     BSTR* action, BSTR* start, BSTR* end, USHORT* state, USHORT* result,
                     ULONG* error, BSTR* class_guid, BSTR* device_guid) override {
    std::lock_guard lock(mutex);
    if (!current_)
      return E_FAIL;
    // Fills the twelve values that both data calls have in common; the two GUIDs follow
    // separately.
    Fill(*current_, id, tool, test, progress, cycle, subtest, action, start, end, state, result,
         error);
    *class_guid = Bstr(current_->class_guid);
    *device_guid = Bstr(current_->device_guid);
    return S_OK;
  }

 private:
  static void Fill(const InfoRow& r, ULONG* id, BSTR* tool, BSTR* test, ULONG* progress,
                   BSTR* cycle, BSTR* subtest, BSTR* action, BSTR* start, BSTR* end, USHORT* state,
                   USHORT* result, ULONG* error) {
    *id = r.id;
    *tool = Bstr(r.tool);
    *test = Bstr(r.test);
    *progress = r.progress;
    *cycle = Bstr(r.cycle);
    *subtest = Bstr(r.subtest);
    *action = Bstr(r.action);
    *start = Bstr(r.start);
    *end = Bstr(r.end);
    *state = r.state;
    *result = r.result;
    *error = r.error;
  }
  // The first two are the positions of the next row of each list, index_ that of the current test.
  std::size_t next_test_ = 0, next_device_ = 0, index_ = 0;
  // Empty before the first step and after the last row.
  std::optional<InfoRow> current_;
};

// Answers with a result code and a string that are set independently, so that a test can also pair
// a code with an answer other than S_OK.
class FakeTestSuite : public NoDispatch<ITestSuite> {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestSuite>,
                                                 platform::com::Entry<IDispatch, ITestSuite>>;
  HRESULT answer = S_OK;
  // Points to a literal and is not owned here. Null makes GetYorbCode hand out a null string,
  // which is a different case from an empty one.
  const wchar_t* code = L"ABCD-1234";
  int calls = 0;

  HRESULT GetYorbCode(BSTR* out) override {
    // Counted whatever the answer is, so failed calls are included.
    ++calls;
    *out = code != nullptr ? SysAllocString(code) : nullptr;
    return answer;
  }
};

template <class T>
ComPtr<ComObject<T>> New() {
  ComObject<T>* object = nullptr;
  EXPECT_EQ(ComObject<T>::CreateObject(&object), S_OK);
  ComPtr<ComObject<T>> held;
  // Attach takes over the reference that comes with creation, so no Release is needed here, unlike
  // with a pointer that adds a reference of its own.
  held.Attach(object);
  return held;
}

// Puts a FakeTestInfo where KiTrop looks for its handler, then makes the subprovider. Tests fill
// the fake's lists through handler_ between requests.
class SubproviderKiTropTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so the rest has to be skipped
    // by hand.
    if (HasFatalFailure())
      return;
    RegisterModule(WENDREL_HELPER_KITROP);
    // The feature list names the same two ProgIDs under which the fake is registered below, so
    // both lead to the one object.
    WriteFeatureList("KiTrop.so", {{"ZoTrop.so", zotrop::kProgId, zotrop::kViProgId}});
    handler_ = New<FakeTestInfo>();
    RegisterObject(static_cast<ITestInfo*>(handler_.Get()), CLSID_TestInfo, zotrop::kProgId,
                   zotrop::kViProgId, CLSCTX_INPROC_SERVER);
    subprovider_ = MakeSubprovider(subproviders::CLSID_KiTropImpl);
    ASSERT_TRUE(subprovider_);
  }
  void TearDown() override {
    // Both pointers are let go before the base fixture takes its set-up down, in the reverse order
    // of their making.
    subprovider_.Reset();
    handler_.Reset();
    ModuleTest::TearDown();
  }

  ComPtr<ComObject<FakeTestInfo>> handler_;
  ComPtr<IWbemServices> subprovider_;
};

// Its ID 0x100 is the 256 that a test below asks for by path.
const InfoRow kMemory = {0x100, "Memory", "Dravik", 40, "1/2", "3/7", "Pattern",
                         "s1",  "",       2,        0,  0,     "",    ""};
// Every field but the two GUIDs has a value, which makes it the row whose properties are checked
// one by one.
const InfoRow kDisk = {0x201, "Disk", "Platvo", 100, "1/1", "2/2", "Done",
                       "s2",  "e2",   5,        3,   0xB07, "",    ""};
const InfoRow kCpu = {0x300, "CPU", "Numbrel", 0, "0/1", "0/4", "", "", "", 1, 0, 0, "", ""};
// Shares the ID 0x400, tool and test name with kDevice2; the two differ in action, result, error
// code and GUIDs.
const InfoRow kDevice1 = {0x400,
                          "Devices",
                          "Krellin",
                          100,
                          "",
                          "",
                          "Missing driver",
                          "",
                          "",
                          5,
                          3,
                          28,
                          "{4d36e968-e325-11ce-bfc1-08002be10318}",
                          "PCI\\VEN_1234"};
const InfoRow kDevice2 = {0x400,
                          "Devices",
                          "Krellin",
                          100,
                          "",
                          "",
                          "Disabled",
                          "",
                          "",
                          5,
                          2,
                          22,
                          "{4d36e972-e325-11ce-bfc1-08002be10318}",
                          "PCI\\VEN_5678"};

// Three tests and two device entries give five objects in one enumeration, ended by a single
// status.
TEST_F(SubproviderKiTropTest, Enumeration_SingleTestsThenDeviceEntries) {
  handler_->tests = {kMemory, kDisk, kCpu};
  handler_->devices = {kDevice1, kDevice2};
  CallResult r = Enumerate(subprovider_.Get(), "CKWO_TestInfo");
  EXPECT_EQ(r.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  ASSERT_EQ(r.objects.size(), 5u);
  std::vector<std::string> names;
  for (const auto& o : r.objects)
    names.push_back(TextOf(o.Get(), "TestName"));
  EXPECT_EQ(names, (std::vector<std::string>{"Dravik", "Platvo", "Numbrel", "Krellin", "Krellin"}));
  IWbemClassObject* disk = r.objects[1].Get();
  EXPECT_EQ(IntOf(disk, "ID"), 0x201);
  EXPECT_EQ(TextOf(disk, "ToolName"), "Disk");
  EXPECT_EQ(IntOf(disk, "Progress"), 100);
  EXPECT_EQ(TextOf(disk, "Cycle"), "1/1");
  EXPECT_EQ(TextOf(disk, "SubTest"), "2/2");
  EXPECT_EQ(TextOf(disk, "Action"), "Done");
  EXPECT_EQ(TextOf(disk, "StartTime"), "s2");
  EXPECT_EQ(TextOf(disk, "EndTime"), "e2");
  EXPECT_EQ(IntOf(disk, "State"), 5);
  EXPECT_EQ(IntOf(disk, "Result"), 3);
  EXPECT_EQ(IntOf(disk, "ErrorCode"), 0xB07);
  // A single test has no GUIDs, and the properties are then null rather than empty text.
  EXPECT_TRUE(IsNull(disk, "KLNClassGUID"));
  EXPECT_TRUE(IsNull(disk, "KLNDeviceGUID"));
  EXPECT_EQ(TextOf(r.objects[4].Get(), "KLNClassGUID"), "{4d36e972-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(TextOf(r.objects[4].Get(), "KLNDeviceGUID"), "PCI\\VEN_5678");

  // 1024 is 0x400, the ID of both device rows. Just one object comes back, and its action shows
  // that it is kDevice1.
  CallResult first = GetObjectOf(subprovider_.Get(), "CKWO_TestInfo.ID=1024");
  ASSERT_EQ(first.objects.size(), 1u);
  EXPECT_EQ(TextOf(first.objects[0].Get(), "Action"), "Missing driver")
      << "two rows with one ID: the first in cache order";
}

// The lists are changed under a subprovider that has already answered, and the change has to show
// at once.
TEST_F(SubproviderKiTropTest, EveryRequestReadsTheHandlerAnew) {
  EXPECT_TRUE(Enumerate(subprovider_.Get(), "CKWO_TestInfo").objects.empty());
  handler_->tests = {kMemory};
  EXPECT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestInfo").objects.size(), 1u);
  EXPECT_EQ(GetObjectOf(subprovider_.Get(), "CKWO_TestInfo.ID=256").objects.size(), 1u);
  // Two enumerations and one read by path make three walks; the read by path does not reuse the
  // rows of the enumeration before it.
  EXPECT_EQ(handler_->resets, 3);
  EXPECT_EQ(ExecMethod(subprovider_.Get(), "CKWO_TestInfo", "Anything").returned,
            WBEM_E_NOT_SUPPORTED);
}

TEST_F(SubproviderKiTropTest, HandlerFailingPartWay_FailsTheRequest) {
  handler_->tests = {kMemory, kDisk, kCpu};
  // The first row is read without trouble and the second fails, and still the one status is the
  // failure.
  handler_->fail_at_test = 1;
  EXPECT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestInfo").statuses,
            std::vector<HRESULT>{WBEM_E_FAILED});
  // The same subprovider is asked again, which shows that a failed request leaves nothing behind
  // that spoils the next.
  handler_->fail_at_test = -1;
  EXPECT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestInfo").objects.size(), 3u);
}

// The counterpart of the KiTrop fixture for KiGant, with a FakeTestSuite as the handler.
class SubproviderKiGantTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure())
      return;
    RegisterModule(WENDREL_HELPER_KIGANT);
    WriteFeatureList("KiGant.so", {{"ZoGant.so", zogant::kProgId, zogant::kViProgId}});
    handler_ = New<FakeTestSuite>();
    RegisterObject(static_cast<ITestSuite*>(handler_.Get()), CLSID_TestSuite, zogant::kProgId,
                   zogant::kViProgId, CLSCTX_INPROC_SERVER);
    subprovider_ = MakeSubprovider(subproviders::CLSID_KiGantImpl);
    ASSERT_TRUE(subprovider_);
  }
  void TearDown() override {
    subprovider_.Reset();
    handler_.Reset();
    ModuleTest::TearDown();
  }

  ComPtr<ComObject<FakeTestSuite>> handler_;
  ComPtr<IWbemServices> subprovider_;
};

// Result and YorbCode follow from the handler's answer and string together. With S_OK, the exact
// text "No error found" gives 1 and a null code, and anything else gives 2. An answer other than
// S_OK gives 3 and drops the code.
TEST_F(SubproviderKiGantTest, Result_ByTheHandlersAnswer) {
  struct Case {
    HRESULT answer;
    const wchar_t* code;
    int result;
    const char* yorb;  // null: no code
  };
  // The lower-case text stands here because the comparison heeds case: it counts as a code.
  // S_FALSE stands here because it passes the SUCCEEDED test and yet has to give 3, with its
  // "ABCD" not shown.
  const Case cases[] = {
      {S_OK, L"ABCD-1234-X", 2, "ABCD-1234-X"},
      {S_OK, L"No error found", 1, nullptr},
      {S_OK, L"no error found", 2, "no error found"},
      {S_OK, L"Error on encoding", 2, "Error on encoding"},
      {S_OK, nullptr, 2, nullptr},
      {WBEM_E_FAILED, nullptr, 3, nullptr},
      {S_FALSE, L"ABCD", 3, nullptr},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message; a null code cannot be converted, so it gets a text of
    // its own.
    SCOPED_TRACE(c.code != nullptr ? platform::WideToUtf8(c.code) : std::string("(null)"));
    handler_->answer = c.answer;
    handler_->code = c.code;
    CallResult r = Enumerate(subprovider_.Get(), "CKWO_TestSuite");
    // The request itself succeeds in each case, even when the handler fails: the failure shows in
    // Result, not in the status.
    EXPECT_EQ(r.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
    ASSERT_EQ(r.objects.size(), 1u);
    EXPECT_EQ(IntOf(r.objects[0].Get(), "ID"), 1);
    EXPECT_EQ(IntOf(r.objects[0].Get(), "Result"), c.result);
    if (c.yorb != nullptr) {
      EXPECT_EQ(TextOf(r.objects[0].Get(), "YorbCode"), c.yorb);
    } else {
      EXPECT_TRUE(IsNull(r.objects[0].Get(), "YorbCode"));
    }
  }
}

TEST_F(SubproviderKiGantTest, GetObject_OnlyTheOneInstanceAndAFreshCode) {
  CallResult one = GetObjectOf(subprovider_.Get(), "CKWO_TestSuite.ID=1");
  ASSERT_EQ(one.objects.size(), 1u);
  EXPECT_EQ(GetObjectOf(subprovider_.Get(), "CKWO_TestSuite.ID=2").statuses,
            std::vector<HRESULT>{WBEM_E_NOT_FOUND});
  // Two requests, two calls: asking for ID 2, which is not found, costs a call as well.
  EXPECT_EQ(handler_->calls, 2) << "the code is made anew for each request";
  EXPECT_EQ(ExecMethod(subprovider_.Get(), "CKWO_TestSuite", "Start").returned,
            WBEM_E_NOT_SUPPORTED);
}

}  // namespace
}  // namespace subproviders_test
