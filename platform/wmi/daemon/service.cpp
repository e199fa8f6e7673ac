// The request handlers of wmid.
#include "service.h"

#include <algorithm>
#include <set>

#include "lang_bridge.h"
#include "platform/text.h"
#include "platform/wmi/status.h"

namespace platform::wmi {

using protocol::WireObject;

HRESULT ProviderSeam::GetObject(const NamespaceName&, const ClassDef&, const ObjectPath&,
                                const protocol::Context&, const Caller&, Instance*) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::EnumInstances(const NamespaceName&, const ClassDef&, const protocol::Context&,
                                    const Caller&, std::vector<Instance>*) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::PutInstance(const NamespaceName&, const ClassDef&, const Instance&,
                                  const protocol::Context&, const Caller&) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::DeleteInstance(const NamespaceName&, const ClassDef&, const ObjectPath&,
                                     const protocol::Context&, const Caller&) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}
HRESULT ProviderSeam::ExecMethod(const NamespaceName&, const ClassDef&, const ObjectPath&,
                                 const MethodDef&, const Instance*, const protocol::Context&,
                                 const Caller&, Instance*) {
  return WBEM_E_PROVIDER_NOT_FOUND;
}

namespace {

bool IsNamespaceClass(std::string_view name) {
  return NameEquals(name, "__NAMESPACE");
}

// A value as a property of the object: its own, else the class default.
std::optional<Value> PropertyOf(const ClassDef& cls, const Instance* inst, std::string_view name) {
  if (NameEquals(name, "__CLASS"))
    return Value::String(inst ? inst->className : cls.name);
  if (NameEquals(name, "__SUPERCLASS")) {
    return cls.superclass.empty() ? Value() : Value::String(cls.superclass);
  }
  if (NameEquals(name, "__GENUS"))
    return Value::Signed(inst ? WBEM_GENUS_INSTANCE : WBEM_GENUS_CLASS);
  const PropertyDef* p = cls.FindProperty(name);
  if (p == nullptr)
    return std::nullopt;
  if (inst != nullptr) {
    if (const Value* v = inst->Find(name))
      return *v;
  }
  return p->defaultValue;
}

// The values of `inst` coerced to its class: unknown properties and values that do not fit
// are refused.
HRESULT CoerceInstance(const ClassDef& cls, const Instance& inst, Instance* out) {
  out->className = cls.name;
  out->values.clear();
  out->qualifiers = inst.qualifiers;
  for (const PropertyValue& v : inst.values) {
    const PropertyDef* p = cls.FindProperty(v.name);
    if (p == nullptr)
      return WBEM_E_INVALID_PROPERTY;
    auto coerced = CoerceValue(v.value, p->type);
    if (!coerced)
      return WBEM_E_TYPE_MISMATCH;
    out->values.push_back({p->name, std::move(*coerced)});
  }
  return WBEM_S_NO_ERROR;
}

// The namespace an object path names, else the request's own; a named one must exist.
HRESULT PathNamespace(Repository& repository, const NamespaceName& current, const ObjectPath& path,
                      NamespaceName* out) {
  *out = current;
  if (path.nameSpace.empty())
    return WBEM_S_NO_ERROR;
  std::optional<NamespaceName> named = NamespaceName::Parse(path.nameSpace);
  if (!named)
    return WBEM_E_INVALID_NAMESPACE;
  *out = *named;
  return repository.CheckNamespace(*out);
}

// A class the caller named and that is not there is an invalid class, not a missing object.
HRESULT ClassLookupError(HRESULT hr) {
  return hr == WBEM_E_NOT_FOUND ? WBEM_E_INVALID_CLASS : hr;
}

std::shared_ptr<const Instance> NamespaceInstance(const std::string& name) {
  auto inst = std::make_shared<Instance>();
  inst->className = "__NAMESPACE";
  inst->Set("Name", Value::String(name));
  return inst;
}

}  // namespace

struct Service::Request {
  protocol::RequestHead head;
  NamespaceName ns;
  const Caller* caller = nullptr;
  Reader* args = nullptr;
};

