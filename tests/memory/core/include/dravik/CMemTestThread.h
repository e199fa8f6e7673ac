// One memory test worker: bound to one processor, it maps windows of the pass's buffers into its
// own 32 MB window one after the other and runs a selected subtest on each. Its own buffer of the
// pass is where its counters come from; the windows it tests come from the pass's queue, its own
// buffer's first. The same object runs one thread per pass; the dialog reads its counters once a
// second from another thread.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "dravik/CPassQueue.h"
#include "dravik/MemTestServices.h"
#include "dravik/MemTestSubtests.h"
#include "dravik/MemTestTypes.h"

namespace dravik {

// A window of address space for physical pages, released with the object.
class CMemoryWindow {
 public:
  CMemoryWindow() = default;
  ~CMemoryWindow();
  CMemoryWindow(const CMemoryWindow&) = delete;
  CMemoryWindow& operator=(const CMemoryWindow&) = delete;

  bool Reserve(DWORD bytes);
  void Release();
  void* Get() const { return m_pBase; }

 private:
  void* m_pBase = nullptr;
};

class CMemTestThread : private SubtestHost {
 public:
  CMemTestThread(const MemTestContext& context, DWORD testId, DWORD allowedErrors);
  // Shows the end in the record (stopped when the handler sent STOP, else finished), releases
  // the window and finishes the record.
  ~CMemTestThread() override;
  CMemTestThread(const CMemTestThread&) = delete;
  CMemTestThread& operator=(const CMemTestThread&) = delete;

  void Setup(int index, DWORD processorMask, bool full, int workerCount, int testPriority,
             DWORD progressMaximum);
  void SetSubtests(const SubtestFlags& flags);
  // This pass's buffer. A slice of no pages counts as a memory shortage, so that the pass ends
  // the test instead of finding nothing to do.
  void SetPageList(const ULONG_PTR* slice, ULONG_PTR count);
  // One pass of this worker alone over its buffer: 0 after a normal pass; -2 when the processor
  // cannot be bound or memory is short; 255 when a mapping fails or the failed passes reached
  // the allowed errors. The buffer is freed at its end.
  int Run();
  // This worker's part of a pass shared with others, `buffer` being its own buffer in `queue`
  // (-1: none). The same results; a normal pass returns once the whole pass has ended, and
  // the counters then count the subtests that ran on the worker's own buffer, whoever ran them.
  // The buffer set by SetPageList stays until the next one, as other workers may map from it.
  int Run(CPassQueue& queue, int buffer);
  void ResetCounters();

  // The dialog's forwarding members.
  void SetProgress(DWORD progress);
  void SetState(DWORD state);

  int Index() const { return m_nIndex; }
  DWORD ProcessorMask() const { return m_dwProcessorMask; }
  DWORD FailedPasses() const { return m_dwFailedPasses.load(std::memory_order_relaxed); }
  DWORD PassCounter(int subtest) const {
    return m_dwPassCounters[subtest].load(std::memory_order_relaxed);
  }
  int CompletedRotations() const { return m_nCompletedRotations.load(std::memory_order_relaxed); }
  WorkerStatus Status() const;
  // Whether the last pass ran at least one subtest.
  bool TestedInLastPass() const { return m_bTested.load(); }
  // When this worker ended its last step of the last pass (benchmarks).
  std::chrono::steady_clock::time_point LastStepEnd() const { return m_LastStepEnd; }

  // For inspection during a pass (tests): the window and this pass's slice.
  void* Window() const { return m_Window.Get(); }
  const ULONG_PTR* PageList() const { return m_pPageList.get(); }
  ULONG_PTR PageCount() const { return m_NrofPhyPages; }

 private:
  // SubtestHost
  bool StopRequested() override;
  void PauseCheck() override;
  void SetTestThreadPriority() override;
  void SetStandardThreadPriority() override;
  void ReportFailure(DWORD toolError, const std::string& text) override;
  void ReportWarning(DWORD systemError, DWORD toolError, const std::string& text) override;
  DWORD TickCount() override;
  void Rest(DWORD milliseconds) override;
  std::span<const std::byte> LoadStressPattern() override;

  // What a step leaves the worker to do.
  enum class StepEnd { kGoOn, kStop, kEndPass };

  bool SubtestOn(int s) const { return SubtestIsOn(m_bSubtests, s); }
  std::string RoundTitle(int s) const;
  // The subtest's place in the record's count of subtests: one after the counted ones and those
  // before it in this pass.
  DWORD SubtestNumber(int s) const;
  int RunSubtest(const CPassQueue::Step& step, WindowMemory& memory);
  StepEnd RunStep(CPassQueue& queue, const CPassQueue::Step& step);
  // Counts the subtests that ran on the worker's own buffer in this pass.
  void CountPass(const CPassQueue& queue, int buffer);
  void ErrorLimitEnd();

  MemTestContext m_Context;
  std::unique_ptr<IMemTestRecord> m_pThreadInfo;
  const DWORD m_dwTestId;
  const DWORD m_dwAllowedErrors;

  int m_nIndex = 0;
  std::atomic<DWORD> m_dwFailedPasses{0};
  std::atomic<DWORD> m_dwPassCounters[kSubtestCount] = {};
  std::atomic<int> m_nCompletedRotations{0};
  DWORD m_dwProcessorMask = 0;
  CMemoryWindow m_Window;
  std::unique_ptr<ULONG_PTR[]> m_pPageList;
  ULONG_PTR m_NrofPhyPages = 0;
  ULONG_PTR m_nWindowPages = 0;
  SubtestFlags m_bSubtests{};
  bool m_bFull = false;
  bool m_bMemoryShortage = false;
  int m_nWorkerCount = 1;
  int m_nTestPriority = 0;
  int m_nStandardPriority = 0;
  bool m_bTestPriorityReported = false;
  bool m_bStandardPriorityReported = false;
  DWORD m_dwProgressMaximum = 0;
  std::atomic<bool> m_bTested{false};
  std::chrono::steady_clock::time_point m_LastStepEnd{};
};

}  // namespace dravik
