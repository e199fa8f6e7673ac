// A worker's pass over real locked pages: its processor, its window portion by portion, the slice
// it shows, its counters and records, the ends it causes, and pause, resume and stop.
#include <fcntl.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "dravik/CMemTestEngine.h"
#include "dravik/CMemTestThread.h"
#include "fake_services.h"
#include "platform/memory.h"
#include "platform/testing.h"
#include "test_support.h"

namespace dravik {
namespace {

using testing::FakeProgram;
using testing::Readable;
using testing::WorkerPass;
using testing::Only;

// The locked pages belong to the fixture, while each test makes its program and workers as locals.
// The frames therefore outlive a worker whose pass or destructor still refers to them.
class WorkerTest : public platform::testing::MachineRootTest {
 protected:
  // Locks `pages` pages for the test; false when the lock limit gives fewer.
  bool Lock(ULONG_PTR pages) {
    // The count is compared as well because an allocation can succeed with fewer pages than were
    // asked for. A test that went on with those would read past the end of the frame array.
    return m_Pages.Reserve(pages) && m_Pages.Allocate() && m_Pages.Count() == pages;
  }
  const ULONG_PTR* frames() const { return m_Pages.Frames(); }
  static DWORD PageSize() { return static_cast<DWORD>(platform::memory::PageSize()); }

  // Runs one pass; a pass that does not end in time is stopped so that the test fails instead of
  // hanging.
  std::optional<int> RunPass(CMemTestThread& worker, FakeProgram& program) {
    WorkerPass pass(worker);
    std::optional<int> result = pass.Wait();
    if (!result) {
      // The stop comes before the resume, so that a paused worker wakes to a test that is already
      // over. The other way round it could start on the next portion first. The second wait's
      // result is dropped: the caller gets the empty result of the first wait, which fails its
      // comparison with an exit code.
      program.stop.Set();
      program.control.Resume();
      pass.Wait();
    }
    return result;
  }

