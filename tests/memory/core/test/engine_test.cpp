// The engine: the amount of memory it asks for, the workers' processors, a short real run of two
// workers over a few MB of locked pages with the buffers rotating, pause, resume and the ends
// that must neither spin nor hang.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "dravik/CMemTestEngine.h"
#include "fake_services.h"
#include "platform/affinity.h"
#include "platform/memory.h"
#include "platform/testing.h"
#include "test_support.h"

namespace dravik {
namespace {

using testing::Eventually;
using testing::FakeProgram;
using testing::Only;

ULONGLONG PageBytes() {
  return platform::memory::PageSize();
}

unsigned long long Megabytes(ULONGLONG pages) {
  return static_cast<unsigned long long>(pages * PageBytes() / 1048576);
}

// The log line of the end that tells how much of a buffer of `pages` was tested.
std::string TestedLine(int buffer, ULONGLONG tested, ULONGLONG pages) {
  return Format("BufferNumber: %d ; tested: %lu of %lu pages (%llu of %llu MB) \n", buffer,
                static_cast<unsigned long>(tested), static_cast<unsigned long>(pages),
                Megabytes(tested), Megabytes(pages));
}

// Settings for a run on the first `workers` processors with `bytes` of memory to take.
MemTestSettings Settings(int workers, ULONGLONG bytes, SubtestFlags subtests) {
  MemTestSettings settings;
  settings.test_id = 0x100;
  settings.full = true;
  settings.subtests = subtests;
  settings.memory_figures = [bytes] { return std::optional<ULONGLONG>(bytes); };
  DWORD mask = 0;
  std::vector<int> cpus = testing::AllowedCpus();
  for (int i = 0; i < workers && i < static_cast<int>(cpus.size()); ++i)
    mask |= 1u << cpus[i];
  settings.affinity = mask;
  return settings;
}

class MemTestEngineTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    if (testing::AllowedCpus().size() < 2)
      GTEST_SKIP() << "two processors are needed";
  }
};

TEST_F(MemTestEngineTest, TheAmountAskedForFollowsTheSettings) {
  struct Case {
    const char* name;
    bool full;
    DWORD maximum_memory;
    ULONG_PTR requesting;
    ULONG_PTR allocated;
  } const cases[] = {
      {"85 per cent", false, 100, 8500, 8500},
      {"half of 85 per cent", false, 50, 8500, 4250},
      {"everything", true, 100, 10000, 10000},
      {"MAXMEM 0 counts as 1", false, 0, 8500, 85},
      {"MAXMEM above 100 counts as 100", false, 250, 8500, 8500},
  };
  const bool unlimited = platform::memory::QueryLockAllowance().unlimited;
  for (const Case& c : cases) {
    FakeProgram program;
    MemTestSettings settings = Settings(1, 10000 * PageBytes(), {});
    settings.full = c.full;
    settings.maximum_memory = c.maximum_memory;
    CMemTestEngine engine(settings, program.context);
    ASSERT_EQ(engine.AllocatePhysicalPages(), 0) << c.name;
    std::vector<std::string> lines = program.log.Lines();
    ASSERT_EQ(lines.size(), 3u) << c.name;
    EXPECT_EQ(lines[0], Format("Number of physical memory pages available: 10000 (%llu MB).\n",
                               Megabytes(10000)))
        << c.name;
    EXPECT_EQ(lines[1], Format("requesting number of physical memory pages: %lu (%llu MB).\n",
                               static_cast<unsigned long>(c.requesting), Megabytes(c.requesting)))
        << c.name;
    EXPECT_LE(engine.PageCount(), c.allocated) << c.name;
    if (unlimited) {
      EXPECT_EQ(engine.PageCount(), c.allocated) << c.name;
    }
    EXPECT_EQ(lines[2],
              Format("Allocated %lu pages (%llu MB).\n",
                     static_cast<unsigned long>(engine.PageCount()), Megabytes(engine.PageCount())))
        << c.name;
  }
}

