// Converting the command line and reading option patterns.
#include "testprog/Options.h"

#include <algorithm>
#include <limits>

namespace testprog {

namespace {

// Turns raw arguments into upper case within fixed limits and reads option values that follow a
// literal prefix. The readers compare case-sensitively, so they expect arguments that have been
// through ConvertArguments and prefixes written in capitals. Number parsing stops at the first
// character that does not fit, and no digits at all means no value.
std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  return c - 'A' + 10;
}

std::optional<DWORD> ConvertHex(std::string_view text) {
  DWORD value = 0;
  std::size_t digits = 0;
  // Eight digits fill 32 bits, so the limit keeps the shift from pushing out earlier digits. "1F"
  // gives 1, then 0x1F.
  while (digits < text.size() && digits < 8 && IsHexDigit(text[digits])) {
    value = (value << 4) | static_cast<DWORD>(HexValue(text[digits]));
    ++digits;
  }
  if (digits == 0)
    return std::nullopt;
  return value;
}

std::optional<LONG> ConvertDecimal(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr long long kLowest = std::numeric_limits<LONG>::min();
  constexpr long long kHighest = std::numeric_limits<LONG>::max();
  // Capping at kHighest + 1 on each round keeps the sum from overflowing however many digits
  // follow. That one extra step is needed for the lowest value: "-2147483648" reaches 2147483648,
  // is negated and fits, while the same digits without a sign are clamped to 2147483647.
  long long value = 0;
  std::size_t first = i;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = std::min<long long>(value * 10 + (text[i] - '0'), kHighest + 1);
  if (i == first)
    return std::nullopt;
  if (negative)
    value = -value;
  return static_cast<LONG>(std::clamp<long long>(value, kLowest, kHighest));
}

// The rest of `argument` after `prefix`, when it begins with it.
std::optional<std::string_view> After(const std::string& argument, std::string_view prefix) {
  if (argument.size() < prefix.size() || argument.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  // The view points into the argument and is valid only as long as that string is.
  return std::string_view(argument).substr(prefix.size());
}

}  // namespace

ConvertedArguments ConvertArguments(const std::vector<std::string>& raw) {
  ConvertedArguments converted;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // The first argument that is one too many or too long ends the conversion; it is kept in its
    // raw spelling, and those before it remain converted.
    if (i >= kMaxArguments || raw[i].size() > kMaxArgumentBytes) {
      converted.failed = raw[i];
      break;
    }
    converted.arguments.push_back(UpperCase(raw[i]));
  }
  return converted;
}

// The target is written only on success, so a caller can preset a default.
bool ReadHexOption(const std::string& argument, std::string_view prefix, DWORD& target) {
  std::optional<std::string_view> rest = After(argument, prefix);
  if (!rest)
    return false;
  std::optional<DWORD> value = ConvertHex(*rest);
  if (!value)
    return false;
  target = *value;
  return true;
}

std::optional<LONG> ReadDecimalOption(const std::string& argument, std::string_view prefix) {
  std::optional<std::string_view> rest = After(argument, prefix);
  if (!rest)
    return std::nullopt;
  return ConvertDecimal(*rest);
}

bool ReadTestIdOption(const std::string& argument, DWORD& test_id) {
  return ReadHexOption(argument, "-ID=0X", test_id);
}

std::string CommandLineText(const std::vector<std::string>& arguments) {
  std::string text;
  for (const std::string& argument : arguments) {
    text += argument;
    text += ' ';
  }
  if (text.size() > 259) {
    // Not inside a character.
    std::size_t end = 259;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. While the first byte to be dropped is
    // one of these, the cut moves back to the start of that character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
      --end;
    text.resize(end);
  }
  return text;
}

}  // namespace testprog
