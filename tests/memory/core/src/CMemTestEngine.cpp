// Allocation of the physical pages and the starter thread that runs the workers pass by pass.
#include "dravik/CMemTestEngine.h"

#include <algorithm>
#include <chrono>
#include <new>
#include <system_error>

#include "dravik/CStopEvent.h"
#include "dravik/MemTestFormat.h"
#include "platform/affinity.h"
#include "platform/memory.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace dravik {

namespace {

// Takes physical page frames from the system and lets worker threads test them until the stop
// event is set. AllocatePhysicalPages sizes and fills the page list, PlanWorkers fixes the worker
// count, and Start launches the starter thread, which needs that count. The starter cuts the list
// into one equal block per worker and shifts the blocks round by one worker per pass. Pages and
// workers can be given up only after the starter has ended, so WaitForStarter comes before
// FreePhysicalPages and DeleteWorkers. m_StarterMutex guards the starter's running flag and exit
// code, m_SlotMutex the worker slots that status calls read.
constexpr ULONGLONG kMB = 1048576;
constexpr ULONGLONG kMinimumReserve = 128 * kMB;
// With pages of 4096 bytes this is 65536 pages per request.
constexpr ULONGLONG kMinimumPieceBytes = 256 * kMB;

// Widens the page count before multiplying and rounds down, so anything below 1 MB shows as 0.
unsigned long long Megabytes(ULONG_PTR pages, DWORD pageSize) {
  return static_cast<unsigned long long>(pages) * pageSize / kMB;
}

}  // namespace

// ---- CPhysicalPageList ----

CPhysicalPageList::~CPhysicalPageList() {
  Free();
}

// Makes room for the frame numbers and notes how many pages are wanted; Allocate reads that number
// from m_nCount. The new array is obtained before the old pages are freed, so a failure leaves the
// previous list as it was.
bool CPhysicalPageList::Reserve(ULONG_PTR pages) {
  std::unique_ptr<ULONG_PTR[]> frames(new (std::nothrow) ULONG_PTR[pages]);
  if (!frames)
    return false;
  Free();
  m_pFrames = std::move(frames);
  m_nCount = pages;
  return true;
}

// An empty stop function is never asked, so this form ends in success or failure, not in kStopped.
bool CPhysicalPageList::Allocate() {
  return Allocate(nullptr) == Allocation::kAllocated;
}

// Splits a request so that it needs at most 256 full pieces, none smaller than 256 MB unless less
// is wanted. With 4096-byte pages, 1000000 pages give pieces of 65536, while 20000000 pages give
// 20000000 / 256 = 78125. The final 1 keeps the piece from becoming 0 when a page is larger than
// the minimum piece.
ULONG_PTR CPhysicalPageList::PiecePages(ULONG_PTR pages, DWORD pageSize) {
  constexpr ULONG_PTR kMaximumPieces = 256;
  const ULONG_PTR minimum = static_cast<ULONG_PTR>(kMinimumPieceBytes / pageSize);
  return std::max<ULONG_PTR>({minimum, (pages + kMaximumPieces - 1) / kMaximumPieces, 1});
}

// Fetches the pages piece by piece so that a stop can take effect between two requests. m_nCount
// changes its meaning here: on entry it is the number wanted, afterwards the number held. A
// partial result counts as kAllocated, so callers must read Count() again. Another call needs a
// new Reserve first.
CPhysicalPageList::Allocation CPhysicalPageList::Allocate(const std::function<bool()>& stop) {
  if (m_nCount == 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return Allocation::kFailed;
  }
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  const ULONG_PTR wanted = m_nCount;
  const ULONG_PTR piece = PiecePages(wanted, info.dwPageSize);
  ULONG_PTR have = 0;
  // From here the count follows what is really held, so that Free hands back exactly those pages
  // if a stop comes midway.
  m_nCount = 0;
  while (have < wanted) {
    if (stop && stop()) {
      Free();
      return Allocation::kStopped;
    }
    ULONG_PTR ask = std::min(piece, wanted - have);
    // The call takes the wanted number in this variable and returns the granted number in it,
    // which may be smaller.
    ULONG_PTR got = ask;
    if (!AllocateUserPhysicalPages(GetCurrentProcess(), &got, m_pFrames.get() + have) ||
        got == 0) {
      // A failure before the first page is a real failure, and the last error is left for the
      // caller to report. After that, the pages already held are enough to go on with.
      if (have == 0)
        return Allocation::kFailed;
      break;
    }
    have += got;
    m_nCount = have;
    m_bAllocated = true;
    // A short grant means that the system has no more to give, so asking again is pointless.
    if (got < ask)
      break;
  }
  return Allocation::kAllocated;
}

