// The COM-shaped client over a real wmid: activation through the COM layer, the WMI type
// mapping on Get and Put, enumerators with time-outs, qualifiers, contexts and method calls.
#include <signal.h>

#include <chrono>
#include <cmath>
#include <map>
#include <thread>

#include "platform/text.h"
#include "platform/wmi/lang/mof.h"
#include "platform/wmi/lang/mof_client.h"
#include "platform/wmi/wbemcli.h"
#include "wmi_fixture.h"

namespace platform::wmi::testing {
namespace {

using platform::com::ComBstr;
using platform::com::ComPtr;
using platform::com::ComVariant;

// The returned ComBstr is a temporary that lives until the end of the full expression, so
// B(...).Get() is good as an argument of one call. Keeping the raw pointer past that statement
// would leave it dangling.
ComBstr B(const wchar_t* text) {
  return ComBstr(text);
}

// Gives each test an initialised COM apartment, registered WMI classes and a connection to
// root\QEVV1 in services_. A fatal assertion in SetUp makes gtest skip the test body, so the
// bodies use services_ without a null check.
class WmiWbem : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    // SUCCEEDED rather than S_OK, because CoInitializeEx gives S_FALSE when the thread is already
    // initialised. That result also counts as a reference, which the CoUninitialize in TearDown
    // balances.
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Has to come before the first CoCreateInstance below, which looks up CLSID_WbemLocator
    // through the COM layer.
    ASSERT_EQ(RegisterWmiClasses(), S_OK);
    MakeSchema();
    ComPtr<IWbemLocator> locator;
    ASSERT_EQ(
        CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&locator)),
        S_OK);
    // The locator is released when SetUp returns. services_ holds its own reference, so the
    // connection outlives the object that opened it.
    ASSERT_EQ(locator->ConnectServer(B(L"root\\QEVV1").Get(), nullptr, nullptr, nullptr, 0, nullptr,
                                     nullptr, &services_),
              S_OK);
  }
  void TearDown() override {
    // The proxy is released while COM is still initialised. The member would otherwise be released
    // by the fixture's destructor, after CoUninitialize and after the base class has torn down its
    // part.
    services_ = nullptr;
    CoUninitialize();
    WmiTest::TearDown();
  }

  // Builds an instance in memory with its key set. Nothing is stored until the caller passes it to
  // PutInstance. It uses EXPECT and not ASSERT because gtest's fatal assertions need a function
  // that returns void.
  ComPtr<IWbemClassObject> NewSingleTest(LONG id) {
    ComPtr<IWbemClassObject> cls, inst;
    EXPECT_EQ(services_->GetObject(B(L"CKwo_SingleTest").Get(), 0, nullptr, &cls, nullptr), S_OK);
    EXPECT_EQ(cls->SpawnInstance(0, &inst), S_OK);
    ComVariant v(id);
    EXPECT_EQ(inst->Put(L"ID", 0, &v, 0), S_OK);
    return inst;
  }

  ComPtr<IWbemServices> services_;
};

// A real that reaches an integer property (a provider's object as it travels) converts when an
// integer holds it, and is a type mismatch when none does, never an undefined number.
TEST(WmiWbemValues, RealForAnIntegerProperty_ConvertsOnlyWhenANumberHoldsIt) {
  // The limit under test is the signed 64-bit range, not the range of the property: 4.2e18 is
  // below 2^63 (about 9.22e18) and is accepted even for CIM_SINT16. 9223372036854775808.0 is
  // exactly 2^63, one more than the largest int64, so it is the first value refused at the upper
  // end. In C++ a cast of such a value, or of a NaN, to an integer is undefined, so the check has
  // to come before the cast.
  struct Case {
    double real;
    HRESULT expected;
  } const cases[] = {{-7.9, S_OK},
                     {4.2e18, S_OK},
                     {2.21814e130, WBEM_E_TYPE_MISMATCH},
                     {-1e300, WBEM_E_TYPE_MISMATCH},
                     {9223372036854775808.0, WBEM_E_TYPE_MISMATCH},
                     {std::nan(""), WBEM_E_TYPE_MISMATCH}};
  for (const Case& c : cases) {
    for (CimType type : {CIM_SINT32, CIM_SINT16, CIM_UINT8, CIM_BOOLEAN}) {
      VARIANT v;
      EXPECT_EQ(platform::wmi::ValueToVariant(platform::wmi::Value::Real(c.real), type, &v),
                c.expected)
          << c.real << " as type " << type;
      // v is not initialised above, so this relies on ValueToVariant leaving a valid type in it on
      // the mismatch path as well. A garbage vt could make VariantClear free a pointer that was
      // never set.
      VariantClear(&v);
    }
  }
  VARIANT v;
  ASSERT_EQ(platform::wmi::ValueToVariant(platform::wmi::Value::Real(-7.9), CIM_SINT32, &v), S_OK);
  EXPECT_EQ(v.vt, VT_I4);
  // The fraction is cut toward zero: -7.9 becomes -7, where rounding down or to nearest would give
  // -8.
  EXPECT_EQ(v.lVal, -7);
}

TEST_F(WmiWbem, PutCoercesAndGetMapsTypesAsWmiDoes) {
  ComPtr<IWbemClassObject> inst = NewSingleTest(256);
  // Put converts to the declared type of the property: the text "5" ends up as the number 5, which
  // is read back as lVal after the round trip below.
  ComVariant text(std::wstring_view(L"5"));
  ASSERT_EQ(inst->Put(L"CurrentProgress", 0, &text, 0), S_OK);  // uint32 from text
  ComVariant state(static_cast<LONG>(2));
  ASSERT_EQ(inst->Put(L"State", 0, &state, 0), S_OK);
  ComVariant bad(std::wstring_view(L"many"));
  // Three refusals with three different codes: text that is no number, a property the class does
  // not have, and a system property, which callers may not write. State keeps the 2 set above.
  EXPECT_EQ(inst->Put(L"State", 0, &bad, 0), WBEM_E_TYPE_MISMATCH);
  EXPECT_EQ(inst->Put(L"NoSuchProperty", 0, &state, 0), WBEM_E_NOT_FOUND);
  EXPECT_EQ(inst->Put(L"__CLASS", 0, &text, 0), WBEM_E_READ_ONLY);
  ASSERT_EQ(services_->PutInstance(inst, 0, nullptr, nullptr), S_OK);

  ComPtr<IWbemClassObject> back;
  // The path spells the class in lower case, so the lookup must ignore case. __RELPATH below still
  // has to come back in the declared spelling.
  ASSERT_EQ(services_->GetObject(B(L"ckwo_singletest.ID=256").Get(), 0, nullptr, &back, nullptr),
            S_OK);
  // The variant type and the CIM type are checked apart because they differ: uint32 and uint16
  // both travel as VT_I4, and the CIMTYPE out parameter alone tells them from a sint32. TestName
  // was never set, so it reads as VT_NULL, yet its type is still CIM_STRING.
  struct Case {
    const wchar_t* name;
    VARTYPE vt;
    CIMTYPE type;
  } cases[] = {
      {L"ID", VT_I4, CIM_UINT32},        {L"CurrentProgress", VT_I4, CIM_UINT32},
      {L"State", VT_I4, CIM_UINT16},     {L"TestName", VT_NULL, CIM_STRING},
      {L"__CLASS", VT_BSTR, CIM_STRING}, {L"__GENUS", VT_I4, CIM_SINT32},
  };
  for (const Case& c : cases) {
    ComVariant v;
    CIMTYPE type = 0;
    ASSERT_EQ(back->Get(c.name, 0, &v, &type, nullptr), S_OK);
    EXPECT_EQ(v.vt, c.vt) << platform::WideToUtf8(c.name);
    EXPECT_EQ(type, c.type);
  }
  ComVariant progress;
  ASSERT_EQ(back->Get(L"CurrentProgress", 0, &progress, nullptr, nullptr), S_OK);
  EXPECT_EQ(progress.lVal, 5);
  ComVariant rel, path;
  ASSERT_EQ(back->Get(L"__RELPATH", 0, &rel, nullptr, nullptr), S_OK);
  EXPECT_EQ(platform::com::Utf8FromBstr(rel.bstrVal), "CKwo_SingleTest.ID=256");
  ASSERT_EQ(back->Get(L"__PATH", 0, &path, nullptr, nullptr), S_OK);
  std::string full = platform::com::Utf8FromBstr(path.bstrVal);
  // The server name between the leading backslashes and the namespace depends on the machine, so
  // the test checks the two ends of the path and leaves the middle open.
  EXPECT_EQ(full.substr(0, 2), "\\\\");
  EXPECT_NE(full.find("\\root\\QEVV1:CKwo_SingleTest.ID=256"), std::string::npos);
}

