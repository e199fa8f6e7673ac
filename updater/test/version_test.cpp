/*
 * Tests version ordering, where parts compare as numbers and absent parts count as zero.
 */
#include "updater/version.h"

#include <gtest/gtest.h>

namespace {

TEST(VersionTest, ComparesPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  // "1.10" beats "1.9" since 10 > 9; "x1" has no leading number and equals "0".
  const Case cases[] = {
      {"1.0", "1.0", 0},  {"1.10", "1.9", 1},  {"1.9", "1.10", -1}, {"2", "1.99", 1},
      {"1.05", "1.5", 0}, {"1.5.2", "1.5", 1}, {"2b", "2", 0},      {"", "0", 0},
      {"", "0.1", -1},    {"x1", "0", 0},      {"1.0", "1", 0},     {"1.", "1", 0},
      {"10.0", "9.9", 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(novrel::CompareVersions(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

}  // namespace
