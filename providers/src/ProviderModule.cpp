// The provider modules and programs.
#include "providers/ProviderModule.h"

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "platform/com/localserver.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace providers {

namespace {

// Both places that enable the trace, the constructor for an in-process module and InitializeCom
// for a server, use these same flags.
constexpr DWORD kTraceFlags = TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY;
// How long a local server waits after its last object and lock went.
constexpr DWORD kShutdownDelayMs = 5000;

// The class names the type library by appId, the same identifier that TypeLibOf registers the
// library under. The two must stay equal, or the class would point to a library that is not
// registered.
platform::com::ClassRegistration ClassOf(const ProviderIdentity& identity) {
  platform::com::ClassRegistration reg;
  reg.clsid = identity.clsid;
  reg.description = std::string(identity.implClass) + " Object";
  reg.prog_id = identity.progId;
  reg.version_independent_prog_id = identity.viProgId;
  reg.threading_model = "Both";
  reg.app_id = identity.appId;
  reg.type_lib = identity.appId;
  reg.programmable = true;
  return reg;
}

platform::com::AppIdRegistration AppIdOf(const ProviderIdentity& identity) {
  return {identity.appId, identity.name, identity.fileName, ""};
}

platform::com::TypeLibRegistration TypeLibOf(const ProviderIdentity& identity) {
  // The library's path is that of the running module itself, so what gets registered depends on
  // which binary executes this.
  return {identity.appId, "1.0", std::string(identity.name) + " 1.0 Type Library",
          platform::com::ThisModulePath()};
}

// "RegServer" or "UnregServer" after "/" or "-": +1 or -1; 0 for neither.
int RegistrationSwitch(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
      continue;
    // The comparison ignores case and the first known switch wins: "-regserver /UnregServer" gives
    // 1. Unknown switches are passed over.
    if (platform::EqualsNoCase(arg.substr(1), "RegServer"))
      return 1;
    if (platform::EqualsNoCase(arg.substr(1), "UnregServer"))
      return -1;
  }
  return 0;
}

}  // namespace

CProviderModule::CProviderModule(const ProviderIdentity& identity, ProviderKind kind)
    : identity_(identity), kind_(kind) {
  std::string fn = std::string(identity_.moduleClass) + "::" + identity_.moduleClass;
  std::string text = std::string("An instance of ") + identity_.moduleClass + " was constructed";
  if (kind_ == ProviderKind::kInProcess) {
    // The host process owns COM and its security.
    gg_trace.Enable_By_RegKey(identity_.traceSubKey, kTraceFlags);
  } else {
    // InitializeCom enables the trace before it does anything else, so the trace calls below work
    // the same for both kinds. A failure does not throw; it is kept in failed_.
    HRESULT hr = InitializeCom();
    failed_ = FAILED(hr);
  }
  gg_trace.Trace(3, fn.c_str(), "Enter", text.c_str(), "");
  gg_trace.Trace(3, fn.c_str(), "Leave", text.c_str(), "");
}

CProviderModule::~CProviderModule() {
  std::string fn = std::string(identity_.moduleClass) + "::~" + identity_.moduleClass;
  std::string text = std::string("An instance of ") + identity_.moduleClass + " was destructed";
  gg_trace.Trace(3, fn.c_str(), "Enter", text.c_str(), "");
  // Balances CoInitializeEx for a server. An in-process module never sets com_entered_ and so
  // leaves the host's COM alone.
  if (com_entered_)
    CoUninitialize();
  gg_trace.Trace(3, fn.c_str(), "Leave", text.c_str(), "");
}

HRESULT CProviderModule::InitializeCom() {
  std::string fn = std::string(identity_.moduleClass) + "::InitializeCom";
  gg_trace.Enable_By_RegKey(identity_.traceSubKey, kTraceFlags);
  gg_trace.Trace(3, fn.c_str(), "Enter", "Method InitializeCom has been called", "");
  HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (SUCCEEDED(hr)) {
    // Set before the security call, because a failure there still leaves CoInitializeEx to be
    // balanced by the destructor.
    com_entered_ = true;
    // Kept for the life of the process: the COM layer checks every incoming call against it.
    static platform::com::AccessPolicy policy = platform::com::AccessPolicy::Default();
    // This must come before the process does anything that makes COM choose its security by
    // itself, since it can be set only once per process. The -1 leaves the choice of
    // authentication services to COM.
    hr = CoInitializeSecurity(&policy, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    gg_trace.Trace(4, fn.c_str(), "Leave", "CoInitializeSecurity", "hr: 0x%08X",
                   static_cast<unsigned>(hr));
  }
  gg_trace.Trace(3, fn.c_str(), "Leave", "Method InitializeCom has been called", "");
  return hr;
}

HRESULT RegisterInprocProvider(const ProviderIdentity& identity) {
  try {
    platform::com::ClassRegistration cls = ClassOf(identity);
    platform::com::TypeLibRegistration lib = TypeLibOf(identity);
    // The type library is registered only once the class and its AppID are in place, and from the
    // same path as the module.
    HRESULT hr = platform::com::RegisterModule({&cls, 1}, AppIdOf(identity), lib.path);
    if (SUCCEEDED(hr))
      hr = platform::com::RegisterTypeLibrary(lib);
    return hr;
  } catch (const std::bad_alloc&) {
    // Turned into a result code, since the caller works with HRESULTs.
    return E_OUTOFMEMORY;
  }
}

HRESULT UnregisterInprocProvider(const ProviderIdentity& identity) {
  try {
    platform::com::ClassRegistration cls = ClassOf(identity);
    // Runs in the reverse order of the registration. Both steps are carried out even if the first
    // fails, so that as much as possible is removed; a failure of the classes takes precedence in
    // the result.
    HRESULT lib = platform::com::UnregisterTypeLibrary(TypeLibOf(identity));
    HRESULT classes = platform::com::UnregisterModule({&cls, 1}, AppIdOf(identity));
    return FAILED(classes) ? classes : lib;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

int RunProviderServer(const ProviderIdentity& identity,
                      HRESULT (*create_factory)(REFIID riid, void** out), int argc, char** argv) {
  try {
    platform::com::ClassRegistration cls = ClassOf(identity);
    // A threading model applies only to in-process servers, so the "Both" from ClassOf is dropped
    // for a program.
    cls.threading_model.clear();
    platform::com::LocalServerModule server({{cls, create_factory}}, AppIdOf(identity));
    int exit_code = 0;
    int registration = RegistrationSwitch(argc, argv);
    // When the server has handled a switch, the program only registers or unregisters and then
    // ends without serving. The type library follows in the same direction: 1 registers it, other
    // values remove it.
    if (server.HandleRegistrationSwitch(argc, argv, &exit_code)) {
      platform::com::TypeLibRegistration lib = TypeLibOf(identity);
      HRESULT hr = registration > 0 ? platform::com::RegisterTypeLibrary(lib)
                                    : platform::com::UnregisterTypeLibrary(lib);
      // An earlier failure from the server keeps its code; the type library's result counts only
      // when the rest went well.
      if (exit_code == 0 && FAILED(hr))
        exit_code = hr;
      return exit_code;
    }
    HRESULT hr = server.RegisterClassObjects();
    if (FAILED(hr))
      return hr;
    // The class objects must be registered before this, since Run is what serves them until the
    // server shuts down.
    server.Run(kShutdownDelayMs);
    return 0;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace providers
