// Workers sharing one pass over real locked pages: every window of every buffer gets each subtest
// once and from one worker at a time, whatever the number of workers; a fault is reported at its
// own window's index by whichever worker finds it; stop and pause reach workers that are testing
// as well as those waiting for a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "dravik/CMemTestEngine.h"
#include "dravik/CMemTestThread.h"
#include "dravik/CPassQueue.h"
#include "fake_services.h"
#include "platform/memory.h"
#include "platform/testing.h"
#include "test_support.h"

namespace dravik {
namespace {

using testing::FakeProgram;
using testing::Only;

std::size_t PageBytes() {
  return platform::memory::PageSize();
}

// `count` workers of one program, each on one of the process's processors, and what their
// windows show whenever one of them begins a step.
class SharedPass {
 public:
  struct Seen {
    std::size_t worker;
    std::string title;
    std::vector<ULONG_PTR> frames;
  };

  SharedPass(int count, const SubtestFlags& subtests, DWORD allowedErrors = 10) {
    const std::vector<int> cpus = testing::AllowedCpus();
    for (int i = 0; i < count; ++i) {
      auto worker = std::make_unique<CMemTestThread>(program.context, 0x100, allowedErrors);
      worker->Setup(i, DWORD{1} << cpus[static_cast<std::size_t>(i) % cpus.size()], true, count,
                    0, 0);
      worker->SetSubtests(subtests);
      workers.push_back(std::move(worker));
    }
    program.records.on_round = [this](std::size_t record) { Look(record); };
  }

  // Runs the pass with worker i on buffer i (none beyond the buffers); false when it does not end
  // in time.
  bool Run(CPassQueue& queue, std::vector<int>* results = nullptr) {
    std::vector<std::unique_ptr<testing::WorkerPassOf>> passes;
    for (std::size_t i = 0; i < workers.size(); ++i) {
      const int own = static_cast<int>(i) < queue.Buffers() ? static_cast<int>(i) : -1;
      passes.push_back(std::make_unique<testing::WorkerPassOf>(*workers[i], queue, own));
    }
    bool ended = true;
    for (auto& pass : passes) {
      std::optional<int> result = pass->Wait(60000);
      if (!result) {
        program.stop.Set();
        program.control.Resume();
        pass->Wait();
        ended = false;
      }
      if (results != nullptr)
        results->push_back(result.value_or(-100));
    }
    return ended;
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(m_Mutex);
    return m_Seen;
  }
  int overlaps() const {
    std::lock_guard lock(m_Mutex);
    return m_nOverlaps;
  }

  FakeProgram program;
  std::vector<std::unique_ptr<CMemTestThread>> workers;

 private:
  static std::vector<ULONG_PTR> Shown(const CMemTestThread& worker) {
    std::vector<ULONG_PTR> frames;
    auto* window = static_cast<const std::byte*>(worker.Window());
    for (std::size_t page = 0; page * PageBytes() < kWindowBytes; ++page) {
      ULONG_PTR frame = platform::memory::FrameShownAt(window + page * PageBytes());
      if (frame == 0)
        break;
      frames.push_back(frame);
    }
    return frames;
  }

  // What the worker now shows; and whether another worker shows one of its frames at the same
  // time.
  void Look(std::size_t record) {
    std::vector<ULONG_PTR> mine = Shown(*workers[record]);
    std::set<ULONG_PTR> own(mine.begin(), mine.end());
    int overlaps = 0;
    for (std::size_t other = 0; other < workers.size(); ++other) {
      if (other == record)
        continue;
      for (ULONG_PTR frame : Shown(*workers[other]))
        overlaps += own.count(frame) != 0 ? 1 : 0;
    }
    std::string title = program.records.Snapshot()[record].rounds.back();
    std::lock_guard lock(m_Mutex);
    m_Seen.push_back({record, title.substr(0, title.rfind(' ')), std::move(mine)});
    m_nOverlaps += overlaps;
  }

