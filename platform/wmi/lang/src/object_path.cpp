// Object paths: reading, comparing, normalising and making them from instances.
#include "platform/wmi/lang/object_path.h"

#include "text_util.h"

namespace platform::wmi::lang {

namespace {

using detail::IsBlank;
using detail::IsNameChar;
using detail::IsNameStart;

// Reads object path text into an ObjectPath, compares two paths, fits a path to a resolved class
// and builds one from an instance. Parsing is one pass from left to right over a shared cursor: an
// optional server, an optional namespace, then a class name with its keys. The parser knows no
// class definitions, so a key written as Class=value keeps an empty name until
// NormalizeInstancePath fills it in. Comparison calls the parser again, because a string key value
// may itself be a path, and a depth count bounds that recursion.
class PathReader {
 public:
  explicit PathReader(std::string_view text) : text_(text) {}

  // On failure out keeps the parts read before the fault, so its content counts only when this
  // returns true. Blanks are skipped at the start and after the ':', but not inside the server
  // name.
  bool Read(ObjectPath& out, ParseError* error) {
    out = ObjectPath{};
    SkipBlanks();
    bool has_server = false;
    // Either separator works and the two may be mixed, so \\.\root\cimv2:X and //./root/cimv2:X
    // give the same server "." and the same namespace.
    if (pos_ + 1 < text_.size() && IsSeparator(text_[pos_]) && IsSeparator(text_[pos_ + 1])) {
      pos_ += 2;
      const std::size_t start = pos_;
      while (pos_ < text_.size() && !IsSeparator(text_[pos_]) && text_[pos_] != ':') {
        ++pos_;
      }
      out.server = std::string(text_.substr(start, pos_ - start));
      if (out.server.empty()) {
        return Fail(error, "expected a server name after '\\\\'");
      }
      if (pos_ >= text_.size() || !IsSeparator(text_[pos_])) {
        return Fail(error, "expected a namespace after the server name");
      }
      ++pos_;
      has_server = true;
    }

    // The namespace part ends at the first ':'; class names and key values come after it, and
    // a '.', '=' or a quote before any ':' means there is no namespace part.
    const std::size_t rest = pos_;
    // In Disk.Path="C:\x" the scan stops at the '.', so neither the ':' nor the '\' inside the
    // quoted value is taken for namespace syntax.
    std::size_t mark = rest;
    while (mark < text_.size() && text_[mark] != ':' && text_[mark] != '.' && text_[mark] != '=' &&
           text_[mark] != '"' && text_[mark] != '\'') {
      ++mark;
    }
    const bool colon = mark < text_.size() && text_[mark] == ':';
    std::string_view head = text_.substr(rest, mark - rest);
    const bool head_has_separator = head.find_first_of("\\/") != std::string_view::npos;
    // Without a ':' a lone word is ambiguous. root\cimv2 is a namespace because it holds a
    // separator, and root after a server is one too, but plain root is read as a class name. A ':'
    // with nothing before it still comes here and is refused by ReadNamespace.
    if (colon || has_server || head_has_separator) {
      if (!colon && mark < text_.size()) {
        pos_ = mark;
        return Fail(error, "expected ':' after the namespace");
      }
      if (!ReadNamespace(head, rest, out.nameSpace, error)) {
        return false;
      }
      pos_ = mark;
      if (!colon) {
        return true;  // a namespace alone
      }
      ++pos_;  // ':'
      SkipBlanks();
      if (pos_ >= text_.size()) {
        return Fail(error, "expected a class name after ':'");
      }
    }
    return ReadRelative(out, error);
  }

 private:
  static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

  void SkipBlanks() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) {
      ++pos_;
    }
  }

  // The position reported is the current cursor, so a caller that has read past the fault moves
  // pos_ back before calling.
  bool Fail(ParseError* error, std::string reason) const {
    if (error != nullptr) {
      error->position = pos_;
      error->reason = std::move(reason);
    }
    return false;
  }