TEST_F(WmiWbem, MissingThingsGiveWbemCodes) {
  ComPtr<IWbemClassObject> o;
  EXPECT_EQ(services_->GetObject(B(L"CKwo_SingleTest.ID=1").Get(), 0, nullptr, &o, nullptr),
            WBEM_E_NOT_FOUND);
  // A failed GetObject must leave the out pointer null, so that a caller who tests the pointer
  // instead of the result does not use a stale object.
  EXPECT_FALSE(o);
  ComPtr<IWbemLocator> admin;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemAdministrativeLocator, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(&admin)),
            S_OK);
  ComPtr<IWbemServices> none;
  // The namespace is checked while connecting: a wrong name fails here and not at the first call
  // on the services object.
  EXPECT_EQ(admin->ConnectServer(B(L"root\\Missing").Get(), nullptr, nullptr, nullptr, 0, nullptr,
                                 nullptr, &none),
            WBEM_E_INVALID_NAMESPACE);
}

TEST_F(WmiWbem, EnumeratorEndsWithFalseAndReportsTimeOut) {
  for (LONG id : {1, 2, 3}) {
    ASSERT_EQ(services_->PutInstance(NewSingleTest(id), 0, nullptr, nullptr), S_OK);
  }
  ComPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(services_->ExecQuery(B(L"WQL").Get(), B(L"SELECT * FROM CKwo_SingleTest").Get(), 0,
                                 nullptr, &e),
            S_OK);
  IWbemClassObject* objects[2] = {};
  ULONG got = 0;
  // With three stored objects and a batch of two, the calls give 2, then 1, then 0. The first
  // batch is full and so returns WBEM_S_NO_ERROR.
  ASSERT_EQ(e->Next(2000, 2, objects, &got), WBEM_S_NO_ERROR);
  EXPECT_EQ(got, 2u);
  for (ULONG i = 0; i < got; ++i)
    objects[i]->Release();
  // WBEM_S_FALSE means fewer objects than asked for, not none: one object arrives with it here. A
  // loop that stops on this code without looking at got would lose and leak that last object.
  ASSERT_EQ(e->Next(2000, 2, objects, &got), WBEM_S_FALSE);
  EXPECT_EQ(got, 1u);
  objects[0]->Release();
  // At the end of the list even WBEM_INFINITE must return at once, as there is nothing left to
  // wait for.
  EXPECT_EQ(e->Next(WBEM_INFINITE, 1, objects, &got), WBEM_S_FALSE);
  EXPECT_EQ(got, 0u);
  // Reset goes back to the first object. It can, because this query was made without
  // WBEM_FLAG_FORWARD_ONLY, and with the result already there a time-out of 0 is enough to get an
  // object.
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(0, 1, objects, &got), WBEM_S_NO_ERROR);
  objects[0]->Release();

  // A semi-synchronous query whose answer is held up: Next reports the time-out and returns
  // nothing, and the objects come once the service answers.
  pid_t wmid = WmidPid();
  ASSERT_GT(wmid, 0);
  // With the service stopped no answer can arrive, which makes the time-out below certain instead
  // of a matter of timing.
  ASSERT_TRUE(StopWhole(wmid));
  ComPtr<IEnumWbemClassObject> later;
  // ExecQuery must return S_OK although wmid is stopped: with WBEM_FLAG_RETURN_IMMEDIATELY it may
  // not wait for the service to answer.
  HRESULT hr =
      services_->ExecQuery(B(L"WQL").Get(), B(L"SELECT * FROM CKwo_SingleTest").Get(),
                           WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr, &later);
  // The result is kept and checked after SIGCONT. An ASSERT between the stop and the continue
  // could leave the test with wmid still stopped, and the teardown would then have to deal with a
  // frozen process.
  HRESULT timed = later ? later->Next(100, 1, objects, &got) : E_FAIL;
  ::kill(wmid, SIGCONT);
  ASSERT_EQ(hr, S_OK);
  EXPECT_EQ(timed, WBEM_S_TIMEDOUT);
  EXPECT_EQ(got, 0u);
  // The time-out did not use up the enumerator: the same object goes on to deliver the first row
  // once wmid runs again.
  ASSERT_EQ(later->Next(10000, 1, objects, &got), WBEM_S_NO_ERROR);
  objects[0]->Release();
}