  mutable std::mutex m_Mutex;
  std::vector<Seen> m_Seen;
  int m_nOverlaps = 0;
};

class SharedPassTest : public platform::testing::MachineRootTest {
 protected:
  bool Lock(ULONG_PTR pages) {
    return m_Pages.Reserve(pages) && m_Pages.Allocate() && m_Pages.Count() == pages;
  }
  CPhysicalPageList m_Pages;
};

TEST_F(SharedPassTest, EveryWindowGetsEachSubtestOnceWhateverTheWorkers) {
  struct Case {
    const char* name;
    int workers;
    int buffers;          // the page list cut into this many equal slices, as the engine cuts it
    ULONG_PTR pages;      // of the page list
    ULONG_PTR window;     // pages of a full window
  } const cases[] = {
      {"one worker, a short last window", 1, 1, 21, 8},
      {"three workers, pages not divisible by three", 3, 3, 50, 4},
      {"more workers than buffers", 4, 2, 16, 8},
      {"more workers than windows", 5, 1, 6, 4},
      {"buffers of one window each", 3, 3, 9, 4},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(Lock(c.pages)) << "RLIMIT_MEMLOCK too small";
    SharedPass pass(c.workers, Only({kHouseNr, kButterfly}));
    const ULONG_PTR slice = c.pages / static_cast<ULONG_PTR>(c.buffers);
    std::vector<std::span<const ULONG_PTR>> buffers;
    // Each window of each slice, with the subtests it must see.
    std::map<std::vector<ULONG_PTR>, std::vector<std::string>> expected;
    for (int b = 0; b < c.buffers; ++b) {
      const ULONG_PTR* frames = m_Pages.Frames() + static_cast<ULONG_PTR>(b) * slice;
      buffers.emplace_back(frames, static_cast<std::size_t>(slice));
      for (ULONG_PTR offset = 0; offset < slice; offset += c.window) {
        std::vector<ULONG_PTR> window(frames + offset,
                                      frames + std::min(slice, offset + c.window));
        expected[window] = {"House Number test", "Butterfly test", "Butterfly test",
                            "Butterfly test", "Butterfly test"};
      }
    }
    CPassQueue queue(std::move(buffers), c.window, Only({kHouseNr, kButterfly}));
    std::vector<int> results;
    ASSERT_TRUE(pass.Run(queue, &results)) << c.name;
    EXPECT_EQ(results, std::vector<int>(static_cast<std::size_t>(c.workers), 0)) << c.name;

    std::map<std::vector<ULONG_PTR>, std::vector<std::string>> tested;
    std::set<std::size_t> testers;
    for (const SharedPass::Seen& seen : pass.seen()) {
      tested[seen.frames].push_back(seen.title);
      testers.insert(seen.worker);
    }
    EXPECT_EQ(tested, expected) << c.name;
    EXPECT_EQ(pass.overlaps(), 0) << c.name << ": two workers showed one page at once";
    EXPECT_TRUE(pass.program.errors.Entries().empty()) << c.name;
    // The counters count what ran on each worker's own buffer in this pass.
    for (int i = 0; i < c.workers; ++i) {
      const DWORD counted = i < c.buffers ? 1 : 0;
      EXPECT_EQ(pass.workers[i]->PassCounter(kHouseNr), counted) << c.name << " worker " << i;
      EXPECT_EQ(pass.workers[i]->PassCounter(kButterfly), counted) << c.name << " worker " << i;
      EXPECT_EQ(pass.workers[i]->PassCounter(kPattern), 0u) << c.name << " worker " << i;
    }
    m_Pages.Free();
  }
}

TEST_F(SharedPassTest, AFaultIsReportedAtItsIndexByWhicheverWorkerFindsIt) {
  // Buffer 0 has the most windows, so the other workers go on with some of its windows. In three
  // windows, one page shows the next page's frame: an address line stuck on the page's bit, which
  // the house number subtest finds at the first dword of the page.
  constexpr ULONG_PTR kWindow = 8;
  const std::vector<ULONG_PTR> slices = {6 * kWindow, kWindow, 2 * kWindow};
  struct Alias {
    int buffer;
    ULONG_PTR page;  // within the buffer
  } const aliases[] = {{0, 5 * kWindow + 3}, {1, 6}, {2, kWindow + 1}};
  ULONG_PTR total = 0;
  for (ULONG_PTR slice : slices)
    total += slice;
  ASSERT_TRUE(Lock(total));
  std::vector<std::vector<ULONG_PTR>> lists;
  ULONG_PTR at = 0;
  for (ULONG_PTR slice : slices) {
    lists.emplace_back(m_Pages.Frames() + at, m_Pages.Frames() + at + slice);
    at += slice;
  }
  for (const Alias& alias : aliases)
    lists[alias.buffer][alias.page] = lists[alias.buffer][alias.page + 1];

  SharedPass pass(3, Only({kHouseNr}));
  std::vector<std::span<const ULONG_PTR>> buffers(lists.begin(), lists.end());
  CPassQueue queue(std::move(buffers), kWindow, Only({kHouseNr}));
  ASSERT_TRUE(pass.Run(queue));

  std::vector<testing::RecordEvents> records = pass.program.records.Snapshot();
  std::size_t reported = 0;
  for (const testing::RecordEvents& record : records)
    reported += record.errors.size();
  EXPECT_EQ(reported, std::size(aliases));
  DWORD failed = 0;
  for (const auto& worker : pass.workers)
    failed += worker->FailedPasses();
  EXPECT_EQ(failed, std::size(aliases));
  for (const Alias& alias : aliases) {
    const ULONG_PTR offset = alias.page / kWindow * kWindow;
    const std::vector<ULONG_PTR>& list = lists[alias.buffer];
    const std::vector<ULONG_PTR> window(
        list.begin() + static_cast<std::ptrdiff_t>(offset),
        list.begin() + static_cast<std::ptrdiff_t>(std::min<ULONG_PTR>(list.size(), offset + kWindow)));
    std::vector<std::size_t> testers;
    for (const SharedPass::Seen& seen : pass.seen()) {
      if (seen.frames == window)
        testers.push_back(seen.worker);
    }
    ASSERT_EQ(testers.size(), 1u) << "buffer " << alias.buffer;
    const std::string text =
        Format("HouseNrTest: WriteError with Pattern 0x%08X occurred !!",
               static_cast<unsigned>((alias.page - offset) * PageBytes() / 4));
    const auto& errors = records[testers[0]].errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), std::make_pair(kErrorWrite, text)), 1)
        << "buffer " << alias.buffer << ", tested by worker " << testers[0];
  }
}

