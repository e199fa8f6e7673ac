// WQL evaluation and execution over a QuerySource.
#include "platform/wmi/lang/query.h"

#include <map>
#include <set>
#include <utility>

#include "platform/text.h"
#include "platform/wmi/lang/object_path.h"
#include "text_util.h"

namespace platform::wmi::lang {

namespace {

using detail::CompareNoCase;
using detail::CompareNumbers;
using detail::ToNumeric;

// ---------------------------------------------------------------------------------------------
// Comparison of a property value with a literal, in the domain of the property's type.

enum class Domain { kNumber, kBoolean, kText, kDatetime, kChar16, kReference, kNone };

// Used by Evaluate when a lookup gives a value without a type. Null and arrays have no domain, so
// a comparison with them does not hold.
Domain DomainOfValue(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned:
    case Value::Kind::kReal:
      return Domain::kNumber;
    case Value::Kind::kBoolean:
      return Domain::kBoolean;
    case Value::Kind::kString:
      return Domain::kText;
    default:
      return Domain::kNone;
  }
}

// Array types are sorted out before the base type is looked at; otherwise a uint32 array would
// pass as a number. CheckCondition turns kNone into an error for the user.
Domain DomainOfType(CimType type) {
  if (IsArrayType(type)) {
    return Domain::kNone;
  }
  switch (BaseType(type)) {
    case CIM_SINT8:
    case CIM_UINT8:
    case CIM_SINT16:
    case CIM_UINT16:
    case CIM_SINT32:
    case CIM_UINT32:
    case CIM_SINT64:
    case CIM_UINT64:
    case CIM_REAL32:
    case CIM_REAL64:
      return Domain::kNumber;
    case CIM_BOOLEAN:
      return Domain::kBoolean;
    case CIM_STRING:
      return Domain::kText;
    case CIM_DATETIME:
      return Domain::kDatetime;
    case CIM_CHAR16:
      return Domain::kChar16;
    case CIM_REFERENCE:
      return Domain::kReference;
    default:
      return Domain::kNone;
  }
}

// Any number other than zero is true. Of the strings, true, false, 1 and 0 are understood; one
// such as "yes" gives nullopt, which makes the literal unfit rather than false.
std::optional<bool> ToBoolean(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBoolean:
      return v.AsBoolean();
    case Value::Kind::kSigned:
      return v.AsSigned() != 0;
    case Value::Kind::kUnsigned:
      return v.AsUnsigned() != 0;
    case Value::Kind::kString:
      if (NameEquals(v.AsString(), "true") || v.AsString() == "1") {
        return true;
      }
      if (NameEquals(v.AsString(), "false") || v.AsString() == "0") {
        return false;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Numbers and booleans are written out, so a text property can be compared with an unquoted
// literal: Name = 5 compares with "5". Null and arrays have no text.
std::optional<std::string> ToText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kSigned:
    case Value::Kind::kUnsigned:
    case Value::Kind::kReal:
    case Value::Kind::kBoolean:
      return ValueToText(v);
    default:
      return std::nullopt;
  }
}

// A char16 as its code: a number, or a text of one character.
std::optional<std::uint64_t> ToCharCode(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kUnsigned:
      return v.AsUnsigned();
    case Value::Kind::kSigned:
      return v.AsSigned() < 0
                 ? std::nullopt
                 : std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.AsSigned()));
    case Value::Kind::kString: {
      const std::wstring wide = platform::Utf8ToWide(v.AsString());
      // "A" gives 65, while an empty text or one of several wide characters has no single code.
      if (wide.size() != 1) {
        return std::nullopt;
      }
      return static_cast<std::uint64_t>(wide[0]);
    }
    default:
      return std::nullopt;
  }
}

// A DMTF datetime as microseconds since 1970 in UTC, an interval as microseconds; nullopt for
// other texts and for those with unknown ('*') digits.
struct Moment {
  // Keeps lengths of time apart from points in time; micros of the two kinds must not be compared
  // with each other.
  bool interval = false;
  long long micros = 0;
};

std::optional<Moment> ToMoment(const Value& v) {
  if (v.kind() != Value::Kind::kString) {
    return std::nullopt;
  }
  const std::string& s = v.AsString();
  // The layout is fixed. In 20240229120000.000000+060 the time starts at 8, the dot is at 14, the
  // microseconds start at 15, the sign is at 21 and the offset fills 22 to 24. Checking the size
  // first keeps the indexing below within the string.
  if (s.size() != 25 || s[14] != '.') {
    return std::nullopt;
  }
  // Reads n decimal digits from a fixed place. One other character, such as '*', makes the whole
  // field unknown.
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<long long> {
    long long x = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') {
        return std::nullopt;
      }
      x = x * 10 + (s[i] - '0');
    }
    return x;
  };
  const auto hh = digits(8, 2);
  const auto mi = digits(10, 2);
  const auto ss = digits(12, 2);
  const auto us = digits(15, 6);
  const auto tail = digits(22, 3);
  if (!hh || !mi || !ss || !us || !tail) {
    return std::nullopt;
  }
  const long long day_micros = ((*hh * 60 + *mi) * 60 + *ss) * 1000000LL + *us;
  Moment m;
  // A ':' in the sign's place marks an interval, whose first eight digits are days.
  // 00000001020000.000000:000 is one day and two hours, 93600000000 microseconds.
  if (s[21] == ':') {
    const auto days = digits(0, 8);
    if (!days) {
      return std::nullopt;
    }
    m.interval = true;
    m.micros = *days * 86400000000LL + day_micros;
    return m;
  }
  if (s[21] != '+' && s[21] != '-') {
    return std::nullopt;
  }
  const auto year = digits(0, 4);
  const auto month = digits(4, 2);
  const auto day = digits(6, 2);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) {
    return std::nullopt;
  }
  // Days from the civil date (proleptic Gregorian calendar).
  const long long y = *year - (*month <= 2 ? 1 : 0);
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case. For 1970-01-01: y is 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 +
  // 135080 - 719468 gives day 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long mp = (*month + 9) % 12;
  const long long doy = (153 * mp + 2) / 5 + *day - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long long days = era * 146097 + doe - 719468;
  // The offset is minutes east of UTC: local time minus the offset is UTC.
  const long long offset = (s[21] == '+' ? *tail : -*tail) * 60000000LL;
  // 12:00 with +060 loses 3600000000 microseconds and becomes 11:00 UTC, so moments written with
  // different offsets can be compared directly.
  m.micros = days * 86400000000LL + day_micros - offset;
  return m;
}