std::vector<std::uint8_t> Service::Handle(protocol::Op op, std::span<const std::uint8_t> payload,
                                          const Caller& caller) {
  Reader r(payload);
  Request rq;
  rq.caller = &caller;
  rq.args = &r;
  Writer body;
  HRESULT hr;
  if (!protocol::ReadHead(r, &rq.head)) {
    hr = WBEM_E_INVALID_PARAMETER;
  } else if (auto ns = NamespaceName::Parse(rq.head.nameSpace); !ns) {
    hr = WBEM_E_INVALID_NAMESPACE;
  } else {
    rq.ns = *ns;
    hr = repository_.CheckNamespace(rq.ns);
    if (SUCCEEDED(hr)) {
      switch (op) {
        case protocol::Op::kConnect:
          hr = WBEM_S_NO_ERROR;
          break;
        case protocol::Op::kGetObject:
          hr = GetObject(rq, body);
          break;
        case protocol::Op::kPutClass:
          hr = PutClass(rq, body);
          break;
        case protocol::Op::kDeleteClass:
          hr = DeleteClass(rq, body);
          break;
        case protocol::Op::kEnumClasses:
          hr = EnumClasses(rq, body);
          break;
        case protocol::Op::kPutInstance:
          hr = PutInstance(rq, body);
          break;
        case protocol::Op::kDeleteInstance:
          hr = DeleteInstance(rq, body);
          break;
        case protocol::Op::kEnumInstances:
          hr = EnumInstances(rq, body);
          break;
        case protocol::Op::kExecQuery:
          hr = ExecQuery(rq, body);
          break;
        case protocol::Op::kExecMethod:
          hr = ExecMethod(rq, body);
          break;
        default:
          hr = WBEM_E_NOT_SUPPORTED;
          break;
      }
    }
  }
  Writer out;
  out.I32(hr);
  if (SUCCEEDED(hr)) {
    out.bytes().insert(out.bytes().end(), body.bytes().begin(), body.bytes().end());
  }
  return std::move(out.bytes());
}

HRESULT Service::ClassOf(const NamespaceName& ns, std::string_view name,
                         std::shared_ptr<const ClassDef>* out) {
  return repository_.GetClass(ns, name, out);
}

HRESULT Service::FindInstance(Request& rq, const NamespaceName& ns, const ObjectPath& path,
                              WireObject* out) {
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, path.className, &cls);
  if (FAILED(hr))
    return hr;
  if (IsNamespaceClass(cls->name)) {
    std::string key = PathKeyText(*cls, path);
    if (key.empty() || path.keys[0].value.kind() != Value::Kind::kString) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    const std::string& name = path.keys[0].value.AsString();
    auto child = NamespaceName::Parse(ns.text + "\\" + name);
    if (!child || FAILED(repository_.CheckNamespace(*child)))
      return WBEM_E_NOT_FOUND;
    std::vector<std::string> names;
    repository_.ChildNamespaces(ns, &names);
    auto it = std::find_if(names.begin(), names.end(),
                           [&](const std::string& n) { return NameEquals(n, name); });
    out->classDef = cls;
    out->instance = NamespaceInstance(it != names.end() ? *it : name);
    return WBEM_S_NO_ERROR;
  }
  if (cls->IsDynamic()) {
    Instance inst;
    hr = providers_.GetObject(ns, *cls, path, rq.head.context, *rq.caller, &inst);
    if (FAILED(hr))
      return hr;
    out->classDef = cls;
    out->instance = std::make_shared<Instance>(std::move(inst));
    return WBEM_S_NO_ERROR;
  }
  std::string key = PathKeyText(*cls, path);
  if (key.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  auto inst = std::make_shared<Instance>();
  hr = repository_.GetInstance(ns, cls->name, key, inst.get());
  if (FAILED(hr))
    return hr;
  if (!NameEquals(inst->className, cls->name)) {
    hr = ClassOf(ns, inst->className, &cls);
    if (FAILED(hr))
      return hr;
  }
  out->classDef = cls;
  out->instance = std::move(inst);
  return WBEM_S_NO_ERROR;
}

