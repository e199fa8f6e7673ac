// The subtests' tables: the stress pattern's form, the lane pattern, the random address
// registers and the subtest selection.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "dravik/MemTestSubtests.h"
#include "dravik/MemTestTables.h"
#include "dravik/MemTestTypes.h"
#include "platform/testing.h"

namespace dravik {
namespace {

class MemTestTablesTest : public platform::testing::MachineRootTest {};

// The resource length must be a multiple of 4: the vector's size is rounded down, but all bytes
// are copied.
std::vector<std::uint32_t> StressDwords() {
  std::span<const std::byte> pattern = FindBinaryResource("SisStress128k", "BINARY_PATTERN");
  std::vector<std::uint32_t> dwords(pattern.size() / 4);
  std::memcpy(dwords.data(), pattern.data(), pattern.size());
  return dwords;
}

// The 131072 bytes are 256 blocks of 128 dwords. Each of the first 128 blocks is built from one
// 32-bit value and its complement; each later block has four quarters of 32 dwords, each built
// from a pair l, h with zeros and ones between.
TEST_F(MemTestTablesTest, StressPatternHasTheFormOfItsBlocks) {
  std::vector<std::uint32_t> d = StressDwords();
  ASSERT_EQ(d.size() * 4, kStressPatternBytes);
  // Holds the values of both halves, so no value or pair may occur twice in the whole pattern. A
  // single value goes in with a zero upper half.
  std::set<std::uint64_t> values;
  const bool complemented[16] = {false, false, true,  true,  false, false, true,  true,
                                 true,  true,  false, false, true,  true,  false, false};
  for (int block = 0; block < 128; ++block) {
    const std::uint32_t* b = d.data() + block * 128;
    const std::uint32_t x = b[0];
    EXPECT_TRUE(values.insert(x).second) << "block " << block;
    for (int i = 0; i < 128; ++i)
      ASSERT_EQ(b[i], complemented[i % 16] ? ~x : x) << "block " << block << " dword " << i;
  }
  for (int block = 128; block < 256; ++block) {
    const bool second = (block >= 160 && block < 192) || block >= 224;
    for (int quarter = 0; quarter < 4; ++quarter) {
      const std::uint32_t* q = d.data() + block * 128 + quarter * 32;
      const std::uint32_t l = q[0];
      // h is the second dword in one layout and the fifth in the other, so the layout must be
      // chosen before h can be read.
      const std::uint32_t h = second ? q[4] : q[1];
      EXPECT_TRUE(values.insert(std::uint64_t{h} << 32 | l).second) << "block " << block;
      const std::uint32_t first_layout[8] = {l, h, 0, ~0u, ~l, ~h, ~0u, 0};
      const std::uint32_t second_layout[8] = {l, 0, ~l, ~0u, h, ~0u, ~h, 0};
      const std::uint32_t* layout = second ? second_layout : first_layout;
      for (int i = 0; i < 32; ++i)
        ASSERT_EQ(q[i], layout[i % 8])
            << "block " << block << " quarter " << quarter << " dword " << i;
    }
  }
}

TEST_F(MemTestTablesTest, ResourcesAreFoundByNameAndTypeWithoutCase) {
  EXPECT_EQ(FindBinaryResource("sisstress128K", "binary_pattern").size(), kStressPatternBytes);
  EXPECT_TRUE(FindBinaryResource("SisStress64k", "BINARY_PATTERN").empty());
  EXPECT_TRUE(FindBinaryResource("SisStress128k", "BITMAP").empty());
}

TEST_F(MemTestTablesTest, LanePatternWalksOneByteLaneAcrossBothQwords) {
  std::vector<std::uint64_t> lane(kLanePatternQwords);
  BuildLanePattern(lane.data());
  for (int k = 0; k < 16; ++k) {
    // Segment 0 has 0xFF in the top byte of a, segment 7 in its lowest, and segment 8 starts again
    // at the top of b. The k < 8 tests also keep the shift below 64, where it would be undefined.
    const std::uint64_t a = k < 8 ? 0xFF00000000000000ull >> (8 * k) : 0;
    const std::uint64_t b = k < 8 ? 0 : 0xFF00000000000000ull >> (8 * (k - 8));
    for (int i = 0; i < 512; ++i) {
      const std::uint64_t expected[4] = {a, b, ~a, ~b};
      ASSERT_EQ(lane[k * 512 + i], expected[i % 4]) << "segment " << k << " qword " << i;
    }
  }
}

// The upper bounds are inclusive: 8388608 bytes still take row 0, one page more takes row 1. Row 2
// has t1 = 22, so its indices reach 2^23 dwords, exactly the 33554432 bytes of the last case.
TEST_F(MemTestTablesTest, RandomAddressRowFollowsTheWindowSize) {
  struct Case {
    DWORD window;
    int row;
  } const cases[] = {{4096, 0},           {4194304, 0},  {6291456, 0},  {8388608, 0},
                     {8388608 + 4096, 1}, {16777216, 1}, {20971520, 2}, {33554432, 2}};
  for (const Case& c : cases)
    EXPECT_EQ(RandomAddressRowFor(c.window), c.row) << c.window;
  EXPECT_EQ(RandomAddressRowAt(2).t1, 22);
  EXPECT_EQ(RandomAddressRowAt(2).seeds.size(), 2u);
  EXPECT_EQ(RandomAddressRowAt(9).t3, 26);
}

TEST_F(MemTestTablesTest, RandomAddressWalksComeBackToTheirSeedWithoutZero) {
  for (int r = 0; r < 3; ++r) {
    const RandomAddressRow& row = RandomAddressRowAt(r);
    // A register of t1 + 1 bits has this many nonzero states: 2^21 - 1 = 2097151 for t1 = 20.
    const std::uint64_t states = (std::uint64_t{1} << (row.t1 + 1)) - 1;
    for (DWORD seed : row.seeds) {
      std::uint64_t steps = 0;
      bool zero = false;
      DWORD last = 0;
      random_address::Walk(row, seed, [&](DWORD i) {
        ++steps;
        zero = zero || i == 0;
        last = i;
        // The visitor never stops the walk, so the walk has to end by itself on coming back to its
        // seed.
        return true;
      });
      EXPECT_EQ(last, seed) << "row " << r << " seed " << seed;
      // A walk may be shorter than the full cycle but not longer, which would mean a state was
      // visited twice.
      EXPECT_LE(steps, states) << "row " << r << " seed " << seed;
      EXPECT_FALSE(zero) << "row " << r << " seed " << seed;
    }
  }
}

TEST_F(MemTestTablesTest, SubtestMaskSelectsSubtestsButNeverTheExtendedButterfly) {
  // Bits 2 and 3 are set in 0x0C, so flags 2 and 3 come on: bit n selects subtest n.
  SubtestFlags flags = SubtestFlagsFromMask(0x0C);
  EXPECT_EQ(flags, (SubtestFlags{false, false, true, true, false, false, false, false}));
  EXPECT_EQ(SubtestsOn(flags), 2);
  flags = SubtestFlagsFromMask(0xFFFFFFFF);
  EXPECT_FALSE(flags[kExtButterfly]);
  // Eight flags less the extended butterfly, whose bit in the mask is ignored.
  EXPECT_EQ(SubtestsOn(flags), 7);
  // The extended butterfly alone still runs the butterfly subtest, counted once.
  SubtestFlags extended{};
  extended[kExtButterfly] = true;
  EXPECT_TRUE(SubtestIsOn(extended, kButterfly));
  EXPECT_EQ(SubtestsOn(extended), 1);
}

}  // namespace
}  // namespace dravik
