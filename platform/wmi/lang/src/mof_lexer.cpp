// MOF text decoding and token scanning.
#include "mof_lexer.h"

#include <cstdint>

#include "platform/codepage.h"
#include "text_util.h"

namespace platform::wmi::lang {

// The scanner uses the compiler's own text helpers.
using namespace detail;

// Turns the raw bytes of a MOF file into UTF-8 text, and that text into tokens. DecodeMofText
// picks the encoding from a byte order mark or, without one, from whether the bytes are valid
// UTF-8; it has to run first because the scanner expects UTF-8. TokenizeMof sends one MofScanner
// over the text in a single forward pass, whose helpers share the position, the line number and
// one error record. A successful scan ends with a kEnd token, which the parser needs in order to
// stop.
bool DecodeMofText(std::string_view bytes, std::string& text, std::string* reason) {
  text.clear();
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const bool le = bytes.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE;
  const bool be = bytes.size() >= 2 && byte(0) == 0xFE && byte(1) == 0xFF;
  if (le || be) {
    if (bytes.size() % 2 != 0) {
      if (reason != nullptr) {
        *reason = "UTF-16 file with an odd number of bytes";
      }
      return false;
    }
    std::u16string units;
    units.reserve(bytes.size() / 2);
    // Starts behind the two mark bytes. The bytes 41 00 give U+0041 in little-endian order, and 00
    // 41 gives the same in big-endian order.
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
      const char16_t unit = le ? static_cast<char16_t>(byte(i) | (byte(i + 1) << 8))
                               : static_cast<char16_t>((byte(i) << 8) | byte(i + 1));
      units.push_back(unit);
    }
    // Surrogate pairs join; a lone surrogate becomes U+FFFD.
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t cp = units[i];
      if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        // The extra step of `i` passes over the second half.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
        ++i;
      }
      AppendUtf8(text, cp);
    }
    return true;
  }
  std::string_view body = bytes;
  if (body.size() >= 3 && byte(0) == 0xEF && byte(1) == 0xBB && byte(2) == 0xBF) {
    body.remove_prefix(3);
  }
  if (platform::IsValidUtf8(body)) {
    text.assign(body);
    return true;
  }
  // Bytes that are not valid UTF-8 are read one by one as the code points of the same value, so E9
  // becomes U+00E9. This branch cannot fail.
  for (char c : body) {
    AppendUtf8(text, static_cast<unsigned char>(c));
  }
  return true;
}

namespace {

// Scans one text once. The text and both outputs are held by view or reference, so they must
// outlive the scanner.
class MofScanner {
 public:
  MofScanner(std::string_view text, std::vector<MofToken>& out, MofLexError& error,
             std::size_t max_tokens)
      : text_(text), out_(out), error_(error), max_tokens_(max_tokens) {}

