// CCWMIAccess: method calls prepared step by step and in one step with parameter records, the
// call with a time-out, and the one-shot operations. The real service answers methods of
// static classes with WBEM_E_NOT_SUPPORTED and has no providers yet; where a method must
// answer, the fake services stand in for the provider.
#include <gtest/gtest.h>

#include <functional>

#include "CCWMIAccess_fakes.h"
#include "CCWMIAccess_fixture.h"
#include "cclib/CCWMIAccess.h"
#include "platform/text.h"

namespace cclib_wmi_test {
namespace {

using platform::com::ComPtr;
using platform::com::ComVariant;
using platform::wmi::Value;

MethodParameter TextParameter(const char* name, const wchar_t* text) {
  return MethodParameter(name, ComVariant(text));
}

// Taking a LONG lets callers pass a plain literal such as 0, which the tests otherwise have to
// cast before they build a ComVariant from it.
MethodParameter IntParameter(const char* name, LONG n) {
  return MethodParameter(name, ComVariant(n));
}

class CCWMIAccessMethodTest : public CCWMIAccessTest {
 protected:
  void SetUp() override {
    CCWMIAccessTest::SetUp();
    CompileSchemas();
  }

  // An object on fake services over the namespace, with the script's method answering.
  void AttachFake(CCWMIAccess& access, const char* ns) {
    // The fake wraps the real services of the namespace. Detach passes the reference on, so the
    // ComPtr does not release what access now uses.
    ComPtr<IWbemServices> services;
    ASSERT_EQ(MakeFakeServices(RealServices(ns).Get(), script_, &services), S_OK);
    ASSERT_EQ(access.AttachNamespace(services.Detach()), S_OK);
  }

