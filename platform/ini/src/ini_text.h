// Text rules shared by the INI model and the profile functions: what counts as a blank, and
// how a value loses its quotes.
#pragma once

#include <string_view>

namespace platform {

inline bool IsIniBlank(char c) {
  return c == ' ' || c == '\t';
}

inline std::string_view TrimRightBlanks(std::string_view text) {
  while (!text.empty() && IsIniBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

inline std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsIniBlank(text.front()))
    text.remove_prefix(1);
  return TrimRightBlanks(text);
}

// One pair of matching double or single quotes around the whole value goes.
inline std::string_view StripQuotes(std::string_view value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace platform