// Whether a literal can be compared in a domain at all (the query check uses it).
bool LiteralFits(Domain domain, const Value& literal) {
  // Must accept what CompareInDomain can use. A datetime or reference literal needs no more than a
  // text form here, because both of those comparisons fall back to text.
  switch (domain) {
    case Domain::kNumber:
      return ToNumeric(literal).has_value();
    case Domain::kBoolean:
      return ToBoolean(literal).has_value();
    case Domain::kChar16:
      return ToCharCode(literal).has_value();
    case Domain::kText:
    case Domain::kDatetime:
    case Domain::kReference:
      return ToText(literal).has_value();
    case Domain::kNone:
      return false;
  }
  return false;
}

// Gives a negative number, zero or a positive number. nullopt means that one side has no form in
// the domain, and Evaluate then treats the comparison as false whatever the operator.
std::optional<int> CompareInDomain(Domain domain, const Value& prop, const Value& literal) {
  switch (domain) {
    case Domain::kNumber: {
      auto a = ToNumeric(prop);
      auto b = ToNumeric(literal);
      if (!a || !b) {
        return std::nullopt;
      }
      return CompareNumbers(*a, *b);
    }
    case Domain::kBoolean: {
      auto a = ToBoolean(prop);
      auto b = ToBoolean(literal);
      if (!a || !b) {
        return std::nullopt;
      }
      // false sorts before true: the result is -1, 0 or 1.
      return static_cast<int>(*a) - static_cast<int>(*b);
    }
    case Domain::kReference: {
      auto a = ToText(prop);
      auto b = ToText(literal);
      if (!a || !b) {
        return std::nullopt;
      }
      ObjectPath pa;
      ObjectPath pb;
      // Paths decide equality, so other key orders and quoting still match. Text that is no path,
      // and paths that differ, get their order from the text below, which is what < and > use.
      if (ParseObjectPath(*a, pa) && ParseObjectPath(*b, pb) && PathsEqual(pa, pb)) {
        return 0;
      }
      const int order = CompareNoCase(*a, *b);
      return order == 0 ? 0 : order;
    }
    case Domain::kChar16: {
      auto a = ToCharCode(prop);
      auto b = ToCharCode(literal);
      if (!a || !b) {
        return std::nullopt;
      }
      return *a < *b ? -1 : (*a > *b ? 1 : 0);
    }
    case Domain::kDatetime: {
      // The same moment written with another UTC offset is equal; texts that are no complete
      // datetime compare as text.
      auto a = ToMoment(prop);
      auto b = ToMoment(literal);
      // Both sides must be complete and of the same kind. An interval against a datetime, or a
      // text with '*' digits, goes on to the text comparison.
      if (a && b && a->interval == b->interval) {
        return a->micros < b->micros ? -1 : (a->micros > b->micros ? 1 : 0);
      }
      [[fallthrough]];
    }
    case Domain::kText: {
      auto a = ToText(prop);
      auto b = ToText(literal);
      if (!a || !b) {
        return std::nullopt;
      }
      return CompareNoCase(*a, *b);
    }
    case Domain::kNone:
      return std::nullopt;
  }
  return std::nullopt;
}

// LIKE: % any run, _ one character, [abc], [a-z] and [^...] sets; letters without case (each
// character folded as CompareTextNoCase folds it). Both
// sides are read as characters (UTF-8 sequences), so that _ and a set take a whole one.
bool LikeMatch(std::string_view text_bytes, std::string_view pattern_bytes) {
  const std::u32string text = detail::CodePoints(text_bytes);
  const std::u32string pattern = detail::CodePoints(pattern_bytes);
  auto lower = [](char32_t c) { return FoldCodePoint(c); };
  std::size_t t = 0;
  std::size_t p = 0;
  // The place of the latest % and the text position up to which its run reaches. They are the one
  // point the matcher goes back to.
  std::size_t star_p = std::u32string::npos;
  std::size_t star_t = 0;
  // Tests one character against one pattern element and moves pi past that element whether it
  // matched or not. The caller therefore passes a copy of its position and keeps it on a match
  // alone.
  auto match_one = [&](std::size_t& pi, char32_t c) -> bool {
    const char32_t pc = pattern[pi];
    if (pc == U'_') {
      ++pi;
      return true;
    }
    if (pc == U'[') {
      // The first ']' closes the set, so ']' cannot be a member. The set [] matches nothing and
      // [^] matches any one character.
      const std::size_t end = pattern.find(U']', pi + 1);
      // A '[' that is not closed stands for itself.
      if (end == std::u32string::npos) {
        ++pi;
        return lower(c) == lower(pc);
      }
      std::size_t i = pi + 1;
      bool negate = false;
      if (i < end && pattern[i] == U'^') {
        negate = true;
        ++i;
      }
      bool found = false;
      const char32_t lc = lower(c);
      while (i < end) {
        // A range needs a character on both sides of the '-' before the closing bracket. In [a-]
        // the test fails, so 'a' and '-' are taken as two plain members.
        if (i + 2 < end && pattern[i + 1] == U'-') {
          if (lc >= lower(pattern[i]) && lc <= lower(pattern[i + 2])) {
            found = true;
          }
          i += 3;
        } else {
          if (lc == lower(pattern[i])) {
            found = true;
          }
          ++i;
        }
      }
      pi = end + 1;
      return found != negate;
    }
    ++pi;
    return lower(c) == lower(pc);
  };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'%') {
      // The run starts empty and grows when what follows the % fails to match.
      star_p = p++;
      star_t = t;
      continue;
    }
    std::size_t next_p = p;
    if (p < pattern.size() && match_one(next_p, text[t])) {
      p = next_p;
      ++t;
      continue;
    }
    // With no % seen yet there is nothing to stretch, so a mismatch or a pattern used up too early
    // is final.
    if (star_p == std::u32string::npos) {
      return false;
    }
    // Lets the latest % take one more character and tries the rest again. For aab against %ab, the
    // first try matches 'a' and fails on the second 'a'; the run then takes one character and ab
    // matches. Earlier % signs need no retry, since the latest one can absorb whatever they would.
    p = star_p + 1;
    t = ++star_t;
  }
  // The text is used up, so what remains of the pattern may be % signs with empty runs: abc
  // matches abc%%.
  while (p < pattern.size() && pattern[p] == U'%') {
    ++p;
  }
  return p == pattern.size();
}

