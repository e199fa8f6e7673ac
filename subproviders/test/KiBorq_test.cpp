// KiBorq, the subprovider of CKWO_TestManager, with a test handler service of the tests' own
// registered in this process: the managed tests as instances, the starts with their clean-up
// of earlier runs and their auxiliary tools, stop, pause, resume and cleanup, what ReturnValue
// says when the service fails, who may call the methods, what a member of the admin group may
// start and remove, and a call under way when the service is stopped.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "module_fixture.h"
#include "platform/cmdline.h"
#include "platform/com/bstr.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/scm.h"
#include "runwarden/RunwardenInterfaces.h"
#include "subproviders/Identities.h"

namespace subproviders_test {
namespace {

using platform::com::ComBstr;
using platform::com::ComObject;
using platform::com::ComPtr;
namespace fs = std::filesystem;

// The key under which the tests set the clean-up switch and the counters of results and errors.
constexpr const char* kParam = "SOFTWARE\\Norvane\\Wendrel\\Param";
// The tool information's one tool and the command line of its quick level.
constexpr const char* kToolInfo =
    "<ToolInfos><TestArea TransID=\"1\"><ToolInfo Toolname=\"Dravik\"><CallInfo>"
    "<Call Level=\"Global\" CmdArgs=\"-SILENT\" Mode=\"0\"/>"
    "<Call Level=\"Quick\" CmdArgs=\"-TIME=5 -QUICK\"/>"
    "</CallInfo></ToolInfo></TestArea></ToolInfos>";
// The arguments of the Global call followed by those of the Quick call in kToolInfo, joined by a
// space. A change to either text has to be made in both places.
constexpr const char* kDescribed = "-SILENT -TIME=5 -QUICK";
// The uid of the member of the admin group the tests call as.
constexpr uid_t kMemberUid = 4242;

// A null name makes the test unreadable. Mode and day are wider here than the 16-bit properties
// they end up in, so a test can give values that do not fit.
struct ManagedTest {
  DWORD id;
  const wchar_t* name;
  const wchar_t* command;
  const wchar_t* start;
  ULONG mode, day, time;
};

// A read-only picture of one managed test. The setters refuse, so a subprovider that tried to
// write through this interface would be told so.
class FakeTest : public IKWO_TestManager {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IKWO_TestManager>>;
  // The struct is copied, so later changes to the service's list do not reach an object already
  // handed out. The text pointers are not duplicated; they have to point to literals.
  void Set(const ManagedTest& test) { test_ = test; }

  HRESULT get_bsTestName(BSTR* v) override { return Text(test_.name, v); }
  HRESULT put_bsTestName(BSTR) override { return E_NOTIMPL; }
  HRESULT get_bsCmdLine(BSTR* v) override { return Text(test_.command, v); }
  HRESULT put_bsCmdLine(BSTR) override { return E_NOTIMPL; }
  HRESULT get_ulMode(ULONG* v) override { return Number(test_.mode, v); }
  HRESULT put_ulMode(ULONG) override { return E_NOTIMPL; }
  HRESULT get_ulDay(ULONG* v) override { return Number(test_.day, v); }
  HRESULT put_ulDay(ULONG) override { return E_NOTIMPL; }
  HRESULT get_ulTime(ULONG* v) override { return Number(test_.time, v); }
  HRESULT put_ulTime(ULONG) override { return E_NOTIMPL; }
  HRESULT get_dwClientId(DWORD* v) override { return Number(test_.id, v); }
  HRESULT put_dwClientId(DWORD) override { return E_NOTIMPL; }
  HRESULT get_bsStarttime(BSTR* v) override { return Text(test_.start, v); }
  HRESULT put_bsStarttime(BSTR) override { return E_NOTIMPL; }

 private:
  // The caller owns the returned string, as usual for a BSTR output. Null text sets the output to
  // null and fails, which is how an unreadable test is played.
  static HRESULT Text(const wchar_t* text, BSTR* out) {
    *out = text != nullptr ? SysAllocString(text) : nullptr;
    return text != nullptr ? S_OK : E_FAIL;
  }
  static HRESULT Number(ULONG value, ULONG* out) {
    *out = value;
    return S_OK;
  }
  ManagedTest test_{};
};

// The service: its managed tests, what it was asked, and the failures the tests order.
class FakeRunwarden : public ICKWO_Runwarden {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ICKWO_Runwarden>>;

  // Guards the members below, since calls can come from another thread than the one that changes
  // them.
  std::mutex mutex;
  std::vector<ManagedTest> tests;
  std::vector<std::string> calls;
  bool count_fails = false;
  bool start_fails = false;
  bool stop_fails = false;
  bool cleanup_fails = false;
  // Its process has ended: every call on it finds the proxy disconnected.
  bool gone = false;
  // GetTestCount waits while this is set; count_entered tells that one came.
  bool hold_count = false;
  // Set under the mutex when a call arrives, so the test can stop the service knowing that a call
  // is inside it.
  bool count_entered = false;
  std::condition_variable changed;

