// The checks of a class declaration before it is stored.
#include "platform/wmi/class_checks.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "platform/wmi/status.h"

namespace platform::wmi {
namespace {

// Decides whether a class declaration may be stored and whether a change to a class fits what
// already exists. One check looks at the declaration alone, one sets it beside its superclass, and
// one needs the resolved class to judge the keys. Each of them returns at the first broken rule,
// so the order of the tests decides which code the caller sees. Two further tests compare a class
// before and after a change, for its instances and for a subclass. The functions keep no state and
// change none of their arguments.
bool IsIdentifier(std::string_view name) {
  if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

bool IsSystemName(std::string_view name) {
  return name.size() >= 2 && name.substr(0, 2) == "__";
}

HRESULT CheckClassDeclaration(const ClassDef& c) {
  if (!IsIdentifier(c.name))
    return WBEM_E_INVALID_PARAMETER;
  // A name such as __Foo is a well-formed identifier, so it passes the test above and gets its own
  // code here.
  if (IsSystemName(c.name))
    return WBEM_E_INVALID_OPERATION;
  if (!c.superclass.empty() && !IsIdentifier(c.superclass))
    return WBEM_E_INVALID_SUPERCLASS;
  // Catches a class that names itself as superclass. An empty superclass cannot match, because the
  // name is known to be non-empty by now.
  if (NameEquals(c.name, c.superclass))
    return WBEM_E_CIRCULAR_REFERENCE;
  // NameLess decides what counts as the same name, in place of the plain string order.
  std::set<std::string, NameLess> seen;
  for (const PropertyDef& p : c.properties) {
    if (!IsIdentifier(p.name) || IsSystemName(p.name))
      return WBEM_E_INVALID_PROPERTY;
    if (!seen.insert(p.name).second)
      return WBEM_E_INVALID_DUPLICATE_PARAMETER;
    if (!IsValidCimType(p.type))
      return WBEM_E_INVALID_PROPERTY_TYPE;
    // A null default means that none was given. The coerced value is only tested, not kept.
    if (!p.defaultValue.IsNull() && !CoerceValue(p.defaultValue, p.type)) {
      return WBEM_E_TYPE_MISMATCH;
    }
  }
  // Methods have their own set of names, so a method may be called like a property.
  seen.clear();
  for (const MethodDef& m : c.methods) {
    if (!IsIdentifier(m.name) || !seen.insert(m.name).second)
      return WBEM_E_INVALID_METHOD;
    for (const auto* list : {&m.inParams, &m.outParams}) {
      for (const PropertyDef& p : *list) {
        if (!IsIdentifier(p.name) || !IsValidCimType(p.type)) {
          return WBEM_E_INVALID_METHOD_PARAMETERS;
        }
      }
    }
  }
  return WBEM_S_NO_ERROR;
}

// Needs a resolved class, whose derivation lists its ancestors. A class also counts as its own
// descendant.
bool ClassIsA(const ClassDef& c, std::string_view ancestor) {
  return NameEquals(c.name, ancestor) ||
         std::any_of(c.derivation.begin(), c.derivation.end(),
                     [&](const std::string& d) { return NameEquals(d, ancestor); });
}

HRESULT CheckOverrides(const ClassDef& base, const ClassDef& declared,
                       const DerivesFrom& derivesFrom) {
  // The declared class is not stored yet: its own chain is known here.
  auto narrows = [&](std::string_view name, std::string_view ancestor) {
    if (!NameEquals(name, declared.name))
      return derivesFrom(name, ancestor);
    // Example: D derives from B and narrows a reference from B to D. The names differ, but B is in
    // the chain of `base`, so the override is accepted without asking derivesFrom about D.
    return NameEquals(ancestor, declared.name) || ClassIsA(base, ancestor);
  };
  for (const PropertyDef& p : declared.properties) {
    const PropertyDef* inherited = base.FindProperty(p.name);
    if (inherited == nullptr)
      continue;
    if (inherited->type != p.type)
      return WBEM_E_TYPE_MISMATCH;
    // With no class on the inherited side there is nothing to narrow, and with none on the
    // override Resolve keeps the inherited one.
    if (p.type == CIM_REFERENCE && !inherited->refClass.empty() && !p.refClass.empty() &&
        !narrows(p.refClass, inherited->refClass)) {
      return WBEM_E_TYPE_MISMATCH;
    }
  }
  return WBEM_S_NO_ERROR;
}

namespace {

// [key(false)] and the like: the qualifier is there and says no.
bool DeniesKey(const PropertyDef& p) {
  const Qualifier* key = p.qualifiers.Find("key");
  // Leaving the qualifier out is not a denial: a redeclared property without it stays a key, as
  // the qualifier propagates.
  return key != nullptr && !p.qualifiers.IsTrue("key");
}

bool CanBeKey(const PropertyDef& p) {
  const CimType type = BaseType(p.type);
  if (IsArrayType(p.type) || type == CIM_REAL32 || type == CIM_REAL64 || type == CIM_OBJECT)
    return false;
  for (const char* embedded : {"EmbeddedObject", "EmbeddedInstance"}) {
    const Qualifier* q = p.qualifiers.Find(embedded);
    // Only an explicit boolean false lets the property pass; a string value, such as a class name,
    // rules it out as a key.
    if (q != nullptr && !(q->value.kind() == Value::Kind::kBoolean && !q->value.AsBoolean()))
      return false;
  }
  return true;
}

}  // namespace

HRESULT CheckKeys(const ClassDef* base, const ClassDef& declared, const ClassDef& resolved) {
  const bool base_has_keys = base != nullptr && !base->KeyProperties().empty();
  for (const PropertyDef& own : declared.properties) {
    const PropertyDef* inherited = base != nullptr ? base->FindProperty(own.name) : nullptr;
    if (inherited != nullptr && inherited->IsKey()) {
      if (DeniesKey(own))
        return WBEM_E_CANNOT_CHANGE_KEY_INHERITANCE;
    } else if (own.IsKey() && base_has_keys) {
      // Reached by a new property as well as by an inherited one that was no key. Keys may only be
      // added while the superclass has none.
      return WBEM_E_CANNOT_CHANGE_KEY_INHERITANCE;
    }
  }
  const std::vector<const PropertyDef*> keys = resolved.KeyProperties();
  if (resolved.IsSingleton() && !keys.empty())
    return WBEM_E_CANNOT_BE_SINGLETON;
  for (const PropertyDef* key : keys) {
    if (!CanBeKey(*key))
      return WBEM_E_CANNOT_BE_KEY;
  }
  return WBEM_S_NO_ERROR;
}

HRESULT CheckKeyValues(const ClassDef& resolved, const Instance& instance) {
  for (const PropertyDef* key : resolved.KeyProperties()) {
    const Value* given = instance.Find(key->name);
    // A key the instance leaves out is judged by the default of the class.
    const Value& value = given != nullptr ? *given : key->defaultValue;
    bool control = false;
    if (value.kind() == Value::Kind::kString) {
      const std::string& text = value.AsString();
      control = std::any_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20; });
    } else if (BaseType(key->type) == CIM_CHAR16 && value.kind() == Value::Kind::kUnsigned) {
      // The character arrives as a number here: 9 is refused, 32 is accepted.
      control = value.AsUnsigned() < 0x20;
    } else if (BaseType(key->type) == CIM_CHAR16 && value.kind() == Value::Kind::kSigned) {
      control = value.AsSigned() < 0x20;
    }
    if (control)
      return WBEM_E_INVALID_PARAMETER;
  }
  return WBEM_S_NO_ERROR;
}

bool ChangeKeepsInstances(const ClassDef& before, const ClassDef& after) {
  // The loop below walks only the old properties, so the equal count is what reveals an added one:
  // {A} to {A, B} would otherwise pass.
  if (!NameEquals(before.superclass, after.superclass) ||
      before.IsSingleton() != after.IsSingleton() || before.IsAbstract() != after.IsAbstract() ||
      before.IsDynamic() != after.IsDynamic() ||
      before.properties.size() != after.properties.size()) {
    return false;
  }
  for (const PropertyDef& p : before.properties) {
    const PropertyDef* q = after.FindProperty(p.name);
    // The default matters for keys alone, since it stands in for a key value that an instance
    // leaves out.
    if (q == nullptr || q->type != p.type || !NameEquals(q->refClass, p.refClass) ||
        q->IsKey() != p.IsKey() || (p.IsKey() && !(q->defaultValue == p.defaultValue))) {
      return false;
    }
  }
  return true;
}

bool SubclassFitsChange(const ClassDef& subclass, const ClassDef& before, const ClassDef& after) {
  auto from_above = [&](const std::string& origin) {
    return NameEquals(origin, after.name) ||
           std::any_of(before.derivation.begin(), before.derivation.end(),
                       [&](const std::string& d) { return NameEquals(d, origin); });
  };
  const bool keyed = !after.KeyProperties().empty();
  for (const PropertyDef& p : subclass.properties) {
    // Properties that come from the changed class or its ancestors are not the subclass's own and
    // cannot clash with it.
    if (from_above(p.origin))
      continue;
    const PropertyDef* same = after.FindProperty(p.name);
    // The subclass's own property clashes if the changed class now has that name with another
    // type, or if it is a key while the changed class has keys, the combination CheckKeys refuses.
    if ((same != nullptr && same->type != p.type) || (p.IsKey() && keyed))
      return false;
  }
  return true;
}

}  // namespace platform::wmi