// LIKE has no order. Evaluate handles it before this is reached, and the case keeps the switch
// complete.
bool Holds(CompareOp op, int order) {
  switch (op) {
    case CompareOp::kEqual:
      return order == 0;
    case CompareOp::kNotEqual:
      return order != 0;
    case CompareOp::kLess:
      return order < 0;
    case CompareOp::kGreater:
      return order > 0;
    case CompareOp::kLessEqual:
      return order <= 0;
    case CompareOp::kGreaterEqual:
      return order >= 0;
    case CompareOp::kLike:
      return false;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// System properties.

struct SystemProperty {
  std::string_view name;
  CimType type;
};

// The type given here drives both the query check and the comparison. A new row also needs its own
// branch in CommonSystemProperty, whose final else answers with the property count.
constexpr SystemProperty kSystemProperties[] = {
    {"__CLASS", CIM_STRING},   {"__SUPERCLASS", CIM_STRING},
    {"__DYNASTY", CIM_STRING}, {"__DERIVATION", CIM_STRING | CIM_FLAG_ARRAY},
    {"__GENUS", CIM_SINT32},   {"__RELPATH", CIM_STRING},
    {"__PATH", CIM_STRING},    {"__NAMESPACE", CIM_STRING},
    {"__SERVER", CIM_STRING},  {"__PROPERTY_COUNT", CIM_SINT32},
};

// The test for two leading underscores spares ordinary property names the walk through the table.
// The result points into the static table and may be kept.
const SystemProperty* FindSystemProperty(std::string_view name) {
  if (name.size() < 2 || name[0] != '_' || name[1] != '_') {
    return nullptr;
  }
  for (const SystemProperty& p : kSystemProperties) {
    if (NameEquals(p.name, name)) {
      return &p;
    }
  }
  return nullptr;
}

// An empty text means that there is none, so IS NULL holds for the __SUPERCLASS of a root class.
Value TextOrNull(const std::string& text) {
  return text.empty() ? Value::Null() : Value::String(text);
}

// Serves classes and instances alike. The callers supply the two things that differ: genus, which
// is 1 for a class and 2 for an instance, and the relative path, null when the object has none.
std::optional<TypedValue> CommonSystemProperty(const SystemProperty& p, const ClassDef& cls,
                                               const std::vector<std::string>& derivation,
                                               const std::string& ns, const std::string& server,
                                               int genus, const Value& relpath) {
  TypedValue out;
  out.type = p.type;
  if (NameEquals(p.name, "__CLASS")) {
    out.value = Value::String(cls.name);
  } else if (NameEquals(p.name, "__SUPERCLASS")) {
    out.value = TextOrNull(cls.superclass);
  } else if (NameEquals(p.name, "__DYNASTY")) {
    // The derivation runs from the nearest superclass to the root, so its last entry is the top
    // class. A class without superclasses is its own dynasty.
    out.value = Value::String(derivation.empty() ? cls.name : derivation.back());
  } else if (NameEquals(p.name, "__DERIVATION")) {
    Value::Array names;
    for (const std::string& d : derivation) {
      names.push_back(Value::String(d));
    }
    out.value = Value::MakeArray(std::move(names));
  } else if (NameEquals(p.name, "__GENUS")) {
    out.value = Value::Signed(genus);
  } else if (NameEquals(p.name, "__RELPATH")) {
    out.value = relpath;
  } else if (NameEquals(p.name, "__PATH")) {
    // A full path needs both a namespace and a relative path. An unknown server is written as ".",
    // giving for example \\.\root\cimv2:Disk.
    if (relpath.IsNull() || ns.empty()) {
      out.value = Value::Null();
    } else {
      out.value = Value::String("\\\\" + (server.empty() ? std::string(".") : server) + "\\" + ns +
                                ":" + relpath.AsString());
    }
  } else if (NameEquals(p.name, "__NAMESPACE")) {
    out.value = TextOrNull(ns);
  } else if (NameEquals(p.name, "__SERVER")) {
    out.value = TextOrNull(server);
  } else {
    out.value = Value::Signed(static_cast<std::int64_t>(cls.properties.size()));
  }
  return out;
}

// When the caller passes no list, the direct superclass is the one ancestor known, and ISA cannot
// see further up than that.
std::vector<std::string> DefaultDerivation(const ClassDef& cls, std::vector<std::string> given) {
  if (given.empty() && !cls.superclass.empty()) {
    given.push_back(cls.superclass);
  }
  return given;
}

// A class counts as belonging to itself, so ISA 'X' holds for X as well as for its subclasses.
bool InDerivation(const ClassDef& cls, const std::vector<std::string>& derivation,
                  std::string_view name) {
  if (NameEquals(cls.name, name)) {
    return true;
  }
  for (const std::string& d : derivation) {
    if (NameEquals(d, name)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// -----------------------------------------------------------------------------------------------

ClassTextsLookup::ClassTextsLookup(const ClassDef& cls, std::vector<std::string> derivation,
                                   std::string nameSpace, std::string server)
    : class_(cls),
      own_derivation_(DefaultDerivation(cls, std::move(derivation))),
      own_namespace_(std::move(nameSpace)),
      own_server_(std::move(server)),
      derivation_(own_derivation_),
      namespace_(own_namespace_),
      server_(own_server_) {}

// The unnamed bool just selects this overload and its value is not read. The caller keeps the
// derivation, namespace and server alive while the lookup is in use, which spares a copy for each
// object tested.
ClassTextsLookup::ClassTextsLookup(const ClassDef& cls, const std::vector<std::string>& derivation,
                                   const std::string& nameSpace, const std::string& server, bool)
    : class_(cls), derivation_(derivation), namespace_(nameSpace), server_(server) {}

bool ClassTextsLookup::IsA(std::string_view className) const {
  return InDerivation(class_, derivation_, className);
}

InstanceLookup::InstanceLookup(const Instance& instance, const ClassDef& resolvedClass,
                               std::vector<std::string> derivation, std::string nameSpace,
                               std::string server)
    : ClassTextsLookup(resolvedClass, std::move(derivation), std::move(nameSpace),
                       std::move(server)),
      instance_(instance) {}

InstanceLookup::InstanceLookup(const Instance& instance, const ClassDef& resolvedClass,
                               const std::vector<std::string>& derivation,
                               const std::string& nameSpace, const std::string& server,
                               bool borrowed)
    : ClassTextsLookup(resolvedClass, derivation, nameSpace, server, borrowed),
      instance_(instance) {}

std::optional<TypedValue> InstanceLookup::Find(std::string_view name) const {
  if (const SystemProperty* p = FindSystemProperty(name)) {
    Value relpath;
    // Building the path means gathering and formatting the keys, so it is done for the two
    // properties that need it. An instance without a usable path leaves relpath null.
    if (NameEquals(p->name, "__RELPATH") || NameEquals(p->name, "__PATH")) {
      if (auto path = MakeInstancePath(instance_, class_)) {
        relpath = Value::String(FormatRelPath(*path));
      }
    }
    return CommonSystemProperty(*p, class_, derivation_, namespace_, server_, 2, relpath);
  }
  // The class decides which properties exist: a value that the instance holds under an undeclared
  // name is not found.
  const PropertyDef* def = class_.FindProperty(name);
  if (def == nullptr) {
    return std::nullopt;
  }
  const Value* value = instance_.Find(def->name);
  // The default stands in for an absent value alone; a value set to null stays null.
  // MakeInstancePath differs here and uses the default for both.
  return TypedValue{value != nullptr ? *value : def->defaultValue, def->type};
}

ClassLookup::ClassLookup(const ClassDef& classDef, std::vector<std::string> derivation,
                         std::string nameSpace, std::string server)
    : ClassTextsLookup(classDef, std::move(derivation), std::move(nameSpace), std::move(server)) {}

ClassLookup::ClassLookup(const ClassDef& classDef, const std::vector<std::string>& derivation,
                         const std::string& nameSpace, const std::string& server, bool borrowed)
    : ClassTextsLookup(classDef, derivation, nameSpace, server, borrowed) {}

// A class offers system properties and nothing else, so asking for a declared property by name
// gives nullopt. Its relative path is its plain name.
std::optional<TypedValue> ClassLookup::Find(std::string_view name) const {
  const SystemProperty* p = FindSystemProperty(name);
  if (p == nullptr) {
    return std::nullopt;
  }
  return CommonSystemProperty(*p, class_, derivation_, namespace_, server_, 1,
                              Value::String(class_.name));
}

// Logic has two values, not three. With x null, both x = 1 and x <> 1 are false, but NOT (x = 1)
// is true.
bool Evaluate(const Condition& c, const PropertyLookup& object) {
  switch (c.kind) {
    case Condition::Kind::kAnd:
      return Evaluate(c.operands[0], object) && Evaluate(c.operands[1], object);
    case Condition::Kind::kOr:
      return Evaluate(c.operands[0], object) || Evaluate(c.operands[1], object);
    case Condition::Kind::kNot:
      return !Evaluate(c.operands[0], object);
    case Condition::Kind::kIsA:
      return c.literal.kind() == Value::Kind::kString && object.IsA(c.literal.AsString());
    case Condition::Kind::kIsNull:
    case Condition::Kind::kIsNotNull: {
      const auto found = object.Find(c.property);
      // A property that the object does not have counts as null, so IS NULL holds for it and IS
      // NOT NULL does not.
      const bool is_null = !found || found->value.IsNull();
      return (c.kind == Condition::Kind::kIsNull) == is_null;
    }
    case Condition::Kind::kCompare:
      break;
  }
  const auto found = object.Find(c.property);
  if (!found || found->value.IsNull() || found->value.IsArray()) {
    return false;
  }
  Domain domain = DomainOfType(found->type);
  // CIM_EMPTY means that the lookup could not name a type, so the value's own kind chooses the
  // domain.
  if (found->type == CIM_EMPTY) {
    domain = DomainOfValue(found->value);
  }
  if (c.op == CompareOp::kLike) {
    const auto text = ToText(found->value);
    // The pattern must be a string, while the property is matched in its text form. Any other
    // literal makes LIKE false.
    return text && c.literal.kind() == Value::Kind::kString &&
           LikeMatch(*text, c.literal.AsString());
  }
  const auto order = CompareInDomain(domain, found->value, c.literal);
  return order && Holds(c.op, *order);
}

namespace {

// Walks the same tree as Evaluate before any object is read, so that a mistake is reported with
// its position instead of matching nothing. Operands are checked from left to right and the first
// fault ends the check. error may be null.
bool CheckCondition(const Condition& c, const ClassDef* cls, bool meta, ParseError* error) {
  auto fail = [error](std::size_t position, std::string reason) {
    if (error != nullptr) {
      error->position = position;
      error->reason = std::move(reason);
    }
    return false;
  };
  switch (c.kind) {
    case Condition::Kind::kAnd:
    case Condition::Kind::kOr:
      return CheckCondition(c.operands[0], cls, meta, error) &&
             CheckCondition(c.operands[1], cls, meta, error);
    case Condition::Kind::kNot:
      return CheckCondition(c.operands[0], cls, meta, error);
    case Condition::Kind::kIsA:
      if (!NameEquals(c.property, "__this")) {
        return fail(c.position, "ISA applies to __this only");
      }
      return true;
    default:
      break;
  }
  CimType type = CIM_EMPTY;
  if (const SystemProperty* p = FindSystemProperty(c.property)) {
    // For a query over classes, names that are no system property fall to the last branch. cls is
    // not null here otherwise, since CheckSelect refuses that case first.
    type = p->type;
  } else if (!meta && cls != nullptr) {
    const PropertyDef* def = cls->FindProperty(c.property);
    if (def == nullptr) {
      return fail(c.position, "class " + cls->name + " has no property '" + c.property + "'");
    }
    type = def->type;
  } else {
    return fail(c.position, "'" + c.property + "' is not a property of classes");
  }
  // IS NULL and IS NOT NULL need a known property and no more, so they are allowed on arrays and
  // objects, which cannot be compared.
  if (c.kind != Condition::Kind::kCompare) {
    return true;
  }
  const Domain domain = DomainOfType(type);
  if (domain == Domain::kNone) {
    return fail(c.position, "property '" + c.property + "' cannot be compared");
  }
  if (c.op == CompareOp::kLike) {
    // References and datetimes are held as text and so can be matched against a pattern.
    if (domain != Domain::kText && domain != Domain::kReference && domain != Domain::kDatetime) {
      return fail(c.position, "LIKE needs a text property");
    }
    return true;
  }
  if (domain == Domain::kBoolean && c.op != CompareOp::kEqual && c.op != CompareOp::kNotEqual) {
    return fail(c.position, "a boolean property is compared with = or <> only");
  }
  if (!LiteralFits(domain, c.literal)) {
    // Points at the literal rather than the property: for a number property compared with 'abc',
    // the position is that of 'abc'.
    return fail(c.literalPosition,
                "the literal does not fit the type of property '" + c.property + "'");
  }
  return true;
}

}  // namespace

// cls may be null for a query over classes alone; for any other query null means that the class is
// unknown.
bool CheckSelect(const SelectQuery& query, const ClassDef* cls, ParseError* error) {
  const bool meta = query.IsMetaClass();
  if (!meta && cls == nullptr) {
    if (error != nullptr) {
      error->position = query.classPosition;
      error->reason = "unknown class '" + query.className + "'";
    }
    return false;
  }
  for (std::size_t i = 0; i < query.properties.size(); ++i) {
    const std::string& name = query.properties[i];
    const bool known = FindSystemProperty(name) != nullptr ||
                       (!meta && cls != nullptr && cls->FindProperty(name) != nullptr);
    if (!known) {
      if (error != nullptr) {
        // propertyPositions runs parallel to properties, so the two lists must have the same
        // length.
        error->position = query.propertyPositions[i];
        error->reason = meta ? "'" + name + "' is not a property of classes"
                             : "class " + cls->name + " has no property '" + name + "'";
      }
      return false;
    }
  }
  return !query.where || CheckCondition(*query.where, cls, meta, error);
}

// The result runs from the direct superclass to the root, the order on which __DYNASTY relies. A
// list already carried by the class is used as it stands.
std::vector<std::string> Derivation(const ClassDef& cls, QuerySource& source) {
  if (!cls.derivation.empty()) {
    return cls.derivation;
  }
  std::vector<std::string> out;
  std::string next = cls.superclass;
  // A cycle in a damaged repository must not loop for ever.
  while (!next.empty() && out.size() < kMaxClassDepth) {
    out.push_back(next);
    // The name was added before this lookup, so a superclass that cannot be found is still listed,
    // and the chain ends there.
    auto super = source.FindClass(next);
    if (!super) {
      break;
    }
    next = super->superclass;
  }
  return out;
}

namespace {

// Runs one query. SELECT fetches classes or instances and filters them; association queries first
// resolve the source object, then walk the association classes and follow their references.
// Results leave through Emit, which remembers when the sink has had enough. The caches, the seen_
// set and the stopped_ flag last as long as the object, so each query needs a new Executor.
class Executor {
 public:
  Executor(QuerySource& source, const QueryObjectSink& emit, ParseError* error)
      : source_(source), emit_(emit), error_(error) {}

  HRESULT Run(const Query& query) {
    HRESULT hr;
    if (const auto* select = std::get_if<SelectQuery>(&query)) {
      hr = select->IsMetaClass() ? RunMetaClass(*select) : RunSelect(*select);
    } else {
      hr = RunAssociation(std::get<AssociationQuery>(query));
    }
    // A stop by the sink takes precedence over whatever the run itself returned.
    return stopped_ ? kWbemCallCancelled : hr;
  }

 private:
  // Passes an object on; false once the sink has stopped the query.
  bool Emit(QueryObject&& object) {
    // Add ignores the result, so association loops go on after a stop. Testing stopped_ first
    // keeps the sink from being called again.
    if (!stopped_ && !emit_(std::move(object))) {
      stopped_ = true;
    }
    return !stopped_;
  }

  HRESULT Invalid(std::size_t position, std::string reason) {
    if (error_ != nullptr) {
      error_->position = position;
      error_->reason = std::move(reason);
    }
    return kWbemInvalidQuery;
  }

  std::shared_ptr<const ClassDef> ClassOf(std::string_view name) {
    const std::string key = Fold(name);
    auto it = classes_.find(key);
    if (it != classes_.end()) {
      return it->second;
    }
    auto cls = source_.FindClass(name);
    // A failed lookup is stored as well, so an unknown class named by many references is asked for
    // once.
    classes_.emplace(key, cls);
    return cls;
  }

  const std::vector<std::string>& DerivationOf(const ClassDef& cls) {
    // A resolved class carries its derivation; a root class has none.
    if (!cls.derivation.empty() || cls.superclass.empty()) {
      return cls.derivation;
    }
    // Most objects of a query share one class: ask the last one first.
    if (&cls == last_class_) {
      return *last_derivation_;
    }
    last_class_ = &cls;
    // The pointer leads into derivations_. That is sound because inserting into a std::map does
    // not move the entries it already has.
    last_derivation_ = &DerivationByName(cls);
    return *last_derivation_;
  }

  const std::vector<std::string>& DerivationByName(const ClassDef& cls) {
    const std::string key = Fold(cls.name);
    auto it = derivations_.find(key);
    if (it == derivations_.end()) {
      it = derivations_.emplace(key, Derivation(cls, source_)).first;
    }
    return it->second;
  }

  bool IsA(const ClassDef& cls, std::string_view ancestor) {
    return InDerivation(cls, DerivationOf(cls), ancestor);
  }

  static std::string Fold(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
      c = detail::ToLower(c);
    }
    return out;
  }

  // The resolved class of an instance found by a query for `base`.
  std::shared_ptr<const ClassDef> InstanceClass(const Instance& instance,
                                                const std::shared_ptr<const ClassDef>& base) {
    // An instance without a class name is taken as one of the queried class. One that names a
    // class the source does not know falls back to base below.
    if (base && (instance.className.empty() || NameEquals(instance.className, base->name))) {
      return base;
    }
    auto cls = ClassOf(instance.className);
    return cls ? cls : base;
  }

  HRESULT RunMetaClass(const SelectQuery& query) {
    // No class definition is passed, which limits the query to system properties. The check comes
    // before the fetch, so a wrong query does not load the classes.
    if (!CheckSelect(query, nullptr, error_)) {
      return kWbemInvalidQuery;
    }
    std::vector<std::shared_ptr<const ClassDef>> classes;
    const HRESULT hr = source_.Classes(classes);
    if (FAILED(hr)) {
      return hr;
    }
    // Read once and held in locals, because the lookups built in the loop borrow these strings.
    const std::string ns = source_.NamespaceText();
    const std::string server = source_.ServerName();
    for (const auto& cls : classes) {
      if (!cls) {
        continue;
      }
      ClassLookup lookup(*cls, DerivationOf(*cls), ns, server, /*borrowed=*/true);
      if (!query.where || Evaluate(*query.where, lookup)) {
        if (!Emit(QueryObject{cls, nullptr, {}})) {
          break;
        }
      }
    }
    return kWbemNoError;
  }

  HRESULT RunSelect(const SelectQuery& query) {
    auto cls = ClassOf(query.className);
    if (!cls) {
      if (error_ != nullptr) {
        error_->position = query.classPosition;
        error_->reason = "unknown class '" + query.className + "'";
      }
      return kWbemInvalidClass;
    }
    // The properties are checked against the queried class, not against the subclasses whose
    // instances may turn up below.
    if (!CheckSelect(query, cls.get(), error_)) {
      return kWbemInvalidQuery;
    }
    std::vector<std::shared_ptr<const Instance>> instances;
    const HRESULT hr = source_.Instances(cls->name, instances);
    if (FAILED(hr)) {
      return hr;
    }
    const std::string ns = source_.NamespaceText();
    const std::string server = source_.ServerName();
    for (const auto& instance : instances) {
      if (!instance) {
        continue;
      }
      // An instance of a subclass is looked at through its own class, so __CLASS, ISA and defaults
      // answer for what it really is.
      auto instance_class = InstanceClass(*instance, cls);
      if (query.where) {
        InstanceLookup lookup(*instance, *instance_class, DerivationOf(*instance_class), ns, server,
                              /*borrowed=*/true);
        if (!Evaluate(*query.where, lookup)) {
          continue;
        }
      }
      if (!Emit(QueryObject{instance_class, instance, query.properties})) {
        break;
      }
    }
    return kWbemNoError;
  }

  // A reference value names the source: the same keys, and a class that is the source's class
  // or one of its superclasses (an association may point at the base class).
  bool RefersTo(const Value& ref, const ObjectPath& source_path, const ClassDef& source_class) {
    if (ref.kind() != Value::Kind::kString) {
      return false;
    }
    ObjectPath path;
    if (!ParseObjectPath(ref.AsString(), path) || path.className.empty()) {
      return false;
    }
    // A reference without a namespace is read as local to this one.
    if (!path.nameSpace.empty() && !NameEquals(path.nameSpace, source_.NamespaceText())) {
      return false;
    }
    if (!IsA(source_class, path.className)) {
      return false;
    }
    // PathsEqual wants equal class names, but a reference to CIM_Disk.Id=1 must match a source
    // Win32_Disk.Id=1 derived from it. The class relation has been checked just above, so the
    // source's name is put in and the keys decide.
    path.className = source_path.className;
    path.nameSpace.clear();
    return PathsEqual(path, source_path);
  }

  // Fills instance and cls together, on success. References that are no string, cannot be parsed,
  // name a class instead of an instance or lead to another namespace give kWbemNotFound.
  HRESULT ResolveTarget(const Value& ref, std::shared_ptr<const Instance>& instance,
                        std::shared_ptr<const ClassDef>& cls) {
    if (ref.kind() != Value::Kind::kString) {
      return kWbemNotFound;
    }
    ObjectPath path;
    if (!ParseObjectPath(ref.AsString(), path) || path.className.empty() || path.IsClassPath()) {
      return kWbemNotFound;
    }
    if (!path.nameSpace.empty() && !NameEquals(path.nameSpace, source_.NamespaceText())) {
      return kWbemNotFound;
    }
    path.nameSpace.clear();
    path.server.clear();
    auto path_class = ClassOf(path.className);
    // Gives the keys their declared names, types and defaults of spelling before the source is
    // asked, so Disk=5 and Disk.Id="5" can lead to the same request.
    if (!path_class || !NormalizeInstancePath(path, *path_class)) {
      return kWbemNotFound;
    }
    const HRESULT hr = source_.GetInstance(path, instance);
    if (FAILED(hr) || !instance) {
      return FAILED(hr) ? hr : kWbemNotFound;
    }
    // The reference may name a base class, so the class is taken from the instance that was found.
    cls = InstanceClass(*instance, path_class);
    return kWbemNoError;
  }

  // The pointers lead into cls.properties and hold while the class is alive. Callers also compare
  // them to tell one end of an association from another.
  static std::vector<const PropertyDef*> References(const ClassDef& cls) {
    std::vector<const PropertyDef*> refs;
    for (const PropertyDef& p : cls.properties) {
      if (p.type == CIM_REFERENCE) {
        refs.push_back(&p);
      }
    }
    return refs;
  }

  static const Value& ValueOf(const Instance& instance, const PropertyDef& def) {
    const Value* v = instance.Find(def.name);
    return v != nullptr ? *v : def.defaultValue;
  }

  // Passes an object on once. Several associations, or several links of one, can lead to the same
  // target, and the key built here recognises it.
  void Add(std::shared_ptr<const ClassDef> cls, std::shared_ptr<const Instance> instance,
           const AssociationQuery& query) {
    std::string key;
    // With classDefsOnly the instance is dropped and the key is the class name, so a hundred
    // targets of one class give a single result.
    if (query.classDefsOnly || !instance) {
      key = "class:" + Fold(cls->name);
      instance.reset();
    } else if (auto path = MakeInstancePath(*instance, *cls)) {
      // The relative path holds class and keys, so it identifies the instance. Folding it makes
      // spellings that differ in case one object.
      key = FoldText(FormatRelPath(*path));
    } else {
      // An instance with no path has nothing to be identified by except its address, so two
      // separate objects both pass.
      key = "object:" + std::to_string(reinterpret_cast<std::uintptr_t>(instance.get()));
    }
    if (!seen_.insert(key).second) {
      return;
    }
    QueryObject object{cls, instance, {}};
    // KeysOnly narrows the result by listing the key names. Class results carry no instance and
    // keep an empty list.
    if (query.keysOnly && object.instance) {
      for (const PropertyDef* k : cls->KeyProperties()) {
        object.selected.push_back(k->name);
      }
    }
    Emit(std::move(object));
  }

  // The association carries what the query requires of it: RequiredQualifier for REFERENCES,
  // RequiredAssocQualifier for ASSOCIATORS.
  static bool HasRequiredAssocQualifier(const AssociationQuery& query, const ClassDef& assoc) {
    const std::string& required =
        query.references ? query.requiredQualifier : query.requiredAssocQualifier;
    return required.empty() || assoc.qualifiers.Find(required) != nullptr;
  }

  // The other end of ASSOCIATORS carries RequiredQualifier.
  static bool HasRequiredQualifier(const AssociationQuery& query, const ClassDef& result) {
    return query.references || query.requiredQualifier.empty() ||
           result.qualifiers.Find(query.requiredQualifier) != nullptr;
  }

  // Answers from the class definitions alone: an association matches when one of its references is
  // declared for the source class or for an ancestor of it. No instance is read.
  HRESULT RunSchema(const AssociationQuery& query, const ClassDef& source_class) {
    std::vector<std::shared_ptr<const ClassDef>> classes;
    const HRESULT hr = source_.Classes(classes);
    if (FAILED(hr)) {
      return hr;
    }
    for (const auto& assoc : classes) {
      if (!assoc || !assoc->IsAssociation()) {
        continue;
      }
      if (!query.assocClass.empty() && !IsA(*assoc, query.assocClass)) {
        continue;
      }
      if (!HasRequiredAssocQualifier(query, *assoc)) {
        continue;
      }
      const auto refs = References(*assoc);
      for (const PropertyDef* r : refs) {
        if (!query.role.empty() && !NameEquals(r->name, query.role)) {
          continue;
        }
        // A reference declared without a class may point at anything, so it is not ruled out.
        if (!r->refClass.empty() && !IsA(source_class, r->refClass)) {
          continue;
        }
        if (query.references) {
          if (query.resultClass.empty() || IsA(*assoc, query.resultClass)) {
            Add(assoc, nullptr, query);
          }
          // One matching end is enough to report the association class; looking at its other ends
          // would add nothing.
          break;
        }
        for (const PropertyDef* t : refs) {
          // An end with no declared class names no class to report. The test t == r compares
          // properties, not classes, so an association between two objects of the same class still
          // yields its other end.
          if (t == r || t->refClass.empty() ||
              (!query.resultRole.empty() && !NameEquals(t->name, query.resultRole))) {
            continue;
          }
          auto target = ClassOf(t->refClass);
          if (target && (query.resultClass.empty() || IsA(*target, query.resultClass)) &&
              HasRequiredQualifier(query, *target)) {
            Add(target, nullptr, query);
          }
        }
      }
    }
    return kWbemNoError;
  }

  // Finds the source object first, then reads the links of each fitting association class and
  // keeps those with a reference to the source. For REFERENCES the link is the result; for
  // ASSOCIATORS it is the object at another end.
  HRESULT RunAssociation(const AssociationQuery& query) {
    if (!query.source.nameSpace.empty() &&
        !NameEquals(query.source.nameSpace, source_.NamespaceText())) {
      return Invalid(query.sourcePosition, "the object path names another namespace");
    }
    auto path_class = ClassOf(query.source.className);
    if (!path_class) {
      return kWbemNotFound;
    }
    if (query.source.IsClassPath()) {
      if (!query.schemaOnly) {
        return kWbemNoError;  // a class takes part in no association of instances
      }
      return RunSchema(query, *path_class);
    }
    if (query.schemaOnly) {
      return Invalid(query.sourcePosition, "SchemaOnly needs a class path");
    }
    // NormalizeInstancePath changes its argument, so it works on a copy. The namespace has been
    // matched above and is dropped, leaving a path relative to this source.
    ObjectPath normalized = query.source;
    normalized.nameSpace.clear();
    normalized.server.clear();
    std::string reason;
    if (!NormalizeInstancePath(normalized, *path_class, &reason)) {
      return Invalid(query.sourcePosition, reason);
    }
    std::shared_ptr<const Instance> source_instance;
    HRESULT hr = source_.GetInstance(normalized, source_instance);
    if (FAILED(hr) || !source_instance) {
      return FAILED(hr) ? hr : kWbemNotFound;
    }
    // The path in the query may name a base class. Taking class and path from the stored instance
    // lets RefersTo accept references made through any of its ancestors.
    auto source_class = InstanceClass(*source_instance, path_class);
    auto source_path = MakeInstancePath(*source_instance, *source_class);
    if (!source_path) {
      return kWbemNotFound;
    }

    std::vector<std::shared_ptr<const ClassDef>> classes;
    hr = source_.Classes(classes);
    if (FAILED(hr)) {
      return hr;
    }
    for (const auto& assoc : classes) {
      if (!assoc || !assoc->IsAssociation()) {
        continue;
      }
      if (!query.assocClass.empty() && !IsA(*assoc, query.assocClass)) {
        continue;
      }
      if (!HasRequiredAssocQualifier(query, *assoc)) {
        continue;
      }
      // ResultClass limits what is returned: the association itself for REFERENCES, tested here,
      // and the far object for ASSOCIATORS, tested after the target has been read.
      if (query.references && !query.resultClass.empty() && !IsA(*assoc, query.resultClass)) {
        continue;
      }
      const auto refs = References(*assoc);
      // REFERENCES needs one end that points at the source; ASSOCIATORS also needs a second one to
      // follow.
      if (refs.size() < (query.references ? 1u : 2u)) {
        continue;
      }
      std::vector<std::shared_ptr<const Instance>> links;
      // The name comes from the class being walked, so an association class with subclasses is
      // enumerated again for each of them, and the test in the loop keeps the links apart.
      hr = source_.Instances(assoc->name, links);
      if (FAILED(hr)) {
        return hr;
      }
      for (const auto& link : links) {
        // Deep enumerations list subclass instances too; each is taken with its own class.
        if (!link || (!link->className.empty() && !NameEquals(link->className, assoc->name))) {
          continue;
        }
        for (const PropertyDef* r : refs) {
          // Role names the end that must hold the source, and ResultRole below names the end that
          // gives the result.
          if (!query.role.empty() && !NameEquals(r->name, query.role)) {
            continue;
          }
          if (!RefersTo(ValueOf(*link, *r), *source_path, *source_class)) {
            continue;
          }
          if (query.references) {
            Add(assoc, link, query);
            // A link whose ends both point at the source is still one link, so the first match
            // ends the search.
            break;
          }
          for (const PropertyDef* t : refs) {
            if (t == r || (!query.resultRole.empty() && !NameEquals(t->name, query.resultRole))) {
              continue;
            }
            std::shared_ptr<const Instance> target;
            std::shared_ptr<const ClassDef> target_class;
            if (FAILED(ResolveTarget(ValueOf(*link, *t), target, target_class))) {
              continue;  // a dangling reference names nothing
            }
            if (!query.resultClass.empty() && !IsA(*target_class, query.resultClass)) {
              continue;
            }
            if (!HasRequiredQualifier(query, *target_class)) {
              continue;
            }
            Add(target_class, target, query);
          }
        }
      }
    }
    return kWbemNoError;
  }

  QuerySource& source_;
  // Held by reference, so the sink must live until Run returns.
  const QueryObjectSink& emit_;
  bool stopped_ = false;
  ParseError* error_;
  // Keys are folded names, so spellings that differ in case share an entry. A null pointer records
  // that the class was not found.
  std::map<std::string, std::shared_ptr<const ClassDef>> classes_;
  std::map<std::string, std::vector<std::string>> derivations_;
  const ClassDef* last_class_ = nullptr;
  const std::vector<std::string>* last_derivation_ = nullptr;
  // Holds three kinds of key: relative paths, and names and addresses marked with the prefixes
  // "class:" and "object:", which keep them from being confused.
  std::set<std::string> seen_;
};

}  // namespace

HRESULT RunQuery(const Query& query, QuerySource& source, const QueryObjectSink& emit,
                 ParseError* error) {
  Executor executor(source, emit, error);
  return executor.Run(query);
}

// Adds to out without clearing it, and objects found before a failure stay there. The sink accepts
// everything, so this form does not return kWbemCallCancelled on its own account.
HRESULT RunQuery(const Query& query, QuerySource& source, std::vector<QueryObject>& out,
                 ParseError* error) {
  return RunQuery(
      query, source,
      [&out](QueryObject&& object) {
        out.push_back(std::move(object));
        return true;
      },
      error);
}

HRESULT RunQuery(std::string_view text, QuerySource& source, std::vector<QueryObject>& out,
                 ParseError* error) {
  Query query;
  // Text that cannot be parsed is refused before the source is touched.
  if (!ParseQuery(text, query, error)) {
    return kWbemInvalidQuery;
  }
  return RunQuery(query, source, out, error);
}

}  // namespace platform::wmi::lang
