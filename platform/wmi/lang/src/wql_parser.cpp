// WQL reader: a token scanner and a recursive-descent parser into the query tree.
#include <utility>

#include "platform/wmi/lang/object_path.h"
#include "platform/wmi/lang/wql.h"
#include "text_util.h"

namespace platform::wmi::lang {

namespace {

using detail::IsBlank;
using detail::IsDigit;
using detail::IsNameChar;
using detail::IsNameStart;

// Turns the text of a WQL query into a Query tree and writes conditions back as text. The parser
// keeps one token of lookahead: each accepted token is replaced by the lexer's next one, and the
// grammar methods choose their way by that token. A failing step records position and reason and
// returns false, which its callers pass straight up, so the first error is the one reported. Text
// from ConditionToText has every AND and OR in parentheses, so the grouping of the tree stays
// visible.
enum class Tok { kName, kString, kNumber, kOp, kLParen, kRParen, kComma, kStar, kBraced, kEnd };

// The lexer overwrites the whole token on each step, so a parser method that needs a name or
// position after Advance has to copy it first.
struct Token {
  Tok kind = Tok::kEnd;
  std::string text;  // name, operator, decoded string, number text, braced path
  // Set for kNumber only, with its sign: -5 is one token, and the grammar has no unary minus.
  Value number;
  // Byte offset of the first character; for a string or a braced path that is the opening quote or
  // brace.
  std::size_t position = 0;
};

// Views the caller's text without copying it, so that text has to outlive the lexer.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {}

  // Skips blanks and picks the kind by the first character. At the end of the text it yields kEnd,
  // again on every later call, so running out of input is a token for the parser to judge and not
  // a failure here.
  bool Next(Token& token, ParseError* error) {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) {
      ++pos_;
    }
    token = Token{};
    token.position = pos_;
    if (pos_ >= text_.size()) {
      token.kind = Tok::kEnd;
      return true;
    }
    const char c = text_[pos_];
    if (IsNameStart(c)) {
      const std::size_t start = pos_;
      while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
        ++pos_;
      }
      token.kind = Tok::kName;
      token.text = std::string(text_.substr(start, pos_ - start));
      return true;
    }
    // A sign or a point starts a number only when a digit or point follows: -5 and .5 go to
    // ReadNumber, a lone - ends as an unexpected character.
    if (IsDigit(c) || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < text_.size() &&
                       (IsDigit(text_[pos_ + 1]) || text_[pos_ + 1] == '.'))) {
      return ReadNumber(token, error);
    }
    if (c == '\'' || c == '"') {
      return ReadString(token, error);
    }
    if (c == '{') {
      return ReadBraced(token, error);
    }
    ++pos_;
    switch (c) {
      case '(':
        token.kind = Tok::kLParen;
        return true;
      case ')':
        token.kind = Tok::kRParen;
        return true;
      case ',':
        token.kind = Tok::kComma;
        return true;
      case '*':
        token.kind = Tok::kStar;
        return true;
      case '=':
        token.kind = Tok::kOp;
        token.text = "=";
        return true;
      case '<':
        token.kind = Tok::kOp;
        token.text = "<";
        if (pos_ < text_.size() && (text_[pos_] == '=' || text_[pos_] == '>')) {
          token.text.push_back(text_[pos_++]);
        }
        return true;
      case '>':
        token.kind = Tok::kOp;
        token.text = ">";
        if (pos_ < text_.size() && text_[pos_] == '=') {
          token.text.push_back(text_[pos_++]);
        }
        return true;
      case '!':
        if (pos_ < text_.size() && text_[pos_] == '=') {
          ++pos_;
          token.kind = Tok::kOp;
          token.text = "!=";
          return true;
        }
        break;
      default:
        break;
    }
    // The switch runs with the character already consumed; stepping back makes the error point at
    // it, also for a ! without its =.
    --pos_;
    return Fail(error, pos_, std::string("unexpected character '") + c + "'");
  }

 private:
  static bool Fail(ParseError* error, std::size_t position, std::string reason) {
    if (error != nullptr) {
      error->position = position;
      error->reason = std::move(reason);
    }
    return false;
  }

  // Collects everything that could belong to a number, letters included, and leaves the verdict to
  // ParseNumber. So 12abc is one invalid number and not 12 followed by the name abc.
  bool ReadNumber(Token& token, ParseError* error) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') {
      ++pos_;
    }
    const bool hex = pos_ + 1 < text_.size() && text_[pos_] == '0' &&
                     (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X');
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      // A sign continues a decimal number right after its e, so 1e+5 is one token. In hex, e is a
      // digit: 0x1e+5 ends after 0x1e. Looking back one character stays within the number, because
      // the first character this loop sees is a digit or a point.
      const bool exponent_sign =
          !hex && (ch == '+' || ch == '-') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (!IsNameChar(ch) && ch != '.' && !exponent_sign) {
        break;
      }
      ++pos_;
    }
    token.text = std::string(text_.substr(start, pos_ - start));
    auto number = detail::ParseNumber(token.text);
    if (!number) {
      return Fail(error, start, "invalid number '" + token.text + "'");
    }
    token.kind = Tok::kNumber;
    token.number = std::move(*number);
    return true;
  }

  // Only the kind of quote that opened the string closes it. A backslash is dropped before a quote
  // or another backslash and kept before anything else, so 'a\'b' gives a'b while 'a\b' keeps its
  // backslash.
  bool ReadString(Token& token, ParseError* error) {
    const std::size_t start = pos_;
    const char quote = text_[pos_++];
    std::string text;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size() &&
          (text_[pos_ + 1] == '\\' || text_[pos_ + 1] == '"' || text_[pos_ + 1] == '\'')) {
        ++pos_;
      }
      text.push_back(text_[pos_++]);
    }
    if (pos_ >= text_.size()) {
      return Fail(error, start, "unterminated string");
    }
    ++pos_;
    token.kind = Tok::kString;
    token.text = std::move(text);
    return true;
  }

  // {path}: the text up to the matching '}', quoted parts of the path skipped whole.
  bool ReadBraced(Token& token, ParseError* error) {
    const std::size_t start = pos_++;
    std::string text;
    char quote = 0;  // the quote of the key value being read, 0 outside one
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (quote != 0) {
        // An escaped pair is copied unchanged, so an escaped quote does not end the key value. The
        // backslash stays in the text because ParseObjectPath reads it next, and offsets in its
        // errors have to match the query.
        if (c == '\\' && pos_ + 1 < text_.size()) {
          text.push_back(c);
          text.push_back(text_[pos_ + 1]);
          pos_ += 2;
          continue;
        }
        if (c == quote) {
          quote = 0;
        }
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '}') {
        ++pos_;
        token.kind = Tok::kBraced;
        token.text = std::move(text);
        return true;
      }
      text.push_back(c);
      ++pos_;
    }
    return Fail(error, start, "expected '}' after the object path");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// On entry to a parse method token_ is the first token of its construct; on success it is the
