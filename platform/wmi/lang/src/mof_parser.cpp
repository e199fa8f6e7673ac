// MOF parser: declarations, qualifiers, initialisers and pragmas of one file and its includes.
#include "mof_parser.h"

#include <unistd.h>

#include <system_error>

#include "qualifier_values.h"
#include "text_util.h"

namespace platform::wmi::lang::detail {

namespace {

// Parses the tokens of a MOF file into a flat list of declarations, by recursive descent with one
// method for each piece of grammar. ParseFile reads the bytes and goes on to ParseBuffer, which
// settles the starting namespace; ParseText decodes, tokenizes and runs a FileParser, and an
// include comes back to ParseText with a new FileParser. The MofParser owns what all files share:
// declarations, counts, the list of active files and the one failure record. Parsing stops at the
// first error, and methods return false once that record is filled.
std::optional<CimType> TypeFromMofName(std::string_view name) {
  struct Entry {
    std::string_view name;
    CimType type;
  };
  static constexpr Entry kTypes[] = {
      {"sint8", CIM_SINT8},       {"uint8", CIM_UINT8},     {"sint16", CIM_SINT16},
      {"uint16", CIM_UINT16},     {"sint32", CIM_SINT32},   {"uint32", CIM_UINT32},
      {"sint64", CIM_SINT64},     {"uint64", CIM_UINT64},   {"real32", CIM_REAL32},
      {"real64", CIM_REAL64},     {"boolean", CIM_BOOLEAN}, {"string", CIM_STRING},
      {"datetime", CIM_DATETIME}, {"char16", CIM_CHAR16},   {"object", CIM_OBJECT},
  };
  for (const Entry& e : kTypes) {
    if (NameEquals(e.name, name)) {
      return e.type;
    }
  }
  return std::nullopt;
}

bool IsLocalServer(std::string_view server) {
  if (server == "." || NameEquals(server, "localhost")) {
    return true;
  }
  // The zeroed array and the length one short of its size keep the name terminated even if
  // gethostname cuts it.
  char host[256] = {};
  if (gethostname(host, sizeof(host) - 1) == 0 && NameEquals(server, host)) {
    return true;
  }
  return false;
}

}  // namespace

// Turns a namespace text into a full name without leading backslashes. With `current` root\a, the
// text b gives root\a\b, while root\b, \root\b and //./root/b all give root\b. `reason` may be
// null, and `out` is left alone on failure.
bool ResolveNamespace(std::string_view current, std::string_view text, std::string& out,
                      std::string* reason) {
  std::string t(text);
  for (char& c : t) {
    if (c == '/') {
      c = '\\';
    }
  }
  std::string_view rest = t;
  bool absolute = false;
  if (rest.size() >= 2 && rest[0] == '\\' && rest[1] == '\\') {
    rest.remove_prefix(2);
    const std::size_t end = rest.find('\\');
    const std::string_view server = rest.substr(0, end);
    if (!IsLocalServer(server)) {
      if (reason != nullptr) {
        *reason = "namespaces on another machine (" + std::string(server) + ") are not supported";
      }
      return false;
    }
    // A server name with nothing behind it leaves `rest` empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    absolute = true;
  }
  while (!rest.empty() && rest.front() == '\\') {
    rest.remove_prefix(1);
    absolute = true;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Runs one step past the end so that the last part is added as well. Even an empty text gives
  // one part, so parts.front() below exists.
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || rest[i] == '\\') {
      parts.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view part : parts) {
    if (!IsName(part)) {
      if (reason != nullptr) {
        *reason = "invalid namespace name '" + std::string(text) + "'";
      }
      return false;
    }
  }
  // A text that begins with root is complete even without a leading backslash; other relative
  // texts are put under `current`.
  if (!absolute && !NameEquals(parts.front(), "root")) {
    if (current.empty()) {
      if (reason != nullptr) {
        *reason = "a relative namespace needs a current namespace";
      }
      return false;
    }
    out = std::string(current);
  } else {
    out.clear();
  }
  for (std::string_view part : parts) {
    if (!out.empty()) {
      out.push_back('\\');
    }
    out.append(part);
  }
  return true;
}

MofParser::MofParser(const MofCompileOptions& options) : options_(options) {}

// Parses the tokens of one file; included files get a FileParser of their own.
class FileParser {
 public:
  FileParser(MofParser& owner, std::vector<MofToken> tokens, std::string file,
             std::filesystem::path directory, std::string nameSpace, LONG classFlags,
             LONG instanceFlags)
      : owner_(owner),
        tokens_(std::move(tokens)),
        file_(std::move(file)),
        directory_(std::move(directory)),
        namespace_(std::move(nameSpace)),
        class_flags_(classFlags),
        instance_flags_(instanceFlags) {}

  bool Run() {
    while (Peek().kind != MofTok::kEnd) {
      if (!Production()) {
        return false;
      }
    }
    return true;
  }

