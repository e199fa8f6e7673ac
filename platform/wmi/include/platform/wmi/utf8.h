// The characters of UTF-8 text as the WMI area reads and writes them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::wmi {

// The character at byte `i` (less than text.size()) and, in *length, how many bytes it takes. A
// byte that starts no valid sequence is a character of its own: the value 0x110000 plus the
// byte, above every code point, so that it equals only the same byte.
char32_t DecodeUtf8At(std::string_view text, std::size_t i, std::size_t* length);
// Appends the UTF-8 form of a code point (one that is none as U+FFFD).
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace platform::wmi