TEST_F(MemTestEngineTest, AllocationFailuresAreWrittenToTheErrorLog) {
  struct Case {
    const char* name;
    std::optional<ULONGLONG> bytes;
    testing::ErrorEntry entry;
  } const cases[] = {
      {"no memory figures",
       std::nullopt,
       {std::nullopt, kErrorNoProcessor, "Cannot retrieve current memory state !!"}},
      {"nothing available",
       0,
       {ERROR_NOT_ENOUGH_MEMORY, kErrorAllocation, "Cannot allocate physical pages !!"}},
  };
  for (const Case& c : cases) {
    FakeProgram program;
    MemTestSettings settings = Settings(1, 0, {});
    settings.memory_figures = [&c] { return c.bytes; };
    CMemTestEngine engine(settings, program.context);
    EXPECT_EQ(engine.AllocatePhysicalPages(), 255) << c.name;
    std::vector<testing::ErrorEntry> entries = program.errors.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].system_error, c.entry.system_error) << c.name;
    EXPECT_EQ(entries[0].tool_error, c.entry.tool_error) << c.name;
    EXPECT_EQ(entries[0].text, c.entry.text) << c.name;
  }
}

TEST_F(MemTestEngineTest, TheDefaultAmountKeepsAReserveWithinTheGroupLimit) {
  EXPECT_EQ(MemoryReserve(1ull << 30), 128ull << 20);
  EXPECT_EQ(MemoryReserve(64ull << 30), 2ull << 30);
  std::optional<platform::memory::MemoryStatus> status = platform::memory::ReadMemoryStatus();
  std::optional<ULONGLONG> usable = UsablePhysicalMemory();
  ASSERT_TRUE(status && usable);
  // The machine's figures move between the two reads; 64 MB of slack covers that.
  const ULONGLONG reserve = MemoryReserve(status->Ceiling());
  const ULONGLONG expected = status->Usable() > reserve ? status->Usable() - reserve : 0;
  EXPECT_LE(*usable, expected + (64ull << 20));
}

TEST_F(MemTestEngineTest, EachWorkerGetsTheNextSelectedProcessor) {
  struct Case {
    DWORD mask;
    int workers;
    std::vector<DWORD> masks;
  } const cases[] = {
      {0x0A, 2, {0x02, 0x08}},
      {0x80000001, 2, {0x00000001, 0x80000000}},
      {0x0C, 3, {0x04, 0x08, 0x04}},
      {0, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CMemTestEngine::ProcessorMasksFor(c.mask, c.workers), c.masks) << c.mask;
  // More selected processors than worker slots: the slots are filled from the lowest.
  std::vector<DWORD> many = CMemTestEngine::ProcessorMasksFor(0xFFFFFFFF, kWorkerSlots);
  ASSERT_EQ(many.size(), static_cast<std::size_t>(kWorkerSlots));
  EXPECT_EQ(many.back(), 1u << (kWorkerSlots - 1));
}

TEST_F(MemTestEngineTest, WorkerCountIsCappedAtTheSlots) {
  FakeProgram program;
  MemTestSettings settings = Settings(2, 0, {});
  settings.affinity = 0xFFFFFFFF;
  CMemTestEngine engine(settings, program.context);
  const int selected = CMemTestEngine::CountSelectedProcessors(0xFFFFFFFF);
  EXPECT_EQ(selected, static_cast<int>(testing::AllowedCpus().size()));
  EXPECT_EQ(engine.PlanWorkers(), std::min(selected, kWorkerSlots));
  EXPECT_EQ(CMemTestEngine::CountSelectedProcessors(0), 0);
}

TEST_F(MemTestEngineTest, TwoWorkersRotateTheirBuffersOverLockedPages) {
  FakeProgram program;
  MemTestSettings settings = Settings(2, 4 * 1048576, Only({kHouseNr, kFsbStress}));
  const std::vector<int> cpus = testing::AllowedCpus();
  CMemTestEngine engine(settings, program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  ASSERT_EQ(engine.PlanWorkers(), 2);
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(Eventually([&] { return program.log.Count("PreviousRound: 0 - LastRound: 1") > 0; }));
  program.stop.Set();
  ASSERT_TRUE(engine.WaitForStarter(10000));
  EXPECT_EQ(engine.StarterExitCode(), 0u);
  EXPECT_TRUE(program.owner.timer_started);

  const unsigned long per_worker = static_cast<unsigned long>(engine.PageCount() / 2);
  for (const char* line : {"ThreadNumber: 0 ; Loops: 0 ; BufferNumber: 0",
                           "ThreadNumber: 1 ; Loops: 0 ; BufferNumber: 1",
                           "ThreadNumber: 0 ; Loops: 1 ; BufferNumber: 1",
                           "ThreadNumber: 1 ; Loops: 1 ; BufferNumber: 0"}) {
    EXPECT_EQ(program.log.Count(Format("%s ; NrofPhyPagesPerThread %lu \n", line, per_worker)), 1)
        << line;
  }
  EXPECT_GE(program.log.Count("MemtestThreads started: "), 2);
  EXPECT_GE(program.log.Count("Memtest ended one subtest: "), 2);

  std::vector<WorkerStatus> statuses = engine.WorkerStatuses();
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0].processor_mask, 1u << cpus[0]);
  EXPECT_EQ(statuses[1].processor_mask, 1u << cpus[1]);
  EXPECT_GE(statuses[0].completed_rotations, 1);
  EXPECT_EQ(statuses[0].failed_passes + statuses[1].failed_passes, 0u);
  EXPECT_TRUE(program.errors.Entries().empty());

  ASSERT_TRUE(engine.DeleteWorkers());
  std::vector<testing::RecordEvents> records = program.records.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(records[i].id, 0x100 + i);
    EXPECT_EQ(records[i].max_subtests, 4u);
    EXPECT_EQ(records[i].rounds.at(0), "House Number test 1/2");
    EXPECT_EQ(records[i].rounds.at(2), "House Number test 2/2");
    EXPECT_TRUE(records[i].finished);
    EXPECT_EQ(records[i].states.back(), kStateFinished);
    EXPECT_TRUE(records[i].warnings.empty()) << i;
  }
}

