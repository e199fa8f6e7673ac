// The seven subtests a memory test worker runs on each portion of its buffer mapped into its
// window: house number, line bounce, write/read pattern, random pattern, random address,
// front-side-bus stress and butterfly. Each returns kPassed or a failure result; a failing word
// is read again, and the second read tells a read error (it now holds what was written) from a
// write error (it still does not).
//
// `Memory` is WindowMemory for the real window or a test's fault-injecting stand-in.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>

#include "dravik/MemTestFormat.h"
#include "dravik/MemTestTables.h"
#include "dravik/MemTestTypes.h"
#include "dravik/WindowMemory.h"
#include "platform/error.h"

namespace dravik {

// What a subtest asks of its worker.
class SubtestHost {
 public:
  virtual ~SubtestHost() = default;
  // The program-wide stop event, polled with a zero time-out.
  virtual bool StopRequested() = 0;
  // Waits while the test handler has paused the test, with the record showing it.
  virtual void PauseCheck() = 0;
  // Around every fill and every check.
  virtual void SetTestThreadPriority() = 0;
  // TestPriority calls this from its destructor, so an implementation must not throw: a destructor
  // that lets an exception escape ends the program.
  virtual void SetStandardThreadPriority() = 0;
  // A memory error: "Error.log" and the worker's record (severity 2).
  virtual void ReportFailure(DWORD toolError, const std::string& text) = 0;
  // A subtest that could not run its step: "Error.log" with the system error, a warning in the
  // worker's record (severity 0).
  virtual void ReportWarning(DWORD systemError, DWORD toolError, const std::string& text) = 0;
  // Supplies the value of RandomPatternTest. A host that returns a fixed count makes that subtest
  // repeat the same patterns.
  virtual DWORD TickCount() = 0;
  // Sleeps; the stop event cuts it short.
  virtual void Rest(DWORD milliseconds) = 0;
  // The resource "SisStress128k" of type "BINARY_PATTERN"; empty when it cannot be loaded.
  virtual std::span<const std::byte> LoadStressPattern() = 0;
};

// Runs the subtests on whatever window `Memory` presents at the time of the call. Each subtest
// fills the window, checks it and returns a result code, with no test state kept in the object
// between calls. The fills and checks return to the standard priority before the subtests poll for
// a stop or a pause, so a worker does not wait at the test priority. A stop request makes a
// subtest return kPassed, so an interrupted run does not count as a memory error.
template <class Memory>
class MemTestSubtests {
 public:
  // Keeps references to both arguments, so the memory and the host must outlive this object.
  // `index` goes into the error texts alone; `full` drops the butterfly's one-second rests.
  MemTestSubtests(Memory& memory, SubtestHost& host, int index, bool full)
      : m_Memory(memory), m_Host(host), m_nIndex(index), m_bFull(full) {}

  int HouseNrTest();
  int LineBounceTest();
  int PatternTest();
  int RandomPatternTest();
  int RandomAddressTest();
  int FSBStressTest();
  int ButterflyTest(bool extended);

  // Runs the subtest of index `subtest` (kHouseNr .. kButterfly); any later index runs the
  // butterfly test as well, extended when `extended_butterfly` is set.
  int Run(int subtest, bool extended_butterfly) {
    switch (subtest) {
      case kHouseNr:
        return HouseNrTest();
      case kLineBounce:
        return LineBounceTest();
      case kPattern:
        return PatternTest();
      case kRandomPattern:
        return RandomPatternTest();
      case kRandomAddress:
        return RandomAddressTest();
      case kFsbStress:
        return FSBStressTest();
      default:
        return ButterflyTest(extended_butterfly);
    }
  }

  // The steps, for the subtests above and for tests.
  void WriteLineBounce(DWORD first, DWORD second, DWORD burst);
  // Expects the window as WriteLineBounce left it with the same three arguments. The other checks
  // depend on their fills in the same way: nothing in the window records which pattern it holds.
  int CheckLineBounce(DWORD first, DWORD second, DWORD burst);
  void FillPattern(DWORD value, DWORD period);
  int CheckPattern(DWORD value, DWORD period, const char* prefix);
  void WriteRandomAddress(const RandomAddressRow& row, DWORD seed, DWORD value);
  int CheckRandomAddress(const RandomAddressRow& row, DWORD seed, DWORD value);
  // False when the resource is missing; else the chunks written go to *chunks.
  bool FillResourcePattern(std::size_t* chunks);
  int CheckResourcePattern(std::size_t chunks);
  void FillLanePattern(const std::uint64_t* lane);
  int CheckLanePattern(const std::uint64_t* lane);
  int ButterflyRounds();

