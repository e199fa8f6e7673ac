// Registration files: the writer, and a reader that parses the whole text into operations before
// it applies any of them.
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "database.h"
#include "platform/registry_file.h"
#include "platform/text.h"

namespace platform::registry {
namespace {

// The first non-blank line of a file must equal one of these two headers, and the match decides
// how Parser reads hex data of text types: UTF-16LE units under this one, plain bytes under
// REGEDIT4. ExportRegText writes only this one, so ValueLine has to convert such data to UTF-16LE.
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeader4 = "REGEDIT4";
// Counts the characters before the continuation backslash. After "@=hex:" (6 columns) 23 bytes
// fit, ending at column 75; a continuation line starts at column 2 and takes 25, ending at 77.
constexpr std::size_t kHexLineWidth = 77;

// Escapes just the backslash and the quote, which is what ParseQuoted undoes by dropping a
// backslash and keeping the character after it: a\b becomes "a\\b".
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"')
      out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Stored text is UTF-8, while hex text in a version 5 file is UTF-16 with the low byte first.
// Splitting by shifts gives that order on any host: U+00E9 becomes e9,00.
std::vector<BYTE> Utf16LeBytes(std::string_view utf8) {
  std::u16string wide = Utf8ToUtf16(utf8);
  std::vector<BYTE> out;
  out.reserve(wide.size() * 2);
  for (char16_t c : wide) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
  return out;
}

std::string Utf8FromUtf16Le(const std::vector<BYTE>& bytes) {
  // The division drops an odd last byte, so ParseValueLine refuses data of odd length before it
  // calls this.
  std::u16string wide(bytes.size() / 2, u'\0');
  for (std::size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
  return Utf16ToUtf8(wide);
}

// A REG_SZ that reads back identically from the quoted form: one NUL, at the end, and no line
// breaks.
bool QuotableString(const std::vector<BYTE>& data) {
  // Empty data cannot be quoted: the reader appends a NUL to quoted text, so it would come back as
  // one byte instead of none.
  if (data.empty() || data.back() != 0)
    return false;
  // Stops before the last byte, which is the one NUL that is allowed.
  for (std::size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] == 0 || data[i] == '\r' || data[i] == '\n')
      return false;
  }
  return true;
}

// Appends the prefix and the bytes as comma-separated pairs, wrapping long data. The column starts
// at the length of the whole line, so a long value name can force a break before the first byte.
void AppendHex(std::string& line, std::string_view prefix, const std::vector<BYTE>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  line += prefix;
  std::size_t column = line.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Three columns are needed for a pair and its comma; the comma is reserved even for the last
    // byte.
    if (column + 3 > kHexLineWidth) {
      // Parse removes the backslash, trims the indentation of the next line and joins the two, so
      // the break leaves no trace in the data.
      line += "\\\r\n  ";
      column = 2;
    }
    line += kDigits[bytes[i] >> 4];
    line += kDigits[bytes[i] & 0xF];
    column += 2;
    // No comma follows the last byte, so a break inside the data comes right after a comma.
    if (i + 1 < bytes.size()) {
      line += ',';
      ++column;
    }
  }
}

