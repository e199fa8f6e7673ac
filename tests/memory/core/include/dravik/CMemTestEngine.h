// The memory engine the dialog drives: it allocates the physical pages, splits them into one
// buffer per worker, starts the workers' starter thread (Start_MemTestThreads), which runs one
// pass of all workers after the other with the buffers rotating, and ends them when the
// program's stop event is set.
//
// The dialog's order: AllocatePhysicalPages, PlanWorkers (rows of its list), Start; once a
// second WorkerStatuses; at the end set the stop event, WaitForStarter, DeleteWorkers; at its
// destruction FreePhysicalPages.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "dravik/CMemTestThread.h"
#include "dravik/MemTestServices.h"
#include "dravik/MemTestTypes.h"

namespace dravik {

// The physical pages of a run, freed with the object.
class CPhysicalPageList {
 public:
  CPhysicalPageList() = default;
  ~CPhysicalPageList();
  CPhysicalPageList(const CPhysicalPageList&) = delete;
  CPhysicalPageList& operator=(const CPhysicalPageList&) = delete;

  // False when the list cannot be allocated (nothing changes then).
  bool Reserve(ULONG_PTR pages);
  // AllocateUserPhysicalPages for the reserved count; the count becomes what was allocated.
  bool Allocate();
  enum class Allocation { kAllocated, kFailed, kStopped };
  // The same, a piece at a time, asking `stop` before each piece: a large allocation takes
  // seconds to minutes, and a stop must not wait for it. A stop frees what was allocated. A
  // piece that gets fewer pages (or none, after the first) ends the allocation with what it has.
  Allocation Allocate(const std::function<bool()>& stop);
  // Pages per piece: at least 256 MB, and so few pieces that the allocations stay few.
  static ULONG_PTR PiecePages(ULONG_PTR pages, DWORD pageSize);
  void Free();

  const ULONG_PTR* Frames() const { return m_pFrames.get(); }
  ULONG_PTR Count() const { return m_nCount; }

 private:
  std::unique_ptr<ULONG_PTR[]> m_pFrames;
  ULONG_PTR m_nCount = 0;
  bool m_bAllocated = false;
};

// The memory the default figure source leaves to the rest of the machine: at least 128 MB, or
// 1/32 of the memory (or of the control group's limit, when smaller).
ULONGLONG MemoryReserve(ULONGLONG ceiling);
// The default figure source: what is available within the control group's limit, less the
// reserve.
std::optional<ULONGLONG> UsablePhysicalMemory();

class CMemTestEngine {
 public:
  CMemTestEngine(const MemTestSettings& settings, const MemTestContext& context);
  // Sets the stop event when the starter still runs, waits for it and deletes the workers.
  ~CMemTestEngine();
  CMemTestEngine(const CMemTestEngine&) = delete;
  CMemTestEngine& operator=(const CMemTestEngine&) = delete;

  // 0 on success, 255 on failure (written to "Error.log"), kAllocationStopped when the test
  // handler's STOP, the stop event or a close request came while the pages were allocated
  // (nothing is kept then, and the text log says that none of the buffers planned was tested).
  static constexpr int kAllocationStopped = 1;
  int AllocatePhysicalPages();
  // Not while the starter runs: its workers use the pages; the engine's end frees them then.
  bool FreePhysicalPages();
  ULONG_PTR PageCount() const { return m_Pages.Count(); }
  DWORD PageSize() const { return m_dwPageSize; }

  // Set bits of (process affinity AND mask), bits 0 to 31.
  static int CountSelectedProcessors(DWORD mask);
  // The process's processors AND the affinity setting.
  DWORD SelectedProcessorMask() const;
  // The worker count: the selected processors, at most kWorkerSlots. 0: no processor.
  int PlanWorkers();
  // One processor per worker: each the next set bit of `mask` after the previous worker's,
  // wrapping after bit 31.
  static std::vector<DWORD> ProcessorMasksFor(DWORD mask, int workers);
  int WorkerCount() const { return m_nWorkerCount; }

  // Starts Start_MemTestThreads; false when the thread cannot be created.
  bool Start();
  // True once the starter has ended (at once when it never ran).
  bool WaitForStarter(DWORD milliseconds);
  // The starter's exit code: 0 after the stop event, 255 when a worker could not be created.
  DWORD StarterExitCode() const { return m_dwStarterExit; }
  // Deletes the workers (each finishes its record, saying so when it tested nothing); only once
  // the starter has ended.
  bool DeleteWorkers();
  // Whether the starter made the workers.
  bool HasWorkers() const;

  std::vector<WorkerStatus> WorkerStatuses() const;
  void SetProgress(DWORD progress);
  void SetState(DWORD state);

  // For inspection (tests): the worker in slot i, null when there is none; the page list.
  CMemTestThread* Worker(int i) const;
  const ULONG_PTR* PageFrames() const { return m_Pages.Frames(); }

 private:
  class EndWatch;
  class PassLatch;

  DWORD Start_MemTestThreads();
  void Log(bool flush, const std::string& text);

  MemTestSettings m_Settings;
  MemTestContext m_Context;
  std::unique_ptr<EndWatch> m_pEndWatch;
  MemTestContext m_WorkerContext;
  DWORD m_dwPageSize = 4096;
  CPhysicalPageList m_Pages;
  int m_nWorkerCount = 0;

  mutable std::mutex m_SlotMutex;
  std::array<std::unique_ptr<CMemTestThread>, kWorkerSlots> m_pMemTestThreads;

  ULONG_PTR WindowPages() const { return kWindowBytes / m_dwPageSize; }
  // Sets up the record of tested windows: one buffer per worker, none of it tested yet.
  void PlanTestedWindows(int workers, ULONG_PTR pagesPerWorker);
  // Writes to the text log how much of each buffer the run tested.
  void LogTestedAmounts(ULONG_PTR pagesPerWorker);

  // Kept by the starter: per buffer and window, whether a subtest of any pass has run over that
  // window to its end.
  std::vector<std::vector<bool>> m_TestedWindows;

  std::thread m_Starter;
  std::mutex m_StarterMutex;
  std::condition_variable m_StarterDone;
  bool m_bStarterRunning = false;
  DWORD m_dwStarterExit = 0;
};

}  // namespace dravik