  // head is a slice of the text and start is its offset there, which is added back so that error
  // positions count from the beginning of the whole path.
  bool ReadNamespace(std::string_view head, std::size_t start, std::string& out,
                     ParseError* error) {
    std::size_t i = 0;
    while (i < head.size() && (IsSeparator(head[i]) || IsBlank(head[i]))) {
      ++i;
    }
    std::size_t end = head.size();
    while (end > i && IsBlank(head[end - 1])) {
      --end;
    }
    if (i >= end) {
      pos_ = start + i;
      return Fail(error, "expected a namespace name");
    }
    std::string text;
    std::size_t part_start = i;
    // The loop runs one step past the last character so that the final part is closed by the same
    // code; j == end must be tested before head[j] is read. Parts are joined with a backslash, so
    // root/cimv2 is stored as root\cimv2.
    for (std::size_t j = i; j <= end; ++j) {
      if (j == end || IsSeparator(head[j])) {
        const std::string_view part = head.substr(part_start, j - part_start);
        if (!detail::IsName(part)) {
          pos_ = start + part_start;
          return Fail(error, "invalid namespace name");
        }
        if (!text.empty()) {
          text.push_back('\\');
        }
        text.append(part);
        part_start = j + 1;
      }
    }
    out = std::move(text);
    return true;
  }

  // Leaves the cursor where it was when no name starts there, so the error position is the place
  // where the name was expected.
  bool ReadName(std::string& out) {
    if (pos_ >= text_.size() || !IsNameStart(text_[pos_])) {
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
      ++pos_;
    }
    out = std::string(text_.substr(start, pos_ - start));
    return true;
  }

  bool ReadRelative(ObjectPath& out, ParseError* error) {
    SkipBlanks();
    if (!ReadName(out.className)) {
      return Fail(error, "expected a class name");
    }
    SkipBlanks();
    if (pos_ >= text_.size()) {
      return true;
    }
    if (text_[pos_] == '=') {
      ++pos_;
      SkipBlanks();
      if (pos_ < text_.size() && text_[pos_] == '@') {
        ++pos_;
        out.singleton = true;
        SkipBlanks();
        if (pos_ < text_.size()) {
          return Fail(error, "unexpected text after '@'");
        }
        return true;
      }
      // The name stays empty here. NormalizeInstancePath takes a single unnamed key as the short
      // form and gives it the name of the class's one key.
      KeyBinding key;
      if (!ReadValue(key.value, error)) {
        return false;
      }
      out.keys.push_back(std::move(key));
      SkipBlanks();
      if (pos_ < text_.size()) {
        return Fail(error, "unexpected text after the key value");
      }
      return true;
    }
    if (text_[pos_] != '.') {
      return Fail(error, "expected '.' or '=' after the class name");
    }
    ++pos_;
    // A comma commits the loop to another key, so a path ending in ',' fails with a missing key
    // name.
    for (;;) {
      SkipBlanks();
      KeyBinding key;
      const std::size_t name_pos = pos_;
      if (!ReadName(key.name)) {
        return Fail(error, "expected a key name");
      }
      // Duplicates are refused without regard to the class, and PathsEqualAt relies on it: it
      // compares key counts and then looks for a match in one direction.
      for (const KeyBinding& other : out.keys) {
        if (NameEquals(other.name, key.name)) {
          pos_ = name_pos;
          return Fail(error, "key '" + key.name + "' given twice");
        }
      }
      SkipBlanks();
      if (pos_ >= text_.size() || text_[pos_] != '=') {
        return Fail(error, "expected '=' after the key name");
      }
      ++pos_;
      SkipBlanks();
      if (!ReadValue(key.value, error)) {
        return false;
      }
      out.keys.push_back(std::move(key));
      SkipBlanks();
      if (pos_ >= text_.size()) {
        return true;
      }
      if (text_[pos_] != ',') {
        return Fail(error, "expected ',' between keys");
      }
      ++pos_;
    }
  }