  CPhysicalPageList m_Pages;
};

TEST_F(WorkerTest, PassRunsTheSubtestsOnItsOwnProcessorOverItsSlice) {
  // 2 MB, which is 512 pages of 4 KB. The worker later gets the upper 256 of them, so a worker
  // that started at the first locked frame instead of at its slice would show the wrong frames.
  const ULONG_PTR pages = 2097152 / PageSize();
  ASSERT_TRUE(Lock(pages)) << "RLIMIT_MEMLOCK too small";
  // The processor is turned into one bit of a DWORD mask for Setup, so its number has to fit that
  // mask.
  const int cpu = testing::AllowedCpus().back();
  FakeProgram program;

  std::mutex seen_mutex;
  std::vector<DWORD_PTR> masks_seen;
  int pfn_mismatches = 0;
  int pfn_compared = 0;
  // The kernel's table of this process's pages. When it cannot be opened the lookup below returns
  // 0 for each address, and the frame comparison is skipped instead of failing.
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  // Looks up the physical frame behind a virtual address. The table has one 8-byte entry per
  // virtual page: with 4 KB pages address 0x7000 is page 7, so its entry is at offset 56.
  auto pfn = [pagemap](const void* address) -> std::uint64_t {
    std::uint64_t entry = 0;
    off_t at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) /
                                  platform::memory::PageSize() * 8);
    // Bit 63 says that the page is present. A failed or short read and an absent page all give 0,
    // which the caller takes as unknown.
    if (pagemap < 0 || ::pread(pagemap, &entry, 8, at) != 8 || !(entry >> 63))
      return 0;
    // The low 55 bits hold the frame number. The kernel shows them as zero to a process without
    // the needed privilege, so a hidden number also ends up as unknown.
    return entry & ((std::uint64_t{1} << 55) - 1);
  };
  // Made after the program and so destroyed before it: the worker's destructor still writes the
  // final state into the program's records.
  CMemTestThread worker(program.context, 0x100, 10);
  // Called at the start of a subtest's round, while the window is mapped. The affinity call below
  // asks about the calling thread, so the check holds only because the record is written on the
  // worker's own thread.
  program.records.on_round = [&](std::size_t) {
    std::lock_guard lock(seen_mutex);
    cpu_set_t set;
    CPU_ZERO(&set);
    DWORD_PTR mask = 0;
    // A failed call leaves the mask at 0, which no expected value matches, so the test fails and
    // does not pass unnoticed.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int c = 0; c < 64; ++c)
        mask |= CPU_ISSET(c, &set) ? DWORD_PTR{1} << c : 0;
    }
    masks_seen.push_back(mask);
    auto* window = static_cast<const std::byte*>(worker.Window());
    // The same page is looked at through two addresses: its place in the worker's window and the
    // view it was locked through. Equal frame numbers show that window page i really is entry i of
    // the slice.
    for (ULONG_PTR i = 0; i < worker.PageCount(); ++i) {
      std::uint64_t shown = pfn(window + i * PageSize());
      std::uint64_t locked = pfn(platform::memory::LockedViewOf(worker.PageList()[i]));
      if (shown == 0 || locked == 0)
        continue;
      ++pfn_compared;
      pfn_mismatches += shown != locked ? 1 : 0;
    }
  };
  // The first argument is the worker's number, which is added to the base id given to the
  // constructor. It is followed by the processor mask and, after the flag, by the rotations, the
  // thread priority and the progress maximum. One rotation of three subtests gives the maximum of
  // 3 expected below.
  worker.Setup(0, DWORD{1} << cpu, true, 1, 0, 60);
  worker.SetSubtests(Only({kHouseNr, kRandomPattern, kFsbStress}));
  // The second half of the pages is this pass's buffer.
  worker.SetPageList(frames() + pages / 2, pages / 2);
  EXPECT_EQ(RunPass(worker, program), 0);
  if (pagemap >= 0)
    ::close(pagemap);

  // One entry per subtest, each with exactly the one processor bit. A mask with further bits would
  // mean that the worker could still move to another processor.
  EXPECT_EQ(masks_seen, std::vector<DWORD_PTR>(3, DWORD_PTR{1} << cpu));
  if (pfn_compared == 0)
    std::printf("physical frame numbers are hidden: the slice's frames were not compared\n");
  // This also holds when nothing could be compared, which is why the line above prints a note in
  // that case.
  EXPECT_EQ(pfn_mismatches, 0);
  EXPECT_EQ(worker.PassCounter(kHouseNr), 1u);
  EXPECT_EQ(worker.PassCounter(kRandomPattern), 1u);
  EXPECT_EQ(worker.PassCounter(kFsbStress), 1u);
  EXPECT_EQ(worker.PassCounter(kPattern), 0u);
  EXPECT_EQ(worker.CompletedRotations(), 1);
  EXPECT_EQ(worker.FailedPasses(), 0u);
  EXPECT_TRUE(program.errors.Entries().empty());

  testing::RecordEvents record = program.records.Snapshot()[0];
  EXPECT_EQ(record.id, 0x100u);
  EXPECT_EQ(record.max_progress, 60u);
  EXPECT_EQ(record.max_subtests, 3u);
  EXPECT_EQ(record.rounds,
            (std::vector<std::string>{"House Number test 1/1", "Random Pattern Test 1/1",
                                      "FSB Stress Test 1/1"}));
  // There is no final state yet, because the worker is still alive: it is added when the worker is
  // destroyed.
  EXPECT_EQ(record.states, (std::vector<DWORD>{kStateReady, kStateRunning}));
  EXPECT_TRUE(record.errors.empty());
}

