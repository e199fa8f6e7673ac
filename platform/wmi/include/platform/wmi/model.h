// The WMI object model shared by the repository, the service, the client library and the
// language tools: CIM types, values, qualifiers, property, method and class definitions,
// instances, object paths and namespace names. Plain C++: no COM types appear here.
//
// For the language tools (WQL, object paths, MOF): your parsers produce these types, and the
// repository stores them as they are. The target is the static library `wmi_model`
// (link it; it has no other dependency than platform/base). Rules both sides rely on:
//  - Names (namespaces, classes, properties, methods, qualifiers) compare without case: use
//    NameEquals / NameLess; the spelling of the declaration is kept for display.
//  - A ClassDef holds what its declaration says (own properties and overrides). The repository
//    resolves inheritance: ResolvedClass() results carry inherited properties with `origin` set.
//  - A PropertyDef's `type` is a CimType, with CIM_FLAG_ARRAY for arrays; references and
//    embedded objects name their class in `refClass` ("" when untyped).
//  - Values stored in instances and defaults are already coerced to the declared type
//    (CoerceValue); Value::Null is "no value" (SQL NULL, VT_NULL).
//  - Object paths: ObjectPath holds the parsed form; FormatRelPath / FormatPath give the
//    canonical text (keys sorted by name, strings quoted with \" and \\ escaped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace platform::wmi {

// CIM types, with the values the WMI API gives them.
using CimType = std::int32_t;
inline constexpr CimType CIM_ILLEGAL = 0xFFF;
inline constexpr CimType CIM_EMPTY = 0;
inline constexpr CimType CIM_SINT8 = 16;
inline constexpr CimType CIM_UINT8 = 17;
inline constexpr CimType CIM_SINT16 = 2;
inline constexpr CimType CIM_UINT16 = 18;
inline constexpr CimType CIM_SINT32 = 3;
inline constexpr CimType CIM_UINT32 = 19;
inline constexpr CimType CIM_SINT64 = 20;
inline constexpr CimType CIM_UINT64 = 21;
inline constexpr CimType CIM_REAL32 = 4;
inline constexpr CimType CIM_REAL64 = 5;
inline constexpr CimType CIM_BOOLEAN = 11;
inline constexpr CimType CIM_STRING = 8;
inline constexpr CimType CIM_DATETIME = 101;
inline constexpr CimType CIM_REFERENCE = 102;
inline constexpr CimType CIM_CHAR16 = 103;
inline constexpr CimType CIM_OBJECT = 13;
inline constexpr CimType CIM_FLAG_ARRAY = 0x2000;

inline constexpr CimType BaseType(CimType type) {
  return type & ~CIM_FLAG_ARRAY;
}
inline constexpr bool IsArrayType(CimType type) {
  return (type & CIM_FLAG_ARRAY) != 0;
}
bool IsValidCimType(CimType type);
// "uint32", "string", "datetime", "ref", "object", "boolean" ...: the MOF spelling; nullopt for
// an unknown name. The name of an array type is the name of its element type.
std::optional<CimType> CimTypeFromName(std::string_view name);
std::string CimTypeName(CimType type);

// Qualifier flavors, with the values the WMI API gives them.
using Flavor = std::int32_t;
inline constexpr Flavor WBEM_FLAVOR_DONT_PROPAGATE = 0;
inline constexpr Flavor WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE = 0x1;
inline constexpr Flavor WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS = 0x2;
inline constexpr Flavor WBEM_FLAVOR_MASK_PROPAGATION = 0xF;
inline constexpr Flavor WBEM_FLAVOR_OVERRIDABLE = 0;
inline constexpr Flavor WBEM_FLAVOR_NOT_OVERRIDABLE = 0x10;
inline constexpr Flavor WBEM_FLAVOR_MASK_PERMISSIONS = 0x10;
inline constexpr Flavor WBEM_FLAVOR_ORIGIN_LOCAL = 0;
inline constexpr Flavor WBEM_FLAVOR_ORIGIN_PROPAGATED = 0x20;
inline constexpr Flavor WBEM_FLAVOR_ORIGIN_SYSTEM = 0x40;
inline constexpr Flavor WBEM_FLAVOR_MASK_ORIGIN = 0x60;
inline constexpr Flavor WBEM_FLAVOR_NOT_AMENDED = 0;
inline constexpr Flavor WBEM_FLAVOR_AMENDED = 0x80;
inline constexpr Flavor WBEM_FLAVOR_MASK_AMENDED = 0x80;
// What a qualifier declared without flavors gets (MOF default: ToSubclass, overridable).
inline constexpr Flavor kDefaultFlavor =
    WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE | WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;

// Names compare without case (ASCII letters fold).
bool NameEquals(std::string_view a, std::string_view b);
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Texts (string values, key values, LIKE patterns) compare without case as WMI compares them:
// character against character, each by its simple Unicode case folding, so "Ünï" equals "ünï"
// and "K" (Kelvin sign) equals "k"; no character becomes two ("ß" is not "ss") and nothing
// depends on a locale. Bytes that are no UTF-8 stand for themselves.
char32_t FoldCodePoint(char32_t c);
std::string FoldText(std::string_view text);
// <0, 0 or >0: the folded characters in code point order.
int CompareTextNoCase(std::string_view a, std::string_view b);

