// CCWMIAccess: connecting (locator choice, proxy blanket, locale, credentials, the newer
// revision's flag), the call context, the pointers it takes over and shares, and the fixed
// results of every operation whose member or argument is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>

#include "CCWMIAccess_fakes.h"
#include "CCWMIAccess_fixture.h"
#include "cclib/CCWMIAccess.h"
#include "cclib_test_support.h"
#include "platform/text.h"
#include "platform/wmi/protocol.h"

namespace cclib_wmi_test {
namespace {

using platform::com::ComPtr;
using platform::com::ComVariant;

// The child program is given this same code as the text 80070005.
constexpr HRESULT kBlanketRefused = static_cast<HRESULT>(0x80070005u);  // E_ACCESSDENIED

// Namespace names are compared without regard to case. Connecting again to the same one returns a
// success code of its own and keeps the services pointer, while another namespace replaces both
// the pointer and the stored name.
TEST_F(CCWMIAccessTest, Connect_SameNamespaceInOtherCase_AlreadyExists_OtherReplaces) {
  CompileSchemas();
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace(kQevv1, 0, nullptr), S_OK);
  EXPECT_STREQ(access.GetNamespace(), kQevv1);
  // Kept as a plain pointer for comparison only; no reference is added through it.
  IWbemServices* first = access;
  EXPECT_EQ(access.ConnectToNamespace("ROOT\\qevv1", 0, nullptr), WBEM_S_ALREADY_EXISTS);
  EXPECT_EQ(static_cast<IWbemServices*>(access), first);
  EXPECT_TRUE(access.AlreadyConnectedToNamespace("Root\\QEVV1"));
  EXPECT_EQ(access.SetProxyBlanket(), S_OK);

  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  EXPECT_STREQ(access.GetNamespace(), kTestNamespace);
  EXPECT_FALSE(access.AlreadyConnectedToNamespace(kQevv1));
  // CCTest_Item is defined in the tests' namespace, so finding it shows that calls go to the new
  // connection and not just that the name changed.
  EXPECT_EQ(access.GetObject("CCTest_Item"), S_OK);
}

// After a failed connect the object must look as if it had never been connected: empty name, null
// services, and the same result from operations as on a new object.
TEST_F(CCWMIAccessTest, Connect_MissingNamespace_FailsAndLeavesNoConnection) {
  CCWMIAccess access;
  EXPECT_EQ(access.ConnectToNamespace("root\\NoSuchPlace", -1, nullptr), WBEM_E_INVALID_NAMESPACE);
  EXPECT_STREQ(access.GetNamespace(), "");
  EXPECT_EQ(static_cast<IWbemServices*>(access), nullptr);
  EXPECT_EQ(access.GetObject("__NAMESPACE"), WBEM_E_INITIALIZATION_FAILURE);
  // The object stays usable.
  EXPECT_EQ(access.ConnectToNamespace("root", -1, nullptr), S_OK);
}

// The first argument after the namespace selects the locator: 0 takes the ordinary one, 1 the
// administrative one, and -1 lets the program's name decide. A number outside these, such as 7,
// ends at the ordinary one here. The same choice settles whether a refused proxy blanket fails the
// connect.
TEST_F(CCWMIAccessTest, Connect_ProviderFlag_ChoosesLocatorAndBlanketRule) {
  struct Case {
    LONG in_provider;
    HRESULT blanket;
    bool administrative;
    HRESULT result;
  };
  const Case cases[] = {
      {0, S_OK, false, S_OK},
      {1, S_OK, true, S_OK},
      // The test program is neither the WMI service nor its provider host.
      {-1, S_OK, false, S_OK},
      {7, S_OK, false, S_OK},
      {0, kBlanketRefused, false, kBlanketRefused},
      {-1, kBlanketRefused, false, kBlanketRefused},
      // Inside WMI a blanket that cannot be set is no failure.
      {1, kBlanketRefused, true, S_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.in_provider << " " << std::hex << c.blanket);
    // A new script and recorder for each case, so that exactly one record is expected and no
    // blanket arguments are left from the case before.
    auto script = std::make_shared<ServicesScript>();
    script->blanket = c.blanket;
    LocatorRecorder recorder(script);
    ASSERT_EQ(recorder.status(), S_OK);
    CCWMIAccess access;
    EXPECT_EQ(access.ConnectToNamespace("root", c.in_provider, nullptr), c.result);
    ASSERT_EQ(recorder.records().size(), 1u);
    EXPECT_EQ(recorder.records()[0].administrative, c.administrative);
    EXPECT_EQ(recorder.records()[0].nameSpace, "root");
    EXPECT_EQ(recorder.records()[0].flags, 0);
    // Checked for the refused cases too: the script notes what SetBlanket was given, whatever it
    // answers.
    EXPECT_EQ(script->blanket_imp_level, 3u);
    EXPECT_EQ(script->blanket_capabilities, 0x40u);
    if (SUCCEEDED(c.result)) {
      EXPECT_STREQ(access.GetNamespace(), "root");
      EXPECT_EQ(access.GetObject("__NAMESPACE"), S_OK);
    } else {
      // The locator did connect, as the record shows, yet a refused blanket must leave neither the
      // name nor the services behind.
      EXPECT_STREQ(access.GetNamespace(), "");
      EXPECT_EQ(static_cast<IWbemServices*>(access), nullptr);
    }
  }
}

// With -1 the choice rests on the file name of the running program, which a test can vary only by
// starting a child under different names. The blanket is refused in each run, so the result code
// confirms the locator independently: the administrative choice gives 0, the ordinary one
// 0x80070005.
TEST_F(CCWMIAccessTest, Connect_ProgramNamedLikeWmi_TakesAdministrativeLocator) {
  struct Case {
    const char* program;
    const char* locator;
    const char* hr;  // with a blanket that cannot be set
  };
  // WMID in capitals still counts, so case does not matter. The name with .exe does not count, so
  // the extension is not stripped before comparing.
  const Case cases[] = {
      {"WmiPrvHost", "administrative", "hr=0x00000000"},
      {"WMID", "administrative", "hr=0x00000000"},
      {"wmiprvhost.exe", "ordinary", "hr=0x80070005"},
      {"cclib_wmi_child", "ordinary", "hr=0x80070005"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    int code = -1;
    // The arguments are the child's mode, the namespace, the provider flag and the blanket's
    // answer in hexadecimal.
    auto lines = RunChild(c.program, {"locator", "root", "-1", "80070005"}, &code);
    EXPECT_EQ(code, 0);
    // Stops the test before the lines are indexed if the child printed too little.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.hr);
    EXPECT_EQ(lines[1], std::string("locator=") + c.locator);
  }
}

// The flag 0x80 asks ConnectServer to limit its waiting time. It depends on both the revision and
// the Windows version: the newer revision sends it on 5.1, 5.2 and 6.1 but not on 5.0 or 6.0, and
// the standard revision does not send it even on 5.1.
TEST_F(CCWMIAccessTest, Connect_NewerRevision_AsksMaxWaitOnXpAndMinorVersions) {
  struct Case {
    const char* version;
    CCLibRevision revision;
    LONG flags;
  };
  const Case cases[] = {
      {"5.0", CCLibRevision::kNewer, 0},    {"5.1", CCLibRevision::kNewer, 0x80},
      {"5.2", CCLibRevision::kNewer, 0x80}, {"6.0", CCLibRevision::kNewer, 0},
      {"6.1", CCLibRevision::kNewer, 0x80}, {"5.1", CCLibRevision::kStandard, 0},
  };
  // One recorder serves all cases, so its records pile up by two per case, and each case looks
  // only at the last two.
  auto script = std::make_shared<ServicesScript>();
  LocatorRecorder recorder(script);
  ASSERT_EQ(recorder.status(), S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    // Set before the objects are made, so that construction and connecting see the same version.
    cclib_test::SetWindowsVersion(c.version);
    CCWMIAccess locale_connect(c.revision);
    EXPECT_EQ(locale_connect.ConnectToNamespace("root", 0, "MS_409"), S_OK);
    CCWMIAccess credential_connect(c.revision);
    EXPECT_EQ(credential_connect.ConnectToNamespace("root", "user", "secret"), S_OK);
    auto records = recorder.records();
    ASSERT_GE(records.size(), 2u);
    // The second to last record belongs to the connect with a locale, the last to the one with
    // credentials. Both forms of ConnectToNamespace must pass the same flag.
    EXPECT_EQ(records[records.size() - 2].flags, c.flags);
    EXPECT_EQ(records.back().flags, c.flags);
  }
}

// Amended data is switched on by a connect that names a locale and stays on afterwards. The three
// connects alternate between root and root\default, because a repeated namespace would be answered
// as already connected and would not reach the locator.
TEST_F(CCWMIAccessTest, Connect_LocaleAsksAmendedData_CredentialsDoNot) {
  auto script = std::make_shared<ServicesScript>();
  LocatorRecorder recorder(script);
  ASSERT_EQ(recorder.status(), S_OK);
  CCWMIAccess access;
  ASSERT_EQ(access.ConnectToNamespace("root", "alice", "pa55word"), S_OK);
  EXPECT_FALSE(access.IsAmended());
  ASSERT_EQ(access.ConnectToNamespace("root\\default", 0, "MS_407"), S_OK);
  EXPECT_TRUE(access.IsAmended());
  // A later connect without a locale keeps the setting.
  ASSERT_EQ(access.ConnectToNamespace("root", 0, nullptr), S_OK);
  EXPECT_TRUE(access.IsAmended());
  auto records = recorder.records();
  // Three records prove that no connect was cut short, which the indexing below relies on.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].user, "alice");
  EXPECT_TRUE(records[0].password_given);
  EXPECT_EQ(records[0].locale, "");
  EXPECT_EQ(records[1].user, "");
  EXPECT_FALSE(records[1].password_given);
  EXPECT_EQ(records[1].locale, "MS_407");
}

// Decodes the trace file as little-endian UTF-16 and returns it as UTF-8, so that tests can search
// it with plain literals. An absent or empty file gives an empty text.
std::string ReadTraceFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string units;
  // Starts behind the two bytes of the byte order mark and drops an odd byte at the end. The casts
  // to unsigned char matter: a byte E9 in a signed char would otherwise spread its sign bit and
  // turn the unit 00E9 into FFE9.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return platform::Utf16ToUtf8(units);
}

// Runs the child once with a namespace that exists and once with one that does not, since the
// password must stay out of the trace on the failing path as well. The user name, in contrast, has
// to appear.
TEST_F(CCWMIAccessTest, Connect_WithCredentials_TracesTheUserNeverThePassword) {
  std::filesystem::path trace = machine_root() / "credentials.trc";
  const char* password = "Zq8!unTraceable";
  for (const char* ns : {"root", "root\\Missing"}) {
    SCOPED_TRACE(ns);
    int code = -1;
    auto lines = RunChild("cclib_wmi_child",
                          {"credentials", trace.string(), ns, "operator7", password}, &code);
    EXPECT_EQ(code, 0);
    ASSERT_EQ(lines.size(), 4u);
    // 0x8004100E is WBEM_E_INVALID_NAMESPACE, the result that a missing namespace also gives
    // without credentials.
    EXPECT_EQ(lines[0], std::string(ns) == "root" ? "hr=0x00000000" : "hr=0x8004100E");
    EXPECT_EQ(lines[1], "locator=ordinary");
    EXPECT_EQ(lines[2], "user=operator7");
    EXPECT_EQ(lines[3], "password=given");
    std::string text = ReadTraceFile(trace);
    // The text includes tabs and the line end, so the order of the trace columns is part of what
    // is checked.
    EXPECT_NE(text.find("\tEnter\tMethod ConnectToNamespace has been entered.\tszNamespace: " +
                        std::string(ns) + ", szUser: operator7\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\tLeave\tMethod ConnectToNamespace has been left.\thRet 0x"),
              std::string::npos);
    // The whole file is searched, not just the connect's own lines, so a password in any other
    // entry would fail the test too.
    EXPECT_EQ(text.find(password), std::string::npos);
  }
  // Both children were given the same trace file. The lines below come from both runs: the
  // GetObjectA result 0x0 needs the connection to root, the exception needs the missing namespace.
  // The file must therefore still hold the first run's entries after the second. GetObject is
  // traced under the name GetObjectA.
  std::string text = ReadTraceFile(trace);
  for (const char* line : {
           "\tInfoCC\tCCWMIAccess\tGetObjectA\tEnter\tMethod GetObjectA has been "
           "entered.\tszInstancePath: __NAMESPACE\r\n",
           "\tInfoCC\tCCWMIAccess\tGetObjectA\tLeave\tMethod GetObjectA has been left.\thRet "
           "0x0\r\n",
           "\tError\tCCWMIAccess\tConnectToNamespace\tException\tThrowing exception because "
           "ConnectServer (native) failed\thr 0x8004100E\r\n",
           "\tInfoCC\tCCWMIAccess\tCCWMIAccess\tEnter\tAn instance of CCWMIAccess has been "
           "created.\t\r\n",
           "\tInfoCC\tCCWMIAccess\t~CCWMIAccess\tLeave\tAn instance of CCWMIAccess has been "
           "destroyed.\t\r\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// Checks that the context given at construction reaches ConnectServer and then every service call,
// by comparing what the recording locator and the fake services noted.
TEST_F(CCWMIAccessTest, Context_FeatureValues_GoWithEveryCall) {
  CompileSchemas();
  PutItem(1, "first", platform::wmi::Value::Signed(1));
  auto script = std::make_shared<ServicesScript>();
  LocatorRecorder recorder(script);
  ASSERT_EQ(recorder.status(), S_OK);
  CCWMIAccess access("QEV.WinYORB", "1.00", "WinYORB");
  // The context exists before any connection does, which is what allows the connect itself to
  // carry it.
  ASSERT_NE(access.GetContext(), nullptr);
  ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, nullptr), S_OK);
  EXPECT_EQ(access.GetClassInstances("CCTest_Item"), S_OK);
  EXPECT_EQ(access.ExecuteQuery("SELECT * FROM CCTest_Item"), S_OK);
  EXPECT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
  EXPECT_EQ(access.PutInstance(0), S_OK);
  EXPECT_EQ(access.GetMethodSignature("CCTest_Item", "Ping"), S_OK);
  // The script has no method handler, so the call goes on to the real service, which has no
  // provider for Ping. The failure does not matter here, as the call is recorded with its context
  // all the same.
  EXPECT_EQ(access.ExecuteMethod("CCTest_Item", "Ping"), WBEM_E_NOT_SUPPORTED);

  const ContextValues feature = {
      {"FeatureName", "QEV.WinYORB"}, {"FeatureVersion", "1.00"}, {"ContextName", "WinYORB"}};
  ASSERT_EQ(recorder.records().size(), 1u);
  EXPECT_EQ(recorder.records()[0].context, feature);
  std::vector<std::string> operations;
  for (const auto& [operation, context] : script->calls) {
    operations.push_back(operation);
    EXPECT_EQ(context, feature) << operation;
  }
  // GetMethodSignature shows up as the second GetObject, because it fetches the class.
  // ExecuteMethod adds ExecMethod alone, so it did not fetch the class again.
  EXPECT_EQ(operations, (std::vector<std::string>{"CreateInstanceEnum", "ExecQuery", "GetObject",
                                                  "PutInstance", "GetObject", "ExecMethod"}));

  // A new context replaces the old one, in the map's order.
  ASSERT_EQ(access.SetContext(ContextValueMap{{"Zeta", "z"}, {"Alpha", "a"}}), S_OK);
  // Only the calls after the change are of interest. No reconnect is made in between, so a new
  // context must take effect on the existing connection.
  script->calls.clear();
  EXPECT_EQ(access.GetObject("CCTest_Item"), S_OK);
  ASSERT_EQ(script->calls.size(), 1u);
  EXPECT_EQ(script->calls[0].second, (ContextValues{{"Alpha", "a"}, {"Zeta", "z"}}));
}

// A context is either complete or absent: one value that cannot be converted drops the others as
// well, and the context from before is not kept.
TEST_F(CCWMIAccessTest, Context_FailedValue_LeavesNoContext) {
  CCWMIAccess access("Feature", "1.00", "Context");
  // Makes sure that there was a context to lose; otherwise the null checks below would prove
  // nothing.
  ASSERT_NE(access.GetContext(), nullptr);
  // Not UTF-8: the value cannot be set; the other two are, and the context is dropped.
  EXPECT_EQ(access.SetContext("Feature", "\xFF\xFE", "Context"), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(access.GetContext(), nullptr);
  // The map is walked in key order, so A is already set when B fails: C3 opens a two-byte UTF-8
  // sequence that never gets its second byte.
  EXPECT_EQ(access.SetContext(ContextValueMap{{"A", "1"}, {"B", "\xC3"}}),
            WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(access.GetContext(), nullptr);
  // Null texts are empty values.
  EXPECT_EQ(access.SetContext(nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(ReadContext(access.GetContext()),
            (ContextValues{{"FeatureName", ""}, {"FeatureVersion", ""}, {"ContextName", ""}}));
}

// Counts the references on an object that the tests hand over.
ULONG References(IUnknown* object) {
  // Release returns the count that remains, which after the matching AddRef is the count from
  // before. The object is left unchanged.
  object->AddRef();
  return object->Release();
}

// Attaching consumes a reference that the caller already owns, while assigning a pointer adds one
// of its own. The tests measure both against the count held outside the object, so a leak or a
// double release shows as a wrong number.
TEST_F(CCWMIAccessTest, Attach_TakesOverTheReference_AssignAddsOne) {
  ComPtr<IWbemServices> services = RealServices("root");
  ASSERT_TRUE(services);
  ULONG base = References(services.Get());
  {
    CCWMIAccess access;
    EXPECT_EQ(access.AttachNamespace(nullptr), WBEM_E_INVALID_PARAMETER);
    services->AddRef();  // the reference the object takes over
    EXPECT_EQ(access.AttachNamespace(services.Get()), S_OK);
    // One more than the base is the reference added by hand just above; a value of base + 2 would
    // mean that AttachNamespace had added another.
    EXPECT_EQ(References(services.Get()), base + 1);
    EXPECT_STREQ(access.GetNamespace(), "");
    // Attached services have no known name, and an empty name must not be taken for a match.
    // Otherwise the connect below would report an existing connection instead of an invalid
    // namespace.
    EXPECT_FALSE(access.AlreadyConnectedToNamespace(""));
    EXPECT_EQ(access.ConnectToNamespace("", 0, nullptr), WBEM_E_INVALID_NAMESPACE);
  }
  // The destructor has released the attached reference.
  EXPECT_EQ(References(services.Get()), base);
  {
    CCWMIAccess access;
    access = services.Get();
    EXPECT_EQ(References(services.Get()), base + 1);
    EXPECT_EQ(static_cast<IWbemServices*>(access), services.Get());
    // The cast picks the overload, as a bare nullptr would suit the assignment from a class object
    // just as well. Assigning null releases the held services and leaves the object unconnected.
    access = static_cast<IWbemServices*>(nullptr);
    EXPECT_EQ(References(services.Get()), base);
    EXPECT_EQ(access.GetClassInstances("__NAMESPACE"), WBEM_E_INITIALIZATION_FAILURE);
  }

  ComPtr<IWbemClassObject> object;
  // A null path asks the service for an empty class object, which is enough for counting
  // references and needs no schema.
  ASSERT_EQ(services->GetObject(nullptr, 0, nullptr, &object, nullptr), S_OK);
  ULONG object_base = References(object.Get());
  CCWMIAccess access;
  EXPECT_EQ(access.AttachInstanceObject(nullptr), WBEM_E_INVALID_PARAMETER);
  // A pointer value that is neither null nor valid, so that the check below can tell whether the
  // failing call really wrote null to it.
  IWbemClassObject* out = reinterpret_cast<IWbemClassObject*>(0x1);
  EXPECT_EQ(access.ReturnInstanceObject(nullptr), WBEM_E_INVALID_PARAMETER);
  EXPECT_EQ(access.ReturnInstanceObject(&out), WBEM_E_NOT_AVAILABLE);
  EXPECT_EQ(out, nullptr);
  access = object.Get();
  EXPECT_EQ(References(object.Get()), object_base + 1);
  EXPECT_EQ(static_cast<IWbemClassObject*>(access), object.Get());
  ASSERT_EQ(access.ReturnInstanceObject(&out), S_OK);
  EXPECT_EQ(out, object.Get());
  // One reference is held by the access object and one by out. The caller owns the latter and has
  // to release it.
  EXPECT_EQ(References(object.Get()), object_base + 2);
  out->Release();
}

// Assignment shares the services, the current object and the enumerator and takes over the amended
// setting and the namespace name, but the target keeps its own timeout.
TEST_F(CCWMIAccessTest, AssignObject_SharesPointersKeepsOwnTimeOut) {
  CompileSchemas();
  PutItem(1, "first", platform::wmi::Value::Signed(1));
  PutItem(2, "second", platform::wmi::Value::Signed(2));
  CCWMIAccess source;
  ASSERT_EQ(source.ConnectToNamespace(kTestNamespace, 0, "MS_409"), S_OK);
  // Two items are stored and GetClassInstances already makes the first one current, so exactly one
  // step is left in the enumerator. That lets the shared position be seen below.
  ASSERT_EQ(source.GetClassInstances("CCTest_Item"), S_OK);
  CCWMIAccess copy(CCLibRevision::kNewer);
  ASSERT_EQ(copy.SetTimeOut(500), S_OK);
  copy = source;
  EXPECT_EQ(copy.GetTimeOut(), 500);
  EXPECT_TRUE(copy.IsAmended());
  EXPECT_STREQ(copy.GetNamespace(), kTestNamespace);
  EXPECT_EQ(static_cast<IWbemServices*>(copy), static_cast<IWbemServices*>(source));
  EXPECT_EQ(static_cast<IWbemClassObject*>(copy), static_cast<IWbemClassObject*>(source));
  // One enumerator, shared: the copy moves it on.
  EXPECT_EQ(copy.GetNextWMIInstanceInEnumerator(), S_OK);
  // The copy took the second item, so the source finds the end. With separate enumerators the
  // source would still have got its own second item.
  EXPECT_EQ(source.GetNextWMIInstanceInEnumerator(), WBEM_E_NOT_AVAILABLE);
  // Assigning through a reference to itself must not release the pointers before they are taken
  // over again.
  CCWMIAccess& same = copy;
  copy = same;
  EXPECT_NE(static_cast<IWbemServices*>(copy), nullptr);

  // An object without an enumerator leaves the target without one.
  CCWMIAccess empty;
  copy = empty;
  // Without an enumerator the result is WBEM_E_UNEXPECTED, which differs from WBEM_E_NOT_AVAILABLE
  // at the end of an existing one.
  EXPECT_EQ(copy.GetNextWMIInstanceInEnumerator(), WBEM_E_UNEXPECTED);
  EXPECT_EQ(static_cast<IWbemServices*>(copy), nullptr);
  // The source is unaffected by the emptied copy, and a copy-constructed object can use its
  // connection at once.
  CCWMIAccess constructed(source);
  EXPECT_EQ(constructed.GetObject("CCTest_Item.ID=2"), S_OK);
}

// Every operation on an object that lacks what it needs gives its fixed result and calls
// nothing.
TEST_F(CCWMIAccessTest, MissingMembers_GiveFixedResults) {
  ComVariant value;
  char name[64];
  // The calls are held as std::function because some lambdas capture the shared value or name
  // buffer, which rules out plain function pointers.
  struct Case {
    const char* operation;
    std::function<HRESULT(CCWMIAccess&)> call;
    HRESULT result;
  };
  const HRESULT kInit = WBEM_E_INITIALIZATION_FAILURE;
  const HRESULT kUnexpected = WBEM_E_UNEXPECTED;
  const Case cases[] = {
      {"SetProxyBlanket", [](CCWMIAccess& a) { return a.SetProxyBlanket(); }, kInit},
      {"ExecuteQuery", [](CCWMIAccess& a) { return a.ExecuteQuery("SELECT * FROM X"); }, kInit},
      {"GetClassInstances", [](CCWMIAccess& a) { return a.GetClassInstances("X"); }, kInit},
      {"GetNextWMIInstanceInEnumerator",
       [](CCWMIAccess& a) { return a.GetNextWMIInstanceInEnumerator(); }, kUnexpected},
      {"ResetInstanceEnumerator", [](CCWMIAccess& a) { return a.ResetInstanceEnumerator(); },
       kUnexpected},
      {"GetAssociatedClassInstances",
       [](CCWMIAccess& a) { return a.GetAssociatedClassInstances("A", "B"); }, kInit},
      {"GetNextAssociatedClassInstances",
       [](CCWMIAccess& a) { return a.GetNextAssociatedClassInstances(); }, kInit},
      {"GetObject", [](CCWMIAccess& a) { return a.GetObject("X"); }, kInit},
      {"NewInstance", [](CCWMIAccess& a) { return a.NewInstance("X"); }, kInit},
      {"PutInstance", [](CCWMIAccess& a) { return a.PutInstance(0); }, kUnexpected},
      {"GetProperty", [&](CCWMIAccess& a) { return a.GetProperty("X", &value); }, kUnexpected},
      {"SetProperty", [&](CCWMIAccess& a) { return a.SetProperty("X", &value); }, kUnexpected},
      {"PutWMIInstanceProperty",
       [&](CCWMIAccess& a) { return a.PutWMIInstanceProperty("X", &value); }, kUnexpected},
      {"VerifyPutWMIInstanceProperty",
       [&](CCWMIAccess& a) { return a.VerifyPutWMIInstanceProperty("X", &value); }, kUnexpected},
      {"BeginPropertyEnumeration", [](CCWMIAccess& a) { return a.BeginPropertyEnumeration(); },
       kUnexpected},
      {"EndPropertyEnumeration", [](CCWMIAccess& a) { return a.EndPropertyEnumeration(); },
       kUnexpected},
      {"GetNextProperty",
       [&](CCWMIAccess& a) { return a.GetNextProperty(name, &value, sizeof name); }, kUnexpected},
      {"GetMappedProperty", [&](CCWMIAccess& a) { return a.GetMappedProperty("X", &value, 0); },
       kInit},
      {"GetClassQualifier", [&](CCWMIAccess& a) { return a.GetClassQualifier("X", "Q", &value); },
       kInit},
      {"PutClassQualifier", [&](CCWMIAccess& a) { return a.PutClassQualifier("X", "Q", &value); },
       kInit},
      {"GetQualifier", [&](CCWMIAccess& a) { return a.GetQualifier("Q", &value); }, kUnexpected},
      {"SetQualifier", [&](CCWMIAccess& a) { return a.SetQualifier("Q", &value); }, kUnexpected},
      {"GetMethodSignature", [](CCWMIAccess& a) { return a.GetMethodSignature("X", "M"); }, kInit},
      {"SetMethodInputParameter",
       [&](CCWMIAccess& a) { return a.SetMethodInputParameter("P", &value); }, kUnexpected},
      {"ExecuteMethod", [](CCWMIAccess& a) { return a.ExecuteMethod("X", "M"); }, kInit},
      {"ExecuteMethod (records)",
       [](CCWMIAccess& a) { return a.ExecuteMethod("X", "M", nullptr, 0); }, kInit},
      {"GetMethodOutputParameter",
       [&](CCWMIAccess& a) { return a.GetMethodOutputParameter("P", &value); }, kUnexpected},
      {"ExecuteMethodAsync", [](CCWMIAccess& a) { return a.ExecuteMethodAsync("X", "M", 100); },
       kInit},
  };
  for (const Case& c : cases) {
    // A new object for each case, so that nothing an earlier call may have left behind can change
    // the result.
    CCWMIAccess access;
    EXPECT_EQ(c.call(access), c.result) << c.operation;
  }
  // Nothing was started for any of them.
  EXPECT_FALSE(std::filesystem::exists(platform::wmi::protocol::PidPath()));
}

// Null or unusable arguments on a connected object with a current object.
TEST_F(CCWMIAccessTest, BadArguments_InvalidParameter) {
  CompileSchemas();
  PutItem(1, "first", platform::wmi::Value::Signed(1));
  ComVariant value;
  char name[64];
  struct Case {
    const char* operation;
    std::function<HRESULT(CCWMIAccess&)> call;
  };
  // Besides null pointers the table holds text that is not UTF-8, a negative record count, a count
  // of 2 with no records behind it, and a timeout of -2. A null record pointer is not wrong in
  // itself: with a count of 0 it is used in MissingMembers_GiveFixedResults and gives the result
  // for missing services.
  const Case cases[] = {
      {"ConnectToNamespace", [](CCWMIAccess& a) { return a.ConnectToNamespace(nullptr); }},
      {"ConnectToNamespace (credentials)",
       [](CCWMIAccess& a) { return a.ConnectToNamespace(nullptr, "u", "p"); }},
      {"ExecuteQuery", [](CCWMIAccess& a) { return a.ExecuteQuery(nullptr); }},
      {"ExecuteQuery (not UTF-8)", [](CCWMIAccess& a) { return a.ExecuteQuery("SELECT \xFF"); }},
      {"GetClassInstances", [](CCWMIAccess& a) { return a.GetClassInstances(nullptr); }},
      {"GetAssociatedClassInstances (source)",
       [](CCWMIAccess& a) { return a.GetAssociatedClassInstances(nullptr, "B"); }},
      {"GetAssociatedClassInstances (result)",
       [](CCWMIAccess& a) { return a.GetAssociatedClassInstances("CCTest_Item", nullptr); }},
      // A result class that would change the query it goes into.
      {"GetAssociatedClassInstances (query text)",
       [](CCWMIAccess& a) {
         return a.GetAssociatedClassInstances("CCTest_Item", "B AssocClass = C");
       }},
      {"GetObject", [](CCWMIAccess& a) { return a.GetObject(nullptr); }},
      {"NewInstance", [](CCWMIAccess& a) { return a.NewInstance(nullptr); }},
      {"GetProperty (name)", [&](CCWMIAccess& a) { return a.GetProperty(nullptr, &value); }},
      {"GetProperty (value)", [](CCWMIAccess& a) { return a.GetProperty("Name", nullptr); }},
      {"SetProperty", [](CCWMIAccess& a) { return a.SetProperty("Name", nullptr); }},
      {"PutWMIInstanceProperty",
       [&](CCWMIAccess& a) { return a.PutWMIInstanceProperty(nullptr, &value); }},
      {"VerifyPutWMIInstanceProperty",
       [](CCWMIAccess& a) { return a.VerifyPutWMIInstanceProperty("Name", nullptr); }},
      {"GetNextProperty", [&](CCWMIAccess& a) { return a.GetNextProperty(nullptr, &value, 8); }},
      {"GetNextProperty (value)",
       [&](CCWMIAccess& a) { return a.GetNextProperty(name, nullptr, sizeof name); }},
      {"GetMappedProperty",
       [](CCWMIAccess& a) { return a.GetMappedProperty("Level", nullptr, 0); }},
      {"GetClassQualifier",
       [&](CCWMIAccess& a) { return a.GetClassQualifier(nullptr, "version", &value); }},
      {"PutClassQualifier",
       [](CCWMIAccess& a) { return a.PutClassQualifier("CCTest_Item", "version", nullptr); }},
      {"GetQualifier", [&](CCWMIAccess& a) { return a.GetQualifier(nullptr, &value); }},
      {"SetQualifier", [](CCWMIAccess& a) { return a.SetQualifier("version", nullptr); }},
      {"GetMethodSignature",
       [](CCWMIAccess& a) { return a.GetMethodSignature("CCTest_Item", nullptr); }},
      {"ExecuteMethod", [](CCWMIAccess& a) { return a.ExecuteMethod(nullptr, "Ping"); }},
      {"ExecuteMethod (records)",
       [](CCWMIAccess& a) { return a.ExecuteMethod("CCTest_Item", "Ping", nullptr, -1); }},
      {"ExecuteMethod (count above records)",
       [](CCWMIAccess& a) { return a.ExecuteMethod("CCTest_Item", "Ping", nullptr, 2); }},
      {"SetTimeOut", [](CCWMIAccess& a) { return a.SetTimeOut(-2); }},
  };
  for (const Case& c : cases) {
    // Connecting and fetching the item anew for each case matters because some calls, such as
    // ConnectToNamespace, could change the connection or the current object for the next one.
    CCWMIAccess access;
    ASSERT_EQ(access.ConnectToNamespace(kTestNamespace, 0, "MS_409"), S_OK);
    // With a connection and a current object in place, neither of the results for missing members
    // can hide the check of the arguments.
    ASSERT_EQ(access.GetObject("CCTest_Item.ID=1"), S_OK);
    EXPECT_EQ(c.call(access), WBEM_E_INVALID_PARAMETER) << c.operation;
  }
}

}  // namespace
}  // namespace cclib_wmi_test
