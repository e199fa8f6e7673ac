// Provider registration lookup.
#include "registration.h"

#include "platform/com/runtime.h"
#include "platform/wmi/status.h"

namespace platform::wmi::hosting {

void ProviderRegistry::AddBuiltIn(const CLSID& clsid) {
  std::lock_guard<std::mutex> guard(mutex_);
  // AddBuiltIn may run while Resolve is on another thread, so the set is touched only under
  // mutex_. Adding a CLSID twice changes nothing.
  built_in_.insert(clsid);
}

HRESULT ProviderRegistry::Resolve(const NamespaceName& ns, const ClassDef& cls, Registration* out,
                                  std::string* why) {
  std::string name = cls.Provider();
  if (name.empty()) {
    *why = "class " + cls.name + " is dynamic but names no provider";
    return WBEM_E_INVALID_PROVIDER_REGISTRATION;
  }
  std::shared_ptr<const ClassDef> provider_class;
  HRESULT hr = repository_.GetClass(ns, "__Win32Provider", &provider_class);
  if (FAILED(hr)) {
    *why = "no __Win32Provider class in " + ns.text;
    return WBEM_E_PROVIDER_NOT_FOUND;
  }
  ObjectPath path;
  path.className = "__Win32Provider";
  // The provider is looked up by key: the class's provider name becomes the Name key of an
  // __Win32Provider path, and PathKeyText turns that path into the key text the repository looks
  // up.
  path.keys.push_back({"Name", Value::String(name)});
  Instance registration;
  hr = repository_.GetInstance(ns, "__Win32Provider", PathKeyText(*provider_class, path),
                               &registration);
  if (FAILED(hr)) {
    *why = "provider \"" + name + "\" is not registered in " + ns.text;
    return WBEM_E_PROVIDER_NOT_FOUND;
  }
  const Value* clsid_text = registration.Find("CLSID");
  std::optional<CLSID> clsid;
  // A missing CLSID property, one that is not a string and text that does not parse all leave
  // clsid empty, so one check below covers the three cases.
  if (clsid_text != nullptr && clsid_text->kind() == Value::Kind::kString)
    clsid = platform::com::ParseGuid(clsid_text->AsString());
  if (!clsid) {
    *why = "provider \"" + name + "\" has no valid CLSID";
    return WBEM_E_INVALID_PROVIDER_REGISTRATION;
  }
  // From here on *out is partly filled even when the call fails: with WBEM_E_PROVIDER_LOAD_FAILURE
  // name and clsid are set, but kind was not chosen.
  out->name = name;
  out->clsid = *clsid;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The built-in table is asked before COM, so a built-in provider needs no COM registration and
    // wins over one. The inner block releases the lock before the COM lookup.
    if (built_in_.count(*clsid) != 0) {
      out->kind = ProviderKind::kBuiltIn;
      return WBEM_S_NO_ERROR;
    }
  }
  std::optional<platform::com::ClassInfo> info = platform::com::LookupClass(*clsid);
  // A class registered with both an in-process module and a local server is served in process,
  // because this test comes first.
  if (info && !info->inproc_server.empty()) {
    out->kind = ProviderKind::kInProcess;
    return WBEM_S_NO_ERROR;
  }
  if (info && (!info->local_server.empty() || !info->local_service.empty())) {
    out->kind = ProviderKind::kLocalServer;
    return WBEM_S_NO_ERROR;
  }
  *why = "provider \"" + name + "\": " + platform::com::GuidToString(*clsid) +
         " is not a registered COM server";
  return WBEM_E_PROVIDER_LOAD_FAILURE;
}

}  // namespace platform::wmi::hosting
