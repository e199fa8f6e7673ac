// Character-level rules of XML on UTF-8 text: which characters and names are allowed, entity and
// character references, and where an offset lies in lines and columns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/error.h"
#include "platform/xml.h"

namespace platform::xml {

bool IsXmlSpace(char c);
std::string_view TrimXmlSpace(std::string_view text);

// A name of XML 1.0 (letters, digits, '_', ':', '-', '.' and the non-ASCII name characters;
// not starting with a digit, '-' or '.').
bool IsValidName(std::string_view name);

// The offset of the first byte that is not well-formed UTF-8 or starts a character XML does
// not allow (controls other than tab, line feed and carriage return, U+FFFE, U+FFFF); npos when
// the text is clean. `encoding_error` tells which of the two it was.
std::size_t FindInvalidCharacter(std::string_view text, bool* encoding_error);

// Replaces the references of character data or an attribute value ("&lt;", "&#38;", "&#x26;",
// the five predefined entities) by their characters. On a reference XML does not allow, false
// with the index of its '&' in `raw`, the error code and the reason.
bool DecodeReferences(std::string_view raw, std::string* out, std::size_t* bad_index, HRESULT* code,
                      std::string* reason);

// An offset of a text as an editor shows it: lines and columns from 1, in characters.
struct Location {
  long line = 0;
  long column = 0;
  long position = 0;  // characters from the start, from 0
  std::string source_line;
};
Location Locate(std::string_view text, std::size_t offset);

// UTF-8 in and out of BSTRs. A null BSTR reads as empty text.
std::string Utf8(BSTR text);
// E_INVALIDARG for a null `out`, E_OUTOFMEMORY when the BSTR cannot be made.
HRESULT ReturnText(std::string_view text, BSTR* out);

}  // namespace platform::xml