  // The test and the fake services share one script, so a change made after AttachFake, such as
  // never_complete, still takes effect. googletest builds a new fixture for each test, and no
  // script carries over.
  std::shared_ptr<ServicesScript> script_ = std::make_shared<ServicesScript>();
};

TEST_F(CCWMIAccessMethodTest, MethodSignature_InputParametersAndTheirFailures) {
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, 0, nullptr), S_OK);
  // Opens a prepared call: the signature supplies an input instance, SetMethodInputParameter fills
  // it, ExecuteMethod sends it and GetMethodOutputParameter reads the answer.
  ASSERT_EQ(access.GetMethodSignature("CKWO_TestManager", "Start"), S_OK);
  ComVariant name(L"Dravik"), mode(static_cast<LONG>(0));
  EXPECT_EQ(access.SetMethodInputParameter("TestName", &name), S_OK);
  EXPECT_EQ(access.SetMethodInputParameter("Mode", &mode), S_OK);
  // A parameter the method does not have voids the prepared call.
  EXPECT_EQ(access.SetMethodInputParameter("NoParameter", &mode), WBEM_E_NOT_FOUND);
  // The same name and value were accepted two steps before. WBEM_E_UNEXPECTED now means that no
  // input instance is left, and the caller has to begin again with GetMethodSignature.
  EXPECT_EQ(access.SetMethodInputParameter("TestName", &name), WBEM_E_UNEXPECTED);
  // So does a value of the wrong type.
  ASSERT_EQ(access.GetMethodSignature("CKWO_TestManager", "Start"), S_OK);
  // Text that cannot be read as a number, for a parameter that takes one.
  ComVariant not_a_number(L"fast");
  EXPECT_EQ(access.SetMethodInputParameter("Mode", &not_a_number), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(access.SetMethodInputParameter("Mode", &mode), WBEM_E_UNEXPECTED);

  // A method without input parameters has no input instance.
  ASSERT_EQ(access.GetMethodSignature("CKWO_TestManager", "Cleanup"), S_OK);
  // WBEM_E_UNEXPECTED and not WBEM_E_NOT_FOUND: there is no instance in which the name could be
  // looked up.
  EXPECT_EQ(access.SetMethodInputParameter("TestName", &name), WBEM_E_UNEXPECTED);

  EXPECT_EQ(access.GetMethodSignature("CKWO_TestManager", "NoMethod"), WBEM_E_NOT_FOUND);
  EXPECT_EQ(access.GetMethodSignature("CKWO_NoClass", "Start"), WBEM_E_NOT_FOUND);
}

TEST_F(CCWMIAccessMethodTest, ExecuteMethod_StaticClass_NotSupportedAndReleasesTheCall) {
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  ASSERT_EQ(access.GetMethodSignature("CCTest_Item", "Echo"), S_OK);
  ComVariant text(L"hello");
  ASSERT_EQ(access.SetMethodInputParameter("Text", &text), S_OK);
  EXPECT_EQ(access.ExecuteMethod("CCTest_Item", "Echo"), WBEM_E_NOT_SUPPORTED);
  ComVariant copy;
  // The failed call has released both sides: there is no output to read, and the input set before
  // is gone as well, which the next check shows with a parameter that was valid.
  EXPECT_EQ(access.GetMethodOutputParameter("Copy", &copy), WBEM_E_UNEXPECTED);
  EXPECT_EQ(access.SetMethodInputParameter("Text", &text), WBEM_E_UNEXPECTED);
  // Without input parameters, and in one step.
  ASSERT_EQ(access.GetMethodSignature("CCTest_Item", "Ping"), S_OK);
  EXPECT_EQ(access.ExecuteMethod("CCTest_Item", "Ping"), WBEM_E_NOT_SUPPORTED);
  // The map pointer and the count select the one-step form, which needs no GetMethodSignature
  // before it. The count tells how many records follow.
  EXPECT_EQ(access.ExecuteMethod("CCTest_Item", "Ping", nullptr, 0), WBEM_E_NOT_SUPPORTED);
  OutParameterMap out;
  EXPECT_EQ(access.ExecuteMethod("CCTest_Item", "Echo", &out, 1, TextParameter("Text", L"x")),
            WBEM_E_NOT_SUPPORTED);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(access.ExecuteMethodAsync("CCTest_Item", "Ping", 5000), WBEM_E_NOT_SUPPORTED);
  // A method that does not exist.
  EXPECT_EQ(access.ExecuteMethod("CCTest_Item", "NoMethod"), WBEM_E_INVALID_METHOD);
}

TEST_F(CCWMIAccessMethodTest, ExecuteMethod_ProviderBackedClass_FailsWithoutItsProvider) {
  // The provider of CKWO_TestManager is not registered in this machine.
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, 0, nullptr), S_OK);
  OutParameterMap out;
  HRESULT hr = access.ExecuteMethod("CKWO_TestManager", "Start", &out, 3,
                                    TextParameter("TestName", L"Dravik"),
                                    TextParameter("CommandLine", L""), IntParameter("Mode", 0));
  // Just the failure is checked, not one code; the code is printed in hex to help when the check
  // does not hold.
  EXPECT_TRUE(FAILED(hr)) << std::hex << hr;
  EXPECT_TRUE(out.empty());
}