// Picks the most readable form that still carries the exact type and bytes; whatever has no such
// form ends in the general hex(N) form at the bottom.
std::string ValueLine(const Value& value) {
  // The key's default value has an empty name and is written as a bare @, which ParseValueLine
  // turns back into an empty name.
  std::string line = value.name.empty() ? "@" : Quote(value.name);
  line += '=';
  const std::vector<BYTE>& data = value.data;
  // A view into the value's own data, embedded NULs included, so it must not be used after the
  // value is gone.
  std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  // The longest results, "dword:ffffffff" and "hex(ffffffff):", take 14 characters and a NUL.
  char prefix[16];
  switch (value.type) {
    case REG_SZ:
      if (QuotableString(data)) {
        // The final NUL is left out here and put back by ParseValueLine. QuotableString has shown
        // that the data is not empty, so size() - 1 cannot wrap.
        line += Quote(text.substr(0, text.size() - 1));
      } else {
        // Text with inner NULs, line breaks or no final NUL keeps its type through the explicit
        // hex(1) form.
        AppendHex(line, "hex(1):", Utf16LeBytes(text));
      }
      return line;
    case REG_EXPAND_SZ:
    case REG_MULTI_SZ:
      std::snprintf(prefix, sizeof(prefix), "hex(%x):", static_cast<unsigned>(value.type));
      AppendHex(line, prefix, Utf16LeBytes(text));
      return line;
    case REG_DWORD:
      // Only data of exactly four bytes can be shown as a number; any other length leaves the
      // switch and is written as hex(4) with the bytes it has.
      if (data.size() == sizeof(DWORD)) {
        DWORD number;
        std::memcpy(&number, data.data(), sizeof(number));
        std::snprintf(prefix, sizeof(prefix), "dword:%08x", static_cast<unsigned>(number));
        line += prefix;
        return line;
      }
      break;
    case REG_BINARY:
      AppendHex(line, "hex:", data);
      return line;
    default:
      break;
  }
  // Covers types without a form of their own and REG_DWORD data of an odd size. The type is in
  // hex, as the reader expects: type 11 gives "hex(b):". These bytes are not converted, since only
  // the three text types are kept as UTF-8.
  std::snprintf(prefix, sizeof(prefix), "hex(%x):", static_cast<unsigned>(value.type));
  AppendHex(line, prefix, data);
  return line;
}

// Writes the key's section, then each subtree depth first, so a parent comes before its children.
// The first error ends the export, and the text collected so far stays in out.
LONG ExportKey(const Key& key, const std::string& path, std::string& out) {
  std::vector<Value> values;
  LONG rc = key.Values(values);
  if (rc != ERROR_SUCCESS)
    return rc;
  // The section line is written even for a key without values, so that an import still creates the
  // key.
  out += "[" + path + "]\r\n";
  for (const Value& value : values)
    out += ValueLine(value) + "\r\n";
  out += "\r\n";
  std::vector<std::string> names;
  if ((rc = key.SubKeyNames(names)) != ERROR_SUCCESS)
    return rc;
  for (const std::string& name : names) {
    Key sub;
    if ((rc = key.Open(name, KEY_READ, sub)) != ERROR_SUCCESS)
      return rc;
    // Each level adds its name to the path because every section line carries the full path from
    // the root.
    if ((rc = ExportKey(sub, path + "\\" + name, out)) != ERROR_SUCCESS)
      return rc;
  }
  return ERROR_SUCCESS;
}

// One change a file asks for.
struct Operation {
  enum Kind { kCreateKey, kDeleteKey, kSetValue, kDeleteValue } kind;
  // Where the change began in the file, kept because Apply reports errors long after the parser
  // has moved on.
  std::size_t line;
  Root root;
  std::string path;  // below the root
  // The full path as the file spells it, without a deletion's minus sign; used in error messages.
  std::string display;
  // Empty for the default value, and unused by the two key operations.
  std::string name;
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Reads the text once, line by line, and appends operations without touching the registry. The key
// and value parsers return false through Fail, and Parse hands the stored message to its caller.
// The parser only views the text, so the text must outlive it.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  bool Parse(std::vector<Operation>& out, std::string& error);

 private:
  bool NextLine(std::string& line);
  // Returns false so that a caller can record the message and leave in one statement.
  bool Fail(std::string message) {
    error_ = "line " + std::to_string(line_number_) + ": " + message;
    return false;
  }
  bool ParseKeyLine(std::string_view line, std::vector<Operation>& out);
  bool ParseValueLine(std::string_view line, std::vector<Operation>& out);
  bool ParseQuoted(std::string_view& rest, std::string& out);
  bool ParseHexBytes(std::string_view text, std::vector<BYTE>& out);

  std::string_view text_;
  std::size_t position_ = 0;
  // Zero until the first NextLine call, so the first line is number 1.
  std::size_t line_number_ = 0;
  // Set from the header; says whether hex data of text types is UTF-16LE.
  bool unicode_ = true;
  std::optional<Operation> current_;  // the key that value lines belong to
  std::string error_;
};