 private:
  // Looking past the end gives the last token, which is kEnd. The token list must therefore never
  // be empty, which a successful scan ensures.
  const MofToken& Peek(std::size_t ahead = 0) const {
    const std::size_t i = pos_ + ahead;
    return i < tokens_.size() ? tokens_[i] : tokens_.back();
  }
  // Never steps off the last token, so repeated calls at the end keep returning kEnd. The
  // reference stays valid after the step because the list does not change once parsing has begun.
  const MofToken& Take() {
    const MofToken& t = Peek();
    if (pos_ + 1 < tokens_.size()) {
      ++pos_;
    }
    return t;
  }
  bool IsPunct(char c, std::size_t ahead = 0) const {
    return Peek(ahead).kind == MofTok::kPunct && Peek(ahead).punct == c;
  }
  bool IsWord(std::string_view word, std::size_t ahead = 0) const {
    return Peek(ahead).kind == MofTok::kName && NameEquals(Peek(ahead).text, word);
  }

  // Fills the shared failure record and returns false, so callers can return its result directly.
  // Without a line it blames the token now ahead, which is why checks made after reading on pass
  // the line they saved.
  bool Fail(HRESULT hr, std::string message, int line = -1) {
    MofFailure& f = owner_.failure_;
    f.phase = kMofPhaseParsing;
    f.hr = hr;
    f.file = file_;
    f.firstLine = f.lastLine = line >= 0 ? line : Peek().line;
    f.objectNum = current_object_;
    f.message = std::move(message);
    return false;
  }
  bool Syntax(std::string message) { return Fail(kMofSyntaxError, std::move(message)); }

  static std::string Describe(const MofToken& t) {
    switch (t.kind) {
      case MofTok::kEnd:
        return "the end of the file";
      case MofTok::kString:
        return "a string";
      case MofTok::kChar:
        return "a character";
      case MofTok::kNumber:
        return "'" + t.text + "'";
      default:
        return "'" + t.text + "'";
    }
  }

  bool Expect(char c, std::string_view context) {
    // On a mismatch the token is not taken, so the message and the line both refer to it.
    if (!IsPunct(c)) {
      return Syntax(std::string("expected '") + c + "' " + std::string(context) + ", found " +
                    Describe(Peek()));
    }
    Take();
    return true;
  }

  bool TakeName(std::string& out, std::string_view what) {
    if (Peek().kind != MofTok::kName) {
      return Syntax("expected " + std::string(what) + ", found " + Describe(Peek()));
    }
    out = Take().text;
    return true;
  }

  bool Production() {
    if (Peek().kind == MofTok::kPragma) {
      return Pragma();
    }
    if (IsPunct(';')) {
      Take();
      return true;
    }
    // Saved before the qualifiers are read, so the reported range of an object covers them.
    const int first_line = Peek().line;
    // The number the object will get if it is completed, so that an error inside it can name it.
    // The count itself moves on just when the object is added.
    current_object_ = owner_.object_count_ + 1;
    std::vector<MofQualifierNode> qualifiers;
    if (IsPunct('[') && !Qualifiers(qualifiers)) {
      return false;
    }
    if (IsWord("class")) {
      return Class(std::move(qualifiers), first_line);
    }
    if (IsWord("instance")) {
      return Instance(std::move(qualifiers), first_line);
    }
    if (IsWord("qualifier")) {
      if (!qualifiers.empty()) {
        return Syntax("a qualifier declaration takes no qualifiers");
      }
      return QualifierDeclaration(first_line);
    }
    current_object_ = 0;
    return Syntax("expected a class, an instance or a #pragma, found " + Describe(Peek()));
  }

  // qualifier Name : type[[]] [= value] [, scope(...)] [, flavor(...)] ;
  bool QualifierDeclaration(int first_line) {
    Take();  // qualifier
    auto node = std::make_shared<MofQualifierDeclNode>();
    node->line = Peek().line;
    if (!TakeName(node->name, "a qualifier name") || !Expect(':', "after the qualifier name")) {
      return false;
    }
    std::string type_name;
    if (!TakeName(type_name, "a qualifier type")) {
      return false;
    }
    const auto type = TypeFromMofName(type_name);
    // The type table holds neither void nor references, so these are unknown here, and object is
    // refused by its own test.
    if (!type || *type == CIM_OBJECT) {
      return Fail(kMofUnknownType, "unknown qualifier type '" + type_name + "'");
    }
    node->type = *type;
    if (IsPunct('[')) {
      Take();
      if (Peek().kind == MofTok::kNumber) {
        Take();
      }
      if (!Expect(']', "after '[' of the array type")) {
        return false;
      }
      // The array flag has to be set before the default is read, since the default is converted to
      // the final type.
      node->type |= CIM_FLAG_ARRAY;
    }
    if (IsPunct('=')) {
      Take();
      MofValueNode value;
      if (!Initializer(value, /*allow_instance=*/false)) {
        return false;
      }
      if (!DeclaredDefault(value, *node)) {
        return false;
      }
    }
    // Scope and flavor may come in either order and more than once. A later scope list replaces
    // the earlier one, while flavor words go on changing the same value.
    while (IsPunct(',')) {
      Take();
      if (IsWord("scope")) {
        Take();
        if (!Scopes(*node)) {
          return false;
        }
      } else if (IsWord("flavor")) {
        Take();
        if (!DeclaredFlavors(*node)) {
          return false;
        }
      } else {
        return Syntax("expected scope(...) or flavor(...) in the declaration of qualifier " +
                      node->name + ", found " + Describe(Peek()));
      }
    }
    const int last_line = Peek().line;
    if (!Expect(';', "after the qualifier declaration")) {
      return false;
    }
    MofDecl decl;
    decl.kind = MofDecl::Kind::kQualifierDecl;
    decl.qualifierNode = std::move(node);
    decl.nameSpace = namespace_;
    decl.file = file_;
    decl.firstLine = first_line;
    decl.lastLine = last_line;
    // Goes into the same list as classes and instances, in file order, but does not advance the
    // object count.
    owner_.decls_.push_back(std::move(decl));
    current_object_ = 0;
    return true;
  }