// A semi-synchronous query released after its first object: the rest is not read, and wmid,
// stuck sending it, ends that connection's thread at once instead of at its send time-out.
TEST_F(WmiWbem, EnumeratorReleasedHalfWay_EndsWmidsPartOfTheList) {
  // One object serves for all 64 rows. Changing the key before each PutInstance makes it a new
  // stored instance, so the 256 KiB name is built once.
  ComPtr<IWbemClassObject> row = NewSingleTest(0);
  ComVariant name(platform::Utf8ToWide(std::string(256u << 10, 'q')));
  ASSERT_EQ(row->Put(L"TestName", 0, &name, 0), S_OK);
  for (LONG id = 1; id <= 64; ++id) {  // 16 MiB, far more than a socket holds
    ComVariant key(id);
    ASSERT_EQ(row->Put(L"ID", 0, &key, 0), S_OK);
    ASSERT_EQ(services_->PutInstance(row, 0, nullptr, nullptr), S_OK);
  }
  pid_t wmid = WmidPid();
  ASSERT_GT(wmid, 0);
  ComPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(services_->ExecQuery(B(L"WQL").Get(), B(L"SELECT * FROM CKwo_SingleTest").Get(),
                                 WBEM_FLAG_RETURN_IMMEDIATELY | WBEM_FLAG_FORWARD_ONLY, nullptr,
                                 &e),
            S_OK);
  IWbemClassObject* first = nullptr;
  ULONG got = 0;
  // Waiting for the first row proves that wmid has begun to send, so the thread count taken next
  // includes the thread that serves this query.
  ASSERT_EQ(e->Next(20000, 1, &first, &got), WBEM_S_NO_ERROR);
  first->Release();
  // Must be read before the enumerator is released, since it is the mark the later counts are
  // compared with. If it is 5 while streaming, the loop below ends as soon as it sees 4 or fewer.
  const long streaming = ProcStatusValue(wmid, "Threads:");
  auto start = std::chrono::steady_clock::now();
  e = nullptr;
  // The wait goes up to 60 s, past the 30 s send time-out, so that a thread that ends late is
  // still seen to end. The 20 s limit checked afterwards then tells an end caused by the release
  // from one caused by that time-out.
  while (ProcStatusValue(wmid, "Threads:") >= streaming &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto ended = std::chrono::steady_clock::now() - start;
  EXPECT_LT(ProcStatusValue(wmid, "Threads:"), streaming);
  EXPECT_LT(ended, std::chrono::seconds(20))
      << "ended by the 30 s send time-out, not the release: "
      << std::chrono::duration_cast<std::chrono::milliseconds>(ended).count() << " ms";
  // Dropping the enumerator must end that query's connection and nothing else: services_ still
  // answers, and the last stored row is intact.
  ComPtr<IWbemClassObject> o;
  EXPECT_EQ(services_->GetObject(B(L"CKwo_SingleTest.ID=64").Get(), 0, nullptr, &o, nullptr), S_OK);
}

TEST_F(WmiWbem, PropertyEnumerationAndNames) {
  ComPtr<IWbemClassObject> inst = NewSingleTest(9);
  ASSERT_EQ(inst->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), S_OK);
  std::vector<std::string> names;
  for (;;) {
    BSTR name = nullptr;
    ComVariant v;
    // The end is told by WBEM_S_NO_MORE_DATA, itself a success code, so a loop on SUCCEEDED would
    // not stop. The name is a BSTR that the caller owns and frees on each turn.
    HRESULT hr = inst->Next(0, &name, &v, nullptr, nullptr);
    if (hr == WBEM_S_NO_MORE_DATA)
      break;
    ASSERT_EQ(hr, S_OK);
    names.push_back(platform::com::Utf8FromBstr(name));
    SysFreeString(name);
  }
  ASSERT_EQ(inst->EndEnumeration(), S_OK);
  // The names come in declared order, and properties without a value are listed too: just ID was
  // set on this instance. WBEM_FLAG_NONSYSTEM_ONLY keeps the names starting with two underscores
  // out.
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "TestName", "State", "CurrentAction",
                                             "CurrentProgress"}));
  SAFEARRAY* keys = nullptr;
  ASSERT_EQ(inst->GetNames(nullptr, WBEM_FLAG_KEYS_ONLY, nullptr, &keys), S_OK);
  // Starts at -1, the upper bound of an empty array, so a failing SafeArrayGetUBound cannot pass
  // for a result. An upper bound of 0 means one name, the single key.
  LONG upper = -1;
  SafeArrayGetUBound(keys, 1, &upper);
  EXPECT_EQ(upper, 0);
  SafeArrayDestroy(keys);
  // Next needs an open enumeration. After EndEnumeration it is a misuse and gives
  // WBEM_E_UNEXPECTED, not WBEM_S_NO_MORE_DATA.
  EXPECT_EQ(inst->Next(0, nullptr, nullptr, nullptr, nullptr), WBEM_E_UNEXPECTED);
}

TEST_F(WmiWbem, ClassQualifierWrittenBackWithPutClass) {
  ComPtr<IWbemClassObject> cls;
  ASSERT_EQ(services_->GetObject(B(L"CKwo_SingleTest").Get(), 0, nullptr, &cls, nullptr), S_OK);
  ComPtr<IWbemQualifierSet> quals;
  ASSERT_EQ(cls->GetQualifierSet(&quals), S_OK);
  ComVariant version(std::wstring_view(L"1.10"));
  // The qualifier set is a view of cls and not a detached copy: the Put changes the class object,
  // and PutClass below is what sends the change to the service.
  ASSERT_EQ(quals->Put(L"version", &version, 0), S_OK);
  ASSERT_EQ(services_->PutClass(cls, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);

  ComPtr<IWbemClassObject> again;
  // Fetches the class anew, since reading from cls would merely show the local change. The class
  // name and the qualifier name below are both spelled in another case to check that neither
  // lookup depends on it.
  ASSERT_EQ(services_->GetObject(B(L"ckwo_singletest").Get(), 0, nullptr, &again, nullptr), S_OK);
  ComPtr<IWbemQualifierSet> read;
  ASSERT_EQ(again->GetQualifierSet(&read), S_OK);
  ComVariant got;
  ASSERT_EQ(read->Get(L"VERSION", 0, &got, nullptr), S_OK);
  EXPECT_EQ(platform::com::Utf8FromBstr(got.bstrVal), "1.10");
  ComPtr<IWbemQualifierSet> key;
  ASSERT_EQ(again->GetPropertyQualifierSet(L"ID", &key), S_OK);
  ComVariant is_key;
  ASSERT_EQ(key->Get(L"key", 0, &is_key, nullptr), S_OK);
  EXPECT_EQ(is_key.vt, VT_BOOL);
  // The version qualifier has just been read from this same set, so the failure is about the name
  // and not about the set.
  EXPECT_EQ(read->Get(L"missing", 0, &got, nullptr), WBEM_E_NOT_FOUND);
}

TEST_F(WmiWbem, ContextHoldsNamedValues) {
  ComPtr<IWbemContext> ctx;
  ASSERT_EQ(CoCreateInstance(CLSID_WbemContext, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&ctx)),
            S_OK);
  for (const wchar_t* name : {L"FeatureName", L"FeatureVersion", L"ContextName"}) {
    ComVariant v{std::wstring_view(name)};
    ASSERT_EQ(ctx->SetValue(name, 0, &v), S_OK);
  }
  ComVariant v;
  // The lookup ignores case, while the stored value keeps its own spelling: it is the text put
  // under FeatureName above.
  ASSERT_EQ(ctx->GetValue(L"featurename", 0, &v), S_OK);
  EXPECT_EQ(platform::com::Utf8FromBstr(v.bstrVal), "FeatureName");
  ASSERT_EQ(ctx->DeleteValue(L"ContextName", 0), S_OK);
  EXPECT_EQ(ctx->GetValue(L"ContextName", 0, &v), WBEM_E_NOT_FOUND);
  SAFEARRAY* names = nullptr;
  ASSERT_EQ(ctx->GetNames(0, &names), S_OK);
  LONG upper = -1;
  SafeArrayGetUBound(names, 1, &upper);
  // Three values were set and one deleted, which leaves two names at indexes 0 and 1.
  EXPECT_EQ(upper, 1);
  SafeArrayDestroy(names);
  // A call with the context still works (the context goes with it).
  ComPtr<IWbemClassObject> cls;
  EXPECT_EQ(services_->GetObject(B(L"CKwo_SingleTest").Get(), 0, ctx, &cls, nullptr), S_OK);
}

