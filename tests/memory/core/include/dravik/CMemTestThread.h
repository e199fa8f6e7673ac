// One memory test worker: bound to one processor, it maps this pass's buffer into its own 32 MB
// window one portion after the other and runs every selected subtest on each portion. The same
// object runs one thread per pass; the dialog reads its counters once a second from another thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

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
  // This pass's buffer. A slice of no pages (or no slice) counts as a memory shortage, so that
  // the pass ends the test instead of finding nothing to do.
  void SetPageList(const ULONG_PTR* slice, ULONG_PTR count);
  // One pass: 0 after a normal pass; -2 when the processor cannot be bound or memory is short;
  // 255 when a mapping fails or the failed passes reached the allowed errors.
  int Run();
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
  // Whether any pass of this worker tested something: one of its subtests ran over one window
  // to its end there (not cut short by the end of the test).
  bool TestedInRun() const { return m_bTestedInRun.load(); }
  // Per window of the last pass's buffer, from its start: whether one of the selected subtests
  // ran over it to its end. Read only between passes.
  const std::vector<bool>& WindowsTestedInLastPass() const { return m_WindowsTested; }
  // Whether a subtest of this worker found a memory error.
  bool FoundErrors() const { return m_bErrorReported.load(); }
  // At the end of the test: a worker that tested nothing says so in its record, so that its
  // run does not read as one without findings.
  void ReportWhenNothingTested();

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

  bool SubtestOn(int s) const { return SubtestIsOn(m_bSubtests, s); }
  std::string RoundTitle(int s) const;
  int RunSubtest(int s, WindowMemory& memory);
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
  DWORD m_dwWindowSize = 0;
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
  std::atomic<bool> m_bTestedInRun{false};
  std::vector<bool> m_WindowsTested;
  std::atomic<bool> m_bErrorReported{false};
  // Set when the stop event was seen during the subtest under way: it returned early.
  bool m_bSubtestCut = false;
  // A processor that cannot be taken fails every pass; it is reported once until it is taken.
  bool m_bAffinityReported = false;
};

}  // namespace dravik
