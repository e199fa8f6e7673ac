// The service's COM objects in-process: the property object, its automation view, and the
// results the service object gives for the module's answers.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"
#include "platform/token.h"
#include "runwarden/CKWO_TestManager.h"
#include "runwarden/Scheduler.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// Drives COM objects inside the test process and checks the HRESULTs and values they give back.
// One group creates a bare test object and reaches its properties first through the interface's
// own getters and setters, then through IDispatch by number and by name. The other uses a fixture
// holding a module and a service object. Calls on the service object show up as changes in that
// module's clients, schedule and stored records, and come back as S_OK, E_INVALIDARG or
// E_ACCESSDENIED. The last test also switches the calling thread's identity to compare a member's
// calls with root's.
TEST(RunwardenTestManagerObject, PropertiesKeepWhatIsPutAndRefuseNullPointers) {
  ComPtr<IKWO_TestManager> test;
  ASSERT_EQ(CKWO_TestManager::Create(&test), S_OK);
  ComBstr text;
  // Starts at a nonzero value, so the 0 expected below must have been written by the getter.
  ULONG number = 7;
  ASSERT_EQ(test->get_bsTestName(&text), S_OK);
  EXPECT_EQ(BstrView(text), L"");
  ASSERT_EQ(test->get_dwClientId(&number), S_OK);
  EXPECT_EQ(number, 0u);

  EXPECT_EQ(test->put_bsTestName(ComBstr(L"Dravik")), S_OK);
  EXPECT_EQ(test->put_bsCmdLine(ComBstr(L"-quick")), S_OK);
  EXPECT_EQ(test->put_bsStarttime(ComBstr(L"20250602010000.000000+120")), S_OK);
  EXPECT_EQ(test->put_ulMode(3), S_OK);
  EXPECT_EQ(test->put_ulDay(6), S_OK);
  EXPECT_EQ(test->put_ulTime(3600), S_OK);
  EXPECT_EQ(test->put_dwClientId(0x0500), S_OK);

  struct TextCase {
    HRESULT (IKWO_TestManager::*get)(BSTR*);
    const wchar_t* value;
  };
  const TextCase texts[] = {{&IKWO_TestManager::get_bsTestName, L"Dravik"},
                            {&IKWO_TestManager::get_bsCmdLine, L"-quick"},
                            {&IKWO_TestManager::get_bsStarttime, L"20250602010000.000000+120"}};
  for (const TextCase& c : texts) {
    ComBstr value;
    // A pointer to member needs a raw object pointer on its left, hence Get(). The inner
    // parentheses are required because a call binds tighter than ->*.
    ASSERT_EQ((test.Get()->*c.get)(&value), S_OK);
    EXPECT_EQ(BstrView(value), c.value);
    EXPECT_EQ((test.Get()->*c.get)(nullptr), E_POINTER);
  }
  struct NumberCase {
    HRESULT (IKWO_TestManager::*get)(ULONG*);
    ULONG value;
  };
  const NumberCase numbers[] = {{&IKWO_TestManager::get_ulMode, 3},
                                {&IKWO_TestManager::get_ulDay, 6},
                                {&IKWO_TestManager::get_ulTime, 3600},
                                {&IKWO_TestManager::get_dwClientId, 0x0500}};
  for (const NumberCase& c : numbers) {
    ULONG value = 0;
    ASSERT_EQ((test.Get()->*c.get)(&value), S_OK);
    EXPECT_EQ(value, c.value);
    EXPECT_EQ((test.Get()->*c.get)(nullptr), E_POINTER);
  }
}

