// The object model's helpers: type names, value coercion and comparison, qualifier lists,
// namespace names and the canonical object path texts.
#include "platform/wmi/model.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/text.h"

namespace platform::wmi {
namespace {

// Pairs a base type with its name. The table below is read in both directions, and IsValidCimType
// also uses it as the list of base types that exist, so a new type needs a row here before it is
// accepted.
struct TypeName {
  CimType type;
  std::string_view name;
};
constexpr TypeName kTypeNames[] = {
    {CIM_SINT8, "sint8"},       {CIM_UINT8, "uint8"},     {CIM_SINT16, "sint16"},
    {CIM_UINT16, "uint16"},     {CIM_SINT32, "sint32"},   {CIM_UINT32, "uint32"},
    {CIM_SINT64, "sint64"},     {CIM_UINT64, "uint64"},   {CIM_REAL32, "real32"},
    {CIM_REAL64, "real64"},     {CIM_BOOLEAN, "boolean"}, {CIM_STRING, "string"},
    {CIM_DATETIME, "datetime"}, {CIM_REFERENCE, "ref"},   {CIM_CHAR16, "char16"},
    {CIM_OBJECT, "object"},
};

// The inclusive limits of an integer type. The minimum is signed and the maximum unsigned because
// no single 64-bit type holds both the sint64 minimum and the uint64 maximum.
struct IntRange {
  CimType type;
  std::int64_t min;
  std::uint64_t max;
};
// A minimum of 0 also tells ToInteger that the result must be of the unsigned kind, so char16
// values come out as Unsigned.
constexpr IntRange kIntRanges[] = {
    {CIM_SINT8, -128, 127},
    {CIM_UINT8, 0, 255},
    {CIM_SINT16, -32768, 32767},
    {CIM_UINT16, 0, 65535},
    {CIM_SINT32, std::numeric_limits<std::int32_t>::min(), 2147483647u},
    {CIM_UINT32, 0, 4294967295u},
    {CIM_SINT64, std::numeric_limits<std::int64_t>::min(),
     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
    {CIM_UINT64, 0, std::numeric_limits<std::uint64_t>::max()},
    {CIM_CHAR16, 0, 65535},
};

// Returns null for a type without a row. ToInteger uses the result unchecked, so each integer type
// that CoerceScalar sends there must have a row in kIntRanges.
const IntRange* FindRange(CimType type) {
  for (const IntRange& r : kIntRanges) {
    if (r.type == type)
      return &r;
  }
  return nullptr;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// A number spelled by text: decimal or 0x hex integers, or a real.
std::optional<Value> NumberFromText(std::string_view text) {
  std::string s(Trim(text));
  if (s.empty())
    return std::nullopt;
  bool negative = s[0] == '-';
  std::size_t digits_at = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  // Hex has to be known before the search for a real's characters, because E is also a hex digit:
  // 0x1E is the integer 30, not a number with an exponent. For hex the search starts at the end of
  // the text and so finds nothing.
  bool hex = s.size() > digits_at + 2 && s[digits_at] == '0' &&
             (s[digits_at + 1] == 'x' || s[digits_at + 1] == 'X');
  bool integral = s.find_first_of(".eE", hex ? s.size() : 0) == std::string::npos;
  char* end = nullptr;
  // The strto functions set errno on overflow but do not clear it on success, so an old value
  // would make a good number look out of range.
  errno = 0;
  if (integral) {
    // Negative text needs the signed parser, since strtoull accepts a minus sign and wraps the
    // result: "-1" would become 18446744073709551615.
    if (negative) {
      long long v = std::strtoll(s.c_str(), &end, 0);
      if (errno == 0 && end != nullptr && *end == '\0')
        return Value::Signed(v);
    } else {
      unsigned long long v = std::strtoull(s.c_str(), &end, 0);
      if (errno == 0 && end != nullptr && *end == '\0') {
        // Signed is preferred whenever the number fits, so "5" gives Signed 5. Unsigned is kept
        // for 9223372036854775808 and above.
        if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
          return Value::Signed(static_cast<std::int64_t>(v));
        }
        return Value::Unsigned(v);
      }
    }
    return std::nullopt;
  }
  double d = std::strtod(s.c_str(), &end);
  if (errno != 0 || end == nullptr || *end != '\0')
    return std::nullopt;
  return Value::Real(d);
}

// An integer within the range of `type`.
std::optional<Value> ToInteger(const Value& v, CimType type) {
  const IntRange* range = FindRange(type);
  bool is_unsigned = range->min == 0;
  auto fit_signed = [&](std::int64_t x) -> std::optional<Value> {
    if (x < range->min)
      return std::nullopt;
    // The sign is tested before the cast because a negative number turned unsigned would be huge
    // and fail against the maximum: -1 is a good sint8.
    if (x >= 0 && static_cast<std::uint64_t>(x) > range->max)
      return std::nullopt;
    return is_unsigned ? Value::Unsigned(static_cast<std::uint64_t>(x)) : Value::Signed(x);
  };
  auto fit_unsigned = [&](std::uint64_t x) -> std::optional<Value> {
    if (x > range->max)
      return std::nullopt;
    // The cast to signed cannot overflow, since x has already passed the maximum of a signed type,
    // which is at most the int64 maximum.
    return is_unsigned ? Value::Unsigned(x) : Value::Signed(static_cast<std::int64_t>(x));
  };
  switch (v.kind()) {
    case Value::Kind::kBoolean:
      return fit_signed(v.AsBoolean() ? 1 : 0);
    case Value::Kind::kSigned:
      return fit_signed(v.AsSigned());
    case Value::Kind::kUnsigned:
      return fit_unsigned(v.AsUnsigned());
    case Value::Kind::kReal: {
      double d = v.AsReal();
      // Reals are accepted only when they hold a whole number, so 3.0 becomes 3 while 3.5,
      // infinities and NaN are refused rather than rounded.
      if (!std::isfinite(d) || d != std::floor(d))
        return std::nullopt;
      if (d < 0) {
        // The limits are -2^63 here and 2^64 below, tested before the casts because converting a
        // double outside the target's range is undefined behaviour. -2^63 itself fits; 2^64 does
        // not, hence the different comparisons.
        if (d < -9.2233720368547758e18)
          return std::nullopt;
        return fit_signed(static_cast<std::int64_t>(d));
      }
      if (d >= 1.8446744073709552e19)
        return std::nullopt;
      return fit_unsigned(static_cast<std::uint64_t>(d));
    }
    case Value::Kind::kString: {
      // For char16 a text of one character means that character, and this is tried before reading
      // it as a number: "7" gives the code 55, while "65" has two characters and gives the number
      // 65.
      if (type == CIM_CHAR16 && platform::Utf8ToWide(v.AsString()).size() == 1) {
        return fit_unsigned(static_cast<std::uint64_t>(platform::Utf8ToWide(v.AsString())[0]));
      }
      auto n = NumberFromText(v.AsString());
      if (!n)
        return std::nullopt;
      return ToInteger(*n, type);
    }
    default:
      return std::nullopt;
  }
}

// One field of a datetime: its digits within [min, max], or asterisks all through (a field
// that is not significant). `trailing`: digits may be followed by asterisks (the
// microseconds, whose precision they tell).
bool DatetimeField(std::string_view field, int min, int max, bool trailing = false) {
  std::size_t digits = 0;
  while (digits < field.size() && std::isdigit(static_cast<unsigned char>(field[digits])))
    ++digits;
  if (field.find_first_not_of('*', digits) != std::string_view::npos)
    return false;
  if (digits == 0)
    return true;
  // A mix such as "12****" passes only for a trailing field, and its digits skip the range check.
  // For other fields "1*" is malformed.
  if (digits < field.size())
    return trailing;
  // The caller's longest field is eight digits, so the sum stays within an int.
  int value = 0;
  for (char c : field)
    value = value * 10 + (c - '0');
  return value >= min && value <= max;
}

// The fixed length and the dot are checked first, so the substr positions below are all inside the
// text. The character at index 21 then picks the form: a colon means an interval, a sign means a
// timestamp. For example, 00000001020304.000005:000 is 1 day, 2 hours, 3 minutes, 4 seconds and 5
// microseconds.
bool IsDmtfDatetime(std::string_view s) {
  // A timestamp yyyymmddHHMMSS.mmmmmmsUUU (month 01-12, day 01-31, hour 00-23, minutes and
  // seconds 00-59, the UTC offset in minutes after + or -), or an interval
  // ddddddddHHMMSS.mmmmmm:000. A field that is not significant is asterisks all through.
  if (s.size() != 25 || s[14] != '.')
    return false;
  const bool interval = s[21] == ':';
  if (!interval && s[21] != '+' && s[21] != '-')
    return false;
  // An interval has an eight digit day count where a timestamp has year, month and day. Its last
  // three characters must be literal zeros, so asterisks are not accepted there.
  if (interval) {
    if (!DatetimeField(s.substr(0, 8), 0, 99999999) || s.substr(22) != "000")
      return false;
  } else if (!DatetimeField(s.substr(0, 4), 0, 9999) || !DatetimeField(s.substr(4, 2), 1, 12) ||
             !DatetimeField(s.substr(6, 2), 1, 31) || !DatetimeField(s.substr(22, 3), 0, 999)) {
    return false;
  }
  // Time of day and microseconds sit at the same positions in both forms and are checked once for
  // both.
  return DatetimeField(s.substr(8, 2), 0, 23) && DatetimeField(s.substr(10, 2), 0, 59) &&
         DatetimeField(s.substr(12, 2), 0, 59) && DatetimeField(s.substr(15, 6), 0, 999999, true);
}

// Converts one non-array value to a base type. Null passes unchanged for every type, so callers
// that cannot take null must test for it themselves, as CoerceValue does for array elements. The
// type must come without the array flag, because the switch compares it whole.
std::optional<Value> CoerceScalar(const Value& v, CimType type) {
  if (v.IsNull())
    return v;
  if (v.IsArray())
    return std::nullopt;
  switch (type) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_CHAR16:
      return ToInteger(v, type);
    case CIM_REAL32:
    case CIM_REAL64: {
      double d;
      switch (v.kind()) {
        case Value::Kind::kSigned:
          d = static_cast<double>(v.AsSigned());
          break;
        case Value::Kind::kUnsigned:
          d = static_cast<double>(v.AsUnsigned());
          break;
        case Value::Kind::kReal:
          d = v.AsReal();
          break;
        case Value::Kind::kString: {
          auto n = NumberFromText(v.AsString());
          if (!n)
            return std::nullopt;
          // The parsed number is Signed, Unsigned or Real, so this second call cannot reach the
          // string case again.
          return CoerceScalar(*n, type);
        }
        default:
          return std::nullopt;
      }
      // Going through float drops the digits a real32 cannot hold, so the stored value equals what
      // a 32-bit real would read back: 0.1 becomes 0.10000000149011612.
      if (type == CIM_REAL32)
        d = static_cast<double>(static_cast<float>(d));
      return Value::Real(d);
    }
    case CIM_BOOLEAN:
      switch (v.kind()) {
        case Value::Kind::kBoolean:
          return v;
        case Value::Kind::kSigned:
          return Value::Boolean(v.AsSigned() != 0);
        case Value::Kind::kUnsigned:
          return Value::Boolean(v.AsUnsigned() != 0);
        case Value::Kind::kString: {
          // Text is held to a short list of spellings and is not parsed as a number: "2" is
          // refused although the integer 2 converts to true. Reals are refused as well.
          std::string_view s = Trim(v.AsString());
          if (NameEquals(s, "true") || s == "1" || s == "-1")
            return Value::Boolean(true);
          if (NameEquals(s, "false") || s == "0")
            return Value::Boolean(false);
          return std::nullopt;
        }
        default:
          return std::nullopt;
      }
    case CIM_STRING:
      if (v.kind() == Value::Kind::kObject)
        return std::nullopt;
      // Other scalars take their display text, so the boolean true becomes "TRUE" and the integer
      // 5 becomes "5".
      return v.kind() == Value::Kind::kString ? v : Value::String(ValueToText(v));
    case CIM_DATETIME:
      if (v.kind() != Value::Kind::kString || !IsDmtfDatetime(v.AsString()))
        return std::nullopt;
      return v;
    case CIM_REFERENCE:
      if (v.kind() != Value::Kind::kString)
        return std::nullopt;
      return v;
    case CIM_OBJECT:
      if (v.kind() != Value::Kind::kObject)
        return std::nullopt;
      return v;
    default:
      return std::nullopt;
  }
}

// Tries 1 to 17 significant digits and stops at the first text that strtod reads back as the same
// double. Thus 0.1 stays "0.1", and 100 gives "1e+02", since one digit is already enough.
std::string FormatReal(double d) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", d);
  // The shortest text that reads back the same.
  for (int precision = 1; precision <= 17; ++precision) {
    char shorter[64];
    std::snprintf(shorter, sizeof shorter, "%.*g", precision, d);
    if (std::strtod(shorter, nullptr) == d)
      return shorter;
  }
  // NaN gets here, because it compares unequal to itself and no attempt in the loop can match.
  return buffer;
}

}  // namespace

