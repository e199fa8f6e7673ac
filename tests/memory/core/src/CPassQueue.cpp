// The steps of a pass and the order they are handed out in.
#include "dravik/CPassQueue.h"

#include <chrono>
#include <tuple>

namespace dravik {

// Splits a pass into steps, each being one phase of a subtest on one window of a buffer, and hands
// them to the workers. The constructor builds the phase list and cuts the buffers into windows,
// the last of which may be short; each window then walks the same list by its own index. A step
// from TryTake must come back through either Finish or Abandon, or its window stays busy and the
// pass never ends. The mutex guards the windows, counts and marks in these calls. The buffers are
// views, so their page lists must outlive the queue.
CPassQueue::CPassQueue(std::vector<std::span<const ULONG_PTR>> buffers, ULONG_PTR windowPages,
                       const SubtestFlags& subtests)
    : m_Buffers(std::move(buffers)),
      m_nWindowPages(windowPages > 0 ? windowPages : 1),
      m_nRan(m_Buffers.size()),
      m_bFailed(m_Buffers.size()),
      m_bLeft(m_Buffers.size(), false) {
  for (int s = 0; s < kSubtestCount; ++s) {
    if (!SubtestIsOn(subtests, s))
      continue;
    if (s != kButterfly) {
      m_Phases.push_back({s, 0, 0, 0, true});
      continue;
    }
    // The butterfly is the longest subtest by far: in runs of its rounds, the last steps of a
    // pass are short enough for the workers to end close together.
    const int runs = subtests[kExtButterfly] ? 2 : 1;
    for (int run = 0; run < runs; ++run) {
      for (DWORD first = 0; first < kButterflyRounds; first += kButterflyRoundsPerStep) {
        const DWORD end = first + kButterflyRoundsPerStep;
        m_Phases.push_back({s, run, first, end, run == runs - 1 && end == kButterflyRounds});
      }
    }
  }
  for (int b = 0; b < Buffers(); ++b) {
    m_nRan[b].fill(0);
    m_bFailed[b].fill(false);
    const ULONG_PTR pages = BufferPages(b);
    for (ULONG_PTR offset = 0; offset < pages; offset += m_nWindowPages) {
      const ULONG_PTR rest = pages - offset;
      m_Windows.push_back({b, offset, rest < m_nWindowPages ? rest : m_nWindowPages});
    }
  }
}

// Call with the mutex held and only for a window that is not busy, since the index of a busy one
// still names its running step. An abandoned buffer jumps to the end; otherwise the remaining
// phases of failed subtests are passed over.
void CPassQueue::SkipLeft(Window& window) {
  if (m_bLeft[window.buffer]) {
    window.next = m_Phases.size();
    return;
  }
  while (window.next < m_Phases.size() &&
         m_bFailed[window.buffer][m_Phases[window.next].subtest])
    ++window.next;
}

CPassQueue::Window* CPassQueue::ReadyWindow(int ownBuffer) {
  // The earliest phase first, so that all windows move through the subtests together and the
  // butterfly's short steps come last; then the worker's own buffer; then buffer and window order.
  Window* best = nullptr;
  // Tuples compare from the left: another buffer's window at phase 0 comes before the worker's own
  // at phase 1.
  auto key = [ownBuffer](const Window& w) {
    return std::make_tuple(w.next, w.buffer == ownBuffer ? 0 : 1, w.buffer, w.offset);
  };
  for (Window& window : m_Windows) {
    if (window.busy || window.next >= m_Phases.size())
      continue;
    if (best == nullptr || key(window) < key(*best))
      best = &window;
  }
  return best;
}

// kWait means that steps are still running and may free more work, so the caller should ask again.
// kDone comes only when nothing is ready and nothing runs.
CPassQueue::Take CPassQueue::TryTake(int ownBuffer, Step* step, DWORD milliseconds) {
  std::unique_lock lock(m_Mutex);
  Window* best = ReadyWindow(ownBuffer);
  if (best == nullptr && m_nRunning > 0 && milliseconds > 0) {
    // Comparing the change count filters out spurious wakeups. After a change there is one more
    // look, which may still end in kWait if another worker was quicker.
    const std::uint64_t seen = m_nChanges;
    m_Changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                       [&] { return m_nChanges != seen; });
    best = ReadyWindow(ownBuffer);
  }
  if (best == nullptr)
    return m_nRunning > 0 ? Take::kWait : Take::kDone;

  const Phase& phase = m_Phases[best->next];
  best->busy = true;
  ++m_nRunning;
  // Counted when taken, not when finished; Abandon takes the count back.
  ++m_nRan[best->buffer][phase.subtest];
  step->buffer = best->buffer;
  step->offset = best->offset;
  step->pages = best->pages;
  step->frames = m_Buffers[best->buffer].data() + best->offset;
  step->subtest = phase.subtest;
  step->butterfly_run = phase.butterfly_run;
  step->first_round = phase.first_round;
  step->end_round = phase.end_round;
  step->last_of_subtest = phase.last_of_subtest;
  return Take::kStep;
}

// After a failure the buffer's idle windows skip the subtest at once, a busy one when its own step
// returns. Other buffers still run it.
void CPassQueue::Finish(const Step& step, bool passed) {
  {
    std::lock_guard lock(m_Mutex);
    if (!passed)
      m_bFailed[step.buffer][step.subtest] = true;
    for (Window& window : m_Windows) {
      if (window.buffer != step.buffer)
        continue;
      if (window.offset == step.offset) {
        window.busy = false;
        ++window.next;
      }
      if (!window.busy)
        SkipLeft(window);
    }
    --m_nRunning;
    ++m_nChanges;
  }
  // Notified after the lock is released, so that woken workers need not wait for this thread to
  // leave it.
  m_Changed.notify_all();
}

// Leaves the buffer for the rest of the pass: idle windows jump to the end now, busy ones when
// their steps return.
void CPassQueue::Abandon(const Step& step) {
  {
    std::lock_guard lock(m_Mutex);
    m_bLeft[step.buffer] = true;
    --m_nRan[step.buffer][step.subtest];
    for (Window& window : m_Windows) {
      if (window.buffer != step.buffer)
        continue;
      if (window.offset == step.offset)
        window.busy = false;
      if (!window.busy)
        SkipLeft(window);
    }
    --m_nRunning;
    ++m_nChanges;
  }
  m_Changed.notify_all();
}

// Steps still in progress count as well. Only the buffer is range-checked, so the subtest must be
// a valid index.
bool CPassQueue::Ran(int buffer, int subtest) const {
  std::lock_guard lock(m_Mutex);
  return buffer >= 0 && buffer < Buffers() && m_nRan[buffer][subtest] > 0;
}

}  // namespace dravik