  bool ReadValue(Value& out, ParseError* error) {
    if (pos_ >= text_.size()) {
      return Fail(error, "expected a key value");
    }
    // Scripts quote key values with either quote; the other one is plain text inside.
    if (text_[pos_] == '"' || text_[pos_] == '\'') {
      const char quote = text_[pos_];
      const std::size_t open = pos_;
      ++pos_;
      std::string text;
      while (pos_ < text_.size() && text_[pos_] != quote) {
        // A backslash escapes just the quote in use or another backslash; before any other
        // character it is kept. Both "C:\\temp" and "C:\temp" therefore give C:\temp.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size() &&
            (text_[pos_ + 1] == quote || text_[pos_ + 1] == '\\')) {
          ++pos_;
        }
        text.push_back(text_[pos_]);
        ++pos_;
      }
      if (pos_ >= text_.size()) {
        // Points the error at the opening quote, since the end of the text would not show which
        // string was left open.
        pos_ = open;
        return Fail(error, "unterminated string");
      }
      ++pos_;
      out = Value::String(std::move(text));
      return true;
    }
    const std::size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] != ',' && !IsBlank(text_[pos_])) {
      ++pos_;
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    // Unquoted TRUE becomes a boolean while "TRUE" in quotes stays a string. KeyValuesEqual treats
    // the two as the same value.
    if (NameEquals(token, "TRUE")) {
      out = Value::Boolean(true);
      return true;
    }
    if (NameEquals(token, "FALSE")) {
      out = Value::Boolean(false);
      return true;
    }
    if (auto number = detail::ParseNumber(token)) {
      out = std::move(*number);
      return true;
    }
    pos_ = start;
    return Fail(error, "invalid key value");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

bool PathsEqualAt(const ObjectPath& a, const ObjectPath& b, int depth);

// Strings equal without case match at once. Otherwise both are tried as instance paths, so
// A.x=1,y=2 equals A.y=2,x=1. Past the depth limit, nested references that differ as text count as
// different.
bool KeyValuesEqual(const Value& a, const Value& b, int depth) {
  if (a.kind() == Value::Kind::kString && b.kind() == Value::Kind::kString) {
    if (detail::CompareNoCase(a.AsString(), b.AsString()) == 0) {
      return true;
    }
    // References are paths: the same object may be spelt with another key order or quoting.
    if (depth < 8) {
      ObjectPath pa;
      ObjectPath pb;
      if (ParseObjectPath(a.AsString(), pa) && ParseObjectPath(b.AsString(), pb) &&
          !pa.className.empty() && !pb.className.empty() && !pa.IsClassPath() &&
          !pb.IsClassPath()) {
        return PathsEqualAt(pa, pb, depth + 1);
      }
    }
    return false;
  }
  if (a.kind() == Value::Kind::kBoolean && b.kind() == Value::Kind::kString) {
    return NameEquals(b.AsString(), a.AsBoolean() ? "TRUE" : "FALSE");
  }
  if (b.kind() == Value::Kind::kBoolean && a.kind() == Value::Kind::kString) {
    return NameEquals(a.AsString(), b.AsBoolean() ? "TRUE" : "FALSE");
  }
  // Covers the remaining mixes, such as a number against a string. Values without a numeric form
  // on both sides are unequal.
  const auto na = detail::ToNumeric(a);
  const auto nb = detail::ToNumeric(b);
  return na && nb && detail::CompareNumbers(*na, *nb) == 0;
}

// The server is not compared, and namespaces count only when both paths give one, so a relative
// path equals a full path with the same class and keys.
bool PathsEqualAt(const ObjectPath& a, const ObjectPath& b, int depth) {
  if (!a.nameSpace.empty() && !b.nameSpace.empty() && !NameEquals(a.nameSpace, b.nameSpace)) {
    return false;
  }
  if (!NameEquals(a.className, b.className) || a.singleton != b.singleton ||
      a.keys.size() != b.keys.size()) {
    return false;
  }
  for (const KeyBinding& ka : a.keys) {
    const KeyBinding* match = nullptr;
    for (const KeyBinding& kb : b.keys) {
      if (NameEquals(ka.name, kb.name)) {
        match = &kb;
        break;
      }
    }
    if (match == nullptr || !KeyValuesEqual(ka.value, match->value, depth)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ParseObjectPath(std::string_view text, ObjectPath& out, ParseError* error) {
  PathReader reader(text);
  return reader.Read(out, error);
}

std::optional<ObjectPath> ParseObjectPath(std::string_view text) {
  ObjectPath path;
  if (!ParseObjectPath(text, path, nullptr)) {
    return std::nullopt;
  }
  return path;
}

bool PathsEqual(const ObjectPath& a, const ObjectPath& b) {
  return PathsEqualAt(a, b, 0);
}

// Rewrites the path in place and may leave it half changed on failure, so pass a copy if the
// original still matters. The class name is overwritten without a comparison; the caller must have
// looked resolvedClass up for this path.
bool NormalizeInstancePath(ObjectPath& path, const ClassDef& resolvedClass, std::string* reason) {
  auto fail = [reason](std::string text) {
    if (reason != nullptr) {
      *reason = std::move(text);
    }
    return false;
  };
  path.className = resolvedClass.name;
  if (resolvedClass.IsSingleton()) {
    if (!path.keys.empty()) {
      return fail("class " + resolvedClass.name + " is a singleton and has no keys");
    }
    path.singleton = true;
    return true;
  }
  if (path.singleton) {
    return fail("class " + resolvedClass.name + " is not a singleton");
  }
  const std::vector<const PropertyDef*> keys = resolvedClass.KeyProperties();
  // Disk=5 becomes Disk.Id=5 when Id is the one key of the class. With two keys the value could
  // belong to either, so the path is refused.
  if (path.keys.size() == 1 && path.keys[0].name.empty()) {
    if (keys.size() != 1) {
      return fail("class " + resolvedClass.name + " does not have exactly one key");
    }
    path.keys[0].name = keys[0]->name;
  }
  for (std::size_t i = 0; i < path.keys.size(); ++i) {
    KeyBinding& binding = path.keys[i];
    const PropertyDef* key = nullptr;
    for (const PropertyDef* candidate : keys) {
      if (NameEquals(candidate->name, binding.name)) {
        key = candidate;
        break;
      }
    }
    if (key == nullptr) {
      return fail("'" + binding.name + "' is not a key of class " + resolvedClass.name);
    }
    // The parser refuses duplicates already, but an ObjectPath can also be filled in by code. The
    // completeness check below depends on distinct names.
    for (std::size_t j = 0; j < i; ++j) {
      if (NameEquals(path.keys[j].name, binding.name)) {
        return fail("key '" + binding.name + "' given twice");
      }
    }
    std::optional<Value> coerced = CoerceValue(binding.value, key->type);
    if (!coerced || coerced->IsNull()) {
      return fail("the value of key '" + key->name + "' does not fit its type");
    }
    binding.name = key->name;
    binding.value = std::move(*coerced);
  }
  // By now the bindings are distinct keys of the class, so equal counts prove that none is
  // missing: one binding against two keys fails here.
  if (path.keys.size() != keys.size()) {
    return fail("the path does not give every key of class " + resolvedClass.name);
  }
  return true;
}

// Server and namespace are left empty, and keys follow the order of KeyProperties. There is no
// path when the class has no keys or when a key is null with a null default.
std::optional<ObjectPath> MakeInstancePath(const Instance& instance,
                                           const ClassDef& resolvedClass) {
  ObjectPath path;
  path.className = resolvedClass.name;
  if (resolvedClass.IsSingleton()) {
    path.singleton = true;
    return path;
  }
  const std::vector<const PropertyDef*> keys = resolvedClass.KeyProperties();
  if (keys.empty()) {
    return std::nullopt;
  }
  for (const PropertyDef* key : keys) {
    const Value* value = instance.Find(key->name);
    if (value == nullptr || value->IsNull()) {
      value = &key->defaultValue;
    }
    if (value->IsNull()) {
      return std::nullopt;
    }
    path.keys.push_back(KeyBinding{key->name, *value});
  }
  return path;
}

}  // namespace platform::wmi::lang