// The base type must be in kTypeNames, and the only extra bit allowed above the low twelve is the
// array flag.
bool IsValidCimType(CimType type) {
  CimType base = BaseType(type);
  if ((type & ~(CIM_FLAG_ARRAY | 0xFFF)) != 0)
    return false;
  for (const TypeName& t : kTypeNames) {
    if (t.type == base)
      return true;
  }
  return false;
}

std::optional<CimType> CimTypeFromName(std::string_view name) {
  for (const TypeName& t : kTypeNames) {
    if (NameEquals(t.name, name))
      return t.type;
  }
  // A second spelling accepted on input. CimTypeName gives "ref" back, so a name read as
  // "reference" does not survive a round trip.
  if (NameEquals(name, "reference"))
    return CIM_REFERENCE;
  return std::nullopt;
}

// The array flag is ignored, so an array type yields the name of its element type and the caller
// has to show the array part itself.
std::string CimTypeName(CimType type) {
  for (const TypeName& t : kTypeNames) {
    if (t.type == BaseType(type))
      return std::string(t.name);
  }
  return "unknown";
}

bool NameEquals(std::string_view a, std::string_view b) {
  return platform::EqualsNoCase(a, b);
}

// Orders names by bytes with A to Z folded to lower case, so "KEY" and "key" are equivalent. If
// one name is a prefix of the other the shorter comes first: "Id" before "Id2". Bytes are compared
// unsigned, which puts non-ASCII characters after all ASCII ones whatever the sign of char.
bool NameLess::operator()(std::string_view a, std::string_view b) const {
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z')
      x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y)
      return x < y;
  }
  return a.size() < b.size();
}