// Returns the pages while the array naming them still exists, then drops the array. Repeated calls
// and calls with nothing allocated do no harm, since m_bAllocated is set only once a piece has
// been granted.
void CPhysicalPageList::Free() {
  if (m_bAllocated) {
    ULONG_PTR count = m_nCount;
    FreeUserPhysicalPages(GetCurrentProcess(), &count, m_pFrames.get());
    m_bAllocated = false;
  }
  m_pFrames.reset();
  m_nCount = 0;
}

// ---- memory figures ----

ULONGLONG MemoryReserve(ULONGLONG ceiling) {
  // One thirty-second of the ceiling, but at least 128 MB: 16 GB keep 512 MB free, and below 4 GB
  // the minimum applies.
  return std::max(kMinimumReserve, ceiling / 32);
}

// Gives no value when the memory state cannot be read, and 0 when the reserve uses up all that is
// usable. The comparison keeps the unsigned subtraction from wrapping round.
std::optional<ULONGLONG> UsablePhysicalMemory() {
  std::optional<platform::memory::MemoryStatus> status = platform::memory::ReadMemoryStatus();
  if (!status)
    return std::nullopt;
  // Locked pages cannot be reclaimed: without a reserve the kernel would have to kill a process
  // to get memory back.
  ULONGLONG usable = status->Usable();
  ULONGLONG reserve = MemoryReserve(status->Ceiling());
  return usable > reserve ? usable - reserve : 0;
}

// ---- the engine's helpers ----

// Passes the workers' end requests on to the dialog and remembers that one came.
class CMemTestEngine::EndWatch : public IMemTestOwner {
 public:
  // Stands between the workers and the dialog as their owner, so the starter can tell that a
  // worker asked for the end. The flag is never cleared: after one request no further pass starts.
  explicit EndWatch(IMemTestOwner& owner) : m_Owner(owner) {}
  void SetEndReason(DWORD reason) override {
    m_bEndRequested = true;
    m_Owner.SetEndReason(reason);
  }
  void PostClose() override {
    m_bEndRequested = true;
    m_Owner.PostClose();
  }
  void StartStatusTimer() override { m_Owner.StartStatusTimer(); }
  bool CloseRequested() override { return m_Owner.CloseRequested(); }
  bool EndRequested() const { return m_bEndRequested; }

 private:
  IMemTestOwner& m_Owner;
  // Atomic because worker threads set it while the starter thread reads it.
  std::atomic<bool> m_bEndRequested{false};
};

