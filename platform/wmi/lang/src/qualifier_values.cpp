// Qualifier types and values.
#include "qualifier_values.h"

#include <array>

#include "mof_parser.h"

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

namespace {

struct ScopeWord {
  std::string_view word;
  unsigned scope;
};
constexpr ScopeWord kScopeWords[] = {
    {"class", kScopeClass},           {"association", kScopeAssociation},
    {"indication", kScopeIndication}, {"property", kScopeProperty},
    {"reference", kScopeReference},   {"method", kScopeMethod},
    {"parameter", kScopeParameter},   {"qualifier", kScopeQualifier},
    {"instance", kScopeInstance},     {"any", kScopeAny},
};

// A constant as the MOF reader reads it back: strings quoted, arrays in braces.
std::string MofLiteral(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kString:
      return MofStringLiteral(value.AsString());
    case Value::Kind::kArray: {
      std::string out = "{";
      for (std::size_t i = 0; i < value.AsArray().size(); ++i) {
        out += (i != 0 ? ", " : "") + MofLiteral(value.AsArray()[i]);
      }
      return out + "}";
    }
    default:
      return ValueToText(value);
  }
}

}  // namespace

unsigned ScopeFromWord(std::string_view word) {
  for (const ScopeWord& e : kScopeWords) {
    if (NameEquals(e.word, word)) {
      return e.scope;
    }
  }
  return 0;
}

Instance QualifierDeclarationInstance(const MofQualifierDeclNode& declaration) {
  Instance out;
  out.className = std::string(kQualifierDeclarationClass);
  out.Set("Name", Value::String(declaration.name));
  out.Set("Type", Value::Unsigned(static_cast<std::uint32_t>(declaration.type)));
  Value::Array scopes;
  for (const ScopeWord& e : kScopeWords) {
    if (e.scope != kScopeAny && (declaration.scopes & e.scope) != 0) {
      scopes.push_back(Value::String(std::string(e.word)));
    }
  }
  out.Set("Scope", Value::MakeArray(std::move(scopes)));
  out.Set("Flavor", Value::Signed(declaration.flavor));
  if (!declaration.defaultValue.IsNull()) {
    out.Set("Value", Value::String(MofLiteral(declaration.defaultValue)));
  }
  return out;
}

std::shared_ptr<const MofQualifierDeclNode> QualifierDeclarationFrom(const Instance& instance) {
  const Value* name = instance.Find("Name");
  const Value* type = instance.Find("Type");
  const Value* scopes = instance.Find("Scope");
  const Value* flavor = instance.Find("Flavor");
  const Value* value = instance.Find("Value");
  if (name == nullptr || name->kind() != Value::Kind::kString || type == nullptr ||
      flavor == nullptr || scopes == nullptr || !scopes->IsArray()) {
    return nullptr;
  }
  auto number = [](const Value& v) -> std::optional<std::int64_t> {
    if (v.kind() == Value::Kind::kSigned) {
      return v.AsSigned();
    }
    if (v.kind() == Value::Kind::kUnsigned && v.AsUnsigned() <= 0xFFFFFFFFu) {
      return static_cast<std::int64_t>(v.AsUnsigned());
    }
    return std::nullopt;
  };
  const auto type_number = number(*type);
  const auto flavor_number = number(*flavor);
  if (!type_number || !flavor_number) {
    return nullptr;
  }
  const auto declared_type = static_cast<CimType>(*type_number);
  const CimType base = BaseType(declared_type);
  if ((declared_type & ~(CIM_FLAG_ARRAY | 0xFFF)) != 0 || !IsValidCimType(base) ||
      base == CIM_REFERENCE || base == CIM_OBJECT) {
    return nullptr;
  }
  // Type and default go through the MOF reader, so that the default is read as the compile
  // that declared it read it.
  std::string text = "qualifier Stored : " + CimTypeName(base) +
                     (IsArrayType(declared_type) ? "[]" : "");
  if (value != nullptr && value->kind() == Value::Kind::kString) {
    text += " = " + value->AsString();
  }
  text += ";";
  MofParser parser{MofCompileOptions{}};
  if (!parser.ParseBuffer(text, "stored qualifier declaration") || parser.decls().size() != 1 ||
      !parser.decls()[0].qualifierNode) {
    return nullptr;
  }
  auto out = std::make_shared<MofQualifierDeclNode>(*parser.decls()[0].qualifierNode);
  out->name = name->AsString();
  out->flavor = static_cast<Flavor>(*flavor_number);
  out->scopes = 0;
  for (const Value& word : scopes->AsArray()) {
    if (word.kind() == Value::Kind::kString) {
      out->scopes |= ScopeFromWord(word.AsString());
    }
  }
  return out;
}

}  // namespace platform::wmi::lang::detail
