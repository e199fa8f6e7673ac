// String tables from Qt resources, and the formatting of resource strings.
#include "testprog/ResourceText.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace testprog {

namespace {

// Reads "id=text" lines into a table and fills printf-like patterns from a list of typed
// arguments. FormatResource walks the pattern, has ParseConversion split each conversion into its
// parts and Convert print one argument with them. Text that cannot be converted stays in the
// output as written. A file that cannot be opened gives an empty table.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash before any character other than t or n yields that character, so a doubled one
    // gives a single backslash. One at the very end is kept.
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 't' ? '\t' : next == 'n' ? '\n' : next;
      continue;
    }
    out += text[i];
  }
  return out;
}

struct Conversion {
  std::string flags;
  std::string width;
  std::string precision;  // with its '.'
  char type = 0;
  std::size_t end = 0;  // one past the conversion in the pattern
};

// The conversion that starts at pattern[start] == '%', or none when it is not one of ours.
std::optional<Conversion> ParseConversion(const std::string& pattern, std::size_t start) {
  Conversion c;
  std::size_t i = start + 1;
  while (i < pattern.size() && std::string_view("-+ 0#").find(pattern[i]) != std::string_view::npos)
    c.flags += pattern[i++];
  // At most three digits are taken; a fourth is then met as the type and makes the conversion
  // invalid.
  while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && c.width.size() < 3)
    c.width += pattern[i++];
  if (i < pattern.size() && pattern[i] == '.') {
    c.precision += pattern[i++];
    while (i < pattern.size() && pattern[i] >= '0' && pattern[i] <= '9' && c.precision.size() < 4)
      c.precision += pattern[i++];
  }
  // Size prefixes are skipped and not stored, because Convert widens integers to 64 bits and adds
  // its own prefix. "%08I64X" leaves flags "0", width "8" and type 'X'.
  if (pattern.compare(i, 3, "I64") == 0) {
    i += 3;
  } else {
    while (i < pattern.size() && (pattern[i] == 'h' || pattern[i] == 'l' || pattern[i] == 'z'))
      ++i;
  }
  if (i >= pattern.size() || std::string_view("diuxXcs").find(pattern[i]) == std::string_view::npos)
    return std::nullopt;
  c.type = pattern[i];
  c.end = i + 1;
  return c;
}

// The argument's type must suit the conversion: text for 's', a signed or unsigned integer for the
// others. Anything else gives no value, which protects snprintf from a mismatched argument.
std::optional<std::string> Convert(const Conversion& c, const FormatArgument& argument) {
  std::string format = "%" + c.flags + c.width + c.precision;
  char buffer[512];
  int n = -1;
  if (c.type == 's') {
    const std::string* text = std::get_if<std::string>(&argument);
    if (text == nullptr)
      return std::nullopt;
    format += "s";
    n = std::snprintf(buffer, sizeof buffer, format.c_str(), text->c_str());
  } else {
    unsigned long long bits = 0;
    if (const auto* s = std::get_if<std::int64_t>(&argument))
      bits = static_cast<unsigned long long>(*s);
    else if (const auto* u = std::get_if<std::uint64_t>(&argument))
      bits = *u;
    else
      return std::nullopt;
    if (c.type == 'c') {
      format += "c";
      n = std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<int>(bits & 0xFF));
    } else if (c.type == 'd' || c.type == 'i') {
      format += "lld";
      n = std::snprintf(buffer, sizeof buffer, format.c_str(), static_cast<long long>(bits));
    } else {
      format += "ll";
      format += c.type;
      n = std::snprintf(buffer, sizeof buffer, format.c_str(), bits);
    }
  }
  if (n < 0)
    return std::nullopt;
  // snprintf returns the length the full text would have had, so a longer one is cut to the 511
  // characters that the buffer holds.
  return std::string(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
}

}  // namespace

StringTable ParseStringTable(const std::string& text) {
  StringTable table;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    // Steps over the newline; after a last line without one, this passes the text's size and ends
    // the loop.
    start = end + 1;
    while (!line.empty() && line.back() == '\r')
      line.pop_back();
    if (line.empty() || line[0] == '#')
      continue;
    std::size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0)
      continue;
    char* id_end = nullptr;
    unsigned long id = std::strtoul(line.c_str(), &id_end, 10);
    // The number must end exactly at the '='. "12=Ready" is taken as id 12, while "12a=Ready" is
    // skipped.
    if (id_end != line.c_str() + equals)
      continue;
    // A later line with the same id replaces the earlier one.
    table[static_cast<UINT>(id)] = Unescape(line.substr(equals + 1));
  }
  return table;
}

StringTable LoadStringTable(const char* resource_path) {
  QFile file(QString::fromLatin1(resource_path));
  if (!file.open(QIODevice::ReadOnly))
    return StringTable();
  return ParseStringTable(file.readAll().toStdString());
}

// Arguments are used in order, so "%s: %d%%" with "Disk" and 40 gives "Disk: 40%". Surplus
// arguments are ignored.
std::string FormatResource(const std::string& pattern,
                           const std::vector<FormatArgument>& arguments) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      out += pattern[i++];
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      i += 2;
      continue;
    }
    std::optional<Conversion> conversion = ParseConversion(pattern, i);
    if (!conversion) {
      // Only the '%' is copied; the characters after it follow as plain text and no argument is
      // used up.
      out += pattern[i++];
      continue;
    }
    std::optional<std::string> text;
    // An argument of the wrong type is used up as well, so later conversions keep their own
    // arguments.
    if (next < arguments.size())
      text = Convert(*conversion, arguments[next++]);
    // With no argument left or a failed conversion, the conversion's own text is put out instead.
    out += text ? *text : pattern.substr(i, conversion->end - i);
    i = conversion->end;
  }
  return out;
}

}  // namespace testprog