  // A refused start is recorded before it fails, so a test can see that it was attempted; a call
  // on a service that is gone is not recorded at all. The id is written only on success.
  HRESULT StartTest(BSTR name, BSTR command, UINT mode, UINT day, UINT time, DWORD* id) override {
    std::lock_guard lock(mutex);
    if (gone)
      return RPC_E_DISCONNECTED;
    calls.push_back("StartTest(" + platform::com::Utf8FromBstr(name) + "," +
                    platform::com::Utf8FromBstr(command) + "," + std::to_string(mode) + "," +
                    std::to_string(day) + "," + std::to_string(time) + ")");
    if (start_fails)
      return E_INVALIDARG;
    *id = 0x700;
    return S_OK;
  }
  HRESULT StopTest(DWORD id) override {
    return Record("StopTest(" + std::to_string(id) + ")", stop_fails);
  }
  HRESULT PauseTest(DWORD id) override { return Record("PauseTest(" + std::to_string(id) + ")"); }
  HRESULT ResumeTest(DWORD id) override { return Record("ResumeTest(" + std::to_string(id) + ")"); }
  // Not recorded in calls, so enumerations do not disturb the lists that the tests compare.
  HRESULT GetTestCount(INT* count) override {
    std::unique_lock lock(mutex);
    if (hold_count) {
      // Under way in the service until the test lets it go.
      count_entered = true;
      changed.notify_all();
      // Waiting releases the mutex, so the test can change the flags meanwhile. The minute is a
      // limit that keeps a failing test from hanging for good.
      changed.wait_for(lock, std::chrono::minutes(1), [this] { return !hold_count; });
    }
    // Checked after the wait, so a service lost while the call was under way is noticed by that
    // same call.
    if (gone)
      return RPC_E_DISCONNECTED;
    if (count_fails)
      return E_FAIL;
    *count = static_cast<INT>(tests.size());
    return S_OK;
  }
  HRESULT GetTestInfo(INT index, IKWO_TestManager** test) override {
    std::lock_guard lock(mutex);
    if (gone)
      return RPC_E_DISCONNECTED;
    // The index counts from 0. The sign is tested first because a negative value converted to
    // size_t would become a huge one.
    if (index < 0 || static_cast<std::size_t>(index) >= tests.size())
      return E_INVALIDARG;
    ComObject<FakeTest>* object = nullptr;
    HRESULT hr = ComObject<FakeTest>::CreateObject(&object);
    if (FAILED(hr))
      return hr;
    object->Set(tests[static_cast<std::size_t>(index)]);
    *test = object;
    return S_OK;
  }
  HRESULT HandleTools(INT command) override {
    return Record("HandleTools(" + std::to_string(command) + ")");
  }
  HRESULT Cleanup() override { return Record("Cleanup()", cleanup_fails); }

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  // Common path of the simple calls: disconnected means nothing is recorded, and an ordered
  // failure comes after the recording. E_INVALIDARG stands for a service that answers but refuses,
  // which the subprovider must treat differently from a lost one.
  HRESULT Record(std::string call, bool fail = false) {
    std::lock_guard lock(mutex);
    if (gone)
      return RPC_E_DISCONNECTED;
    calls.push_back(std::move(call));
    return fail ? E_INVALIDARG : S_OK;
  }
};

// Each activation gets the next service of the list (a service started anew), the last one
// again when the list is used up.
class ServiceFactory : public IClassFactory {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<IClassFactory>>;
  std::vector<ComPtr<ComObject<FakeRunwarden>>> services;
  // Counts successful and failed activations alike, apart from refused aggregation; the tests read
  // it to see whether a proxy was kept or replaced.
  int activations = 0;

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    // With two services the activations get index 0, then 1, then 1 again. The list must hold at
    // least one service, because size() - 1 would wrap around on an empty one.
    std::size_t index =
        std::min<std::size_t>(static_cast<std::size_t>(activations++), services.size() - 1);
    return services[index]->QueryInterface(riid, out);
  }
  HRESULT LockServer(BOOL) override { return S_OK; }
};

class SubproviderKiBorqTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    if (HasFatalFailure())
      return;
    RegisterModule(WENDREL_HELPER_KIBORQ);
    WriteFeatureList("KiBorq.so", {});
    // Created here but not yet registered: a test can still choose in Make whether the subprovider
    // is able to reach it.
    ComObject<FakeRunwarden>* service = nullptr;
    ASSERT_EQ(ComObject<FakeRunwarden>::CreateObject(&service), S_OK);
    service_.Attach(service);
  }
  // The subprovider goes first because it may still hold a reference to the service.
  void TearDown() override {
    subprovider_.Reset();
    service_.Reset();
    ModuleTest::TearDown();
  }

  // Pass false when nothing shall answer for the service, or when the test has registered a
  // factory of its own under the same class id.
  void Make(bool with_service = true) {
    if (with_service) {
      RegisterObject(static_cast<ICKWO_Runwarden*>(service_.Get()), CLSID_CKWO_Runwarden,
                     kRunwardenProgId, kRunwardenViProgId, CLSCTX_INPROC_SERVER);
    }
    subprovider_ = MakeSubprovider(subproviders::CLSID_KiBorqImpl);
    ASSERT_TRUE(subprovider_);
  }
  // Replaces the whole list; an empty one means the service manages nothing any more. The
  // subprovider's cache is not changed by this.
  void Manage(std::vector<ManagedTest> tests) {
    std::lock_guard lock(service_->mutex);
    service_->tests = std::move(tests);
  }
  // `suite`: started as a tool of that running suite, as the suite runner marks its starts.
  CallResult Start(SHORT mode, const char* suite = nullptr, const char* command = "-quick") {
    ComPtr<IWbemContext> context;
    if (suite != nullptr) {
      EXPECT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER,
                                 IID_IWbemContext, reinterpret_cast<void**>(&context)),
                S_OK);
      // The name under which the call context carries the suite. Without a suite no context is
      // created and a null one is passed on.
      platform::com::ComVariant name = Text(suite);
      context->SetValue(L"TestSuite", 0, &name);
    }
    // Day and Time are left out and reach the service as 0.
    return ExecMethod(
        subprovider_.Get(), "CKWO_TestManager", "Start",
        Parameters(
            "CKWO_TestManager", "Start",
            {{"TestName", Text("Dravik")}, {"CommandLine", Text(command)}, {"Mode", Short(mode)}})
            .Get(),
        context.Get());
  }
  // Anything but exactly one out-object gives a number no test expects, so a failed call shows up
  // as a wrong value instead of reading past the end of the list.
  static LONG Out(const CallResult& r, const char* name) {
    return r.objects.size() == 1 ? IntOf(r.objects[0].Get(), name) : -99999;
  }

  // The machine's admin group (named in its configuration: the group of gid 0 here) and the
  // installation's tool information, root's and closed to others, as an installation has them.
  void AdmitMembers() {
    const group* admin = ::getgrgid(0);
    // A fatal assertion only leaves this helper, which is why its callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NE(admin, nullptr);
    const fs::path conf = machine_root() / "wendrel.conf";
    std::ofstream(conf) << "AdminGroup=" << admin->gr_name << "\n";
    ::chmod(conf.c_str(), 0644);
    SetMachineString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", install().string());
    WriteToolInfo();
  }
  fs::path install() const { return machine_root() / "Install"; }
  fs::path tool_info() const { return install() / "Config" / "ToolInfo.xml"; }
  void WriteToolInfo() {
    // An earlier case may have left a symbolic link here, or a file with another owner. Opening it
    // for writing would follow the link or keep that owner; removing it first gives a new file of
    // this process. The modes are then set explicitly, which also undoes a folder opened to
    // everyone and does not depend on the umask.
    fs::remove(tool_info());
    fs::create_directories(tool_info().parent_path());
    ::chmod(install().c_str(), 0755);
    ::chmod(tool_info().parent_path().c_str(), 0755);
    std::ofstream(tool_info()) << kToolInfo;
    ::chmod(tool_info().c_str(), 0644);
  }
  // A member of the admin group (the group of gid 0 here) calling through WMI.
  static platform::com::CallerIdentity Member() { return CallerOf(kMemberUid, {0}); }

  ComPtr<ComObject<FakeRunwarden>> service_;
  ComPtr<IWbemServices> subprovider_;
};

