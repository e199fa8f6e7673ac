// The local test server: serves the remote test class in a single-threaded or multithreaded
// apartment, with an access policy chosen on its command line, and ends when it is not used.
//
//   com_test_local_server [--clsid={...}] [--sta] [--deny] [--allow-gid=N] [--idle-ms=N]
//                         [--exit-at-once] [/RegServer | /UnregServer] [-Embedding]
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/token.h"
#include "test_interfaces.h"

namespace {

// Command-line switches choose the class ID, apartment, access policy and idle time, and main then
// offers TestRemote through a LocalServerModule under that ID. The order matters: the apartment
// comes first, then the policy, then the class objects, and Run serves calls until it returns.
// TestRemote keeps no fields, so its methods share no state between calls. They send values back,
// report the process, thread and caller, or hand over another interface, so a client can check
// what crossed the process boundary.
class TestRemote : public ITestRemote, public ITestLocalOnly {
 public:
  using Interfaces = platform::com::InterfaceMap<platform::com::Entry<ITestRemote>,
                                                 platform::com::Entry<ITestLocalOnly>>;

  // The copy goes by byte length, not characters, so a 3-byte string comes back with 3 bytes. Null
  // stays null instead of becoming an empty string.
  HRESULT Echo(BSTR text, BSTR* echoed) override {
    *echoed = text == nullptr ? nullptr
                              : SysAllocStringByteLen(reinterpret_cast<const char*>(text),
                                                      SysStringByteLen(text));
    return S_OK;
  }
  HRESULT Describe(VARIANT value, VARIANT* text) override {
    if ((value.vt & VT_ARRAY) != 0) {
      // These starting values make the count -1 - 0 + 1 = 0 if neither bound can be read.
      LONG upper = -1, lower = 0;
      SafeArrayGetLBound(value.parray, 1, &lower);
      SafeArrayGetUBound(value.parray, 1, &upper);
      text->vt = VT_I4;
      text->lVal = upper - lower + 1;
      return S_OK;
    }
    // VARIANT_ALPHABOOL turns a true boolean into a word; without it the text would be "-1".
    return VariantChangeType(text, &value, VARIANT_ALPHABOOL, VT_BSTR);
  }
  HRESULT Reverse(SAFEARRAY* items, SAFEARRAY** reversed) override {
    if (items == nullptr)
      return E_INVALIDARG;
    // The copy supplies the element type and bounds; the loop then overwrites its elements from
    // the untouched source.
    HRESULT hr = SafeArrayCopy(items, reversed);
    if (FAILED(hr))
      return hr;
    LONG lower = 0, upper = 0;
    SafeArrayGetLBound(items, 1, &lower);
    SafeArrayGetUBound(items, 1, &upper);
    for (LONG i = lower; i <= upper; ++i) {
      // Mirrors the index within the bounds: for 1..3, i = 1 reads 3, i = 2 reads 2 and i = 3
      // reads 1.
      LONG from = upper - (i - lower);
      void* element = nullptr;
      SafeArrayPtrOfIndex(items, &from, &element);
      VARTYPE vt = VT_EMPTY;
      SafeArrayGetVartype(items, &vt);
      if (vt == VT_BSTR) {
        // SafeArrayPutElement takes a BSTR itself, but a pointer to the value for other types, so
        // the element pointer is dereferenced only here.
        SafeArrayPutElement(*reversed, &i, *static_cast<BSTR*>(element));
      } else {
        SafeArrayPutElement(*reversed, &i, element);
      }
    }
    return S_OK;
  }
  HRESULT WhoAmI(LONG* caller_uid, LONG* level, LONG* token_uid) override {
    const platform::com::CallerIdentity* caller = platform::com::CurrentCaller();
    if (caller == nullptr)
      return E_UNEXPECTED;
    *caller_uid = static_cast<LONG>(caller->uid);
    *level = static_cast<LONG>(caller->impersonation_level);
    *token_uid = -1;
    if (SUCCEEDED(CoImpersonateClient())) {
      HANDLE token = nullptr;
      // TRUE opens the token with the process's own rights, not those of the client being
      // impersonated.
      if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        SECURITY_IMPERSONATION_LEVEL token_level{};
        DWORD size = 0;
        // Only a token one may act with counts as impersonating.
        if (GetTokenInformation(token, TokenImpersonationLevel, &token_level, sizeof token_level,
                                &size) &&
            token_level >= SecurityImpersonation) {
          *token_uid = static_cast<LONG>(platform::ThreadIdentity()->uid);
        }
        CloseHandle(token);
      }
      // Runs even when no token could be opened, so the thread does not go on as the client.
      CoRevertToSelf();
    }
    return S_OK;
  }
  HRESULT GetIds(LONG* pid, LONG* tid) override {
    *pid = static_cast<LONG>(::getpid());
    *tid = static_cast<LONG>(::syscall(SYS_gettid));
    return S_OK;
  }
  HRESULT CallBack(ITestCallback* sink, BSTR text, LONG* answer) override {
    if (sink == nullptr)
      return E_POINTER;
    // Notify runs while the client's own call is still waiting, and its result becomes this call's
    // result.
    return sink->Notify(text, answer);
  }
  HRESULT MakeChild(ITestCalc** child) override {
    return platform::com::ComObject<TestCalc>::Create(IID_PPV_ARGS(child));
  }
  // Success codes pass through too: 1 reaches the client as S_FALSE.
  HRESULT Fail(LONG code) override { return static_cast<HRESULT>(code); }
  HRESULT Nothing() override { return S_OK; }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

int main(int argc, char** argv) {
  CLSID clsid = CLSID_TestRemote;
  bool sta = false, deny = false, exit_at_once = false;
  long allow_gid = -1;
  DWORD idle_ms = 500;
  // Arguments that match no branch are skipped; /RegServer is left for HandleRegistrationSwitch.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (StartsWith(arg, "--clsid=")) {
      clsid = platform::com::ParseGuid(arg.substr(8)).value_or(CLSID_TestRemote);
    } else if (arg == "--sta") {
      sta = true;
    } else if (arg == "--deny") {
      deny = true;
    } else if (StartsWith(arg, "--allow-gid=")) {
      allow_gid = std::atol(std::string(arg.substr(12)).c_str());
    } else if (StartsWith(arg, "--idle-ms=")) {
      idle_ms = static_cast<DWORD>(std::atol(std::string(arg.substr(10)).c_str()));
    } else if (arg == "--exit-at-once") {
      exit_at_once = true;
    }
  }
  // Leaves before the class is offered, so an activation waiting for this process sees it end.
  if (exit_at_once)
    return 3;

  if (FAILED(CoInitializeEx(nullptr, sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED))) {
    return 1;
  }
  if (deny || allow_gid >= 0) {
    // Admits only a uid no test runs as, and the group named.
    platform::com::AccessPolicy policy;
    policy.uids = {static_cast<uid_t>(0x7FFFFFF0)};
    if (allow_gid >= 0)
      policy.groups = {static_cast<gid_t>(allow_gid)};
    // Set before RegisterClassObjects, so the policy is in place when the class is first offered.
    CoInitializeSecurity(&policy, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                         RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  }

  platform::com::ClassRegistration reg;
  reg.clsid = clsid;
  reg.description = "TestRemote Object";
  reg.prog_id = "WendrelTest.Remote.1";
  reg.version_independent_prog_id = "WendrelTest.Remote";
  reg.app_id = APPID_TestRemote;
  platform::com::LocalServerModule module(
      {{reg, &platform::com::LocalClassFactory<TestRemote>}},
      platform::com::AppIdRegistration{APPID_TestRemote, "TestRemote", "com_test_local_server",
                                       ""});
  int exit_code = 0;
  // A registration run ends here with the module's exit code and never serves the class.
  if (module.HandleRegistrationSwitch(argc, argv, &exit_code)) {
    CoUninitialize();
    return exit_code;
  }
  if (FAILED(module.RegisterClassObjects()))
    return 2;
  // Blocks on the main thread, which with --sta is the apartment where calls run, so
  // CoUninitialize must wait for it.
  module.Run(idle_ms);
  CoUninitialize();
  return 0;
}
