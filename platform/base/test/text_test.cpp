/*
 * Converts the same texts between UTF-8, UTF-16 and wide strings in both directions, then checks
 * malformed input and ASCII case folding.
 */
#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

struct TextCase {
  const char* utf8;
  std::u16string utf16;
};

// U+1F600 is the case where the encodings differ most: four bytes in UTF-8, a surrogate pair in
// UTF-16 and a single wchar_t on Linux.
TEST(Text, RoundTripsThroughUtf16AndWide) {
  const TextCase cases[] = {
      {"", u""},
      {"Wendrel", u"Wendrel"},
      {"Gr\xC3\xBC\xC3\x9F" "e", u"Gr\u00FC\u00DFe"},
      {"\xE2\x82\xAC 5", u"\u20AC 5"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(platform::Utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(platform::Utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
    EXPECT_EQ(platform::WideToUtf8(platform::Utf8ToWide(c.utf8)), c.utf8);
    EXPECT_EQ(platform::WideToUtf16(platform::Utf16ToWide(c.utf16)), c.utf16);
  }
}

TEST(Text, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(platform::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::Utf8ToUtf16("\xC3"), u"\uFFFD");           // truncated
  // The two bytes of the overlong form yield one replacement character together, not one each.
  EXPECT_EQ(platform::Utf8ToUtf16("\xC0\xAF"), u"\uFFFD");       // overlong
  EXPECT_EQ(platform::Utf16ToUtf8(std::u16string(1, u'\xD800')), "\xEF\xBF\xBD");  // lone surrogate
}

TEST(Text, EqualsNoCaseFoldsAsciiOnly) {
  EXPECT_TRUE(platform::EqualsNoCase("HKEY_LOCAL_MACHINE\\Software", "hkey_local_machine\\SOFTWARE"));
  EXPECT_FALSE(platform::EqualsNoCase("abc", "abd"));
  // A common prefix is not enough; the lengths must agree as well.
  EXPECT_FALSE(platform::EqualsNoCase("abc", "abcd"));
  EXPECT_EQ(platform::FoldCase("Runwarden.EXE"), "runwarden.exe");
}

}  // namespace
