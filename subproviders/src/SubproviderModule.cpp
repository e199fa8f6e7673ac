// The module object, the registration and HRF of the subprovider modules.
#include "subproviders/SubproviderModule.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "frame_trace.h"
#include "platform/com/registration.h"
#include "trace/CCVeskTrace.h"

namespace subproviders {

namespace {

constexpr DWORD kTraceFlags = TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY;

// Registering and unregistering both build this set through Make, so an unregistration names the
// same ids that the registration wrote.
struct Registrations {
  platform::com::ClassRegistration cls;
  platform::com::AppIdRegistration app_id;
  platform::com::TypeLibRegistration type_lib;
};

// The application id doubles as the type library id: r.cls.type_lib and r.type_lib.lib_id must
// stay equal, or the class entry would point at a library that is not registered.
Registrations Make(const AreaNames& names, const ModuleIdentity& identity) {
  Registrations r;
  r.cls.clsid = identity.clsid;
  r.cls.description = std::string(names.objectClass) + " Object";
  r.cls.prog_id = identity.progId;
  r.cls.version_independent_prog_id = identity.versionIndependentProgId;
  r.cls.threading_model = "Both";
  r.cls.app_id = identity.appId;
  r.cls.type_lib = identity.appId;
  r.cls.programmable = true;
  r.app_id.app_id = identity.appId;
  r.app_id.name = identity.name;
  r.app_id.file_name = std::string(identity.name) + ".DLL";
  r.type_lib.lib_id = identity.appId;
  r.type_lib.version = "1.0";
  // Pointer arithmetic drops the first character, so objectClass must not be empty: "CFooImpl"
  // gives the description "CFooImpl Object" above, but "FooImpl Class" here.
  r.type_lib.help_string = std::string(names.objectClass + 1) + " Class";
  r.type_lib.path = platform::com::ThisModulePath();
  return r;
}

}  // namespace

CSubproviderModule::CSubproviderModule(const AreaNames& names, const ModuleIdentity& identity)
    : names_(names) {
  gg_trace.Enable_By_RegKey(identity.traceSubKey, kTraceFlags);
  std::string fn = Qualified(names_.moduleClass, names_.moduleClass);
  std::string cls(names_.moduleClass);
  detail::Line(3, fn, "Enter", ("A " + cls + " object is being constructed.").c_str(), "");
  detail::Line(3, fn, "Leave", ("A " + cls + " object was constructed.").c_str(), "");
}

CSubproviderModule::~CSubproviderModule() {
  std::string fn = Qualified(names_.moduleClass, (std::string("~") + names_.moduleClass).c_str());
  std::string cls(names_.moduleClass);
  detail::Line(3, fn, "Enter", ("A " + cls + " object is being destructed.").c_str(), "");
  detail::Line(3, fn, "Leave", ("A " + cls + " object was destructed.").c_str(), "");
}

// The type library is registered only after the class succeeded, and the first failure is the
// result. Running out of memory while the strings are built becomes E_OUTOFMEMORY instead of
// leaving as an exception.
HRESULT RegisterSubproviderModule(const AreaNames& names, const ModuleIdentity& identity) {
  try {
    Registrations r = Make(names, identity);
    HRESULT hr = platform::com::RegisterModule({&r.cls, 1}, r.app_id, r.type_lib.path);
    if (SUCCEEDED(hr))
      hr = platform::com::RegisterTypeLibrary(r.type_lib);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

HRESULT UnregisterSubproviderModule(const AreaNames& names, const ModuleIdentity& identity) {
  try {
    Registrations r = Make(names, identity);
    // Both removals run whatever the first one returns, so a missing type library does not keep
    // the class entries in place. A class failure takes precedence in the result; otherwise the
    // library's result is returned, failure or not.
    HRESULT lib = platform::com::UnregisterTypeLibrary(r.type_lib);
    HRESULT cls = platform::com::UnregisterModule({&r.cls, 1}, r.app_id);
    return FAILED(cls) ? cls : lib;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Returns TRUE for a failed hr, so a caller can write the check and the trace line as one
// condition. Success codes, S_FALSE among them, return before the format is used.
BOOL HRF(HRESULT hr, const char* format, ...) {
  if (SUCCEEDED(hr))
    return FALSE;
  char text[4096];
  va_list args;
  va_start(args, format);
  // A longer message is cut to 4095 characters and still terminated.
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gg_trace.Trace(1, "HRF", "Internal", text, "failed: 0x%08x, hReturn: 0x%08x",
                 static_cast<unsigned>(GetLastError()), static_cast<unsigned>(hr));
  return TRUE;
}

}  // namespace subproviders
