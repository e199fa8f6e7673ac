// Quoting and checking of names that go into XPath, WQL and paths.
#include "handlers/QueryText.h"

#include <algorithm>

#include "platform/xml/literal.h"

namespace handlers {

// Stateless helpers that return a new string or a verdict and leave their argument alone. Letters
// are folded and tested by ASCII range, so the locale has no influence. IsSuiteFileName relies on
// UpperAscii for its extension test.
std::string XPathLiteral(std::string_view text) {
  return platform::xml::XPathLiteral(text);
}

std::string WqlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The surrounding quotes are the caller's: O'Neil becomes O\'Neil.
    if (c == '\\' || c == '\'' || c == '"')
      out += '\\';
    out += c;
  }
  return out;
}

std::string UpperAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  std::size_t first = text.find_first_not_of(kBlanks);
  // Blank or empty text ends here, before npos could enter the length arithmetic below.
  if (first == std::string_view::npos)
    return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return std::string(text.substr(first, last - first + 1));
}

std::string CutText(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes)
    return std::string(text);
  // text[end] is the first byte cut off. For the bytes 61 C3 A9 and a limit of 2, A9 is a
  // continuation byte, so end drops to 1 and "a" remains.
  std::size_t end = max_bytes;
  // Back up over continuation bytes to the start of the sequence that does not fit.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

bool IsSuiteFileName(std::string_view name) {
  constexpr std::string_view kExtension = ".xml";
  if (name.size() <= kExtension.size() || name.size() > 255)
    return false;
  // Neither slash is in the character set below, so an accepted name stays a single path
  // component.
  if (name.find("..") != std::string_view::npos || name.front() == '.' || name.front() == ' ')
    return false;
  bool allowed = std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
           c == '_' || c == '-' || c == '.';
  });
  return allowed && UpperAscii(name.substr(name.size() - kExtension.size())) == ".XML";
}

}  // namespace handlers
