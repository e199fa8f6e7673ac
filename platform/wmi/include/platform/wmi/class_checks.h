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

// The keys of a class as WMI rules them. A subclass of a class with keys names its instances by
// those keys: it can neither add a key nor take one away, also not with [key(false)]
// (WBEM_E_CANNOT_CHANGE_KEY_INHERITANCE). A key is no real number, no array and no embedded
// object (WBEM_E_CANNOT_BE_KEY), and a singleton class has no keys (WBEM_E_CANNOT_BE_SINGLETON).
// `base` is the resolved superclass (null for a root class), `resolved` the declaration merged
// over it.
HRESULT CheckKeys(const ClassDef* base, const ClassDef& declared, const ClassDef& resolved);

// The key values of an instance of the resolved class as WMI takes them: a key string (also a
// reference or a char16) holds no character below U+0020, since the instance's path could not
// name it (WBEM_E_INVALID_PARAMETER).
HRESULT CheckKeyValues(const ClassDef& resolved, const Instance& instance);

// A change of a stored class (both resolved) that leaves every stored instance as it is: the
// same superclass, the same properties with their types, keys and key defaults, and the same
// kind of class. Qualifiers (other than key, abstract, singleton and dynamic), methods and the
// defaults of other properties may differ.
bool ChangeKeepsInstances(const ClassDef& before, const ClassDef& after);

// A subclass (resolved) against a change of one of its superclasses (`before` and `after`
// resolved): it still fits when no property that it or a class between adds has the name of a
// property of the changed class with another type, and it adds no key while the changed class
// has keys. This reads the resolved classes alone, as a client sees them: an override of a
// property that the change gives another type is not seen here (the repository checks the
// declarations themselves).
bool SubclassFitsChange(const ClassDef& subclass, const ClassDef& before, const ClassDef& after);

}  // namespace platform::wmi
