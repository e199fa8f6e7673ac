// Code page conversion and the small string functions of the C runtime and the system. Every
// 8-bit text is UTF-8, so the ANSI, OEM and UTF-8 code pages are one and the same.
#pragma once

#include <string_view>

#include "platform/types.h"

namespace platform {

// True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view text);

}  // namespace platform

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_OEMCP = 1;
inline constexpr UINT CP_THREAD_ACP = 3;
inline constexpr UINT CP_UTF8 = 65001;

inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x00000008;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x00000080;

// A length of -1 converts up to and including the NUL. An output size of 0 asks for the size
// needed. Returns the units written (or needed); 0 with ERROR_INSUFFICIENT_BUFFER when the
// output is too small, ERROR_NO_UNICODE_TRANSLATION for a bad sequence when the flag asks for
// that (otherwise it becomes U+FFFD), ERROR_INVALID_PARAMETER for another code page or a
// default character (UTF-8 has none).
int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR wide,
                        int wide_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int length, LPSTR text,
                        int text_size, LPCSTR default_char, LPBOOL used_default_char);

// Null counts as the empty text.
int lstrlenA(LPCSTR text);
int lstrlenW(LPCWSTR text);

// Copies at most max_length - 1 characters and always terminates (when max_length > 0).
LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int max_length);

// ASCII letters only; other bytes compare and stay as they are.
int _stricmp(const char* a, const char* b);
int _strnicmp(const char* a, const char* b, std::size_t count);
char* _strupr(char* text);
char* _strlwr(char* text);

inline int lstrlen(LPCSTR text) {
  return lstrlenA(text);
}
inline int lstrlen(LPCWSTR text) {
  return lstrlenW(text);
}
inline LPSTR lstrcpyn(LPSTR destination, LPCSTR source, int max_length) {
  return lstrcpynA(destination, source, max_length);
}
