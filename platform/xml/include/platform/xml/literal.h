// XPath 1.0 string literals for texts from files and clients, so that a name can never end the
// literal and change what an expression selects.
#pragma once

#include <string>
#include <string_view>

namespace platform::xml {

// In single quotes, in double quotes when the text holds a single quote, or joined with concat()
// when it holds both.
inline std::string XPathLiteral(std::string_view text) {
  if (text.find('\'') == std::string_view::npos)
    return "'" + std::string(text) + "'";
  if (text.find('"') == std::string_view::npos)
    return "\"" + std::string(text) + "\"";
  // XPath 1.0 literals have no escapes: the single quotes go in as literals of their own.
  std::string out = "concat(";
  std::size_t start = 0;
  bool first = true;
  for (;;) {
    std::size_t quote = text.find('\'', start);
    std::string_view part =
        text.substr(start, quote == std::string_view::npos ? text.npos : quote - start);
    if (!part.empty()) {
      out += first ? "" : ", ";
      out += "'" + std::string(part) + "'";
      first = false;
    }
    if (quote == std::string_view::npos)
      break;
    out += first ? "" : ", ";
    out += "\"'\"";
    first = false;
    start = quote + 1;
  }
  // concat() wants two arguments at least.
  if (out.find(',') == std::string::npos)
    out += ", ''";
  return out + ")";
}

}  // namespace platform::xml