  // Accepts a constant or an array of constants and converts it to the declared type; an alias is
  // refused, alone or as an element.
  bool DeclaredDefault(const MofValueNode& value, MofQualifierDeclNode& node) {
    Value given;
    if (value.kind == MofValueNode::Kind::kConstant) {
      given = value.constant;
    } else if (value.kind == MofValueNode::Kind::kArray) {
      Value::Array items;
      for (const MofValueNode& e : value.elements) {
        if (e.kind != MofValueNode::Kind::kConstant) {
          return Fail(kMofInvalidValue,
                      "the default of qualifier " + node.name + " is not a constant");
        }
        items.push_back(e.constant);
      }
      given = Value::MakeArray(std::move(items));
    } else {
      return Fail(kMofInvalidValue, "the default of qualifier " + node.name + " is not a constant");
    }
    // NULL is accepted and leaves defaultValue as it was, just as if no default had been written.
    if (given.IsNull()) {
      return true;
    }
    auto coerced = QualifierValue(given, node.type);
    if (!coerced) {
      return Fail(kMofTypeMismatch, "the default of qualifier " + node.name +
                                        " does not fit its type " + CimTypeName(node.type));
    }
    node.defaultValue = std::move(*coerced);
    return true;
  }

  bool Scopes(MofQualifierDeclNode& node) {
    if (!Expect('(', "after scope")) {
      return false;
    }
    // Cleared first, so the words listed replace whatever the node held. At least one is needed,
    // as the loop asks for a name before it looks for ')'.
    node.scopes = 0;
    for (;;) {
      std::string word;
      if (!TakeName(word, "a scope")) {
        return false;
      }
      const unsigned scope = ScopeFromWord(word);
      // Zero is the answer for an unknown word, so no real scope may have that value; the words
      // found are joined into one mask.
      if (scope == 0) {
        return Syntax("unknown qualifier scope '" + word + "'");
      }
      node.scopes |= scope;
      if (!IsPunct(',')) {
        return Expect(')', "after the scopes");
      }
      Take();
    }
  }

  // Words are separated by commas here, whereas the flavors behind a used qualifier follow one
  // another without them.
  bool DeclaredFlavors(MofQualifierDeclNode& node) {
    if (!Expect('(', "after flavor")) {
      return false;
    }
    for (;;) {
      std::string word;
      if (!TakeName(word, "a flavor")) {
        return false;
      }
      if (!ApplyFlavor(word, node.flavor)) {
        return false;
      }
      if (!IsPunct(',')) {
        return Expect(')', "after the flavors");
      }
      Take();
    }
  }

  // ----- pragmas -----------------------------------------------------------------------------

