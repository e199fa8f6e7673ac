// Message texts: the system's short English text for each Win32 code and common HRESULT, and
// FormatMessage with its insert and escape rules.
#pragma once

#include <cstdarg>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace platform {

// The text for a Win32 code or HRESULT (an HRESULT of facility 7 gives the text of its Win32
// code), ending with ".\r\n"; nothing for a code without a text.
std::optional<std::string_view> SystemMessage(DWORD code);

// The code whose English system text is `text` (its line end may be left off); nothing for any
// other text.
std::optional<DWORD> SystemMessageCode(std::string_view text);

// The text of a code in another language (the primary language of a language id, LANG_GERMAN),
// ending with ".\r\n"; nothing where the platform has no text of that code in that language.
std::optional<std::string_view> SystemMessageIn(DWORD code, WORD language);

// Replaces the inserts %1 to %99 of a message pattern by `inserts` (strings, so a conversion
// given in "!...!" form must be a string conversion such as "!-10s!") and applies the escapes
// %n (CR LF), %r, %t, %%, %., %!, "% " and %0 (end without anything further). Nothing when an
// insert has no string or its conversion is not valid.
std::optional<std::string> FormatMessageText(std::string_view pattern,
                                             std::span<const std::string> inserts);

}  // namespace platform

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD LANG_GERMAN = 0x07;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD MAKELANGID(WORD primary, WORD sub) {
  return static_cast<WORD>((sub << 10) | primary);
}

// The message comes from the system's texts (FROM_SYSTEM) or from `source` (FROM_STRING); an
// HMODULE source has no message tables here. The language is not looked at: there is one.
// Inserts come from `arguments`, a va_list of pointer-sized values, or with ARGUMENT_ARRAY an
// array of DWORD_PTR; "!s!" (the default) takes a text of the function's width, "!S!" the other.
// The line width in the low bits is not applied. Returns the length without the NUL; 0 with
// ERROR_MR_MID_NOT_FOUND for a code without a text, ERROR_INSUFFICIENT_BUFFER when `size` is too
// small. With ALLOCATE_BUFFER, `buffer` points to the pointer that receives the text; free it
// with LocalFree.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPSTR buffer,
                     DWORD size, va_list* arguments);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                     LPWSTR buffer, DWORD size, va_list* arguments);

void* LocalFree(void* memory);

inline DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                           LPSTR buffer, DWORD size, va_list* arguments) {
  return FormatMessageA(flags, source, message_id, language_id, buffer, size, arguments);
}
inline DWORD FormatMessage(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id,
                           LPWSTR buffer, DWORD size, va_list* arguments) {
  return FormatMessageW(flags, source, message_id, language_id, buffer, size, arguments);
}
