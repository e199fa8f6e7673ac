// One pass of all workers over all buffers, handed out step by step: a step is one subtest on one
// window of a buffer (the butterfly in runs of its rounds, its longest part). A worker takes the
// next step any window is ready for, the steps of its own buffer first, so a worker that is
// faster (or less disturbed by the rest of the machine) tests more windows and all end together.
//
// The windows are those the buffers' own workers would map: each buffer cut into windows from
// its start, the last one shorter. Every window gets every selected subtest once per pass, in the
// subtests' order, and is mapped by one worker at a time. A failed subtest leaves the buffer's
// windows that have not begun it, as a worker's pass over its own buffer did.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "dravik/MemTestTypes.h"

namespace dravik {

class CPassQueue {
 public:
  // The butterfly's rounds per step: a quarter of a run.
  static constexpr DWORD kButterflyRoundsPerStep = 128;

  struct Step {
    int buffer = 0;           // whose buffer: the worker's of the same index in this pass
    ULONG_PTR offset = 0;     // the window's first page within its buffer
    ULONG_PTR pages = 0;      // the window's pages
    const ULONG_PTR* frames = nullptr;  // the window's first frame
    int subtest = 0;
    // The butterfly: rounds [first_round, end_round) of run `butterfly_run` (1: the extended
    // butterfly's second run).
    int butterfly_run = 0;
    DWORD first_round = 0;
    DWORD end_round = 0;
    bool last_of_subtest = true;  // the window is through with the subtest after this step
  };

  enum class Take {
    kStep,  // *step is yours
    kWait,  // nothing became ready within the wait, but steps still run
    kDone,  // the pass has nothing left and nothing running
  };

  // `buffers`: one slice of frames per worker, in the workers' order. `windowPages`: the pages of
  // a full window.
  CPassQueue(std::vector<std::span<const ULONG_PTR>> buffers, ULONG_PTR windowPages,
             const SubtestFlags& subtests);
  CPassQueue(const CPassQueue&) = delete;
  CPassQueue& operator=(const CPassQueue&) = delete;

  // The next step for the worker whose own buffer is `ownBuffer` (-1: none). When none is ready
  // while others run, waits up to `milliseconds` for one of them to end.
  Take TryTake(int ownBuffer, Step* step, DWORD milliseconds = 0);
  // The step ran; a failed step ends its subtest on the buffer for this pass.
  void Finish(const Step& step, bool passed);
  // The step could not run (its window could not be mapped): the buffer is left for this pass.
  void Abandon(const Step& step);

  ULONG_PTR WindowPages() const { return m_nWindowPages; }
  int Buffers() const { return static_cast<int>(m_Buffers.size()); }
  ULONG_PTR BufferPages(int buffer) const { return m_Buffers[buffer].size(); }
  bool HasFullWindow(int buffer) const { return BufferPages(buffer) >= m_nWindowPages; }
  // Whether subtest `subtest` ran (or runs) on a window of `buffer` in this pass.
  bool Ran(int buffer, int subtest) const;

 private:
  struct Phase {
    int subtest;
    int butterfly_run;
    DWORD first_round;
    DWORD end_round;
    bool last_of_subtest;
  };
  struct Window {
    int buffer;
    ULONG_PTR offset;
    ULONG_PTR pages;
    std::size_t next = 0;  // index into m_Phases
    bool busy = false;
  };

  // The window whose next step comes first for the worker; null when none is ready. The caller
  // holds the mutex.
  Window* ReadyWindow(int ownBuffer);
  // Moves the window past the phases of subtests its buffer has failed, or to the end when the
  // buffer was left.
  void SkipLeft(Window& window);

  const std::vector<std::span<const ULONG_PTR>> m_Buffers;
  const ULONG_PTR m_nWindowPages;
  std::vector<Phase> m_Phases;

  mutable std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<Window> m_Windows;
  std::vector<std::array<int, kSubtestCount>> m_nRan;  // steps begun, per buffer and subtest
  std::vector<std::array<bool, kSubtestCount>> m_bFailed;
  std::vector<bool> m_bLeft;
  int m_nRunning = 0;
  std::uint64_t m_nChanges = 0;  // steps ended so far
};

}  // namespace dravik