bool Parser::NextLine(std::string& line) {
  if (position_ >= text_.size())
    return false;
  std::size_t end = text_.find('\n', position_);
  if (end == std::string_view::npos)
    end = text_.size();
  line.assign(TrimBlanks(text_.substr(position_, end - position_)));
  // Steps over the line break. At the end of the text this may be one past its size, which the
  // check at the top accepts; a final line break yields no extra empty line.
  position_ = end + 1;
  ++line_number_;
  return true;
}

// On failure out may already hold operations from earlier lines, so the caller must discard it
// when this returns false.
bool Parser::Parse(std::vector<Operation>& out, std::string& error) {
  std::string line;
  bool header = false;
  while (NextLine(line)) {
    if (line.empty())
      continue;
    // The header is looked for before comments are skipped, so a comment line above it fails the
    // file.
    if (!header) {
      if (line == kHeader5) {
        unicode_ = true;
      } else if (line == kHeader4) {
        unicode_ = false;
      } else {
        Fail("not a registration file (no \"" + std::string(kHeader5) + "\" header)");
        error = error_;
        return false;
      }
      header = true;
      continue;
    }
    // Tested only where a new entry starts; a line that continues hex data is joined whatever it
    // begins with.
    if (line[0] == ';')
      continue;
    bool ok;
    if (line[0] == '[') {
      ok = ParseKeyLine(line, out);
    } else {
      // An error in continued data should name the line where the value starts, so the counter is
      // set back for ParseValueLine and moved on again only after success.
      std::size_t first = line_number_;
      // Hex data continues on the next lines while a line ends in a backslash.
      while (!line.empty() && line.back() == '\\') {
        line.pop_back();
        std::string more;
        // A backslash on the last line has nothing to join, and the value is parsed as it stands.
        if (!NextLine(more))
          break;
        line += more;
      }
      std::size_t last = line_number_;
      line_number_ = first;
      ok = ParseValueLine(line, out);
      if (ok)
        line_number_ = last;
    }
    if (!ok) {
      error = error_;
      return false;
    }
  }
  if (!header) {
    error = "not a registration file (empty)";
    return false;
  }
  return true;
}

bool Parser::ParseKeyLine(std::string_view line, std::vector<Operation>& out) {
  // Also stops a lone "[", whose length of 1 would make size() - 2 wrap below.
  if (line.back() != ']')
    return Fail("a key line must end with ']'");
  std::string_view inner = line.substr(1, line.size() - 2);
  Operation op{};
  op.kind = Operation::kCreateKey;
  op.line = line_number_;
  // A minus right after the bracket asks for the deletion of the key and all below it.
  if (!inner.empty() && inner[0] == '-') {
    op.kind = Operation::kDeleteKey;
    inner.remove_prefix(1);
  }
  if (!ParseKeyPath(inner, op.root, op.path))
    return Fail("unknown root key in [" + std::string(inner) + "]");
  // The parts serve only as a check. A name that is too long is found here, before any operation
  // of the file has been applied.
  std::vector<std::string> parts;
  if (SplitPath(op.path, parts) != ERROR_SUCCESS)
    return Fail("key name part too long");
  if (op.kind == Operation::kDeleteKey && parts.empty())
    return Fail("a root key cannot be deleted");
  op.display = std::string(inner);
  if (op.kind == Operation::kCreateKey) {
    // Copied, not moved, because op itself goes into the list below.
    current_ = op;
  } else {
    // After a deletion there is no key for value lines to belong to; one that follows fails until
    // the next creating key line.
    current_.reset();
  }
  out.push_back(std::move(op));
  return true;
}