HRESULT Service::GetObject(Request& rq, Writer& out) {
  std::string text;
  if (!rq.args->Str(&text))
    return WBEM_E_INVALID_PARAMETER;
  WireObject object;
  if (text.empty()) {
    // An empty path gives an empty class, the start of a new class definition.
    object.classDef = std::make_shared<ClassDef>();
    protocol::WriteObject(out, object);
    return WBEM_S_NO_ERROR;
  }
  auto path = lang_bridge::ParsePath(text);
  if (!path)
    return WBEM_E_INVALID_OBJECT_PATH;
  NamespaceName ns;
  if (HRESULT hr = PathNamespace(repository_, rq.ns, *path, &ns); FAILED(hr))
    return hr;
  if (path->className.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  HRESULT hr;
  if (path->IsClassPath()) {
    hr = ClassOf(ns, path->className, &object.classDef);
  } else {
    hr = FindInstance(rq, ns, *path, &object);
  }
  if (FAILED(hr))
    return hr;
  protocol::WriteObject(out, object);
  return WBEM_S_NO_ERROR;
}

HRESULT Service::PutClass(Request& rq, Writer&) {
  ClassDef declared;
  if (!rq.args->Class(&declared))
    return WBEM_E_INVALID_PARAMETER;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  return repository_.PutClass(rq.ns, declared,
                              rq.head.flags & (WBEM_FLAG_CREATE_ONLY | WBEM_FLAG_UPDATE_ONLY));
}

HRESULT Service::DeleteClass(Request& rq, Writer&) {
  std::string name;
  if (!rq.args->Str(&name))
    return WBEM_E_INVALID_PARAMETER;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  return repository_.DeleteClass(rq.ns, name);
}

HRESULT Service::EnumClasses(Request& rq, Writer& out) {
  std::string superclass;
  if (!rq.args->Str(&superclass))
    return WBEM_E_INVALID_PARAMETER;
  std::vector<std::string> names;
  bool deep = (rq.head.flags & WBEM_FLAG_SHALLOW) == 0;
  HRESULT hr = repository_.ClassNames(rq.ns, superclass, deep, true, &names);
  if (FAILED(hr))
    return hr;
  std::vector<WireObject> objects;
  for (const std::string& name : names) {
    WireObject o;
    if (SUCCEEDED(ClassOf(rq.ns, name, &o.classDef)))
      objects.push_back(std::move(o));
  }
  protocol::WriteObjects(out, objects);
  return WBEM_S_NO_ERROR;
}

HRESULT Service::PutInstance(Request& rq, Writer& out) {
  Instance given;
  if (!rq.args->Inst(&given))
    return WBEM_E_INVALID_PARAMETER;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(rq.ns, given.className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  Instance inst;
  hr = CoerceInstance(*cls, given, &inst);
  if (FAILED(hr))
    return hr;
  ObjectPath path;
  path.className = cls->name;
  if (IsNamespaceClass(cls->name)) {
    const Value* name = inst.Find("Name");
    if (name == nullptr || name->kind() != Value::Kind::kString)
      return WBEM_E_ILLEGAL_NULL;
    auto child = NamespaceName::Parse(rq.ns.text + "\\" + name->AsString());
    if (!child || name->AsString().find_first_of("\\/") != std::string::npos) {
      return WBEM_E_INVALID_PARAMETER;
    }
    hr = repository_.CreateNamespace(*child);
    if (hr == WBEM_E_ALREADY_EXISTS) {
      if (rq.head.flags & WBEM_FLAG_CREATE_ONLY)
        return hr;
      hr = WBEM_S_NO_ERROR;
    }
    if (FAILED(hr))
      return hr;
    path.keys.push_back({"Name", *name});
    out.Str(FormatRelPath(path));
    return WBEM_S_NO_ERROR;
  }
  if (cls->IsAbstract())
    return WBEM_E_INVALID_OPERATION;
  if (cls->IsDynamic()) {
    hr = providers_.PutInstance(rq.ns, *cls, inst, rq.head.context, *rq.caller);
  } else {
    hr = repository_.PutInstance(rq.ns, *cls, inst,
                                 rq.head.flags & (WBEM_FLAG_CREATE_ONLY | WBEM_FLAG_UPDATE_ONLY));
  }
  if (FAILED(hr))
    return hr;
  if (cls->IsSingleton()) {
    path.singleton = true;
  } else {
    for (const PropertyDef* key : cls->KeyProperties()) {
      const Value* v = inst.Find(key->name);
      path.keys.push_back({key->name, v != nullptr ? *v : key->defaultValue});
    }
  }
  out.Str(FormatRelPath(path));
  return WBEM_S_NO_ERROR;
}

HRESULT Service::DeleteInstance(Request& rq, Writer&) {
  std::string text;
  if (!rq.args->Str(&text))
    return WBEM_E_INVALID_PARAMETER;
  if (!rq.caller->privileged)
    return WBEM_E_ACCESS_DENIED;
  auto path = lang_bridge::ParsePath(text);
  if (!path || path->className.empty() || path->IsClassPath())
    return WBEM_E_INVALID_OBJECT_PATH;
  NamespaceName ns;
  if (HRESULT hr = PathNamespace(repository_, rq.ns, *path, &ns); FAILED(hr))
    return hr;
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, path->className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  if (IsNamespaceClass(cls->name)) {
    if (path->keys.size() != 1 || path->keys[0].value.kind() != Value::Kind::kString) {
      return WBEM_E_INVALID_OBJECT_PATH;
    }
    auto child = NamespaceName::Parse(ns.text + "\\" + path->keys[0].value.AsString());
    if (!child)
      return WBEM_E_NOT_FOUND;
    hr = repository_.DeleteNamespace(*child);
    return hr == WBEM_E_INVALID_NAMESPACE ? WBEM_E_NOT_FOUND : hr;
  }
  if (cls->IsDynamic())
    return providers_.DeleteInstance(ns, *cls, *path, rq.head.context, *rq.caller);
  std::string key = PathKeyText(*cls, *path);
  if (key.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  return repository_.DeleteInstance(ns, cls->name, key);
}

HRESULT Service::LoadInstances(Request& rq, const NamespaceName& ns, std::string_view className,
                               bool deep, std::vector<WireObject>* out) {
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(ns, className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  if (IsNamespaceClass(cls->name)) {
    std::vector<std::string> names;
    hr = repository_.ChildNamespaces(ns, &names);
    if (FAILED(hr))
      return hr;
    for (const std::string& name : names)
      out->push_back({cls, NamespaceInstance(name)});
    return WBEM_S_NO_ERROR;
  }
  if (cls->IsDynamic()) {
    std::vector<Instance> found;
    hr = providers_.EnumInstances(ns, *cls, rq.head.context, *rq.caller, &found);
    if (FAILED(hr))
      return hr;
    for (Instance& inst : found)
      out->push_back({cls, std::make_shared<Instance>(std::move(inst))});
    return WBEM_S_NO_ERROR;
  }
  std::vector<Instance> found;
  hr = repository_.Instances(ns, cls->name, deep, &found);
  if (FAILED(hr))
    return hr;
  std::map<std::string, std::shared_ptr<const ClassDef>, NameLess> classes;
  classes[cls->name] = cls;
  for (Instance& inst : found) {
    auto& c = classes[inst.className];
    if (!c && FAILED(ClassOf(ns, inst.className, &c)))
      continue;
    out->push_back({c, std::make_shared<Instance>(std::move(inst))});
  }
  return WBEM_S_NO_ERROR;
}

HRESULT Service::EnumInstances(Request& rq, Writer& out) {
  std::string className;
  if (!rq.args->Str(&className))
    return WBEM_E_INVALID_PARAMETER;
  std::vector<WireObject> objects;
  HRESULT hr =
      LoadInstances(rq, rq.ns, className, (rq.head.flags & WBEM_FLAG_SHALLOW) == 0, &objects);
  if (FAILED(hr))
    return hr;
  protocol::WriteObjects(out, objects);
  return WBEM_S_NO_ERROR;
}

HRESULT Service::Associators(Request& rq, const lang_bridge::Query& q,
                             std::vector<WireObject>* out) {
  auto source_path = lang_bridge::ParsePath(q.sourcePath);
  if (!source_path || source_path->className.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  NamespaceName ns = rq.ns;
  if (!source_path->nameSpace.empty()) {
    std::optional<NamespaceName> named = NamespaceName::Parse(source_path->nameSpace);
    if (!named)
      return WBEM_E_INVALID_NAMESPACE;
    ns = *named;
  }
  WireObject source;
  HRESULT hr = FindInstance(rq, ns, *source_path, &source);
  if (FAILED(hr))
    return hr;
  std::string source_key = InstanceKeyText(*source.classDef, *source.instance);

  // Does a reference value name the source object?
  auto refers_to_source = [&](const Value& v) {
    if (v.kind() != Value::Kind::kString)
      return false;
    auto p = lang_bridge::ParsePath(v.AsString());
    if (!p || p->className.empty() || p->IsClassPath())
      return false;
    if (!p->nameSpace.empty() && !NameEquals(p->nameSpace, ns.text))
      return false;
    if (!repository_.IsA(ns, source.classDef->name, p->className) &&
        !repository_.IsA(ns, p->className, source.classDef->name)) {
      return false;
    }
    std::shared_ptr<const ClassDef> c;
    if (FAILED(ClassOf(ns, p->className, &c)))
      return false;
    return PathKeyText(*c, *p) == source_key;
  };

  std::vector<std::string> assoc_classes;
  if (!q.assocClass.empty()) {
    assoc_classes.push_back(q.assocClass);
  } else {
    std::vector<std::string> names;
    hr = repository_.ClassNames(ns, "", true, false, &names);
    if (FAILED(hr))
      return hr;
    for (const std::string& name : names) {
      std::shared_ptr<const ClassDef> c;
      // Subclasses of an association are found through the deep load of their base.
      if (SUCCEEDED(ClassOf(ns, name, &c)) && c->IsAssociation() &&
          (c->superclass.empty() || !c->qualifiers.Find("association") ||
           (c->qualifiers.Find("association")->flavor & WBEM_FLAVOR_ORIGIN_PROPAGATED) == 0)) {
        assoc_classes.push_back(name);
      }
    }
  }
  std::set<std::string> seen;
  for (const std::string& assoc_name : assoc_classes) {
    std::vector<WireObject> links;
    hr = LoadInstances(rq, ns, assoc_name, true, &links);
    if (hr == WBEM_E_INVALID_CLASS)
      return WBEM_E_INVALID_QUERY;
    if (FAILED(hr))
      return hr;
    for (const WireObject& link : links) {
      // Reference properties: declared references, and in association classes the text
      // properties that hold object paths.
      std::vector<const PropertyDef*> refs;
      for (const PropertyDef& p : link.classDef->properties) {
        if (p.type == CIM_REFERENCE || (p.type == CIM_STRING && link.classDef->IsAssociation())) {
          refs.push_back(&p);
        }
      }
      for (const PropertyDef* role : refs) {
        if (!q.role.empty() && !NameEquals(role->name, q.role))
          continue;
        const Value* v = link.instance->Find(role->name);
        if (v == nullptr || !refers_to_source(*v))
          continue;
        if (q.kind == lang_bridge::Query::Kind::kReferences) {
          std::string id = platform::FoldCase(link.classDef->name) + "|" +
                           InstanceKeyText(*link.classDef, *link.instance);
          if (seen.insert(id).second &&
              (q.resultClass.empty() || repository_.IsA(ns, link.classDef->name, q.resultClass))) {
            out->push_back(link);
          }
          continue;
        }
        for (const PropertyDef* other : refs) {
          if (other == role)
            continue;
          if (!q.resultRole.empty() && !NameEquals(other->name, q.resultRole))
            continue;
          const Value* target = link.instance->Find(other->name);
          if (target == nullptr || target->kind() != Value::Kind::kString)
            continue;
          auto target_path = lang_bridge::ParsePath(target->AsString());
          if (!target_path || target_path->className.empty())
            continue;
          NamespaceName target_ns = ns;
          if (!target_path->nameSpace.empty()) {
            auto parsed = NamespaceName::Parse(target_path->nameSpace);
            if (!parsed)
              continue;
            target_ns = *parsed;
          }
          WireObject found;
          // A link to an object that is gone is passed over.
          if (FAILED(FindInstance(rq, target_ns, *target_path, &found)))
            continue;
          if (!q.resultClass.empty() &&
              !repository_.IsA(target_ns, found.classDef->name, q.resultClass)) {
            continue;
          }
          std::string id = platform::FoldCase(target_ns.text) + "|" +
                           platform::FoldCase(found.classDef->name) + "|" +
                           InstanceKeyText(*found.classDef, *found.instance);
          if (seen.insert(id).second)
            out->push_back(std::move(found));
        }
      }
    }
  }
  return WBEM_S_NO_ERROR;
}

HRESULT Service::ExecQuery(Request& rq, Writer& out) {
  std::string language, text;
  if (!rq.args->Str(&language) || !rq.args->Str(&text))
    return WBEM_E_INVALID_PARAMETER;
  if (!NameEquals(language, "WQL"))
    return WBEM_E_INVALID_QUERY_TYPE;
  std::string error;
  auto query = lang_bridge::ParseQuery(text, &error);
  if (!query)
    return WBEM_E_INVALID_QUERY;
  std::vector<WireObject> objects;
  HRESULT hr;
  if (query->kind != lang_bridge::Query::Kind::kSelect) {
    hr = Associators(rq, *query, &objects);
    if (FAILED(hr))
      return hr;
    protocol::WriteObjects(out, objects);
    return WBEM_S_NO_ERROR;
  }
  if (query->metaClass) {
    std::vector<std::string> names;
    hr = repository_.ClassNames(rq.ns, "", true, true, &names);
    if (FAILED(hr))
      return hr;
    for (const std::string& name : names) {
      std::shared_ptr<const ClassDef> c;
      if (FAILED(ClassOf(rq.ns, name, &c)))
        continue;
      bool match = lang_bridge::Matches(
          *query, [&](std::string_view p) { return PropertyOf(*c, nullptr, p); });
      if (match)
        objects.push_back({c, nullptr});
    }
    protocol::WriteObjects(out, objects);
    return WBEM_S_NO_ERROR;
  }
  std::vector<WireObject> all;
  hr = LoadInstances(rq, rq.ns, query->className, true, &all);
  if (hr == WBEM_E_INVALID_CLASS)
    return WBEM_E_INVALID_CLASS;
  if (FAILED(hr))
    return hr;
  std::shared_ptr<const ClassDef> cls;
  if (SUCCEEDED(ClassOf(rq.ns, query->className, &cls))) {
    for (const std::string& p : query->properties) {
      if (!IsSystemName(p) && cls->FindProperty(p) == nullptr)
        return WBEM_E_INVALID_QUERY;
    }
  }
  for (WireObject& o : all) {
    bool match = lang_bridge::Matches(
        *query, [&](std::string_view p) { return PropertyOf(*o.classDef, o.instance.get(), p); });
    if (!match)
      continue;
    if (!query->properties.empty()) {
      // A projection keeps the selected properties and the keys, so the path stays whole.
      auto projected = std::make_shared<Instance>();
      projected->className = o.instance->className;
      for (const PropertyValue& v : o.instance->values) {
        const PropertyDef* def = o.classDef->FindProperty(v.name);
        bool selected = std::any_of(query->properties.begin(), query->properties.end(),
                                    [&](const std::string& p) { return NameEquals(p, v.name); });
        if (selected || (def != nullptr && def->IsKey()))
          projected->values.push_back(v);
      }
      o.instance = std::move(projected);
    }
    objects.push_back(std::move(o));
  }
  protocol::WriteObjects(out, objects);
  return WBEM_S_NO_ERROR;
}

HRESULT Service::ExecMethod(Request& rq, Writer& out) {
  std::string text, method;
  std::uint8_t has_in;
  if (!rq.args->Str(&text) || !rq.args->Str(&method) || !rq.args->U8(&has_in)) {
    return WBEM_E_INVALID_PARAMETER;
  }
  Instance in;
  if (has_in && !rq.args->Inst(&in))
    return WBEM_E_INVALID_PARAMETER;
  auto path = lang_bridge::ParsePath(text);
  if (!path || path->className.empty())
    return WBEM_E_INVALID_OBJECT_PATH;
  std::shared_ptr<const ClassDef> cls;
  HRESULT hr = ClassOf(rq.ns, path->className, &cls);
  if (FAILED(hr))
    return ClassLookupError(hr);
  const MethodDef* m = cls->FindMethod(method);
  if (m == nullptr)
    return WBEM_E_INVALID_METHOD;
  if (NameEquals(rq.ns.text, "root\\QEVV1") && !rq.caller->privileged) {
    return WBEM_E_ACCESS_DENIED;
  }
  if (!cls->IsDynamic())
    return WBEM_E_NOT_SUPPORTED;
  Instance result;
  hr = providers_.ExecMethod(rq.ns, *cls, *path, *m, has_in ? &in : nullptr, rq.head.context,
                             *rq.caller, &result);
  if (FAILED(hr))
    return hr;
  out.U8(1);
  out.Class(OutParameters(*m));
  out.Inst(result);
  return hr;
}

}  // namespace platform::wmi
