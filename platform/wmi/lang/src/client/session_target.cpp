// The MOF target over client sessions of the machine's WMI service.
#include "platform/wmi/lang/mof_client.h"

#include "platform/wmi/status.h"

namespace platform::wmi::lang {

// Carries out the compiler's steps on the live service through one session per namespace. Every
// operation first asks SessionFor, which opens a session on first use and keeps it in `sessions_`
// until the target is destroyed. Operations that store or delete pass the HRESULT on, while those
// that read report a failure as nullptr, an empty list or false.
SessionMofTarget::~SessionMofTarget() = default;

// Hands out a borrowed pointer: the map owns the session, and it stays valid while the target
// lives.
HRESULT SessionMofTarget::SessionFor(std::string_view nameSpace, Session** out) {
  std::string key(nameSpace);
  // Folds ASCII letters so that spellings share a session: "ROOT\Test" and "root\test" both give
  // the key "root\test". The caller's spelling is still what opens the session.
  for (char& c : key) {
    c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  auto it = sessions_.find(key);
  if (it == sessions_.end()) {
    std::unique_ptr<Session> session;
    const HRESULT hr = Session::Open(nameSpace, {}, &session);
    // A failed open is not remembered, so the next call for this namespace tries again.
    if (FAILED(hr)) {
      return hr;
    }
    it = sessions_.emplace(key, std::move(session)).first;
  }
  *out = it->second.get();
  return WBEM_S_NO_ERROR;
}

std::shared_ptr<const ClassDef> SessionMofTarget::GetClass(std::string_view nameSpace,
                                                           std::string_view className) {
  Session* session = nullptr;
  // nullptr stands for a missing class as well as for an unreachable namespace or a failed call;
  // callers cannot tell these apart.
  if (FAILED(SessionFor(nameSpace, &session))) {
    return nullptr;
  }
  Object object;
  if (FAILED(session->GetObject(className, 0, &object)) || !object.IsClass()) {
    return nullptr;
  }
  return object.classDef;
}

HRESULT SessionMofTarget::CreateNamespace(std::string_view parent, std::string_view name) {
  Session* session = nullptr;
  HRESULT hr = SessionFor(parent, &session);
  if (FAILED(hr)) {
    return hr;
  }
  // A namespace is made by storing an instance of __NAMESPACE in its parent, so `name` is the last
  // component alone and the session is the parent's.
  Instance ns;
  ns.className = "__NAMESPACE";
  ns.Set("Name", Value::String(std::string(name)));
  hr = session->PutInstance(ns, WBEM_FLAG_CREATE_OR_UPDATE, nullptr);
  // A namespace that is already there counts as success, so a MOF can be compiled repeatedly.
  return hr == WBEM_E_ALREADY_EXISTS ? WBEM_S_NO_ERROR : hr;
}

HRESULT SessionMofTarget::PutClass(std::string_view nameSpace, const ClassDef& classDef,
                                   LONG flags) {
  Session* session = nullptr;
  const HRESULT hr = SessionFor(nameSpace, &session);
  return FAILED(hr) ? hr : session->PutClass(classDef, flags);
}

HRESULT SessionMofTarget::PutInstance(std::string_view nameSpace, const Instance& instance,
                                      LONG flags) {
  Session* session = nullptr;
  const HRESULT hr = SessionFor(nameSpace, &session);
  return FAILED(hr) ? hr : session->PutInstance(instance, flags, nullptr);
}

HRESULT SessionMofTarget::DeleteClass(std::string_view nameSpace, std::string_view className) {
  Session* session = nullptr;
  const HRESULT hr = SessionFor(nameSpace, &session);
  return FAILED(hr) ? hr : session->DeleteClass(className, 0);
}

std::vector<Instance> SessionMofTarget::QualifierDeclarations(std::string_view nameSpace) {
  std::vector<Instance> out;
  Session* session = nullptr;
  std::vector<Object> objects;
  // The order matters: `session` is still null unless SessionFor succeeded, and || stops before it
  // would be used.
  if (FAILED(SessionFor(nameSpace, &session)) ||
      FAILED(session->EnumInstances(kQualifierDeclarationClass, 0, &objects))) {
    return out;
  }
  for (const Object& o : objects) {
    if (o.instance) {
      out.push_back(*o.instance);
    }
  }
  return out;
}

// Of the instances only the first frame is asked for: one instance is enough to tell.
void SessionMofTarget::ClassInUse(std::string_view nameSpace, std::string_view className,
                                  std::vector<std::shared_ptr<const ClassDef>>* subclasses,
                                  bool* instances) {
  // Both outputs are reset first, so after a failure the class reads as having no subclasses and
  // no instances.
  subclasses->clear();
  *instances = false;
  Session* session = nullptr;
  if (FAILED(SessionFor(nameSpace, &session))) {
    return;
  }
  std::vector<Object> classes;
  if (SUCCEEDED(session->EnumClasses(className, 0, &classes))) {
    for (Object& o : classes) {
      subclasses->push_back(std::move(o.classDef));
    }
  }
  // A provider's class has no stored instances; its provider is not asked.
  Object cls;
  // Leaves with the subclasses already filled in and `instances` false.
  if (SUCCEEDED(session->GetObject(className, 0, &cls)) && cls.classDef &&
      cls.classDef->IsDynamic()) {
    return;
  }
  // Returning false ends the enumeration. An empty batch keeps it going, and the first one with
  // content sets the flag and stops it.
  session->EnumInstances(className, 0, [instances](std::vector<Object>& batch) {
    *instances = *instances || !batch.empty();
    return !*instances;
  });
}

}  // namespace platform::wmi::lang
