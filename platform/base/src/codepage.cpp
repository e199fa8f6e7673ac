// UTF-8 as the only 8-bit code page, and ASCII case rules for the C runtime's string functions.
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/codepage.h"
#include "platform/error.h"
#include "platform/text.h"

namespace platform {
namespace {

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The default code pages are taken as other names for UTF-8; both conversions refuse any other
// number.
bool KnownCodePage(UINT code_page) {
  return code_page == CP_ACP || code_page == CP_OEMCP || code_page == CP_THREAD_ACP ||
         code_page == CP_UTF8;
}

// Each wchar_t is judged as a whole code point, so surrogates are refused even when they form a
// proper pair.
bool ValidWide(std::wstring_view text) {
  for (wchar_t c : text) {
    auto u = static_cast<std::uint32_t>(c);
    if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
      return false;
  }
  return true;
}

// Copies a converted text out by the rules of both conversion functions.
template <class Char>
int Deliver(const std::basic_string<Char>& converted, Char* out, int out_size) {
  // A size of 0 asks for the length needed: nothing is written and `out` may be null.
  if (out_size == 0)
    return static_cast<int>(converted.size());
  if (converted.size() > static_cast<std::size_t>(out_size)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // No NUL is added here: the text ends in one only when the converted input carried it.
  std::copy(converted.begin(), converted.end(), out);
  return static_cast<int>(converted.size());
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra;
    char32_t c;
    // The smallest code point that needs this many bytes. It catches overlong forms: C0 80 decodes
    // to 0, below 0x80, and is refused.
    char32_t min;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1, c = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2, c = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3, c = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The last continuation byte lies at i + extra, so a sequence cut off by the end of the text
    // is invalid.
    if (i + extra >= text.size())
      return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits: E2 82 AC starts with 0x2, grows to 0x82 and ends as
      // 0x20AC.
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace platform

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int length, LPWSTR wide,
                        int wide_size) {
  if (!platform::KnownCodePage(code_page) || text == nullptr || length == 0 || length < -1 ||
      wide_size < 0 || (wide_size > 0 && wide == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~MB_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  // With -1 the NUL is counted as part of the input, so it is converted and included in the
  // result: "abc" gives 4, but 3 when the length is passed as 3.
  std::string_view input = length == -1 ? std::string_view(text, std::strlen(text) + 1)
                                        : std::string_view(text, static_cast<std::size_t>(length));
  if ((flags & MB_ERR_INVALID_CHARS) != 0 && !platform::IsValidUtf8(input)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return platform::Deliver(platform::Utf8ToWide(input), wide, wide_size);
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR wide, int length, LPSTR text,
                        int text_size, LPCSTR default_char, LPBOOL used_default_char) {
  // The default character arguments must be null, as Windows demands for UTF-8; here that holds
  // for the default code pages too, since they mean UTF-8.
  if (!platform::KnownCodePage(code_page) || wide == nullptr || length == 0 || length < -1 ||
      text_size < 0 || (text_size > 0 && text == nullptr) || default_char != nullptr ||
      used_default_char != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if ((flags & ~WC_ERR_INVALID_CHARS) != 0) {
    SetLastError(ERROR_INVALID_FLAGS);
    return 0;
  }
  std::wstring_view input = length == -1
                                ? std::wstring_view(wide, std::wcslen(wide) + 1)
                                : std::wstring_view(wide, static_cast<std::size_t>(length));
  if ((flags & WC_ERR_INVALID_CHARS) != 0 && !platform::ValidWide(input)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  return platform::Deliver(platform::WideToUtf8(input), text, text_size);
}

int lstrlenA(LPCSTR text) {
  return text == nullptr ? 0 : static_cast<int>(std::strlen(text));
}

int lstrlenW(LPCWSTR text) {
  return text == nullptr ? 0 : static_cast<int>(std::wcslen(text));
}

LPSTR lstrcpynA(LPSTR destination, LPCSTR source, int max_length) {
  if (destination == nullptr || max_length <= 0)
    return destination;
  int i = 0;
  if (source != nullptr) {
    // Stops one short of `max_length` to leave room for the NUL: with 4, "abcdef" is cut to "abc".
    // A null source gives an empty string.
    for (; i < max_length - 1 && source[i] != '\0'; ++i)
      destination[i] = source[i];
  }
  destination[i] = '\0';
  return destination;
}

int _stricmp(const char* a, const char* b) {
  // The largest size_t serves as no limit, so the comparison ends at the first difference or at
  // the common NUL.
  return _strnicmp(a, b, static_cast<std::size_t>(-1));
}

int _strnicmp(const char* a, const char* b, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Compared as unsigned, so bytes from 0x80 up sort after ASCII. Only A to Z are folded;
    // accented letters in UTF-8 still differ by case.
    auto x = static_cast<unsigned char>(platform::AsciiLower(a[i]));
    auto y = static_cast<unsigned char>(platform::AsciiLower(b[i]));
    if (x != y)
      return x < y ? -1 : 1;
    if (x == 0)
      return 0;
  }
  return 0;
}

char* _strupr(char* text) {
  // Works in place and leaves bytes outside a to z alone, so UTF-8 sequences stay whole and the
  // length never changes. A null text is returned as it came.
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    *p = platform::AsciiUpper(*p);
  return text;
}

char* _strlwr(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    *p = platform::AsciiLower(*p);
  return text;
}