  bool Run() {
    for (;;) {
      if (!SkipBlanksAndComments()) {
        return false;
      }
      // Tested before the end token too, so that token counts: with a limit of 3, "a b" fits as
      // two names and the end, while "a b c" fails when the end is reached.
      if (out_.size() >= max_tokens_) {
        return TooManyTokens();
      }
      MofToken token;
      token.line = line_;
      if (pos_ >= text_.size()) {
        token.kind = MofTok::kEnd;
        out_.push_back(std::move(token));
        return true;
      }
      const char c = text_[pos_];
      bool ok = true;
      if (IsNameStart(c)) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
          ++pos_;
        }
        token.kind = MofTok::kName;
        token.text = std::string(text_.substr(start, pos_ - start));
      } else if (IsDigit(c) ||
                 ((c == '-' || c == '+' || c == '.') && pos_ + 1 < text_.size() &&
                  (IsDigit(text_[pos_ + 1]) || (text_[pos_ + 1] == '.' && c != '.')))) {
        // A sign or point starts a number just when a digit follows, or a point after a sign, as
        // in -.5. This guarantees that ReadNumber finds a digit or point behind the sign.
        ok = ReadNumber(token);
      } else if (c == '"') {
        token.kind = MofTok::kString;
        ok = ReadQuoted('"', token.text);
      } else if (c == '\'') {
        token.kind = MofTok::kChar;
        ok = ReadQuoted('\'', token.text);
      } else if (c == '$') {
        const std::size_t start = pos_++;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
          ++pos_;
        }
        if (pos_ == start + 1) {
          return Fail("expected an alias name after '$'");
        }
        token.kind = MofTok::kAlias;
        // The text keeps its '$', unlike a string token, which loses its quotes.
        token.text = std::string(text_.substr(start, pos_ - start));
      } else if (c == '#') {
        ++pos_;
        const std::size_t start = pos_;
        while (pos_ < text_.size() && IsNameChar(text_[pos_])) {
          ++pos_;
        }
        // The word must follow '#' directly; with a blank between them the name is empty and the
        // scan fails.
        if (!NameEquals(text_.substr(start, pos_ - start), "pragma")) {
          return Fail("expected #pragma");
        }
        token.kind = MofTok::kPragma;
        token.text = "#pragma";
      } else if (std::string_view("{}[]();,:=").find(c) != std::string_view::npos) {
        ++pos_;
        token.kind = MofTok::kPunct;
        token.punct = c;
        token.text = std::string(1, c);
      } else {
        return Fail(std::string("unexpected character '") + c + "'");
      }
      if (!ok) {
        return false;
      }
      out_.push_back(std::move(token));
    }
  }

 private:
  // Gives the memory of the tokens back at once. beyondBound lets callers tell a limit from a
  // syntax error, which they report differently.
  bool TooManyTokens() {
    error_.line = line_;
    error_.reason = "more than " + std::to_string(max_tokens_) + " tokens";
    error_.beyondBound = true;
    out_.clear();
    out_.shrink_to_fit();
    return false;
  }

  bool Fail(std::string reason) {
    error_.line = line_;
    error_.reason = std::move(reason);
    return false;
  }

  // Returns true at the next token or at the end of the text, and false just for a block comment
  // that never closes. Newlines are counted here, inside block comments as well, because no token
  // spans lines.
  bool SkipBlanksAndComments() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (IsBlank(c)) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') {
          ++pos_;
        }
      } else if (c == '/' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '*') {
        const int start_line = line_;
        pos_ += 2;
        for (;;) {
          if (pos_ + 1 >= text_.size()) {
            // Goes back to the line where the comment opened, so the error points there and not at
            // the end of the file.
            line_ = start_line;
            return Fail("unterminated comment");
          }
          if (text_[pos_] == '*' && text_[pos_ + 1] == '/') {
            pos_ += 2;
            break;
          }
          if (text_[pos_] == '\n') {
            ++line_;
          }
          ++pos_;
        }
      } else {
        return true;
      }
    }
    return true;
  }

  // Takes the longest run that could belong to a number and judges it afterwards, so 12abc is one
  // invalid number rather than a number and a name.
  bool ReadNumber(MofToken& token) {
    const std::size_t start = pos_;
    if (text_[pos_] == '-' || text_[pos_] == '+') {
      ++pos_;
    }
    const bool hex = pos_ + 1 < text_.size() && text_[pos_] == '0' &&
                     (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X');
    while (pos_ < text_.size()) {
      const char ch = text_[pos_];
      // A sign continues the number just after an exponent letter: 1e+5 is one token. In hex, E is
      // a digit, so 0x1E+5 splits into 0x1E and +5. The first character here is no sign, so
      // looking back one place stays inside the text.
      const bool exponent_sign =
          !hex && (ch == '+' || ch == '-') && (text_[pos_ - 1] == 'e' || text_[pos_ - 1] == 'E');
      if (!IsNameChar(ch) && ch != '.' && !exponent_sign) {
        break;
      }
      ++pos_;
    }
    token.kind = MofTok::kNumber;
    token.text = std::string(text_.substr(start, pos_ - start));
    std::string_view body = token.text;
    bool negative = false;
    if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
      negative = body[0] == '-';
      body.remove_prefix(1);
    }
    // Binary (101b) and octal (0755) forms; everything else is decimal, hex or real.
    const bool binary =
        !hex && body.size() > 1 && (body.back() == 'b' || body.back() == 'B') &&
        body.substr(0, body.size() - 1).find_first_not_of("01") == std::string_view::npos;
    // A single 0 is left to the decimal path. Binary and octal cannot both hold, since the final b
    // is no octal digit.
    const bool octal = !hex && body.size() > 1 && body[0] == '0' &&
                       body.find_first_not_of("01234567") == std::string_view::npos;
    if (binary || octal) {
      const std::string_view digits = binary ? body.substr(0, body.size() - 1) : body.substr(1);
      const unsigned base = binary ? 2 : 8;
      unsigned __int128 magnitude = 0;
      for (char d : digits) {
        // For 0755 the digits 7, 5, 5 give 7, 61, 493. The range test after each digit keeps the
        // value below 2^64 before the next multiplication, so 128 bits always suffice.
        magnitude = magnitude * base + static_cast<unsigned>(d - '0');
        if (magnitude > static_cast<unsigned __int128>(UINT64_MAX)) {
          return Fail("number out of range: " + token.text);
        }
      }
      if (negative) {
        // The negative range reaches one further than the positive: 2^63 is allowed here and gives
        // the smallest 64-bit value. The negation is done in 128 bits, where it cannot overflow.
        if (magnitude > static_cast<unsigned __int128>(INT64_MAX) + 1) {
          return Fail("number out of range: " + token.text);
        }
        token.number = Value::Signed(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
      } else if (magnitude <= static_cast<unsigned __int128>(INT64_MAX)) {
        token.number = Value::Signed(static_cast<std::int64_t>(magnitude));
      } else {
        // Values from 2^63 up to 2^64 - 1 fit just the unsigned form.
        token.number = Value::Unsigned(static_cast<std::uint64_t>(magnitude));
      }
      return true;
    }
    // The grammar has no decimal with a leading zero (017 is octal, 09 is nothing), and a
    // real has digits after its point (1.5, .5; not 1.).
    const std::size_t point = body.find('.');
    if (!hex && point == std::string_view::npos && body.size() > 1 && body[0] == '0' &&
        IsDigit(body[1]) && body.find_first_of("eE") == std::string_view::npos) {
      return Fail("invalid number '" + token.text +
                  "': a decimal number does not begin with 0 (a leading 0 makes it octal)");
    }
    if (!hex && point != std::string_view::npos &&
        (point + 1 >= body.size() || !IsDigit(body[point + 1]))) {
      return Fail("invalid number '" + token.text + "': a real number has digits after its point");
    }
    auto number = ParseNumber(token.text);
    if (!number) {
      return Fail("invalid number '" + token.text + "'");
    }
    token.number = std::move(*number);
    return true;
  }

  // Enters on the opening quote and leaves behind the closing one, with the escapes already
  // replaced in `out`. A raw newline ends the attempt, so a longer text must be written as
  // adjacent strings, which the parser joins.
  bool ReadQuoted(char quote, std::string& out) {
    ++pos_;
    for (;;) {
      if (pos_ >= text_.size() || text_[pos_] == '\n') {
        return Fail(quote == '"' ? "unterminated string" : "unterminated character literal");
      }
      const char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        break;
      }
      if (c != '\\') {
        out.push_back(c);
        ++pos_;
        continue;
      }
      if (pos_ + 1 >= text_.size()) {
        return Fail("unterminated string");
      }
      const char e = text_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case 'b':
          out.push_back('\b');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case '"':
        case '\'':
        case '\\':
          out.push_back(e);
          break;
        case 'x':
        case 'X': {
          char32_t cp = 0;
          int digits = 0;
          // Takes up to four hex digits and is greedy: \x41 followed by a quote is A, but \x41BC
          // is the single character U+41BC. Padding to \x0041 lets the text go on with B and C.
          while (digits < 4 && pos_ < text_.size() && HexValue(text_[pos_]) >= 0) {
            cp = cp * 16 + static_cast<char32_t>(HexValue(text_[pos_]));
            ++pos_;
            ++digits;
          }
          if (digits == 0) {
            return Fail("expected hex digits after \\x");
          }
          AppendUtf8(out, cp);
          break;
        }
        default:
          return Fail(std::string("invalid escape '\\") + e + "' (write \\\\ for a backslash)");
      }
    }
    if (quote == '\'') {
      // One character: one UTF-8 sequence.
      std::size_t length = 0;
      if (!out.empty()) {
        const auto lead = static_cast<unsigned char>(out[0]);
        // The lead byte gives the length of its sequence: C3 A9 begins with C3, below E0, so 2 is
        // expected and 2 bytes are held. 'ab' expects 1, holds 2 and fails.
        length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      }
      if (out.empty() || out.size() != length) {
        return Fail("a character literal holds one character");
      }
    }
    return true;
  }

  std::string_view text_;
  std::vector<MofToken>& out_;
  MofLexError& error_;
  std::size_t max_tokens_;
  std::size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

bool TokenizeMof(std::string_view text, std::vector<MofToken>& out, MofLexError& error) {
  // The largest size_t serves as no limit.
  return TokenizeMof(text, out, error, static_cast<std::size_t>(-1));
}

bool TokenizeMof(std::string_view text, std::vector<MofToken>& out, MofLexError& error,
                 std::size_t maxTokens) {
  out.clear();
  MofScanner scanner(text, out, error, maxTokens);
  return scanner.Run();
}

}  // namespace platform::wmi::lang
