// Texts that become part of an XPath expression, a WQL query or a file path. Names from files
// and clients go through these, so that a name can never change what the expression selects.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace handlers {

// An XPath 1.0 string literal that stands for `text`: in single quotes, in double quotes when
// the text holds a single quote, or joined with concat() when it holds both.
std::string XPathLiteral(std::string_view text);

// The text for the inside of a WQL string literal: backslash, ' and " each behind a backslash.
std::string WqlEscape(std::string_view text);

// ASCII letters upper-cased, everything else as it is.
std::string UpperAscii(std::string_view text);

// Without blanks, tabs and line ends at both ends.
std::string TrimBlanks(std::string_view text);

// At most `max_bytes` bytes, cut before a UTF-8 sequence that would not fit whole.
std::string CutText(std::string_view text, std::size_t max_bytes);

// A suite file name as a client may give it: 1 to 255 bytes of letters, digits, blank, '_',
// '-' and '.', ending in ".xml" (any case), never ".." and never a path.
bool IsSuiteFileName(std::string_view name);

}  // namespace handlers
