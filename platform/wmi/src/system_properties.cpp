// The system properties of objects as clients see them.
#include "platform/wmi.h"

namespace platform::wmi {

// Works out an object's identity and system properties from its class, its instance if there is
// one, and its namespace. RelativePath builds the path from the key values and returns an empty
// string when the object cannot be named; SystemPropertyValue turns that into a null value for
// both path properties. A null instance means that the class itself is asked about. Property names
// are matched with NameEquals.
std::string RelativePath(const ClassDef& cls, const Instance* inst) {
  if (!inst)
    return cls.name;
  ObjectPath path;
  path.className = cls.name;
  // Handled ahead of the general cases: a namespace is named by its Name value, whatever keys the
  // class declares.
  if (NameEquals(cls.name, "__NAMESPACE")) {
    const Value* name = inst->Find("Name");
    if (name == nullptr || name->IsNull())
      return "";
    path.keys.push_back({"Name", *name});
    return FormatRelPath(path);
  }
  if (cls.IsSingleton()) {
    path.singleton = true;
    return FormatRelPath(path);
  }
  auto keys = cls.KeyProperties();
  if (keys.empty())
    return "";
  for (const PropertyDef* key : keys) {
    const Value* v = inst->Find(key->name);
    // The class default stands in only for a key the instance lacks. A key that is there but null
    // is not replaced, and leaves the object without a path.
    Value value = v != nullptr ? *v : key->defaultValue;
    if (value.IsNull())
      return "";
    path.keys.push_back({key->name, value});
  }
  return FormatRelPath(path);
}

// No value at all means the name is not a system property; a null Value means it is one, but this
// object has nothing for it. *type is written in either case.
std::optional<Value> SystemPropertyValue(const ClassDef& cls, const Instance* inst,
                                         std::string_view ns, std::string_view name,
                                         CimType* type) {
  *type = CIM_STRING;
  auto text_or_null = [](std::string_view s) {
    return s.empty() ? Value() : Value::String(std::string(s));
  };
  if (NameEquals(name, "__CLASS"))
    return text_or_null(cls.name);
  if (NameEquals(name, "__SUPERCLASS"))
    return text_or_null(cls.superclass);
  // The derivation runs from the nearest parent to the root, so its last entry is the dynasty: {B,
  // A} gives A. With no derivation the class heads its own.
  if (NameEquals(name, "__DYNASTY"))
    return text_or_null(cls.derivation.empty() ? cls.name : cls.derivation.back());
  if (NameEquals(name, "__GENUS")) {
    *type = CIM_SINT32;
    return Value::Signed(inst ? WBEM_GENUS_INSTANCE : WBEM_GENUS_CLASS);
  }
  if (NameEquals(name, "__RELPATH"))
    return text_or_null(RelativePath(cls, inst));
  if (NameEquals(name, "__PATH")) {
    std::string rel = RelativePath(cls, inst);
    // A full path needs both parts; with either one missing the result is null, not a partial
    // path.
    if (rel.empty() || ns.empty())
      return Value();
    return Value::String("\\\\" + LocalServerName() + "\\" + std::string(ns) + ":" + rel);
  }
  if (NameEquals(name, "__NAMESPACE"))
    return text_or_null(ns);
  if (NameEquals(name, "__SERVER"))
    return ns.empty() ? Value() : Value::String(LocalServerName());
  if (NameEquals(name, "__PROPERTY_COUNT")) {
    *type = CIM_SINT32;
    return Value::Signed(static_cast<std::int64_t>(cls.properties.size()));
  }
  // Who stored the instance (its user id), for one read from the repository: readers that may
  // take only what certain users wrote tell it by this. Not listed among the names.
  if (NameEquals(name, "__OWNER")) {
    *type = CIM_UINT32;
    return inst != nullptr && inst->storedBy ? Value::Unsigned(*inst->storedBy) : Value();
  }
  if (NameEquals(name, "__DERIVATION")) {
    *type = CIM_STRING | CIM_FLAG_ARRAY;
    Value::Array chain;
    for (const std::string& d : cls.derivation)
      chain.push_back(Value::String(d));
    // With only the direct parent known, the chain is that one name.
    if (chain.empty() && !cls.superclass.empty())
      chain.push_back(Value::String(cls.superclass));
    return Value::MakeArray(std::move(chain));
  }
  return std::nullopt;
}

}  // namespace platform::wmi
