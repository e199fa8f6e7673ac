// Texts of the component assembly that come from outside and go into file paths and XPath
// expressions: the pattern feature names and versions must match, XPath string literals for
// any text, and the joining of component paths.
#pragma once

#include <string>
#include <string_view>

namespace cclib::detail {

// 1 to `max_length` characters of [A-Za-z0-9._-].
bool IsFeatureToken(std::string_view text, std::size_t max_length);

// An XPath 1.0 expression whose value is exactly `text`: a literal in double quotes, in single
// quotes when the text holds a double quote, and a concat() of such literals when it holds
// both (XPath literals have no escapes).
std::string XPathLiteral(std::string_view text);

// A folder and a name joined with '/' (an empty folder leaves the name below the root).
std::string JoinPath(std::string_view folder, std::string_view name);

// The folder less one trailing separator ('/' or '\').
std::string WithoutTrailingSeparator(std::string text);

// A dependency's name or version used as one folder of its path: no separators, not "." or "..".
bool IsPathComponent(std::string_view text);

// A text cut to `max_length` bytes without splitting a UTF-8 sequence.
std::string CutText(std::string_view text, std::size_t max_length);

}  // namespace cclib::detail