TEST(RunwardenTestManagerObject, AutomationReachesThePropertiesByDispid) {
  ComPtr<IKWO_TestManager> test;
  ASSERT_EQ(CKWO_TestManager::Create(&test), S_OK);
  ComPtr<IDispatch> dispatch;
  ASSERT_EQ(test->QueryInterface(IID_PPV_ARGS(&dispatch)), S_OK);

  ComVariant name(L"Platvo");
  DISPID put_id = DISPID_PROPERTYPUT;
  // A property put must pass its value as a named argument with the id DISPID_PROPERTYPUT. The
  // structure only points at name and put_id, so both have to outlive the calls that use it.
  DISPPARAMS put{&name, &put_id, 1, 1};
  ASSERT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            S_OK);
  ComVariant id(LONG{0x0700});
  // Reuses the text argument on property 6, the numeric client id. "Platvo" cannot be converted to
  // a number, so the put fails with a type mismatch.
  ASSERT_EQ(dispatch->Invoke(6, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            DISP_E_TYPEMISMATCH);
  DISPPARAMS put_id_params{&id, &put_id, 1, 1};
  ASSERT_EQ(dispatch->Invoke(6, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put_id_params, nullptr, nullptr,
                             nullptr),
            S_OK);

  DISPPARAMS none{nullptr, nullptr, 0, 0};
  ComVariant result;
  ASSERT_EQ(
      dispatch->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, &result, nullptr, nullptr),
      S_OK);
  EXPECT_EQ(BstrView(result.bstrVal), L"Platvo");
  DWORD client_id = 0;
  test->get_dwClientId(&client_id);
  EXPECT_EQ(client_id, 0x0700u);

  // The lower-case spelling is deliberate: bsStarttime must be found whatever the case of the
  // name. The cast is there because GetIDsOfNames takes non-const strings.
  LPOLESTR names[] = {const_cast<LPOLESTR>(L"bsstarttime")};
  DISPID found = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &found), S_OK);
  EXPECT_EQ(found, 7);
}

class RunwardenServiceObjectTest : public RunwardenTest {
 protected:
  // The service object is created without being handed the module, so the module is set up first.
  // A failed ASSERT here keeps the test body from running with a null service_.
  void SetUp() override {
    RunwardenTest::SetUp();
    module_ = std::make_unique<CRunwardenModule>(ModuleEnvironment());
    ASSERT_EQ(platform::com::ComObject<CCKWO_Runwarden>::Create(IID_PPV_ARGS(&service_)), S_OK);
  }
  // Reverses SetUp: the service reference goes before the module its calls end up in.
  void TearDown() override {
    service_.Reset();
    module_.reset();
  }

  std::unique_ptr<CRunwardenModule> module_;
  ComPtr<ICKWO_Runwarden> service_;
};