// The class is declared with a static method but nothing that could run it. The test separates
// what works without an implementation (signatures, input objects) from the execution, which has
// to fail with a definite code.
TEST_F(WmiWbem, MethodsOfStaticClassesAreNotSupported) {
  ClassDef cls;
  cls.name = "CKWO_TestManager";
  MethodDef start;
  start.name = "Start";
  start.returnType = CIM_UINT32;
  PropertyDef name;
  name.name = "TestName";
  name.type = CIM_STRING;
  start.inParams = {name};
  PropertyDef id;
  id.name = "ID";
  id.type = CIM_UINT32;
  start.outParams = {id};
  start.qualifiers.Set({"static", Value::Boolean(true), kDefaultFlavor});
  cls.methods = {start};
  ASSERT_EQ(Open()->PutClass(cls, 0), WBEM_S_NO_ERROR);

  ComPtr<IWbemClassObject> def, in_sig, out_sig, in;
  ASSERT_EQ(services_->GetObject(B(L"CKWO_TestManager").Get(), 0, nullptr, &def, nullptr), S_OK);
  ASSERT_EQ(def->GetMethod(L"Start", 0, &in_sig, &out_sig), S_OK);
  ASSERT_TRUE(in_sig && out_sig);
  // The input object is made by spawning an instance of the in signature, which behaves as a class
  // with the parameters as its properties.
  ASSERT_EQ(in_sig->SpawnInstance(0, &in), S_OK);
  ComVariant test(std::wstring_view(L"MemTest"));
  ASSERT_EQ(in->Put(L"TestName", 0, &test, 0), S_OK);
  ComVariant ret;
  CIMTYPE type = 0;
  // ReturnValue was not among the declared outParams: the out signature adds it from returnType,
  // with that type.
  ASSERT_EQ(out_sig->Get(L"ReturnValue", 0, &ret, &type, nullptr), S_OK);
  EXPECT_EQ(type, CIM_UINT32);
  ComPtr<IWbemClassObject> out;
  // A method that is declared but cannot be run gives WBEM_E_NOT_SUPPORTED. One the class does not
  // declare, Stop below, gives WBEM_E_INVALID_METHOD, so a caller can tell the two apart.
  EXPECT_EQ(services_->ExecMethod(B(L"CKWO_TestManager").Get(), B(L"Start").Get(), 0, nullptr, in,
                                  &out, nullptr),
            WBEM_E_NOT_SUPPORTED);
  EXPECT_EQ(services_->ExecMethod(B(L"CKWO_TestManager").Get(), B(L"Stop").Get(), 0, nullptr,
                                  nullptr, &out, nullptr),
            WBEM_E_INVALID_METHOD);
  ComPtr<IWbemCallResult> call;
  // In the semi-synchronous form ExecMethod reports just that the call was started. The failure
  // arrives through GetCallStatus: its own return value says the call has finished, and status
  // carries the method's result.
  ASSERT_EQ(services_->ExecMethod(B(L"CKWO_TestManager").Get(), B(L"Start").Get(),
                                  WBEM_FLAG_RETURN_IMMEDIATELY, nullptr, in, nullptr, &call),
            S_OK);
  LONG status = 0;
  ASSERT_EQ(call->GetCallStatus(10000, &status), WBEM_S_NO_ERROR);
  EXPECT_EQ(status, WBEM_E_NOT_SUPPORTED);
}

