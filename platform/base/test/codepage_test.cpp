/*
 * Checks the conversions between narrow and wide text and the small C string functions that go
 * with them. Each conversion is called twice, first without a buffer to ask for the size and then
 * with one, and both calls must report the same count. The failure table runs each bad call
 * through a lambda and compares the last error it leaves. The string tests show that case folding
 * touches ASCII letters alone.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/codepage.h"
#include "platform/error.h"

namespace {

TEST(CodePage, MultiByteToWideCharCountsAndConverts) {
  const struct {
    UINT code_page;
    const char* text;
    int length;
    std::wstring wide;  // what is written, NUL included where the length asks for it
  } cases[] = {
      {CP_ACP, "abc", -1, std::wstring(L"abc", 4)},
      {CP_UTF8, "abc", 3, L"abc"},
      {CP_OEMCP, "abc", 2, L"ab"},
      {CP_UTF8, "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", 9, L"\u00E4\u20AC\U0001F600"},
      {CP_UTF8,
       "a\xFF"
       "b",
       3, L"a\uFFFDb"},
  };
  for (const auto& c : cases) {
    // A null output with size 0 asks only for the count. The mixed UTF-8 case has 2 + 3 + 4 = 9
    // bytes and needs three wide characters, since one wchar_t holds a whole code point here.
    int needed = MultiByteToWideChar(c.code_page, 0, c.text, c.length, nullptr, 0);
    EXPECT_EQ(needed, static_cast<int>(c.wide.size())) << c.text;
    wchar_t out[16] = {};
    EXPECT_EQ(MultiByteToWideChar(c.code_page, 0, c.text, c.length, out, 16), needed);
    // Built from the count rather than up to a NUL, so the terminator that length -1 includes is
    // compared too: "abc" gives 4.
    EXPECT_EQ(std::wstring(out, static_cast<std::size_t>(needed)), c.wide) << c.text;
  }
}

TEST(CodePage, WideCharToMultiByteCountsAndConverts) {
  const struct {
    const wchar_t* wide;
    int length;
    std::string text;
  } cases[] = {
      {L"abc", -1, std::string("abc", 4)},
      {L"\u00E4\u20AC", 2, "\xC3\xA4\xE2\x82\xAC"},
      {L"\U0001F600", 1, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    int needed = WideCharToMultiByte(CP_UTF8, 0, c.wide, c.length, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(needed, static_cast<int>(c.text.size()));
    char out[16] = {};
    // The size was asked with CP_UTF8 and the text is converted with CP_ACP, so this also requires
    // the ANSI code page to behave as UTF-8.
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, c.wide, c.length, out, 16, nullptr, nullptr), needed);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(needed)), c.text);
  }
}

TEST(CodePage, FailuresReturnZeroWithTheirErrors) {
  // Static storage lets the lambdas below use these buffers without capturing them.
  static wchar_t wide[2];
  static char narrow[2];
  // A high surrogate with no low one after it; the 0 ends the text for the calls that pass length
  // -1.
  static const wchar_t bad_wide[] = {static_cast<wchar_t>(0xD800), 0};
  const struct {
    const char* what;
    std::function<int()> call;
    DWORD error;
  } cases[] = {
      {"wide output too small", [] { return MultiByteToWideChar(CP_UTF8, 0, "abc", -1, wide, 2); },
       ERROR_INSUFFICIENT_BUFFER},
      {"overlong form refused",
       [] { return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\x80", 2, nullptr, 0); },
       ERROR_NO_UNICODE_TRANSLATION},
      {"other code page", [] { return MultiByteToWideChar(1252, 0, "a", 1, wide, 2); },
       ERROR_INVALID_PARAMETER},
      {"zero length", [] { return MultiByteToWideChar(CP_UTF8, 0, "a", 0, wide, 2); },
       ERROR_INVALID_PARAMETER},
      {"default character",
       [] { return WideCharToMultiByte(CP_UTF8, 0, L"a", 1, narrow, 2, "?", nullptr); },
       ERROR_INVALID_PARAMETER},
      {"narrow output too small",
       [] { return WideCharToMultiByte(CP_UTF8, 0, L"\u00E4", 1, narrow, 1, nullptr, nullptr); },
       ERROR_INSUFFICIENT_BUFFER},
      {"lone surrogate refused",
       [] {
         return WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, bad_wide, -1, nullptr, 0,
                                    nullptr, nullptr);
       },
       ERROR_NO_UNICODE_TRANSLATION},
  };
  for (const auto& c : cases) {
    // Cleared first, so that an error left by the previous case cannot pass for this one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(c.call(), 0) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // Without the flag a lone surrogate becomes U+FFFD.
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, bad_wide, -1, nullptr, 0, nullptr, nullptr), 4);
}

TEST(CodePage, StringFunctionsUseAsciiRulesAndAlwaysTerminate) {
  const struct {
    const char* source;
    int max;
    const char* copied;
  } copies[] = {{"hello", 3, "he"}, {"hello", 1, ""}, {"hello", 6, "hello"}, {"hi", 10, "hi"}};
  for (const auto& c : copies) {
    char buffer[16];
    // The filler leaves no NUL in the buffer, so a copy that forgot its terminator would not
    // compare equal. The maximum includes that terminator: 3 leaves room for "he".
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(lstrcpynA(buffer, c.source, c.max), c.copied) << c.max;
  }

  const struct {
    const char* a;
    const char* b;
    int sign;
  } compares[] = {{"abc", "ABC", 0},
                  {"abc", "abd", -1},
                  {"b", "A", 1},
                  {"ab", "abc", -1},
                  {"\xC3\xA4", "\xC3\x84", 1}};
  for (const auto& c : compares) {
    int result = _stricmp(c.a, c.b);
    // Only the sign is part of the contract, so the result is reduced to -1, 0 or 1. The last row
    // holds the UTF-8 bytes of a small and a capital umlaut; they stay different because only
    // ASCII letters are folded.
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " " << c.b;
  }
  EXPECT_EQ(_strnicmp("abcX", "ABCy", 3), 0);
  EXPECT_NE(_strnicmp("abcX", "ABCy", 4), 0);

  // A writable array, because both calls change the text in place.
  char text[] = "Mixed \xC3\xA4 1";
  EXPECT_STREQ(_strupr(text), "MIXED \xC3\xA4 1");
  EXPECT_STREQ(_strlwr(text), "mixed \xC3\xA4 1");
  EXPECT_EQ(lstrlenA(nullptr), 0);
  EXPECT_EQ(lstrlenW(L"\u00E4b"), 2);
}

}  // namespace
