// One worker's pass over its buffer: processor binding, window by window mapping, the subtests,
// the pass counters and the ends of the test a worker can cause.
#include "dravik/CMemTestThread.h"

#include <new>

#include "dravik/CStopEvent.h"
#include "platform/affinity.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace dravik {

namespace {

// Tests one worker's share of physical pages by mapping them, piece by piece, into one reserved
// address window. Setup reserves the window, SetSubtests prepares the result record, and
// SetPageList copies the pages of the coming pass; Run then takes each selected subtest over all
// windows before it starts the next. While a subtest runs it calls back into the host methods at
// the end for stop, pause, priority and reports. A pass that runs to its end drops its page list,
// so SetPageList has to come before the next Run. Failed passes add up across passes until Setup
// clears them.
constexpr const char* kNoMemoryWarning = "free memory is too low. - no memorytest possible";
constexpr DWORD kLineBounceMinimum = 4194304;

}  // namespace

// ---- CMemoryWindow ----

CMemoryWindow::~CMemoryWindow() {
  Release();
}

// MEM_PHYSICAL reserves addresses only; nothing can be read or written there until
// MapUserPhysicalPages puts pages behind them. An earlier range is released first, so a repeated
// Setup does not leak it.
bool CMemoryWindow::Reserve(DWORD bytes) {
  Release();
  m_pBase = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE);
  return m_pBase != nullptr;
}

// Clearing the pointer makes a second call harmless: the worker's destructor releases the window
// and the window's own destructor then calls this again.
void CMemoryWindow::Release() {
  if (m_pBase != nullptr) {
    VirtualFree(m_pBase, 0, MEM_RELEASE);
    m_pBase = nullptr;
  }
}

// ---- CMemTestThread ----

CMemTestThread::CMemTestThread(const MemTestContext& context, DWORD testId, DWORD allowedErrors)
    : m_Context(context),
      m_pThreadInfo(context.records.CreateRecord()),
      m_dwTestId(testId),
      m_dwAllowedErrors(allowedErrors) {}

// The final state goes into the record before Finish closes it. A stop through the run control
// shows as stopped, any other end as finished.
CMemTestThread::~CMemTestThread() {
  m_pThreadInfo->SetState(m_Context.control.IsStopped() ? kStateStopped : kStateFinished);
  m_Window.Release();
  m_pThreadInfo->Finish();
}

// A failed reservation is only flagged here; Run reports it and ends the test. The worker count is
// kept at 1 or more because the rotation check in Run compares a pass counter with it.
void CMemTestThread::Setup(int index, DWORD processorMask, bool full, int workerCount,
                           int testPriority, DWORD progressMaximum) {
  m_nIndex = index;
  m_dwProcessorMask = processorMask;
  m_bFull = full;
  m_nWorkerCount = workerCount > 0 ? workerCount : 1;
  m_nTestPriority = testPriority;
  m_dwProgressMaximum = progressMaximum;
  m_dwFailedPasses = 0;
  ResetCounters();
  if (!m_Window.Reserve(kWindowBytes))
    m_bMemoryShortage = true;
  m_dwWindowSize = kWindowBytes;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  // With a window of 33554432 bytes and pages of 4096 bytes this gives 8192 pages.
  m_nWindowPages = kWindowBytes / info.dwPageSize;
  m_pThreadInfo->SetId(m_dwTestId + static_cast<DWORD>(index));
}

// Needs Setup first, for the worker count and progress maximum. The record expects one round per
// subtest and pass of a rotation: two subtests with two workers make 4.
void CMemTestThread::SetSubtests(const SubtestFlags& flags) {
  m_bSubtests = flags;
  m_pThreadInfo->Init(m_dwProgressMaximum, static_cast<DWORD>(SubtestsOn(flags) * m_nWorkerCount),
                      0);
  m_pThreadInfo->SetState(kStateReady);
}

// Copies the slice, so the worker does not depend on the caller's list during the pass. An empty
// slice sets the shortage flag, which a later good list does not clear.
void CMemTestThread::SetPageList(const ULONG_PTR* slice, ULONG_PTR count) {
  // A new pass: what the last one tested no longer tells about this one.
  m_bTested = false;
  m_WindowsTested.clear();
  m_pPageList.reset();
  m_NrofPhyPages = 0;
  if (count == 0 || slice == nullptr) {
    m_bMemoryShortage = true;
    return;
  }
  // With nothrow, a failed allocation becomes a shortage that Run reports, not an exception.
  m_pPageList.reset(new (std::nothrow) ULONG_PTR[count]);
  if (!m_pPageList) {
    m_bMemoryShortage = true;
    return;
  }
  std::copy(slice, slice + count, m_pPageList.get());
  m_NrofPhyPages = count;
  // One flag per window, rounded up for a partial last one: 10240 pages in windows of 8192 need 2
  // flags.
  if (m_nWindowPages != 0)
    m_WindowsTested.assign(static_cast<std::size_t>((count + m_nWindowPages - 1) / m_nWindowPages),
                           false);
}