// On success rest is moved past the closing quote, so the caller goes on with what follows. On
// failure rest is unchanged, but out may hold part of the text.
bool Parser::ParseQuoted(std::string_view& rest, std::string& out) {
  if (rest.empty() || rest[0] != '"')
    return false;
  out.clear();
  for (std::size_t i = 1; i < rest.size(); ++i) {
    char c = rest[i];
    // Any escaped character stands for itself: \" gives a quote and \n gives the letter n, not a
    // line break.
    if (c == '\\' && i + 1 < rest.size()) {
      out += rest[++i];
    } else if (c == '"') {
      rest.remove_prefix(i + 1);
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

// Accepts pairs of hex digits separated by commas, with blanks around either: "0a, ff" gives 10
// and 255.
bool Parser::ParseHexBytes(std::string_view text, std::vector<BYTE>& out) {
  out.clear();
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
      ++i;
  };
  skip_blanks();
  // No digits at all means empty data, which is a valid value.
  if (i == text.size())
    return true;
  for (;;) {
    skip_blanks();
    if (i >= text.size())
      return false;
    // Both digits are required, so "a,0b" fails at its first item.
    int high = i < text.size() ? digit(text[i]) : -1;
    int low = i + 1 < text.size() ? digit(text[i + 1]) : -1;
    if (high < 0 || low < 0)
      return false;
    out.push_back(static_cast<BYTE>(high * 16 + low));
    i += 2;
    skip_blanks();
    if (i == text.size())
      return true;
    if (text[i] != ',')
      return false;
    ++i;
    skip_blanks();
    if (i == text.size())
      return true;  // a trailing comma is tolerated
  }
}

// Reads the name, the equals sign and one of four data forms, and appends a single operation only
// once the whole line has been accepted.
bool Parser::ParseValueLine(std::string_view line, std::vector<Operation>& out) {
  if (!current_)
    return Fail("a value line outside a key");
  Operation op{};
  op.line = line_number_;
  // The operation carries its own copy of the key's place, so Apply needs no state from earlier
  // operations.
  op.root = current_->root;
  op.path = current_->path;
  op.display = current_->display;
  std::string_view rest = line;
  if (!rest.empty() && rest[0] == '@') {
    rest.remove_prefix(1);
  } else if (!ParseQuoted(rest, op.name)) {
    return Fail("a value name must be \"quoted\" or @");
  }
  if (CheckValueName(op.name) != ERROR_SUCCESS)
    return Fail("value name too long");
  rest = TrimBlanks(rest);
  if (rest.empty() || rest[0] != '=')
    return Fail("'=' expected after the value name");
  rest = TrimBlanks(rest.substr(1));
  // A bare minus deletes the value; a quoted "-" is ordinary text and is handled below.
  if (rest == "-") {
    op.kind = Operation::kDeleteValue;
    out.push_back(std::move(op));
    return true;
  }
  op.kind = Operation::kSetValue;
  if (!rest.empty() && rest[0] == '"') {
    std::string text;
    // ParseQuoted has moved rest past the closing quote, so anything but blanks left there is an
    // error.
    if (!ParseQuoted(rest, text) || !TrimBlanks(rest).empty())
      return Fail("bad string data");
    op.type = REG_SZ;
    op.data.assign(text.begin(), text.end());
    // The quoted form leaves out the terminating NUL; even "" is stored as one byte.
    op.data.push_back(0);
  } else if (rest.starts_with("dword:")) {
    std::string_view digits = rest.substr(6);
    // Eight digits fill 32 bits, so the sum below cannot overflow.
    if (digits.empty() || digits.size() > 8)
      return Fail("dword: needs 1 to 8 hex digits");
    DWORD number = 0;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0)
        return Fail("dword: needs hex digits");
      // For "1f" this goes from 1 to 1 * 16 + 15 = 31.
      number = number * 16 + static_cast<DWORD>(d);
    }
    op.type = REG_DWORD;
    op.data.resize(sizeof(DWORD));
    // Stored in the host's byte order, the same order ValueLine reads it in.
    std::memcpy(op.data.data(), &number, sizeof(DWORD));
  } else if (rest.starts_with("hex")) {
    rest.remove_prefix(3);
    op.type = REG_BINARY;
    if (!rest.empty() && rest[0] == '(') {
      std::size_t close = rest.find(')');
      // The bracket is at position 0, so close == 1 means "hex()" and close == 9 means eight
      // digits, the most a DWORD takes.
      if (close == std::string_view::npos || close == 1 || close > 9)
        return Fail("hex(N): needs a hex type number");
      DWORD type = 0;
      for (char c : rest.substr(1, close - 1)) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0)
          return Fail("hex(N): needs a hex type number");
        type = type * 16 + static_cast<DWORD>(d);
      }
      // Any type number is taken as it is, and the data is not checked against it; hex(4) may hold
      // any number of bytes.
      op.type = type;
      rest.remove_prefix(close + 1);
    }
    if (rest.empty() || rest[0] != ':')
      return Fail("':' expected after hex");
    if (!ParseHexBytes(rest.substr(1), op.data))
      return Fail("bad hex data");
    bool text_type = op.type == REG_SZ || op.type == REG_EXPAND_SZ || op.type == REG_MULTI_SZ;
    // Turns UTF-16LE back into the stored UTF-8: 41,00 becomes the single byte 41. Under REGEDIT4
    // the bytes are kept as they are.
    if (unicode_ && text_type) {
      if (op.data.size() % 2 != 0)
        return Fail("UTF-16 text data of odd length");
      std::string text = Utf8FromUtf16Le(op.data);
      op.data.assign(text.begin(), text.end());
    }
  } else {
    return Fail("unknown data form");
  }
  out.push_back(std::move(op));
  return true;
}