// first one after it. After a failure neither token_ nor depth_ is restored, so a parser is good
// for one query.
class Parser {
 public:
  Parser(std::string_view text, ParseError* error) : lexer_(text), error_(error) {}

  // Each form is built in a local and moved into out at the end, so a failed parse leaves the
  // caller's query as it was.
  bool Parse(Query& out) {
    if (!Advance()) {
      return false;
    }
    if (IsKeyword("SELECT")) {
      SelectQuery select;
      if (!ParseSelect(select)) {
        return false;
      }
      out = std::move(select);
      return true;
    }
    if (IsKeyword("ASSOCIATORS") || IsKeyword("REFERENCES")) {
      AssociationQuery assoc;
      if (!ParseAssociation(assoc)) {
        return false;
      }
      out = std::move(assoc);
      return true;
    }
    return Fail("expected SELECT, ASSOCIATORS OF or REFERENCES OF");
  }

 private:
  bool Advance() { return lexer_.Next(token_, error_); }

  bool Fail(std::string reason) { return FailAt(token_.position, std::move(reason)); }
  bool FailAt(std::size_t position, std::string reason) {
    if (error_ != nullptr) {
      error_->position = position;
      error_->reason = std::move(reason);
    }
    return false;
  }

  // Keywords arrive as ordinary names; the check of the kind keeps a quoted 'AND' from being taken
  // for the keyword.
  bool IsKeyword(std::string_view word) const {
    return token_.kind == Tok::kName && NameEquals(token_.text, word);
  }
  bool ExpectKeyword(std::string_view word) {
    if (!IsKeyword(word)) {
      return Fail("expected " + std::string(word));
    }
    return Advance();
  }
  bool AtEnd() {
    if (token_.kind != Tok::kEnd) {
      return Fail("unexpected text after the end of the query");
    }
    return true;
  }
  // Words that cannot name a property or class where this is asked. SELECT FROM X therefore fails
  // at FROM instead of taking it as a property.
  static bool IsReserved(std::string_view word) {
    static constexpr std::string_view kReserved[] = {"SELECT", "FROM", "WHERE", "AND",  "OR",
                                                     "NOT",    "IS",   "NULL",  "LIKE", "ISA"};
    for (std::string_view reserved : kReserved) {
      if (NameEquals(word, reserved)) {
        return true;
      }
    }
    return false;
  }