const ManagedTest kDravik = {0x100, L"Dravik", L"-quick", L"20250602100000.000000+120", 0, 0, 0};
// The mode's low 16 bits are 0xFFFF, which is -1 as a signed number, and the day 70000 becomes
// 70000 - 65536 = 4464. The time fits its 32-bit property unchanged.
const ManagedTest kNumbrel = {0x200, L"Numbrel", L"", L"", 0x1FFFF, 70000, 7200};

// Distinguishes three things a client must be able to tell apart: no tests, a test that cannot be
// read, and a service that cannot answer. Only the last one fails the enumeration.
TEST_F(SubproviderKiBorqTest, Enumeration_ListsTheManagedTests) {
  Make();
  CallResult none = Enumerate(subprovider_.Get(), "CKWO_TestManager");
  EXPECT_EQ(none.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_TRUE(none.objects.empty());

  // The null name makes get_bsTestName fail. It stands between two readable tests, so the listing
  // has to go on after it and not merely stop there.
  ManagedTest unreadable = {0x300, nullptr, L"", L"", 0, 0, 0};
  Manage({kDravik, unreadable, kNumbrel});
  CallResult listed = Enumerate(subprovider_.Get(), "CKWO_TestManager");
  EXPECT_EQ(listed.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  ASSERT_EQ(listed.objects.size(), 2u) << "a test whose data cannot be read is left out";
  IWbemClassObject* dravik = listed.objects[0].Get();
  EXPECT_EQ(IntOf(dravik, "ID"), 0x100);
  EXPECT_EQ(TextOf(dravik, "TestName"), "Dravik");
  EXPECT_EQ(TextOf(dravik, "CommandLine"), "-quick");
  EXPECT_EQ(TextOf(dravik, "StartTime"), "20250602100000.000000+120");
  EXPECT_TRUE(IsNull(dravik, "EndTime"));
  IWbemClassObject* numbrel = listed.objects[1].Get();
  EXPECT_EQ(IntOf(numbrel, "Mode"), -1) << "the low 16 bits, signed";
  EXPECT_EQ(IntOf(numbrel, "Day"), 70000 - 65536);
  EXPECT_EQ(IntOf(numbrel, "Time"), 7200);

  CallResult found = GetObjectOf(subprovider_.Get(), "CKWO_TestManager.ID=512");
  ASSERT_EQ(found.objects.size(), 1u);
  EXPECT_EQ(TextOf(found.objects[0].Get(), "TestName"), "Numbrel");

  service_->count_fails = true;
  EXPECT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").statuses,
            std::vector<HRESULT>{WBEM_E_FAILED})
      << "a service that cannot tell its tests is a failure, not an empty list";
}

// Old records are deleted only when the switch is set, the service manages no test and the start
// does not belong to a running suite. HandleTools(5) precedes an immediate start, mode 0, and is
// absent from a scheduled one, mode 2, whether or not there is a suite.
TEST_F(SubproviderKiBorqTest, Start_CleansUpBeforeANewSuiteAndStartsTheTools) {
  struct Case {
    const char* what;
    DWORD cleanup;
    bool managed;
    SHORT mode;
    bool deleted;
    std::vector<std::string> calls;
    // Last and with a default, so the cases outside a suite can leave it out.
    const char* suite = nullptr;
  };
  const std::string start0 = "StartTest(Dravik,-quick,0,0,0)";
  const std::string start2 = "StartTest(Dravik,-quick,2,0,0)";
  const Case cases[] = {
      {"new suite, cleanup asked", 1, false, 0, true, {"HandleTools(5)", start0}},
      {"a test still managed", 1, true, 0, false, {"HandleTools(5)", start0}},
      {"cleanup not asked", 0, false, 0, false, {"HandleTools(5)", start0}},
      {"scheduled start", 1, false, 2, true, {start2}},
      // Between two tools of a serial suite nothing is managed: the earlier tools' results stay.
      {"next tool of a running suite", 1, false, 0, false, {"HandleTools(5)", start0}, "WinYORB"},
      {"scheduled tool of a running suite", 1, false, 2, false, {start2}, "WinYORB"},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetMachineDword(kParam, "CleanUpWMIOnNewTestsuite", c.cleanup);
    // Non-zero and different from each other, so a reset to 0 can be seen for each counter. The
    // state is set up again in every round because a previous case may have deleted it.
    SetMachineDword(kParam, "CCKwo_SingleTestResultInstances", 7);
    SetMachineDword(kParam, "CCKwo_SingleTestErrorInstances", 9);
    PutSingleTest(0x100, "Dravik", 6);
    PutObject("CKwo_SingleTestResult", {{"ID", 1}});
    PutObject("CKwo_SingleTestError", {{"ID", 1}});
    Manage(c.managed ? std::vector<ManagedTest>{kNumbrel} : std::vector<ManagedTest>{});
    service_->calls.clear();

    CallResult r = Start(c.mode, c.suite);
    EXPECT_EQ(r.returned, WBEM_S_NO_ERROR);
    EXPECT_EQ(r.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
    EXPECT_EQ(Out(r, "ReturnValue"), VARIANT_TRUE);
    EXPECT_EQ(Out(r, "ID"), 0x700);
    EXPECT_EQ(service_->Calls(), c.calls);
    int left = c.deleted ? 0 : 1;
    EXPECT_EQ(CountInstances("CKwo_SingleTest"), left);
    EXPECT_EQ(CountInstances("CKwo_SingleTestResult"), left);
    EXPECT_EQ(CountInstances("CKwo_SingleTestError"), left);
    // The counters go back to 0 together with the records and otherwise stay; resetting them alone
    // would let new records meet the ids of old ones.
    EXPECT_EQ(MachineDword(kParam, "CCKwo_SingleTestResultInstances"), c.deleted ? 0u : 7u);
    EXPECT_EQ(MachineDword(kParam, "CCKwo_SingleTestErrorInstances"), c.deleted ? 0u : 9u);
  }
}

// A service that refuses is no failure of the method call: the status stays good and the refusal
// is told by ReturnValue. The same calls then succeed once the service accepts them.
TEST_F(SubproviderKiBorqTest, ReturnValue_TellsWhetherTheServiceDidIt) {
  Make();
  Manage({kDravik});
  // Puts ID 256 into the cache, so that Stop finds its instance.
  ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u);
  service_->start_fails = true;
  service_->stop_fails = true;
  service_->cleanup_fails = true;
  CallResult start = Start(0);
  EXPECT_EQ(start.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(Out(start, "ReturnValue"), VARIANT_FALSE);
  EXPECT_EQ(Out(start, "ID"), 0) << "no client id for a test that did not start";
  CallResult stop = ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=256", "Stop");
  EXPECT_EQ(Out(stop, "ReturnValue"), VARIANT_FALSE);
  CallResult cleanup = ExecMethod(subprovider_.Get(), "CKWO_TestManager", "Cleanup");
  EXPECT_EQ(Out(cleanup, "ReturnValue"), VARIANT_FALSE);

  service_->stop_fails = false;
  service_->cleanup_fails = false;
  EXPECT_EQ(Out(ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=256", "Stop"), "ReturnValue"),
            VARIANT_TRUE);
  EXPECT_EQ(Out(ExecMethod(subprovider_.Get(), "CKWO_TestManager", "Cleanup"), "ReturnValue"),
            VARIANT_TRUE);
}

// The test is enumerated before the service forgets it, so the cache still knows ID 256 and Stop
// can be called. The service is asked all the same, and then the records are corrected, since
// nobody else will end them.
TEST_F(SubproviderKiBorqTest, Stop_OfATestTheServiceNoLongerManagesEndsItsSingleTests) {
  Make();
  Manage({kDravik});
  ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u);
  PutSingleTest(0x100, "Dravik", 2);
  // Another id and another state, 3 instead of 2, but the same tool name: this record has to be
  // ended with the first one.
  PutSingleTest(0x101, "Dravik", 3);
  // Runs that ended keep how they ended: one that finished is no stopped run.
  PutSingleTest(0x200, "Numbrel", 6);
  Manage({});
  service_->calls.clear();
  CallResult stop = ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=256", "Stop");
  EXPECT_EQ(stop.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  EXPECT_EQ(StateOf(0x100), 5);
  EXPECT_EQ(StateOf(0x101), 5);
  EXPECT_EQ(StateOf(0x200), 6);
  EXPECT_EQ(service_->Calls(), std::vector<std::string>{"StopTest(256)"});
  // 1024 is in neither the cache nor the service. The call returns the error without a status,
  // unlike the stop above.
  EXPECT_EQ(ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=1024", "Stop").returned,
            WBEM_E_NOT_FOUND)
      << "a test nobody has listed";
}

// The auxiliary tools are paused or resumed with a test only if no other managed test is running.
// A record in state 2 counts as running, and so does an immediate start, mode 0, that has no
// record yet; a scheduled one without a record, mode 2, does not.
TEST_F(SubproviderKiBorqTest, PauseAndResume_TakeTheToolsWithTheLastRunningTest) {
  struct Case {
    const char* what;
    std::vector<ManagedTest> others;
    int other_state;  // -1: no single test
    bool tools;
  };
  ManagedTest scheduled = kNumbrel;
  scheduled.mode = 2;
  ManagedTest immediate = kNumbrel;
  immediate.mode = 0;
  const Case cases[] = {
      {"only test", {}, -1, true},
      {"other test paused", {kNumbrel}, 3, true},
      {"other test running", {kNumbrel}, 2, false},
      {"other test waits for its schedule", {scheduled}, -1, true},
      {"other test started but without its record", {immediate}, -1, false},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ManagedTest> tests = {kDravik};
    tests.insert(tests.end(), c.others.begin(), c.others.end());
    Manage(tests);
    // Refreshes the cache from the new list, so that ID 256 is found in this round.
    ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").statuses,
              std::vector<HRESULT>{WBEM_S_NO_ERROR});
    if (c.other_state >= 0) {
      PutSingleTest(0x200, "Numbrel", c.other_state);
    } else {
      auto session = Services();
      // Removes what an earlier case stored under 0x200, such as the running state of the third
      // case, which would otherwise decide this one.
      session->DeleteInstance(ComBstr(L"CKwo_SingleTest.ID=512"), 0, nullptr, nullptr);
    }
    for (const char* method : {"Pause", "Resume"}) {
      service_->calls.clear();
      CallResult r = ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=256", method);
      EXPECT_EQ(Out(r, "ReturnValue"), VARIANT_TRUE);
      std::vector<std::string> expected;
      // Command 1 belongs to Pause and 2 to Resume, and the tools are told before the test itself,
      // so the order of the list matters.
      if (c.tools)
        expected.push_back(std::string("HandleTools(") + (method[0] == 'P' ? "1" : "2") + ")");
      expected.push_back(std::string(method) + "Test(256)");
      EXPECT_EQ(service_->Calls(), expected) << method;
    }
  }
}

// The right is checked before anything reaches the service, the auxiliary tools included.
// Enumerating needs no right.
TEST_F(SubproviderKiBorqTest, Methods_OnlyForRootAndTheAdminGroup) {
  Make();
  Manage({kDravik});
  // With the instance cached, a refusal below can only come from the missing right and not from an
  // unknown ID.
  ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u);
  service_->calls.clear();
  {
    // A WMI client without the rights, as the provider's stub marks its calls.
    platform::com::CallerIdentity stranger;
    stranger.pid = 1;
    // The same uid as kMemberUid but without group 0, so it is the group that makes the difference
    // between the two callers.
    stranger.uid = 4242;
    stranger.gid = 4242;
    stranger.impersonation_level = RPC_C_IMP_LEVEL_IMPERSONATE;
    platform::com::ScopedCallContext as_stranger(stranger);
    for (const char* method : {"Pause", "Resume", "Stop"}) {
      CallResult r = ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=256", method);
      EXPECT_EQ(r.returned, WBEM_E_ACCESS_DENIED) << method;
      EXPECT_TRUE(r.statuses.empty());
    }
    EXPECT_EQ(Start(0).returned, WBEM_E_ACCESS_DENIED);
    EXPECT_EQ(ExecMethod(subprovider_.Get(), "CKWO_TestManager", "Cleanup").returned,
              WBEM_E_ACCESS_DENIED);
    // GetTestCount and GetTestInfo are not recorded, so this read does not spoil the check for an
    // empty call list below.
    EXPECT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u)
        << "reading stays open";
  }
  EXPECT_TRUE(service_->Calls().empty());
  platform::com::CallerIdentity root;
  root.pid = 1;
  root.impersonation_level = RPC_C_IMP_LEVEL_IMPERSONATE;
  platform::com::ScopedCallContext as_root(root);
  EXPECT_EQ(Out(Start(0), "ReturnValue"), VARIANT_TRUE);
}