// Strict equality: kinds must match and strings are case-sensitive. Signed 1 and Unsigned 1 are
// therefore unequal here, while CompareValues reports them as equal. Two nulls are equal here but
// not comparable there.
bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind())
    return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBoolean:
      return a.AsBoolean() == b.AsBoolean();
    case Value::Kind::kSigned:
      return a.AsSigned() == b.AsSigned();
    case Value::Kind::kUnsigned:
      return a.AsUnsigned() == b.AsUnsigned();
    case Value::Kind::kReal:
      return a.AsReal() == b.AsReal();
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kObject:
      return a.AsObject().instance == b.AsObject().instance &&
             a.AsObject().classDef == b.AsObject().classDef;
    case Value::Kind::kArray:
      return a.AsArray() == b.AsArray();
  }
  return false;
}

// Fits a value to a declared type, which may be an array. The shape must agree already: a scalar
// is not wrapped into an array, and CoerceScalar refuses an array for a scalar type. Null is
// accepted for both.
std::optional<Value> CoerceValue(const Value& value, CimType type) {
  if (value.IsNull())
    return value;
  if (IsArrayType(type)) {
    if (!value.IsArray())
      return std::nullopt;
    Value::Array out;
    out.reserve(value.AsArray().size());
    for (const Value& element : value.AsArray()) {
      auto coerced = CoerceScalar(element, BaseType(type));
      // One bad element fails the whole array. A null element counts as bad, although a null in
      // place of the whole array is fine.
      if (!coerced || coerced->IsNull())
        return std::nullopt;
      out.push_back(std::move(*coerced));
    }
    return Value::MakeArray(std::move(out));
  }
  return CoerceScalar(value, type);
}