  bool Pragma() {
    const int line = Take().line;
    std::string name;
    if (!TakeName(name, "a pragma name")) {
      return false;
    }
    std::vector<MofToken> args;
    if (IsPunct('(')) {
      Take();
      // The end of the file is neither a string nor a name, so an unclosed list fails on the first
      // test instead of looping.
      while (!IsPunct(')')) {
        const MofToken& t = Peek();
        if (t.kind != MofTok::kString && t.kind != MofTok::kName) {
          return Fail(kMofInvalidPragma, "expected a string in #pragma " + name);
        }
        MofToken arg = Take();
        // Adjacent strings join, as they do everywhere else.
        while (arg.kind == MofTok::kString && Peek().kind == MofTok::kString) {
          arg.text += Take().text;
        }
        args.push_back(std::move(arg));
        if (IsPunct(',')) {
          Take();
        } else if (!IsPunct(')')) {
          return Fail(kMofInvalidPragma, "expected ',' or ')' in #pragma " + name);
        }
      }
      Take();
    }
    // Gives null for a missing argument and for a bare word alike, so one test covers both
    // mistakes.
    auto string_arg = [&](std::size_t i) -> const std::string* {
      return i < args.size() && args[i].kind == MofTok::kString ? &args[i].text : nullptr;
    };
    if (NameEquals(name, "namespace")) {
      const std::string* text = string_arg(0);
      if (text == nullptr || args.size() != 1) {
        return Fail(kMofInvalidPragma, "#pragma namespace takes one string", line);
      }
      std::string resolved;
      std::string reason;
      if (!ResolveNamespace(namespace_, *text, resolved, &reason)) {
        return Fail(kMofInvalidNamespace, reason, line);
      }
      namespace_ = std::move(resolved);
      return true;
    }
    if (NameEquals(name, "include")) {
      const std::string* text = string_arg(0);
      if (text == nullptr || args.size() != 1) {
        return Fail(kMofInvalidPragma, "#pragma include takes one file name", line);
      }
      return Include(*text, line);
    }
    if (NameEquals(name, "autorecover")) {
      if (!args.empty()) {
        return Fail(kMofInvalidPragma, "#pragma autorecover takes no arguments", line);
      }
      owner_.autorecover_ = true;
      return true;
    }
    if (NameEquals(name, "classflags") || NameEquals(name, "instanceflags")) {
      const bool classes = NameEquals(name, "classflags");
      LONG flags = 0;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string* word = string_arg(i);
        if (word == nullptr) {
          return Fail(kMofInvalidPragma, "#pragma " + name + " takes strings", line);
        }
        if (word->empty()) {
          continue;
        }
        if (NameEquals(*word, "createonly")) {
          flags |= kPutCreateOnly;
        } else if (NameEquals(*word, "updateonly")) {
          flags |= kPutUpdateOnly;
        } else if (classes && NameEquals(*word, "safeupdate")) {
          flags |= kPutUpdateSafeMode;
        } else if (classes && NameEquals(*word, "forceupdate")) {
          flags |= kPutUpdateForceMode;
        } else {
          return Fail(kMofInvalidPragma, "unknown flag '" + *word + "' in #pragma " + name, line);
        }
      }
      const bool create = (flags & kPutCreateOnly) != 0;
      const bool update =
          (flags & (kPutUpdateOnly | kPutUpdateSafeMode | kPutUpdateForceMode)) != 0;
      const bool both_modes =
          (flags & kPutUpdateSafeMode) != 0 && (flags & kPutUpdateForceMode) != 0;
      // createonly excludes all update words, and safeupdate excludes forceupdate; updateonly
      // together with safeupdate passes. The flags replace the previous ones and are not added to
      // them.
      if ((create && update) || both_modes) {
        return Fail(kMofInvalidPragma, "conflicting flags in #pragma " + name, line);
      }
      (classes ? class_flags_ : instance_flags_) = flags;
      return true;
    }
    if (NameEquals(name, "deleteclass")) {
      const std::string* cls = string_arg(0);
      // The order of the tests matters: the count is checked before args[1] is read. The class is
      // a string, while FAIL or NOFAIL is a bare word.
      if (cls == nullptr || args.size() != 2 || args[1].kind != MofTok::kName ||
          !(NameEquals(args[1].text, "FAIL") || NameEquals(args[1].text, "NOFAIL")) ||
          !IsName(*cls)) {
        return Fail(kMofInvalidPragma, "#pragma deleteclass takes a class name and FAIL or NOFAIL",
                    line);
      }
      MofDecl decl;
      decl.kind = MofDecl::Kind::kDeleteClass;
      decl.deleteName = *cls;
      decl.deleteMustExist = NameEquals(args[1].text, "FAIL");
      decl.nameSpace = namespace_;
      decl.file = file_;
      decl.firstLine = decl.lastLine = line;
      // A deletion takes an object number of its own, so it shifts the numbers of the objects
      // behind it.
      decl.objectNum = ++owner_.object_count_;
      owner_.decls_.push_back(std::move(decl));
      return true;
    }
    if (NameEquals(name, "locale")) {
      return true;  // texts are stored as written; the locale names no conversion of ours
    }
    return Fail(kMofInvalidPragma, "unknown pragma '" + name + "'", line);
  }