TEST_F(WorkerTest, BufferIsMappedIntoTheWindowPortionByPortion) {
  struct Case {
    const char* name;
    // One megabyte is 256 pages of 4 KB, so 40 MB are 10240 pages: a full window of 8192 and a
    // rest of 2048.
    ULONG_PTR pages;
    std::vector<ULONG_PTR> portions;
  } const cases[] = {
      {"40 MB: one full window and the rest", 40 * 256, {8192, 2048}},
      {"20 MB: one portion, no full window", 20 * 256, {5120}},
  };
  if (PageSize() != 4096)
    GTEST_SKIP() << "the portion sizes are those of 4 KB pages";
  for (const Case& c : cases) {
    if (!Lock(c.pages))
      GTEST_SKIP() << "RLIMIT_MEMLOCK too small";
    FakeProgram program;
    CMemTestThread worker(program.context, 1024, 10);
    std::vector<ULONG_PTR> portions;
    // Called once for each portion that is mapped, so the number of entries is the number of
    // portions and each value is the size of one.
    program.records.on_round = [&](std::size_t) {
      auto* window = static_cast<const std::byte*>(worker.Window());
      ULONG_PTR shown = 0;
      // The limit is tested before the page is probed, so the count stops at the end of a full
      // window of 8192 pages and never touches what lies behind it. For the 2048-page rest it
      // stops at the first page that is not mapped.
      while (shown < 8192 && Readable(window + shown * PageSize()))
        ++shown;
      portions.push_back(shown);
    };
    worker.Setup(0, 1u << testing::AllowedCpus().front(), true, 1, 0, 0);
    worker.SetSubtests(Only({kHouseNr}));
    worker.SetPageList(frames(), c.pages);
    EXPECT_EQ(RunPass(worker, program), 0) << c.name;
    EXPECT_EQ(portions, c.portions) << c.name;
    EXPECT_FALSE(Readable(worker.Window())) << c.name << ": the window is unmapped after a pass";
    // Two portions still make one pass of the subtest: the counter goes up per run over the whole
    // buffer, not per window.
    EXPECT_EQ(worker.PassCounter(kHouseNr), 1u) << c.name;
  }
}

TEST_F(WorkerTest, LineBounceOnASmallBufferWarnsOncePerPass) {
  // 3 MB, one less than the 4194304 bytes that the line bounce subtest asks for. With 4 KB pages
  // that is 768 pages, and the text below gives the size as 3145728.
  const ULONG_PTR pages = 3145728 / PageSize();
  ASSERT_TRUE(Lock(pages));
  FakeProgram program;
  CMemTestThread worker(program.context, 1024, 10);
  worker.Setup(1, 1u << testing::AllowedCpus().front(), true, 1, 0, 0);
  worker.SetSubtests(Only({kLineBounce}));
  for (int pass = 0; pass < 2; ++pass) {
    worker.SetPageList(frames(), pages);
    EXPECT_EQ(RunPass(worker, program), 0);
  }
  const std::string text = Format(
      "LineBounceTest could not start, Buffersize to small. For the LineBouncetest at least a "
      "Buffersize of 4194304 (Bytes) is needed. Current Buffersize is %u (Bytes)",
      static_cast<unsigned>(pages * PageSize()));
  testing::RecordEvents record = program.records.Snapshot()[0];
  // One warning from each of the two passes. The worker's record carries the error code, while the
  // entry in the error log, checked below, has the same text and no code.
  EXPECT_EQ(record.warnings, (std::vector<std::pair<DWORD, std::string>>(2, {kErrorWrite, text})));
  std::vector<testing::ErrorEntry> entries = program.errors.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, text);
  EXPECT_FALSE(entries[0].tool_error.has_value());
  // The subtest counts as passed.
  EXPECT_EQ(worker.PassCounter(kLineBounce), 2u);
  EXPECT_EQ(worker.FailedPasses(), 0u);
}