// Counts the workers of a pass down as their threads end.
class CMemTestEngine::PassLatch {
 public:
  explicit PassLatch(int count) : m_nRemaining(count) {}
  void CountDown() {
    std::lock_guard lock(m_Mutex);
    if (--m_nRemaining == 0)
      m_Done.notify_all();
  }
  // True when every worker has ended within `milliseconds`.
  bool Wait(DWORD milliseconds) {
    // The predicate covers wake-ups without cause and a count that reached zero before the wait
    // began.
    std::unique_lock lock(m_Mutex);
    return m_Done.wait_for(lock, std::chrono::milliseconds(milliseconds),
                           [this] { return m_nRemaining == 0; });
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Done;
  int m_nRemaining;
};

// ---- CMemTestEngine ----

CMemTestEngine::CMemTestEngine(const MemTestSettings& settings, const MemTestContext& context)
    : m_Settings(settings),
      m_Context(context),
      m_pEndWatch(std::make_unique<EndWatch>(context.owner)),
      m_WorkerContext{context.log,  context.errors,  context.control,
                      *m_pEndWatch, context.records, context.stop} {
  m_Settings.maximum_memory = std::clamp<DWORD>(m_Settings.maximum_memory, 1, 100);
  if (m_Settings.allowed_errors == 0)
    m_Settings.allowed_errors = 1;
  // AllocatePhysicalPages calls this without checking, and calling an empty std::function throws.
  if (!m_Settings.memory_figures)
    m_Settings.memory_figures = UsablePhysicalMemory;
  SYSTEM_INFO info{};
  GetSystemInfo(&info);
  m_dwPageSize = info.dwPageSize;
}

// The starter loops until the stop event is set, so the event must come before the join. Once
// joined, it has cleared its running flag, and DeleteWorkers no longer refuses.
CMemTestEngine::~CMemTestEngine() {
  if (m_Starter.joinable()) {
    m_Context.stop.Set();
    m_Starter.join();
  }
  DeleteWorkers();
}

void CMemTestEngine::Log(bool flush, const std::string& text) {
  m_Context.log.Write(flush, text);
}

// Returns 0 when pages are held, 255 after a reported error and kAllocationStopped when the test
// ended during the allocation.
int CMemTestEngine::AllocatePhysicalPages() {
  std::optional<ULONGLONG> bytes = m_Settings.memory_figures();
  if (!bytes) {
    m_Context.errors.WriteToolError(kErrorNoProcessor, "Cannot retrieve current memory state !!");
    return 255;
  }
  ULONG_PTR pages = static_cast<ULONG_PTR>(*bytes / m_dwPageSize);
  Log(false, Format("Number of physical memory pages available: %lu (%llu MB).\n",
                    static_cast<unsigned long>(pages), Megabytes(pages, m_dwPageSize)));
  // Without the full setting 85 per cent is taken. Hundreds and remainder are scaled apart so that
  // the product cannot overflow for large counts: 1000050 pages give 10000 * 85 + 50 * 85 / 100 =
  // 850042.
  if (!m_Settings.full)
    pages = pages / 100 * 85 + pages % 100 * 85 / 100;
  Log(false, Format("requesting number of physical memory pages: %lu (%llu MB).\n",
                    static_cast<unsigned long>(pages), Megabytes(pages, m_dwPageSize)));
  // This limit applies on top of the 85 per cent: at 50, the 850042 pages become 8500 * 50 + 42 *
  // 50 / 100 = 425021.
  if (m_Settings.maximum_memory != 100)
    pages = pages / 100 * m_Settings.maximum_memory + pages % 100 * m_Settings.maximum_memory / 100;

  if (!m_Pages.Reserve(pages)) {
    m_Context.errors.WriteToolError(kErrorAllocation, "Failed to allocate on heap.");
    return 255;
  }
  // Asked before each piece; the stop event, the run control or a close request ends the
  // allocation.
  const CPhysicalPageList::Allocation allocation = m_Pages.Allocate([this] {
    return m_Context.stop.IsSet() || m_Context.control.IsStopped() ||
           m_Context.owner.CloseRequested();
  });
  if (allocation == CPhysicalPageList::Allocation::kStopped) {
    Log(true, "Allocation of the physical pages stopped, because the test is ending.\n");
    // Nothing of the buffers the run was to test has been tested: the end says so as a run's
    // end does.
    const int workers = std::min(CountSelectedProcessors(m_Settings.affinity), kWorkerSlots);
    // The check also guards the division. Allocate has already given its pages back, so the
    // amounts come from the requested number, and the freshly planned windows are all untested.
    if (workers > 0) {
      const ULONG_PTR pages_per_worker = pages / static_cast<ULONG_PTR>(workers);
      PlanTestedWindows(workers, pages_per_worker);
      LogTestedAmounts(pages_per_worker);
    }
    return kAllocationStopped;
  }
  if (allocation == CPhysicalPageList::Allocation::kFailed) {
    m_Context.errors.WriteSystemError(GetLastError(), kErrorAllocation,
                                      "Cannot allocate physical pages !!");
    return 255;
  }
  Log(true, Format("Allocated %lu pages (%llu MB).\n", static_cast<unsigned long>(m_Pages.Count()),
                   Megabytes(m_Pages.Count(), m_dwPageSize)));
  return 0;
}

// Refused while the starter runs, because its workers are still using these frames.
bool CMemTestEngine::FreePhysicalPages() {
  {
    std::lock_guard lock(m_StarterMutex);
    if (m_bStarterRunning)
      return false;
  }
  m_Pages.Free();
  return true;
}

// Only the low 32 processors can count, since the affinity is cut to a DWORD.
int CMemTestEngine::CountSelectedProcessors(DWORD mask) {
  DWORD selected = static_cast<DWORD>(platform::ProcessAffinity()) & mask;
  return __builtin_popcount(selected);
}

DWORD CMemTestEngine::SelectedProcessorMask() const {
  return static_cast<DWORD>(platform::ProcessAffinity()) & m_Settings.affinity;
}

// Must run before Start, which refuses a count of 0.
int CMemTestEngine::PlanWorkers() {
  m_nWorkerCount = std::min(CountSelectedProcessors(m_Settings.affinity), kWorkerSlots);
  return m_nWorkerCount;
}

// Deals out the set bits in ascending order and begins again at the lowest when they run out: mask
// 0x0A with three workers gives 0x02, 0x08, 0x02. An empty mask returns early, since the search
// for a set bit would never end.
std::vector<DWORD> CMemTestEngine::ProcessorMasksFor(DWORD mask, int workers) {
  std::vector<DWORD> masks;
  if (mask == 0)
    return masks;
  int bit = -1;
  for (int i = 0; i < workers; ++i) {
    do {
      bit = (bit + 1) % 32;
    } while (!(mask & (DWORD{1} << bit)));
    masks.push_back(DWORD{1} << bit);
  }
  return masks;
}

// A starter that has finished but has not been joined still blocks a new start; WaitForStarter
// clears it.
bool CMemTestEngine::Start() {
  if (m_nWorkerCount == 0 || m_Starter.joinable())
    return false;
  {
    std::lock_guard lock(m_StarterMutex);
    // Set before the thread exists, so that a WaitForStarter right after Start cannot take the
    // starter for ended.
    m_bStarterRunning = true;
  }
  try {
    m_Starter = std::thread([this] {
      DWORD code = Start_MemTestThreads();
      // The exit code and the flag change under one lock, so whoever sees the starter ended also
      // sees its code.
      std::lock_guard lock(m_StarterMutex);
      m_dwStarterExit = code;
      m_bStarterRunning = false;
      m_StarterDone.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(m_StarterMutex);
    m_bStarterRunning = false;
    return false;
  }
  return true;
}

// Returns true at once when no starter is running, and false when the time runs out first.
// INFINITE needs its own branch, as it would otherwise count as a finite number of milliseconds.
bool CMemTestEngine::WaitForStarter(DWORD milliseconds) {
  {
    std::unique_lock lock(m_StarterMutex);
    auto ended = [this] { return !m_bStarterRunning; };
    if (milliseconds == INFINITE)
      m_StarterDone.wait(lock, ended);
    else if (!m_StarterDone.wait_for(lock, std::chrono::milliseconds(milliseconds), ended))
      return false;
  }
  if (m_Starter.joinable())
    m_Starter.join();
  return true;
}

// Refused while the starter runs, since it uses the workers through plain pointers without the
// lock.
bool CMemTestEngine::DeleteWorkers() {
  {
    std::lock_guard lock(m_StarterMutex);
    if (m_bStarterRunning)
      return false;
  }
  std::array<std::unique_ptr<CMemTestThread>, kWorkerSlots> workers;
  {
    // Emptying the slots in one swap lets status calls go on at once and find no workers, while
    // reporting and destruction happen outside the lock.
    std::lock_guard lock(m_SlotMutex);
    workers.swap(m_pMemTestThreads);
  }
  for (std::unique_ptr<CMemTestThread>& worker : workers) {
    if (!worker)
      continue;
    worker->ReportWhenNothingTested();
    worker.reset();
  }
  return true;
}

bool CMemTestEngine::HasWorkers() const {
  std::lock_guard lock(m_SlotMutex);
  for (const auto& worker : m_pMemTestThreads) {
    if (worker)
      return true;
  }
  return false;
}

std::vector<WorkerStatus> CMemTestEngine::WorkerStatuses() const {
  std::lock_guard lock(m_SlotMutex);
  std::vector<WorkerStatus> statuses;
  for (const auto& worker : m_pMemTestThreads) {
    if (worker)
      statuses.push_back(worker->Status());
  }
  return statuses;
}

void CMemTestEngine::SetProgress(DWORD progress) {
  std::lock_guard lock(m_SlotMutex);
  for (const auto& worker : m_pMemTestThreads) {
    if (worker)
      worker->SetProgress(progress);
  }
}

void CMemTestEngine::SetState(DWORD state) {
  std::lock_guard lock(m_SlotMutex);
  for (const auto& worker : m_pMemTestThreads) {
    if (worker)
      worker->SetState(state);
  }
}

// Null for an index out of range as well as for an empty slot. The slot keeps ownership, so the
// pointer must not be used after DeleteWorkers.
CMemTestThread* CMemTestEngine::Worker(int i) const {
  std::lock_guard lock(m_SlotMutex);
  return i >= 0 && i < kWorkerSlots ? m_pMemTestThreads[i].get() : nullptr;
}

// The starter thread's body. Start has ruled out a worker count of 0, so the division holds;
// rounding down keeps all blocks inside the page list.
DWORD CMemTestEngine::Start_MemTestThreads() {
  const int workers = m_nWorkerCount;
  const ULONG_PTR pages_per_worker = m_Pages.Count() / static_cast<ULONG_PTR>(workers);
  const std::vector<DWORD> processors = ProcessorMasksFor(SelectedProcessorMask(), workers);
  // The affinity is read anew here; if no selected processor is left, the list is empty and the
  // run cannot begin.
  if (processors.size() != static_cast<std::size_t>(workers))
    return 255;

  for (int i = 0; i < workers; ++i) {
    std::unique_ptr<CMemTestThread> worker(new (std::nothrow) CMemTestThread(
        m_WorkerContext, m_Settings.test_id, m_Settings.allowed_errors));
    if (!worker) {
      m_Context.errors.WriteToolError(
          kErrorThread, Format("Can't create CMemTestThread-Object !! - ThreadNr is: %02d ", i));
      return 255;
    }
    worker->Setup(i, processors[i], m_Settings.full, workers, m_Settings.thread_priority,
                  m_Settings.progress_maximum);
    worker->SetSubtests(m_Settings.subtests);
    // Locked just for the move, because status calls may already be reading the slots. If a later
    // worker cannot be created, the earlier ones stay in their slots for DeleteWorkers.
    std::lock_guard lock(m_SlotMutex);
    m_pMemTestThreads[i] = std::move(worker);
  }
  // The windows must be laid out before a pass marks any, and the timer starts once all slots are
  // filled.
  PlanTestedWindows(workers, pages_per_worker);
  m_Context.owner.StartStatusTimer();

  for (int pass = 0; !m_Context.stop.IsSet(); ++pass) {
    PassLatch latch(workers);
    std::vector<std::thread> threads(workers);
    // Shows which workers are done with this pass; atomic because their threads write it while the
    // starter reads it.
    std::vector<std::atomic<bool>> ended(workers);
    int previous_rotations = 0;
    for (int i = 0; i < workers; ++i) {
      CMemTestThread* worker = m_pMemTestThreads[i].get();
      // With three workers, pass 1 gives worker 0 buffer 1, worker 1 buffer 2 and worker 2 buffer
      // 0. No two workers share a buffer within a pass, and after as many passes as workers each
      // has had every buffer.
      const int buffer = (i + pass) % workers;
      Log(true, Format("ThreadNumber: %d ; Loops: %d ; BufferNumber: %d ; NrofPhyPagesPerThread "
                       "%lu \n",
                       i, pass, buffer, static_cast<unsigned long>(pages_per_worker)));
      worker->SetPageList(m_Pages.Frames() + static_cast<ULONG_PTR>(buffer) * pages_per_worker,
                          pages_per_worker);
      // Read before worker 0 starts, as its thread may move the number on at once.
      if (i == 0)
        previous_rotations = worker->CompletedRotations();
      try {
        threads[i] = std::thread([worker, &latch, &ended, i] {
          worker->Run();
          ended[i] = true;
          latch.CountDown();
        });
      } catch (const std::system_error&) {
        m_Context.errors.WriteToolError(
            kErrorThread, Format("Can't start MemtestThread !! - ThreadNr: %02d ", i));
        // A worker that could not start counts as done; otherwise the latch would never reach
        // zero.
        ended[i] = true;
        latch.CountDown();
      }
    }
    Log(true, Format("MemtestThreads started: %s \n", LocalStamp().c_str()));

    // Wakes once a second to look for a pause while the workers are busy.
    while (!latch.Wait(1000)) {
      if (!m_Context.control.IsPaused())
        continue;
      // Workers still running show their own pause; those done with this pass are shown here.
      std::vector<int> done;
      // The list is taken once, so that exactly the workers shown as paused here are set back to
      // running afterwards.
      for (int i = 0; i < workers; ++i) {
        if (ended[i])
          done.push_back(i);
      }
      for (int i : done)
        m_pMemTestThreads[i]->SetState(kStatePaused);
      m_Context.control.WaitWhilePaused(m_Context.stop);
      for (int i : done)
        m_pMemTestThreads[i]->SetState(kStateRunning);
    }
    // The threads hold references to latch and ended, which go out of scope with this pass, and
    // destroying a std::thread not yet joined would end the program.
    for (std::thread& thread : threads) {
      if (thread.joinable())
        thread.join();
    }
    if (!m_Context.stop.IsSet())
      Log(true, Format("Memtest ended one subtest: %s \n", LocalStamp().c_str()));
    const int rotations = m_pMemTestThreads[0]->CompletedRotations();
    Log(true, Format("PreviousRound: %d - LastRound: %d \n", previous_rotations, rotations));
    bool tested = false;
    for (int i = 0; i < workers; ++i) {
      // Worker 0 stands for all: when its rotation count moved during this pass, the counters of
      // all workers start afresh.
      if (previous_rotations != rotations)
        m_pMemTestThreads[i]->ResetCounters();
      tested = tested || m_pMemTestThreads[i]->TestedInLastPass();
      // The same formula as at the start of the pass, so the result goes to the buffer that worker
      // i really had. Marks add up over the passes, and a window once tested stays tested.
      std::vector<bool>& windows = m_TestedWindows[static_cast<std::size_t>((i + pass) % workers)];
      const std::vector<bool>& done = m_pMemTestThreads[i]->WindowsTestedInLastPass();
      for (std::size_t w = 0; w < windows.size() && w < done.size(); ++w)
        windows[w] = windows[w] || done[w];
    }

    // A worker that ended the test leaves it to the dialog, and a pass that tested nothing
    // (no subtest selected, no processor to bind to) would come round again at once: neither
    // starts the next pass before the stop event or a second's rest.
    if (m_pEndWatch->EndRequested()) {
      while (!m_Context.stop.Wait(1000)) {
      }
    } else if (!tested) {
      m_Context.stop.Wait(1000);
    }
  }
  LogTestedAmounts(pages_per_worker);
  return 0;
}

// Rounds up so that a shorter last window gets its own mark: with windows of 8192 pages, 20000
// pages need 3. Earlier marks are dropped.
void CMemTestEngine::PlanTestedWindows(int workers, ULONG_PTR pagesPerWorker) {
  const ULONG_PTR window_pages = WindowPages();
  m_TestedWindows.assign(static_cast<std::size_t>(workers),
                         std::vector<bool>((pagesPerWorker + window_pages - 1) / window_pages));
}

void CMemTestEngine::LogTestedAmounts(ULONG_PTR pagesPerWorker) {
  const ULONG_PTR windowPages = WindowPages();
  for (std::size_t b = 0; b < m_TestedWindows.size(); ++b) {
    const std::vector<bool>& windows = m_TestedWindows[b];
    ULONG_PTR tested = 0;
    for (std::size_t w = 0; w < windows.size(); ++w) {
      // The last window counts with what is left of the block: 20000 - 2 * 8192 = 3616 pages in
      // the same example.
      if (windows[w])
        tested += std::min(windowPages, pagesPerWorker - static_cast<ULONG_PTR>(w) * windowPages);
    }
    // Only the last buffer's line asks for a flush.
    Log(b + 1 == m_TestedWindows.size(),
        Format("BufferNumber: %d ; tested: %lu of %lu pages (%llu of %llu MB) \n",
               static_cast<int>(b), static_cast<unsigned long>(tested),
               static_cast<unsigned long>(pagesPerWorker), Megabytes(tested, m_dwPageSize),
               Megabytes(pagesPerWorker, m_dwPageSize)));
  }
}

}  // namespace dravik
