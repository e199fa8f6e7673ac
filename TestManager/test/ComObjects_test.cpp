// The service's COM objects in-process: the property object, its automation view, and the
// results the service object gives for the module's answers.
#include <gtest/gtest.h>

#include "runwarden/CKWO_TestManager.h"
#include "runwarden/Scheduler.h"
#include "runwarden_fixture.h"

namespace runwarden_test {
namespace {

using platform::com::BstrView;
using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

TEST(RunwardenTestManagerObject, PropertiesKeepWhatIsPutAndRefuseNullPointers) {
  ComPtr<IKWO_TestManager> test;
  ASSERT_EQ(CKWO_TestManager::Create(&test), S_OK);
  ComBstr text;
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
  DISPPARAMS put{&name, &put_id, 1, 1};
  ASSERT_EQ(dispatch->Invoke(1, IID_NULL, 0, DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            S_OK);
  ComVariant id(LONG{0x0700});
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

  LPOLESTR names[] = {const_cast<LPOLESTR>(L"bsstarttime")};
  DISPID found = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, names, 1, 0, &found), S_OK);
  EXPECT_EQ(found, 7);
}

class RunwardenServiceObjectTest : public RunwardenTest {
 protected:
  void SetUp() override {
    RunwardenTest::SetUp();
    module_ = std::make_unique<CRunwardenModule>(ModuleEnvironment());
    ASSERT_EQ(platform::com::ComObject<CCKWO_Runwarden>::Create(IID_PPV_ARGS(&service_)), S_OK);
  }
  void TearDown() override {
    service_.Reset();
    module_.reset();
  }

  std::unique_ptr<CRunwardenModule> module_;
  ComPtr<ICKWO_Runwarden> service_;
};

TEST_F(RunwardenServiceObjectTest, FalseOfTheModuleIsInvalidArg) {
  DWORD id = 0;
  ASSERT_EQ(service_->StartTest(ComBstr(L"Fake"), ComBstr(L""), runwarden::kDaily, 0, 600, &id),
            S_OK);
  INT count = 0;
  ASSERT_EQ(service_->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(service_->GetTestCount(nullptr), E_INVALIDARG);

  for (INT index : {-1, 1}) {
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
  ASSERT_EQ(service_->GetTestCount(&count), S_OK);
  EXPECT_EQ(count, 0);
}

TEST_F(RunwardenServiceObjectTest, ImmediateStartGivesTheAddClientResult) {
  DWORD id = 0;
  EXPECT_EQ(
      service_->StartTest(ComBstr(L"Missing"), ComBstr(L""), runwarden::kImmediately, 0, 0, &id),
      E_INVALIDARG);
  EXPECT_EQ(id, 0x0100u);
  std::wstring cmd_line = LogArg("com");
  ASSERT_EQ(
      service_->StartTest(ComBstr(L"Fake"), ComBstr(cmd_line), runwarden::kImmediately, 0, 0, &id),
      S_OK);
  EXPECT_EQ(id, 0x0200u);
  EXPECT_EQ(service_->PauseTest(id), S_OK);
  EXPECT_EQ(service_->StopTest(id), S_OK);
}

}  // namespace
}  // namespace runwarden_test
