// Qualifier types and values.
#include "qualifier_values.h"

#include <array>

#include "mof_parser.h"
#include "text_util.h"

namespace platform::wmi::lang::detail {

// Settles which type and value a qualifier may have, and converts qualifier declarations to
// instances and back. Writing stores the type and flavor as numbers, the scopes as words and the
// default as MOF text. Reading checks those fields one after another, then runs type and default
// through the MOF parser and puts the stored name, flavor and scopes on the node it yields. One
// table of scope words serves both directions. CheckQualifierDeclaration and
// QualifierDeclarationFrom are thin calls to the reader, one for the error code and the other for
// the declaration.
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

// Null goes to CoerceValue even for a boolean type; the strict flag test applies to values that
// are present.
std::optional<Value> QualifierValue(const Value& value, CimType type) {
  if (BaseType(type) != CIM_BOOLEAN || value.IsNull()) {
    return CoerceValue(value, type);
  }
  // A single TRUE is not widened to a boolean array, and {TRUE} is not narrowed to a boolean.
  if (IsArrayType(type) != value.IsArray()) {
    return std::nullopt;
  }
  auto is_flag = [](const Value& v) { return v.kind() == Value::Kind::kBoolean; };
  if (!value.IsArray()) {
    return is_flag(value) ? std::optional<Value>(value) : std::nullopt;
  }
  // An empty array has no element to refuse and so fits a boolean array type.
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
// The order of the rows is the order in which QualifierDeclarationInstance lists the scopes of a
// declaration.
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
      // Elements go through MofLiteral themselves, so strings inside an array are quoted too: the
      // numbers 1 and 2 give {1, 2}, and an empty array gives {}.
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
    // The word "any" is not written out; a declaration is stored as the separate scope words whose
    // bits it holds.
    if (e.scope != kScopeAny && (declaration.scopes & e.scope) != 0) {
      scopes.push_back(Value::String(std::string(e.word)));
    }
  }
  out.Set("Scope", Value::MakeArray(std::move(scopes)));
  out.Set("Flavor", Value::Signed(declaration.flavor));
  // Without a default the Value property is left unset, and the reader then builds its MOF text
  // without an initialiser.
  if (!declaration.defaultValue.IsNull()) {
    out.Set("Value", Value::String(MofLiteral(declaration.defaultValue)));
  }
  return out;
}