// Chooses the encoding by the byte order mark and returns the text without it; text with no mark
// is passed on unchanged.
std::string DecodeText(std::string_view bytes, bool& ok) {
  ok = true;
  // The casts matter where char is signed: there 0xFF would read as -1 and never match.
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    std::u16string wide((bytes.size() - 2) / 2, u'\0');
    for (std::size_t i = 0; i < wide.size(); ++i) {
      wide[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                      (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    }
    return Utf16ToUtf8(wide);
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    ok = false;  // big-endian UTF-16 is not a form these files take
    return {};
  }
  // Left in place, the mark would become part of the first line and the header would not be
  // recognized.
  if (bytes.starts_with("\xEF\xBB\xBF"))
    bytes.remove_prefix(3);
  return std::string(bytes);
}

// Carries out one operation from its root down. Deleting what is not there counts as success, so a
// file with deletions can be imported twice.
LONG Apply(const Operation& op, std::string& error) {
  Key root;
  LONG rc = Key::OpenRoot(op.root, root);
  Key key;
  if (rc == ERROR_SUCCESS) {
    switch (op.kind) {
      case Operation::kCreateKey:
        rc = root.Create(op.path, KEY_WRITE, key);
        break;
      case Operation::kDeleteKey:
        rc = root.DeleteTree(op.path);
        if (rc == ERROR_FILE_NOT_FOUND)
          rc = ERROR_SUCCESS;  // already gone
        break;
      case Operation::kSetValue:
        // Goes through Create again, so the value does not depend on the key still being there
        // from its key line.
        rc = root.Create(op.path, KEY_WRITE, key);
        if (rc == ERROR_SUCCESS)
          rc = key.SetValue(op.name, op.type, op.data);
        break;
      case Operation::kDeleteValue:
        rc = root.Open(op.path, KEY_SET_VALUE, key);
        if (rc == ERROR_SUCCESS)
          rc = key.DeleteValue(op.name);
        // Covers a missing key as well as a missing value, since either call may have set rc.
        if (rc == ERROR_FILE_NOT_FOUND)
          rc = ERROR_SUCCESS;
        break;
    }
  }
  if (rc != ERROR_SUCCESS) {
    error = "line " + std::to_string(op.line) + ": cannot change " + op.display;
  }
  return rc;
}

}  // namespace

LONG ExportRegText(const Key& key, std::string_view path, std::string& out) {
  // Replaces what out held; ExportKey only appends.
  out = std::string(kHeader5) + "\r\n\r\n";
  return ExportKey(key, std::string(path), out);
}

// A file with a syntax error changes nothing, as parsing ends before the first Apply. Once
// applying has begun, the first failure stops it, and the changes made before it stay.
LONG ImportRegText(std::string_view bytes, std::string& error) {
  bool ok = true;
  // Kept in a local because the parser only views it.
  std::string text = DecodeText(bytes, ok);
  if (!ok) {
    error = "UTF-16 big-endian files are not supported";
    return ERROR_BAD_FORMAT;
  }
  std::vector<Operation> operations;
  Parser parser(text);
  if (!parser.Parse(operations, error))
    return ERROR_BAD_FORMAT;
  for (const Operation& op : operations) {
    LONG rc = Apply(op, error);
    if (rc != ERROR_SUCCESS)
      return rc;
  }
  return ERROR_SUCCESS;
}

}  // namespace platform::registry
