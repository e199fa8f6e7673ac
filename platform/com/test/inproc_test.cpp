// In-process activation of the test module, registered into the test's own machine root.
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/token.h"
#include "test_interfaces.h"

namespace {

using platform::com::ComPtr;

// Also the path expected in the registry after registration, so the module must report its own
// path in exactly this form.
const char* const kModule = WENDREL_HELPER_COMTESTSERVER;

// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F20}
constexpr CLSID kMissingModuleClass = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x20}};
// {6E3C1A10-52D4-4F0B-9C61-0D2B5E8A7F21}
constexpr CLSID kNeverRegistered = {
    0x6E3C1A10, 0x52D4, 0x4F0B, {0x9C, 0x61, 0x0D, 0x2B, 0x5E, 0x8A, 0x7F, 0x21}};

// Leaves ProgIDs, threading model and AppID at their defaults: enough for a class that is only
// looked up by CLSID.
platform::com::ClassRegistration ClassOnly(const CLSID& clsid, const char* description) {
  platform::com::ClassRegistration reg;
  reg.clsid = clsid;
  reg.description = description;
  return reg;
}

// Loads the module, runs one export without parameters and drops the handle again. E_FAIL also
// stands for a module that does not load or lacks the export.
HRESULT CallModuleExport(const char* name) {
  void* module = dlopen(kModule, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr)
    return E_FAIL;
  auto entry = reinterpret_cast<HRESULT (*)()>(dlsym(module, name));
  HRESULT hr = entry == nullptr ? E_FAIL : entry();
  dlclose(module);
  return hr;
}

// RTLD_NOLOAD gives a handle only if the module is already in the process. That handle counts as a
// reference, so without the dlclose the probe itself would keep the module loaded.
bool ModuleLoaded() {
  void* module = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr)
    return false;
  dlclose(module);
  return true;
}

// Asks the copy that is already loaded, as only that one has the counts of live objects and locks.
// E_FAIL means not loaded, distinct from the S_OK and S_FALSE of the export.
HRESULT ModuleCanUnloadNow() {
  void* module = dlopen(kModule, RTLD_NOW | RTLD_NOLOAD);
  if (module == nullptr)
    return E_FAIL;
  auto entry = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllCanUnloadNow"));
  HRESULT hr = entry();
  dlclose(module);
  return hr;
}

// Each test starts in a single-threaded apartment with the module registered, though not
// necessarily loaded.
class ComInprocTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    // S_OK and not S_FALSE: the thread must have no apartment left over, so every test has to
    // balance its own extra CoInitializeEx calls.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    ASSERT_EQ(CallModuleExport("DllRegisterServer"), S_OK);
  }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(ComInprocTest, ProgIdsResolveBothWays) {
  // The lower-case entry shows that case is ignored; the one with a backslash must be refused and
  // not followed as a registry path.
  struct Case {
    const wchar_t* prog_id;
    HRESULT hr;
  } cases[] = {{L"WendrelTest.Calc", S_OK},
               {L"WendrelTest.Calc.1", S_OK},
               {L"wendreltest.calc", S_OK},
               {L"WendrelTest.Other", CO_E_CLASSSTRING},
               {L"CLSID\\..", CO_E_CLASSSTRING}};
  for (const Case& c : cases) {
    CLSID clsid{};
    EXPECT_EQ(CLSIDFromProgID(c.prog_id, &clsid), c.hr) << platform::WideToUtf8(c.prog_id);
    // A failed lookup has to leave CLSID_NULL, so callers cannot go on with a half-written id.
    EXPECT_EQ(clsid, c.hr == S_OK ? CLSID_TestCalc : CLSID_NULL);
  }
  LPOLESTR prog_id = nullptr;
  ASSERT_EQ(ProgIDFromCLSID(CLSID_TestCalc, &prog_id), S_OK);
  EXPECT_STREQ(prog_id, L"WendrelTest.Calc.1");
  CoTaskMemFree(prog_id);
  // The variable still holds the freed pointer, so the null check after it shows that a failing
  // call resets its out parameter.
  EXPECT_EQ(ProgIDFromCLSID(kNeverRegistered, &prog_id), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(prog_id, nullptr);

  // A version-independent ProgID that names its class only through CurVer.
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_CLASSES_ROOT, "WendrelTest.OnlyCurVer\\CurVer", &key), 0);
  const char current[] = "WendrelTest.Calc.1";
  // The size of a REG_SZ value includes the NUL, which sizeof counts: 19 bytes for 18 characters.
  ASSERT_EQ(
      RegSetValueExA(key, "", 0, REG_SZ, reinterpret_cast<const BYTE*>(current), sizeof current),
      0);
  RegCloseKey(key);
  CLSID clsid{};
  // CLSIDFromString takes a ProgID too. The key has no CLSID of its own, so the answer comes from
  // following CurVer to WendrelTest.Calc.1.
  EXPECT_EQ(CLSIDFromString(L"WendrelTest.OnlyCurVer", &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestCalc);

  auto info = platform::com::LookupClass(CLSID_TestCalc);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->inproc_server, kModule);
  EXPECT_EQ(info->threading_model, "Both");
  EXPECT_EQ(info->version_independent_prog_id, "WendrelTest.Calc");
  EXPECT_EQ(info->app_id, APPID_TestServer);
}

