// The worker's thread body.
#include "numbrel/CRezeZiroThread.h"

#include <sched.h>

#include <cstdio>

#include "numbrel/Text.h"
#include "platform/affinity.h"
#include "platform/error.h"
#include "platform/process.h"

namespace numbrel {

namespace {

constexpr const char* kLoadAction = "alternation of load (max. load)";
constexpr const char* kIdleAction = "alternation of load (idle)";

}  // namespace

// Takes over the record. The copied services still hold references to the error log, run control
// and quit event, so those must outlive the worker.
CRezeZiroThread::CRezeZiroThread(const WorkerServices& services,
                                 std::unique_ptr<IWorkerRecord> record)
    : m_Services(services), m_pRecord(std::move(record)) {}

// Destroying a thread object that is still joinable would end the program, hence the join.
CRezeZiroThread::~CRezeZiroThread() {
  Join();
}

// Plain stores without a lock: call it before Start, because the thread reads these values
// unguarded.
void CRezeZiroThread::Setup(DWORD index, DWORD processor, DWORD_PTR mask, int priority,
                            DWORD max_progress, DWORD control_index) {
  m_dwIndex = index;
  m_dwProcessor = processor;
  m_Mask = mask;
  m_nTestPriority = priority;
  m_dwMaxProgress = max_progress;
  m_dwControlIndex = control_index;
  WithRecord([&](IWorkerRecord& record) {
    record.SetId(m_Services.client_id + index);
    record.Init(max_progress, 2, 0);
    record.SetState(kStatePrepared);
  });
}

bool CRezeZiroThread::SetPeriods(DWORD action_ms, DWORD period_ms) {
  // Kept because Run arms the deadline anew for every load phase. The pause timer is armed only
  // here, so its period counts from this call.
  m_dwActionMs = action_ms;
  if (!m_PauseTimer.Valid())
    return false;
  m_ActionTimer.Arm(action_ms);
  return m_PauseTimer.Arm(period_ms, period_ms);
}

bool CRezeZiroThread::Start() {
  try {
    // The exit code is stored after Run returns, and so after m_bEnded is raised; it is certain
    // once Join has returned.
    m_Thread = std::thread([this] { m_dwExitCode = Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void CRezeZiroThread::Join() {
  // The first test makes repeated calls harmless, the second keeps the worker from waiting for
  // itself.
  if (m_Thread.joinable() && m_Thread.get_id() != std::this_thread::get_id())
    m_Thread.join();
}

void CRezeZiroThread::SetProgress(DWORD progress) {
  WithRecord([&](IWorkerRecord& record) { record.SetProgress(progress); });
}

void CRezeZiroThread::ReportPriorityFailure(const char* format, int priority) {
  // Read first, before another call can replace the error code.
  const DWORD system_error = GetLastError();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, format, priority, static_cast<int>(m_dwProcessor));
#pragma GCC diagnostic pop
  m_Services.errors.WriteSystemError(system_error, kErrorPriority, buffer);
  WithRecord([&](IWorkerRecord& record) {
    record.ReportErrorEx(0, kErrorPriority, m_dwProcessor + 1, buffer);
  });
}

// Runs all checks once and reports each failure twice: the log gets the raw bytes, the record the
// UTF-8 form. The sub code is the processor plus one, so processor 0 is reported as 1.
void CRezeZiroThread::RunCheckPass() {
  m_Failures.clear();
  m_Checks.Run(static_cast<int>(m_dwProcessor), m_Failures);
  m_nLastCpu.store(::sched_getcpu(), std::memory_order_relaxed);
  for (const CheckFailure& failure : m_Failures) {
    m_Services.errors.WriteToolError(failure.code, failure.text);
    const std::string wmi_text = ErrorTextForWmi(failure.text);
    WithRecord([&](IWorkerRecord& record) {
      record.ReportErrorEx(2, failure.code, m_dwProcessor + 1, wmi_text);
    });
    // Raised once the error is written, so whoever sees the flag (the dialog's box, the end
    // event "with errors") also finds the error in the log and the record.
    m_bError = true;
  }
}

// Leaves the record alone when nothing is paused. Otherwise the wait ends on resume, stop or quit,
// and the state returns to running in all three cases.
void CRezeZiroThread::WaitWhilePaused() {
  if (!m_Services.control.IsPaused())
    return;
  WithRecord([](IWorkerRecord& record) { record.SetState(kStatePaused); });
  // The end of the program releases a paused worker: the quit event ends the wait.
  while (m_Services.control.IsPaused() && !m_Services.control.IsStopped()) {
    if (m_Services.quit.Wait(kPausePoll))
      break;
  }
  WithRecord([](IWorkerRecord& record) { record.SetState(kStateRunning); });
}

DWORD CRezeZiroThread::Run() {
  if (SetThreadAffinityMask(GetCurrentThread(), m_Mask) == 0) {
    const DWORD system_error = GetLastError();
    std::string text = Text("SetThreadAffinityMask on Proc. %d failed - AffinityMask: %lu !! ",
                            static_cast<int>(m_dwProcessor), static_cast<unsigned long>(m_Mask));
    m_Services.errors.WriteSystemError(system_error, kErrorAffinity, text);
    WithRecord([&](IWorkerRecord& record) {
      record.ReportErrorEx(1, kErrorAffinity, m_dwProcessor + 1, text);
      record.SetState(kStateEnded);
    });
    m_bEnded = true;
    return 255;
  }

  m_nStandardPriority = GetThreadPriority(GetCurrentThread());
  if (m_nStandardPriority == THREAD_PRIORITY_ERROR_RETURN) {
    const DWORD system_error = GetLastError();
    m_Services.errors.WriteSystemError(system_error, kErrorPriority, "GetThreadPriority failed !!");
    WithRecord([&](IWorkerRecord& record) {
      record.ReportErrorEx(2, kErrorPriority, m_dwProcessor + 1, "GetThreadPriority failed !!");
    });
    // Without a readable priority the idle phases use 0, so that the error value is never set as a
    // priority.
    m_nStandardPriority = 0;
  }
  WithRecord([](IWorkerRecord& record) { record.SetState(kStateRunning); });

  const QuitEvent& quit = m_Services.quit;
  do {
    m_ActionTimer.Arm(m_dwActionMs);
    if (!SetThreadPriority(GetCurrentThread(), m_nTestPriority))
      ReportPriorityFailure("SetTestThreadPriority(%d) on Proc: %2d failed !!", m_nTestPriority);
    // Read before the increment, so the first round is reported as 0.
    const DWORD phase = m_dwPhases.load();
    WithRecord([&](IWorkerRecord& record) { record.SetRound(phase, 1, kLoadAction); });
    m_dwPhases = phase + 1;

    // The handler's pause is looked at after the first pass and then at most every
    // kPauseCheckMs: its test goes through the shared handle table, which workers on every
    // processor would otherwise contend for after every pass.
    PhaseDeadline pause_check;
    std::int64_t now = 0;
    // The body comes before the test, so even an action time of 0 gives one pass.
    do {
      DWORD passes = m_dwPasses.load(std::memory_order_relaxed) + 1;
      // The count goes from 0xFFFFFFFD back to 0. A separate load and store is enough because only
      // this thread writes it.
      m_dwPasses.store(passes == 0xFFFFFFFEu ? 0 : passes, std::memory_order_relaxed);
      RunCheckPass();
      now = PhaseDeadline::Now();
      if (pause_check.PassedAt(now)) {
        WaitWhilePaused();
        pause_check.Arm(kPauseCheckMs);
        // The pause may have taken long, so the clock is read again. The deadline is not moved:
        // paused time counts as load time.
        now = PhaseDeadline::Now();
      }
    } while (!m_ActionTimer.PassedAt(now) && !quit.IsSet());

    if (!SetThreadPriority(GetCurrentThread(), m_nStandardPriority))
      ReportPriorityFailure("SetStandardThreadPriority(%d) on Proc: %2d failed !!",
                            m_nStandardPriority);
    WithRecord([](IWorkerRecord& record) { record.SetSubTest(2, kIdleAction); });
    // With 600 ms of action and a period of 1000 ms this blocks for about 400 ms. The result can
    // be ignored since the loop condition tests quit itself.
    m_PauseTimer.WaitOrQuit(quit);
  } while (!quit.IsSet());

  const bool stopped = m_Services.control.IsStopped();
  WithRecord(
      [&](IWorkerRecord& record) { record.SetState(stopped ? kStateStopped : kStateEnded); });
  // Raised after the final state is written, so whoever sees the flag finds the record complete.
  m_bEnded = true;
  return 0;
}

}  // namespace numbrel
