// What a class declaration must be before it is stored: the repository refuses what fails here,
// and the MOF compiler's check mode answers the same without storing.
#pragma once

#include <functional>
#include <string_view>

#include "platform/types.h"
#include "platform/wmi/model.h"

namespace platform::wmi {

bool IsSystemName(std::string_view name);  // begins with "__"

// Names, duplicate members, types and defaults of the declaration on its own.
// WBEM_E_INVALID_PARAMETER (class name), WBEM_E_INVALID_OPERATION (a system name),
// WBEM_E_INVALID_SUPERCLASS, WBEM_E_CIRCULAR_REFERENCE (its own superclass),
// WBEM_E_INVALID_PROPERTY, WBEM_E_INVALID_DUPLICATE_PARAMETER, WBEM_E_INVALID_PROPERTY_TYPE,
// WBEM_E_TYPE_MISMATCH (a default), WBEM_E_INVALID_METHOD, WBEM_E_INVALID_METHOD_PARAMETERS.
HRESULT CheckClassDeclaration(const ClassDef& declared);

// The resolved class is `ancestor` or derives from it.
bool ClassIsA(const ClassDef& resolved, std::string_view ancestor);

// Tells whether class `name` is `ancestor` or one of its subclasses.
using DerivesFrom = std::function<bool(std::string_view name, std::string_view ancestor)>;

// The declaration against its resolved superclass: an override keeps the type of what it
// overrides, as CIM has it, and a reference override names the inherited reference's class or
// a subclass of it (WBEM_E_TYPE_MISMATCH otherwise).
HRESULT CheckOverrides(const ClassDef& resolvedBase, const ClassDef& declared,
                       const DerivesFrom& derivesFrom);

}  // namespace platform::wmi
