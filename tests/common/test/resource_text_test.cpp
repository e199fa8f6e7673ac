// Resource string tables and the typed formatting of their printf-style conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testprog/ResourceText.h"

namespace {

using testprog::FormatArgument;
using testprog::FormatResource;

TEST(TestProgramResources, StringTable_IdsTextsEscapesAndComments) {
  testprog::StringTable table = testprog::ParseStringTable(
      "# a comment\r\n101=About Dravik.exe\r\n103=a\\tb\\\\c\n\n=no id\nx1=bad id\n7=last");
  EXPECT_EQ(table,
            (testprog::StringTable{{101, "About Dravik.exe"}, {103, "a\tb\\c"}, {7, "last"}}));
  EXPECT_TRUE(testprog::LoadStringTable(":/no/such/table.txt").empty());
}

TEST(TestProgramResources, FormatResource_TypedConversions) {
  struct Case {
    std::string pattern;
    std::vector<FormatArgument> arguments;
    std::string expected;
  };
  const Case cases[] = {
      {"size of Testarea = %I64u MByte, splitted into %d Buffer(s) - ProcessAffinity = 0x%08lX",
       {std::uint64_t{5000000000}, std::int64_t{4}, std::uint64_t{0x0F}},
       "size of Testarea = 5000000000 MByte, splitted into 4 Buffer(s) - ProcessAffinity = "
       "0x0000000F"},
      {"%lu KB", {std::uint64_t{16384}}, "16384 KB"},
      {"%d/%02d %s", {std::int64_t{-3}, std::int64_t{7}, std::string("x")}, "-3/07 x"},
      {"100%% %x", {std::uint64_t{255}}, "100% ff"},
      // A conversion without its argument, or with one of the wrong kind, stays as written.
      {"%s and %d", {std::int64_t{1}}, "%s and %d"},
      {"%lu %lu", {std::uint64_t{1}}, "1 %lu"},
      // Conversions that are not ours are text.
      {"%n%p", {std::uint64_t{1}}, "%n%p"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(FormatResource(c.pattern, c.arguments), c.expected);
  }
}

}  // namespace