// What each worker's window showed in each pass of the first rotation.
class WindowWatch {
 public:
  explicit WindowWatch(CMemTestEngine& engine) : m_Engine(engine) {}

  // On the worker's thread, at the start of each subtest on a mapped window; the round title
  // "House Number test k/n" names the pass of the rotation.
  void Look(std::size_t record, const std::string& title) {
    CMemTestThread* worker = m_Engine.Worker(static_cast<int>(record));
    if (worker == nullptr)
      return;
    std::vector<ULONG_PTR> frames;
    auto* window = static_cast<const std::byte*>(worker->Window());
    for (std::size_t page = 0; page * PageBytes() < kWindowBytes; ++page) {
      ULONG_PTR frame = platform::memory::FrameShownAt(window + page * PageBytes());
      if (frame == 0)
        break;
      frames.push_back(frame);
    }
    std::lock_guard lock(m_Mutex);
    std::vector<ULONG_PTR>& shown = m_Shown[{record, title}];
    if (shown.empty())
      shown = std::move(frames);
  }
  std::map<std::pair<std::size_t, std::string>, std::vector<ULONG_PTR>> Shown() const {
    std::lock_guard lock(m_Mutex);
    return m_Shown;
  }

 private:
  CMemTestEngine& m_Engine;
  mutable std::mutex m_Mutex;
  std::map<std::pair<std::size_t, std::string>, std::vector<ULONG_PTR>> m_Shown;
};