struct Instance;
struct ClassDef;

// A value of a property, qualifier, parameter or query literal. Text is UTF-8. Datetimes are
// kept as their DMTF text ("yyyymmddHHMMSS.mmmmmmsUUU"), references as object path text; an
// embedded object is an instance (or a class) shared read-only.
class Value {
 public:
  enum class Kind { kNull, kBoolean, kSigned, kUnsigned, kReal, kString, kObject, kArray };
  using Array = std::vector<Value>;
  struct Object {
    std::shared_ptr<const Instance> instance;  // one of the two is set
    std::shared_ptr<const ClassDef> classDef;
  };

  Value() = default;
  static Value Null() { return Value(); }
  static Value Boolean(bool v) { return Value(Storage(std::in_place_index<1>, v)); }
  static Value Signed(std::int64_t v) { return Value(Storage(std::in_place_index<2>, v)); }
  static Value Unsigned(std::uint64_t v) { return Value(Storage(std::in_place_index<3>, v)); }
  static Value Real(double v) { return Value(Storage(std::in_place_index<4>, v)); }
  static Value String(std::string v) {
    return Value(Storage(std::in_place_index<5>, std::move(v)));
  }
  static Value EmbeddedInstance(std::shared_ptr<const Instance> v) {
    return Value(Storage(std::in_place_index<6>, Object{std::move(v), nullptr}));
  }
  static Value EmbeddedClass(std::shared_ptr<const ClassDef> v) {
    return Value(Storage(std::in_place_index<6>, Object{nullptr, std::move(v)}));
  }
  static Value MakeArray(Array v) { return Value(Storage(std::in_place_index<7>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(storage_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsArray() const { return kind() == Kind::kArray; }

  // The accessors require the matching kind.
  bool AsBoolean() const { return std::get<1>(storage_); }
  std::int64_t AsSigned() const { return std::get<2>(storage_); }
  std::uint64_t AsUnsigned() const { return std::get<3>(storage_); }
  double AsReal() const { return std::get<4>(storage_); }
  const std::string& AsString() const { return std::get<5>(storage_); }
  const Object& AsObject() const { return std::get<6>(storage_); }
  const Array& AsArray() const { return std::get<7>(storage_); }

  // Same kind and same content; strings compare with case, objects by identity.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double,
                               std::string, Object, Array>;
  explicit Value(Storage s) : storage_(std::move(s)) {}
  Storage storage_;
};

// Converts `value` to the representation of `type` (Put, MOF initialisers, method parameters):
// numbers within range of the type (text "5" reads as a number, a whole real as an integer),
// booleans from booleans, numbers 0/1 and "TRUE"/"FALSE", strings from anything scalar, char16
// from a one-character string or a number, datetimes checked for the DMTF form, arrays element
// by element (a scalar does not become an array). Null stays Null. nullopt when the value does
// not fit (the caller answers WBEM_E_TYPE_MISMATCH).
std::optional<Value> CoerceValue(const Value& value, CimType type);

// A value as WQL, wmic and __RELPATH show it: numbers in decimal, booleans TRUE/FALSE, strings
// as they are, arrays as {a,b}, Null as empty text.
std::string ValueToText(const Value& value);

// Compares two scalar values the way a WQL condition does: numbers by value across kinds,
// strings without case, booleans as booleans. nullopt when either is Null or they cannot be
// compared (a string with a number that the string does not spell, objects, arrays).
std::optional<int> CompareValues(const Value& a, const Value& b);

struct Qualifier {
  std::string name;
  Value value;
  Flavor flavor = kDefaultFlavor;
};

// Qualifiers in declaration order; lookups without case.
class QualifierList {
 public:
  const Qualifier* Find(std::string_view name) const;
  Qualifier* Find(std::string_view name);
  // Adds or replaces (keeping the position of the replaced one).
  void Set(Qualifier q);
  bool Remove(std::string_view name);
  // True when the qualifier is present with a boolean true value (or no value: `[key]`).
  bool IsTrue(std::string_view name) const;
  const std::vector<Qualifier>& items() const { return items_; }
  bool empty() const { return items_.empty(); }
  friend bool operator==(const QualifierList&, const QualifierList&) = default;

 private:
  std::vector<Qualifier> items_;
};

struct PropertyDef {
  std::string name;
  CimType type = CIM_STRING;
  std::string refClass;  // class of a reference or embedded object, "" when untyped
  Value defaultValue;    // Null when none
  QualifierList qualifiers;
  std::string origin;  // class that declares it; set by the repository when resolving
  // In a resolved class: the default is the class's own over an inherited property's.
  bool ownDefault = false;
  bool IsKey() const { return qualifiers.IsTrue("key"); }
};

struct MethodDef {
  std::string name;
  CimType returnType = CIM_EMPTY;  // CIM_EMPTY for void
  // Parameters in signature order; a parameter with both [in] and [out] is in both lists.
  std::vector<PropertyDef> inParams;
  std::vector<PropertyDef> outParams;  // without ReturnValue: that comes from returnType
  QualifierList qualifiers;
  std::string origin;
  bool IsStatic() const { return qualifiers.IsTrue("static"); }
};

// How deep a class chain (a class and its superclasses) may go. Deep schemas have chains of a
// few hundred classes; a deeper class is refused as too deep (WBEM_E_QUOTA_VIOLATION).
inline constexpr std::size_t kMaxClassDepth = 4096;

struct ClassDef {
  std::string name;
  std::string superclass;  // "" for a root class
  QualifierList qualifiers;
  std::vector<PropertyDef> properties;
  std::vector<MethodDef> methods;
  // The superclasses, nearest first; set by the repository when resolving, not stored.
  std::vector<std::string> derivation;
  // The class whose keys name this class's instances: the topmost class of the chain with keys
  // (or, for a singleton, the topmost singleton); "" when there are none. Instances with the
  // same key values are one object within that class's hierarchy. Set when resolving.
  std::string keyClass;

  const PropertyDef* FindProperty(std::string_view property) const;
  PropertyDef* FindProperty(std::string_view property);
  const MethodDef* FindMethod(std::string_view method) const;
  std::vector<const PropertyDef*> KeyProperties() const;
  bool IsAbstract() const { return qualifiers.IsTrue("abstract"); }
  bool IsSingleton() const { return qualifiers.IsTrue("singleton"); }
  bool IsAssociation() const { return qualifiers.IsTrue("association"); }
  // Answered by a provider rather than the repository's static instances.
  bool IsDynamic() const { return qualifiers.IsTrue("dynamic"); }
  std::string Provider() const;  // the `provider` qualifier's text, "" when none
};

// The parameter classes (__PARAMETERS) of a method's signatures: the in-parameters, and the
// out-parameters with ReturnValue first when the method returns a value.
ClassDef InParameters(const MethodDef& method);
ClassDef OutParameters(const MethodDef& method);

struct PropertyValue {
  std::string name;
  Value value;
};

// An instance: its class name and the values set on it (properties not listed have their
// class default). Lookups without case.
struct Instance {
  std::string className;
  std::vector<PropertyValue> values;
  QualifierList qualifiers;
  // The user who stored it, for an instance read from the repository; nothing for any other
  // (a provider's, a new one). Kept beside the stored instance, never in it.
  std::optional<std::uint32_t> storedBy;

  const Value* Find(std::string_view property) const;
  // Adds or replaces the value of `property`.
  void Set(std::string_view property, Value value);
};

// What a decoded object holds in memory: the object itself and each block its strings, lists
// and embedded objects take from the heap, with the allocator's own share of each block. The
// caches and the memory bounds of wmid measure what they hold by it.
std::size_t DecodedBytes(const ClassDef& cls);
std::size_t DecodedBytes(const Instance& instance);

// A namespace name: parts separated by '\' ("root\QEVV1"). '/' is accepted as a separator on
// input; the spelling of each part is kept, comparisons fold case.
struct NamespaceName {
  std::string text;

  // nullopt for an empty part or a part with characters outside [A-Za-z0-9_].
  static std::optional<NamespaceName> Parse(std::string_view text);
  std::vector<std::string> Parts() const;
  NamespaceName Parent() const;  // "" for "root"
  NamespaceName Child(std::string_view name) const;
  bool IsWithin(const NamespaceName& ancestor) const;  // itself or below
  friend bool operator==(const NamespaceName& a, const NamespaceName& b) {
    return NameEquals(a.text, b.text);
  }
};

struct KeyBinding {
  std::string name;  // "" for the unnamed key of `Class="x"`
  Value value;       // a string, a number, a boolean, or a reference (string of a path)
};

// An object path: [\\server\namespace:]Class[.key=value,...|=@|="x"].
struct ObjectPath {
  std::string server;     // "" or "." for the local machine
  std::string nameSpace;  // "" when relative
  std::string className;  // "" for a path to a namespace alone
  std::vector<KeyBinding> keys;
  bool singleton = false;  // Class=@

  bool IsClassPath() const { return keys.empty() && !singleton; }
};

// Canonical texts: keys sorted by name without case, string values quoted, '"' and '\'
// escaped with '\'. FormatPath gives \\SERVER\namespace:relpath.
std::string FormatRelPath(const ObjectPath& path);
// This machine's name as __SERVER and __PATH spell it (upper case).
const std::string& LocalServerName();
std::string FormatPath(const ObjectPath& path);
std::string QuoteString(std::string_view text);
// A MOF string literal: quoted, with the MOF escapes (\n, \t, ..., \xHHHH for other control
// characters), so that the MOF reader reads the same text back.
std::string MofStringLiteral(std::string_view text);

}  // namespace platform::wmi