  bool Include(const std::string& name, int line) {
    // ParseText raises depth_ while a file is being parsed, so this bounds the recursion through
    // nested includes.
    if (owner_.depth_ >= 16) {
      return Fail(kMofIncludeFailed, "includes nested too deeply", line);
    }
    const std::filesystem::path path = MofIncludePath(directory_, name);
    std::error_code ec;
    std::string bytes;
    switch (ReadMofFile(path, bytes)) {
      case MofFileError::kNone:
        break;
      case MofFileError::kNotRegular:
        return Fail(kMofIncludeFailed, "the included file '" + name + "' is not a regular file",
                    line);
      case MofFileError::kTooLarge:
        return Fail(kMofIncludeFailed, "the included file '" + name + "' is too large", line);
      case MofFileError::kOpen:
        return Fail(kMofIncludeFailed, "cannot open the included file '" + name + "'", line);
      case MofFileError::kRead:
        return Fail(kMofIncludeFailed, "cannot read the included file '" + name + "'", line);
    }
    // Two spellings of one path must give the same key, or the test for a file including itself
    // would miss it.
    std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
      canonical = std::filesystem::absolute(path, ec);
    }
    const std::string key = canonical.string();
    // active_ holds just the files still being parsed, so including a file twice in a row is
    // allowed, while a.mof including b.mof that includes a.mof is refused.
    if (owner_.active_.count(key) != 0) {
      return Fail(kMofIncludeFailed, "the file '" + name + "' includes itself", line);
    }
    return owner_.ParseText(bytes, key, canonical.parent_path(), namespace_, class_flags_,
                            instance_flags_, line, file_);
  }

  // ----- qualifiers ----------------------------------------------------------------------------

  bool Qualifiers(std::vector<MofQualifierNode>& out) {
    Take();  // '['
    for (;;) {
      MofQualifierNode q;
      q.line = Peek().line;
      if (!TakeName(q.name, "a qualifier name")) {
        return false;
      }
      for (const MofQualifierNode& other : out) {
        if (NameEquals(other.name, q.name)) {
          return Fail(kMofDuplicate, "qualifier '" + q.name + "' given twice", q.line);
        }
      }
      if (IsPunct('(')) {
        Take();
        MofValueNode value;
        if (!Initializer(value, /*allow_instance=*/false)) {
          return false;
        }
        // A qualifier written without a value leaves q.value unset, which keeps it distinct from
        // one given NULL.
        q.value = std::move(value);
        if (!Expect(')', "after the qualifier value")) {
          return false;
        }
      } else if (IsPunct('{')) {
        MofValueNode value;
        // The brace is not taken here because Initializer needs to see it to read an array.
        if (!Initializer(value, false)) {
          return false;
        }
        q.value = std::move(value);
      }
      if (q.value && q.value->kind == MofValueNode::Kind::kAlias) {
        return Fail(kMofInvalidValue, "a qualifier value cannot be an alias", q.line);
      }
      if (IsPunct(':')) {
        Take();
        if (!Flavors(q)) {
          return false;
        }
      }
      out.push_back(std::move(q));
      if (IsPunct(',')) {
        Take();
        continue;
      }
      return Expect(']', "after the qualifiers");
    }
  }

  bool Flavors(MofQualifierNode& q) {
    bool any = false;
    while (Peek().kind == MofTok::kName) {
      // Words follow one another without commas, because a comma already starts the next
      // qualifier: in [a : ToInstance ToSubclass, b] both flavors belong to a.
      if (!ApplyFlavor(Take().text, q.flavor)) {
        return false;
      }
      any = true;
    }
    if (!any) {
      return Syntax("expected a flavor after ':'");
    }
    // Records that flavors were written, since the resulting bits may equal those of a qualifier
    // without any.
    q.flavorGiven = true;
    return true;
  }

  // Changes the flavor one word at a time, so order counts: Restricted ToSubclass ends with the
  // derived-class bit set, ToSubclass Restricted ends with it cleared.
  bool ApplyFlavor(const std::string& word, Flavor& flavor) {
    if (NameEquals(word, "ToInstance")) {
      flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
    } else if (NameEquals(word, "NotToInstance")) {
      flavor &= ~WBEM_FLAVOR_FLAG_PROPAGATE_TO_INSTANCE;
    } else if (NameEquals(word, "ToSubclass")) {
      flavor |= WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    } else if (NameEquals(word, "NotToSubclass")) {
      flavor &= ~WBEM_FLAVOR_FLAG_PROPAGATE_TO_DERIVED_CLASS;
    } else if (NameEquals(word, "Restricted")) {
      flavor &= ~WBEM_FLAVOR_MASK_PROPAGATION;
    } else if (NameEquals(word, "DisableOverride")) {
      flavor |= WBEM_FLAVOR_NOT_OVERRIDABLE;
    } else if (NameEquals(word, "EnableOverride")) {
      flavor &= ~WBEM_FLAVOR_NOT_OVERRIDABLE;
    } else if (NameEquals(word, "Amended")) {
      flavor |= WBEM_FLAVOR_AMENDED;
    } else if (NameEquals(word, "Translatable")) {
      // Marks a text for translation; it changes nothing stored.
    } else {
      return Fail(kMofSyntaxError, "unknown qualifier flavor '" + word + "'");
    }
    return true;
  }

  // ----- values ----------------------------------------------------------------------------

  bool Initializer(MofValueNode& out, bool allow_instance) {
    out = MofValueNode{};
    out.line = Peek().line;
    const MofToken& t = Peek();
    if (t.kind == MofTok::kPunct && t.punct == '{') {
      Take();
      out.kind = MofValueNode::Kind::kArray;
      // An empty pair of braces is an empty array. At the end of the file the element fails to
      // parse, which ends the loop.
      while (!IsPunct('}')) {
        MofValueNode element;
        if (IsPunct('{')) {
          return Fail(kMofInvalidValue, "arrays cannot be nested");
        }
        if (!Initializer(element, allow_instance)) {
          return false;
        }
        out.elements.push_back(std::move(element));
        if (IsPunct(',')) {
          Take();
          // A comma promises another value, so {1, 2,} is refused.
          if (IsPunct('}')) {
            return Syntax("expected a value after ','");
          }
        } else if (!IsPunct('}')) {
          return Syntax("expected ',' or '}' in the array, found " + Describe(Peek()));
        }
      }
      Take();
      return true;
    }
    if (t.kind == MofTok::kAlias) {
      out.kind = MofValueNode::Kind::kAlias;
      out.alias = Take().text;
      return true;
    }
    if (t.kind == MofTok::kString) {
      std::string text = Take().text;
      // Adjacent strings join with nothing between them: "ab" "cd" is abcd.
      while (Peek().kind == MofTok::kString) {
        text += Take().text;
      }
      out.constant = Value::String(std::move(text));
      return true;
    }
    if (t.kind == MofTok::kChar) {
      // A character literal is held as a string of one character.
      out.constant = Value::String(Take().text);
      return true;
    }
    if (t.kind == MofTok::kNumber) {
      out.constant = Take().number;
      return true;
    }
    if (t.kind == MofTok::kName) {
      if (NameEquals(t.text, "TRUE")) {
        Take();
        out.constant = Value::Boolean(true);
        return true;
      }
      if (NameEquals(t.text, "FALSE")) {
        Take();
        out.constant = Value::Boolean(false);
        return true;
      }
      if (NameEquals(t.text, "NULL")) {
        Take();
        out.constant = Value::Null();
        return true;
      }
      // Where instances are not allowed the word falls through to the failure below, like other
      // unknown names.
      if (NameEquals(t.text, "instance") && allow_instance) {
        // An embedded instance can hold properties that are embedded instances again. With 16
        // open, a further one is refused, which keeps the recursion bounded.
        if (embedding_ >= kMaxEmbedding) {
          return Fail(kMofInvalidValue, "embedded instances nested too deeply");
        }
        auto node = std::make_shared<MofInstanceNode>();
        ++embedding_;
        const bool ok = InstanceBody(*node, /*embedded=*/true);
        --embedding_;
        if (!ok) {
          return false;
        }
        out.kind = MofValueNode::Kind::kInstance;
        out.instance = std::move(node);
        return true;
      }
    }
    return Fail(kMofInvalidValue, "expected a value, found " + Describe(t));
  }

  // ----- classes ---------------------------------------------------------------------------

  bool Type(CimType& type, std::string& ref_class, bool& is_ref, bool allow_void) {
    std::string name;
    if (!TakeName(name, "a type")) {
      return false;
    }
    is_ref = false;
    ref_class.clear();
    if (IsWord("ref")) {
      Take();
      is_ref = true;
      type = CIM_REFERENCE;
      if (!NameEquals(name, "object")) {
        ref_class = name;
      }
      return true;
    }
    if (allow_void && NameEquals(name, "void")) {
      // CIM_EMPTY stands for void, and Feature relies on this to refuse a void property.
      type = CIM_EMPTY;
      return true;
    }
    auto known = TypeFromMofName(name);
    if (!known) {
      return Fail(kMofUnknownType, "unknown type '" + name + "'");
    }
    type = *known;
    return true;
  }

  // The brackets stand behind the name, not the type: uint8 Data[16] becomes CIM_UINT8 with the
  // array flag. Without brackets the type is left as it is.
  bool ArraySuffix(CimType& type) {
    if (!IsPunct('[')) {
      return true;
    }
    Take();
    if (Peek().kind == MofTok::kNumber) {
      Take();  // a fixed size is a hint only
    }
    if (!Expect(']', "after the array size")) {
      return false;
    }
    type |= CIM_FLAG_ARRAY;
    return true;
  }

  bool Class(std::vector<MofQualifierNode> qualifiers, int first_line) {
    Take();  // class
    auto node = std::make_shared<MofClassNode>();
    node->qualifiers = std::move(qualifiers);
    if (!TakeName(node->name, "a class name")) {
      return false;
    }
    if (IsPunct(':')) {
      Take();
      if (!TakeName(node->superclass, "a superclass name")) {
        return false;
      }
    }
    // The body is required, so a class cannot be announced by its name alone. The superclass stays
    // empty when none is given.
    if (!Expect('{', "after the class name")) {
      return false;
    }
    while (!IsPunct('}')) {
      // Tested here so that a missing brace names the class instead of failing on the next type.
      if (Peek().kind == MofTok::kEnd) {
        return Syntax("expected '}' at the end of class " + node->name);
      }
      if (!Feature(*node)) {
        return false;
      }
    }
    Take();
    const int last_line = Peek().line;
    if (!Expect(';', "after the class declaration")) {
      return false;
    }
    MofDecl decl;
    decl.kind = MofDecl::Kind::kClass;
    decl.classNode = std::move(node);
    decl.nameSpace = namespace_;
    decl.flags = class_flags_;
    decl.file = file_;
    decl.firstLine = first_line;
    decl.lastLine = last_line;
    // Numbered once the closing semicolon is read, which gives the same number as Production
    // announced for errors.
    decl.objectNum = ++owner_.object_count_;
    ++owner_.class_count_;
    owner_.decls_.push_back(std::move(decl));
    current_object_ = 0;
    return true;
  }

  // Properties and methods begin alike, with qualifiers, type and name; the token behind the name
  // decides, '(' meaning a method.
  bool Feature(MofClassNode& cls) {
    std::vector<MofQualifierNode> qualifiers;
    const int line = Peek().line;
    if (IsPunct('[') && !Qualifiers(qualifiers)) {
      return false;
    }
    CimType type = CIM_EMPTY;
    std::string ref_class;
    bool is_ref = false;
    // A method may return void; a property may not, which the name check below reports.
    if (!Type(type, ref_class, is_ref, /*allow_void=*/true)) {
      return false;
    }
    std::string name;
    if (!TakeName(name, "a property or method name")) {
      return false;
    }
    // Properties and methods share one set of names, so both lists are searched before the kind of
    // the new one is known.
    for (const MofFeatureNode& p : cls.properties) {
      if (NameEquals(p.name, name)) {
        return Fail(kMofDuplicate, "property '" + name + "' declared twice", line);
      }
    }
    for (const MofMethodNode& m : cls.methods) {
      if (NameEquals(m.name, name)) {
        return Fail(kMofDuplicate, "'" + name + "' declared twice", line);
      }
    }
    if (IsPunct('(')) {
      MofMethodNode method;
      method.qualifiers = std::move(qualifiers);
      method.returnType = type;
      method.name = std::move(name);
      method.line = line;
      // References were already recognised by Type, so they are turned away here, where the
      // method's line is known.
      if (is_ref) {
        return Fail(kMofInvalidParameter, "a method cannot return a reference", line);
      }
      Take();
      while (!IsPunct(')')) {
        MofFeatureNode param;
        param.line = Peek().line;
        if (IsPunct('[') && !Qualifiers(param.qualifiers)) {
          return false;
        }
        bool param_ref = false;
        // With void not allowed, a void parameter ends as an unknown type.
        if (!Type(param.type, param.refClass, param_ref, /*allow_void=*/false)) {
          return false;
        }
        if (!TakeName(param.name, "a parameter name") || !ArraySuffix(param.type)) {
          return false;
        }
        if (IsPunct('=')) {
          Take();
          MofValueNode init;
          // Parameters, unlike properties, cannot have an instance as their default.
          if (!Initializer(init, false)) {
            return false;
          }
          param.init = std::move(init);
        }
        for (const MofFeatureNode& other : method.parameters) {
          if (NameEquals(other.name, param.name)) {
            return Fail(kMofDuplicate, "parameter '" + param.name + "' declared twice", param.line);
          }
        }
        method.parameters.push_back(std::move(param));
        if (IsPunct(',')) {
          Take();
        } else if (!IsPunct(')')) {
          return Syntax("expected ',' or ')' in the parameters of " + method.name + ", found " +
                        Describe(Peek()));
        }
      }
      Take();
      if (!Expect(';', "after the method declaration")) {
        return false;
      }
      cls.methods.push_back(std::move(method));
      return true;
    }
    if (type == CIM_EMPTY) {
      return Fail(kMofUnknownType, "a property cannot be void", line);
    }
    MofFeatureNode property;
    property.qualifiers = std::move(qualifiers);
    property.type = type;
    property.refClass = std::move(ref_class);
    property.name = std::move(name);
    property.line = line;
    // Works on property.type, since the suffix comes after the name and the type has already been
    // copied.
    if (!ArraySuffix(property.type)) {
      return false;
    }
    if (IsPunct('=')) {
      Take();
      MofValueNode init;
      if (!Initializer(init, /*allow_instance=*/true)) {
        return false;
      }
      property.init = std::move(init);
    }
    if (!Expect(';', "after the property declaration")) {
      return false;
    }
    cls.properties.push_back(std::move(property));
    return true;
  }

  // ----- instances -------------------------------------------------------------------------

  bool InstanceBody(MofInstanceNode& node, bool embedded) {
    node.line = Take().line;  // instance
    if (!IsWord("of")) {
      return Syntax("expected 'of' after 'instance'");
    }
    Take();
    if (!TakeName(node.className, "a class name")) {
      return false;
    }
    if (IsWord("as")) {
      if (embedded) {
        return Fail(kMofInvalidValue, "an embedded instance cannot have an alias");
      }
      Take();
      if (Peek().kind != MofTok::kAlias) {
        return Syntax("expected an alias ($name) after 'as'");
      }
      node.alias = Take().text;
    }
    if (!Expect('{', "after the instance's class")) {
      return false;
    }
    while (!IsPunct('}')) {
      if (Peek().kind == MofTok::kEnd) {
        return Syntax("expected '}' at the end of the instance of " + node.className);
      }
      std::vector<MofQualifierNode> ignored;  // property qualifiers of an instance
      // Qualifiers on a property value must be well formed, but they are dropped.
      if (IsPunct('[') && !Qualifiers(ignored)) {
        return false;
      }
      MofPropertyValueNode value;
      value.line = Peek().line;
      if (!TakeName(value.name, "a property name")) {
        return false;
      }
      for (const MofPropertyValueNode& other : node.values) {
        if (NameEquals(other.name, value.name)) {
          return Fail(kMofDuplicate, "property '" + value.name + "' given twice", value.line);
        }
      }
      if (!Expect('=', "after the property name")) {
        return false;
      }
      if (!Initializer(value.value, /*allow_instance=*/true)) {
        return false;
      }
      if (!Expect(';', "after the property value")) {
        return false;
      }
      node.values.push_back(std::move(value));
    }
    Take();
    return true;
  }

  bool Instance(std::vector<MofQualifierNode> qualifiers, int first_line) {
    auto node = std::make_shared<MofInstanceNode>();
    node->qualifiers = std::move(qualifiers);
    if (!InstanceBody(*node, /*embedded=*/false)) {
      return false;
    }
    // The line is read before Expect takes the semicolon, as afterwards the next object's token
    // would be ahead.
    const int last_line = Peek().line;
    if (!Expect(';', "after the instance declaration")) {
      return false;
    }
    MofDecl decl;
    decl.kind = MofDecl::Kind::kInstance;
    decl.instanceNode = std::move(node);
    decl.nameSpace = namespace_;
    decl.flags = instance_flags_;
    decl.file = file_;
    decl.firstLine = first_line;
    decl.lastLine = last_line;
    decl.objectNum = ++owner_.object_count_;
    ++owner_.instance_count_;
    owner_.decls_.push_back(std::move(decl));
    current_object_ = 0;
    return true;
  }

  MofParser& owner_;
  std::vector<MofToken> tokens_;
  // Index of the next token; it stays on the final kEnd once it gets there.
  std::size_t pos_ = 0;
  std::string file_;
  std::filesystem::path directory_;
  std::string namespace_;
  LONG class_flags_;
  LONG instance_flags_;
  // Number of the object being read, for error reports; 0 between objects.
  LONG current_object_ = 0;
  static constexpr int kMaxEmbedding = 16;
  // Embedded instances now open. It is lowered again before a failure is returned.
  int embedding_ = 0;
};

