// The values a qualifier may hold: its declared type, or the type a standard qualifier has
// without a declaration.
#pragma once

#include <optional>
#include <string_view>

#include "platform/wmi/model.h"

namespace platform::wmi::lang::detail {

// CIM_BOOLEAN for the standard qualifiers that are flags (key, static, in, out, ...), CIM_EMPTY
// for any other name.
CimType StandardQualifierType(std::string_view name);

// `value` as a qualifier of `type` holds it. A boolean takes only TRUE or FALSE: a string or a
// number is no flag ("True" and 3 are refused, not read as TRUE). Other types coerce as
// property values do. nullopt when the value does not fit.
std::optional<Value> QualifierValue(const Value& value, CimType type);

}  // namespace platform::wmi::lang::detail