// A disconnected proxy is dropped and the same call is repeated on a newly activated service,
// without the client noticing. Other errors must not cause this, since a refusing service is still
// there.
TEST_F(SubproviderKiBorqTest, ServiceGone_TheCallIsMadeOnceMoreOnANewActivation) {
  ComObject<ServiceFactory>* made = nullptr;
  ASSERT_EQ(ComObject<ServiceFactory>::CreateObject(&made), S_OK);
  ComPtr<ComObject<ServiceFactory>> factory;
  factory.Attach(made);
  ComObject<FakeRunwarden>* restarted = nullptr;
  ASSERT_EQ(ComObject<FakeRunwarden>::CreateObject(&restarted), S_OK);
  factory->services.push_back(service_);
  factory->services.emplace_back();
  factory->services.back().Attach(restarted);
  RegisterFactory(factory.Get(), CLSID_CKWO_Runwarden, kRunwardenProgId, kRunwardenViProgId,
                  CLSCTX_INPROC_SERVER);
  // The factory is registered in place of the service object, so that activations can be counted
  // and a different service can be given the second time.
  Make(false);
  Manage({kDravik});
  restarted->tests = {kNumbrel};
  ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u);
  // The proxy is kept after the first call; a new activation for every call would hide whether the
  // loss was noticed.
  EXPECT_EQ(factory->activations, 1);

  // The service was stopped and started: the old proxy is dead, the new service answers.
  service_->gone = true;
  CallResult listed = Enumerate(subprovider_.Get(), "CKWO_TestManager");
  EXPECT_EQ(listed.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
  ASSERT_EQ(listed.objects.size(), 1u);
  EXPECT_EQ(IntOf(listed.objects[0].Get(), "ID"), 0x200) << "the restarted service's test";
  CallResult start = Start(0);
  EXPECT_EQ(Out(start, "ReturnValue"), VARIANT_TRUE);
  EXPECT_EQ(restarted->Calls(),
            (std::vector<std::string>{"HandleTools(5)", "StartTest(Dravik,-quick,0,0,0)"}));
  EXPECT_EQ(factory->activations, 2) << "one new activation serves every later call";

  // A service that refuses a call is not activated again for it.
  restarted->stop_fails = true;
  EXPECT_EQ(Out(ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=512", "Stop"), "ReturnValue"),
            VARIANT_FALSE);
  // The refusal was E_INVALIDARG, which says nothing about a lost connection, so the count stays
  // where it was.
  EXPECT_EQ(factory->activations, 2);
}

// KiBorq's clean-up of earlier runs and its marking of ended runs work as this process, which
// may delete and change every record. A member's start of a new suite deletes none of root's
// records and resets no counter (a run that went on from zero would meet root's records under
// its ids); a member's stop changes none of them, and the member may not have the service
// delete them all. Root's start cleans up as before.
TEST_F(SubproviderKiBorqTest, Member_RemovesAndChangesNoRecordOfOthers) {
  ASSERT_NO_FATAL_FAILURE(AdmitMembers());
  Make();
  // The switch is set, nothing is managed and no suite is named: the very conditions under which a
  // root start deletes the records. What remains different is the caller.
  SetMachineDword(kParam, "CleanUpWMIOnNewTestsuite", 1);
  SetMachineDword(kParam, "CCKwo_SingleTestResultInstances", 7);
  SetMachineDword(kParam, "CCKwo_SingleTestErrorInstances", 9);
  PutSingleTest(0x100, "Dravik", 6);
  // A run still in state 2, which a stop by root would set to 5. It shows whether the member's
  // stop changes records.
  PutSingleTest(0x101, "Dravik", 2);
  PutObject("CKwo_SingleTestResult", {{"ID", 1}});
  PutObject("CKwo_SingleTestError", {{"ID", 1}});
  Manage({});
  auto records_stay = [&](const char* after) {
    EXPECT_EQ(CountInstances("CKwo_SingleTest"), 2) << after;
    EXPECT_EQ(CountInstances("CKwo_SingleTestResult"), 1) << after;
    EXPECT_EQ(CountInstances("CKwo_SingleTestError"), 1) << after;
    EXPECT_EQ(StateOf(0x101), 2) << after;
    EXPECT_EQ(MachineDword(kParam, "CCKwo_SingleTestResultInstances"), 7u) << after;
    EXPECT_EQ(MachineDword(kParam, "CCKwo_SingleTestErrorInstances"), 9u) << after;
  };
  {
    platform::com::ScopedCallContext as_member(Member());
    CallResult started = Start(0, nullptr, kDescribed);
    EXPECT_EQ(Out(started, "ReturnValue"), VARIANT_TRUE);
    EXPECT_EQ(service_->Calls(),
              (std::vector<std::string>{
                  "HandleTools(5)", std::string("StartTest(Dravik,") + kDescribed + ",0,0,0)"}));
    records_stay("the member's start");

    // Its test has ended by the time of its stop: the service manages none.
    Manage({kDravik});
    // Brings ID 256 into the cache while the service still lists it; without this the stop would
    // end as not found.
    ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u);
    Manage({});
    service_->calls.clear();
    CallResult stopped = ExecMethod(subprovider_.Get(), "CKWO_TestManager.ID=256", "Stop");
    EXPECT_EQ(Out(stopped, "ReturnValue"), VARIANT_TRUE);
    EXPECT_EQ(service_->Calls(), std::vector<std::string>{"StopTest(256)"});
    records_stay("the member's stop");

    CallResult cleanup = ExecMethod(subprovider_.Get(), "CKWO_TestManager", "Cleanup");
    EXPECT_EQ(cleanup.returned, WBEM_E_ACCESS_DENIED);
    EXPECT_TRUE(cleanup.statuses.empty());
    EXPECT_EQ(service_->Calls(), std::vector<std::string>{"StopTest(256)"})
        << "the service was asked to delete every record";
  }

  platform::com::ScopedCallContext as_root(CallerOf(0));
  // Uses the default command "-quick", which the tool information does not describe: root is not
  // bound to the described lines, and its start does delete the records.
  EXPECT_EQ(Out(Start(0), "ReturnValue"), VARIANT_TRUE);
  EXPECT_EQ(CountInstances("CKwo_SingleTest"), 0);
  EXPECT_EQ(CountInstances("CKwo_SingleTestResult"), 0);
  EXPECT_EQ(MachineDword(kParam, "CCKwo_SingleTestResultInstances"), 0u);
  EXPECT_EQ(Out(ExecMethod(subprovider_.Get(), "CKWO_TestManager", "Cleanup"), "ReturnValue"),
            VARIANT_TRUE);
}