  // A star leaves properties empty, while a list holds at least one name. Names and positions are
  // appended together, so equal indexes belong to the same property.
  bool ParseSelect(SelectQuery& out) {
    if (!Advance()) {
      return false;
    }
    if (token_.kind == Tok::kStar) {
      if (!Advance()) {
        return false;
      }
    } else {
      for (;;) {
        if (token_.kind != Tok::kName || IsReserved(token_.text)) {
          return Fail("expected a property name or '*'");
        }
        out.properties.push_back(token_.text);
        out.propertyPositions.push_back(token_.position);
        if (!Advance()) {
          return false;
        }
        if (token_.kind != Tok::kComma) {
          break;
        }
        // After a comma the loop demands another name, so SELECT A, FROM X is an error.
        if (!Advance()) {
          return false;
        }
      }
    }
    if (!ExpectKeyword("FROM")) {
      return false;
    }
    if (token_.kind != Tok::kName || IsReserved(token_.text)) {
      return Fail("expected a class name after FROM");
    }
    out.className = token_.text;
    out.classPosition = token_.position;
    if (!Advance()) {
      return false;
    }
    if (IsKeyword("WHERE")) {
      if (!Advance()) {
        return false;
      }
      Condition condition;
      if (!ParseOr(condition)) {
        return false;
      }
      out.where = std::move(condition);
    }
    return AtEnd();
  }

  // OR binds loosest: each side is a whole AND chain, so A = 1 OR B = 2 AND C = 3 becomes OR(A,
  // AND(B, C)). Repeated operators group to the left.
  bool ParseOr(Condition& out) {
    if (!ParseAnd(out)) {
      return false;
    }
    while (IsKeyword("OR")) {
      if (!Advance()) {
        return false;
      }
      Condition right;
      if (!ParseAnd(right)) {
        return false;
      }
      out = Combine(Condition::Kind::kOr, std::move(out), std::move(right));
    }
    return true;
  }

  // Operands come from ParseNot, so NOT A = 1 AND B = 2 negates the first comparison only.
  bool ParseAnd(Condition& out) {
    if (!ParseNot(out)) {
      return false;
    }
    while (IsKeyword("AND")) {
      if (!Advance()) {
        return false;
      }
      Condition right;
      if (!ParseNot(right)) {
        return false;
      }
      out = Combine(Condition::Kind::kAnd, std::move(out), std::move(right));
    }
    return true;
  }

  // The position has to be read from left before left is moved into the operands.
  static Condition Combine(Condition::Kind kind, Condition left, Condition right) {
    Condition combined;
    combined.kind = kind;
    combined.position = left.position;
    combined.operands.push_back(std::move(left));
    combined.operands.push_back(std::move(right));
    return combined;
  }

  // Bounds on the tree keep a hostile query from exhausting the stack of the evaluator.
  static constexpr int kMaxDepth = 128;
  // Counts calls of ParseNot over the whole query, not nesting: NOT A = 1 uses two, and so does (A
  // = 1).
  static constexpr int kMaxTerms = 4096;

  bool ParseNot(Condition& out) {
    if (++terms_ > kMaxTerms) {
      return Fail("the condition has too many terms");
    }
    if (IsKeyword("NOT")) {
      const std::size_t position = token_.position;
      if (!Advance()) {
        return false;
      }
      Condition inner;
      if (!ParseNot(inner)) {
        return false;
      }
      out = Condition{};
      out.kind = Condition::Kind::kNot;
      out.position = position;
      out.operands.push_back(std::move(inner));
      return true;
    }
    return ParsePrimary(out);
  }