TEST_F(WmiWbem, MethodEnumeration_SetsEverySignaturePointer) {
  ClassDef cls;
  cls.name = "CKWO_Methods";
  // The three methods cover the combinations: Start has an input and a return value, Stop a return
  // value alone, and Ping neither, so both of its signatures must come back null.
  MethodDef start, stop, ping;
  start.name = "Start";
  start.returnType = CIM_UINT32;
  start.inParams = {Prop("TestName", CIM_STRING)};
  stop.name = "Stop";
  stop.returnType = CIM_UINT32;
  ping.name = "Ping";
  cls.methods = {start, stop, ping};
  ASSERT_EQ(Open()->PutClass(cls, 0), WBEM_S_NO_ERROR);
  ComPtr<IWbemClassObject> def;
  ASSERT_EQ(services_->GetObject(B(L"CKWO_Methods").Get(), 0, nullptr, &def, nullptr), S_OK);

  // A loop that keeps its pointers across turns: each call must overwrite both.
  auto* const stale = reinterpret_cast<IWbemClassObject*>(0x10);
  std::vector<std::string> seen;
  ASSERT_EQ(def->BeginMethodEnumeration(0), S_OK);
  for (;;) {
    BSTR method = nullptr;
    // The stale value is a marker that is compared and never dereferenced. A pointer left
    // untouched would still hold it, which a null start value could not show.
    IWbemClassObject* in = stale;
    IWbemClassObject* out = stale;
    HRESULT hr = def->NextMethod(0, &method, &in, &out);
    // Checked before the end test on purpose: the last call, which finds no more methods, must
    // overwrite both pointers too, or a caller's loop would release the previous signatures twice.
    ASSERT_NE(in, stale);
    ASSERT_NE(out, stale);
    if (hr == WBEM_S_NO_MORE_DATA)
      break;
    ASSERT_EQ(hr, S_OK);
    seen.push_back(platform::com::Utf8FromBstr(method) + (in ? " in" : "") + (out ? " out" : ""));
    SysFreeString(method);
    if (in)
      in->Release();
    if (out)
      out->Release();
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Start in out", "Stop out", "Ping"}));
  IWbemClassObject* in = stale;
  IWbemClassObject* out = stale;
  // The same rule holds on failure: an unknown method name must set both pointers to null and not
  // leave the caller's old values.
  EXPECT_EQ(def->GetMethod(L"Nope", 0, &in, &out), WBEM_E_NOT_FOUND);
  EXPECT_EQ(in, nullptr);
  EXPECT_EQ(out, nullptr);
}

// What an override narrows stays narrowed: a reference of an association subclass keeps its
// narrower class, an override with another type is refused, and a subclass's own default of
// an inherited property comes back through GetObject, a qualifier added and PutClass, and in
// GetObjectText.
TEST_F(WmiWbem, ClassOverrides_KeepWhatTheyNarrow) {
  auto s = Open();
  ClassDef base, sub, assoc, narrow, retyped, defaulted;
  base.name = "Ov_Base";
  base.properties = {Prop("ID", CIM_UINT32, true), Prop("Name", CIM_STRING)};
  base.properties[1].defaultValue = Value::String("base");
  sub.name = "Ov_Sub";
  sub.superclass = "Ov_Base";
  assoc.name = "Ov_Assoc";
  assoc.properties = {Prop("Ref", CIM_REFERENCE, true)};
  assoc.properties[0].refClass = "Ov_Base";
  narrow.name = "Ov_Narrow";
  narrow.superclass = "Ov_Assoc";
  narrow.properties = {Prop("Ref", CIM_REFERENCE)};
  narrow.properties[0].refClass = "Ov_Sub";
  retyped.name = "Ov_Retyped";
  retyped.superclass = "Ov_Base";
  retyped.properties = {Prop("Name", CIM_UINT32)};
  defaulted.name = "Ov_Defaulted";
  defaulted.superclass = "Ov_Base";
  defaulted.properties = {Prop("Name", CIM_STRING)};
  defaulted.properties[0].defaultValue = Value::String("sub");
  // The order matters: a superclass and the class a reference names are put before the classes
  // that use them. Ov_Retyped turns the string Name into a uint32 and must be refused, while the
  // classes around it are accepted.
  struct Case {
    const ClassDef* cls;
    HRESULT hr;
  } cases[] = {{&base, WBEM_S_NO_ERROR},         {&sub, WBEM_S_NO_ERROR},
               {&assoc, WBEM_S_NO_ERROR},        {&narrow, WBEM_S_NO_ERROR},
               {&retyped, WBEM_E_TYPE_MISMATCH}, {&defaulted, WBEM_S_NO_ERROR}};
  for (const Case& c : cases)
    EXPECT_EQ(s->PutClass(*c.cls, 0), c.hr) << c.cls->name;

  Object o;
  ASSERT_EQ(s->GetObject("Ov_Narrow", 0, &o), WBEM_S_NO_ERROR);
  ASSERT_NE(o.classDef->FindProperty("Ref"), nullptr);
  EXPECT_EQ(o.classDef->FindProperty("Ref")->refClass, "Ov_Sub");
  // The narrowing belongs to the subclass alone: the superclass must still refer to Ov_Base after
  // Ov_Narrow was stored.
  ASSERT_EQ(s->GetObject("Ov_Assoc", 0, &o), WBEM_S_NO_ERROR);
  EXPECT_EQ(o.classDef->FindProperty("Ref")->refClass, "Ov_Base");

  ComPtr<IWbemClassObject> cls;
  ASSERT_EQ(services_->GetObject(B(L"Ov_Defaulted").Get(), 0, nullptr, &cls, nullptr), S_OK);
  ComPtr<IWbemQualifierSet> quals;
  ASSERT_EQ(cls->GetQualifierSet(&quals), S_OK);
  ComVariant version(std::wstring_view(L"2.0"));
  // Adds something unrelated to the property, so that PutClass sends back the whole class. This
  // shows whether the class's own default "sub" survives a round trip that did not touch it,
  // instead of falling back to the inherited "base".
  ASSERT_EQ(quals->Put(L"version", &version, 0), S_OK);
  BSTR text = nullptr;
  ASSERT_EQ(cls->GetObjectText(0, &text), S_OK);
  EXPECT_NE(platform::com::Utf8FromBstr(text).find("\"sub\""), std::string::npos)
      << platform::com::Utf8FromBstr(text);
  SysFreeString(text);
  ASSERT_EQ(services_->PutClass(cls, WBEM_FLAG_UPDATE_ONLY, nullptr, nullptr), S_OK);
  ComPtr<IWbemClassObject> again;
  ASSERT_EQ(services_->GetObject(B(L"Ov_Defaulted").Get(), 0, nullptr, &again, nullptr), S_OK);
  ComVariant name;
  ASSERT_EQ(again->Get(L"Name", 0, &name, nullptr, nullptr), S_OK);
  ASSERT_EQ(name.vt, VT_BSTR);
  EXPECT_EQ(platform::com::Utf8FromBstr(name.bstrVal), "sub");
}

// Parameters keep the order of their declaration: each carries its place as its ID, the two
// signatures hold the right ones, and the class's MOF text lists them as declared.
TEST_F(WmiWbem, MethodParameters_KeepTheirDeclaredOrder) {
  // SessionMofTarget stores what is compiled through the service, which is why the class can be
  // read with services_ right afterwards.
  lang::SessionMofTarget target;
  lang::MofCompileOptions options;
  options.defaultNamespace = "root\\QEVV1";
  lang::MofCompileReport report;
  ASSERT_EQ(lang::CompileMofBuffer("class Pm_Mixed { [static] uint32 M([out] uint32 First, "
                                   "[in] string Second, [in, out] sint32 Third, "
                                   "[out] string Fourth, [in] boolean Fifth); };",
                                   "params.mof", options, &target, report),
            S_OK)
      << report.status.message;
  ComPtr<IWbemClassObject> cls;
  ASSERT_EQ(services_->GetObject(B(L"Pm_Mixed").Get(), 0, nullptr, &cls, nullptr), S_OK);
  ComPtr<IWbemClassObject> in, out;
  ASSERT_EQ(cls->GetMethod(L"M", 0, &in, &out), S_OK);
  ASSERT_TRUE(in && out);
  // "Name=ID " for each parameter of a signature, in its order.
  auto ids = [](IWbemClassObject* signature) {
    std::string text;
    EXPECT_EQ(signature->BeginEnumeration(WBEM_FLAG_NONSYSTEM_ONLY), S_OK);
    BSTR name = nullptr;
    while (signature->Next(0, &name, nullptr, nullptr, nullptr) == WBEM_S_NO_ERROR) {
      // Copied before the BSTR is freed, because the qualifier lookup further down still needs the
      // name.
      const std::wstring wide(name, SysStringLen(name));
      text += platform::com::Utf8FromBstr(name);
      SysFreeString(name);
      ComPtr<IWbemQualifierSet> qualifiers;
      ComVariant id;
      if (SUCCEEDED(signature->GetPropertyQualifierSet(wide.c_str(), &qualifiers)) &&
          qualifiers->Get(L"ID", 0, &id, nullptr) == S_OK) {
        text += "=" + (id.vt == VT_I4 ? std::to_string(id.lVal) : std::string("?"));
      }
      text += " ";
    }
    signature->EndEnumeration();
    return text;
  };
  // IDs count over the whole declaration, not per signature: First=0, Second=1, Third=2, Fourth=3,
  // Fifth=4. The in signature therefore has gaps, and Third, being [in, out], has the same ID in
  // both. ReturnValue is no declared parameter and has no ID.
  EXPECT_EQ(ids(in.Get()), "Second=1 Third=2 Fifth=4 ");
  EXPECT_EQ(ids(out.Get()), "ReturnValue First=0 Third=2 Fourth=3 ");

  BSTR text = nullptr;
  ASSERT_EQ(cls->GetObjectText(0, &text), S_OK);
  const std::string mof = platform::com::Utf8FromBstr(text);
  SysFreeString(text);
  std::size_t last = 0;
  // Each parameter must be found behind the one before it. To print them so, the text has to merge
  // the two signatures by ID, as printing one after the other would put Second before First. When
  // one is missing, last stays where it was, so the remaining ones are still checked against a
  // real position.
  for (const char* param : {"[out] uint32 First", "[in] string Second", "[in, out] sint32 Third",
                            "[out] string Fourth", "[in] boolean Fifth"}) {
    const std::size_t at = mof.find(param);
    EXPECT_TRUE(at != std::string::npos && at > last) << param << " in\n" << mof;
    last = at == std::string::npos ? last : at;
  }
}

TEST_F(WmiWbem, SystemProperties_NameTheWholeClassChain) {
  auto s = Open();
  ClassDef a, b, c;
  a.name = "Chain_A";
  a.properties = {Prop("ID", CIM_UINT32, true)};
  b.name = "Chain_B";
  b.superclass = "Chain_A";
  c.name = "Chain_C";
  c.superclass = "Chain_B";
  // Superclasses go first, since each class names the one before it as its superclass.
  for (const ClassDef* d : {&a, &b, &c})
    ASSERT_EQ(s->PutClass(*d, 0), WBEM_S_NO_ERROR);
  Instance inst;
  inst.className = "Chain_C";
  inst.Set("ID", Value::Unsigned(1));
  ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR);

  auto text = [](IWbemClassObject* o, const wchar_t* name) {
    ComVariant v;
    EXPECT_EQ(o->Get(name, 0, &v, nullptr, nullptr), S_OK);
    return V_VT(&v) == VT_BSTR ? platform::com::Utf8FromBstr(V_BSTR(&v)) : std::string("?");
  };
  // Gives an empty list when the value is no array of strings, so a wrong type shows as a failed
  // comparison and SafeArrayGetElement is not called on something else. SafeArrayGetElement hands
  // out a copy of each BSTR, which is freed here.
  auto derivation = [](IWbemClassObject* o) {
    ComVariant v;
    EXPECT_EQ(o->Get(L"__DERIVATION", 0, &v, nullptr, nullptr), S_OK);
    std::vector<std::string> out;
    if (V_VT(&v) != (VT_ARRAY | VT_BSTR))
      return out;
    LONG upper = -1;
    SafeArrayGetUBound(V_ARRAY(&v), 1, &upper);
    for (LONG i = 0; i <= upper; ++i) {
      BSTR item = nullptr;
      SafeArrayGetElement(V_ARRAY(&v), &i, &item);
      out.push_back(platform::com::Utf8FromBstr(item));
      SysFreeString(item);
    }
    return out;
  };
  ComPtr<IWbemClassObject> obj, cls, spawned;
  ASSERT_EQ(services_->GetObject(B(L"Chain_C.ID=1").Get(), 0, nullptr, &obj, nullptr), S_OK);
  // The derivation starts with the direct superclass and ends at the root, leaving out the class
  // itself. The dynasty is that root, Chain_A.
  EXPECT_EQ(derivation(obj.Get()), (std::vector<std::string>{"Chain_B", "Chain_A"}));
  EXPECT_EQ(text(obj.Get(), L"__DYNASTY"), "Chain_A");
  ASSERT_EQ(services_->GetObject(B(L"Chain_C").Get(), 0, nullptr, &cls, nullptr), S_OK);
  // The spawned class exists on the client alone and has not been put. Its chain must already be
  // one longer than that of Chain_C, with Chain_C in front.
  ASSERT_EQ(cls->SpawnDerivedClass(0, &spawned), S_OK);
  EXPECT_EQ(derivation(spawned.Get()), (std::vector<std::string>{"Chain_C", "Chain_B", "Chain_A"}));
  EXPECT_EQ(text(spawned.Get(), L"__DYNASTY"), "Chain_A");
}