// The display form, which also backs conversion to string and non-string keys in paths. A
// top-level string is returned bare, but strings inside an array are quoted so that commas in them
// cannot be taken for separators: {"a,b","c"}.
std::string ValueToText(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      return "";
    case Value::Kind::kBoolean:
      return value.AsBoolean() ? "TRUE" : "FALSE";
    case Value::Kind::kSigned:
      return std::to_string(value.AsSigned());
    case Value::Kind::kUnsigned:
      return std::to_string(value.AsUnsigned());
    case Value::Kind::kReal:
      return FormatReal(value.AsReal());
    case Value::Kind::kString:
      return value.AsString();
    case Value::Kind::kObject: {
      const Value::Object& o = value.AsObject();
      if (o.instance)
        return "instance of " + o.instance->className;
      if (o.classDef)
        return "class " + o.classDef->name;
      return "";
    }
    case Value::Kind::kArray: {
      std::string text = "{";
      bool first = true;
      for (const Value& element : value.AsArray()) {
        if (!first)
          text += ',';
        first = false;
        text += element.kind() == Value::Kind::kString ? QuoteString(element.AsString())
                                                       : ValueToText(element);
      }
      return text + "}";
    }
  }
  return "";
}

// Gives -1, 0 or 1, or nullopt when the two have no order: nulls, arrays, objects, NaN, or text
// that does not convert. The cases run from string to boolean to real to integer, and each relies
// on the earlier ones having removed their kinds.
std::optional<int> CompareValues(const Value& a, const Value& b) {
  using K = Value::Kind;
  if (a.IsNull() || b.IsNull() || a.IsArray() || b.IsArray())
    return std::nullopt;
  if (a.kind() == K::kObject || b.kind() == K::kObject)
    return std::nullopt;
  // Two strings compare as text even when both spell numbers; a number is read from text only when
  // the other side is not a string.
  if (a.kind() == K::kString && b.kind() == K::kString) {
    const int order = CompareTextNoCase(a.AsString(), b.AsString());
    return (order > 0) - (order < 0);
  }
  // A string against a number or boolean compares as the number it spells.
  if (a.kind() == K::kString || b.kind() == K::kString) {
    const Value& text = a.kind() == K::kString ? a : b;
    const Value& other = a.kind() == K::kString ? b : a;
    std::optional<Value> converted;
    // Against a boolean the text must be one of the boolean spellings, so "true" works;
    // NumberFromText would refuse it.
    if (other.kind() == K::kBoolean) {
      converted = CoerceScalar(text, CIM_BOOLEAN);
    } else {
      converted = NumberFromText(text.AsString());
    }
    if (!converted)
      return std::nullopt;
    // The converted side is no longer a string, so the recursion ends after one step. Operands
    // keep their places, so the sign of the result needs no correction.
    return a.kind() == K::kString ? CompareValues(*converted, other)
                                  : CompareValues(other, *converted);
  }
  // With a boolean on either side both are reduced to truth values, so 5 compares equal to true
  // and 0 equal to false.
  if (a.kind() == K::kBoolean || b.kind() == K::kBoolean) {
    auto as_bool = [](const Value& v) -> int {
      switch (v.kind()) {
        case K::kBoolean:
          return v.AsBoolean() ? 1 : 0;
        case K::kSigned:
          return v.AsSigned() != 0;
        case K::kUnsigned:
          return v.AsUnsigned() != 0;
        default:
          return v.AsReal() != 0.0;
      }
    };
    int x = as_bool(a), y = as_bool(b);
    return (x > y) - (x < y);
  }
  if (a.kind() == K::kReal || b.kind() == K::kReal) {
    auto as_real = [](const Value& v) {
      if (v.kind() == K::kSigned)
        return static_cast<double>(v.AsSigned());
      if (v.kind() == K::kUnsigned)
        return static_cast<double>(v.AsUnsigned());
      return v.AsReal();
    };
    double x = as_real(a), y = as_real(b);
    if (std::isnan(x) || std::isnan(y))
      return std::nullopt;
    return (x > y) - (x < y);
  }
  // Integers of either sign.
  if (a.kind() == K::kSigned && b.kind() == K::kSigned) {
    return (a.AsSigned() > b.AsSigned()) - (a.AsSigned() < b.AsSigned());
  }
  if (a.kind() == K::kUnsigned && b.kind() == K::kUnsigned) {
    return (a.AsUnsigned() > b.AsUnsigned()) - (a.AsUnsigned() < b.AsUnsigned());
  }
  // The kinds differ from here on. A negative signed number is below every unsigned one and must
  // be settled before the cast, which would turn -1 into 18446744073709551615.
  if (a.kind() == K::kSigned) {
    if (a.AsSigned() < 0)
      return -1;
    std::uint64_t x = static_cast<std::uint64_t>(a.AsSigned());
    return (x > b.AsUnsigned()) - (x < b.AsUnsigned());
  }
  // The mirror case: a is unsigned and b is signed.
  if (b.AsSigned() < 0)
    return 1;
  std::uint64_t y = static_cast<std::uint64_t>(b.AsSigned());
  return (a.AsUnsigned() > y) - (a.AsUnsigned() < y);
}