TEST_F(WorkerTest, WorkerEndsTheTestWhenItCannotGoOn) {
  const ULONG_PTR window = kWindowBytes / PageSize();
  ASSERT_TRUE(Lock(window));
  std::vector<ULONG_PTR> freed(frames(), frames() + 4);
  {
    // A second list that lives only in this block. Its destructor gives the pages back, so the
    // frame numbers copied out of it no longer name locked pages and mapping them must fail.
    CPhysicalPageList gone;
    ASSERT_TRUE(gone.Reserve(4) && gone.Allocate());
    freed.assign(gone.Frames(), gone.Frames() + 4);
  }
  // A whole window, then a page that is gone: the second window cannot be mapped.
  std::vector<ULONG_PTR> second(frames(), frames() + window);
  second.push_back(freed[0]);
  // The highest processor bit when the process may not use it, otherwise 0. With 0 there is no
  // processor to fail on, and the loop leaves that case out.
  const DWORD outside = ~static_cast<DWORD>(platform::ProcessAffinity()) & 0x80000000u;
  struct Case {
    const char* name;
    DWORD processor;
    const ULONG_PTR* slice;
    ULONG_PTR count;
    // The error limit of the worker. One mapping failure reaches a limit of 1 and ends the whole
    // test, but stays below a limit of 3, where only the pass ends.
    DWORD allowed;
    // What the pass returns: -2 when it could not begin for lack of pages or of its processor, 255
    // when mapping a portion failed.
    int result;
    DWORD end_reason;
    // How often the owner was asked to close. The cases with kEndCloseButton have 0 here: the
    // worker gave up its pass but did not end the test.
    int closes;
    DWORD failed;
    std::vector<std::pair<DWORD, std::string>> errors;
  } const cases[] = {
      {"no pages for the worker",
       1u << testing::AllowedCpus().front(),
       frames(),
       0,
       10,
       -2,
       kEndMemoryTooLow,
       1,
       0,
       {{kErrorAllocation, "ThreadId: 0x0002 - alloc failed."},
        {kErrorLimit,
         "ThreadNr: 02 stopped execution, because more errors ( 00 ) occurred than "
         "allowed ( 10 ) !!"}}},
      {"no slice for the worker",
       1u << testing::AllowedCpus().front(),
       nullptr,
       4,
       10,
       -2,
       kEndMemoryTooLow,
       1,
       0,
       {{kErrorAllocation, "ThreadId: 0x0002 - alloc failed."},
        {kErrorLimit,
         "ThreadNr: 02 stopped execution, because more errors ( 00 ) occurred than "
         "allowed ( 10 ) !!"}}},
      {"mapping fails at the second window",
       1u << testing::AllowedCpus().front(),
       second.data(),
       window + 1,
       3,
       255,
       kEndCloseButton,
       0,
       1,
       {{kErrorAllocation,
         "ThreadId: 0x0002 - MapUserPhysicalPages failed. (uPageOffset: 0x00002000 "
         "m_nWindowPages: 0x00002000 m_NrofPhyPages: 0x00002001 )"}}},
      {"mapping fails, error limit reached",
       1u << testing::AllowedCpus().front(),
       freed.data(),
       4,
       1,
       255,
       kEndTooManyErrors,
       1,
       1,
       {{kErrorAllocation,
         "ThreadId: 0x0002 - MapUserPhysicalPages failed. (uPageOffset: 0x00000000 "
         "m_nWindowPages: 0x00002000 m_NrofPhyPages: 0x00000004 )"},
        {kErrorLimit,
         "ThreadNr: 02 stopped execution, because more errors ( 01 ) occurred than "
         "allowed ( 01 ) !!"}}},
      {"mapping fails below the limit",
       1u << testing::AllowedCpus().front(),
       freed.data(),
       4,
       3,
       255,
       kEndCloseButton,
       0,
       1,
       {{kErrorAllocation,
         "ThreadId: 0x0002 - MapUserPhysicalPages failed. (uPageOffset: 0x00000000 "
         "m_nWindowPages: 0x00002000 m_NrofPhyPages: 0x00000004 )"}}},
      {"processor outside the process",
       outside,
       frames(),
       4,
       10,
       -2,
       kEndCloseButton,
       0,
       0,
       {{kErrorAffinity, "Can't set the Threads AffinityMask: 0x80000000"}}},
  };
  for (const Case& c : cases) {
    if (c.processor == 0)
      continue;
    // The expected texts hold page counts of a 4 KB system, such as 0x2000 for a full window. With
    // another page size just the case with a count of 0 is left.
    if (PageSize() != 4096 && (c.count == 4 || c.count == window + 1))
      continue;
    FakeProgram program;
    CMemTestThread worker(program.context, 1024, c.allowed);
    // Worker number 2 is the one named in the expected texts, as "ThreadId: 0x0002" and "ThreadNr:
    // 02".
    worker.Setup(2, c.processor, true, 1, 0, 0);
    worker.SetSubtests(Only({kHouseNr}));
    worker.SetPageList(c.slice, c.count);
    EXPECT_EQ(RunPass(worker, program), c.result) << c.name;
    EXPECT_EQ(program.owner.end_reason, c.end_reason) << c.name;
    EXPECT_EQ(program.owner.closes, c.closes) << c.name;
    EXPECT_EQ(worker.FailedPasses(), c.failed) << c.name;
    std::vector<std::pair<DWORD, std::string>> errors;
    for (const testing::ErrorEntry& entry : program.errors.Entries())
      errors.push_back({entry.tool_error.value_or(0), entry.text});
    EXPECT_EQ(errors, c.errors) << c.name;
    // This includes the failure at the second window: the first window was tested by then, but a
    // subtest counts only once it has gone over the whole buffer.
    EXPECT_EQ(worker.PassCounter(kHouseNr), 0u) << c.name;
  }
}

