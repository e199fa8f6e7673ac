// The values a qualifier may hold: its declared type, or the type a standard qualifier has
// without a declaration.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mof_ast.h"
#include "platform/types.h"
#include "platform/wmi/model.h"

namespace platform::wmi::lang::detail {

// CIM_BOOLEAN for the standard qualifiers that are flags (key, static, in, out, ...), CIM_EMPTY
// for any other name.
CimType StandardQualifierType(std::string_view name);

// `value` as a qualifier of `type` holds it. A boolean takes only TRUE or FALSE: a string or a
// number is no flag ("True" and 3 are refused, not read as TRUE). Other types coerce as
// property values do. nullopt when the value does not fit.
std::optional<Value> QualifierValue(const Value& value, CimType type);

// The scope bit of a scope word of a qualifier declaration ("class", "property", ..., "any"),
// 0 for another word.
unsigned ScopeFromWord(std::string_view word);

// A qualifier declaration as the namespace keeps it: an instance of
// kQualifierDeclarationClass, the default written as MOF text.
Instance QualifierDeclarationInstance(const MofQualifierDeclNode& declaration);
// The declaration back from such an instance; nullptr when it does not hold one.
std::shared_ptr<const MofQualifierDeclNode> QualifierDeclarationFrom(const Instance& instance);
// The same, with why it does not: see CheckQualifierDeclaration.
std::shared_ptr<const MofQualifierDeclNode> ReadQualifierDeclaration(const Instance& instance,
                                                                     HRESULT* hr,
                                                                     std::string* reason);

// The flavors a declaration may give: propagation, overriding and amendment.
inline constexpr Flavor kDeclarableFlavors =
    WBEM_FLAVOR_MASK_PROPAGATION | WBEM_FLAVOR_MASK_PERMISSIONS | WBEM_FLAVOR_MASK_AMENDED;

}  // namespace platform::wmi::lang::detail
