// The processor stress worker: bound to one processor, it alternates a load phase (the
// self-checks back to back at the test priority, until the one-shot action timer expires) and an
// idle phase (blocked until the periodic pause timer's next expiry), until the program's quit
// event is set. Failed checks go to "Error.log" and to its own WMI record; the dialog reads its
// flags and never receives a call from the worker.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "numbrel/FloatChecks.h"
#include "numbrel/PhaseTimers.h"
#include "numbrel/WorkerServices.h"

namespace numbrel {

inline constexpr DWORD kErrorAffinity = 0x60A;
inline constexpr DWORD kErrorPriority = 0x50A;
// How often a paused worker looks at the handler's pause again while it waits for quit.
inline constexpr std::chrono::milliseconds kPausePoll{100};
// How often a load phase looks at the handler's pause, in ms (its first pass always does).
inline constexpr std::uint64_t kPauseCheckMs = 10;

struct WorkerServices {
  IWorkerErrorLog& errors;
  IRunControl& control;
  const QuitEvent& quit;
  // The client id; the worker's record id is the client id plus its index.
  DWORD client_id = 0x500;
};

class CRezeZiroThread {
 public:
  CRezeZiroThread(const WorkerServices& services, std::unique_ptr<IWorkerRecord> record);
  // Joins the thread when it runs (the quit event must be set first).
  ~CRezeZiroThread();
  CRezeZiroThread(const CRezeZiroThread&) = delete;
  CRezeZiroThread& operator=(const CRezeZiroThread&) = delete;

  // Stores the values; the record gets its id (client id + index), Init (MaxProgress, 2, 0) and
  // state 1.
  void Setup(DWORD index, DWORD processor, DWORD_PTR mask, int priority, DWORD max_progress,
             DWORD control_index);
  // Makes both timers and starts them: the action timer once after `action_ms`, the pause
  // timer after `period_ms` and then every `period_ms`. False when a timer cannot be made.
  bool SetPeriods(DWORD action_ms, DWORD period_ms);
  // Starts the thread; false when it cannot be started.
  bool Start();
  // Waits until the thread has ended.
  void Join();
  bool Joinable() const { return m_Thread.joinable(); }

  // The thread body: 0, or 255 when the affinity could not be set.
  DWORD Run();

  // For the dialog (any thread).
  bool ErrorFlag() const { return m_bError.load(); }
  bool Ended() const { return m_bEnded.load(); }
  DWORD ExitCode() const { return m_dwExitCode.load(); }
  DWORD PassCount() const { return m_dwPasses.load(); }
  DWORD PhaseCount() const { return m_dwPhases.load(); }
  DWORD Index() const { return m_dwIndex; }
  DWORD Processor() const { return m_dwProcessor; }
  DWORD ControlIndex() const { return m_dwControlIndex; }
  // The processor the last pass ran on (sched_getcpu), -1 before the first.
  int LastCpu() const { return m_nLastCpu.load(); }
  pthread_t NativeHandle() { return m_Thread.native_handle(); }
  // CThreadInfo::SetProgress of the worker's record.
  void SetProgress(DWORD progress);

  // For tests: the checks of every pass.
  CheckPass& Checks() { return m_Checks; }

 private:
  void RunCheckPass();
  void WaitWhilePaused();
  void ReportPriorityFailure(const char* format, int priority);
  template <class F>
  void WithRecord(F call) {
    std::lock_guard lock(m_RecordMutex);
    call(*m_pRecord);
  }

  WorkerServices m_Services;
  std::mutex m_RecordMutex;
  std::unique_ptr<IWorkerRecord> m_pRecord;
  CheckPass m_Checks;
  std::vector<CheckFailure> m_Failures;

  DWORD m_dwIndex = 0;
  DWORD m_dwProcessor = 0;
  DWORD_PTR m_Mask = 0;
  int m_nTestPriority = 0;
  int m_nStandardPriority = 0;
  DWORD m_dwMaxProgress = 0;
  DWORD m_dwControlIndex = 0;
  DWORD m_dwActionMs = 0;

  PhaseDeadline m_ActionTimer;
  PhaseTimer m_PauseTimer;

  std::atomic<bool> m_bError{false};
  std::atomic<bool> m_bEnded{false};
  std::atomic<DWORD> m_dwExitCode{0};
  std::atomic<DWORD> m_dwPasses{0};
  std::atomic<DWORD> m_dwPhases{0};
  std::atomic<int> m_nLastCpu{-1};
  std::thread m_Thread;
};

}  // namespace numbrel