TEST_F(WorkerTest, AProcessorThatCannotBeTakenIsReportedOnceAndTheRunSaysNothingWasTested) {
  const DWORD outside = ~static_cast<DWORD>(platform::ProcessAffinity()) & 0x80000000u;
  if (outside == 0)
    GTEST_SKIP() << "every processor belongs to the process";
  ASSERT_TRUE(Lock(256));
  FakeProgram program;
  CMemTestThread worker(program.context, 1024, 10);
  worker.Setup(0, outside, true, 1, 0, 0);
  worker.SetSubtests(Only({kHouseNr}));
  // Three passes fail for the same reason, yet the log below must hold one entry. Otherwise a long
  // run without its processor would fill the log with the same line.
  for (int pass = 0; pass < 3; ++pass) {
    worker.SetPageList(frames(), 256);
    EXPECT_EQ(RunPass(worker, program), -2);
  }
  EXPECT_EQ(program.errors.Entries().size(), 1u);
  EXPECT_FALSE(worker.TestedInRun());
  // Called after the last pass, since only then is it known that the run tested nothing. Its
  // warning therefore follows the affinity warning in the record.
  worker.ReportWhenNothingTested();
  const std::string text = Format("Can't set the Threads AffinityMask: 0x%02X", outside);
  EXPECT_EQ(program.records.Snapshot()[0].warnings,
            (std::vector<std::pair<DWORD, std::string>>{
                {kErrorAffinity, text},
                {0x600, "MemTest ended before any subtest was run - no memorytest done"}}));
}

// Processors taken offline as far as binding sees them, and all back at the end of the test.
class OfflineProcessors {
 public:
  OfflineProcessors() = default;
  // The mask is state of the whole process. Clearing it here also covers a test that leaves early
  // through a failed assertion, so later tests find their processors again.
  ~OfflineProcessors() { platform::SetProcessorsUnavailableForTesting(0); }
  // Not copyable: the destructor of a copy would bring the processors back while the original
  // still counts on them being gone.
  OfflineProcessors(const OfflineProcessors&) = delete;
  OfflineProcessors& operator=(const OfflineProcessors&) = delete;
  // Replaces the mask of the call before and does not add to it, so 0 brings all processors back.
  void Set(DWORD_PTR mask) { platform::SetProcessorsUnavailableForTesting(mask); }
};

