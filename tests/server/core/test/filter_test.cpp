// The event filter of "Quenzo.ini": silencing keys by model, the search order of the patterns,
// text entries and the error groups.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quenzo/CEventFilter.h"
#include "testprog/testing/ProgramTesting.h"

namespace {

using quenzo::CEventFilter;
using testprog::testing::WriteFile;

// Builds raw eight-byte log entries that carry just a code and a level and asks a CEventFilter
// whether each is reported. The fixture writes the settings and initialises a new filter from
// them, so a test's error group counters start at zero. For silencing keys and text entries the
// answer depends on the entry and the settings, but for groups it also depends on how many entries
// the same filter has seen before.
struct Entry {
  unsigned char bytes[8];
};

Entry Make(unsigned code, int level) {
  // The code takes the first byte and the low six bits of the second, and the level takes the two
  // bits above. Code 0x0400 at level 2 gives 00 84, so codes go up to 0x3FFF and levels from 0 to
  // 3.
  return {{static_cast<unsigned char>(code & 0xFF),
           static_cast<unsigned char>(((code >> 8) & 0x3F) | (level << 6)), 0, 0, 0, 0, 0, 0}};
}

class FilterTest : public testprog::testing::ProgramTest {
 protected:
  CEventFilter Filter(const std::string& ini, const std::string& model) {
    const auto path = machine_root() / "Quenzo.ini";
    WriteFile(path, ini);
    CEventFilter filter;
    filter.Init(model, path.string());
    return filter;
  }
};

TEST_F(FilterTest, SilencingKeys_TableOfCases) {
  struct Case {
    const char* name;
    const char* ini;
    const char* model;
    unsigned code;
    bool reported;
  };
  // X=1 is there just to make the model's section exist. Four digits are compared, so 0* matches
  // 0FFF but not 1000. For 0401 the key 04*=2 ends the search before 040*=0 is reached, and a 3 on
  // the full code ends it as well.
  const Case cases[] = {
      {"COMMON applies to a model with a section", "[COMMON]\n0400=0\n[CR300]\nX=1\n", "CR300",
       0x0400, false},
      {"COMMON does not apply without a model section", "[COMMON]\n0400=0\n", "CR300", 0x0400,
       true},
      {"STANDARD_METHOD without a model section", "[STANDARD_METHOD]\n0400=0\n", "CR300", 0x0400,
       false},
      {"STANDARD_METHOD ignored with a model section", "[STANDARD_METHOD]\n0400=0\n[CR300]\nX=1\n",
       "CR300", 0x0400, true},
      {"the model's own section", "[CR300]\n0402=0\n", "CR300", 0x0402, false},
      {"1 decides nothing, the pattern silences", "[STANDARD_METHOD]\n0400=1\n04*=0\n", "M", 0x0400,
       false},
      {"2 stops the search", "[STANDARD_METHOD]\n0400=2\n04*=0\n", "M", 0x0400, true},
      {"0* covers 0x0FFF", "[STANDARD_METHOD]\n0*=0\n", "M", 0x0FFF, false},
      {"0* does not cover 0x1000", "[STANDARD_METHOD]\n0*=0\n", "M", 0x1000, true},
      {"the full code before the patterns", "[STANDARD_METHOD]\n0*=0\n0401=3\n", "M", 0x0401, true},
      {"two digits before three", "[STANDARD_METHOD]\n04*=2\n040*=0\n", "M", 0x0401, true},
      {"no settings file at all", nullptr, "M", 0x0400, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CEventFilter filter;
    // Here no file is written at all, which differs from an empty one; the entry has to be
    // reported.
    if (c.ini == nullptr) {
      filter.Init(c.model, (machine_root() / "missing.ini").string());
    } else {
      filter = Filter(c.ini, c.model);
    }
    // The level is the same in each case, so the keys alone decide the result.
    Entry entry = Make(c.code, 2);
    EXPECT_EQ(filter.IsReported(entry.bytes), c.reported);
  }
}

TEST_F(FilterTest, TextEntries_ReportedByTheirLevelAlone) {
  CEventFilter filter = Filter("[COMMON]\n3F00=0\n[CR300]\nX=1\n", "CR300");
  for (int level = 0; level < 4; ++level) {
    SCOPED_TRACE(level);
    Entry entry = Make(0x3F00, level);
    // The key 3F00=0 would apply here, because the model has a section. Levels 2 and 3 are
    // reported all the same, and 0 and 1 are not.
    EXPECT_EQ(filter.IsReported(entry.bytes), level >= 2);
  }
  // Not a text entry: code 0x3F01 goes through the filter.
  Entry other = Make(0x3F01, 3);
  EXPECT_TRUE(filter.IsReported(other.bytes));
  EXPECT_FALSE(CEventFilter::IsTextEntry(other.bytes));
}

TEST_F(FilterTest, ErrorGroup_ReportsFromTheLimitOn) {
  CEventFilter filter =
      Filter("[ErrorGroup.Config]\nGROUP.0=0400, 0402\nLIMIT.0=3\nGROUP.2=0500\nLIMIT.2=5\n", "M");
  // Groups are numbered without gaps: loading stops at the first missing number.
  ASSERT_EQ(filter.Groups().Groups().size(), 1u) << "GROUP.2 without GROUP.1 is not loaded";
  EXPECT_EQ(filter.Groups().Groups()[0].codes, (std::vector<std::uint16_t>{0x0400, 0x0402}));
  // Both codes share one counter. The first two entries bring it to 2, below the limit of 3, and
  // the third and fourth are reported.
  const unsigned codes[] = {0x0400, 0x0402, 0x0400, 0x0402};
  const bool expected[] = {false, false, true, true};
  for (std::size_t i = 0; i < 4; ++i) {
    Entry entry = Make(codes[i], 2);
    EXPECT_EQ(filter.IsReported(entry.bytes), expected[i]) << i;
  }
  Entry outside = Make(0x0500, 2);
  // GROUP.2 would have held this first entry back with its limit of 5.
  EXPECT_TRUE(filter.IsReported(outside.bytes));
}

TEST_F(FilterTest, ErrorGroup_CounterDoesNotWrapBelowTheLimit) {
  CEventFilter filter = Filter("[ErrorGroup.Config]\nGROUP.0=0400\nLIMIT.0=2\n", "M");
  Entry entry = Make(0x0400, 2);
  EXPECT_FALSE(filter.IsReported(entry.bytes));
  // 70000 more candidates: a 16-bit counter would have passed 65535 and fallen below the limit.
  int reported = 0;
  for (int i = 0; i < 70000; ++i)
    reported += filter.IsReported(entry.bytes) ? 1 : 0;
  // A counter that wrapped would restart at 0 and 1, below the limit of 2, and two entries would
  // be lost.
  EXPECT_EQ(reported, 70000);
}

TEST_F(FilterTest, ErrorGroup_UnreadableValueAddsZero) {
  CEventFilter filter = Filter("[ErrorGroup.Config]\nGROUP.0=XYZ,0401\n", "M");
  ASSERT_EQ(filter.Groups().Groups().size(), 1u);
  // The unreadable value keeps its place in the list as code 0000 and does not discard the rest of
  // the group.
  EXPECT_EQ(filter.Groups().Groups()[0].codes, (std::vector<std::uint16_t>{0x0000, 0x0401}));
  // No LIMIT is given, so the limit is 1 and the group reports from its first entry.
  EXPECT_EQ(filter.Groups().Groups()[0].limit, 1);
}

}  // namespace