  bool IsLiteralToken() const {
    return token_.kind == Tok::kString || token_.kind == Tok::kNumber || IsKeyword("TRUE") ||
           IsKeyword("FALSE") || IsKeyword("NULL");
  }

  // Value and position are taken before Advance, which overwrites token_.
  bool TakeLiteral(Value& out, std::size_t& position) {
    position = token_.position;
    if (token_.kind == Tok::kString) {
      out = Value::String(token_.text);
    } else if (token_.kind == Tok::kNumber) {
      out = token_.number;
    } else if (IsKeyword("TRUE")) {
      out = Value::Boolean(true);
    } else if (IsKeyword("FALSE")) {
      out = Value::Boolean(false);
    } else if (IsKeyword("NULL")) {
      out = Value::Null();
    } else {
      return Fail("expected a literal");
    }
    return Advance();
  }

  bool TakeOperator(CompareOp& op) {
    if (IsKeyword("LIKE")) {
      op = CompareOp::kLike;
      return Advance();
    }
    if (token_.kind != Tok::kOp) {
      return Fail("expected a comparison operator");
    }
    const std::string& t = token_.text;
    if (t == "=") {
      op = CompareOp::kEqual;
    } else if (t == "<>" || t == "!=") {
      op = CompareOp::kNotEqual;
    } else if (t == "<") {
      op = CompareOp::kLess;
    } else if (t == ">") {
      op = CompareOp::kGreater;
    } else if (t == "<=") {
      op = CompareOp::kLessEqual;
    } else {
      // The lexer makes kOp tokens only for =, <>, !=, <, >, <= and >=, so >= is what remains. An
      // operator added there needs a branch here.
      op = CompareOp::kGreaterEqual;
    }
    return Advance();
  }

  // For a literal on the left: 5 < Size is stored as Size > 5, so the tree has the property first.
  // Equality reads the same both ways.
  static CompareOp Swapped(CompareOp op) {
    switch (op) {
      case CompareOp::kLess:
        return CompareOp::kGreater;
      case CompareOp::kGreater:
        return CompareOp::kLess;
      case CompareOp::kLessEqual:
        return CompareOp::kGreaterEqual;
      case CompareOp::kGreaterEqual:
        return CompareOp::kLessEqual;
      default:
        return op;
    }
  }

  // Common end of both operand orders; op is already the one for the property on the left. A
  // comparison with NULL becomes the same kind as IS NULL or IS NOT NULL, so A <> NULL gives
  // kIsNotNull. Order operators and LIKE have no meaning with NULL and fail at the operator.
  bool FinishCompare(Condition& out, CompareOp op, Value literal, std::size_t op_position) {
    if (literal.IsNull()) {
      if (op == CompareOp::kEqual) {
        out.kind = Condition::Kind::kIsNull;
        return true;
      }
      if (op == CompareOp::kNotEqual) {
        out.kind = Condition::Kind::kIsNotNull;
        return true;
      }
      return FailAt(op_position, "NULL can only be compared with = or <>");
    }
    if (op == CompareOp::kLike && literal.kind() != Value::Kind::kString) {
      return FailAt(out.literalPosition, "LIKE needs a string pattern");
    }
    out.kind = Condition::Kind::kCompare;
    out.op = op;
    out.literal = std::move(literal);
    return true;
  }