// A member starts only what the installation's tool information describes, exactly as a suite
// starts it, and only while that file is one nobody but root may change.
TEST_F(SubproviderKiBorqTest, MemberStart_OnlyTheDescribedLineOfAToolInfoOnlyRootMayChange) {
  ASSERT_NO_FATAL_FAILURE(AdmitMembers());
  Make();
  const fs::path folder = tool_info().parent_path();
  const fs::path theirs = machine_root() / "theirs.xml";
  struct Case {
    const char* what;
    std::string command;
    std::function<void()> change;
    bool started;
  };
  // The command has to equal the described line as a whole; longer, shorter and partial ones are
  // refused. The remaining cases keep the right command and change who could alter the file: by
  // its mode, by its owner, by a folder in which it could be replaced, or by a link leading to
  // another user's file.
  const Case cases[] = {
      {"the described line", kDescribed, {}, true},
      {"an option appended", std::string(kDescribed) + " -CLEAR", {}, false},
      {"a file option appended", std::string(kDescribed) + " -F=/etc/shadow", {}, false},
      {"an option left out", "-SILENT -TIME=5", {}, false},
      {"the level's part alone", "-TIME=5 -QUICK", {}, false},
      {"a file others may write", kDescribed, [&] { ::chmod(tool_info().c_str(), 0646); }, false},
      {"a file the group may write", kDescribed, [&] { ::chmod(tool_info().c_str(), 0664); },
       false},
      {"a file of the member's", kDescribed,
       [&] { ASSERT_EQ(::chown(tool_info().c_str(), kMemberUid, kMemberUid), 0); }, false},
      {"a folder others may write", kDescribed, [&] { ::chmod(folder.c_str(), 0777); }, false},
      {"a link to the member's file", kDescribed,
       [&] {
         // The content is the same as in the accepted case, so only the link and the owner of its
         // target can be the cause of the refusal.
         fs::copy_file(tool_info(), theirs, fs::copy_options::overwrite_existing);
         ASSERT_EQ(::chown(theirs.c_str(), kMemberUid, kMemberUid), 0);
         fs::remove(tool_info());
         fs::create_symlink(theirs, tool_info());
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from the accepted file and folder, so a change made by the previous one
    // does not carry over.
    WriteToolInfo();
    if (c.change) {
      // A failed assertion inside the lambda only leaves the lambda; this turns it into the end of
      // the test.
      ASSERT_NO_FATAL_FAILURE(c.change());
    }
    service_->calls.clear();
    platform::com::ScopedCallContext as_member(Member());
    CallResult r = Start(0, nullptr, c.command.c_str());
    if (c.started) {
      EXPECT_EQ(Out(r, "ReturnValue"), VARIANT_TRUE);
      // HandleTools(5) and StartTest.
      EXPECT_EQ(service_->Calls().size(), 2u);
    } else {
      EXPECT_EQ(r.returned, WBEM_E_ACCESS_DENIED);
      EXPECT_TRUE(r.statuses.empty());
      EXPECT_TRUE(service_->Calls().empty()) << "refused before the tools and the start";
    }
  }
}

// The service "Runwarden" in the machine's service manager, run by the service manager's test
// program, so that its states are real; its COM object is still the test's own. Stopped at the
// end, whatever happened.
class ScopedService {
 public:
  explicit ScopedService(const std::vector<std::string>& options) {
    platform::scm::ServiceConfig config;
    config.name = "Runwarden";
    std::vector<std::string> argv = {WENDREL_HELPER_SCM_TEST_SERVICE};
    argv.insert(argv.end(), options.begin(), options.end());
    config.image_path = platform::JoinCommandLine(argv);
    platform::scm::ServiceConfig existing;
    // Stop does not delete the service entry, so the next object of this class finds it again.
    // Creating it twice would fail; instead its command line is replaced to take over the new
    // options.
    if (platform::scm::ServiceDatabase::Read(config.name, existing) == ERROR_SUCCESS) {
      platform::scm::ConfigChange change;
      change.image_path = config.image_path;
      EXPECT_EQ(platform::scm::ServiceDatabase::ChangeConfig(config.name, change), ERROR_SUCCESS);
    } else {
      EXPECT_EQ(platform::scm::ServiceDatabase::Create(config), ERROR_SUCCESS);
    }
    EXPECT_EQ(platform::scm::Start(config.name), ERROR_SUCCESS);
    platform::scm::ServiceStatus status;
    // Kept as a flag because a constructor cannot use fatal assertions; the test asserts running()
    // itself.
    running_ =
        platform::scm::WaitForState(config.name, SERVICE_RUNNING, 30000, status) == ERROR_SUCCESS;
  }
  ~ScopedService() { Stop(); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

  bool running() const { return running_; }
  // Stopped on request; the status once its process has ended.
  platform::scm::ServiceStatus Stop() {
    platform::scm::ServiceStatus status;
    if (platform::scm::QueryStatus("Runwarden", status) == ERROR_SUCCESS &&
        status.state != SERVICE_STOPPED) {
      platform::scm::Control("Runwarden", SERVICE_CONTROL_STOP, status);
    }
    platform::scm::WaitForState("Runwarden", SERVICE_STOPPED, 30000, status);
    // The stopped state can be reported while the process still exists, so its id is polled until
    // it is 0, for at most 3000 rounds of 10 ms, about 30 seconds.
    for (int round = 0; round < 3000 && status.process_id != 0; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      platform::scm::QueryStatus("Runwarden", status);
    }
    return status;
  }

 private:
  bool running_ = false;
};

// A call under way when the service is stopped on request (sc stop, Ostrel's close) fails as the
// disconnection it met: made again, its new activation would start the service that was just
// stopped. A service that stopped for a failure of its own is reached again by the same call,
// and a call after a stop activates the service afresh.
TEST_F(SubproviderKiBorqTest, ServiceStoppedDuringACall_OnRequestTheCallIsNotMadeAgain) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    bool made_again;
  };
  const Case cases[] = {
      {"stopped on request", {}, false},
      {"stopped for its own failure", {"--exit-code", "3"}, true},
  };
  ComObject<ServiceFactory>* made = nullptr;
  ASSERT_EQ(ComObject<ServiceFactory>::CreateObject(&made), S_OK);
  ComPtr<ComObject<ServiceFactory>> factory;
  factory.Attach(made);
  RegisterFactory(factory.Get(), CLSID_CKWO_Runwarden, kRunwardenProgId, kRunwardenViProgId,
                  CLSCTX_INPROC_SERVER);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<ComObject<FakeRunwarden>> first, second;
    // Plain & on a ComPtr gives the address of the pointer inside, as used for out-parameters, so
    // std::addressof is needed to point to the ComPtr itself.
    for (ComPtr<ComObject<FakeRunwarden>>* service :
         {std::addressof(first), std::addressof(second)}) {
      ComObject<FakeRunwarden>* object = nullptr;
      ASSERT_EQ(ComObject<FakeRunwarden>::CreateObject(&object), S_OK);
      service->Attach(object);
    }
    first->tests = {kDravik};
    second->tests = {kNumbrel};
    factory->services = {first, second};
    // Back to 0, so that the first activation of this round gets its own first service and not the
    // last of the list.
    factory->activations = 0;
    ScopedService service(c.options);
    ASSERT_TRUE(service.running());
    Make(false);
    // Makes the subprovider hold a proxy to the first service before the call that is going to be
    // interrupted.
    ASSERT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").objects.size(), 1u);
    ASSERT_EQ(factory->activations, 1);

    {
      std::lock_guard lock(first->mutex);
      // Set only now, because the enumeration above would otherwise have waited as well.
      first->hold_count = true;
    }
    CallResult listed;
    std::thread caller([&] {
      // COM is initialised per thread, so the new thread does it for itself and undoes it at the
      // end.
      CoInitializeEx(nullptr, COINIT_MULTITHREADED);
      listed = Enumerate(subprovider_.Get(), "CKWO_TestManager");
      CoUninitialize();
    });
    {
      std::unique_lock lock(first->mutex);
      // Waits until the call is inside the service; stopping earlier would test a call made to a
      // stopped service instead.
      EXPECT_TRUE(first->changed.wait_for(lock, std::chrono::minutes(1),
                                          [&] { return first->count_entered; }));
    }
    // The service stops while the call is in it; its process is gone when the call comes back.
    EXPECT_EQ(service.Stop().state, static_cast<DWORD>(SERVICE_STOPPED));
    {
      std::lock_guard lock(first->mutex);
      // Both flags change under one lock, so the waiting call cannot wake up and still find the
      // service present.
      first->gone = true;
      first->hold_count = false;
    }
    first->changed.notify_all();
    // The caller thread writes listed, so it may be read only after this.
    caller.join();

    if (c.made_again) {
      EXPECT_EQ(listed.statuses, std::vector<HRESULT>{WBEM_S_NO_ERROR});
      ASSERT_EQ(listed.objects.size(), 1u);
      EXPECT_EQ(IntOf(listed.objects[0].Get(), "ID"), 0x200) << "the service reached again";
      // One activation from before the stop and one made by the repeated call.
      EXPECT_EQ(factory->activations, 2);
    } else {
      EXPECT_EQ(listed.statuses, std::vector<HRESULT>{WBEM_E_FAILED});
      EXPECT_EQ(factory->activations, 1) << "the stopped service was activated again";
      // The next call, made to a stopped service, activates it as any first call does.
      CallResult later = Enumerate(subprovider_.Get(), "CKWO_TestManager");
      ASSERT_EQ(later.objects.size(), 1u);
      EXPECT_EQ(IntOf(later.objects[0].Get(), "ID"), 0x200);
      EXPECT_EQ(factory->activations, 2);
    }
    // The next round registers no new factory but needs a subprovider without a proxy from this
    // one.
    subprovider_.Reset();
  }
}

// Nothing is registered for the service's class id, so activation fails. The enumeration tells
// this through its sink, the method through its return value.
TEST_F(SubproviderKiBorqTest, NoService_CallsFail) {
  Make(false);
  EXPECT_EQ(Enumerate(subprovider_.Get(), "CKWO_TestManager").statuses,
            std::vector<HRESULT>{WBEM_E_FAILED});
  EXPECT_EQ(Start(0).returned, WBEM_E_FAILED);
}

}  // namespace
}  // namespace subproviders_test