TEST_F(ComInprocTest, CreatedByProgIdAndClsidInEveryServerContext) {
  // All three masks contain the in-process bit, and the module is the only server registered for
  // the class.
  for (DWORD context : {CLSCTX_INPROC_SERVER, CLSCTX_SERVER, CLSCTX_ALL}) {
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"WendrelTest.Calc", &clsid), S_OK);
    ComPtr<ITestCalc> calc;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, context, IID_PPV_ARGS(&calc)), S_OK) << context;
    LONG sum = 0;
    EXPECT_EQ(calc->Add(40, 2, &sum), S_OK);
    EXPECT_EQ(sum, 42);

    // The second interface of the coclass, and one identity for both.
    ComPtr<ITestGreeter> greeter;
    ASSERT_EQ(calc.As(&greeter), S_OK);
    platform::com::ComBstr text;
    EXPECT_EQ(greeter->Greet(platform::com::ComBstr(L"you"), &text), S_OK);
    EXPECT_EQ(text.View(), L"Hello, you");
    // COM identity is defined on IUnknown: every query for it on one object gives the same
    // pointer, while pointers to two other interfaces may differ.
    ComPtr<IUnknown> a, b;
    ASSERT_EQ(calc.As(&a), S_OK);
    ASSERT_EQ(greeter.As(&b), S_OK);
    EXPECT_EQ(a.Get(), b.Get());

    // A junk value instead of null, so that null afterwards proves the failing call cleared it.
    void* missing = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(calc->QueryInterface(IID_ITestMissing, &missing), E_NOINTERFACE);
    EXPECT_EQ(missing, nullptr);
  }
}

