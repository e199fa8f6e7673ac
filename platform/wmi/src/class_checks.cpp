// The checks of a class declaration before it is stored.
#include "platform/wmi/class_checks.h"

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "platform/wmi/status.h"

namespace platform::wmi {
namespace {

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
  if (IsSystemName(c.name))
    return WBEM_E_INVALID_OPERATION;
  if (!c.superclass.empty() && !IsIdentifier(c.superclass))
    return WBEM_E_INVALID_SUPERCLASS;
  if (NameEquals(c.name, c.superclass))
    return WBEM_E_CIRCULAR_REFERENCE;
  std::set<std::string, NameLess> seen;
  for (const PropertyDef& p : c.properties) {
    if (!IsIdentifier(p.name) || IsSystemName(p.name))
      return WBEM_E_INVALID_PROPERTY;
    if (!seen.insert(p.name).second)
      return WBEM_E_INVALID_DUPLICATE_PARAMETER;
    if (!IsValidCimType(p.type))
      return WBEM_E_INVALID_PROPERTY_TYPE;
    if (!p.defaultValue.IsNull() && !CoerceValue(p.defaultValue, p.type)) {
      return WBEM_E_TYPE_MISMATCH;
    }
  }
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
    return NameEquals(ancestor, declared.name) || ClassIsA(base, ancestor);
  };
  for (const PropertyDef& p : declared.properties) {
    const PropertyDef* inherited = base.FindProperty(p.name);
    if (inherited == nullptr)
      continue;
    if (inherited->type != p.type)
      return WBEM_E_TYPE_MISMATCH;
    if (p.type == CIM_REFERENCE && !inherited->refClass.empty() && !p.refClass.empty() &&
        !narrows(p.refClass, inherited->refClass)) {
      return WBEM_E_TYPE_MISMATCH;
    }
  }
  return WBEM_S_NO_ERROR;
}

}  // namespace platform::wmi
