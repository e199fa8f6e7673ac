// CCStringConversion: both directions, the fallback for values that are no character, failures
// that keep the text, and its trace lines.
#include <gtest/gtest.h>

#include <cwchar>
#include <fstream>
#include <iterator>
#include <string>

#include "cclib/CCStringConversion.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace {

class CCStringConversionTest : public platform::testing::MachineRootTest {};

TEST_F(CCStringConversionTest, WideToNarrow_Table) {
  struct Case {
    const wchar_t* wide;
    const char* narrow;  // null: no result
  };
  // 0xD800 is the first half of a surrogate pair and has no second half here, so it stands for no
  // character. The letters around it show that the text before and after the bad value survives.
  const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'b', 0};
  // One past U+10FFFF, the last Unicode code point. The value needs a wchar_t of more than 16
  // bits.
  const wchar_t past_unicode[] = {static_cast<wchar_t>(0x110000), 0};
  // The expected text is UTF-8. The literal for the lone surrogate is split before the "b" because
  // a hex escape takes in as many hex digits as follow, and would swallow that letter.
  const Case cases[] = {
      {L"abc", "abc"},
      {L"", ""},
      {L"Grüße €", "Grüße €"},
      // Two Far-East characters need six bytes; one byte per character would not hold them.
      {L"\u65E5\u672C", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {L"\U0001F600", "\xF0\x9F\x98\x80"},
      // Not characters: the system's conversion puts the replacement character in their place.
      {lone_surrogate,
       "a\xEF\xBF\xBD"
       "b"},
      {past_unicode, "\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    CCStringConversion text(c.wide);
    EXPECT_TRUE(text.IsWide());
    const char* narrow = text.Convert2A();
    ASSERT_NE(narrow, nullptr);
    EXPECT_STREQ(narrow, c.narrow);
    EXPECT_FALSE(text.IsWide());
    // Compares addresses, not text: once the object is narrow, the operator has to return the
    // buffer that Convert2A made.
    EXPECT_EQ(static_cast<const char*>(text), narrow);  // no second conversion
  }
}

TEST_F(CCStringConversionTest, NarrowToWide_Table) {
  struct Case {
    const char* narrow;
    const wchar_t* wide;  // null: the conversion fails and the text stays 8-bit
  };
  // This direction is strict: 0xFF and 0xFE never occur in UTF-8, and 0xC0 0xAF spells "/" in two
  // bytes where one is required. Such input fails as a whole, whereas the other direction puts in
  // a replacement character.
  const Case cases[] = {
      {"abc", L"abc"},           {"", L""},
      {"Grüße €", L"Grüße €"},   {"\xF0\x9F\x98\x80", L"\U0001F600"},
      {"bad \xFF\xFE", nullptr}, {"\xC0\xAF", nullptr},  // an overlong form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.narrow);
    CCStringConversion text(c.narrow);
    EXPECT_FALSE(text.IsWide());
    const wchar_t* wide = text.Convert2W();
    if (c.wide == nullptr) {
      EXPECT_EQ(wide, nullptr);
      EXPECT_FALSE(text.IsWide());
      EXPECT_STREQ(text.Convert2A(), c.narrow);  // the text is kept
    } else {
      ASSERT_NE(wide, nullptr);
      EXPECT_EQ(std::wcscmp(wide, c.wide), 0);
      EXPECT_TRUE(text.IsWide());
      EXPECT_EQ(static_cast<const wchar_t*>(text), wide);
    }
  }
}

TEST_F(CCStringConversionTest, EmptyObjects_GiveNull) {
  CCStringConversion none;
  EXPECT_FALSE(none.IsWide());
  EXPECT_EQ(none.Convert2A(), nullptr);
  EXPECT_EQ(none.Convert2W(), nullptr);

  // The constructor chosen, not the text, decides IsWide: a null wide pointer makes a wide object
  // that is empty, and a null narrow pointer below makes a narrow one. The casts select the
  // overload, which a bare nullptr would leave open.
  CCStringConversion null_wide(static_cast<const wchar_t*>(nullptr));
  EXPECT_TRUE(null_wide.IsWide());
  EXPECT_TRUE(null_wide.IsEmpty());
  EXPECT_EQ(null_wide.Convert2A(), nullptr);
  EXPECT_EQ(null_wide.Convert2W(), nullptr);

  CCStringConversion null_narrow(static_cast<const char*>(nullptr));
  EXPECT_FALSE(null_narrow.IsWide());
  EXPECT_EQ(static_cast<const char*>(null_narrow), nullptr);
}

TEST_F(CCStringConversionTest, RoundTrip_KeepsTheText) {
  CCStringConversion text("Prüfung 日本");
  // Copied into a wstring, so that the check of the wide text does not depend on a buffer the
  // object owns and may replace at the next conversion.
  std::wstring wide = text.Convert2W();
  EXPECT_EQ(wide, L"Prüfung 日本");
  EXPECT_STREQ(text.Convert2A(), "Prüfung 日本");
  CCStringConversion moved(std::move(text));
  EXPECT_STREQ(moved.Convert2A(), "Prüfung 日本");
}

std::string ReadUtf16File(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::u16string units;
  // Starts at 2 to pass over the two bytes of the byte-order mark and joins the rest in pairs, low
  // byte first: 0x41 0x00 becomes "A". An odd last byte is dropped. Without the casts to unsigned
  // char, a byte from 0x80 up could be sign-extended and spoil the upper half of the unit.
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  return platform::Utf16ToUtf8(units);
}

// The program's own trace object is switched on here; this is the one test that uses it.
TEST_F(CCStringConversionTest, Traces_MethodsAndTheFallback) {
  std::filesystem::path file = machine_root() / "conversion.trc";
  ASSERT_TRUE(gg_trace.Enable_By_Param(file.c_str(), 6, 0));
  {
    // 0xDC00 is the second half of a pair without a first, which sends the conversion into its
    // fallback. The enclosing scope ends before the file is read, because the destructors write
    // trace lines that are expected too.
    const wchar_t odd[] = {L'x', static_cast<wchar_t>(0xDC00), 0};
    CCStringConversion text(odd);
    EXPECT_NE(static_cast<const char*>(text), nullptr);
    CCStringConversion bad("\xFF");
    EXPECT_EQ(bad.Convert2W(), nullptr);
  }
  std::string text = ReadUtf16File(file);
  for (const char* expected :
       {"\tInfoCC\tCCStringConversion\tCCStringConversion\tEnter\tAn instance of "
        "CCStringConversion has been created.\tszwSrc: 0x",
        "\tInfoCC\tCCStringConversion\toperator LPCSTR\tEnter\tMethod operator LPCSTR has been "
        "entered.\t\r\n",
        "\tInfoCC\tCCStringConversion\tConvert2A\tLeave\tMethod Convert2A has been left.\t\r\n",
        "\tVerboseCC\tCCStringConversion\tConvert2A\tInternal\tCould not convert unicode to ansi "
        "string because of unrecognized character, using different api\t\r\n",
        "\tError\tCCStringConversion\tConvert2W\tInternal\tFailure converting CHARs to "
        "WCHARs\t\r\n",
        "\tszSrc: \xFF\r\n",
        "\tCCStringConversion\t~CCStringConversion\tLeave\tAn instance of CCStringConversion has "
        "been destroyed.\t\r\n"}) {
    // The expected text goes to UTF-16 and back, as the file's text ends with the same conversion.
    // The byte 0xFF is no valid UTF-8 and would not match in its raw form.
    EXPECT_NE(text.find(platform::Utf16ToUtf8(platform::Utf8ToUtf16(expected))), std::string::npos)
        << expected;
  }
}

}  // namespace
