// Object path parsing and the WQL subset the system sends (SELECT with property lists and
// WHERE conditions, ASSOCIATORS OF / REFERENCES OF, meta_class), until the language library
// takes over behind lang_bridge.h.
#include <cctype>
#include <variant>

#include "lang_bridge.h"

namespace platform::wmi::lang_bridge {
namespace {

// Parses object paths and WQL text, and tests parsed queries against property values. ParsePath
// cuts its text directly, from server and namespace to class and keys. ParseQuery runs a Parser,
// which pulls tokens from Lexer one at a time, keeps the current one in tok_ and builds a tree of
// Condition nodes for the WHERE part of a SELECT. Matches walks that tree with Evaluate, which
// asks the caller's lookup for property values and works with three outcomes: true, false and
// unknown. Paths and queries share the helpers for identifier characters, quoted strings and
// literals.
bool IsIdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// A literal: quoted string (with \ escapes), number, TRUE/FALSE/NULL.
std::optional<Value> LiteralFromWord(std::string_view word) {
  if (NameEquals(word, "TRUE"))
    return Value::Boolean(true);
  if (NameEquals(word, "FALSE"))
    return Value::Boolean(false);
  // A filled optional holding an empty Value is the literal NULL; nullopt means the word is no
  // literal at all.
  if (NameEquals(word, "NULL"))
    return Value();
  // The first type that accepts the word decides its kind, so the order matters: signed comes
  // first, unsigned gets its turn for numbers too large for that, such as 18446744073709551615,
  // and real comes last.
  auto n = CoerceValue(Value::String(std::string(word)), CIM_SINT64);
  if (n)
    return n;
  n = CoerceValue(Value::String(std::string(word)), CIM_UINT64);
  if (n)
    return n;
  n = CoerceValue(Value::String(std::string(word)), CIM_REAL64);
  if (n)
    return n;
  return std::nullopt;
}

// Reads a quoted string at text[*pos] (which is the quote); false when unterminated.
bool ReadQuoted(std::string_view text, std::size_t* pos, std::string* out) {
  // The quote that opens the string must also close it, so the other kind may stand inside without
  // an escape: "it's" is read as it's.
  char quote = text[*pos];
  std::size_t i = *pos + 1;
  out->clear();
  while (i < text.size()) {
    char c = text[i];
    // The backslash is dropped and the next character taken as it stands, even a quote or a second
    // backslash; \n gives the letter n, not a line break. A backslash at the very end of the text
    // has nothing to escape and is kept as a character.
    if (c == '\\' && i + 1 < text.size()) {
      out->push_back(text[i + 1]);
      i += 2;
      continue;
    }
    if (c == quote) {
      *pos = i + 1;
      return true;
    }
    out->push_back(c);
    ++i;
  }
  return false;
}

// Leaves *pos just behind the value, and the caller checks what stands there. A quoted value
// becomes a string even if it looks like a number; a bare one has to be a literal LiteralFromWord
// knows.
std::optional<Value> ReadKeyValue(std::string_view text, std::size_t* pos) {
  if (*pos >= text.size())
    return std::nullopt;
  if (text[*pos] == '"' || text[*pos] == '\'') {
    std::string s;
    if (!ReadQuoted(text, pos, &s))
      return std::nullopt;
    return Value::String(std::move(s));
  }
  std::size_t start = *pos;
  // Only a comma or the end closes a bare value, so a blank inside it is passed on as part of the
  // word.
  while (*pos < text.size() && text[*pos] != ',')
    ++*pos;
  return LiteralFromWord(text.substr(start, *pos - start));
}

// --- WQL ------------------------------------------------------------------------------------

enum class Tok { kEnd, kIdent, kString, kNumber, kOp, kLParen, kRParen, kComma, kStar, kBrace };

// The text is set for identifiers, strings, numbers, operators and brace contents, and empty for
// the rest. Strings come without quotes and escapes, so only kind tells the string 'NULL' from the
// word NULL.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;
};

// Keeps a view and not a copy, so the query text has to outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // False means the text cannot be read as a token. The end of the text is no failure: it gives
  // kEnd, and gives it again on further calls.
  bool Next(Token* t) {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
      ++pos_;
    t->text.clear();
    if (pos_ >= text_.size()) {
      t->kind = Tok::kEnd;
      return true;
    }
    char c = text_[pos_];
    if (c == '"' || c == '\'') {
      t->kind = Tok::kString;
      return ReadQuoted(text_, &pos_, &t->text);
    }
    if (c == '{') {
      // The object path of ASSOCIATORS OF, taken whole (quoted parts may hold braces).
      std::size_t i = pos_ + 1;
      // ReadQuoted moves i behind the closing quote, so the brace in {Foo.Name="x}y"} does not end
      // the path. What it unescapes is thrown away: the token keeps the raw text with its quotes
      // and escapes, as a path needs them.
      while (i < text_.size() && text_[i] != '}') {
        if (text_[i] == '"') {
          std::string skip;
          if (!ReadQuoted(text_, &i, &skip))
            return false;
          continue;
        }
        ++i;
      }
      if (i >= text_.size())
        return false;
      t->kind = Tok::kBrace;
      t->text = std::string(text_.substr(pos_ + 1, i - pos_ - 1));
      pos_ = i + 1;
      return true;
    }
    // A sign or point starts a number only with a digit right after it: -5 and .5 are numbers,
    // while a lone - is unreadable.
    if (std::isdigit(static_cast<unsigned char>(c)) ||
        ((c == '-' || c == '+' || c == '.') && pos_ + 1 < text_.size() &&
         std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))) {
      std::size_t start = pos_++;
      // Letters are taken as well, and a sign only right after e or E, so 1e-5 stays one token.
      // Whether the whole is a number is left to LiteralFromWord. Looking back one character is
      // valid because start was already stepped over.
      while (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '.' ||
              ((text_[pos_] == '-' || text_[pos_] == '+') &&
               (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E')))) {
        ++pos_;
      }
      t->kind = Tok::kNumber;
      t->text = std::string(text_.substr(start, pos_ - start));
      return true;
    }
    // Digits were dealt with above, so an identifier cannot begin with one here.
    if (IsIdentChar(c)) {
      std::size_t start = pos_;
      while (pos_ < text_.size() && IsIdentChar(text_[pos_]))
        ++pos_;
      t->kind = Tok::kIdent;
      t->text = std::string(text_.substr(start, pos_ - start));
      return true;
    }
    ++pos_;
    switch (c) {
      case '(':
        t->kind = Tok::kLParen;
        return true;
      case ')':
        t->kind = Tok::kRParen;
        return true;
      case ',':
        t->kind = Tok::kComma;
        return true;
      case '*':
        t->kind = Tok::kStar;
        return true;
      case '=':
        t->kind = Tok::kOp;
        t->text = "=";
        return true;
      case '<':
      case '>':
      case '!': {
        t->kind = Tok::kOp;
        t->text = std::string(1, c);
        // Joins <=, >=, != and <>. The second character must follow directly; with a blank
        // between, the two become separate tokens.
        if (pos_ < text_.size() && (text_[pos_] == '=' || (c == '<' && text_[pos_] == '>'))) {
          t->text += text_[pos_++];
        }
        // An exclamation mark means something only as part of !=.
        return t->text != "!";
      }
      default:
        return false;
    }
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

struct Operand {
  bool isProperty = false;
  std::string property;
  Value literal;
};

// The kind decides which members count: kAnd and kOr use left and right, kNot only left, the two
// null tests a.property, and kCompare a, b and op. Children are held as const, so a subtree is not
// changed once it is linked in.
struct Condition {
  enum class Kind { kAnd, kOr, kNot, kCompare, kIsNull, kIsNotNull };
  Kind kind = Kind::kCompare;
  std::shared_ptr<const Condition> left, right;
  Operand a, b;
  std::string op;
};

namespace {

// Recursive descent with one token of lookahead. Each grammar method finds in tok_ the first token
// it has to judge and, on success, leaves there the first one it did not use. Advance overwrites
// tok_, so text needed later is copied first.
class Parser {
 public:
  explicit Parser(std::string_view text) : lexer_(text) {}

  std::optional<Query> Parse(std::string* error) {
    if (!Advance())
      return Fail(error, "unreadable token");
    Query q;
    if (Keyword("SELECT")) {
      if (!Advance())
        return Fail(error, "unreadable token");
      // For * the list of properties stays empty, which tells it from a named list, as that has at
      // least one entry.
      if (tok_.kind == Tok::kStar) {
        if (!Advance())
          return Fail(error, "unreadable token");
      } else {
        for (;;) {
          if (tok_.kind != Tok::kIdent)
            return Fail(error, "property name expected");
          q.properties.push_back(tok_.text);
          if (!Advance())
            return Fail(error, "unreadable token");
          if (tok_.kind != Tok::kComma)
            break;
          if (!Advance())
            return Fail(error, "unreadable token");
        }
      }
      // Keyword only looks and Advance moves, so the chain checks FROM, steps on and then checks
      // the class name. An unreadable token after FROM ends up with this message too.
      if (!Keyword("FROM") || !Advance() || tok_.kind != Tok::kIdent) {
        return Fail(error, "FROM class expected");
      }
      q.className = tok_.text;
      q.metaClass = NameEquals(q.className, "meta_class");
      if (!Advance())
        return Fail(error, "unreadable token");
      if (Keyword("WHERE")) {
        if (!Advance())
          return Fail(error, "unreadable token");
        q.where = Expr(error);
        if (!q.where)
          return std::nullopt;
      }
    } else if (Keyword("ASSOCIATORS") || Keyword("REFERENCES")) {
      // The keyword has not been consumed yet, so it can be asked again to choose the kind.
      q.kind = Keyword("ASSOCIATORS") ? Query::Kind::kAssociators : Query::Kind::kReferences;
      if (!Advance() || !Keyword("OF") || !Advance() || tok_.kind != Tok::kBrace) {
        return Fail(error, "OF {path} expected");
      }
      q.sourcePath = tok_.text;
      if (!Advance())
        return Fail(error, "unreadable token");
      if (Keyword("WHERE")) {
        if (!Advance())
          return Fail(error, "unreadable token");
        // Clauses follow one another without AND or commas, in any order, and a repeated one
        // replaces the earlier value. The first token that is no identifier ends the loop and is
        // judged by the end check below.
        while (tok_.kind == Tok::kIdent) {
          std::string name = tok_.text;
          if (!Advance())
            return Fail(error, "unreadable token");
          // This clause takes no value, so it has to be recognised before the = is demanded.
          if (NameEquals(name, "ClassDefsOnly")) {
            q.classDefsOnly = true;
            continue;
          }
          if (tok_.kind != Tok::kOp || tok_.text != "=" || !Advance() ||
              (tok_.kind != Tok::kIdent && tok_.kind != Tok::kString)) {
            return Fail(error, "name = value expected");
          }
          std::string value = tok_.text;
          if (!Advance())
            return Fail(error, "unreadable token");
          if (NameEquals(name, "AssocClass")) {
            q.assocClass = value;
          } else if (NameEquals(name, "ResultClass")) {
            q.resultClass = value;
          } else if (NameEquals(name, "Role")) {
            q.role = value;
          } else if (NameEquals(name, "ResultRole")) {
            q.resultRole = value;
          } else if (NameEquals(name, "RequiredQualifier")) {
            q.requiredQualifier = value;
          } else if (NameEquals(name, "RequiredAssocQualifier")) {
            q.requiredAssocQualifier = value;
          } else {
            return Fail(error, "unknown clause " + name);
          }
        }
      }
    } else {
      return Fail(error, "SELECT, ASSOCIATORS OF or REFERENCES OF expected");
    }
    // In SELECT * FROM Foo Bar the parser is done after Foo; Bar is still in tok_ and is refused
    // here.
    if (tok_.kind != Tok::kEnd)
      return Fail(error, "unexpected text after the query");
    return q;
  }

 private:
  bool Advance() { return lexer_.Next(&tok_); }
  bool Keyword(std::string_view word) const {
    return tok_.kind == Tok::kIdent && NameEquals(tok_.text, word);
  }
  std::nullopt_t Fail(std::string* error, std::string text) {
    // The call that met the problem reports first, so its message is kept over later ones. This
    // relies on ParseQuery emptying the string beforehand.
    if (error->empty())
      *error = std::move(text);
    return std::nullopt;
  }
  std::shared_ptr<const Condition> FailCond(std::string* error, std::string text) {
    if (error->empty())
      *error = std::move(text);
    return nullptr;
  }

  // OR binds weakest, as each operand is a whole Term: x = 1 OR y = 2 AND z = 3 groups the last
  // two together. Chains lean to the left. Null means failure, with the message in error.
  std::shared_ptr<const Condition> Expr(std::string* error) {
    auto left = Term(error);
    while (left && Keyword("OR")) {
      if (!Advance())
        return FailCond(error, "unreadable token");
      auto right = Term(error);
      if (!right)
        return nullptr;
      auto node = std::make_shared<Condition>();
      node->kind = Condition::Kind::kOr;
      node->left = left;
      node->right = right;
      left = node;
    }
    return left;
  }

  // Built like Expr but over Factor, which makes AND bind tighter than OR. A null left skips the
  // loop and is passed up as the failure.
  std::shared_ptr<const Condition> Term(std::string* error) {
    auto left = Factor(error);
    while (left && Keyword("AND")) {
      if (!Advance())
        return FailCond(error, "unreadable token");
      auto right = Factor(error);
      if (!right)
        return nullptr;
      auto node = std::make_shared<Condition>();
      node->kind = Condition::Kind::kAnd;
      node->left = left;
      node->right = right;
      left = node;
    }
    return left;
  }

  std::shared_ptr<const Condition> Factor(std::string* error) {
    // NOT covers just the next Factor, so NOT x = 1 AND y = 2 negates only the first comparison;
    // parentheses extend it.
    if (Keyword("NOT")) {
      if (!Advance())
        return FailCond(error, "unreadable token");
      auto inner = Factor(error);
      if (!inner)
        return nullptr;
      auto node = std::make_shared<Condition>();
      node->kind = Condition::Kind::kNot;
      node->left = inner;
      return node;
    }
    if (tok_.kind == Tok::kLParen) {
      if (!Advance())
        return FailCond(error, "unreadable token");
      // Parentheses start again at the weakest operator. They need no node of their own, since the
      // shape of the tree already holds the grouping.
      auto inner = Expr(error);
      if (!inner)
        return nullptr;
      if (tok_.kind != Tok::kRParen)
        return FailCond(error, "')' expected");
      if (!Advance())
        return FailCond(error, "unreadable token");
      return inner;
    }
    auto node = std::make_shared<Condition>();
    if (!ReadOperand(&node->a, error))
      return nullptr;
    if (Keyword("IS")) {
      // Evaluate looks up a.property for this test, so a literal in front of IS is refused.
      if (!node->a.isProperty)
        return FailCond(error, "IS needs a property");
      if (!Advance())
        return FailCond(error, "unreadable token");
      node->kind = Condition::Kind::kIsNull;
      if (Keyword("NOT")) {
        node->kind = Condition::Kind::kIsNotNull;
        if (!Advance())
          return FailCond(error, "unreadable token");
      }
      if (!Keyword("NULL"))
        return FailCond(error, "NULL expected");
      if (!Advance())
        return FailCond(error, "unreadable token");
      return node;
    }
    if (tok_.kind != Tok::kOp)
      return FailCond(error, "comparison expected");
    // Both spellings of "not equal" are stored as one, so Evaluate has to know only <>.
    node->op = tok_.text == "!=" ? "<>" : tok_.text;
    if (!Advance())
      return FailCond(error, "unreadable token");
    if (!ReadOperand(&node->b, error))
      return nullptr;
    // The property may stand on either side, and 5 < Size keeps that order. Two properties may be
    // compared with each other; two literals may not.
    if (!node->a.isProperty && !node->b.isProperty) {
      return FailCond(error, "a comparison needs a property");
    }
    return node;
  }

  bool ReadOperand(Operand* out, std::string* error) {
    switch (tok_.kind) {
      case Tok::kString:
        out->literal = Value::String(tok_.text);
        break;
      case Tok::kNumber: {
        auto v = LiteralFromWord(tok_.text);
        if (!v) {
          FailCond(error, "bad number " + tok_.text);
          return false;
        }
        out->literal = *v;
        break;
      }
      case Tok::kIdent:
        if (NameEquals(tok_.text, "TRUE") || NameEquals(tok_.text, "FALSE") ||
            NameEquals(tok_.text, "NULL")) {
          // LiteralFromWord answers these three words itself, so the optional is filled and can be
          // dereferenced. A property with such a name can therefore not be written as an operand.
          out->literal = *LiteralFromWord(tok_.text);
        } else {
          out->isProperty = true;
          out->property = tok_.text;
        }
        break;
      default:
        FailCond(error, "operand expected");
        return false;
    }
    if (!Advance()) {
      FailCond(error, "unreadable token");
      return false;
    }
    return true;
  }

  Lexer lexer_;
  Token tok_;
};

// 1 true, 0 false, -1 unknown.
int Evaluate(const Condition& c, const PropertyLookup& lookup) {
  switch (c.kind) {
    case Condition::Kind::kAnd: {
      // One false side settles AND even when the other is unknown, and a false left side saves the
      // lookups of the right. True with unknown stays unknown.
      int a = Evaluate(*c.left, lookup);
      if (a == 0)
        return 0;
      int b = Evaluate(*c.right, lookup);
      if (b == 0)
        return 0;
      return (a == 1 && b == 1) ? 1 : -1;
    }
    case Condition::Kind::kOr: {
      // The mirror of AND: one true side is enough, and false with unknown stays unknown.
      int a = Evaluate(*c.left, lookup);
      if (a == 1)
        return 1;
      int b = Evaluate(*c.right, lookup);
      if (b == 1)
        return 1;
      return (a == 0 && b == 0) ? 0 : -1;
    }
    case Condition::Kind::kNot: {
      int a = Evaluate(*c.left, lookup);
      // Swaps 1 and 0 but keeps unknown, so putting NOT before a comparison with a missing
      // property does not make it match.
      return a < 0 ? -1 : 1 - a;
    }
    case Condition::Kind::kIsNull:
    case Condition::Kind::kIsNotNull: {
      auto v = lookup(c.a.property);
      // A property the lookup does not give counts as null, so this test has a definite answer and
      // is never unknown.
      bool is_null = !v || v->IsNull();
      return (c.kind == Condition::Kind::kIsNull) == is_null ? 1 : 0;
    }
    case Condition::Kind::kCompare: {
      auto value_of = [&](const Operand& o) -> std::optional<Value> {
        if (!o.isProperty)
          return o.literal;
        return lookup(o.property);
      };
      auto a = value_of(c.a);
      auto b = value_of(c.b);
      // A missing property makes the comparison unknown whatever the operator, <> included.
      if (!a || !b)
        return -1;
      auto cmp = CompareValues(*a, *b);
      if (!cmp) {
        // When no order was found and one side is null, the result is unknown rather than
        // different, so such a row does not pass <> either.
        if (a->IsNull() || b->IsNull())
          return -1;
        // Values of kinds that cannot be ordered are simply different.
        if (c.op == "<>")
          return 1;
        return 0;
      }
      // The sign of *cmp places a against b, and the bool turns into 1 or 0. Unknown has already
      // been returned above.
      if (c.op == "=")
        return *cmp == 0;
      if (c.op == "<>")
        return *cmp != 0;
      if (c.op == "<")
        return *cmp < 0;
      if (c.op == ">")
        return *cmp > 0;
      if (c.op == "<=")
        return *cmp <= 0;
      if (c.op == ">=")
        return *cmp >= 0;
      return -1;
    }
  }
  return -1;
}

}  // namespace

// Server, namespace and keys are optional, and text that does not fit gives nullopt. With a server
// but no colon, the rest names a namespace alone and className stays empty.
std::optional<ObjectPath> ParsePath(std::string_view text) {
  ObjectPath path;
  std::string_view rest = text;
  if (rest.size() >= 2 && (rest.substr(0, 2) == "\\\\" || rest.substr(0, 2) == "//")) {
    rest.remove_prefix(2);
    std::size_t end = rest.find_first_of("\\/");
    // The server name must not be empty and a slash has to follow it, so a bare \\host is refused.
    if (end == std::string_view::npos || end == 0)
      return std::nullopt;
    path.server = std::string(rest.substr(0, end));
    rest.remove_prefix(end + 1);
    std::size_t colon = rest.find(':');
    std::string_view ns = colon == std::string_view::npos ? rest : rest.substr(0, colon);
    auto parsed = NamespaceName::Parse(ns);
    if (!parsed)
      return std::nullopt;
    path.nameSpace = parsed->text;
    if (colon == std::string_view::npos)
      return path;
    rest.remove_prefix(colon + 1);
  } else {
    // A namespace prefix stands before the first ':' that comes before any key part.
    std::size_t colon = rest.find(':');
    // A colon behind the first . or = belongs to a key value: in Foo.Name="C:" the point comes
    // first, so no namespace is cut off.
    std::size_t keys = rest.find_first_of(".=");
    if (colon != std::string_view::npos && (keys == std::string_view::npos || colon < keys)) {
      auto parsed = NamespaceName::Parse(rest.substr(0, colon));
      if (!parsed)
        return std::nullopt;
      path.nameSpace = parsed->text;
      rest.remove_prefix(colon + 1);
    }
  }
  std::size_t i = 0;
  while (i < rest.size() && IsIdentChar(rest[i]))
    ++i;
  if (i == 0)
    return std::nullopt;
  path.className = std::string(rest.substr(0, i));
  if (i == rest.size())
    return path;
  if (rest[i] == '=') {
    ++i;
    // The @ marks a singleton only as the last character. It is tested before ReadKeyValue, to
    // which a bare @ is no literal.
    if (i < rest.size() && rest[i] == '@' && i + 1 == rest.size()) {
      path.singleton = true;
      return path;
    }
    auto v = ReadKeyValue(rest, &i);
    // The form without a key name takes a single value: Foo=1,2 stops at the comma and is refused.
    if (!v || i != rest.size())
      return std::nullopt;
    // The path does not say which key is meant, so the value is stored under an empty name.
    path.keys.push_back({"", std::move(*v)});
    return path;
  }
  if (rest[i] != '.')
    return std::nullopt;
  ++i;
  // Each turn reads one name=value pair, then either ends with the text or needs a comma. After a
  // trailing comma the next turn finds no name and fails.
  for (;;) {
    std::size_t start = i;
    while (i < rest.size() && IsIdentChar(rest[i]))
      ++i;
    if (i == start || i >= rest.size() || rest[i] != '=')
      return std::nullopt;
    std::string name(rest.substr(start, i - start));
    ++i;
    auto v = ReadKeyValue(rest, &i);
    if (!v)
      return std::nullopt;
    path.keys.push_back({std::move(name), std::move(*v)});
    if (i == rest.size())
      return path;
    if (rest[i] != ',')
      return std::nullopt;
    ++i;
  }
}

std::optional<Query> ParseQuery(std::string_view text, std::string* error) {
  error->clear();
  Parser parser(text);
  return parser.Parse(error);
}

bool Matches(const Query& query, const PropertyLookup& lookup) {
  if (!query.where)
    return true;
  // Only a definite true matches; unknown is treated like false, but not before the whole tree has
  // been worked out, so NOT and OR still see the difference.
  return Evaluate(*query.where, lookup) == 1;
}

}  // namespace platform::wmi::lang_bridge