TEST_F(RunwardenServiceObjectTest, FalseOfTheModuleIsInvalidArg) {
  DWORD id = 0;
  // A daily test is only put on the schedule here. It already has an id and counts as managed, but
  // it is not running, which decides the results of the pause, resume and stop below.
  ASSERT_EQ(service_->StartTest(ComBstr(L"Fake"), ComBstr(L""), runwarden::kDaily, 0, 600, &id),
            S_OK);
  INT count = 0;
  ASSERT_EQ(service_->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(service_->GetTestCount(nullptr), E_INVALIDARG);

  // With one managed test only index 0 is valid, so these are the nearest values outside the range
  // on either side.
  for (INT index : {-1, 1}) {
    // A non-null marker that is never dereferenced. It shows that a failing GetTestInfo sets the
    // out pointer to null and does not just leave it alone.
    IKWO_TestManager* test = reinterpret_cast<IKWO_TestManager*>(0x1);
    EXPECT_EQ(service_->GetTestInfo(index, &test), E_INVALIDARG) << index;
    EXPECT_EQ(test, nullptr);
  }
  ComPtr<IKWO_TestManager> test;
  ASSERT_EQ(service_->GetTestInfo(0, &test), S_OK);
  DWORD listed = 0;
  test->get_dwClientId(&listed);
  EXPECT_EQ(listed, id);
  // A change to the copy handed out is not a change of the managed test.
  test->put_ulMode(runwarden::kImmediately);
  ComPtr<IKWO_TestManager> again;
  ASSERT_EQ(service_->GetTestInfo(0, &again), S_OK);
  ULONG mode = 0;
  again->get_ulMode(&mode);
  EXPECT_EQ(mode, static_cast<ULONG>(runwarden::kDaily));

  EXPECT_EQ(service_->HandleTools(5), S_OK);
  EXPECT_EQ(service_->HandleTools(3), E_INVALIDARG);
  EXPECT_EQ(service_->PauseTest(id), E_INVALIDARG);
  EXPECT_EQ(service_->ResumeTest(id), E_INVALIDARG);
  EXPECT_EQ(service_->Cleanup(), E_INVALIDARG);
  // Not running: refused, and yet unscheduled.
  EXPECT_EQ(service_->StopTest(id), E_INVALIDARG);
  // The refused stop still took the test off the schedule, so the count falls from 1 to 0.
  // E_INVALIDARG from StopTest therefore does not mean that nothing changed.
  ASSERT_EQ(service_->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(RunwardenServiceObjectTest, ImmediateStartGivesTheAddClientResult) {
  DWORD id = 0;
  EXPECT_EQ(
      service_->StartTest(ComBstr(L"Missing"), ComBstr(L""), runwarden::kImmediately, 0, 0, &id),
      E_INVALIDARG);
  // The id is filled in even though the start failed, and it is used up: the next start gets
  // 0x0200, not 0x0100 again.
  EXPECT_EQ(id, 0x0100u);
  std::wstring cmd_line = LogArg("com");
  ASSERT_EQ(
      service_->StartTest(ComBstr(L"Fake"), ComBstr(cmd_line), runwarden::kImmediately, 0, 0, &id),
      S_OK);
  EXPECT_EQ(id, 0x0200u);
  EXPECT_EQ(service_->PauseTest(id), S_OK);
  EXPECT_EQ(service_->StopTest(id), S_OK);
}

// A caller other than root and the service's account (a member of the admin group, with a
// program of its own) handles its own tests and asks for nothing that acts on what others hold:
// the deletion of every run's records with the counters' reset, the tools' stop (all of them,
// or one by its id), the stop, pause or resume of another user's test, running or scheduled.
// Each of them is refused (E_ACCESSDENIED) and changes nothing; root's own calls do as before.
TEST_F(RunwardenServiceObjectTest, AMembersCalls_LeaveWhatIsRootsAloneAsItWas) {
  constexpr uid_t kMember = 1001;
  // Runs one call under the member's identity on this thread. The result is kept in hr so that the
  // token is cleared before returning, and whatever follows runs as root again.
  auto as_member = [](auto call) {
    platform::SetThreadToken(kMember, kMember, {});
    const HRESULT hr = call();
    platform::ClearThreadToken();
    return hr;
  };
  // Fixes the local time zone, so that a daily time counted in seconds falls at the same offset
  // from kMonday on every machine.
  ScopedTimeZone zone("UTC0");
  WriteTools({{"Fake", platform::WideToUtf8(LogArg("tool"))}});
  platform::registry::Key param;
  ASSERT_NO_FATAL_FAILURE(OpenCounterKey(&param));
  // Seeds both things Cleanup clears, a counter of 7 and one record, 6. A refused call must leave
  // the two as they are, and root's call must empty both.
  param.SetDword("CCKwo_SingleTestResultInstances", 7);
  store_->instances["CKWO_SingleTest"] = {6};
  auto result_counter = [&] {
    DWORD value = 0;
    param.GetDword("CCKwo_SingleTestResultInstances", value);
    return value;
  };
  auto managed = [&] {
    INT count = 0;
    EXPECT_EQ(service_->GetTestCount(&count), S_OK);
    return count;
  };

  DWORD running = 0, scheduled = 0, members = 0;
  // Time 10 is due once the clock reads kMonday + 20, while the two tests at 7200 are not, so a
  // single scheduler pass leaves one test running and two waiting.
  ASSERT_EQ(service_->StartTest(ComBstr(L"Fake"), ComBstr(LogArg("daily")), runwarden::kDaily, 0,
                                10, &running),
            S_OK);
  ASSERT_EQ(service_->StartTest(ComBstr(L"Fake"), ComBstr(L""), runwarden::kDaily, 0, 7200,
                                &scheduled),
            S_OK);
  // Started under the member's token, which makes this test the member's own and lets the later
  // stop get past the access check.
  ASSERT_EQ(as_member([&] {
              return module_->StartTest(L"Fake", L"", runwarden::kDaily, 0, 7200, &members);
            }),
            S_OK);
  // Root's daily test runs, and the tool with it.
  clock_->Set(kMonday + 20);
  // The scheduler step is called by hand, after the clock is moved, so the start does not depend
  // on real time. The two clients expected next are root's test and the tool.
  module_->SchedulerEvent();
  ASSERT_TRUE(module_->server().IsClient(running));
  ASSERT_EQ(module_->server().GetClientCount(), 2);

  // The stops, pauses and resumes a program got.
  auto handled = [&](const std::string& log) {
    // Counts only commands 1 to 3 in the program's log. A log holding 5, 1 and 2, for example,
    // gives 2.
    const std::vector<int> commands = Commands(log);
    return std::count_if(commands.begin(), commands.end(),
                         [](int command) { return command >= 1 && command <= 3; });
  };

  EXPECT_EQ(as_member([&] { return service_->Cleanup(); }), E_ACCESSDENIED);
  EXPECT_EQ(as_member([&] { return service_->HandleTools(3); }), E_ACCESSDENIED);
  // The client ids cover the tool as well as root's test, so stopping a tool by its id is tried
  // here too.
  for (DWORD other : module_->server().GetClientIds()) {
    EXPECT_EQ(as_member([&] { return service_->StopTest(other); }), E_ACCESSDENIED) << other;
    EXPECT_EQ(as_member([&] { return service_->PauseTest(other); }), E_ACCESSDENIED) << other;
    EXPECT_EQ(as_member([&] { return service_->ResumeTest(other); }), E_ACCESSDENIED) << other;
  }
  EXPECT_EQ(as_member([&] { return service_->StopTest(scheduled); }), E_ACCESSDENIED);
  // Gives the module a pass over its clients before the state is read, so that an effect left for
  // that step would show in the checks below.
  module_->HandleClients();
  EXPECT_EQ(store_->instances["CKWO_SingleTest"], std::vector<int>{6});
  EXPECT_EQ(result_counter(), 7u);
  // Root's running test, root's scheduled one and the member's. The tool is a client but is not
  // counted as a managed test.
  EXPECT_EQ(managed(), 3);
  EXPECT_EQ(handled("tool"), 0) << "the tool was handled";
  EXPECT_EQ(handled("daily"), 0) << "root's test was handled";
  EXPECT_TRUE(module_->server().IsClient(running));

  // What a member's suite asks for.
  for (INT command : {5, 1, 2})
    EXPECT_NE(as_member([&] { return service_->HandleTools(command); }), E_ACCESSDENIED) << command;
  // The member's own schedule goes.
  EXPECT_EQ(as_member([&] { return service_->StopTest(members); }), E_INVALIDARG);
  // Down from 3: as the test was not running the stop gave E_INVALIDARG, but it was removed.
  // E_ACCESSDENIED, in contrast, left the count alone.
  EXPECT_EQ(managed(), 2);

  // The call refused to the member now succeeds as root, so the refusal came from the caller's
  // identity and not from the state of the module.
  EXPECT_EQ(service_->Cleanup(), S_OK);
  EXPECT_TRUE(store_->instances["CKWO_SingleTest"].empty());
  EXPECT_EQ(result_counter(), 0u);
  EXPECT_EQ(service_->StopTest(scheduled), E_INVALIDARG);
  EXPECT_EQ(service_->StopTest(running), S_OK);
  // The started program writes its log in its own time, so the stop is waited for. The count of 1
  // also means that the member's tool commands did not reach root's test.
  EXPECT_TRUE(WaitFor([&] { return handled("daily") == 1; })) << "root's stop did not reach it";
  EXPECT_EQ(managed(), 0);
}

}  // namespace
}  // namespace runwarden_test