TEST_F(WorkerTest, AProcessorThatGoesAwayAgainAfterItWasTakenIsReportedAgain) {
  ASSERT_TRUE(Lock(256));
  const DWORD processor = 1u << testing::AllowedCpus().back();
  const std::string text = Format("Can't set the Threads AffinityMask: 0x%02X", processor);
  FakeProgram program;
  CMemTestThread worker(program.context, 1024, 10);
  worker.Setup(0, processor, true, 1, 0, 0);
  worker.SetSubtests(Only({kHouseNr}));
  OfflineProcessors offline;
  // Per pass: whether the worker's processor is there, the pass's result and the 0x60A records
  // of "Error.log" and of the worker's record so far.
  struct Step {
    bool online;
    int result;
    std::size_t reported;
  } const steps[] = {{false, -2, 1}, {true, 0, 1}, {false, -2, 2}, {false, -2, 2}, {true, 0, 2}};
  int pass = 0;
  // A failure is reported when the processor is lost, not while it stays lost. Pass 0 reports,
  // pass 1 succeeds and arms the report again, pass 2 reports a second time, and pass 3 finds the
  // processor still gone and adds nothing.
  for (const Step& step : steps) {
    SCOPED_TRACE(pass++);
    offline.Set(step.online ? 0 : processor);
    worker.SetPageList(frames(), 256);
    EXPECT_EQ(RunPass(worker, program), step.result);
    std::size_t logged = 0;
    // The program lives through all the steps, so its log grows from pass to pass and is compared
    // with the running total.
    for (const testing::ErrorEntry& entry : program.errors.Entries()) {
      EXPECT_EQ(entry.tool_error, std::optional<DWORD>(kErrorAffinity));
      EXPECT_EQ(entry.system_error, std::optional<DWORD>(ERROR_INVALID_PARAMETER));
      EXPECT_EQ(entry.text, text);
      ++logged;
    }
    EXPECT_EQ(logged, step.reported);
    EXPECT_EQ(program.records.Snapshot()[0].warnings,
              (std::vector<std::pair<DWORD, std::string>>(step.reported, {kErrorAffinity, text})));
  }
  // Passes 1 and 4 had their processor. The three failed passes must not be counted.
  EXPECT_EQ(worker.PassCounter(kHouseNr), 2u);
}

TEST_F(WorkerTest, AFaultBehindTheWindowIsReportedAtItsIndex) {
  // Page 5 of the slice shows the frame of page 6, as an address line stuck on that page's bit
  // would: the house numbers of page 6 overwrite those of page 5.
  ASSERT_TRUE(Lock(256));
  std::vector<ULONG_PTR> slice(frames(), frames() + 256);
  // Two window pages now share one frame. The fill reaches page 6 last, so the first word of page
  // 5 reads back as 6144 instead of 5120.
  slice[5] = slice[6];
  FakeProgram program;
  CMemTestThread worker(program.context, 1024, 10);
  worker.Setup(0, 1u << testing::AllowedCpus().front(), true, 1, 0, 0);
  worker.SetSubtests(Only({kHouseNr}));
  worker.SetPageList(slice.data(), slice.size());
  // An error in the memory does not change the result of the pass, which is still 0. It shows in
  // the record and in the count of failed passes.
  EXPECT_EQ(RunPass(worker, program), 0);
  const std::string text =
      Format("HouseNrTest: WriteError with Pattern 0x%08X occurred !!",
             static_cast<unsigned>(5 * PageSize() / 4));
  // The index counts 32-bit words from the start of the window: 5 * 4096 / 4 is 5120, or
  // 0x00001400. All words of page 5 are wrong, but a single error is recorded, for the first of
  // them.
  EXPECT_EQ(program.records.Snapshot()[0].errors,
            (std::vector<std::pair<DWORD, std::string>>{{kErrorWrite, text}}));
  EXPECT_EQ(worker.FailedPasses(), 1u);
  EXPECT_TRUE(worker.TestedInRun());
}