TEST_F(SharedPassTest, AWindowThatCannotBeMappedIsReportedAtItsOffsetInItsBuffer) {
  constexpr ULONG_PTR kWindow = 4;
  ASSERT_TRUE(Lock(6 * kWindow));
  std::vector<ULONG_PTR> gone;
  {
    CPhysicalPageList freed;
    ASSERT_TRUE(freed.Reserve(1) && freed.Allocate());
    gone.assign(freed.Frames(), freed.Frames() + 1);
  }
  // Buffer 1's third window holds a frame that is no longer allocated.
  std::vector<ULONG_PTR> list(m_Pages.Frames(), m_Pages.Frames() + 6 * kWindow);
  list[3 * kWindow + 2 * kWindow + 1] = gone[0];
  SharedPass pass(2, Only({kHouseNr, kRandomPattern}));
  CPassQueue queue({std::span<const ULONG_PTR>(list.data(), 3 * kWindow),
                    std::span<const ULONG_PTR>(list.data() + 3 * kWindow, 3 * kWindow)},
                   kWindow, Only({kHouseNr, kRandomPattern}));
  std::vector<int> results;
  ASSERT_TRUE(pass.Run(queue, &results));
  std::vector<testing::ErrorEntry> entries = pass.program.errors.Entries();
  ASSERT_EQ(entries.size(), 1u);
  int tester = -1;
  for (int i = 0; i < 2; ++i) {
    if (entries[0].text == Format("ThreadId: 0x%04X - MapUserPhysicalPages failed. (uPageOffset: "
                                  "0x%08lX m_nWindowPages: 0x%08lX m_NrofPhyPages: 0x%08lX )",
                                  i, 2 * kWindow, kWindow, 3 * kWindow))
      tester = i;
  }
  ASSERT_NE(tester, -1) << entries[0].text;
  EXPECT_EQ(results[static_cast<std::size_t>(tester)], 255);
  EXPECT_EQ(pass.workers[static_cast<std::size_t>(tester)]->FailedPasses(), 1u);
  // The buffer is left for the pass, the other buffer is tested to its end.
  std::multiset<std::vector<ULONG_PTR>> tested;
  for (const SharedPass::Seen& seen : pass.seen()) {
    if (seen.title == "Random Pattern Test")
      tested.insert(seen.frames);
  }
  auto window = [&](ULONG_PTR first) {
    return std::vector<ULONG_PTR>(list.begin() + static_cast<std::ptrdiff_t>(first),
                                  list.begin() + static_cast<std::ptrdiff_t>(first + kWindow));
  };
  for (ULONG_PTR offset = 0; offset < 3 * kWindow; offset += kWindow)
    EXPECT_EQ(tested.count(window(offset)), 1u) << offset;
  EXPECT_EQ(tested.count(window(5 * kWindow)), 0u);
}