bool MofParser::ParseText(std::string_view bytes, const std::string& name,
                          const std::filesystem::path& directory, const std::string& nameSpace,
                          LONG classFlags, LONG instanceFlags, int include_line,
                          const std::string& includer) {
  auto fail = [&](HRESULT hr, int line, std::string message, const std::string& file) {
    failure_.phase = kMofPhaseParsing;
    failure_.hr = hr;
    failure_.file = file;
    failure_.firstLine = failure_.lastLine = line;
    failure_.objectNum = 0;
    failure_.message = std::move(message);
    return false;
  };
  std::string text;
  std::string reason;
  if (!DecodeMofText(bytes, text, &reason)) {
    return include_line > 0 ? fail(kMofInvalidFile, include_line, name + ": " + reason, includer)
                            : fail(kMofInvalidFile, 0, reason, name);
  }
  std::vector<MofToken> tokens;
  MofLexError lex_error;
  // The raw byte count is charged to the budget, not the size after decoding. The budget belongs
  // to the MofParser, so includes use up the same allowance.
  if (!budget_.Tokenize(name, bytes.size(), text, tokens, lex_error)) {
    if (!lex_error.beyondBound) {
      // A syntax error has a line in the file itself and is reported there, even for an include.
      // An exceeded limit is blamed on the include that went past it.
      return fail(kMofSyntaxError, lex_error.line, lex_error.reason, name);
    }
    return include_line > 0 ? fail(kMofIncludeFailed, include_line,
                                   name + ": " + lex_error.reason, includer)
                            : fail(kMofInvalidFile, 0, lex_error.reason, name);
  }
  // Recorded before parsing, so an including file comes ahead of its includes and the outermost
  // file is first.
  files_.push_back(name);
  active_.insert(name);
  ++depth_;
  FileParser parser(*this, std::move(tokens), name, directory, nameSpace, classFlags,
                    instanceFlags);
  const bool ok = parser.Run();
  --depth_;
  // Undone whether or not the parse succeeded, so the same file can be included again later.
  active_.erase(name);
  return ok;
}

