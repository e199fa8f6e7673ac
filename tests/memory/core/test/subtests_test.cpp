// The subtests on small windows through the real accessor: clean memory passes, a fault beneath it
// is found at its address and classified (wrong on the first read only: read error; wrong on the
// second read too: write error), and the stop, pause and priority rules hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dravik/MemTestSubtests.h"
#include "fake_services.h"
#include "fault_injecting_window.h"
#include "platform/testing.h"

namespace dravik {
namespace {

using testing::FakeHost;
using testing::FaultInjectingWindow;
using Fault = FaultInjectingWindow::Fault;

// The worker number is part of the expected texts, where it appears as "ThreadId: 03" and
// "ThreadNr 03".
constexpr int kWorker = 3;

class SubtestsTest : public platform::testing::MachineRootTest {};

// Run's second argument is false only for kButterfly, so kExtButterfly gets true and makes 1024
// rounds where kButterfly makes 512. The subtests object lives for one call; what a test inspects
// afterwards is in the memory and host it passed in.
template <class Memory>
int RunSubtest(int subtest, Memory& memory, FakeHost& host, bool full = true) {
  MemTestSubtests<Memory> subtests(memory, host, kWorker, full);
  return subtests.Run(subtest, subtest != kButterfly);
}

// Windows are in bytes. Line bounce needs a whole 4 MB section, and 524288 gives the front side
// bus stress four 128 KB chunks, of which the stress pattern fills three.
TEST_F(SubtestsTest, CleanMemoryPassesEverySubtest) {
  struct Case {
    int subtest;
    std::size_t window;
  } const cases[] = {{kHouseNr, 65536},       {kLineBounce, 4194304},  {kPattern, 65536},
                     {kRandomPattern, 65536}, {kRandomAddress, 65536}, {kFsbStress, 524288},
                     {kButterfly, 16384},     {kExtButterfly, 8192}};
  for (const Case& c : cases) {
    FaultInjectingWindow window(c.window);
    FakeHost host;
    EXPECT_EQ(RunSubtest(c.subtest, window, host), kPassed) << c.subtest;
    // The streamed operands are evaluated only when the expectation fails, so front() is not
    // called on the empty list of a passing run.
    EXPECT_TRUE(host.failures.empty()) << c.subtest << ": " << host.failures.front().second;
    EXPECT_TRUE(host.warnings.empty()) << c.subtest;
    EXPECT_GT(host.priority_scopes, 0) << c.subtest;
    EXPECT_EQ(host.priority_depth, 0) << c.subtest;
  }
}

// One fault and the report it must cause. `result` is what Run returns and `code` is what reaches
// the host: line bounce returns kCheckFailed for both kinds of fault, and only the code tells them
// apart. The message is compared whole, so a trailing space counts.
struct FaultCase {
  const char* name;
  int subtest;
  std::size_t window;
  // An index of 32-bit words from the window's start, also for subtests that compare qwords: dword
  // 3 is the upper half of qword 1.
  std::size_t dword;  // where the fault sits
  Fault kind;
  int result;
  DWORD code;
  std::string message;
};

// Inject without a mask flips bit 16, so 0xFFFFFFFE reads as 0xFFFEFFFE. Only the first failure is
// compared, because a subtest with several phases may report a lasting fault more than once.
void ExpectFault(const FaultCase& c) {
  FaultInjectingWindow memory(c.window);
  memory.Inject(c.kind, c.dword);
  FakeHost host;
  EXPECT_EQ(RunSubtest(c.subtest, memory, host), c.result) << c.name;
  // A failed ASSERT leaves this function before front() can touch an empty list; the caller's loop
  // still goes on to its next case.
  ASSERT_FALSE(host.failures.empty()) << c.name;
  EXPECT_EQ(host.failures.front().first, c.code) << c.name;
  EXPECT_EQ(host.failures.front().second, c.message) << c.name;
  EXPECT_EQ(host.priority_depth, 0) << c.name;
}

// Each dword holds its own index, so the reported pattern is also the position: dword 9000 must
// hold 0x00002328.
TEST_F(SubtestsTest, HouseNumberFindsTheFaultyDword) {
  const FaultCase cases[] = {
      {"read", kHouseNr, 65536, 5, Fault::kFirstRead, kReadFailed, kErrorRead,
       "HouseNrTest: ReadError with Pattern 0x00000005 occurred !!"},
      {"write", kHouseNr, 65536, 9000, Fault::kFlip, kWriteFailed, kErrorWrite,
       "HouseNrTest: WriteError with Pattern 0x00002328 occurred !!"},
  };
  for (const FaultCase& c : cases)
    ExpectFault(c);
}

TEST_F(SubtestsTest, HouseNumberTellsAReadErrorByTheSecondRead) {
  // Dword 5 reads back 7 once, then 5.
  FaultInjectingWindow memory(65536);
  memory.Inject(Fault::kFirstRead, 5, 0x2);
  FakeHost host;
  EXPECT_EQ(RunSubtest(kHouseNr, memory, host), kReadFailed);
  // The wrong value was served once, so the verdict rests on the second read, which gave 5 again.
  EXPECT_EQ(memory.ReadFaultsShown(), 1);
  ASSERT_EQ(host.failures.size(), 1u);
  EXPECT_EQ(host.failures[0].first, kErrorRead);
}

// The messages print the dwords in memory order, not as qword values: a flip in dword 0 changes
// the first eight digits, one in dword 1 the next eight. "(2)" marks the second run of the pair.
// The last case starts 1048576 dwords, or 4 MB, into the window, so it is found only if the second
// section is checked too.
TEST_F(SubtestsTest, LineBounceFindsTheFaultyQwordInEitherRun) {
  // Bit 0, values ~1 and 1, bursts of one: qword 0 holds ~1 ~1, qword 1 holds 1 1.
  const FaultCase cases[] = {
      {"first run, read", kLineBounce, 4194304, 0, Fault::kFirstRead, kCheckFailed, kErrorRead,
       "LineBounceTest: ReadError occurred -> expected 0xFFFFFFFEFFFFFFFE 0x0000000100000001 -> "
       "received: 0xFFFEFFFEFFFFFFFE 0x0000000100000001 - Interleave is: 01"},
      {"first run, write", kLineBounce, 4194304, 1, Fault::kFlip, kCheckFailed, kErrorWrite,
       "LineBounceTest: WriteError occurred -> expected 0xFFFFFFFEFFFFFFFE 0x0000000100000001 -> "
       "received: 0xFFFFFFFEFFFEFFFE 0x0000000100000001 - Interleave is: 01 "},
      {"second run, read", kLineBounce, 4194304, 3, Fault::kFirstRead, kCheckFailed, kErrorRead,
       "LineBounceTest: ReadError (2) occurred -> expected 0xFFFFFFFEFFFFFFFE 0x0000000100000001 "
       "-> received: 0xFFFFFFFEFFFFFFFE 0x0000000100010001 - Interleave is: 01"},
      {"second section, write", kLineBounce, 8388608, 1048576 + 2, Fault::kFlip, kCheckFailed,
       kErrorWrite,
       "LineBounceTest: WriteError (2) occurred -> expected 0xFFFFFFFEFFFFFFFE 0x0000000100000001 "
       "-> received: 0xFFFFFFFEFFFFFFFE 0x0001000100000001 - Interleave is: 01"},
  };
  for (const FaultCase& c : cases)
    ExpectFault(c);
}

TEST_F(SubtestsTest, LineBounceFillsTheFirst128KOfEverySectionInBursts) {
  FaultInjectingWindow memory(8388608);
  FakeHost host;
  MemTestSubtests<FaultInjectingWindow> subtests(memory, host, kWorker, true);
  // A burst counts qwords: 2 qwords are 4 dwords of the first value, then 4 of the second, which
  // gives the period of 8 dwords below.
  subtests.WriteLineBounce(0xAAAAAAAA, 0x11111111, 2);
  for (std::size_t section : {std::size_t{0}, std::size_t{1048576}}) {
    const DWORD expected[8] = {0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA, 0xAAAAAAAA,
                               0x11111111, 0x11111111, 0x11111111, 0x11111111};
    for (std::size_t i = 0; i < 32768; ++i)
      ASSERT_EQ(memory.Stored(section + i), expected[i % 8]) << section << "+" << i;
    // Dword 32768 is the first one past the section's 128 KB and must still hold the 0 of an
    // untouched window.
    EXPECT_EQ(memory.Stored(section + 32768), 0u);
  }
  EXPECT_EQ(subtests.CheckLineBounce(0xAAAAAAAA, 0x11111111, 2), kPassed);
}

TEST_F(SubtestsTest, LineBounceNeedsAFourMegabyteWindow) {
  FaultInjectingWindow memory(4194304 - 4096);
  memory.Inject(Fault::kFlip, 0);
  FakeHost host;
  EXPECT_EQ(RunSubtest(kLineBounce, memory, host), kWindowTooSmall);
  EXPECT_TRUE(host.failures.empty());
  // Had the subtest written anything, dword 1 would hold 0xFFFFFFFE. Dword 0 carries the fault, so
  // its neighbour is the one to look at.
  EXPECT_EQ(memory.Stored(1), 0u);
}

// The period is in bytes, so a block is 2 dwords and the even blocks hold V. Dword 8 is in block 4
// and expects V, dword 6 is in block 3 and expects ~V, here ~0x12345678 = 0xEDCBA987. The message
// names the value the block should hold, not the one read.
TEST_F(SubtestsTest, PatternSubtestsFindTheFaultyBlock) {
  const FaultCase cases[] = {
      // Period 8: dword 3 lies in the second block, which holds ~V.
      {"pattern, read", kPattern, 65536, 3, Fault::kFirstRead, kReadFailed, kErrorRead,
       "PatternTest: ReadError occurred with Pattern 0xFFFFFFFF and Period 0x00000008 "},
      {"pattern, write", kPattern, 65536, 8, Fault::kFlip, kWriteFailed, kErrorWrite,
       "PatternTest: WriteError occurred with Pattern 0x00000000 and Period 0x00000008 "},
      {"random pattern, read", kRandomPattern, 65536, 0, Fault::kFirstRead, kReadFailed, kErrorRead,
       "RandomPatternTest: ReadError occurred with Pattern 0x12345678 and Period 0x00000008 "},
      {"random pattern, write", kRandomPattern, 65536, 6, Fault::kFlip, kWriteFailed, kErrorWrite,
       "RandomPatternTest: WriteError occurred with Pattern 0xEDCBA987 and Period 0x00000008 "},
  };
  for (const FaultCase& c : cases)
    ExpectFault(c);
}

// The window has 16384 dwords. A period of 32768 bytes gives two blocks of 8192 dwords, V then ~V;
// 65536 gives one block of V; 131072 fits no whole block, so nothing is written.
TEST_F(SubtestsTest, PatternFillWritesWholeBlocksOnly) {
  struct Case {
    DWORD period;
    std::size_t first_complement;  // dword where ~V begins; 0 for none
    bool writes;
  } const cases[] = {{32768, 8192, true}, {65536, 0, true}, {131072, 0, false}};
  for (const Case& c : cases) {
    FaultInjectingWindow memory(65536);
    FakeHost host;
    MemTestSubtests<FaultInjectingWindow> subtests(memory, host, kWorker, true);
    subtests.FillPattern(0x0F0F0F0F, c.period);
    for (std::size_t i = 0; i < 16384; ++i) {
      // first_complement is tested for 0 first, since i >= 0 holds for every dword and would turn
      // the single block of V into ~V.
      DWORD expected = !c.writes                                       ? 0
                       : c.first_complement && i >= c.first_complement ? 0xF0F0F0F0
                                                                       : 0x0F0F0F0F;
      ASSERT_EQ(memory.Stored(i), expected) << "period " << c.period << " dword " << i;
    }
    // With the longest period there is no block to compare, and the check passes on untouched
    // memory.
    EXPECT_EQ(subtests.CheckPattern(0x0F0F0F0F, c.period, "PatternTest"), kPassed);
  }
}

// The `n`th dword inside the window that the walk of `seed` visits, and the value it gets.
std::pair<DWORD, DWORD> NthVisit(const RandomAddressRow& row, DWORD seed, std::size_t dwords, int n,
                                 DWORD start) {
  DWORD value = start;
  // This pair comes back if the walk ends before visit n. Walks do not visit index 0, so a caller
  // can tell by an index of 0.
  std::pair<DWORD, DWORD> visit{0, 0};
  // The visitor returns true to go on and false to stop. Indices outside the window are passed
  // over without complementing the value, so the value depends only on the number of visits
  // inside.
  random_address::Walk(row, seed, [&](DWORD i) {
    if (i >= dwords)
      return true;
    // n counts from 0. With start 0 and n = 1001 the value has been complemented 1001 times, an
    // odd number, and is 0xFFFFFFFF.
    if (n-- == 0) {
      visit = {i, value};
      return false;
    }
    value = ~value;
    return true;
  });
  return visit;
}

TEST_F(SubtestsTest, RandomAddressFindsTheFaultyDword) {
  const std::size_t window = 65536;
  const RandomAddressRow& row = RandomAddressRowAt(0);
  const auto [index, expected] = NthVisit(row, row.seeds[0], window / 4, 1001, 0);
  ASSERT_NE(index, 0u);
  // For a read error the message shows the value of the second read, so expected and received are
  // equal; for a write error the flipped bit is still there.
  struct Case {
    Fault kind;
    DWORD code;
    std::string message;
  } const cases[] = {
      {Fault::kFirstRead, kErrorRead,
       Format("RandomAddressTest: ThreadId: 03 ReadError occurred -> expected 0x%08X -> "
              "received: 0x%08X; Index = 0x%08X",
              expected, expected, index)},
      {Fault::kFlip, kErrorWrite,
       Format("RandomAddressTest: ThreadId: 03 WriteError occurred -> expected 0x%08X -> "
              "received: 0x%08X; Index = 0x%08X",
              expected, expected ^ 0x00010000, index)},
  };
  for (const auto& c : cases)
    ExpectFault(
        {"random address", kRandomAddress, window, index, c.kind, kCheckFailed, c.code, c.message});
}

TEST_F(SubtestsTest, RandomAddressOnASmallWindowSkipsIndicesBeyondIt) {
  // A 6 MB window takes row 0, whose register reaches 2^21 dwords: the walk must not touch
  // anything past the window's 1572864 dwords.
  FaultInjectingWindow memory(6291456);
  FakeHost host;
  MemTestSubtests<FaultInjectingWindow> subtests(memory, host, kWorker, true);
  const RandomAddressRow& row = RandomAddressRowAt(RandomAddressRowFor(6291456));
  EXPECT_EQ(row.t1, 20);
  subtests.WriteRandomAddress(row, row.seeds[0], 0xFFFFFFFF);
  // The check needs the seed and start value of the write, because what a dword should hold
  // follows from its place in the walk.
  EXPECT_EQ(subtests.CheckRandomAddress(row, row.seeds[0], 0xFFFFFFFF), kPassed);
  EXPECT_TRUE(host.failures.empty());
}

// Dword i of the stress pattern, counted from the start of a chunk. The resource is raw bytes, so
// the value is copied out; i is not range checked and must stay below 32768.
std::uint32_t PatternDword(std::size_t i) {
  std::uint32_t value;
  std::memcpy(&value, FindBinaryResource("SisStress128k", "BINARY_PATTERN").data() + 4 * i, 4);
  return value;
}

TEST_F(SubtestsTest, StressPatternGoesToEveryChunkThatEndsInsideTheWindow) {
  FaultInjectingWindow memory(40 * 131072);
  FakeHost host;
  MemTestSubtests<FaultInjectingWindow> subtests(memory, host, kWorker, true);
  std::size_t chunks = 0;
  ASSERT_TRUE(subtests.FillResourcePattern(&chunks));
  // A chunk that ends exactly at the window's end is left out, so 40 chunks of room take 39
  // copies: chunk 38 is the last filled and chunk 39 stays 0.
  EXPECT_EQ(chunks, 39u);
  EXPECT_EQ(memory.Stored(38 * 32768 + 100), PatternDword(100));
  EXPECT_EQ(memory.Stored(39 * 32768 + 100), 0u);
  EXPECT_EQ(subtests.CheckResourcePattern(chunks), kPassed);
}

// Phase 1 reports a dword index within the chunk, 77 = 0x4D, while phase 2 reports a qword index
// from the window's start. Dword 10 of chunk 39 is even, so the flip lands in the low half of its
// qword. Unlike the random address test, the read error messages here show the wrong first value.
TEST_F(SubtestsTest, FrontSideBusStressFindsFaultsInBothPhases) {
  const std::size_t window = 40 * 131072;
  const std::size_t in_chunk_2 = 2 * 32768 + 77;
  // Chunk 39 gets no stress pattern: only the lane pattern of phase 2 reaches it.
  const std::size_t in_chunk_39 = 39 * 32768 + 10;
  std::vector<std::uint64_t> lane(kLanePatternQwords);
  BuildLanePattern(lane.data());
  const std::uint64_t lane_expected = lane[(in_chunk_39 / 2) % kLanePatternQwords];
  const FaultCase cases[] = {
      {"phase 1, read", kFsbStress, window, in_chunk_2, Fault::kFirstRead, kReadFailed, kErrorRead,
       Format("FSBStressTest: ThreadId: 03 ReadError occurred -> expected 0x%08X -> received: "
              "0x%08X; Index = 0x0000004D",
              PatternDword(77), PatternDword(77) ^ 0x00010000)},
      {"phase 1, write", kFsbStress, window, in_chunk_2, Fault::kFlip, kWriteFailed, kErrorWrite,
       Format("FSBStressTest: ThreadId: 03 WriteError occurred -> expected 0x%08X -> received: "
              "0x%08X; Index = 0x0000004D",
              PatternDword(77), PatternDword(77) ^ 0x00010000)},
      {"phase 2, read", kFsbStress, window, in_chunk_39, Fault::kFirstRead, kReadFailed, kErrorRead,
       Format("FSBStressTest: ThreadId: 03 ReadError occurred -> expected 0x%016llX -> received: "
              "0x%016llX; Index = 0x%08X",
              static_cast<unsigned long long>(lane_expected),
              static_cast<unsigned long long>(lane_expected ^ 0x00010000),
              static_cast<DWORD>(in_chunk_39 / 2))},
  };
  for (const FaultCase& c : cases)
    ExpectFault(c);
}

// A clean phase 2 must not replace the result of phase 1: the subtest still returns kReadFailed
// and adds no second failure.
TEST_F(SubtestsTest, FrontSideBusStressRunsPhaseTwoAfterAPhaseOneMismatch) {
  FaultInjectingWindow memory(4 * 131072);
  memory.Inject(Fault::kFirstRead, 1000);
  FakeHost host;
  EXPECT_EQ(RunSubtest(kFsbStress, memory, host), kReadFailed);
  // The read fault shows once: phase 2 reads the dword again and passes.
  EXPECT_EQ(memory.ReadFaultsShown(), 1);
  ASSERT_EQ(host.failures.size(), 1u);
  EXPECT_EQ(host.failures[0].first, kErrorRead);
}

TEST_F(SubtestsTest, FrontSideBusStressWithoutItsResourceRunsPhaseTwoOnly) {
  FaultInjectingWindow memory(4 * 131072);
  FakeHost host;
  host.pattern_missing = true;
  // A missing resource costs only a warning; the result comes from phase 2 alone.
  EXPECT_EQ(RunSubtest(kFsbStress, memory, host), kPassed);
  ASSERT_EQ(host.warnings.size(), 1u);
  EXPECT_EQ(host.warnings[0].first, kErrorResource);
  EXPECT_EQ(host.warnings[0].second,
            "FSBStressTest: FindResource(StressPattern128k) failed !! - ThreadNr 03 aborted !!");
  EXPECT_EQ(host.warning_system_errors[0], ERROR_RESOURCE_NAME_NOT_FOUND);
  EXPECT_EQ(host.priority_depth, 0);
}

// Front block b meets back block 15 - b, so 2 meets 13. Index counts qwords within the block:
// dword 10 is qword 5. The front value is reported as expected, so a fault in the front half shows
// up on that side. Both kinds of fault give kWriteFailed with kErrorCompare.
TEST_F(SubtestsTest, ButterflyComparesMirroredBlocks) {
  // 16 blocks of 512 bytes; round 0 fills every qword with 0x0000000100000001.
  const std::size_t window = 8192;
  const FaultCase cases[] = {
      // Block 13 is compared as the back block while the front is at block 2.
      {"write fault in the back half", kButterfly, window, 13 * 128 + 10, Fault::kFlip,
       kWriteFailed, kErrorCompare,
       "Butterfly-Test:  ThreadId: 03 CompareError occurred -> expected 0x0000000100000001 -> "
       "received: 0x0000000100010001; BlockNr = 0x00000002,Index = 0x00000005 "},
      {"read fault in the front half", kButterfly, window, 4 * 128 + 7, Fault::kFirstRead,
       kWriteFailed, kErrorCompare,
       "Butterfly-Test:  ThreadId: 03 CompareError occurred -> expected 0x0001000100000001 -> "
       "received: 0x0000000100000001; BlockNr = 0x00000004,Index = 0x00000003 "},
  };
  for (const FaultCase& c : cases)
    ExpectFault(c);
}

// The 512-byte block of butterfly round r.
std::vector<std::uint64_t> ButterflyBlock(DWORD r) {
  // Bit r % 32 is set in both halves of the qword: round 37 gives 0x0000002000000020.
  const std::uint64_t p = std::uint64_t{1} << (r % 32) << 32 | std::uint64_t{1} << (r % 32);
  // For the first 512 rounds both nibbles of m hold r / 32: round 37 gives 0x11, round 200 gives
  // 0x66.
  const DWORD m = (r >> 5) | ((r >> 1) & 0xF0);
  std::vector<std::uint64_t> block;
  // Each run length spreads the 8 bits of m over 8 * run qwords, in all 8 + 8 + 16 + 32 = 64. With
  // m = 0x11, ~p stands at qwords 0, 4, 8 and 12, then at 16-17, 24-25, 32-35 and 48-51.
  for (int run : {1, 1, 2, 4}) {
    for (int k = 0; k < 8; ++k) {
      for (int j = 0; j < run; ++j)
        block.push_back((m >> k) & 1 ? ~p : p);
    }
  }
  return block;
}

TEST_F(SubtestsTest, ButterflyLeavesTheBlockOfTheLastRoundInEveryBlock) {
  for (DWORD last_round : {DWORD{0}, DWORD{37}, DWORD{200}}) {
    FaultInjectingWindow window(16384);
    FakeHost host;
    // The stop is checked before a round fills memory, so a stop after 38 checks lets rounds 0 to
    // 37 run.
    host.stop_after = static_cast<int>(last_round) + 1;
    EXPECT_EQ(RunSubtest(kButterfly, window, host), kPassed);
    std::vector<std::uint64_t> block = ButterflyBlock(last_round);
    // Comparing complements equal pairs, so finding the block as filled also shows that a round's
    // complements cancel out.
    for (std::size_t q = 0; q < 16384 / 8; ++q)
      ASSERT_EQ(window.qwords()[q], block[q % 64]) << "round " << last_round << " qword " << q;
  }
}

// Each round makes one stop check and one pause check; the extended butterfly makes 1024 of each
// and one more pause check.
TEST_F(SubtestsTest, ButterflyPausesFourTimesUnlessFullAndTheExtendedOneRunsTwice) {
  struct Case {
    int subtest;
    bool full;
    std::size_t rests;
    int rounds;
  } const cases[] = {
      {kButterfly, false, 4, 512}, {kButterfly, true, 0, 512}, {kExtButterfly, true, 0, 1024}};
  for (const Case& c : cases) {
    FaultInjectingWindow window(8192);
    FakeHost host;
    EXPECT_EQ(RunSubtest(c.subtest, window, host, c.full), kPassed);
    // Compares both the number of rests and their length, 1000 each.
    EXPECT_EQ(host.rests, std::vector<DWORD>(c.rests, 1000)) << c.subtest << c.full;
    EXPECT_EQ(host.stop_calls, c.rounds);
    EXPECT_EQ(host.pause_checks, c.rounds + (c.subtest == kExtButterfly ? 1 : 0));
  }
}

TEST_F(SubtestsTest, AStopEndsTheSubtestWithAPass) {
  struct Case {
    int subtest;
    std::size_t window;
    int stop_calls;  // stop checks made before it ended
  } const cases[] = {{kLineBounce, 4194304, 1},
                     {kPattern, 65536, 1},
                     {kRandomPattern, 65536, 1},
                     {kRandomAddress, 65536, 1},
                     {kButterfly, 8192, 1}};
  for (const Case& c : cases) {
    FaultInjectingWindow window(c.window);
    FakeHost host;
    // The very first check already asks for a stop. That is not a failure, so the result is
    // kPassed, and the priority must be back to normal on this early exit too.
    host.stop_after = 0;
    EXPECT_EQ(RunSubtest(c.subtest, window, host), kPassed) << c.subtest;
    EXPECT_EQ(host.stop_calls, c.stop_calls) << c.subtest;
    EXPECT_EQ(host.priority_depth, 0) << c.subtest;
  }
}

}  // namespace
}  // namespace dravik
