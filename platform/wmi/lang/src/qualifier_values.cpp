// Qualifier types and values.
#include "qualifier_values.h"

#include <array>

namespace platform::wmi::lang::detail {

CimType StandardQualifierType(std::string_view name) {
  static constexpr std::array<std::string_view, 31> kFlags = {
      "abstract",  "aggregate",   "aggregation", "amendment",      "association", "composition",
      "counter",   "delete",      "dynamic",     "embeddedobject", "expensive",   "gauge",
      "ifdeleted", "implemented", "in",          "indication",     "invisible",   "key",
      "large",     "lazy",        "not_null",    "octetstring",    "optional",    "out",
      "read",      "required",    "singleton",   "static",         "terminal",    "weak",
      "write"};
  for (std::string_view flag : kFlags) {
    if (NameEquals(flag, name)) {
      return CIM_BOOLEAN;
    }
  }
  return CIM_EMPTY;
}

std::optional<Value> QualifierValue(const Value& value, CimType type) {
  if (BaseType(type) != CIM_BOOLEAN || value.IsNull()) {
    return CoerceValue(value, type);
  }
  if (IsArrayType(type) != value.IsArray()) {
    return std::nullopt;
  }
  auto is_flag = [](const Value& v) { return v.kind() == Value::Kind::kBoolean; };
  if (!value.IsArray()) {
    return is_flag(value) ? std::optional<Value>(value) : std::nullopt;
  }
  for (const Value& element : value.AsArray()) {
    if (!is_flag(element)) {
      return std::nullopt;
    }
  }
  return value;
}

}  // namespace platform::wmi::lang::detail