// Reads through the path as given but names the file by its resolved path, so relative includes
// are looked up beside the resolved file.
bool MofParser::ParseFile(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::weakly_canonical(path, ec);
  if (ec) {
    canonical = std::filesystem::absolute(path, ec);
  }
  std::string bytes;
  const MofFileError read = ReadMofFile(path, bytes);
  if (read != MofFileError::kNone) {
    // A file that cannot be read counts as a bad argument, not as a parse error, since no text has
    // been seen.
    failure_.phase = kMofPhaseArguments;
    failure_.hr = kWbemInvalidParameter;
    failure_.file = path.string();
    failure_.message = read == MofFileError::kOpen         ? "cannot open the file"
                       : read == MofFileError::kNotRegular ? "not a regular file"
                       : read == MofFileError::kTooLarge   ? "the file is too large"
                                                           : "cannot read the file";
    return false;
  }
  return ParseBuffer(bytes, canonical.string());
}

bool MofParser::ParseBuffer(std::string_view bytes, const std::string& name) {
  std::string nameSpace;
  std::string reason;
  // There is no current namespace yet, so the default has to be complete: it must begin with root
  // or with a backslash or slash.
  if (!ResolveNamespace("", options_.defaultNamespace, nameSpace, &reason)) {
    failure_.phase = kMofPhaseArguments;
    failure_.hr = kWbemInvalidNamespace;
    failure_.file = name;
    failure_.message = "default namespace: " + reason;
    return false;
  }
  std::error_code ec;
  std::filesystem::path directory = std::filesystem::path(name).parent_path();
  // A plain name has no folder, so relative includes start from the current directory.
  if (directory.empty()) {
    directory = std::filesystem::current_path(ec);
  }
  return ParseText(bytes, name, directory, nameSpace, options_.classFlags, options_.instanceFlags,
                   0, {});
}

}  // namespace platform::wmi::lang::detail
