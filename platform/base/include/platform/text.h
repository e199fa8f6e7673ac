// Conversions between UTF-8 (`char`), UTF-16 (`char16_t`, the form of files and records fixed as
// UTF-16) and `wchar_t` (the wide text of the code, UTF-32 on Linux). Invalid input sequences
// become U+FFFD; conversion never fails.
#pragma once

#include <string>
#include <string_view>

namespace platform {

std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);

// Case folding for names the platform compares without case: ASCII letters fold, other
// characters compare as they are.
std::string FoldCase(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);

// The text without the spaces and tabs around it, nor a line's closing carriage return.
std::string_view TrimBlanks(std::string_view text);

}  // namespace platform