TEST_F(CCWMIAccessMethodTest, ExecuteMethodWithRecords_SendsInputsCollectsOutputs) {
  std::vector<std::pair<std::string, std::string>> received;
  std::string called_path;
  // The lambda refers to received and called_path, which are declared before access and so are
  // still alive when access is destroyed.
  script_->method = [&](const std::string& path, const std::string& method, IWbemClassObject* in,
                        IWbemClassObject** out) -> HRESULT {
    called_path = path + "/" + method;
    received.clear();
    if (in != nullptr) {
      // The names are asked for in a fixed order, so the collected pairs can be compared as a
      // list. A parameter that was not set cannot be changed to text and is left out: the call
      // with just "Tuvan" records one pair, not three. Mode arrives as a number and is recorded as
      // "0".
      for (const wchar_t* name : {L"TestName", L"CommandLine", L"Mode"}) {
        ComVariant value;
        if (SUCCEEDED(in->Get(name, 0, &value, nullptr, nullptr)) &&
            SUCCEEDED(value.ChangeType(VT_BSTR))) {
          received.emplace_back(platform::WideToUtf8(name), Text(value));
        }
      }
    }
    return MakeOutParameters({{"ReturnValue", Value::Boolean(true)}, {"ID", Value::Signed(4711)}},
                             out);
  };
  CCWMIAccess access;
  AttachFake(access, kQevv1);
  OutParameterMap out;
  // An entry from before the call. The size of 2 checked below shows that the map is emptied and
  // not just added to.
  out["Stale"] = ComVariant(static_cast<LONG>(1));
  ASSERT_EQ(access.ExecuteMethod("CKWO_TestManager", "Start", &out, 3,
                                 TextParameter("TestName", L"Dravik"),
                                 TextParameter("CommandLine", L"-l 1"), IntParameter("Mode", 0)),
            S_OK);
  EXPECT_EQ(called_path, "CKWO_TestManager/Start");
  EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{
                          {"TestName", "Dravik"}, {"CommandLine", "-l 1"}, {"Mode", "0"}}));
  ASSERT_EQ(out.size(), 2u);
  // Looks up "ID" in another case. Indexing a map adds an entry for a missing key, so the size is
  // checked before this, and the type VT_I4 shows that the existing entry was found.
  EXPECT_EQ(out["id"].vt, VT_I4);
  EXPECT_EQ(out["ID"].lVal, 4711);
  EXPECT_EQ(out["ReturnValue"].vt, VT_BOOL);
  // The call's objects are gone afterwards.
  ComVariant id;
  // The one-step form hands its outputs over in the map and keeps nothing for
  // GetMethodOutputParameter.
  EXPECT_EQ(access.GetMethodOutputParameter("ID", &id), WBEM_E_UNEXPECTED);

  // Only the first nArgCount records go; no output map, the call's result.
  ASSERT_EQ(access.ExecuteMethod("\\\\.\\root\\QEVV1:CKWO_TestManager.ID=5", "Stop", nullptr, 0,
                                 TextParameter("TestName", L"ignored")),
            S_OK);
  // The object path reaches the service as it was given, with server, namespace and key. The count
  // of 0 in this call keeps the record "ignored" from being sent, so received stays empty.
  EXPECT_EQ(called_path, "\\\\.\\root\\QEVV1:CKWO_TestManager.ID=5/Stop");
  EXPECT_TRUE(received.empty());
  // The records may also come as a vector; the count goes with them in the same way.
  std::vector<MethodParameter> list = {TextParameter("TestName", L"Tuvan")};
  ASSERT_EQ(access.ExecuteMethod("CKWO_TestManager", "Start", &out, 1, list), S_OK);
  EXPECT_EQ(received, (std::vector<std::pair<std::string, std::string>>{{"TestName", "Tuvan"}}));

  // A record the method does not know ends the call before it is made.
  called_path.clear();
  EXPECT_EQ(access.ExecuteMethod("CKWO_TestManager", "Start", &out, 1,
                                 TextParameter("NoParameter", L"x")),
            WBEM_E_NOT_FOUND);
  // The fake stores the path whenever it is called, so an empty one proves that the bad record was
  // found out before the service was reached.
  EXPECT_TRUE(called_path.empty());
  // The prepared-call form reads the same output.
  ASSERT_EQ(access.GetMethodSignature("CKWO_TestManager", "Start"), S_OK);
  ASSERT_EQ(access.ExecuteMethod("CKWO_TestManager", "Start"), S_OK);
  // After the prepared form the output stays with the object, unlike after the one-step calls
  // above.
  ASSERT_EQ(access.GetMethodOutputParameter("ID", &id), S_OK);
  EXPECT_EQ(id.lVal, 4711);
}

