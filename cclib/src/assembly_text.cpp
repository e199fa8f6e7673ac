// The assembly's text rules.
#include "assembly_text.h"

namespace cclib::detail {

// Checks and builds texts for file paths and XPath expressions; the functions share no state and
// work on their arguments alone. The two checks change nothing, and JoinPath does not look at what
// it joins, so a caller has to test a name before joining it.
bool IsFeatureToken(std::string_view text, std::size_t max_length) {
  if (text.empty() || text.size() > max_length)
    return false;
  for (char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok)
      return false;
  }
  return true;
}

std::string XPathLiteral(std::string_view text) {
  if (text.find('"') == std::string_view::npos)
    return "\"" + std::string(text) + "\"";
  if (text.find('\'') == std::string_view::npos)
    return "'" + std::string(text) + "'";
  // Runs without double quotes go in double quotes, each double quote in single quotes.
  std::string result = "concat(";
  // Each round emits the run before the next double quote, then the quote itself: a"b'c becomes
  // concat("a", '"', "b'c").
  std::size_t start = 0;
  bool first = true;
  // After a trailing quote start equals the size; that last round finds an empty run, adds nothing
  // and ends the loop.
  while (start <= text.size()) {
    std::size_t quote = text.find('"', start);
    std::string_view run =
        text.substr(start, quote == std::string_view::npos ? text.npos : quote - start);
    if (!run.empty()) {
      result += first ? "" : ", ";
      result += "\"" + std::string(run) + "\"";
      first = false;
    }
    if (quote == std::string_view::npos)
      break;
    result += first ? "" : ", ";
    result += "'\"'";
    first = false;
    start = quote + 1;
  }
  result += ")";
  return result;
}

std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string result(folder);
  result += '/';
  result += name;
  return result;
}

std::string WithoutTrailingSeparator(std::string text) {
  // One separator goes at most: "a//" becomes "a/", and "/" becomes empty.
  if (!text.empty() && (text.back() == '/' || text.back() == '\\'))
    text.pop_back();
  return text;
}

bool IsPathComponent(std::string_view text) {
  if (text == "." || text == "..")
    return false;
  return text.find('/') == std::string_view::npos && text.find('\\') == std::string_view::npos;
}

std::string CutText(std::string_view text, std::size_t max_length) {
  if (text.size() <= max_length)
    return std::string(text);
  // text[end] is the first byte dropped. Cutting 61 C3 A9 to 2 finds A9 there, steps back to 1 and
  // keeps 61.
  std::size_t end = max_length;
  // Step back over continuation bytes so that no character is split.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
    --end;
  return std::string(text.substr(0, end));
}

}  // namespace cclib::detail
