// Character classes, case-free comparison and number literals shared by the path, WQL and MOF
// readers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/wmi/model.h"
#include "platform/wmi/utf8.h"

namespace platform::wmi::lang::detail {

inline bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
inline bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Names are ASCII letters, digits and '_' (not first: digits); bytes of UTF-8 sequences count
// as letters so that names in other scripts pass through.
inline bool IsNameStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
inline bool IsNameChar(char c) {
  return IsNameStart(c) || IsDigit(c);
}
inline char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Character order after case folding (CompareTextNoCase), so that "_" sorts before letters as
// it does in the names of system classes ("__zzz" < "CKwo_X").
int CompareNoCase(std::string_view a, std::string_view b);
bool IsName(std::string_view text);

// A whole text as a number: [+-] digits, 0x hex digits, or a real with '.' or an exponent.
// Integers become Signed when they fit in 64 signed bits, else Unsigned; nullopt otherwise.
std::optional<Value> ParseNumber(std::string_view text);

// A number of any kind, for comparisons across kinds: integers exactly, reals as doubles.
struct Numeric {
  bool integral = true;
  __int128 whole = 0;
  double real = 0;
};
// Numbers, booleans (0 and 1) and strings that spell a number (blanks around it allowed).
std::optional<Numeric> ToNumeric(const Value& value);
int CompareNumbers(const Numeric& a, const Numeric& b);

// Hex digit value, -1 for anything else.
int HexValue(char c);

using platform::wmi::AppendUtf8;

// The characters of UTF-8 text (DecodeUtf8At: a byte that starts no valid sequence stands for
// itself).
std::u32string CodePoints(std::string_view text);

}  // namespace platform::wmi::lang::detail