TEST_F(CCWMIAccessMethodTest, ExecuteMethodWithRecords_MissingOutputWhenAsked) {
  // Reports success but sets no output object. That is no error as long as the caller passes no
  // map; a caller who asks for outputs gets WBEM_E_UNEXPECTED, so an empty map is not mistaken for
  // an answer.
  script_->method = [](const std::string&, const std::string&, IWbemClassObject*,
                       IWbemClassObject**) -> HRESULT { return WBEM_S_NO_ERROR; };
  CCWMIAccess access;
  AttachFake(access, kQevv1);
  EXPECT_EQ(access.ExecuteMethod("CKWO_TestManager", "Cleanup", nullptr, 0), S_OK);
  OutParameterMap out;
  EXPECT_EQ(access.ExecuteMethod("CKWO_TestManager", "Cleanup", &out, 0), WBEM_E_UNEXPECTED);
}

TEST_F(CCWMIAccessMethodTest, ExecuteMethodAsync_StatusOutputAndTimeOut) {
  script_->method = [](const std::string&, const std::string& method, IWbemClassObject*,
                       IWbemClassObject** out) -> HRESULT {
    if (method == "Stop")
      return WBEM_E_PROVIDER_FAILURE;
    return MakeOutParameters({{"ReturnValue", Value::Boolean(true)}, {"ID", Value::Signed(9)}},
                             out);
  };
  CCWMIAccess access(CCLibRevision::kNewer);
  AttachFake(access, kQevv1);
  ASSERT_EQ(access.GetMethodSignature("CKWO_TestManager", "Start"), S_OK);
  ComVariant name(L"Dravik");
  ASSERT_EQ(access.SetMethodInputParameter("TestName", &name), S_OK);
  // When the call returns S_OK the method has finished, and its output can be read at once as
  // after ExecuteMethod.
  ASSERT_EQ(access.ExecuteMethodAsync("CKWO_TestManager", "Start", 2000), S_OK);
  ComVariant id;
  ASSERT_EQ(access.GetMethodOutputParameter("ID", &id), S_OK);
  EXPECT_EQ(id.lVal, 9);

  // The method's own failure comes back as the result of the call, not as a time-out. The output
  // of the earlier Start must be gone as well; otherwise a caller could read its ID 9 as the
  // answer to Stop.
  EXPECT_EQ(access.ExecuteMethodAsync("CKWO_TestManager.ID=9", "Stop", 2000),
            WBEM_E_PROVIDER_FAILURE);
  EXPECT_EQ(access.GetMethodOutputParameter("ID", &id), WBEM_E_UNEXPECTED);

  // From here the fake never reports completion, so the wait ends by its limit of 50. No output
  // remains after that either.
  script_->never_complete = true;
  EXPECT_EQ(access.ExecuteMethodAsync("CKWO_TestManager", "Cleanup", 50), WBEM_E_TIMED_OUT);
  EXPECT_EQ(access.GetMethodOutputParameter("ID", &id), WBEM_E_UNEXPECTED);
}

