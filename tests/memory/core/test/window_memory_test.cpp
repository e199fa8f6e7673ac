// The window's fills and searches themselves, on plain memory: over window and block sizes that
// are whole chunks, a word more or less than a chunk, and odd, each search finds one wrong word
// placed first, at the end of the first chunk, in the middle, at the end of a middle block and
// last, reports its index and the value as read, and does not see a wrong word just outside its
// range. The subtests' own tests put their faults near the start; these reach every position.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

#include "dravik/WindowMemory.h"

namespace dravik {
namespace {

// Both a low bit and one in the upper dword: a search over half of each word misses one of them.
constexpr std::uint64_t kFlips[] = {0x1, 0x0000800000000000ull};

// The positions a search must reach in `count` words; `chunk` and `block` are its inner steps.
std::set<std::size_t> Positions(std::size_t count, std::size_t chunk, std::size_t block) {
  std::set<std::size_t> at = {0, count / 2, count - 1, std::min(count, chunk) - 1};
  const std::size_t blocks = count / block;
  if (blocks > 0)
    at.insert((blocks / 2) * block + block - 1);
  return at;
}

TEST(WindowMemorySearches, SequenceFindsOneWrongDwordAnywhere) {
  // Dwords; the search goes in chunks of 1024.
  const std::size_t sizes[] = {1, 7, 1023, 1024, 1025, 3071, 16384};
  for (std::size_t dwords : sizes) {
    std::vector<std::uint32_t> buffer(dwords + 1);
    WindowMemory memory(buffer.data(), dwords * 4);
    memory.FillSequence32();
    for (std::size_t i = 0; i < dwords; ++i)
      ASSERT_EQ(buffer[i], static_cast<std::uint32_t>(i)) << dwords << " dwords, dword " << i;
    Mismatch found;
    EXPECT_FALSE(memory.FindSequence32(&found)) << dwords;
    // Beyond the window's end.
    buffer[dwords] = 0xDEADBEEF;
    EXPECT_FALSE(memory.FindSequence32(&found)) << dwords;
    for (std::size_t at : Positions(dwords, 1024, 1024)) {
      for (std::uint32_t flip : {0x1u, 0x80000000u}) {
        SCOPED_TRACE(::testing::Message() << dwords << " dwords, wrong dword " << at);
        buffer[at] ^= flip;
        ASSERT_TRUE(memory.FindSequence32(&found));
        EXPECT_EQ(found.index, at);
        EXPECT_EQ(found.value, static_cast<std::uint32_t>(at) ^ flip);
        buffer[at] ^= flip;
      }
    }
  }
}

struct AlternatingCase {
  std::size_t first;  // qwords before the range
  std::size_t block;  // qwords per block
  std::size_t blocks;
};

TEST(WindowMemorySearches, AlternatingFindsOneWrongQwordAnywhere) {
  // Blocks of 1, 2 and 4 qwords are compared a cache line at a time, longer ones block by block;
  // both go in chunks of 512 qwords.
  const AlternatingCase cases[] = {
      {0, 1, 1},   {0, 1, 7},   {0, 1, 512}, {0, 1, 1025}, {0, 2, 3},    {0, 2, 515},   {3, 2, 257},
      {0, 4, 1},   {0, 4, 257}, {5, 4, 9},   {0, 3, 11},   {0, 5, 205},  {0, 8, 129},   {1, 8, 3},
      {0, 512, 3}, {0, 511, 2}, {0, 513, 5}, {0, 1025, 3}, {7, 1031, 1}, {0, 16384, 2},
  };
  const std::uint64_t a = 0x0123456789ABCDEFull;
  const std::uint64_t b = ~a;
  for (const AlternatingCase& c : cases) {
    const std::size_t total = c.block * c.blocks;
    std::vector<std::uint64_t> buffer(c.first + total + 1);
    WindowMemory memory(buffer.data(), buffer.size() * 8);
    // Around the range: a wrong word on either side that no search of the range may see.
    if (c.first > 0)
      buffer[c.first - 1] = 0x5555;
    buffer[c.first + total] = 0xAAAA;
    memory.FillAlternating64(c.first, c.block, c.blocks, a, b);
    for (std::size_t i = 0; i < total; ++i) {
      ASSERT_EQ(buffer[c.first + i], (i / c.block) % 2 ? b : a)
          << c.first << "+" << c.block << "x" << c.blocks << ", qword " << i;
    }
    EXPECT_EQ(buffer[c.first + total], 0xAAAAu);
    Mismatch found;
    EXPECT_FALSE(memory.FindAlternating64(c.first, c.block, c.blocks, a, b, &found))
        << c.first << "+" << c.block << "x" << c.blocks;
    const std::size_t chunk = c.block < 8 ? 512 : std::min<std::size_t>(c.block, 512);
    for (std::size_t at : Positions(total, chunk, c.block)) {
      for (std::uint64_t flip : kFlips) {
        SCOPED_TRACE(::testing::Message() << c.first << "+" << c.block << "x" << c.blocks
                                          << ", wrong qword " << at << " flip " << flip);
        std::uint64_t& word = buffer[c.first + at];
        const std::uint64_t expected = word;
        word ^= flip;
        ASSERT_TRUE(memory.FindAlternating64(c.first, c.block, c.blocks, a, b, &found));
        EXPECT_EQ(found.index, c.first + at);
        EXPECT_EQ(found.value, expected ^ flip);
        word = expected;
      }
    }
  }
}

TEST(WindowMemorySearches, BlockFindsOneWrongQwordAnywhere) {
  const std::size_t counts[] = {1, 7, 64, 1000, 8193};
  for (std::size_t first : {std::size_t{0}, std::size_t{3}}) {
    for (std::size_t count : counts) {
      std::vector<std::uint64_t> expected(count);
      for (std::size_t i = 0; i < count; ++i)
        expected[i] = 0x9E3779B97F4A7C15ull * (i + 1);
      std::vector<std::uint64_t> buffer(first + count + 1, 0);
      std::copy(expected.begin(), expected.end(), buffer.begin() + first);
      WindowMemory memory(buffer.data(), buffer.size() * 8);
      Mismatch found;
      EXPECT_FALSE(memory.FindBlock64(first, expected.data(), count, &found)) << count;
      for (std::size_t at : Positions(count, count, count)) {
        for (std::uint64_t flip : kFlips) {
          SCOPED_TRACE(::testing::Message() << first << "+" << count << ", wrong qword " << at);
          buffer[first + at] ^= flip;
          ASSERT_TRUE(memory.FindBlock64(first, expected.data(), count, &found));
          EXPECT_EQ(found.index, first + at);
          EXPECT_EQ(found.value, expected[at] ^ flip);
          buffer[first + at] ^= flip;
        }
      }
    }
  }
}

// The butterfly's comparison: equal pairs before the wrong one are complemented, the pair that
// differs and everything after it are left as they were.
TEST(WindowMemorySearches, CompareAndComplementStopsAtOneWrongQwordAnywhere) {
  const std::size_t counts[] = {1, 7, 8, 9, 64, 100};
  for (std::size_t count : counts) {
    for (std::size_t at : Positions(count, 8, 8)) {
      for (std::uint64_t flip : kFlips) {
        SCOPED_TRACE(::testing::Message() << count << " qwords, wrong qword " << at);
        std::vector<std::uint64_t> buffer(2 * count);
        for (std::size_t i = 0; i < count; ++i)
          buffer[i] = buffer[count + i] = 0xF0F0F0F00F0F0F0Full + i;
        const std::vector<std::uint64_t> before = buffer;
        buffer[count + at] ^= flip;
        WindowMemory memory(buffer.data(), buffer.size() * 8);
        std::size_t stopped = 0;
        std::uint64_t front = 0;
        std::uint64_t back = 0;
        ASSERT_TRUE(memory.CompareAndComplement64(0, count, count, &stopped, &front, &back));
        EXPECT_EQ(stopped, at);
        EXPECT_EQ(front, before[at]);
        EXPECT_EQ(back, before[at] ^ flip);
        for (std::size_t i = 0; i < count; ++i) {
          const std::uint64_t want = i < at ? ~before[i] : before[i];
          EXPECT_EQ(buffer[i], want) << "front " << i;
          EXPECT_EQ(buffer[count + i], i == at ? want ^ flip : want) << "back " << i;
        }
      }
    }
    std::vector<std::uint64_t> equal(2 * count, 0x1234);
    WindowMemory memory(equal.data(), equal.size() * 8);
    std::size_t stopped = 0;
    std::uint64_t front = 0;
    std::uint64_t back = 0;
    EXPECT_FALSE(memory.CompareAndComplement64(0, count, count, &stopped, &front, &back));
    EXPECT_TRUE(std::all_of(equal.begin(), equal.end(), [](std::uint64_t q) {
      return q == ~0x1234ull;
    })) << count;
  }
}

TEST(WindowMemoryCopies, CopiesWriteExactlyTheirRangeWhereverItLies) {
  // Copies stream whole 64-byte pieces from 16-byte aligned targets and copy the rest plainly:
  // targets aligned and not, sizes of whole pieces, a piece and a part, and less than a piece.
  const std::size_t targets[] = {0, 8, 16, 72, 4096};
  const std::size_t sizes[] = {8, 64, 100, 512, 131072 + 24};
  std::vector<unsigned char> source(131072 + 64);
  for (std::size_t i = 0; i < source.size(); ++i)
    source[i] = static_cast<unsigned char>(i * 13 + 5);
  for (bool within : {false, true}) {
    for (std::size_t target : targets) {
      for (std::size_t bytes : sizes) {
        SCOPED_TRACE(::testing::Message() << (within ? "within" : "in") << ", target " << target
                                          << ", " << bytes << " bytes");
        // 16-byte aligned memory, as a window is; the source lies in it for a copy within.
        const std::size_t from = 2 * 131072;
        std::vector<std::uint64_t> words((from + source.size()) / 8, 0x5A5A5A5A5A5A5A5Aull);
        auto* base = reinterpret_cast<unsigned char*>(words.data());
        WindowMemory memory(base, words.size() * 8);
        if (within) {
          std::copy(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(bytes),
                    base + from);
          memory.CopyWithin(target, from, bytes);
        } else {
          memory.CopyIn(target, source.data(), bytes);
        }
        memory.FinishWrites();
        for (std::size_t i = 0; i < from; ++i) {
          const unsigned char expected =
              i >= target && i < target + bytes ? source[i - target] : 0x5A;
          ASSERT_EQ(base[i], expected) << "byte " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dravik