  // Reads a group in parentheses, a literal compared with a property, or a property followed by
  // IS, ISA or an operator and a literal. A group leaves no node of its own: its condition goes
  // straight into out.
  bool ParsePrimary(Condition& out) {
    if (token_.kind == Tok::kLParen) {
      const std::size_t open = token_.position;
      if (++depth_ > kMaxDepth) {
        return Fail("parentheses nested too deeply");
      }
      if (!Advance()) {
        return false;
      }
      if (!ParseOr(out)) {
        return false;
      }
      // Lowered once the group is read, so the limit applies to groups open at the same time and
      // not to their total.
      --depth_;
      if (token_.kind != Tok::kRParen) {
        // When the text just ends, the position reported is that of the parenthesis left open, not
        // the end.
        return token_.kind == Tok::kEnd ? FailAt(open, "missing ')'") : Fail("expected ')'");
      }
      return Advance();
    }
    out = Condition{};
    if (IsLiteralToken()) {
      Value literal;
      if (!TakeLiteral(literal, out.literalPosition)) {
        return false;
      }
      const std::size_t op_position = token_.position;
      CompareOp op;
      if (!TakeOperator(op)) {
        return false;
      }
      if (op == CompareOp::kLike) {
        return FailAt(op_position, "LIKE needs the property on its left");
      }
      if (token_.kind != Tok::kName || IsReserved(token_.text)) {
        return Fail("expected a property name");
      }
      out.property = token_.text;
      out.position = token_.position;
      if (!Advance()) {
        return false;
      }
      return FinishCompare(out, Swapped(op), std::move(literal), op_position);
    }
    if (token_.kind != Tok::kName || IsReserved(token_.text)) {
      return token_.kind == Tok::kEnd ? Fail("expected a condition")
                                      : Fail("expected a property name");
    }
    out.property = token_.text;
    out.position = token_.position;
    if (!Advance()) {
      return false;
    }
    if (IsKeyword("IS")) {
      if (!Advance()) {
        return false;
      }
      bool negated = false;
      if (IsKeyword("NOT")) {
        negated = true;
        if (!Advance()) {
          return false;
        }
      }
      if (!IsKeyword("NULL")) {
        return Fail("expected NULL after IS");
      }
      out.kind = negated ? Condition::Kind::kIsNotNull : Condition::Kind::kIsNull;
      return Advance();
    }
    if (IsKeyword("ISA")) {
      if (!Advance()) {
        return false;
      }
      out.literalPosition = token_.position;
      // The class may be quoted or bare; both are stored as a string literal.
      if (token_.kind == Tok::kString || (token_.kind == Tok::kName && !IsReserved(token_.text))) {
        out.kind = Condition::Kind::kIsA;
        out.literal = Value::String(token_.text);
        return Advance();
      }
      return Fail("expected a class name after ISA");
    }
    const std::size_t op_position = token_.position;
    CompareOp op;
    if (!TakeOperator(op)) {
      return false;
    }
    // Gives A = B a message of its own. TRUE, FALSE and NULL are names to the lexer too, so they
    // have to be let through.
    if (token_.kind == Tok::kName && !IsLiteralToken()) {
      return Fail("a property can only be compared with a literal");
    }
    Value literal;
    if (!TakeLiteral(literal, out.literalPosition)) {
      return false;
    }
    return FinishCompare(out, op, std::move(literal), op_position);
  }

