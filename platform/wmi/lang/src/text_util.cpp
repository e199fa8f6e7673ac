// Character classes, case-free comparison and number literals of the language tools.
#include "text_util.h"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace platform::wmi::lang::detail {

// Turns text into numbers and decoded characters and compares the results. Text goes through
// ParseNumber, which yields a signed, unsigned or real Value, and ToNumeric widens a Value into a
// Numeric that CompareNumbers can order against one of another kind. Failure to read a number
// travels back as an empty optional. The functions keep no state between calls.
int CompareNoCase(std::string_view a, std::string_view b) {
  return CompareTextNoCase(a, b);
}

// The first character must pass both IsNameStart and IsNameChar, since the loop visits it again;
// empty text is not a name.
bool IsName(std::string_view text) {
  if (text.empty() || !IsNameStart(text[0])) {
    return false;
  }
  for (char c : text) {
    if (!IsNameChar(c)) {
      return false;
    }
  }
  return true;
}

// Returns -1 for a non-hex character, which ParseNumber uses to reject the literal; 'c' gives 2 +
// 10 = 12.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The whole text must form one literal, so blanks or trailing characters give nullopt. Integers
// come back signed when they fit in 64 signed bits and unsigned only above that.
std::optional<Value> ParseNumber(std::string_view text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i >= text.size()) {
    return std::nullopt;
  }
  // Needs at least one character after the prefix; a bare "0x" falls to the decimal scan, which
  // stops at the x and is rejected.
  if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    unsigned __int128 magnitude = 0;
    for (std::size_t j = i + 2; j < text.size(); ++j) {
      const int digit = HexValue(text[j]);
      if (digit < 0) {
        return std::nullopt;
      }
      magnitude = magnitude * 16 + static_cast<unsigned>(digit);
      // Checking after each digit keeps the 128-bit accumulator itself from overflowing.
      if (magnitude > std::numeric_limits<std::uint64_t>::max()) {
        return std::nullopt;
      }
    }
    if (negative) {
      // The negative range reaches one further than the positive, so a magnitude of 2^63 is
      // accepted; negating in 128 bits keeps that case from overflowing.
      if (magnitude >
          static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return std::nullopt;
      }
      return Value::Signed(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
    }
    if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
      return Value::Signed(static_cast<std::int64_t>(magnitude));
    }
    return Value::Unsigned(static_cast<std::uint64_t>(magnitude));
  }
  bool digits = false;
  bool real = false;
  std::size_t j = i;
  while (j < text.size() && IsDigit(text[j])) {
    ++j;
    digits = true;
  }
  if (j < text.size() && text[j] == '.') {
    real = true;
    ++j;
    while (j < text.size() && IsDigit(text[j])) {
      ++j;
      digits = true;
    }
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) {
    return std::nullopt;
  }
  if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
    real = true;
    ++j;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) {
      ++j;
    }
    bool exponent_digits = false;
    while (j < text.size() && IsDigit(text[j])) {
      ++j;
      exponent_digits = true;
    }
    if (!exponent_digits) {
      return std::nullopt;
    }
  }
  if (j != text.size()) {
    return std::nullopt;
  }
  // strtod needs a terminating null, which a string_view does not guarantee.
  const std::string copy(text);
  if (real) {
    // strtod leaves errno alone on success, so a stale ERANGE would reject a good value.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (errno == ERANGE || end != copy.c_str() + copy.size()) {
      return std::nullopt;
    }
    return Value::Real(value);
  }
  unsigned __int128 magnitude = 0;
  // Starts past the sign; the scan above has proved that only digits remain.
  for (std::size_t k = i; k < text.size(); ++k) {
    magnitude = magnitude * 10 + static_cast<unsigned>(text[k] - '0');
    if (magnitude > std::numeric_limits<std::uint64_t>::max()) {
      return std::nullopt;
    }
  }
  if (negative) {
    if (magnitude > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return std::nullopt;
    }
    return Value::Signed(static_cast<std::int64_t>(-static_cast<__int128>(magnitude)));
  }
  // 9223372036854775807 stays signed, while 9223372036854775808 becomes unsigned.
  if (magnitude <= static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max())) {
    return Value::Signed(static_cast<std::int64_t>(magnitude));
  }
  return Value::Unsigned(static_cast<std::uint64_t>(magnitude));
}

std::optional<Numeric> ToNumeric(const Value& v) {
  Numeric n;
  switch (v.kind()) {
    case Value::Kind::kSigned:
      n.whole = v.AsSigned();
      return n;
    case Value::Kind::kUnsigned:
      // 128 bits hold both 64-bit ranges, so signed -1 orders below any unsigned value.
      n.whole = static_cast<__int128>(v.AsUnsigned());
      return n;
    case Value::Kind::kReal:
      n.integral = false;
      n.real = v.AsReal();
      return n;
    case Value::Kind::kBoolean:
      n.whole = v.AsBoolean() ? 1 : 0;
      return n;
    case Value::Kind::kString: {
      std::string_view text = v.AsString();
      while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
      }
      while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
      }
      auto parsed = ParseNumber(text);
      if (!parsed) {
        return std::nullopt;
      }
      // Recurses once at most, because ParseNumber never returns a string Value.
      return ToNumeric(*parsed);
    }
    default:
      return std::nullopt;
  }
}

int CompareNumbers(const Numeric& a, const Numeric& b) {
  if (a.integral && b.integral) {
    return a.whole < b.whole ? -1 : (a.whole > b.whole ? 1 : 0);
  }
  // With a real on either side, both are compared as doubles; two integral values never lose
  // precision this way.
  const double x = a.integral ? static_cast<double>(a.whole) : a.real;
  const double y = b.integral ? static_cast<double>(b.whole) : b.real;
  return x < y ? -1 : (x > y ? 1 : 0);
}

std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  // The byte count is enough room when each code point takes at least one byte.
  out.reserve(text.size());
  for (std::size_t i = 0, length = 1; i < text.size(); i += length)
    out.push_back(DecodeUtf8At(text, i, &length));
  return out;
}

}  // namespace platform::wmi::lang::detail
