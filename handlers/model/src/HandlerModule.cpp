// The module object and the registration of an in-process handler.
#include "handlers/HandlerModule.h"

#include <new>
#include <string>

#include "platform/com/registration.h"
#include "trace/CCVeskTrace.h"

namespace handlers {

namespace {

// Traces the start and end of a handler module and adds the handler to the COM registration or
// removes it. Registering and unregistering build the same three records from one HandlerIdentity,
// so that both address the same class, AppID and type library. The module's path serves as the
// path of the type library. A std::bad_alloc while the texts are built becomes E_OUTOFMEMORY, so
// that callers get an HRESULT.
struct Registrations {
  platform::com::ClassRegistration cls;
  platform::com::AppIdRegistration app_id;
  platform::com::TypeLibRegistration type_lib;
};

// One id, app_id, serves as the AppID and also as the id of the type library, so the class entry
// refers to both with the same value.
Registrations Make(const HandlerIdentity& identity, const char* module_path) {
  Registrations r;
  r.cls.clsid = identity.clsid;
  r.cls.description = identity.class_description;
  r.cls.prog_id = identity.prog_id;
  r.cls.version_independent_prog_id = identity.vi_prog_id;
  r.cls.threading_model = "Both";
  r.cls.app_id = identity.app_id;
  r.cls.type_lib = identity.app_id;
  r.cls.programmable = true;
  // An identity named Foo gives the module name Foo.DLL.
  r.app_id = {identity.app_id, identity.name, std::string(identity.name) + ".DLL", ""};
  r.type_lib = {identity.app_id, "1.0", identity.type_lib_help, module_path};
  return r;
}

// For the class CFoo this gives "CFoo::CFoo", or "CFoo::~CFoo" for the destructor, as the function
// name in trace lines.
std::string Function(const HandlerIdentity& identity, bool destructor) {
  return std::string(identity.module_class) + "::" + (destructor ? "~" : "") +
         identity.module_class;
}

}  // namespace

CHandlerModule::CHandlerModule(const HandlerIdentity& identity) : identity_(identity) {
  // Called before the first trace line, so that the lines below already follow this module's trace
  // settings.
  gg_trace.Enable_By_RegKey(identity.trace_sub_key, TRACE_FLAG_NO_EFFECT | TRACE_FLAG_SKIP_KEY);
  const std::string fn = Function(identity_, false);
  const std::string cls = identity_.module_class;
  gg_trace.Trace(3, fn.c_str(), "Enter", ("An instance of " + cls + " is being created.").c_str(),
                 "");
  gg_trace.Trace(3, fn.c_str(), "Leave", ("An instance of " + cls + " has been created.").c_str(),
                 "");
}

CHandlerModule::~CHandlerModule() {
  // At the end of the process the module's trace object may have gone before this object; its
  // end clears the export that points to it.
  if (gg_ptrc == nullptr)
    return;
  const std::string fn = Function(identity_, true);
  const std::string cls = identity_.module_class;
  gg_trace.Trace(3, fn.c_str(), "Enter", ("An instance of " + cls + " is being destroyed.").c_str(),
                 "");
  gg_trace.Trace(3, fn.c_str(), "Leave", ("An instance of " + cls + " has been destroyed.").c_str(),
                 "");
}

// The type library is registered only when the class and AppID entries succeeded; the first
// failure is returned.
HRESULT RegisterHandlerModule(const HandlerIdentity& identity, const char* module_path) {
  try {
    Registrations r = Make(identity, module_path);
    HRESULT hr = platform::com::RegisterModule({&r.cls, 1}, r.app_id, r.type_lib.path);
    if (SUCCEEDED(hr))
      hr = platform::com::RegisterTypeLibrary(r.type_lib);
    return hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

// Both removals run even if the first one fails, so a type library that cannot be removed does not
// keep the class entries in place. If both fail, the error of the class removal is returned.
HRESULT UnregisterHandlerModule(const HandlerIdentity& identity, const char* module_path) {
  try {
    Registrations r = Make(identity, module_path);
    HRESULT hr = platform::com::UnregisterTypeLibrary(r.type_lib);
    HRESULT classes = platform::com::UnregisterModule({&r.cls, 1}, r.app_id);
    return FAILED(classes) ? classes : hr;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
}

}  // namespace handlers