void CMemTestThread::ReportWhenNothingTested() {
  // A worker that found an error has tested; a warning after it would also turn the record's
  // result from an error into a warning.
  if (!TestedInRun() && !FoundErrors())
    m_pThreadInfo->ReportWarning(kNothingTestedSeverity, kNothingTestedCode, kNothingTestedWarning);
}

void CMemTestThread::ResetCounters() {
  for (auto& counter : m_dwPassCounters)
    counter.store(0, std::memory_order_relaxed);
}

void CMemTestThread::SetProgress(DWORD progress) {
  m_pThreadInfo->SetProgress(progress);
}

void CMemTestThread::SetState(DWORD state) {
  m_pThreadInfo->SetState(state);
}

// The values are read one after another without a lock, so a status taken during a pass may mix
// figures from before and after a subtest's end.
WorkerStatus CMemTestThread::Status() const {
  WorkerStatus status;
  status.index = m_nIndex;
  for (int s = 0; s < kSubtestCount; ++s)
    status.pass_counters[s] = PassCounter(s);
  status.completed_rotations = CompletedRotations();
  status.processor_mask = m_dwProcessorMask;
  status.failed_passes = FailedPasses();
  return status;
}

// The counter rises only after a subtest has ended, hence the + 1: with two workers the first pass
// reads 1/2 and the second 2/2.
std::string CMemTestThread::RoundTitle(int s) const {
  static const char* const kTitles[kSubtestCount] = {
      "House Number test %u/%d",   "Line Bounce test %u/%d",    "Write Read Pattern test %u/%d",
      "Random Pattern Test %u/%d", "Random Address Test %u/%d", "FSB Stress Test %u/%d",
      "Butterfly test %u/%d"};
  const char* title =
      s == kButterfly && m_bSubtests[kExtButterfly] ? "ext. Butterfly test %u/%d" : kTitles[s];
  return Format(title, PassCounter(s) + 1, m_nWorkerCount);
}

int CMemTestThread::RunSubtest(int s, WindowMemory& memory) {
  MemTestSubtests<WindowMemory> subtests(memory, *this, m_nIndex, m_bFull);
  return subtests.Run(s, m_bSubtests[kExtButterfly]);
}

// The end reason is set before the close request, so that it is in place when the owner handles
// the close. This does not end the pass; the caller returns 255 itself.
void CMemTestThread::ErrorLimitEnd() {
  m_Context.owner.SetEndReason(kEndTooManyErrors);
  m_Context.errors.WriteToolError(
      kErrorLimit, Format("ThreadNr: %02d stopped execution, because more errors ( %02u ) "
                          "occurred than allowed ( %02u ) !!",
                          m_nIndex, FailedPasses(), m_dwAllowedErrors));
  m_Context.owner.PostClose();
}