TEST_F(MemTestEngineTest, EveryWorkerTestsEveryBufferWholeWithinAsManyPassesAsWorkers) {
  const int workers = std::min<int>(4, static_cast<int>(testing::AllowedCpus().size()));
  const ULONG_PTR per_worker = 3 * 1048576 / PageBytes();
  FakeProgram program;
  CMemTestEngine engine(
      Settings(workers, static_cast<ULONGLONG>(workers) * per_worker * PageBytes(),
               Only({kHouseNr})),
      program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  ASSERT_EQ(engine.PageCount(), static_cast<ULONG_PTR>(workers) * per_worker)
      << "RLIMIT_MEMLOCK too small";
  ASSERT_EQ(engine.PlanWorkers(), workers);
  WindowWatch watch(engine);
  program.records.on_round = [&](std::size_t record) {
    watch.Look(record, program.records.Snapshot()[record].rounds.back());
  };
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(Eventually([&] { return program.log.Count("PreviousRound: 0 - LastRound: 1") > 0; },
                         30000));
  program.stop.Set();
  ASSERT_TRUE(engine.WaitForStarter(10000));

  // Pass p gives worker i the buffer (i + p) mod n, every page of it.
  const std::map<std::pair<std::size_t, std::string>, std::vector<ULONG_PTR>> shown = watch.Shown();
  for (int i = 0; i < workers; ++i) {
    for (int pass = 0; pass < workers; ++pass) {
      const int buffer = (i + pass) % workers;
      const ULONG_PTR* first = engine.PageFrames() + static_cast<ULONG_PTR>(buffer) * per_worker;
      const std::string title = Format("House Number test %d/%d", pass + 1, workers);
      auto it = shown.find({static_cast<std::size_t>(i), title});
      ASSERT_NE(it, shown.end()) << "worker " << i << ", pass " << pass;
      EXPECT_EQ(it->second, std::vector<ULONG_PTR>(first, first + per_worker))
          << "worker " << i << " in pass " << pass << " did not show buffer " << buffer;
      EXPECT_EQ(program.log.Count(Format(
                    "ThreadNumber: %d ; Loops: %d ; BufferNumber: %d ; NrofPhyPagesPerThread %lu \n",
                    i, pass, buffer, static_cast<unsigned long>(per_worker))),
                1)
          << "worker " << i << ", pass " << pass;
    }
  }
  EXPECT_TRUE(program.errors.Entries().empty());
}

TEST_F(MemTestEngineTest, ThePagesStayWhileTheWorkersRun) {
  // The dialog may be destroyed before the test has ended (a test, a program that is torn down):
  // the workers' next pass must not find the page list gone.
  FakeProgram program;
  CMemTestEngine engine(Settings(2, 4 * 1048576, Only({kHouseNr})), program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  const std::size_t allocated = platform::memory::AllocatedPageCount();
  ASSERT_EQ(engine.PlanWorkers(), 2);
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(Eventually([&] { return program.log.Count("MemtestThreads started") > 0; }));
  EXPECT_FALSE(engine.FreePhysicalPages());
  EXPECT_EQ(platform::memory::AllocatedPageCount(), allocated);
  EXPECT_TRUE(Eventually([&] { return program.log.Count("; Loops: 2 ;") > 0; }));
  program.stop.Set();
  ASSERT_TRUE(engine.WaitForStarter(10000));
  EXPECT_TRUE(program.errors.Entries().empty());
  EXPECT_EQ(program.owner.closes, 0);
  const std::size_t own = engine.PageCount();
  EXPECT_TRUE(engine.FreePhysicalPages());
  EXPECT_EQ(platform::memory::AllocatedPageCount(), allocated - own);
}

TEST_F(MemTestEngineTest, AStopBeforeOrDuringTheAllocationKeepsNoPage) {
  struct Case {
    const char* name;
    void (*stop)(FakeProgram&);
  } const cases[] = {
      {"the stop event", [](FakeProgram& p) { p.stop.Set(); }},
      {"STOP from the test handler", [](FakeProgram& p) { p.control.Stop(); }},
      {"a close request (the status server's quit)",
       [](FakeProgram& p) { p.owner.close_requested = true; }},
  };
  const std::size_t before = platform::memory::AllocatedPageCount();
  // Two buffers of 4 MB were planned, and the log says that none of them was tested.
  const ULONGLONG buffer = 4 * 1048576 / PageBytes();
  for (const Case& c : cases) {
    FakeProgram program;
    CMemTestEngine engine(Settings(2, 8 * 1048576, Only({kHouseNr})), program.context);
    c.stop(program);
    EXPECT_EQ(engine.AllocatePhysicalPages(), CMemTestEngine::kAllocationStopped) << c.name;
    EXPECT_EQ(engine.PageCount(), 0u) << c.name;
    EXPECT_EQ(platform::memory::AllocatedPageCount(), before) << c.name;
    EXPECT_EQ(program.log.Count("Allocation of the physical pages stopped"), 1) << c.name;
    EXPECT_EQ(program.log.Count("Allocated "), 0) << c.name;
    EXPECT_EQ(program.log.Count("BufferNumber: "), 2) << c.name << program.log.Text();
    EXPECT_EQ(program.log.Count(TestedLine(0, 0, buffer)), 1) << c.name << program.log.Text();
    EXPECT_EQ(program.log.Count(TestedLine(1, 0, buffer)), 1) << c.name << program.log.Text();
    EXPECT_TRUE(program.errors.Entries().empty()) << c.name;
  }

  // A stop between two pieces frees the first.
  const ULONG_PTR piece = CPhysicalPageList::PiecePages(1, static_cast<DWORD>(PageBytes()));
  CPhysicalPageList pages;
  ASSERT_TRUE(pages.Reserve(piece + 1));
  int polls = 0;
  EXPECT_EQ(pages.Allocate([&] { return ++polls == 2; }), CPhysicalPageList::Allocation::kStopped);
  EXPECT_EQ(polls, 2);
  EXPECT_EQ(pages.Count(), 0u);
  EXPECT_EQ(platform::memory::AllocatedPageCount(), before);
}

TEST_F(MemTestEngineTest, TheAllocationGoesInFewPiecesOfAtLeast256MB) {
  const DWORD page = 4096;
  struct Case {
    ULONG_PTR pages;
    ULONG_PTR piece;
  } const cases[] = {
      {1, 65536},
      {65536 * 4, 65536},                     // 1 GB: four pieces
      {65536 * 256, 65536},                   // 64 GB: 256 pieces
      {65536 * 1024, 65536 * 4},              // 256 GB: pieces of 1 GB, still 256
      {65536 * 256 + 1, 65536 + 1},           // never more than 256 pieces
  };
  for (const Case& c : cases)
    EXPECT_EQ(CPhysicalPageList::PiecePages(c.pages, page), c.piece) << c.pages;
}

TEST_F(MemTestEngineTest, NoPagesForTheWorkersEndsTheTestWithoutSpinning) {
  FakeProgram program;
  CMemTestEngine engine(Settings(2, PageBytes(), Only({kHouseNr})), program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  ASSERT_EQ(engine.PageCount(), 1u);
  ASSERT_EQ(engine.PlanWorkers(), 2);
  ASSERT_TRUE(engine.Start());
  EXPECT_TRUE(Eventually([&] { return program.owner.closes >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(program.owner.end_reason, kEndMemoryTooLow);
  EXPECT_EQ(program.log.Count("ThreadNumber: "), 2);
  program.stop.Set();
  EXPECT_TRUE(engine.WaitForStarter(5000));
}

TEST_F(MemTestEngineTest, PassesThatTestNothingDoNotSpin) {
  FakeProgram program;
  CMemTestEngine engine(Settings(2, 4 * 1048576, {}), program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  ASSERT_EQ(engine.PlanWorkers(), 2);
  ASSERT_TRUE(engine.Start());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  program.stop.Set();
  ASSERT_TRUE(engine.WaitForStarter(5000));
  EXPECT_LE(program.log.Count("ThreadNumber: 0 "), 2);
  // Workers that never ran a subtest say so, so that the run does not read as passed.
  ASSERT_TRUE(engine.DeleteWorkers());
  std::vector<testing::RecordEvents> records = program.records.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  for (const testing::RecordEvents& record : records) {
    EXPECT_EQ(record.warnings, (std::vector<std::pair<DWORD, std::string>>{
                                   {0x600, "MemTest ended before any subtest was run - no "
                                           "memorytest done"}}));
    EXPECT_TRUE(record.finished);
  }
}

// Two workers with two windows each (32 MB and 8 MB), of which worker 0's processor is offline in
// the first pass: worker 1 waits in its first round until worker 0 has found it gone. Each window
// of a pass is one round; worker i is held in its round hold[i] until the end, which comes once
// both are held. `first`: the processor that was offline.
void RunWithTheFirstProcessorOfflineInPassOne(FakeProgram& program, const int (&hold)[2],
                                             DWORD* first) {
  MemTestSettings settings = Settings(2, 2 * 40 * 1048576, Only({kHouseNr}));
  *first = 1u << testing::AllowedCpus()[0];
  platform::SetProcessorsUnavailableForTesting(*first);
  struct Online {
    ~Online() { platform::SetProcessorsUnavailableForTesting(0); }
  } online;
  CMemTestEngine engine(settings, program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  ASSERT_EQ(engine.PageCount(), 2 * 40 * 1048576 / PageBytes()) << "RLIMIT_MEMLOCK too small";
  ASSERT_EQ(engine.PlanWorkers(), 2);
  std::atomic<int> rounds[2] = {0, 0};
  program.records.on_round = [&](std::size_t record) {
    const int round = ++rounds[record];
    if (record == 1 && round == 1) {
      Eventually([&] { return !program.records.Snapshot()[0].warnings.empty(); });
      platform::SetProcessorsUnavailableForTesting(0);
    }
    if (round == hold[record])
      program.stop.Wait(30000);
  };
  ASSERT_TRUE(engine.Start());
  ASSERT_TRUE(
      Eventually([&] { return rounds[0] == hold[0] && rounds[1] == hold[1]; }, 30000));
  program.stop.Set();
  ASSERT_TRUE(engine.WaitForStarter(10000));
  ASSERT_TRUE(engine.DeleteWorkers());
}

TEST_F(MemTestEngineTest, ABufferLeftUntestedInOnePassIsTestedByTheNextWorkerOfIt) {
  // Buffer 0 waits for the second pass, where worker 1 tests it. The run ends in the third pass,
  // with both workers held in the first of their buffer's two windows; every buffer was tested
  // once all the same, so no record says otherwise.
  FakeProgram program;
  DWORD first = 0;
  ASSERT_NO_FATAL_FAILURE(RunWithTheFirstProcessorOfflineInPassOne(program, {3, 5}, &first));
  EXPECT_EQ(program.log.Count("ThreadNumber: 1 ; Loops: 1 ; BufferNumber: 0 "), 1);
  std::vector<testing::RecordEvents> records = program.records.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].warnings,
            (std::vector<std::pair<DWORD, std::string>>{
                {kErrorAffinity, Format("Can't set the Threads AffinityMask: 0x%02X", first)}}));
  EXPECT_TRUE(records[1].warnings.empty());
}

TEST_F(MemTestEngineTest, ARunThatEndsWithPartOfItsBufferTestedPassesAndLogsHowMuch) {
  // One worker, whose buffer is two windows (32 MB and 8 MB), held before its first window until
  // the end: house numbers then test that window whole, random patterns stop at the end of the
  // test and leave it untested. Only a run that tested nothing warns, also after a stop from
  // the test handler.
  const ULONGLONG window = 33554432 / PageBytes();
  const ULONGLONG buffer = 40 * 1048576 / PageBytes();
  struct Case {
    const char* name;
    int subtest;
    bool handler_stop;
    ULONGLONG tested_pages;
    std::vector<std::pair<DWORD, std::string>> warnings;
  } const cases[] = {
      {"time over, one window tested", kHouseNr, false, window, {}},
      {"stopped by the handler, one window tested", kHouseNr, true, window, {}},
      {"time over, nothing tested", kRandomPattern, false, 0, {{0x600, kNothingTestedWarning}}},
      {"stopped by the handler, nothing tested", kRandomPattern, true, 0,
       {{0x600, kNothingTestedWarning}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProgram program;
    CMemTestEngine engine(Settings(1, 40 * 1048576, Only({c.subtest})), program.context);
    ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
    ASSERT_EQ(engine.PageCount(), buffer) << "RLIMIT_MEMLOCK too small";
    ASSERT_EQ(engine.PlanWorkers(), 1);
    std::atomic<bool> held{false};
    program.records.on_round = [&](std::size_t) {
      held = true;
      program.stop.Wait(30000);
    };
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(Eventually([&] { return held.load(); }, 30000));
    if (c.handler_stop)
      program.control.Stop();
    program.stop.Set();
    ASSERT_TRUE(engine.WaitForStarter(10000));
    EXPECT_EQ(program.log.Count(TestedLine(0, c.tested_pages, buffer)), 1) << program.log.Text();
    ASSERT_TRUE(engine.DeleteWorkers());
    std::vector<testing::RecordEvents> records = program.records.Snapshot();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].warnings, c.warnings);
  }
}

TEST_F(MemTestEngineTest, TheTestedAmountOfABufferCountsWhatAnyWorkerTestedOfItInAnyPass) {
  // Worker 1 tests buffer 1 whole in the first pass. In the second pass each is held before its
  // first window (worker 0 of buffer 1, worker 1 of buffer 0) until the end, and then tests that
  // window with house numbers: buffer 0 is tested in part, buffer 1 whole.
  FakeProgram program;
  DWORD first = 0;
  ASSERT_NO_FATAL_FAILURE(RunWithTheFirstProcessorOfflineInPassOne(program, {1, 3}, &first));
  const ULONGLONG buffer = 40 * 1048576 / PageBytes();
  const ULONGLONG window = 33554432 / PageBytes();
  EXPECT_EQ(program.log.Count(TestedLine(0, window, buffer)), 1) << program.log.Text();
  EXPECT_EQ(program.log.Count(TestedLine(1, buffer, buffer)), 1) << program.log.Text();
  // Neither tested nothing: no record warns of it.
  std::vector<testing::RecordEvents> records = program.records.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].warnings.size(), 1u);  // the processor that was offline
  EXPECT_TRUE(records[1].warnings.empty());
}

TEST_F(MemTestEngineTest, PauseShowsInTheRecordsAndEndingWhilePausedDoesNotHang) {
  FakeProgram program;
  CMemTestEngine engine(Settings(2, 4 * 1048576, Only({kHouseNr, kFsbStress})), program.context);
  ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
  ASSERT_EQ(engine.PlanWorkers(), 2);
  ASSERT_TRUE(engine.Start());
  auto all_in = [&](DWORD state) {
    return program.records.LastState(0) == state && program.records.LastState(1) == state;
  };
  ASSERT_TRUE(Eventually([&] { return all_in(kStateRunning); }));

  program.control.Pause();
  EXPECT_TRUE(Eventually([&] { return all_in(kStatePaused); }));
  program.control.Resume();
  EXPECT_TRUE(Eventually([&] { return all_in(kStateRunning); }));

  program.control.Pause();
  EXPECT_TRUE(Eventually([&] { return all_in(kStatePaused); }));
  program.stop.Set();
  EXPECT_TRUE(engine.WaitForStarter(5000));
  EXPECT_TRUE(engine.DeleteWorkers());
  EXPECT_TRUE(program.records.Snapshot()[0].finished);
}

TEST_F(MemTestEngineTest, DestroyingARunningEngineEndsItsWorkers) {
  FakeProgram program;
  {
    CMemTestEngine engine(Settings(2, 4 * 1048576, Only({kHouseNr})), program.context);
    ASSERT_EQ(engine.AllocatePhysicalPages(), 0);
    ASSERT_EQ(engine.PlanWorkers(), 2);
    ASSERT_TRUE(engine.Start());
    ASSERT_TRUE(Eventually([&] { return program.log.Count("MemtestThreads started") > 0; }));
    EXPECT_FALSE(engine.DeleteWorkers());
  }
  std::vector<testing::RecordEvents> records = program.records.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].finished && records[1].finished);
  EXPECT_EQ(platform::memory::AllocatedPageCount(), 0u);
}

TEST_F(MemTestEngineTest, NoWorkerMeansNoStart) {
  FakeProgram program;
  MemTestSettings settings = Settings(2, 4 * 1048576, Only({kHouseNr}));
  settings.affinity = 0;
  CMemTestEngine engine(settings, program.context);
  EXPECT_EQ(engine.PlanWorkers(), 0);
  EXPECT_FALSE(engine.Start());
  EXPECT_TRUE(engine.WaitForStarter(0));
}

}  // namespace
}  // namespace dravik
