/*
 * Checks BSTR allocation, length, reallocation and UTF-8 conversion where a BSTR parts from a C
 * string: the length is stored rather than found by a terminator, and null counts as empty text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/com.h"

namespace {

TEST(ComBstr, LengthsCountEmbeddedNuls) {
  struct Case {
    std::wstring text;
  } cases[] = {{L""}, {L"abc"}, {std::wstring(L"a\0b", 3)}, {std::wstring(L"\0\0", 2)}};
  for (const Case& c : cases) {
    BSTR b = SysAllocStringLen(c.text.data(), static_cast<UINT>(c.text.size()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), c.text.size());
    EXPECT_EQ(SysStringByteLen(b), c.text.size() * sizeof(wchar_t));
    EXPECT_EQ(platform::com::BstrView(b), c.text);
    EXPECT_EQ(b[c.text.size()], L'\0');  // terminated after the whole text
    SysFreeString(b);
  }
}

TEST(ComBstr, ByteLengthKeepsOddByteCounts) {
  BSTR b = SysAllocStringByteLen("xyz", 3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringByteLen(b), 3u);
  // Three bytes do not fill one 4-byte wchar_t, so the character count rounds down to 0; with
  // 2-byte characters it would be 1.
  EXPECT_EQ(SysStringLen(b), 0u);
  EXPECT_EQ(std::memcmp(b, "xyz", 3), 0);
  EXPECT_EQ(reinterpret_cast<const char*>(b)[3], '\0');
  SysFreeString(b);
  BSTR zeros = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(zeros, nullptr);
  EXPECT_EQ(SysStringLen(zeros), 4u);
  EXPECT_EQ(zeros[0], L'\0');
  SysFreeString(zeros);
}

TEST(ComBstr, NullIsEmpty) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  SysFreeString(nullptr);
  EXPECT_EQ(platform::com::Utf8FromBstr(nullptr), "");
  EXPECT_EQ(VarBstrCmp(nullptr, platform::com::ComBstr(L"").Get(), LOCALE_USER_DEFAULT, 0),
            VARCMP_EQ);
}

TEST(ComBstr, ReallocFromItsOwnText) {
  BSTR b = SysAllocString(L"hello world");
  // The source lies inside the string being replaced, so its text must be copied before the old
  // buffer is freed.
  ASSERT_TRUE(SysReAllocString(&b, b + 6));
  EXPECT_EQ(platform::com::BstrView(b), L"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, b, 3));
  EXPECT_EQ(platform::com::BstrView(b), L"wor");
  SysFreeString(b);
}

TEST(ComBstr, Utf8RoundTrip) {
  // The literal is split because a hex escape takes in every hex digit after it, and the e would
  // join \x9F.
  const std::string text =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC";
  platform::com::ComBstr b = platform::com::ComBstr::FromUtf8(text);
  // 11 bytes become 7 characters: four of one byte, two of two and one of three.
  EXPECT_EQ(b.Length(), 7u);
  EXPECT_EQ(b.Utf8(), text);
  platform::com::ComBstr copy = b;
  EXPECT_NE(copy.Get(), b.Get());
  EXPECT_EQ(copy.View(), b.View());
}

}  // namespace