 private:
  // Every fill and check runs at the test priority and goes back to the standard one on every
  // return.
  class TestPriority {
   public:
    // Takes effect for the scope of the object. The objects must not be nested, because the inner
    // destructor would set the standard priority while the outer scope is still testing.
    explicit TestPriority(SubtestHost& host) : m_Host(host) { m_Host.SetTestThreadPriority(); }
    ~TestPriority() { m_Host.SetStandardThreadPriority(); }
    TestPriority(const TestPriority&) = delete;
    TestPriority& operator=(const TestPriority&) = delete;

   private:
    SubtestHost& m_Host;
  };

  // Puts the same dword in both halves of a qword: Pair(0x00000001) is 0x0000000100000001. The
  // value is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  static std::uint64_t Pair(DWORD value) { return std::uint64_t{value} << 32 | value; }
  static DWORD Low(std::uint64_t q) { return static_cast<DWORD>(q); }
  static DWORD High(std::uint64_t q) { return static_cast<DWORD>(q >> 32); }

  int FillAndCheck(DWORD value, DWORD period, const char* prefix);
  std::span<const std::byte> StressPattern();

  Memory& m_Memory;
  SubtestHost& m_Host;
  int m_nIndex;
  bool m_bFull;
};

// ---- house number ----

template <class Memory>
int MemTestSubtests<Memory>::HouseNrTest() {
  {
    // The inner scope ends the test priority after the fill; the check below then takes it anew.
    TestPriority priority(m_Host);
    m_Memory.FillSequence32();
  }
  TestPriority priority(m_Host);
  Mismatch found;
  if (!m_Memory.FindSequence32(&found))
    return kPassed;
  // Each dword is expected to hold its own index, so dword 5 must read 5. The index of the
  // mismatch is therefore also the expected value, and no pattern has to be kept.
  const DWORD expected = static_cast<DWORD>(found.index);
  if (m_Memory.Reread32(found.index) == expected) {
    m_Host.ReportFailure(
        kErrorRead, Format("HouseNrTest: ReadError with Pattern 0x%08X occurred !!", expected));
    return kReadFailed;
  }
  m_Host.ReportFailure(kErrorWrite,
                       Format("HouseNrTest: WriteError with Pattern 0x%08X occurred !!", expected));
  return kWriteFailed;
}

// ---- line bounce ----

namespace line_bounce {
// Sizes in bytes: of each 4 MiB section, the first 128 KiB are written and checked. That is 16384
// qwords at the start of every 524288.
inline constexpr DWORD kSection = 4194304;
inline constexpr std::size_t kSectionQwords = kSection / 8;
inline constexpr std::size_t kRunQwords = 131072 / 8;
}  // namespace line_bounce

// Writes runs of `burst` qwords that alternate between the two values, starting again with `first`
// at each section. With a burst of 4, a section gets 4096 runs: four qwords of `first`, four of
// `second` and so on. `burst` must divide kRunQwords, or the run count is rounded down. A
// remainder of the window shorter than a section is left alone.
template <class Memory>
void MemTestSubtests<Memory>::WriteLineBounce(DWORD first, DWORD second, DWORD burst) {
  using namespace line_bounce;
  TestPriority priority(m_Host);
  const std::size_t sections = m_Memory.Bytes() / kSection;
  for (std::size_t s = 0; s < sections; ++s)
    m_Memory.FillAlternating64(s * kSectionQwords, burst, kRunQwords / burst, Pair(first),
                               Pair(second));
}

// Looks through the sections in order and reports the first mismatch, then stops. The report shows
// the failing qword together with a neighbour, so the log shows two adjacent qwords as expected
// and as received.
template <class Memory>
int MemTestSubtests<Memory>::CheckLineBounce(DWORD first, DWORD second, DWORD burst) {
  using namespace line_bounce;
  TestPriority priority(m_Host);
  const std::size_t sections = m_Memory.Bytes() / kSection;
  for (std::size_t s = 0; s < sections; ++s) {
    const std::size_t base = s * kSectionQwords;
    Mismatch found;
    if (!m_Memory.FindAlternating64(base, burst, kRunQwords / burst, Pair(first), Pair(second),
                                    &found))
      continue;
    // Even runs hold `first`, odd ones `second`. With a burst of 2, offset 5 lies in run 2 and
    // expects `first`, while offset 6 lies in run 3 and expects `second`.
    const bool in_first_run = ((found.index - base) / burst) % 2 == 0;
    const std::uint64_t expected = Pair(in_first_run ? first : second);
    const bool read_error = m_Memory.Reread64(found.index) == expected;
    if (in_first_run) {
      const DWORD next = burst == 1 ? second : first;
      // The qword after stays inside the section's tested part: the number of runs is even for
      // bursts of 1, 2 and 4, so a run of `second` always follows a run of `first`.
      const std::uint64_t after = m_Memory.Read64(found.index + 1);
      m_Host.ReportFailure(
          read_error ? kErrorRead : kErrorWrite,
          Format(read_error ? "LineBounceTest: ReadError occurred -> expected 0x%08X%08X 0x%08X%08X"
                              " -> received: 0x%08X%08X 0x%08X%08X - Interleave is: %02d"
                            : "LineBounceTest: WriteError occurred -> expected 0x%08X%08X "
                              "0x%08X%08X -> received: 0x%08X%08X 0x%08X%08X - Interleave is: "
                              "%02d ",
                 first, first, next, next, Low(found.value), High(found.value), Low(after),
                 High(after), static_cast<int>(burst)));
    } else {
      const DWORD before_value = burst == 1 ? first : second;
      // The qword before exists as well: a section starts with a run of `first`, so a mismatch in
      // a run of `second` lies at least `burst` qwords past the section's base.
      const std::uint64_t before = m_Memory.Read64(found.index - 1);
      m_Host.ReportFailure(
          read_error ? kErrorRead : kErrorWrite,
          Format(read_error ? "LineBounceTest: ReadError (2) occurred -> expected 0x%08X%08X "
                              "0x%08X%08X -> received: 0x%08X%08X 0x%08X%08X - Interleave is: %02d"
                            : "LineBounceTest: WriteError (2) occurred -> expected 0x%08X%08X "
                              "0x%08X%08X -> received: 0x%08X%08X 0x%08X%08X - Interleave is: "
                              "%02d",
                 before_value, before_value, second, second, Low(before), High(before),
                 Low(found.value), High(found.value), static_cast<int>(burst)));
    }
    return kCheckFailed;
  }
  return kPassed;
}

// Walks one bit through all 32 positions. Each position gives six pairs of values, each written
// with three bursts, which makes 576 fills and checks per window. For bit 0 the first pair is
// 0xFFFFFFFE and 0x00000001. Read and write errors both come back as kCheckFailed; the report
// alone tells them apart.
template <class Memory>
int MemTestSubtests<Memory>::LineBounceTest() {
  // Without one whole section the loops over sections would do nothing and the subtest would pass
  // without testing a word, so the small window gets a result of its own.
  if (m_Memory.Bytes() < line_bounce::kSection)
    return kWindowTooSmall;
  static constexpr DWORD kBursts[] = {1, 2, 4};
  for (int bit = 0; bit < 32; ++bit) {
    const DWORD a = DWORD{1} << bit;
    const DWORD pairs[6][2] = {{~a, a}, {a, ~a},         {~a, 0},
                               {0, ~a}, {0xFFFFFFFF, a}, {a, 0xFFFFFFFF}};
    for (const auto& pair : pairs) {
      for (DWORD burst : kBursts) {
        WriteLineBounce(pair[0], pair[1], burst);
        if (CheckLineBounce(pair[0], pair[1], burst) != kPassed)
          return kCheckFailed;
        // Polled after the check, so a pattern already written is still verified before the
        // subtest leaves.
        if (m_Host.StopRequested())
          return kPassed;
        m_Host.PauseCheck();
      }
    }
  }
  return kPassed;
}

// ---- write/read pattern and random pattern ----

template <class Memory>
void MemTestSubtests<Memory>::FillPattern(DWORD value, DWORD period) {
  // `period` is in bytes and is the length of one run, not of a value and its complement together.
  // A period of 64 gives eight qwords of `value`, then eight of ~value. It must be a multiple of 8
  // and at least 8, since period / 8 is the run length and a divisor in the check. A tail shorter
  // than one period is left unwritten, and the check leaves it out with the same block count.
  TestPriority priority(m_Host);
  const std::size_t blocks = m_Memory.Bytes() / period;
  if (blocks != 0)
    m_Memory.FillAlternating64(0, period / 8, blocks, Pair(value), Pair(~value));
}

template <class Memory>
int MemTestSubtests<Memory>::CheckPattern(DWORD value, DWORD period, const char* prefix) {
  TestPriority priority(m_Host);
  const std::size_t blocks = m_Memory.Bytes() / period;
  Mismatch found;
  if (blocks == 0 ||
      !m_Memory.FindAlternating64(0, period / 8, blocks, Pair(value), Pair(~value), &found))
    return kPassed;
  // The run's number decides the value: with a period of 64, qword 10 lies in run 10 / 8 = 1,
  // which is odd and holds ~value.
  const DWORD expected = (found.index / (period / 8)) % 2 ? ~value : value;
  // The failing word is the first dword of the qword that differs.
  const std::size_t dword = found.index * 2 + (Low(found.value) == expected ? 1 : 0);
  // When the low half is right, the high half must be the wrong one: a mismatch in qword 10 with a
  // good low half makes this dword 21. Just that dword is read again, so an error in the other
  // half does not affect the decision.
  const bool read_error = m_Memory.Reread32(dword) == expected;
  m_Host.ReportFailure(read_error ? kErrorRead : kErrorWrite,
                       Format("%s: %s occurred with Pattern 0x%08X and Period 0x%08X ", prefix,
                              read_error ? "ReadError" : "WriteError", expected, period));
  return read_error ? kReadFailed : kWriteFailed;
}

// The second round swaps the two values in every run, so each tested bit has to hold both a 0 and
// a 1. A failure in the first round skips the second, which would overwrite the failing contents.
template <class Memory>
int MemTestSubtests<Memory>::FillAndCheck(DWORD value, DWORD period, const char* prefix) {
  FillPattern(value, period);
  int result = CheckPattern(value, period, prefix);
  if (result != kPassed)
    return result;
  FillPattern(~value, period);
  return CheckPattern(~value, period, prefix);
}

// Each pair of pattern and period is a complete step of two fills and two checks. Stop and pause
// are looked at between these steps, so neither interrupts a pattern that is still to be checked.
template <class Memory>
int MemTestSubtests<Memory>::PatternTest() {
  for (DWORD value : kPatterns) {
    for (DWORD period : kPeriods) {
      int result = FillAndCheck(value, period, "PatternTest");
      if (result != kPassed)
        return result;
      if (m_Host.StopRequested())
        return kPassed;
      m_Host.PauseCheck();
    }
  }
  return kPassed;
}

template <class Memory>
int MemTestSubtests<Memory>::RandomPatternTest() {
  // Taken once, so all periods of this run use the same value. It changes from run to run, and a
  // failure's text carries the expected dword, from which the value can be told up to its
  // complement.
  const DWORD value = m_Host.TickCount();
  for (DWORD period : kPeriods) {
    int result = FillAndCheck(value, period, "RandomPatternTest");
    if (result != kPassed)
      return result;
    if (m_Host.StopRequested())
      return kPassed;
    m_Host.PauseCheck();
  }
  return kPassed;
}

// ---- random address ----

namespace random_address {
// Shifts the register left by one and puts the parity of the three tap bits into bit 0. With taps
// 3, 2 and 0, x = 8 has one tap set and becomes 17, which is 1 in a 4-bit register. Bits above the
// register's width stay in the result, so a caller must mask it before using it as an index.
inline DWORD Step(const RandomAddressRow& row, DWORD x) {
  const DWORD feedback = ((x >> row.t1) ^ (x >> row.t2) ^ (x >> row.t3)) & 1;
  return (x << 1) | feedback;
}

// How many steps ahead of the walk its words are asked for (Prefetch32).
inline constexpr int kLookahead = 32;

// Steps the feedback register; the walk ends after the step that comes back to the seed.
// `ahead(i)` hears of each index kLookahead steps before `visit(i)` (indices past the walk's end
// included).
template <class Visit, class Ahead>
void Walk(const RandomAddressRow& row, DWORD seed, Visit visit, Ahead ahead) {
  // The register has t1 + 1 bits, so t1 = 3 gives the mask 15. The shift is done in 64 bits so
  // that t1 = 31 gives 0xFFFFFFFF and not an undefined shift by 32.
  const DWORD mask = static_cast<DWORD>((std::uint64_t{1} << (row.t1 + 1)) - 1);
  DWORD x = seed;
  DWORD next = seed;
  // Runs the second register 32 steps ahead before the first visit. In the loop below both
  // registers move one step at a time, which keeps that distance.
  for (int k = 0; k < kLookahead; ++k) {
    next = Step(row, next);
    ahead(next & mask);
  }
  // The register's top bit is a tap, so each step is a permutation and the seed comes back
  // within 2^w - 1 steps; the bound only guards against a seed outside the register.
  for (std::uint64_t step = 0; step <= mask; ++step) {
    // The step comes before the visit, so the seed is the last index visited, not the first.
    // `step` is 64 bits wide because a 32-bit counter would never exceed a mask of 0xFFFFFFFF.
    x = Step(row, x);
    next = Step(row, next);
    ahead(next & mask);
    const DWORD i = x & mask;
    if (!visit(i))
      return;
    if (i == seed)
      return;
  }
}
template <class Visit>
void Walk(const RandomAddressRow& row, DWORD seed, Visit visit) {
  Walk(row, seed, visit, [](DWORD) {});
}
}  // namespace random_address

// Scatters `value` and its complement over the window in the order of the walk: the first index
// inside the window gets `value`, the second ~value, the third `value` again. The walk comes to an
// index once at most before it ends, so no word is overwritten and the check can repeat the
// sequence from the same row, seed and value.
template <class Memory>
void MemTestSubtests<Memory>::WriteRandomAddress(const RandomAddressRow& row, DWORD seed,
                                                 DWORD value) {
  TestPriority priority(m_Host);
  const std::size_t dwords = m_Memory.Bytes() / 4;
  random_address::Walk(
      row, seed,
      [&](DWORD i) {
        // The register may run past the window's last dword. Such indices neither write nor flip
        // the value; the check skips them by the same rule, or its expected values would fall out
        // of step.
        if (i < dwords) {
          m_Memory.Write32(i, value);
          value = ~value;
        }
        return true;
      },
      [&](DWORD i) {
        if (i < dwords)
          m_Memory.Prefetch32(i);
      });
}

// Replays the walk of WriteRandomAddress and flips the expected value at the same places. The
// first mismatch is read again, reported and ends the walk by returning false.
template <class Memory>
int MemTestSubtests<Memory>::CheckRandomAddress(const RandomAddressRow& row, DWORD seed,
                                                DWORD value) {
  TestPriority priority(m_Host);
  const std::size_t dwords = m_Memory.Bytes() / 4;
  int result = kPassed;
  random_address::Walk(
      row, seed,
      [&](DWORD i) {
        if (i >= dwords)
          return true;
        if (m_Memory.Read32(i) != value) {
          const DWORD again = m_Memory.Reread32(i);
          const bool read_error = again == value;
          m_Host.ReportFailure(
              read_error ? kErrorRead : kErrorWrite,
              Format("RandomAddressTest: ThreadId: %02d %s occurred -> expected "
                     "0x%08X -> received: 0x%08X; Index = 0x%08X",
                     m_nIndex, read_error ? "ReadError" : "WriteError", value, again, i));
          result = kCheckFailed;
          return false;
        }
        // Flipped after a good word alone; a mismatch has already left the walk, so `value` there
        // is still the expected one for the report.
        value = ~value;
        return true;
      },
      [&](DWORD i) {
        if (i < dwords)
          m_Memory.Prefetch32(i);
      });
  return result;
}

template <class Memory>
int MemTestSubtests<Memory>::RandomAddressTest() {
  // The row follows from the window's size, so a shorter last window can use another register and
  // other seeds than a full one.
  const RandomAddressRow& row =
      RandomAddressRowAt(RandomAddressRowFor(static_cast<DWORD>(m_Memory.Bytes())));
  for (DWORD seed : row.seeds) {
    // Starting once with 0 and once with 0xFFFFFFFF makes every word the walk reaches hold both,
    // as the order of indices is the same for the same seed.
    for (DWORD value : {DWORD{0}, DWORD{0xFFFFFFFF}}) {
      if (m_Host.StopRequested())
        return kPassed;
      m_Host.PauseCheck();
      WriteRandomAddress(row, seed, value);
      if (CheckRandomAddress(row, seed, value) != kPassed)
        return kCheckFailed;
    }
  }
  return kPassed;
}

// ---- front-side-bus stress ----

namespace fsb {
inline constexpr std::size_t kChunk = kStressPatternBytes;
inline constexpr std::size_t kChunkDwords = kChunk / 4;
}  // namespace fsb

// Accepts the pattern at its exact size alone, because the fill and the check copy
// kStressPatternBytes from its start. A missing or wrongly sized one gives a warning and an empty
// span, which the callers take as a reason to skip their step.
template <class Memory>
std::span<const std::byte> MemTestSubtests<Memory>::StressPattern() {
  std::span<const std::byte> pattern = m_Host.LoadStressPattern();
  if (pattern.size() != kStressPatternBytes) {
    m_Host.ReportWarning(ERROR_RESOURCE_NAME_NOT_FOUND, kErrorResource,
                         Format("FSBStressTest: FindResource(StressPattern128k) failed !! - "
                                "ThreadNr %02d aborted !!",
                                m_nIndex));
    return {};
  }
  return pattern;
}

template <class Memory>
bool MemTestSubtests<Memory>::FillResourcePattern(std::size_t* chunks) {
  TestPriority priority(m_Host);
  std::span<const std::byte> pattern = StressPattern();
  if (pattern.empty())
    return false;
  *chunks = 0;
  // Only chunks that end before the window's end: a window of exactly N chunks gets N - 1.
  while ((*chunks + 1) * fsb::kChunk < m_Memory.Bytes()) {
    // The chunks lie end to end from the window's start. Their count goes back to the caller, so
    // that the check reads as many chunks as were written.
    m_Memory.CopyIn(*chunks * fsb::kChunk, pattern.data(), fsb::kChunk);
    ++*chunks;
  }
  m_Memory.FinishWrites();
  return true;
}

// Compares each chunk with the pattern and stops at the first one that differs. A missing pattern
// or a failed allocation is reported as a warning and returns kPassed, since neither says anything
// about the tested memory.
template <class Memory>
int MemTestSubtests<Memory>::CheckResourcePattern(std::size_t chunks) {
  TestPriority priority(m_Host);
  std::span<const std::byte> pattern = StressPattern();
  if (pattern.empty())
    return kPassed;
  std::unique_ptr<std::uint32_t[]> expected(new (std::nothrow) std::uint32_t[fsb::kChunkDwords]);
  if (!expected) {
    m_Host.ReportWarning(ERROR_NOT_ENOUGH_MEMORY, kErrorAllocation,
                         Format("FSBStressTest: Malloc(%u Bytes) for PatternBuffer failed !! - "
                                "ThreadNr %02d aborted !!",
                                static_cast<unsigned>(fsb::kChunk), m_nIndex));
    return kPassed;
  }
  std::memcpy(expected.get(), pattern.data(), fsb::kChunk);
  std::unique_ptr<std::uint32_t[]> compare(new (std::nothrow) std::uint32_t[fsb::kChunkDwords]);
  if (!compare) {
    m_Host.ReportWarning(ERROR_NOT_ENOUGH_MEMORY, kErrorAllocation,
                         Format("FSBStressTest: Malloc(%u Bytes) for compareBuffer failed !! - "
                                "ThreadNr %02d aborted !!",
                                static_cast<unsigned>(fsb::kChunk), m_nIndex));
    return kPassed;
  }
  for (std::size_t chunk = 0; chunk < chunks; ++chunk) {
    m_Memory.CopyOut(chunk * fsb::kChunk, compare.get(), fsb::kChunk);
    if (std::memcmp(compare.get(), expected.get(), fsb::kChunk) == 0)
      continue;
    std::size_t d = 0;
    // Needs no bound: memcmp found a difference in this chunk, so the search meets it before the
    // end.
    while (compare[d] == expected[d])
      ++d;
    const DWORD first_copy = compare[d];
    // The second copy overwrites the first, so the failing dword is saved beforehand. If the
    // second copy is right, it is a read error and the saved dword is the one worth reporting;
    // otherwise the second copy's dword is reported. `d` counts dwords from the chunk's start, not
    // from the window's.
    m_Memory.CopyOut(chunk * fsb::kChunk, compare.get(), fsb::kChunk);
    const bool read_error = compare[d] == expected[d];
    m_Host.ReportFailure(read_error ? kErrorRead : kErrorWrite,
                         Format("FSBStressTest: ThreadId: %02d %s occurred -> expected 0x%08X -> "
                                "received: 0x%08X; Index = 0x%08X",
                                m_nIndex, read_error ? "ReadError" : "WriteError", expected[d],
                                read_error ? first_copy : compare[d], static_cast<DWORD>(d)));
    return read_error ? kReadFailed : kWriteFailed;
  }
  return kPassed;
}

// Repeats the lane pattern through the whole window. The part left after the last full copy gets
// the pattern's beginning: with three qwords left over, they receive lane[0] to lane[2].
template <class Memory>
void MemTestSubtests<Memory>::FillLanePattern(const std::uint64_t* lane) {
  TestPriority priority(m_Host);
  const std::size_t copies = m_Memory.Bytes() / kLanePatternBytes;
  for (std::size_t p = 0; p < copies; ++p)
    m_Memory.CopyIn(p * kLanePatternBytes, lane, kLanePatternBytes);
  m_Memory.FinishWrites();
  const std::size_t rest = (m_Memory.Bytes() - copies * kLanePatternBytes) / 8;
  for (std::size_t i = 0; i < rest; ++i)
    m_Memory.Write64(copies * kLanePatternQwords + i, lane[i]);
}

template <class Memory>
int MemTestSubtests<Memory>::CheckLanePattern(const std::uint64_t* lane) {
  TestPriority priority(m_Host);
  const std::size_t qwords = m_Memory.Bytes() / 8;
  Mismatch found;
  bool differs = false;
  for (std::size_t first = 0; first < qwords && !differs; first += kLanePatternQwords) {
    // The last block may be shorter than the pattern. Limiting the count keeps the comparison
    // inside the window and matches the partial copy that the fill wrote there.
    const std::size_t count =
        qwords - first < kLanePatternQwords ? qwords - first : kLanePatternQwords;
    differs = m_Memory.FindBlock64(first, lane, count, &found);
  }
  if (!differs)
    return kPassed;
  // `found.index` counts from the window's start, and every copy begins at a multiple of the
  // pattern's length, so the remainder is the place within the pattern.
  const std::uint64_t expected = lane[found.index % kLanePatternQwords];
  const std::uint64_t again = m_Memory.Reread64(found.index);
  const bool read_error = again == expected;
  m_Host.ReportFailure(
      read_error ? kErrorRead : kErrorWrite,
      Format("FSBStressTest: ThreadId: %02d %s occurred -> expected 0x%016llX -> received: "
             "0x%016llX; Index = 0x%08X",
             m_nIndex, read_error ? "ReadError" : "WriteError",
             static_cast<unsigned long long>(expected),
             static_cast<unsigned long long>(read_error ? found.value : again),
             static_cast<DWORD>(found.index)));
  return read_error ? kReadFailed : kWriteFailed;
}

// Runs two independent phases, the resource pattern and then the lane pattern. The second runs
// even when the first failed, so both can leave a report, but the result is that of the first
// phase if it failed. Neither phase polls for a stop or a pause; the caller regains control after
// both.
template <class Memory>
int MemTestSubtests<Memory>::FSBStressTest() {
  int phase1 = kPassed;
  std::size_t chunks = 0;
  if (FillResourcePattern(&chunks))
    phase1 = CheckResourcePattern(chunks);

  std::unique_ptr<std::uint64_t[]> lane(new (std::nothrow) std::uint64_t[kLanePatternQwords]);
  if (!lane) {
    m_Host.ReportWarning(ERROR_NOT_ENOUGH_MEMORY, kErrorAllocation,
                         Format("FSBStressTest: Malloc(%u Bytes) for PatternBuffer failed !! - "
                                "ThreadNr %02d aborted !!\n",
                                static_cast<unsigned>(kLanePatternBytes), m_nIndex));
    // A memory error found in the first phase outranks the missing buffer.
    return phase1 != kPassed ? phase1 : kNoFsbBuffer;
  }
  BuildLanePattern(lane.get());
  FillLanePattern(lane.get());
  int phase2 = CheckLanePattern(lane.get());
  return phase1 != kPassed ? phase1 : phase2;
}

// ---- butterfly ----

template <class Memory>
int MemTestSubtests<Memory>::ButterflyRounds() {
  // The test works on blocks of 512 bytes, which are 64 qwords. The lookahead counts such blocks.
  constexpr std::size_t kButterflyLookahead = 8;
  constexpr std::size_t kBlockQwords = 64;
  constexpr std::size_t kBlockBytes = 512;
  const std::size_t blocks = m_Memory.Bytes() / kBlockBytes;
  if (blocks < 2)
    return kPassed;
  for (DWORD round = 0; round < 512; ++round) {
    if (m_Host.StopRequested())
      return kPassed;
    // `p` has one bit set in each half, moving up with the round: round 37 sets bit 5, so `p` is
    // 0x0000002000000020. `m` holds round / 32 in both of its nibbles; for round 37 that is 0x11.
    // The 512 rounds thus combine 32 bit positions with 16 masks.
    const std::uint64_t p = Pair(DWORD{1} << (round % 32));
    const DWORD m = (round >> 5) | ((round >> 1) & 0xF0);
    {
      TestPriority priority(m_Host);
      std::size_t q = 0;
      // Builds the first block: each bit of `m` chooses ~p (1) or `p` (0) for a run of one, one,
      // two and then four qwords. That makes 8 + 8 + 16 + 32 = 64 qwords, just one block. With `m`
      // = 0x11 the first eight qwords are ~p, p, p, p, ~p, p, p, p.
      for (std::size_t run : {1, 1, 2, 4}) {
        for (int k = 0; k < 8; ++k) {
          const std::uint64_t v = (m >> k) & 1 ? ~p : p;
          for (std::size_t j = 0; j < run; ++j)
            m_Memory.Write64(q++, v);
        }
      }
      // Block 0 is the source of all copies, so it must be complete by now. The last block is
      // written first, then the loop goes inward from both ends: with 8 blocks it writes 7, then 1
      // and 6, 2 and 5, 3 and 4.
      m_Memory.CopyWithin((blocks - 1) * kBlockBytes, 0, kBlockBytes);
      for (std::size_t k = 1; k < blocks / 2; ++k) {
        m_Memory.CopyWithin(k * kBlockBytes, 0, kBlockBytes);
        m_Memory.CopyWithin((blocks - 1 - k) * kBlockBytes, 0, kBlockBytes);
      }
      m_Memory.FinishWrites();
    }
    {
      TestPriority priority(m_Host);
      std::size_t front = 0;
      std::size_t back = (blocks - 1) * kBlockQwords;
      // Goes over all blocks, not half of them, so the two ends pass each other and each pair is
      // compared twice. With 8 blocks, k = 0 compares block 0 with block 7, and k = 7 compares
      // block 7 with block 0.
      for (std::size_t k = 0; k < blocks; ++k) {
        std::size_t l = 0;
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        // The back runs down block by block, which the processor's own prefetch does not
        // follow: both blocks a few steps ahead are asked for now.
        if (k + kButterflyLookahead < blocks) {
          for (std::size_t line = 0; line < kBlockQwords; line += 8) {
            // Prefetch32 takes a dword index, hence the factor 2; one request per eight qwords
            // covers 64 bytes. The condition above keeps both blocks inside the window: at the
            // last k it admits, the front's is the last block and the back's is block 0.
            m_Memory.Prefetch32(2 * (front + kButterflyLookahead * kBlockQwords + line));
            m_Memory.Prefetch32(2 * (back - kButterflyLookahead * kBlockQwords + line));
          }
        }
        if (m_Memory.CompareAndComplement64(front, back, kBlockQwords, &l, &a, &b)) {
          // The blocks are compared with each other, not with a known value, and nothing is read
          // again. The report therefore uses kErrorCompare instead of deciding between a read and
          // a write error.
          m_Host.ReportFailure(
              kErrorCompare,
              Format("Butterfly-Test:  ThreadId: %02d CompareError occurred -> expected "
                     "0x%016llX -> received: 0x%016llX; BlockNr = 0x%08X,Index = 0x%08X ",
                     m_nIndex, static_cast<unsigned long long>(a),
                     static_cast<unsigned long long>(b), static_cast<DWORD>(k),
                     static_cast<DWORD>(l)));
          return kWriteFailed;
        }
        // The front moves on to the next block, the back to the block before.
        front += kBlockQwords;
        // After the last block this wraps below zero, which is defined for an unsigned type and
        // harmless because the loop ends before `back` is used again.
        back -= kBlockQwords;
      }
    }
    // Both priority scopes have ended here, and the next round fills the window anew, so a pause
    // between rounds does not affect any comparison.
    m_Host.PauseCheck();
    // True in rounds 64, 192, 320 and 448, which gives four rests of a second in each run of 512
    // rounds.
    if (!m_bFull && (round & 0x7F) == 0x40)
      m_Host.Rest(1000);
  }
  return kPassed;
}

// The extended test repeats the same 512 rounds, provided the first run passed. A stop during the
// first run also returns kPassed; the second run then polls the stop event before its first round
// and returns at once.
template <class Memory>
int MemTestSubtests<Memory>::ButterflyTest(bool extended) {
  int result = ButterflyRounds();
  if (!extended || result != kPassed)
    return result;
  m_Host.PauseCheck();
  return ButterflyRounds();
}

}  // namespace dravik