// hr must not be null, as it is written on success and on refusal alike. reason may be null and is
// left untouched on success.
std::shared_ptr<const MofQualifierDeclNode> ReadQualifierDeclaration(const Instance& instance,
                                                                     HRESULT* hr,
                                                                     std::string* reason) {
  auto refuse = [&](HRESULT code, std::string why) {
    *hr = code;
    if (reason != nullptr) {
      *reason = std::move(why);
    }
    return nullptr;
  };
  const Value* name = instance.Find("Name");
  const Value* type = instance.Find("Type");
  const Value* scopes = instance.Find("Scope");
  const Value* flavor = instance.Find("Flavor");
  const Value* value = instance.Find("Value");
  if (name == nullptr || name->kind() != Value::Kind::kString || !IsName(name->AsString())) {
    return refuse(kWbemInvalidParameter, "the Name is no qualifier name");
  }
  // The same number may arrive as signed or unsigned, so both kinds are taken. Unsigned values
  // above 32 bits are refused before the cast.
  auto number = [](const Value* v) -> std::optional<std::int64_t> {
    if (v == nullptr) {
      return std::nullopt;
    }
    if (v->kind() == Value::Kind::kSigned) {
      return v->AsSigned();
    }
    if (v->kind() == Value::Kind::kUnsigned && v->AsUnsigned() <= 0xFFFFFFFFu) {
      return static_cast<std::int64_t>(v->AsUnsigned());
    }
    return std::nullopt;
  };
  const auto type_number = number(type);
  // Stray bits are tested on the 64-bit number, before the casts to CimType could hide them. A
  // string array, 0x2008, passes, while -1 fails because its high bits are set.
  if (!type_number || (*type_number & ~std::int64_t{CIM_FLAG_ARRAY | 0xFFF}) != 0 ||
      !IsValidCimType(BaseType(static_cast<CimType>(*type_number))) ||
      BaseType(static_cast<CimType>(*type_number)) == CIM_REFERENCE ||
      BaseType(static_cast<CimType>(*type_number)) == CIM_OBJECT) {
    return refuse(kWbemInvalidQualifierType, "the Type is no type a qualifier can have");
  }
  const auto flavor_number = number(flavor);
  // A missing Flavor is refused like a wrong one. A negative number fails as well, since its sign
  // bits lie outside the mask.
  if (!flavor_number || (*flavor_number & ~std::int64_t{kDeclarableFlavors}) != 0) {
    return refuse(kWbemInvalidFlavor, "the Flavor holds bits that are no qualifier flavor");
  }
  unsigned scope_bits = 0;
  if (scopes == nullptr || !scopes->IsArray() || scopes->AsArray().empty()) {
    return refuse(kWbemInvalidParameter, "the Scope names no scope");
  }
  for (const Value& word : scopes->AsArray()) {
    // An element that is not a string is mapped to 0 and so shares the refusal of an unknown word.
    const unsigned bit = word.kind() == Value::Kind::kString ? ScopeFromWord(word.AsString()) : 0;
    if (bit == 0) {
      return refuse(kWbemInvalidParameter, "the Scope holds a word that is no scope");
    }
    scope_bits |= bit;
  }
  if (value != nullptr && !value->IsNull() && value->kind() != Value::Kind::kString) {
    return refuse(kWbemInvalidParameter, "the Value is no MOF text");
  }
  // Type and default go through the MOF reader, so that the default is read as the compile
  // that declared it read it, and only what a compile reads back is taken.
  const auto declared_type = static_cast<CimType>(*type_number);
  // Stored is a placeholder name that is replaced below. A string type with the default "a" gives:
  // qualifier Stored : string = "a";
  std::string text = "qualifier Stored : " + CimTypeName(BaseType(declared_type)) +
                     (IsArrayType(declared_type) ? "[]" : "");
  if (value != nullptr && value->kind() == Value::Kind::kString) {
    text += " = " + value->AsString();
  }
  text += ";";
  MofParser parser{MofCompileOptions{}};
  // Exactly one declaration must come out, so a Value whose text closes this one and starts
  // another is refused.
  if (!parser.ParseBuffer(text, "stored qualifier declaration") || parser.decls().size() != 1 ||
      !parser.decls()[0].qualifierNode) {
    // A type mismatch keeps its own code, so the caller can tell a default of the wrong type from
    // text that is no constant.
    const HRESULT why = parser.failure().hr;
    return refuse(
        why == kMofTypeMismatch ? kWbemTypeMismatch : kWbemInvalidParameter,
        "the Value is no MOF constant of the Type" +
            (parser.failure().message.empty() ? std::string() : ": " + parser.failure().message));
  }
  // The node is copied because its name, flavor and scopes are then overwritten with those of the
  // instance.
  auto out = std::make_shared<MofQualifierDeclNode>(*parser.decls()[0].qualifierNode);
  out->name = name->AsString();
  out->flavor = static_cast<Flavor>(*flavor_number);
  out->scopes = scope_bits;
  *hr = kWbemNoError;
  return out;
}

std::shared_ptr<const MofQualifierDeclNode> QualifierDeclarationFrom(const Instance& instance) {
  HRESULT hr = kWbemNoError;
  return ReadQualifierDeclaration(instance, &hr, nullptr);
}

}  // namespace platform::wmi::lang::detail

namespace platform::wmi::lang {

HRESULT CheckQualifierDeclaration(const Instance& declaration, std::string* reason) {
  HRESULT hr = kWbemNoError;
  detail::ReadQualifierDeclaration(declaration, &hr, reason);
  return hr;
}

}  // namespace platform::wmi::lang
