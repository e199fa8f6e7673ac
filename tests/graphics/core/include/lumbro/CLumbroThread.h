// The card test worker: one thread per tested row. It keeps the row's run record, repeats the
// render run until its time is over, reports errors and follows the handler's pause and stop;
// it tells the dialog everything by posted messages. The dialog owns the worker and joins it
// after the worker's end message: the worker never deletes itself.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "lumbro/RenderOwner.h"
#include "lumbro/WorkerServices.h"

namespace lumbro {

// Where "Direct3D test. %s %s" stands as the subtest's action.
inline constexpr DWORD kSubtestDirect3D = 1;

class CLumbroThread : public RenderOwner {
 public:
  CLumbroThread(WorkerServices& services, DWORD row, DWORD first_row, DWORD progress, bool last,
                bool parallel);
  ~CLumbroThread() override;
  CLumbroThread(const CLumbroThread&) = delete;
  CLumbroThread& operator=(const CLumbroThread&) = delete;

  void SetCardInfo(ULONGLONG memory_mb, const std::string& card_name, const std::string& device_id,
                   const std::string& display_name);
  void SetTestParameters(DWORD error_threshold, int test_priority, DWORD loops, DWORD duration,
                         DWORD default_duration_s, DWORD test_start, DWORD test_end);
  void SelectSubtests(bool direct3d, bool memory) {
    m_bDirect3D = direct3d;
    m_bMemory = memory;
  }

  bool Start();
  void Join();
  // The thread body.
  void Run();
  DWORD RunDirect3D();
  // The dialog's once-a-second call.
  void GetProgressPercent(DWORD now);

  // The worker's own thread gets the test priority while it renders and its standard priority
  // after; a failure goes to "Error.log" and the test goes on.
  void SetTestThreadPriority();
  void SetStandardThreadPriority();

  void ReportD3DError(DWORD code) override;
  void IsTestPaused() override;
  bool HandlerPaused() override { return m_Services.IsPaused(); }
  bool HandlerStopped() override { return m_Services.IsStopped(); }
  std::string MediaDir() override { return m_Services.MediaDir(); }
  void FirstFrameCanBeDrawn() override;
  void RenderingEnded() override;

  DWORD Row() const { return m_dwRow; }
  DWORD Progress() const { return m_dwProgress; }
  DWORD ThreadEnd() const { return m_dwThreadEnd; }
  DWORD TestEnd() const { return m_dwTestEnd; }
  DWORD RenderRuns() const { return m_dwRenderRuns; }
  ULONGLONG MemoryMb() const { return m_ullMemoryMb; }

 private:
  // Once per worker: its time starts when its first frame can be drawn.
  void StartRowTime();
  // Now, or the end of the last run's rendering while the next has not drawn yet.
  DWORD RenderTime() const;

  WorkerServices& m_Services;
  DWORD m_dwRow;
  ULONGLONG m_ullMemoryMb = 0;
  std::string m_DeviceId;
  int m_nTestPriority = 0;
  int m_nStandardPriority = 0;
  DWORD m_dwLoops = 1;
  DWORD m_dwDuration = 0;
  std::atomic<DWORD> m_dwTestStart{0};
  std::atomic<DWORD> m_dwTestEnd{0};
  std::atomic<DWORD> m_dwThreadStart{0};
  std::atomic<DWORD> m_dwThreadEnd{0};
  std::atomic<DWORD> m_dwProgress;
  DWORD m_dwRowProgress = 0;
  std::unique_ptr<IWorkerRecord> m_pRecord;
  bool m_bDirect3D = true;
  bool m_bMemory = false;
  bool m_bParallel;
  bool m_bLast;
  DWORD m_dwRenderRuns = 0;
  bool m_bTimeStarted = false;
  // When the last render run drew its last frame (set until the next run's first frame).
  DWORD m_dwRenderEnd = 0;
  bool m_bRenderEnded = false;
  std::thread m_Thread;
};

}  // namespace lumbro