const Qualifier* QualifierList::Find(std::string_view name) const {
  for (const Qualifier& q : items_) {
    if (NameEquals(q.name, name))
      return &q;
  }
  return nullptr;
}

Qualifier* QualifierList::Find(std::string_view name) {
  for (Qualifier& q : items_) {
    if (NameEquals(q.name, name))
      return &q;
  }
  return nullptr;
}

// An existing qualifier of that name, in whatever case, is replaced whole, flavor and spelling
// included, but keeps its place in the list. This keeps names unique as long as additions go
// through here.
void QualifierList::Set(Qualifier q) {
  if (Qualifier* existing = Find(q.name)) {
    *existing = std::move(q);
  } else {
    items_.push_back(std::move(q));
  }
}

bool QualifierList::Remove(std::string_view name) {
  auto it = std::find_if(items_.begin(), items_.end(),
                         [&](const Qualifier& q) { return NameEquals(q.name, name); });
  if (it == items_.end())
    return false;
  items_.erase(it);
  return true;
}

bool QualifierList::IsTrue(std::string_view name) const {
  const Qualifier* q = Find(name);
  if (q == nullptr)
    return false;
  // A qualifier present without a value counts as true. A value of another kind, such as the
  // string "true", does not.
  if (q->value.IsNull())
    return true;
  return q->value.kind() == Value::Kind::kBoolean && q->value.AsBoolean();
}