// Everything the compiler keeps of a class, as one text.
std::string Describe(const ClassDef& c) {
  auto quals = [](const QualifierList& list) {
    std::string out;
    for (const Qualifier& q : list.items()) {
      // The origin bits tell whether a qualifier is local or propagated, which is not part of what
      // was declared. They are masked out so that two readings of one class compare equal whatever
      // their origin.
      out += "[" + q.name + "=" + ValueToText(q.value) + "/" +
             std::to_string(q.flavor & ~WBEM_FLAVOR_MASK_ORIGIN) + "]";
    }
    return out;
  };
  // Joins qualifiers, type, reference class, name and default in a fixed layout. Properties and
  // parameters are appended in list order, so a mere change of order also makes two descriptions
  // differ.
  auto feature = [&](const PropertyDef& p) {
    return quals(p.qualifiers) + CimTypeName(p.type) + std::to_string(p.type) + ":" + p.refClass +
           " " + p.name + "=" + ValueToText(p.defaultValue) + ";";
  };
  std::string out = quals(c.qualifiers) + c.name + ":" + c.superclass + "{";
  for (const PropertyDef& p : c.properties)
    out += feature(p);
  for (const MethodDef& m : c.methods) {
    out += quals(m.qualifiers) + std::to_string(m.returnType) + " " + m.name + "(";
    for (const PropertyDef& p : m.inParams)
      out += "in " + feature(p);
    for (const PropertyDef& p : m.outParams)
      out += "out " + feature(p);
    out += ")";
  }
  return out + "}";
}