// Returns 0 after a pass, also one cut short by the stop event, -2 if the pass could not begin,
// and 255 if a mapping failed or the error limit was reached.
int CMemTestThread::Run() {
  m_bTested = false;
  m_bTestPriorityReported = false;
  m_bStandardPriorityReported = false;
  if (SetThreadAffinityMask(GetCurrentThread(), m_dwProcessorMask) == 0) {
    // The worker's buffer of this pass stays untested; the rotation gives it to another worker
    // in the next pass. A processor that is gone would otherwise write a record every pass.
    if (!m_bAffinityReported) {
      DWORD error = GetLastError();
      std::string text = Format("Can't set the Threads AffinityMask: 0x%02X", m_dwProcessorMask);
      m_Context.errors.WriteSystemError(error, kErrorAffinity, text);
      m_pThreadInfo->ReportWarning(0, kErrorAffinity, text);
      m_bAffinityReported = true;
    }
    return -2;
  }
  // Binding worked again, so a later loss of the processor is reported anew.
  m_bAffinityReported = false;
  if (m_bMemoryShortage) {
    m_Context.errors.WriteToolError(kErrorAllocation,
                                    Format("ThreadId: 0x%04X - alloc failed.", m_nIndex));
    m_pThreadInfo->ReportWarning(0, kErrorAllocation, kNoMemoryWarning);
    m_Context.owner.SetEndReason(kEndMemoryTooLow);
    m_Context.errors.WriteToolError(
        kErrorLimit, Format("ThreadNr: %02d stopped execution, because more errors ( %02u ) "
                            "occurred than allowed ( %02u ) !!",
                            m_nIndex, FailedPasses(), m_dwAllowedErrors));
    m_Context.owner.PostClose();
    return -2;
  }
  // Kept for SetStandardThreadPriority, which goes back to this value. If it cannot be read, 0
  // stands in, the normal priority.
  m_nStandardPriority = GetThreadPriority(GetCurrentThread());
  if (m_nStandardPriority == THREAD_PRIORITY_ERROR_RETURN) {
    DWORD error = GetLastError();
    m_Context.errors.WriteSystemError(error, kErrorThread, "GetThreadPriority failed !!");
    m_pThreadInfo->ReportWarning(0, kErrorThread, "GetThreadPriority failed !!");
    m_nStandardPriority = 0;
  }

  m_pThreadInfo->SetState(kStateRunning);
  int last = 0;
  // Round numbers continue from the earlier passes in the counters: after one pass of two subtests
  // the next round is 1 + 1 + 1 = 3.
  DWORD subtest_count = 1;
  for (const auto& counter : m_dwPassCounters)
    subtest_count += counter.load(std::memory_order_relaxed);
  bool full_window_seen = false;
  void* const window = m_Window.Get();

  for (int s = 0; !m_Context.stop.IsSet() && s < kSubtestCount; ++s) {
    bool ran = false;
    int result = kPassed;
    for (ULONG_PTR offset = 0; offset < m_NrofPhyPages; offset += m_nWindowPages) {
      ULONG_PTR pages = m_nWindowPages;
      // For 10240 pages and windows of 8192, offset 0 is a full window. At offset 8192 only 2048
      // pages remain, and the size becomes 33554432 / 8192 * 2048 = 8388608 bytes.
      if (offset + m_nWindowPages <= m_NrofPhyPages) {
        m_dwWindowSize = kWindowBytes;
        full_window_seen = true;
      } else {
        pages = m_NrofPhyPages - offset;
        m_dwWindowSize = static_cast<DWORD>(kWindowBytes / m_nWindowPages * pages);
      }
      if (!MapUserPhysicalPages(window, pages, m_pPageList.get() + offset)) {
        DWORD error = GetLastError();
        m_Context.errors.WriteSystemError(
            error, kErrorAllocation,
            Format("ThreadId: 0x%04X - MapUserPhysicalPages failed. (uPageOffset: 0x%08lX "
                   "m_nWindowPages: 0x%08lX m_NrofPhyPages: 0x%08lX )",
                   m_nIndex, static_cast<unsigned long>(offset),
                   static_cast<unsigned long>(m_nWindowPages),
                   static_cast<unsigned long>(m_NrofPhyPages)));
        m_pThreadInfo->ReportWarning(0, kErrorAllocation, kNoMemoryWarning);
        // fetch_add returns the old count, so + 1 gives the count with this failure. Below the
        // limit the pass still ends with 255, but no close is requested.
        if (m_dwFailedPasses.fetch_add(1) + 1 >= m_dwAllowedErrors)
          ErrorLimitEnd();
        return 255;
      }
      // The window is mapped even for a subtest that is switched off; the check after the
      // unmapping then leaves the loop at the first window.
      if (SubtestOn(s)) {
        ran = true;
        m_bTested = true;
        last = s;
        m_pThreadInfo->SetRound(static_cast<DWORD>(CompletedRotations() + 1), subtest_count,
                                RoundTitle(s));
        WindowMemory memory(window, m_dwWindowSize);
        // Cleared for each window, because StopRequested sets it and it must tell about this run
        // of the subtest alone.
        m_bSubtestCut = false;
        result = RunSubtest(s, memory);
        // A subtest the end of the test cut short leaves the window untested; one that found an
        // error has tested it.
        if (!m_bSubtestCut) {
          m_WindowsTested[static_cast<std::size_t>(offset / m_nWindowPages)] = true;
          m_bTestedInRun = true;
        }
        // Too small a window is no memory error, so it counts as passed. The warning appears only
        // if no full window came before; after one, this is just the short rest of a larger
        // buffer.
        if (s == kLineBounce && result == kWindowTooSmall) {
          if (!full_window_seen) {
            std::string text = Format(
                "LineBounceTest could not start, Buffersize to small. For the "
                "LineBouncetest at least a Buffersize of %u (Bytes) is needed. Current "
                "Buffersize is %u (Bytes)",
                kLineBounceMinimum, m_dwWindowSize);
            m_pThreadInfo->ReportWarning(0, kErrorWrite, text);
            m_Context.errors.WriteMessage(text);
          }
          result = kPassed;
        }
      }
      // A null list unmaps the pages. A page can be mapped at only one address at a time, and a
      // shorter last window would otherwise leave the tail of the previous one in place.
      MapUserPhysicalPages(window, pages, nullptr);
      if (m_Context.stop.IsSet())
        break;
      PauseCheck();
      // The first window with an error ends this subtest for the whole buffer; the next subtest
      // starts again at offset 0.
      if (result != kPassed || !SubtestOn(s))
        break;
      if (!m_bFull)
        Rest(2000);
    }
    // Counted once per subtest, not per window, and also when the stop event cut it short. A
    // failure likewise adds one, however many windows the buffer has.
    if (ran) {
      m_dwPassCounters[last].fetch_add(1, std::memory_order_relaxed);
      ++subtest_count;
      if (result != kPassed && m_dwFailedPasses.fetch_add(1) + 1 >= m_dwAllowedErrors) {
        ErrorLimitEnd();
        return 255;
      }
    }
    PauseCheck();
  }

  // Without a stop the record stays in the running state between passes.
  if (m_Context.control.IsStopped())
    m_pThreadInfo->SetState(kStateStopped);
  else if (m_Context.stop.IsSet())
    m_pThreadInfo->SetState(kStateFinished);
  // With n workers a rotation takes n passes, so it is complete when the last subtest that ran has
  // been counted n times. If none has ever run, the counter is 0 and never matches.
  if (PassCounter(last) == static_cast<DWORD>(m_nWorkerCount))
    m_nCompletedRotations.fetch_add(1, std::memory_order_relaxed);
  m_pPageList.reset();
  m_NrofPhyPages = 0;
  return 0;
}

