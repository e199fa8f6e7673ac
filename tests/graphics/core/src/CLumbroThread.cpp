/*
 * Runs one row of the card test on its own thread and reports its state, progress and errors to a
 * record and, by posted messages, to the services. The thread works through the rounds and hands
 * each Direct3D round to a render run, which calls back into this object for errors, pauses and
 * timing. Two ends are kept in ticks, one for the row and one for the whole run; set-up time and
 * pauses move both. Card data and parameters must be set before the thread starts, because it
 * reads them from then on.
 */
#include "lumbro/CLumbroThread.h"

#include <cstdio>

#include "lumbro/CDirect3DTest.h"
#include "platform/affinity.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "trace/CCVeskTrace.h"

namespace lumbro {

namespace {

constexpr const char* kProgressFunction = "CLumbroThread::GetProgressPercent";

// "Error.log" codes of the priority calls.
constexpr DWORD kErrorSetPriority = 0x50;
constexpr DWORD kErrorGetPriority = 0x60C;

// The first text goes into the record's warning. The second is for the tool's error log, and null
// there means that the first text is used for both.
struct ErrorTexts {
  DWORD code;
  const char* wmi;
  const char* error_log;
};

// %s is the card text "GraphicsCard: <card> Display: <display>".
constexpr ErrorTexts kErrorTexts[] = {
    {kErrorInitialize, "Could not initialize Direct3D on: %s", nullptr},
    {kErrorCreateDevice, "The reference rendering device: %s has a reduced vertex functionality",
     nullptr},
    {kErrorZBuffer, "The reference rendering device: %s has a reduced accuracy of ZBuffer",
     nullptr},
    {kErrorAmbient,
     "The reference rendering device: %s has not enough performance for selected lighting "
     "method",
     nullptr},
    {kErrorNullReference,
     "Nothing will be rendered. Your computer has a reduced-functionality reference device",
     "The reference rendering device: %s has not enough performance for rendering"},
    {kErrorMediaFolder, "Could not find Media folder", nullptr},
    {kErrorMeshFile, "Could not find .x file", nullptr},
    {kErrorTextureFile, "Could not find texture map, check for your .bmp or .jpg", nullptr},
    {kErrorNoFrames, "No frame was rendered on: %s", nullptr},
};

// Formats come from the table above and may hold at most one %s; texts without it ignore the card
// text. Anything beyond 1023 characters is cut off.
std::string Format(const char* format, const std::string& card_text) {
  char text[1024];
  std::snprintf(text, sizeof text, format, card_text.c_str());
  return text;
}

// Share of the span that has passed, rounded down: start 1000, end 5000 and now 2000 leave 3000 of
// 4000, so 25. An empty span gives 100, a time before the start 0 and one after the end 100.
// Signed differences keep this right across a wrap of the tick counter.
DWORD Percent(DWORD end, DWORD start, DWORD now) {
  const double span = static_cast<double>(static_cast<LONG>(end - start));
  if (span <= 0)
    return 100;
  double left = static_cast<double>(static_cast<LONG>(end - now));
  if (left < 0)
    left = 0;
  const double percent = 100.0 - left * 100.0 / span;
  return percent < 0 ? 0 : static_cast<DWORD>(percent);
}

}  // namespace

CLumbroThread::CLumbroThread(WorkerServices& services, DWORD row, DWORD first_row, DWORD progress,
                             bool last, bool parallel)
    : m_Services(services),
      m_dwRow(row),
      m_dwProgress(progress),
      m_bParallel(parallel),
      m_bLast(last) {
  running = false;
  // Parallel rows each use their own record id, while rows that run one after another use the
  // first row's. With test id 10 and first row 0, row 2 gets 12 in parallel and 10 otherwise.
  m_pRecord = m_Services.CreateRecord(m_Services.TestId() + (parallel ? row : first_row));
}

// Waits for the thread to finish but does not ask it to stop. Destroying a std::thread that is
// still joinable would end the program.
CLumbroThread::~CLumbroThread() {
  Join();
}

void CLumbroThread::SetCardInfo(ULONGLONG memory_mb, const std::string& card,
                                const std::string& device_id, const std::string& display) {
  m_ullMemoryMb = memory_mb;
  card_name = card;
  m_DeviceId = device_id;
  display_name = display;
}

void CLumbroThread::SetTestParameters(DWORD threshold, int test_priority, DWORD loops,
                                      DWORD duration, DWORD default_duration_s, DWORD test_start,
                                      DWORD test_end) {
  error_threshold = threshold;
  m_nTestPriority = test_priority;
  m_dwLoops = loops;
  m_dwDuration = duration;
  default_duration = default_duration_s;
  m_dwTestStart = test_start;
  m_dwTestEnd = test_end;
}

// Refuses a second start until the earlier thread has been joined, even if its work is already
// done.
bool CLumbroThread::Start() {
  if (m_Thread.joinable())
    return false;
  m_Thread = std::thread([this] { Run(); });
  return true;
}

void CLumbroThread::Join() {
  if (m_Thread.joinable())
    m_Thread.join();
}

void CLumbroThread::Run() {
  const DWORD subtests = (m_bDirect3D ? 1 : 0) + (m_bMemory ? 1 : 0);
  m_dwThreadStart = GetTickCount();
  m_dwThreadEnd = m_dwThreadStart + m_dwDuration * 1000;
  m_pRecord->Init(100, subtests, m_dwLoops == 1 ? 0 : m_dwLoops, m_dwProgress);
  m_pRecord->SetState(kStateRunning);
  running = true;
  // Remembered so that the priority can be put back after each Direct3D round. If it can't be
  // read, 0, the normal priority, is used.
  m_nStandardPriority = GetThreadPriority(GetCurrentThread());
  if (m_nStandardPriority == THREAD_PRIORITY_ERROR_RETURN) {
    m_Services.WriteSystemError(GetLastError(), kErrorGetPriority, "GetThreadPriority Failed!");
    m_nStandardPriority = 0;
  }

  if (!m_bDirect3D)
    StartRowTime();  // nothing to set up

  for (DWORD i = 0; i != m_dwLoops; ++i) {
    if (m_bDirect3D) {
      m_pRecord->SetRound(i + 1, kSubtestDirect3D,
                          "Direct3D test. " + card_name + " " + display_name);
      result = RunDirect3D();
      SetStandardThreadPriority();
      m_Services.Post(kMsgDirect3DEnded, m_dwRow, result);
    }
    if (result == kResultThreshold || result == kResultStopped) {
      running = false;
      gg_trace.Trace(TRACE_LEVEL_VERBOSECC, "CLumbroThread::Run", "Internal",
                     "Run Threads, UserAbort or ErrorThreshold, m_Active = false", "");
      break;
    }
    // A row of rounds (a full test with loops) ends by its rounds, not by the time they were
    // reckoned to take; otherwise the time is the one the row rendered for.
    const bool by_rounds = m_dwLoops > 1 && m_dwDuration == m_dwLoops * default_duration;
    if (!by_rounds && m_dwDuration != 0 && static_cast<LONG>(RenderTime() - m_dwThreadEnd) >= 0) {
      // The row's time is over: its end, whether the dialog's end timer or this check saw it
      // first.
      running = false;
      break;
    }
    if (!running)
      break;  // an error or the dialog ended the worker
  }

  if (m_Services.IsStopped()) {
    abort = true;
    // A stopped row closes the record itself instead of handing over, even when more rows were to
    // follow.
    m_bLast = true;
  }
  if (m_bParallel || m_bLast) {
    // Ended when the row's time or an error ended it; stopped when the handler or the user
    // stopped it, or when it ran out of loops with its time still running.
    if (running || abort) {
      m_pRecord->SetState(kStateStopped);
    } else {
      m_pRecord->SetState(kStateEnded);
      // The last computed percentage may be below 100, so a finished row sets it outright.
      m_pRecord->SetProgress(100);
    }
  } else {
    // More rows follow under the same record id, so the record stays running and the progress
    // reached so far goes along with the message.
    m_Services.Post(kMsgHandOver, m_dwRow, m_dwProgress);
    m_pRecord->SetState(kStateRunning);
  }
  // Posted last, when the record already has its final state.
  m_Services.Post(kMsgWorkerEnded, m_dwRow, result);
}

DWORD CLumbroThread::RunDirect3D() {
  if (m_Services.MediaDir().empty()) {
    ReportD3DError(kErrorMediaFolder);
    result = kErrorMediaFolder;
    return result;
  }
  SetTestThreadPriority();
  // One object serves all the runs of this call, which lets them share its window.
  CDirect3DTest test(*this);
  test.SetAdapter(m_dwRow);
  DWORD now = GetTickCount();
  // The row's end is checked between runs. With a 10 s row and 4 s runs, leaving set-up aside, the
  // third run starts at 8 s and goes on to 12 s unless running is cleared first.
  if (m_dwLoops == 1) {
    // The render run is repeated until the worker's time is over.
    while (static_cast<LONG>(now - m_dwThreadEnd) < 0 && running) {
      if (result == kResultThreshold || result == kResultErrors || result == kResultStopped ||
          m_Services.IsStopped()) {
        break;
      }
      test.Test3D(m_dwRow);
      ++m_dwRenderRuns;
      // Takes the moment rendering ended rather than the present one, so that the tear-down can't
      // use up the row's time.
      now = RenderTime();
    }
  } else {
    test.Test3D(m_dwRow);
    ++m_dwRenderRuns;
  }
  SetStandardThreadPriority();
  return result;
}

void CLumbroThread::FirstFrameCanBeDrawn() {
  if (!m_bTimeStarted) {
    StartRowTime();
    return;
  }
  // The tear-down of the last run and the set-up of this one are excused too: the worker's own
  // end moves by them, so that the row renders for all of its time.
  if (!m_bRenderEnded)
    return;
  // If rendering ended at tick 60000 and the next run is ready at 60300, both ends move by 300.
  const DWORD setup = GetTickCount() - m_dwRenderEnd;
  // Cleared so that the gap is counted once and RenderTime follows the clock again.
  m_bRenderEnded = false;
  if (m_dwDuration != 0 && setup != 0) {
    m_dwThreadEnd += setup;
    m_dwTestEnd += setup;
    m_Services.Post(kMsgRunEndMoved, m_dwRow, setup);
  }
}

void CLumbroThread::RenderingEnded() {
  m_dwRenderEnd = GetTickCount();
  m_bRenderEnded = true;
}

DWORD CLumbroThread::RenderTime() const {
  return m_bRenderEnded ? m_dwRenderEnd : GetTickCount();
}

// Takes effect once per row. A thread started at 1000 and ready at 1800 with a 10 s duration ends
// at 11800 instead of 11000, and the run's end moves by the same 800.
void CLumbroThread::StartRowTime() {
  if (m_bTimeStarted)
    return;
  m_bTimeStarted = true;
  // The set-up before the first frame does not count toward the row's time (or the run's):
  // like a pause, it moves the ends.
  const DWORD now = GetTickCount();
  const DWORD setup = now - m_dwThreadStart;
  m_dwThreadStart = now;
  m_dwThreadEnd = now + m_dwDuration * 1000;
  if (m_dwDuration != 0 && setup != 0) {
    m_dwTestEnd += setup;
    m_Services.Post(kMsgRunEndMoved, m_dwRow, setup);
  }
  // Posted even when no end was moved, since it marks the start of the row's time.
  m_Services.Post(kMsgRowTimeStarts, m_dwRow, 0);
}

void CLumbroThread::SetTestThreadPriority() {
  if (!SetThreadPriority(GetCurrentThread(), m_nTestPriority))
    m_Services.WriteSystemError(GetLastError(), kErrorSetPriority, "SetTestThreadPriority Failed!");
}

void CLumbroThread::SetStandardThreadPriority() {
  if (!SetThreadPriority(GetCurrentThread(), m_nStandardPriority)) {
    m_Services.WriteSystemError(GetLastError(), kErrorSetPriority,
                                "SetStandardThreadPriority Failed!");
  }
}

void CLumbroThread::GetProgressPercent(DWORD now) {
  gg_trace.Trace(TRACE_LEVEL_INFOCC, kProgressFunction, "Enter",
                 "Method GetProgressPercent has been entered.", "");
  if (!m_bDirect3D || m_dwProgress == 100 || m_dwRowProgress == 100) {
    gg_trace.Trace(TRACE_LEVEL_INFOCC, kProgressFunction, "Leave",
                   "Method GetProgressPercent has been left.", "");
    return;
  }
  // The run and the row are measured separately: with a run from 0 to 100 s and this row from 50
  // to 100 s, at 75 s the run stands at 75 and the row at 50.
  const DWORD progress = Percent(m_dwTestEnd, m_dwTestStart, now);
  const DWORD row_progress = Percent(m_dwThreadEnd, m_dwThreadStart, now);
  // The ends are moved only after a pause is over, so percentages computed during it run ahead.
  // The old values are kept until then.
  const bool paused = m_Services.IsPaused();
  if (progress != m_dwProgress) {
    if (!paused)
      m_dwProgress = progress;
    m_pRecord->SetProgress(m_dwProgress);
    gg_trace.Trace(TRACE_LEVEL_VERBOSECC, kProgressFunction, "Internal", "Current progress:", "%lu",
                   static_cast<unsigned long>(m_dwProgress.load()));
  }
  if (row_progress != m_dwRowProgress && !paused) {
    m_dwRowProgress = row_progress;
    m_Services.Post(kMsgProgress, m_dwRow, m_dwProgress);
  }
  gg_trace.Trace(TRACE_LEVEL_INFOCC, kProgressFunction, "Leave",
                 "Method GetProgressPercent has been left.", "");
}

// A code found in the table becomes a warning and ends the worker. A code that is not there is
// counted and logged, but the row goes on.
void CLumbroThread::ReportD3DError(DWORD code) {
  ++error_count;
  m_Services.Post(kMsgErrorCount, m_dwRow, error_count);
  const std::string card_text = "GraphicsCard: " + card_name + " Display: " + display_name;
  for (const ErrorTexts& texts : kErrorTexts) {
    if (texts.code != code)
      continue;
    const std::string wmi = Format(texts.wmi, card_text);
    m_pRecord->ReportWarning(kFindingSeverity, code, wmi);
    m_Services.WriteToolError(
        code, texts.error_log != nullptr ? Format(texts.error_log, card_text) : wmi);
    // The render loop and the round loop both watch this flag, so one reported finding ends the
    // row.
    running = false;
    return;
  }
  m_Services.WriteToolError(code, card_text);
}

// Blocks the worker for as long as the pause lasts, then moves both ends by its length.
void CLumbroThread::IsTestPaused() {
  if (!m_Services.IsPaused())
    return;
  const DWORD before = GetTickCount();
  m_Services.Post(kMsgPauseTimer, m_dwRow, 0);
  m_pRecord->SetState(kStatePaused);
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, "CLumbroThread::IsTestPaused", "Internal",
                 "myThreadInfo->SetState(paused)", "");
  m_Services.WaitWhilePaused();
  m_pRecord->SetState(kStateRunning);
  if (m_dwDuration != 0) {
    const DWORD pause = GetTickCount() - before;
    m_dwThreadEnd += pause;
    m_dwTestEnd += pause;
    m_Services.Post(kMsgRunEndMoved, m_dwRow, pause);
    // Restarts the timer with the time left: an end at 10000 and a pause from 4000 to 7000 give a
    // new end of 13000, so about 6000 ms remain.
    m_Services.Post(kMsgPauseTimer, m_dwRow, m_dwThreadEnd - GetTickCount());
  }
}

}  // namespace lumbro