// The end of the test cuts short the subtest under way: a worker that tested nothing says so, but
// one that had found an error keeps its error alone, so that its run never reads as a mere
// warning.
TEST_F(WorkerTest, AWorkerThatFoundAnErrorBeforeItsTimeEndedRecordsNoNothingTestedWarning) {
  ASSERT_TRUE(Lock(256));
  const std::string error = Format("HouseNrTest: WriteError with Pattern 0x%08X occurred !!",
                                   static_cast<unsigned>(5 * PageSize() / 4));
  struct Case {
    const char* name;
    bool faulty;            // page 5 of the slice shows the frame of page 6
    SubtestFlags subtests;  // the last one is cut short by the end of the test
    std::vector<std::pair<DWORD, std::string>> errors;
    std::vector<std::pair<DWORD, std::string>> warnings;
  } const cases[] = {
      {"an error, then the time ended", true, Only({kHouseNr, kRandomPattern}),
       {{kErrorWrite, error}}, {}},
      {"the time ended before anything was tested", false, Only({kRandomPattern}), {},
       {{kNothingTestedCode, kNothingTestedWarning}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ULONG_PTR> slice(frames(), frames() + 256);
    if (c.faulty)
      slice[5] = slice[6];
    FakeProgram program;
    // The 256 pages fit into one window, so each chosen subtest has one round. This count is
    // therefore the number of the round in which the last subtest starts.
    const int last_round = static_cast<int>(std::count(c.subtests.begin(), c.subtests.end(), true));
    // Counted up on the worker's thread and read on the test's thread, hence atomic.
    std::atomic<int> rounds{0};
    program.records.on_round = [&](std::size_t) {
      // The stop is set as the last subtest begins. In the first case that is round 2, after the
      // house number subtest has found its error; in the second it is round 1, before anything was
      // tested.
      if (++rounds == last_round)
        program.stop.Set();
    };
    CMemTestThread worker(program.context, 1024, 10);
    worker.Setup(0, 1u << testing::AllowedCpus().front(), true, 1, 0, 0);
    worker.SetSubtests(c.subtests);
    worker.SetPageList(slice.data(), slice.size());
    EXPECT_EQ(RunPass(worker, program), 0);
    EXPECT_EQ(rounds, last_round);
    // Called in both cases, as it is the worker that must decide: it has to stay silent when an
    // error was recorded and to warn when nothing was tested.
    worker.ReportWhenNothingTested();
    testing::RecordEvents record = program.records.Snapshot()[0];
    EXPECT_EQ(record.errors, c.errors);
    EXPECT_EQ(record.warnings, c.warnings);
  }
}

TEST_F(WorkerTest, APriorityTheThreadCannotTakeIsReportedOncePerPass) {
  ASSERT_TRUE(Lock(256));
  FakeProgram program;
  CMemTestThread worker(program.context, 1024, 10);
  // 7 is no thread priority: every fill and check fails to take it.
  worker.Setup(0, 1u << testing::AllowedCpus().front(), true, 1, 7, 0);
  worker.SetSubtests(Only({kHouseNr, kRandomPattern}));
  for (int pass = 0; pass < 2; ++pass) {
    worker.SetPageList(frames(), 256);
    EXPECT_EQ(RunPass(worker, program), 0);
  }
  std::vector<testing::ErrorEntry> entries = program.errors.Entries();
  // Each pass has two subtests that fail to set the priority, but gives one entry. The two entries
  // show that the next pass reports again.
  ASSERT_EQ(entries.size(), 2u);
  for (const testing::ErrorEntry& entry : entries) {
    EXPECT_EQ(entry.text, "SetTestThreadPriority failed !!");
    EXPECT_EQ(entry.tool_error, kErrorThread);
    EXPECT_EQ(entry.system_error, ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(program.records.Snapshot()[0].warnings.size(), 2u);
  // The failure is no more than a warning: both subtests still run to their end with the priority
  // the thread already has.
  EXPECT_EQ(worker.PassCounter(kRandomPattern), 2u);
}

TEST_F(WorkerTest, PausedWorkerShowsItAndGoesOnWhenResumed) {
  ASSERT_TRUE(Lock(256));
  FakeProgram program;
  CMemTestThread worker(program.context, 1024, 10);
  worker.Setup(0, 1u << testing::AllowedCpus().front(), true, 1, 0, 0);
  worker.SetSubtests(Only({kHouseNr, kFsbStress}));
  worker.SetPageList(frames(), 256);
  // Paused before the pass starts, so that the worker is certain to meet the pause. A pause set
  // later could come after so short a pass had ended.
  program.control.Pause();
  WorkerPass pass(worker);
  // Waits until the worker is really held in the pause. Reading its state sooner could still find
  // it running.
  EXPECT_TRUE(testing::Eventually([&] { return program.control.PauseWaits() > 0; }));
  EXPECT_EQ(program.records.LastState(0), kStatePaused);
  program.control.Resume();
  std::optional<int> result = pass.Wait();
  if (!result)
    program.stop.Set();
  EXPECT_EQ(result, 0);
  std::vector<DWORD> states = program.records.Snapshot()[0].states;
  // Must stop the test here, because the next check takes the first four states and would read
  // past the end of a shorter list. Later states are left open.
  ASSERT_GE(states.size(), 4u);
  EXPECT_EQ(std::vector<DWORD>(states.begin(), states.begin() + 4),
            (std::vector<DWORD>{kStateReady, kStateRunning, kStatePaused, kStateRunning}));
  EXPECT_EQ(worker.PassCounter(kFsbStress), 1u);
}

TEST_F(WorkerTest, EndingWhilePausedDoesNotWaitForAResume) {
  ASSERT_TRUE(Lock(256));
  struct Case {
    const char* name;
    bool handler_stop;  // STOP from the test handler, else the end of the test
    DWORD final_state;
  } const cases[] = {{"end of the test", false, kStateFinished},
                     {"STOP from the handler", true, kStateStopped}};
  for (const Case& c : cases) {
    FakeProgram program;
    CMemTestThread worker(program.context, 1024, 10);
    worker.Setup(0, 1u << testing::AllowedCpus().front(), true, 1, 0, 0);
    worker.SetSubtests(Only({kHouseNr, kRandomPattern, kFsbStress}));
    worker.SetPageList(frames(), 256);
    program.control.Pause();
    WorkerPass pass(worker);
    ASSERT_TRUE(testing::Eventually([&] { return program.control.PauseWaits() > 0; })) << c.name;
    if (c.handler_stop) {
      // The handler's stop is noted before the stop event is set, so a worker woken by the event
      // already finds it and ends as stopped, not as finished.
      program.control.Stop();
      program.stop.Set();
    } else {
      program.stop.Set();
    }
    // Nothing has resumed the worker up to here. One that waited for a resume would give no result
    // in time and fail the check; the resume below then only lets its thread end.
    std::optional<int> result = pass.Wait(5000);
    if (!result)
      program.control.Resume();
    EXPECT_EQ(result, 0) << c.name;
    EXPECT_EQ(program.records.LastState(0), c.final_state) << c.name;
    // Nothing after the window of the first subtest ran.
    EXPECT_EQ(worker.PassCounter(kRandomPattern), 0u) << c.name;
  }
}

TEST_F(WorkerTest, DestroyedWorkerFinishesItsRecord) {
  struct Case {
    bool handler_stop;
    DWORD state;
  } const cases[] = {{false, kStateFinished}, {true, kStateStopped}};
  for (const Case& c : cases) {
    FakeProgram program;
    if (c.handler_stop)
      program.control.Stop();
    {
      // No pass is run and no pages are locked, so what the record shows comes from the set-up and
      // the destructor alone. The id is the base 7 plus the worker number 3, which makes 10.
      CMemTestThread worker(program.context, 7, 10);
      worker.Setup(3, 1, true, 4, 0, 0);
      // Two subtests in four rotations give the maximum of 8 expected below.
      worker.SetSubtests(Only({kHouseNr, kButterfly}));
    }
    // Taken after the inner block, since it is the worker's destructor that writes the final state
    // and closes the record.
    testing::RecordEvents record = program.records.Snapshot()[0];
    EXPECT_EQ(record.id, 10u);
    EXPECT_EQ(record.max_subtests, 8u);
    EXPECT_EQ(record.states.back(), c.state);
    EXPECT_TRUE(record.finished);
  }
}

}  // namespace
}  // namespace dravik