TEST_F(WmiWbem, GetObjectText_ReadsBackToTheSameClassesAndInstance) {
  // A raw string, so the backslashes reach the MOF compiler as written and are escapes of MOF, not
  // of C++. The classes mix flavors, arrays, references, defaults and methods, and the instance
  // gives a value to each of the seven properties of RtItem, own and inherited.
  const std::string schema = R"(
[abstract, Description("A \"quoted\" text\\ on\ntwo lines") : Amended, Local("l") : Restricted,
 Fixed(3) : DisableOverride, Plain]
class RtBase { [key] uint32 ID; string Tags[] = {"a", "b"}; };
[Version("1.2"), Flag(FALSE)]
class RtItem : RtBase
{
  [MaxLen(10), Values{"x", "y"}] string Name = "n";
  RtBase ref Other;
  datetime When;
  real64 Ratio = 0.25;
  char16 Letter;
  [Static] boolean Run([in] string Mode, [in, out] uint32 Count, [out] string Log[]);
  void Reset();
};
instance of RtItem { ID = 1; Name = "x\"y\\z"; Tags = {"t"}; Other = "RtItem.ID=2";
                     Ratio = 1.5; When = "20261215101500.000000+060"; Letter = 'Q'; };
)";
  lang::SessionMofTarget stored;
  lang::MofCompileReport report;
  // The namespace is escaped twice: eight backslashes in the C++ literal are four in the MOF text,
  // which MOF reads as the two that begin \\.\root\QEVV1.
  ASSERT_EQ(lang::CompileMofBuffer("#pragma namespace(\"\\\\\\\\.\\\\root\\\\QEVV1\")\n" + schema,
                                   "schema.mof", {}, &stored, report),
            S_OK)
      << report.status.message;
  lang::MemoryMofTarget expected;
  ASSERT_EQ(lang::CompileMofBuffer(schema, "schema.mof", {}, &expected, report), S_OK);

  std::string text;
  // The superclass comes first, then the subclass, then the instance, because the joined texts are
  // compiled as one buffer and each part needs the ones before it.
  for (const wchar_t* path : {L"RtBase", L"RtItem", L"RtItem.ID=1"}) {
    ComPtr<IWbemClassObject> object;
    ASSERT_EQ(services_->GetObject(B(path).Get(), 0, nullptr, &object, nullptr), S_OK);
    BSTR mof = nullptr;
    ASSERT_EQ(object->GetObjectText(0, &mof), S_OK);
    text += platform::com::Utf8FromBstr(mof);
    SysFreeString(mof);
  }
  lang::MemoryMofTarget again;
  ASSERT_EQ(lang::CompileMofBuffer(text, "text.mof", {}, &again, report), S_OK)
      << report.status.message << " line " << report.status.firstLine << "\n"
      << text;
  for (const char* name : {"RtBase", "RtItem"}) {
    SCOPED_TRACE(name);
    auto want = expected.Declaration("root\\default", name);
    auto got = again.Declaration("root\\default", name);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(Describe(*got), Describe(*want)) << text;
  }
  auto want = expected.Instances("root\\default", "RtItem");
  auto got = again.Instances("root\\default", "RtItem");
  ASSERT_EQ(want.size(), 1u);
  ASSERT_EQ(got.size(), 1u);
  // The loop shows that no value is missing or changed, and the comparison of sizes after it that
  // none was added.
  for (const PropertyValue& v : want[0].values) {
    SCOPED_TRACE(v.name);
    ASSERT_NE(got[0].Find(v.name), nullptr);
    EXPECT_TRUE(*got[0].Find(v.name) == v.value) << ValueToText(*got[0].Find(v.name));
  }
  EXPECT_EQ(got[0].values.size(), want[0].values.size());
}

// A deep enumeration of a namespace's classes comes in an order its texts compile in: a class
// after its superclass and after the class an override narrows a reference to, whatever their
// names; classes that reference each other come by name. Compiled into a fresh namespace, the
// texts read back the same, in the same order.
TEST_F(WmiWbem, GetObjectText_OfADeepClassEnumeration_CompilesBackIntoAFreshNamespace) {
  // The names work against the dependencies: Alpha sorts before its superclass Mid, and ALink
  // before both Link and Omega. Ring1 and Ring2 refer to each other, so an order that put every
  // referenced class first could not exist.
  const std::string schema = R"(
#pragma namespace("\\\\.\\root")
instance of __Namespace { Name = "RtFrom"; };
instance of __Namespace { Name = "RtInto"; };
#pragma namespace("\\\\.\\root\\RtFrom")
class Zeta { [key] uint32 ID; string S = "z"; };
class Mid : Zeta { uint32 M; };
class Alpha : Mid { [Description("deepest")] string S; };
class Omega : Zeta { };
[association] class Link { [key] Zeta ref R; };
class ALink : Link { [Override("R")] Omega ref R; };
class Ring1 { [key] uint32 ID; Ring2 ref Other; };
class Ring2 { [key] uint32 ID; Ring1 ref Other; };
class Abc : __Provider { string Said; };
)";
  lang::SessionMofTarget target;
  lang::MofCompileReport report;
  ASSERT_EQ(lang::CompileMofBuffer(schema, "schema.mof", {}, &target, report), S_OK)
      << report.status.message;
  // The names and texts of the namespace's own classes, as a deep enumeration gives them.
  auto classes = [](IWbemServices* services, std::vector<std::string>* names) {
    std::string text;
    ComPtr<IEnumWbemClassObject> e;
    EXPECT_EQ(services->CreateClassEnum(nullptr, WBEM_FLAG_DEEP, nullptr, &e), S_OK);
    IWbemClassObject* object = nullptr;
    ULONG got = 0;
    // At the end Next gives WBEM_S_FALSE with got at 0, which ends the loop. The test of e guards
    // against a failed CreateClassEnum, since the EXPECT above does not stop the lambda.
    while (e && e->Next(WBEM_INFINITE, 1, &object, &got) == WBEM_S_NO_ERROR && got == 1) {
      ComVariant name;
      EXPECT_EQ(object->Get(L"__CLASS", 0, &name, nullptr, nullptr), S_OK);
      std::string spelled = platform::com::Utf8FromBstr(name.bstrVal);
      // rfind with position 0 tests for a prefix. Classes that start with two underscores belong
      // to the system and are left out, while Abc, derived from one of them, stays in.
      if (spelled.rfind("__", 0) != 0) {
        names->push_back(spelled);
        BSTR mof = nullptr;
        EXPECT_EQ(object->GetObjectText(0, &mof), S_OK);
        text += platform::com::Utf8FromBstr(mof);
        SysFreeString(mof);
      }
      object->Release();
    }
    return text;
  };
  ComPtr<IWbemLocator> locator;
  ASSERT_EQ(
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&locator)),
      S_OK);
  ComPtr<IWbemServices> from, into;
  ASSERT_EQ(locator->ConnectServer(B(L"root\\RtFrom").Get(), nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr, &from),
            S_OK);
  std::vector<std::string> names;
  const std::string text = classes(from.Get(), &names);
  // Link may stand before Zeta although it refers to it, because a plain reference sets no order.
  // ALink narrows R to Omega, so it has to wait for Omega as well as for Link.
  EXPECT_EQ(names, (std::vector<std::string>{"Abc", "Link", "Ring1", "Ring2", "Zeta", "Mid",
                                             "Alpha", "Omega", "ALink"}));
  ASSERT_EQ(lang::CompileMofBuffer("#pragma namespace(\"\\\\\\\\.\\\\root\\\\RtInto\")\n" + text,
                                   "text.mof", {}, &target, report),
            S_OK)
      << report.status.message << " line " << report.status.firstLine << "\n"
      << text;
  ASSERT_EQ(locator->ConnectServer(B(L"root\\RtInto").Get(), nullptr, nullptr, nullptr, 0,
                                   nullptr, nullptr, &into),
            S_OK);
  std::vector<std::string> again;
  // Text and names are both compared: the fresh namespace got its classes in the order of the
  // first enumeration, not of the schema, and must still list them identically.
  EXPECT_EQ(classes(into.Get(), &again), text);
  EXPECT_EQ(again, names);
}