  // After the path come optional WHERE keywords, separated by blanks alone and in any order. AtEnd
  // is not called, because the loop stops successfully only at kEnd.
  bool ParseAssociation(AssociationQuery& out) {
    out.references = IsKeyword("REFERENCES");
    if (!Advance()) {
      return false;
    }
    if (!ExpectKeyword("OF")) {
      return false;
    }
    if (token_.kind != Tok::kBraced) {
      return Fail("expected '{' and an object path after OF");
    }
    out.sourceText = token_.text;
    out.sourcePosition = token_.position;
    ParseError path_error;
    if (!ParseObjectPath(out.sourceText, out.source, &path_error)) {
      // The path error counts from the character after the brace: offset 3 in a path whose brace
      // stands at 15 is reported at 15 + 1 + 3 = 19.
      return FailAt(out.sourcePosition + 1 + path_error.position,
                    "invalid object path: " + path_error.reason);
    }
    if (out.source.className.empty()) {
      return FailAt(out.sourcePosition, "the object path names no class or instance");
    }
    if (!Advance()) {
      return false;
    }
    if (token_.kind == Tok::kEnd) {
      return true;
    }
    if (!ExpectKeyword("WHERE")) {
      return false;
    }
    bool any = false;
    while (token_.kind != Tok::kEnd) {
      if (token_.kind != Tok::kName) {
        return Fail("expected an ASSOCIATORS OF or REFERENCES OF keyword");
      }
      const std::string word = token_.text;
      const std::size_t word_position = token_.position;
      // A known keyword sets exactly one of the two: flag if it stands alone, target if = and a
      // name follow.
      bool* flag = nullptr;
      std::string* target = nullptr;
      if (NameEquals(word, "ClassDefsOnly")) {
        flag = &out.classDefsOnly;
      } else if (NameEquals(word, "SchemaOnly")) {
        flag = &out.schemaOnly;
      } else if (NameEquals(word, "KeysOnly")) {
        flag = &out.keysOnly;
      } else if (NameEquals(word, "ResultClass")) {
        target = &out.resultClass;
      } else if (NameEquals(word, "Role")) {
        target = &out.role;
      } else if (NameEquals(word, "RequiredQualifier")) {
        target = &out.requiredQualifier;
      } else if (!out.references && NameEquals(word, "AssocClass")) {
        // This and the next two keywords exist for ASSOCIATORS OF only; after REFERENCES OF they
        // end as unknown.
        target = &out.assocClass;
      } else if (!out.references && NameEquals(word, "ResultRole")) {
        target = &out.resultRole;
      } else if (!out.references && NameEquals(word, "RequiredAssocQualifier")) {
        target = &out.requiredAssocQualifier;
      } else {
        return Fail("unknown keyword '" + word + "'");
      }
      if (!Advance()) {
        return false;
      }
      if (flag != nullptr) {
        *flag = true;
      } else {
        if (token_.kind != Tok::kOp || token_.text != "=") {
          return Fail("expected '=' after " + word);
        }
        if (!Advance()) {
          return false;
        }
        if (token_.kind != Tok::kName && token_.kind != Tok::kString) {
          return Fail("expected a name after " + word + " =");
        }
        // Empty means not given yet, which holds because an empty name is refused below. A
        // repeated flag is accepted.
        if (!target->empty()) {
          return FailAt(word_position, word + " given twice");
        }
        *target = token_.text;
        if (target->empty()) {
          return Fail("expected a name after " + word + " =");
        }
        if (!Advance()) {
          return false;
        }
      }
      any = true;
    }
    if (!any) {
      return Fail("expected a keyword after WHERE");
    }
    if (out.classDefsOnly && out.schemaOnly) {
      return FailAt(out.sourcePosition, "ClassDefsOnly and SchemaOnly exclude each other");
    }
    return true;
  }

  Lexer lexer_;
  ParseError* error_;
  Token token_;
  int depth_ = 0;
  int terms_ = 0;
};

std::string OpText(CompareOp op) {
  switch (op) {
    case CompareOp::kEqual:
      return "=";
    case CompareOp::kNotEqual:
      return "<>";
    case CompareOp::kLess:
      return "<";
    case CompareOp::kGreater:
      return ">";
    case CompareOp::kLessEqual:
      return "<=";
    case CompareOp::kGreaterEqual:
      return ">=";
    case CompareOp::kLike:
      return "LIKE";
  }
  return "?";
}

// The reverse of ReadString for strings: a"b is written as "a\"b".
std::string LiteralText(const Value& v) {
  if (v.kind() == Value::Kind::kString) {
    std::string text = "\"";
    for (char c : v.AsString()) {
      if (c == '"' || c == '\\') {
        text.push_back('\\');
      }
      text.push_back(c);
    }
    text.push_back('"');
    return text;
  }
  return ValueToText(v);
}

}  // namespace

bool ParseQuery(std::string_view text, Query& out, ParseError* error) {
  Parser parser(text, error);
  return parser.Parse(out);
}

// NOT adds no parentheses, since an AND or OR below it brings its own. A = NULL comes back as A IS
// NULL, because the tree keeps only the kind.
std::string ConditionToText(const Condition& c) {
  switch (c.kind) {
    case Condition::Kind::kAnd:
      return "(" + ConditionToText(c.operands[0]) + " AND " + ConditionToText(c.operands[1]) + ")";
    case Condition::Kind::kOr:
      return "(" + ConditionToText(c.operands[0]) + " OR " + ConditionToText(c.operands[1]) + ")";
    case Condition::Kind::kNot:
      return "NOT " + ConditionToText(c.operands[0]);
    case Condition::Kind::kIsNull:
      return c.property + " IS NULL";
    case Condition::Kind::kIsNotNull:
      return c.property + " IS NOT NULL";
    case Condition::Kind::kIsA:
      return c.property + " ISA " + LiteralText(c.literal);
    case Condition::Kind::kCompare:
      return c.property + " " + OpText(c.op) + " " + LiteralText(c.literal);
  }
  return {};
}

}  // namespace platform::wmi::lang