TEST_F(CCWMIAccessMethodTest, OneShots_ReadWriteAndCall) {
  // Two instances, so that reading by class name and reading by key can be told apart.
  PutSingleTest(1, "Dravik", 2);
  PutSingleTest(2, "Tuvan", 2);
  ContextValueMap context = {{"FeatureName", "QEV.Test"}};
  ComVariant value;
  // A class name: its first instance.
  ASSERT_EQ(CCWMIAccess::GetProperty(kQevv1, context, "CKwo_SingleTest", "TestName", &value), S_OK);
  std::string first = Text(value);
  // Which instance counts as the first is not fixed, so both names are accepted. The read with
  // ID=2 below has one right answer.
  EXPECT_TRUE(first == "Dravik" || first == "Tuvan") << first;
  value.Clear();
  ASSERT_EQ(CCWMIAccess::GetProperty(kQevv1, context, "CKwo_SingleTest.ID=2", "TestName", &value),
            S_OK);
  EXPECT_EQ(Text(value), "Tuvan");

  ComVariant state(static_cast<LONG>(5));
  ASSERT_EQ(CCWMIAccess::PutProperty(kQevv1, context, "CKwo_SingleTest.ID=2", "State", &state),
            S_OK);
  // Read back through the fixture, apart from the class under test, to show that the one-shot
  // write reached the store.
  EXPECT_EQ(StoredValue(kQevv1, "CKwo_SingleTest.ID=2", "State"), Value::Signed(5));

  struct Case {
    const char* what;
    std::function<HRESULT()> call;
    HRESULT result;
  };
  // Each row breaks one step of a one-shot: the connect, the context values, the search for the
  // instance, the property or the method. The code of the failing step has to come through
  // unchanged. ID=3 is missing because just 1 and 2 were stored, and 0xFF is refused because it is
  // no valid UTF-8.
  const Case cases[] = {
      {"missing namespace",
       [&] { return CCWMIAccess::GetProperty("root\\None", context, "X", "Y", &value); },
       WBEM_E_INVALID_NAMESPACE},
      {"class without instances",
       [&] {
         return CCWMIAccess::GetProperty(kQevv1, context, "CKwo_SingleTestError", "ID", &value);
       },
       WBEM_E_NOT_AVAILABLE},
      {"missing instance",
       [&] {
         return CCWMIAccess::PutProperty(kQevv1, context, "CKwo_SingleTest.ID=3", "State", &state);
       },
       WBEM_E_NOT_FOUND},
      {"missing property",
       [&] { return CCWMIAccess::GetProperty(kQevv1, context, "CKwo_SingleTest", "None", &value); },
       WBEM_E_NOT_FOUND},
      {"bad context",
       [&] {
         return CCWMIAccess::GetProperty(kQevv1, {{"Feature", "\xFF"}}, "CKwo_SingleTest",
                                         "TestName", &value);
       },
       WBEM_E_INVALID_PARAMETER},
      {"method of a static class",
       [&] {
         return CCWMIAccess::ExecuteMethod(kTestNamespace, context, "CCTest_Item", "Echo", nullptr,
                                           1, TextParameter("Text", L"x"));
       },
       WBEM_E_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    // Empties the variant that the rows share, so no row starts with the value of an earlier one.
    value.Clear();
    EXPECT_EQ(c.call(), c.result) << c.what;
  }

  // A method call in one step, answered in place of the provider, with the context values.
  script_->method = [](const std::string&, const std::string&, IWbemClassObject*,
                       IWbemClassObject** out) -> HRESULT {
    return MakeOutParameters({{"ReturnValue", Value::Boolean(true)}, {"ID", Value::Signed(77)}},
                             out);
  };
  // A one-shot makes its own connection, so AttachFake has no object to work on; the recorder
  // brings the script in at the locator instead. It is created after the rows above, which need
  // the real service's answers.
  LocatorRecorder recorder(script_);
  ASSERT_EQ(recorder.status(), S_OK);
  OutParameterMap out;
  ASSERT_EQ(CCWMIAccess::ExecuteMethod(kQevv1, context, "CKWO_TestManager", "Start", &out, 1,
                                       TextParameter("TestName", L"Dravik")),
            S_OK);
  EXPECT_EQ(out["ID"].lVal, 77);
  // An ASSERT, because back() on an empty list is undefined; the test has to stop here if no call
  // was recorded.
  ASSERT_FALSE(script_->calls.empty());
  // The last recorded call must be the method itself, carrying the context values that were given
  // to the one-shot.
  EXPECT_EQ(script_->calls.back().first, "ExecMethod");
  EXPECT_EQ(script_->calls.back().second, (ContextValues{{"FeatureName", "QEV.Test"}}));
}

}  // namespace
}  // namespace cclib_wmi_test