// wmid with its caches at their least, so that a schema of a few hundred classes is larger
// than what it keeps of resolved classes; and, built with the address sanitizer, reusing
// freed memory at once, as it does without it.
class WmiWbemSmallCaches : public WmiWbem {
 protected:
  void SetUp() override {
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Copied into a string because the pointer from getenv may become invalid once setenv changes
    // the variable. The extra option goes behind the existing ones, so it wins over an earlier
    // setting of the same name.
    asan_options_ = asan != nullptr ? asan : "";
    ::setenv("ASAN_OPTIONS", (asan_options_ + ":quarantine_size_mb=0").c_str(), 1);
    ::setenv("WENDREL_WMI_CLASS_CACHE", "64", 1);
    ::setenv("WENDREL_WMI_OBJECT_CACHE", "64", 1);
    // Runs after the variables are set, because a process gets its environment when it is started
    // and would not see later changes made here.
    WmiWbem::SetUp();
  }
  // The base teardown comes first, and the environment is put back after it, so that later tests
  // in this process do not run with the small caches.
  void TearDown() override {
    WmiWbem::TearDown();
    ::unsetenv("WENDREL_WMI_CLASS_CACHE");
    ::unsetenv("WENDREL_WMI_OBJECT_CACHE");
    ::setenv("ASAN_OPTIONS", asan_options_.c_str(), 1);
  }

  std::string asan_options_;
};

// A schema of `count` classes below ten roots, in chains of up to about ten, each class with two
// described properties of its own (so that the deeper a class, the more it holds resolved),
// named out of the order of their chains; and associations whose subclasses narrow a reference.
std::string LargeSchema(int count) {
  const std::string description(100, 'd');
  // 10007 is prime and does not divide 7919, so different n below 10007 give different names in
  // scattered order: 0 gives Big_100000, 1 gives Big_107919, 2 gives Big_105831. Adding 100000
  // keeps the numbers at six digits, so sorting by text equals sorting by number.
  auto name = [](int n) { return "Big_" + std::to_string(100000 + (n * 7919) % 10007); };
  std::string mof;
  std::vector<int> root_of(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    mof += "class " + name(n);
    root_of[n] = n;
    if (n >= 10) {
      // A multiple of 6 hangs directly below a root, and the others below n - 1, or n - 11 when n
      // is a multiple of 4. So 12 goes below 2, 13 below 12 and 16 below 5. The parent is always
      // smaller than n, which means it is already declared and its root_of is already filled in.
      const int parent = n % 6 == 0 ? n % 10 : n - 1 - (n % 4 == 0 ? 10 : 0);
      root_of[n] = root_of[parent];
      mof += " : " + name(parent);
    }
    mof += " {";
    // Only the ten roots declare the key; the classes below inherit it. The other property names
    // carry n, so no class overrides a property of its ancestors.
    if (n < 10)
      mof += " [key] uint32 ID;";
    mof += " [Description(\"" + description + std::to_string(n) + "\")] string A" +
           std::to_string(n) + ";";
    mof += " [Description(\"" + description + "\")] uint32 B" + std::to_string(n) + " = " +
           std::to_string(n) + ";";
    mof += " };\n";
  }
  for (int k = 0; k < 20; ++k) {
    const std::string link = "Big_Link" + std::to_string(k);
    mof += "[association] class " + link + " { [key] " + name(k % 10) + " ref L; [key] " +
           name((k + 1) % 10) + " ref R; };\n";
    // Its subclass, named before it, narrows a reference to a class far down a chain.
    int narrowed = count - 1 - k;
    // Walks back to the nearest class below root k % 10, since an override may narrow L only to a
    // subclass of the class it names. With 200 classes and k = 0 it goes from 199 down to 183,
    // whose chain is 182, 181, 180, 0. The roots are their own root, so the walk ends there at the
    // latest, provided count is well above 30.
    while (root_of[narrowed] != k % 10)
      --narrowed;
    mof += "class Big_A" + std::to_string(k) + " : " + link + " { [Override(\"L\")] " +
           name(narrowed) + " ref L; };\n";
  }
  return mof;
}

// A deep enumeration of a namespace larger than what wmid keeps of resolved classes gives every
// class once, each as it was declared, in an order its texts compile back in.
TEST_F(WmiWbemSmallCaches, DeepClassEnumeration_LargerThanTheCache_GivesEveryClassOnce) {
  // Well above the 64 set for the caches, so resolved classes have to be dropped and resolved
  // again while the enumeration runs.
  constexpr int kClasses = 200;
  const std::string schema = LargeSchema(kClasses);
  lang::SessionMofTarget stored;
  lang::MofCompileReport report;
  ASSERT_EQ(lang::CompileMofBuffer("#pragma namespace(\"\\\\\\\\.\\\\root\")\n"
                                   "instance of __Namespace { Name = \"Big\"; };\n"
                                   "#pragma namespace(\"\\\\\\\\.\\\\root\\\\Big\")\n" +
                                       schema,
                                   "schema.mof", {}, &stored, report),
            S_OK)
      << report.status.message;
  lang::MemoryMofTarget expected;
  ASSERT_EQ(lang::CompileMofBuffer(schema, "schema.mof", {}, &expected, report), S_OK);

  ComPtr<IWbemLocator> locator;
  ASSERT_EQ(
      CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&locator)),
      S_OK);
  ComPtr<IWbemServices> big;
  ASSERT_EQ(locator->ConnectServer(B(L"root\\Big").Get(), nullptr, nullptr, nullptr, 0, nullptr,
                                   nullptr, &big),
            S_OK);
  ComPtr<IEnumWbemClassObject> e;
  ASSERT_EQ(big->CreateClassEnum(nullptr, WBEM_FLAG_DEEP, nullptr, &e), S_OK);
  std::map<std::string, int> seen;
  std::string text;
  IWbemClassObject* object = nullptr;
  ULONG got = 0;
  while (e->Next(WBEM_INFINITE, 1, &object, &got) == WBEM_S_NO_ERROR && got == 1) {
    ComVariant name;
    EXPECT_EQ(object->Get(L"__CLASS", 0, &name, nullptr, nullptr), S_OK);
    std::string spelled = platform::com::Utf8FromBstr(name.bstrVal);
    // The count goes up for each non-system class, but the text is taken the first time only. A
    // class given twice is then reported by name through its count, and its text is not compiled
    // twice.
    if (spelled.rfind("__", 0) != 0 && ++seen[spelled] == 1) {
      BSTR mof = nullptr;
      EXPECT_EQ(object->GetObjectText(0, &mof), S_OK);
      text += platform::com::Utf8FromBstr(mof);
      SysFreeString(mof);
    }
    object->Release();
  }
  // The 200 classes of the chains plus 20 associations and their 20 subclasses make 240.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kClasses + 40));
  for (const auto& [name, times] : seen)
    EXPECT_EQ(times, 1) << name;
  lang::MemoryMofTarget again;
  ASSERT_EQ(lang::CompileMofBuffer(text, "text.mof", {}, &again, report), S_OK)
      << report.status.message << " line " << report.status.firstLine;
  // Matching counts would not reveal a class mixed up with another or resolved wrongly after being
  // dropped from the cache, so each declaration is compared in full with the one compiled directly
  // from the schema.
  for (const auto& [name, times] : seen) {
    auto want = expected.Declaration("root\\default", name);
    auto read = again.Declaration("root\\default", name);
    ASSERT_TRUE(want && read) << name;
    EXPECT_EQ(Describe(*read), Describe(*want)) << name;
  }
}

}  // namespace
}  // namespace platform::wmi::testing