const PropertyDef* ClassDef::FindProperty(std::string_view property) const {
  for (const PropertyDef& p : properties) {
    if (NameEquals(p.name, property))
      return &p;
  }
  return nullptr;
}

PropertyDef* ClassDef::FindProperty(std::string_view property) {
  for (PropertyDef& p : properties) {
    if (NameEquals(p.name, property))
      return &p;
  }
  return nullptr;
}

const MethodDef* ClassDef::FindMethod(std::string_view method) const {
  for (const MethodDef& m : methods) {
    if (NameEquals(m.name, method))
      return &m;
  }
  return nullptr;
}

// Keys come in declaration order. The pointers lead into this class's own properties, so they must
// not outlive it or be used after its property list changes.
std::vector<const PropertyDef*> ClassDef::KeyProperties() const {
  std::vector<const PropertyDef*> keys;
  for (const PropertyDef& p : properties) {
    if (p.IsKey())
      keys.push_back(&p);
  }
  return keys;
}

// Presents the input parameters as the properties of a class, so code written for classes can
// handle them. The result is a copy; changing it leaves the method untouched.
ClassDef InParameters(const MethodDef& method) {
  ClassDef c;
  c.name = "__PARAMETERS";
  c.properties = method.inParams;
  return c;
}

ClassDef OutParameters(const MethodDef& method) {
  ClassDef c;
  c.name = "__PARAMETERS";
  // The return value travels as an ordinary output property, placed ahead of the declared ones. A
  // method whose return type is CIM_EMPTY gets no such property.
  if (method.returnType != CIM_EMPTY) {
    PropertyDef ret;
    ret.name = "ReturnValue";
    ret.type = method.returnType;
    ret.qualifiers.Set({"out", Value::Boolean(true), WBEM_FLAVOR_DONT_PROPAGATE});
    c.properties.push_back(std::move(ret));
  }
  for (const PropertyDef& p : method.outParams)
    c.properties.push_back(p);
  return c;
}

// An empty result covers both a missing qualifier and one whose value is not a string.
std::string ClassDef::Provider() const {
  const Qualifier* q = qualifiers.Find("provider");
  if (q == nullptr || q->value.kind() != Value::Kind::kString)
    return "";
  return q->value.AsString();
}

// Null means the instance holds no entry of that name, which differs from a pointer to a Value
// that is itself null.
const Value* Instance::Find(std::string_view property) const {
  for (const PropertyValue& v : values) {
    if (NameEquals(v.name, property))
      return &v.value;
  }
  return nullptr;
}

// An existing entry keeps the spelling of its name and gets the new value. The value is stored as
// given, without a check against the class's declared type.
void Instance::Set(std::string_view property, Value value) {
  for (PropertyValue& v : values) {
    if (NameEquals(v.name, property)) {
      v.value = std::move(value);
      return;
    }
  }
  values.push_back({std::string(property), std::move(value)});
}