TEST_F(ComInprocTest, FailuresNeverHandOutAPointer) {
  ASSERT_EQ(platform::com::RegisterInprocServer(ClassOnly(kMissingModuleClass, "missing module"),
                                                "/nonexistent/Missing.dll"),
            S_OK);
  // The module exists but its class table lacks this CLSID, so the failure arises in
  // DllGetClassObject and not in loading.
  ASSERT_EQ(
      platform::com::RegisterInprocServer(ClassOnly(CLSID_TestUnserved, "not served"), kModule),
      S_OK);
  // The cases fail at different stages: the registry lookup, the loading of the module, its class
  // table, the query for the interface, and the context mask. A class registered only in process
  // counts as not registered when just a local server is asked for.
  struct Case {
    const char* label;
    CLSID clsid;
    DWORD context;
    IID iid;
    HRESULT hr;
  } cases[] = {
      {"not registered", kNeverRegistered, CLSCTX_ALL, IID_ITestCalc, REGDB_E_CLASSNOTREG},
      {"module missing", kMissingModuleClass, CLSCTX_INPROC_SERVER, IID_ITestCalc,
       HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
      {"class not in module", CLSID_TestUnserved, CLSCTX_INPROC_SERVER, IID_ITestCalc,
       CLASS_E_CLASSNOTAVAILABLE},
      {"interface not answered", CLSID_TestCalc, CLSCTX_ALL, IID_ITestMissing, E_NOINTERFACE},
      {"only a local server asked for", CLSID_TestCalc, CLSCTX_LOCAL_SERVER, IID_ITestCalc,
       REGDB_E_CLASSNOTREG},
      {"no context", CLSID_TestCalc, 0, IID_ITestCalc, E_INVALIDARG},
  };
  for (const Case& c : cases) {
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, nullptr, c.context, c.iid, &object), c.hr) << c.label;
    EXPECT_EQ(object, nullptr) << c.label;
  }
  // Aggregation is refused by the class factory.
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
            S_OK);
  void* object = reinterpret_cast<void*>(0x1);
  // The factory serves as a non-null outer object. IID_IUnknown is the one interface COM allows in
  // aggregation, so the refusal cannot be due to the interface.
  EXPECT_EQ(factory->CreateInstance(factory.Get(), IID_IUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
}

// Three things hold the module here: an object, a class factory and a server lock. They are
// dropped one at a time, and the module may go only after the last.
TEST_F(ComInprocTest, ModuleUnloadsAfterTheLastRelease) {
  ComPtr<ITestCalc> calc;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&calc)),
            S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
            S_OK);
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE);
  calc.Reset();
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE) << "a held class factory keeps the module";
  // Locked before the factory is released, so there is no moment at which nothing holds the
  // module.
  factory->LockServer(TRUE);
  factory.Reset();
  EXPECT_EQ(ModuleCanUnloadNow(), S_FALSE) << "a server lock keeps the module";
  // Unloads modules that answer S_OK to DllCanUnloadNow; the lock makes this one answer S_FALSE,
  // so it stays.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(ModuleLoaded());

  // The lock belongs to the module and not to the factory that took it, so a new factory can
  // release it.
  ASSERT_EQ(CoGetClassObject(CLSID_TestCalc, CLSCTX_INPROC_SERVER, nullptr, IID_PPV_ARGS(&factory)),
            S_OK);
  factory->LockServer(FALSE);
  factory.Reset();
  EXPECT_EQ(ModuleCanUnloadNow(), S_OK);
  // Being allowed to unload is not enough: the module stays in the process until this call lets it
  // go.
  CoFreeUnusedLibraries();
  EXPECT_FALSE(ModuleLoaded());

  // Loaded again on the next activation.
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&calc)),
            S_OK);
  EXPECT_TRUE(ModuleLoaded());
}

TEST_F(ComInprocTest, UnregisterRemovesTheKeys) {
  ASSERT_EQ(CallModuleExport("DllUnregisterServer"), S_OK);
  CLSID clsid{};
  EXPECT_EQ(CLSIDFromProgID(L"WendrelTest.Calc", &clsid), CO_E_CLASSSTRING);
  EXPECT_FALSE(platform::com::LookupClass(CLSID_TestCalc).has_value());
  HKEY key = nullptr;
  // The AppID entry is also filed under the module's name, and that key has to disappear along
  // with the class.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID\\ComTestServer.DLL", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_ITestCalc, &object),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComInprocTest, ApartmentRules) {
  // SetUp entered the apartment already. S_FALSE still counts as an entry and needs its own
  // CoUninitialize; the RPC_E_CHANGED_MODE after it does not.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  CoUninitialize();  // the S_FALSE call
  EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::kSingleThreaded);

  // Apartments belong to threads: this one starts without any although the test's thread has one.
  // An ASSERT in the lambda ends only the lambda.
  std::thread([] {
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(platform::com::CurrentApartment(), platform::com::Apartment::kNone);
    EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_ITestCalc, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ComPtr<ITestCalc> calc;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&calc)), S_OK);
    // Released by hand because the ComPtr would otherwise live until the end of the lambda, past
    // CoUninitialize.
    calc.Reset();
    CoUninitialize();
  }).join();
}