// ---- SubtestHost ----

bool CMemTestThread::StopRequested() {
  // Every subtest returns when it sees the stop event: what it had still to do stays untested.
  if (!m_Context.stop.IsSet())
    return false;
  m_bSubtestCut = true;
  return true;
}

// The result of the wait is not passed on: it also ends on a stop, so callers have to look at the
// stop event afterwards. The running state set here is then replaced at the end of Run.
void CMemTestThread::PauseCheck() {
  if (!m_Context.control.IsPaused())
    return;
  m_pThreadInfo->SetState(kStatePaused);
  m_Context.control.WaitWhilePaused(m_Context.stop);
  m_pThreadInfo->SetState(kStateRunning);
}

// A priority the thread may not take fails at every fill and check; once a pass is reported.
void CMemTestThread::SetTestThreadPriority() {
  if (!::SetThreadPriority(GetCurrentThread(), m_nTestPriority) && !m_bTestPriorityReported) {
    DWORD error = GetLastError();
    m_bTestPriorityReported = true;
    m_Context.errors.WriteSystemError(error, kErrorThread, "SetTestThreadPriority failed !!");
    m_pThreadInfo->ReportWarning(0, kErrorThread, "SetTestThreadPriority failed !!");
  }
}

void CMemTestThread::SetStandardThreadPriority() {
  if (!::SetThreadPriority(GetCurrentThread(), m_nStandardPriority) &&
      !m_bStandardPriorityReported) {
    DWORD error = GetLastError();
    m_bStandardPriorityReported = true;
    m_Context.errors.WriteSystemError(error, kErrorThread, "SetStandardThreadPriority failed !!");
    m_pThreadInfo->ReportWarning(0, kErrorThread, "SetStandardThreadPriority failed !!");
  }
}

// Only reports. The failed pass is counted in Run, from the result the subtest returns.
void CMemTestThread::ReportFailure(DWORD toolError, const std::string& text) {
  m_bErrorReported = true;
  m_Context.errors.WriteToolError(toolError, text);
  m_pThreadInfo->ReportError(2, toolError, text);
}

// Goes to the error log as a system error but to the record as a warning, and does not mark the
// worker as having found an error.
void CMemTestThread::ReportWarning(DWORD systemError, DWORD toolError, const std::string& text) {
  m_Context.errors.WriteSystemError(systemError, toolError, text);
  m_pThreadInfo->ReportWarning(0, toolError, text);
}

// The 32-bit millisecond count wraps after about 49.7 days, so times should be compared by
// unsigned difference.
DWORD CMemTestThread::TickCount() {
  return GetTickCount();
}

// Waits on the stop event instead of sleeping, so the end of the test cuts the rest short.
void CMemTestThread::Rest(DWORD milliseconds) {
  m_Context.stop.Wait(milliseconds);
}

// A view of built-in data that must not be freed.
std::span<const std::byte> CMemTestThread::LoadStressPattern() {
  return FindBinaryResource("SisStress128k", "BINARY_PATTERN");
}

}  // namespace dravik