TEST_F(SharedPassTest, PauseAndStopReachWorkersThatTestAndThoseThatWait) {
  // One window for two workers: while one tests it, the other waits for it.
  constexpr ULONG_PTR kWindow = 1024;
  ASSERT_TRUE(Lock(kWindow));
  const SubtestFlags subtests = Only({kHouseNr, kPattern, kButterfly});
  SharedPass pass(2, subtests);
  CPassQueue queue({std::span<const ULONG_PTR>(m_Pages.Frames(), kWindow)}, kWindow, subtests);
  std::vector<std::unique_ptr<testing::WorkerPassOf>> passes;
  for (std::size_t i = 0; i < 2; ++i)
    passes.push_back(std::make_unique<testing::WorkerPassOf>(*pass.workers[i], queue,
                                                             i == 0 ? 0 : -1));
  auto all_in = [&](DWORD state) {
    for (std::size_t i = 0; i < 2; ++i) {
      if (pass.program.records.LastState(i) != state)
        return false;
    }
    return true;
  };
  // Paused while the pattern subtest, seconds long, holds the window.
  ASSERT_TRUE(testing::Eventually([&] {
    std::vector<SharedPass::Seen> seen = pass.seen();
    return !seen.empty() && seen.back().title == "Write Read Pattern test";
  }));
  pass.program.control.Pause();
  EXPECT_TRUE(testing::Eventually([&] { return all_in(kStatePaused); }));
  const std::size_t steps_paused = pass.seen().size();
  pass.program.control.Resume();
  EXPECT_TRUE(testing::Eventually([&] { return all_in(kStateRunning); }));
  EXPECT_TRUE(testing::Eventually([&] { return pass.seen().size() > steps_paused; }));

  pass.program.stop.Set();
  for (auto& worker_pass : passes)
    EXPECT_EQ(worker_pass->Wait(10000), 0);
  const std::size_t steps_at_stop = pass.seen().size();
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(pass.program.records.LastState(i), kStateFinished) << i;
  // A pass cut short: not all of its 6 steps began.
  EXPECT_LT(steps_at_stop, 6u);
}

}  // namespace
}  // namespace dravik