TEST_F(ComInprocTest, RegisteredClassObjectsComeFirst) {
  ComPtr<IClassFactory> factory;
  using Factory = platform::com::ClassFactory<TestCalc, false>;
  ASSERT_EQ(Factory::Create(IID_PPV_ARGS(&factory)), S_OK);
  DWORD cookie = 0;
  // The registry has no entry for this CLSID, so the creation below can succeed only through the
  // factory registered here.
  ASSERT_EQ(CoRegisterClassObject(kNeverRegistered, factory.Get(), CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  ComPtr<ITestCalc> calc;
  EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&calc)),
            S_OK);
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revoke; after it the class is unknown again.
  EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
  EXPECT_EQ(CoCreateInstance(kNeverRegistered, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&calc)),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComInprocTest, GlobalInterfaceTableHandsPointersBetweenThreads) {
  ComPtr<IGlobalInterfaceTable> table;
  ASSERT_EQ(CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER,
                             IID_PPV_ARGS(&table)),
            S_OK);
  ComPtr<ITestCalc> calc;
  ASSERT_EQ(CoCreateInstance(CLSID_TestCalc, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&calc)),
            S_OK);
  DWORD cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(calc.Get(), IID_ITestCalc, &cookie), S_OK);
  // The table keeps a reference of its own, so the object outlives the test's pointer.
  calc.Reset();
  ComPtr<ITestGreeter> greeter;
  // Registered as ITestCalc but fetched as ITestGreeter: the table queries the object for whatever
  // interface is asked.
  ASSERT_EQ(table->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&greeter)), S_OK);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, IID_PPV_ARGS(&greeter)), E_INVALIDARG);
}

TEST_F(ComInprocTest, ImpersonationFollowsTheCallersLevel) {
  // Outside a call there is no client to impersonate.
  EXPECT_EQ(CoImpersonateClient(), RPC_E_CALL_COMPLETE);
  struct Case {
    DWORD level;
    platform::ImpersonationLevel token_level;
  } cases[] = {{RPC_C_IMP_LEVEL_IDENTIFY, platform::ImpersonationLevel::kIdentification},
               {RPC_C_IMP_LEVEL_IMPERSONATE, platform::ImpersonationLevel::kImpersonation}};
  for (const Case& c : cases) {
    platform::com::CallerIdentity caller;
    caller.uid = 4242;
    caller.gid = 4343;
    caller.groups = {4444};
    caller.impersonation_level = c.level;
    {
      // Stands in for the dispatch of a remote call: while it is in scope, the made-up caller is
      // the current one on this thread.
      platform::com::ScopedCallContext call(caller);
      ASSERT_NE(platform::com::CurrentCaller(), nullptr);
      EXPECT_EQ(platform::com::CurrentCaller()->uid, 4242u);
      ASSERT_EQ(CoImpersonateClient(), S_OK);
      auto identity = platform::ThreadIdentity();
      ASSERT_TRUE(identity.has_value());
      EXPECT_EQ(identity->uid, 4242u);
      HANDLE token = nullptr;
      // TRUE has the access check made as the process and not as the impersonated caller 4242.
      ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
      SECURITY_IMPERSONATION_LEVEL level{};
      DWORD size = 0;
      ASSERT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size));
      CloseHandle(token);
      // Two separate enums, one of Win32 and one of the platform, compared by number: their values
      // have to stay aligned.
      EXPECT_EQ(static_cast<int>(level), static_cast<int>(c.token_level));
      // Left impersonating: the end of the call reverts.
    }
    // Nothing called CoRevertToSelf, so the thread got its own identity back from the end of the
    // scope alone.
    EXPECT_FALSE(platform::ThreadIdentity().has_value());
    EXPECT_EQ(platform::com::CurrentCaller(), nullptr);
  }
}

}  // namespace