// Accepts both slashes as separators and stores backslashes, so root/cimv2 becomes root\cimv2. The
// other functions here rely on that one separator.
std::optional<NamespaceName> NamespaceName::Parse(std::string_view text) {
  NamespaceName out;
  std::string part;
  // Ends the current part and fails if it is empty, which is how leading, trailing and doubled
  // separators are refused.
  auto flush = [&]() -> bool {
    if (part.empty())
      return false;
    if (!out.text.empty())
      out.text += '\\';
    out.text += part;
    part.clear();
    return true;
  };
  if (text.empty())
    return std::nullopt;
  for (char c : text) {
    if (c == '\\' || c == '/') {
      if (!flush())
        return std::nullopt;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
      part += c;
    } else {
      return std::nullopt;
    }
  }
  if (!flush())
    return std::nullopt;
  return out;
}

std::vector<std::string> NamespaceName::Parts() const {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '\\') {
      parts.push_back(std::move(part));
      // A moved-from string has an unspecified value, so it is cleared before the next part is
      // collected.
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty())
    parts.push_back(std::move(part));
  return parts;
}

// The parent of a single-part name is the empty name, and so is the parent of the empty name.
NamespaceName NamespaceName::Parent() const {
  auto pos = text.rfind('\\');
  if (pos == std::string::npos)
    return NamespaceName{};
  return NamespaceName{text.substr(0, pos)};
}

NamespaceName NamespaceName::Child(std::string_view name) const {
  // Under the empty name the child stands alone, so no leading separator appears, which Parse
  // would refuse.
  if (text.empty())
    return NamespaceName{std::string(name)};
  return NamespaceName{text + "\\" + std::string(name)};
}

// A namespace is within itself.
bool NamespaceName::IsWithin(const NamespaceName& ancestor) const {
  if (text.size() < ancestor.text.size())
    return false;
  if (!NameEquals(std::string_view(text).substr(0, ancestor.text.size()), ancestor.text)) {
    return false;
  }
  // A matching prefix must end at a part boundary: root\cimv22 begins with root\cimv2, but the
  // next character is 2 and not a separator, so it is not inside.
  return text.size() == ancestor.text.size() || text[ancestor.text.size()] == '\\';
}

// Escapes just the quote and the backslash, the form used in object paths and array texts. Control
// characters go through unchanged, unlike in MofStringLiteral.
std::string QuoteString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string MofStringLiteral(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
        // taken for control characters. They are copied as they are, while a byte of 1 becomes
        // \x0001.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%04X", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

const std::string& LocalServerName() {
  // Built on the first call and kept for the life of the process, so a later change of host name
  // is not seen. Initialization of a local static is thread-safe.
  static const std::string name = [] {
    // The zeroed buffer and the length one short keep the text terminated even if gethostname
    // truncates the name.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string n = host;
    for (char& c : n)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return n;
  }();
  return name;
}

// Builds the canonical text: Class=@ for a singleton, whose keys are then ignored, otherwise the
// class followed by its keys.
std::string FormatRelPath(const ObjectPath& path) {
  std::string out = path.className;
  if (path.singleton)
    return out + "=@";
  std::vector<const KeyBinding*> keys;
  for (const KeyBinding& k : path.keys)
    keys.push_back(&k);
  // Sorting by name makes paths with the same keys in a different order give the same text.
  // Pointers are sorted, so the caller's path keeps its order.
  std::stable_sort(keys.begin(), keys.end(), [](const KeyBinding* a, const KeyBinding* b) {
    return NameLess()(a->name, b->name);
  });
  bool first = true;
  for (const KeyBinding* k : keys) {
    // A first key without a name gives the short form Class="x"; named keys give Class.A=1,B="x".
    // Empty names sort first, so a nameless key is met here.
    out += first ? (k->name.empty() ? "" : ".") : ",";
    first = false;
    out += k->name;
    out += '=';
    if (k->value.kind() == Value::Kind::kString) {
      out += QuoteString(k->value.AsString());
    } else {
      out += ValueToText(k->value);
    }
  }
  return out;
}

// An empty server is written as a dot, the local machine. Without a class name the text stops
// after the namespace, as in \\.\root\cimv2, with no colon.
std::string FormatPath(const ObjectPath& path) {
  std::string out = "\\\\";
  out += path.server.empty() ? "." : path.server;
  out += '\\';
  out += path.nameSpace;
  if (!path.className.empty()) {
    out += ':';
    out += FormatRelPath(path);
  }
  return out;
}

}  // namespace platform::wmi
