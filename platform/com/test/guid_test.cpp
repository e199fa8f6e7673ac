/*
 * Checks the conversions between GUIDs and their text, and the making of new GUIDs, through the
 * COM calls and the platform::com helpers. One sample value is the expected result of good texts
 * and the stale content that bad texts must overwrite. The tests share nothing else, need no
 * apartment or registry, and can run in any order.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/com.h"
#include "platform/testing.h"
#include "platform/text.h"

namespace {

// The last array spans two groups of the text: 9F4A is its first two bytes, 3CD45130F60A the other
// six.
constexpr GUID kSample = {
    0x887003CB, 0x46B0, 0x4BF4, {0x9F, 0x4A, 0x3C, 0xD4, 0x51, 0x30, 0xF6, 0x0A}};

TEST(ComGuid, TextFormsRoundTripToUpperCase) {
  struct Case {
    const wchar_t* text;
  } cases[] = {
      {L"{887003CB-46B0-4BF4-9F4A-3CD45130F60A}"},
      {L"{887003cb-46b0-4bf4-9f4a-3cd45130f60a}"},
      {L"{887003Cb-46b0-4Bf4-9F4a-3cD45130f60A}"},
  };
  for (const Case& c : cases) {
    CLSID parsed{};
    ASSERT_EQ(CLSIDFromString(c.text, &parsed), S_OK) << platform::WideToUtf8(c.text);
    EXPECT_TRUE(IsEqualGUID(parsed, kSample));
    wchar_t back[39];
    // The count returned includes the NUL: 38 characters and one more.
    ASSERT_EQ(StringFromGUID2(parsed, back, 39), 39);
    EXPECT_STREQ(back, L"{887003CB-46B0-4BF4-9F4A-3CD45130F60A}");
    IID iid{};
    EXPECT_EQ(IIDFromString(c.text, &iid), S_OK);
    EXPECT_EQ(iid, kSample);
  }
  EXPECT_EQ(platform::com::GuidToString(kSample), "{887003CB-46B0-4BF4-9F4A-3CD45130F60A}");
  EXPECT_EQ(platform::com::ParseGuid(std::string_view("{887003cb-46b0-4bf4-9f4a-3cd45130f60a}")),
            kSample);
}

TEST(ComGuid, BadFormsAreRefusedAndLeaveNullGuid) {
  const wchar_t* bad[] = {
      L"",
      L"887003CB-46B0-4BF4-9F4A-3CD45130F60A",     // no braces
      L"{887003CB-46B0-4BF4-9F4A-3CD45130F60A",    // no closing brace
      L"{887003CB-46B0-4BF4-9F4A-3CD45130F60}",    // one digit short
      L"{887003CB-46B0-4BF4-9F4A-3CD45130F60AA}",  // one digit long
      L"{887003CB46B0-4BF4-9F4A-3CD45130F60A-}",   // dash misplaced
      L"{887003CB-46B0-4BF4-9F4A-3CD45130F6GA}",   // not hexadecimal
      L"{887003CB-46B0-4BF4-9F4A-3CD45130F60A} ",  // trailing blank
      L"{ 87003CB-46B0-4BF4-9F4A-3CD45130F60A}",
  };
  for (const wchar_t* text : bad) {
    // Starts from a real GUID, so finding GUID_NULL afterwards proves that the failing call wrote
    // it.
    CLSID clsid = kSample;
    EXPECT_EQ(CLSIDFromString(text, &clsid), CO_E_CLASSSTRING) << platform::WideToUtf8(text);
    EXPECT_EQ(clsid, GUID_NULL);
    IID iid = kSample;
    // The same texts get a different code here than from CLSIDFromString.
    EXPECT_EQ(IIDFromString(text, &iid), E_INVALIDARG);
    EXPECT_EQ(iid, GUID_NULL);
  }
}

TEST(ComGuid, StringFromGuid2NeedsRoomForTheNul) {
  wchar_t text[39];
  // 38 would hold the characters but not the NUL, and the answer is 0 rather than a cut text.
  EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0);
  EXPECT_EQ(StringFromGUID2(kSample, text, 39), 39);
  EXPECT_EQ(text[38], L'\0');
}

TEST(ComGuid, CreatedGuidsAreVersionFourAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    GUID g{};
    ASSERT_EQ(CoCreateGuid(&g), S_OK);
    // The version is the top four bits of Data3; the variant is the top two bits of Data4[0],
    // binary 10, so that byte lies between 0x80 and 0xBF.
    EXPECT_EQ(g.Data3 >> 12, 4);
    EXPECT_EQ(g.Data4[0] & 0xC0, 0x80);
    seen.insert(platform::com::GuidToString(g));
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
