// The main dialog's logic: dialog start, timers, ends.
#include "dravik/program/CViewController.h"

#include <algorithm>

#include "dravik/MemTestFormat.h"
#include "dravik/program/ResourceText.h"
#include "dravik/program/ResultFile.h"
#include "testprog/DialogPost.h"
#include "testprog/Settings.h"
#include "toolclient/PyxaPipeClient.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace dravik::program {

namespace {

// Carries the test from start to end on the dialog's thread: the start reads the settings,
// allocates pages, plans workers and starts the engine; two timers then drive display, progress
// and log stamps; the ends stop the engine and write the logs and the result file. The engine gets
// this object to call back, and its requests to close or to start the status timer are passed on
// as posts. The end reason must be set before the end steps run, because they log it. One flag
// keeps the end steps from running twice, another makes later close requests do nothing.
constexpr DWORD kCommandLineError = 0x506;
constexpr DWORD kErrorLogFile = 0x508;
constexpr DWORD kErrorThreadCreation = 0x50A;
constexpr DWORD kErrorNoProcessor = 0x600;
constexpr DWORD kErrorAllocation = 0x601;
constexpr DWORD kErrorWait = 0x608;
constexpr DWORD kErrorTimer = 0x609;

constexpr DWORD kProgressMask = 0x7F;
constexpr DWORD kTicksPerProgressStep = 10;

}  // namespace

CViewController::CViewController(DravikProgram& program, IDialogView& view,
                                 testprog::ITimerHost& timers)
    : m_Program(program), m_View(view), m_Timers(timers) {
  // The start-up has set it already, unless a quit of the status server came first.
  if (m_Program.EndReason() == 0)
    m_Program.SetEndReason(kEndCloseButton);
  // A log that cannot be opened is recorded in the error log, and the run goes on.
  if (!m_Log.Open(m_Program.log_path)) {
    m_Program.Errors().WriteToolError(
        kErrorLogFile, Format("Can't open the Logfile %s ", m_Program.log_path.c_str()));
  }
  m_Timers.Attach(this);
}

CViewController::~CViewController() {
  // Detached first, so that no timer message reaches a controller that is being destroyed.
  m_Timers.Attach(nullptr);
  // Must come before the engine is destroyed, so that threads still polling the event can leave.
  // After a normal end it is set already.
  m_Program.SetStopEvent();
  if (m_bEngineAbandoned) {
    // Its threads still run; the program ends without waiting for them.
    static_cast<void>(m_pEngine.release());
  }
  m_pEngine.reset();
}

void CViewController::LogPrintf(bool flush, const std::string& text) {
  m_Log.Write(flush, text);
}

std::string CViewController::LogfilesDir() const {
  return testprog::LogfilesFolder();
}

// ---- dialog start ----

void CViewController::OnInitDialog() {
  m_View.SetTitle(Format("Dravik.exe - V %s", GetFileVersionString()));

  testprog::LocalTime start = m_Program.Clock().Now();
  m_szStartDate = testprog::DateText(start);
  m_szStartTime = testprog::TimeText(start);
  m_View.SetStartText(
      Format("MemTest started: %s %s ", m_szStartDate.c_str(), m_szStartTime.c_str()));

  // False means the dialog has been ended already, so no engine is made.
  if (!ReadSettings())
    return;

  const DravikOptions& options = m_Program.Options();
  dravik::MemTestSettings engine_settings;
  engine_settings.test_id = options.test_id;
  engine_settings.full = options.full;
  engine_settings.affinity = options.affinity;
  engine_settings.thread_priority = options.thread_priority;
  engine_settings.maximum_memory = options.maximum_memory;
  engine_settings.subtests = m_Settings.subtests;
  engine_settings.allowed_errors = m_Settings.allowed_errors;
  engine_settings.progress_maximum = m_Settings.progress_maximum;
  engine_settings.memory_figures = m_Program.MemoryFigures();
  dravik::MemTestContext context{m_Log, m_Program.Errors(),  m_Program.RunControl(),
                                 *this, m_Program.Records(), m_Program.StopEvent()};
  m_pEngine = std::make_unique<dravik::CMemTestEngine>(engine_settings, context);

  // Runs on the dialog's thread, which handles no timer messages meanwhile; CloseRequested stands
  // in for them. 0 means success.
  const int allocated = m_pEngine->AllocatePhysicalPages();
  if (allocated == dravik::CMemTestEngine::kAllocationStopped) {
    // The test handler's STOP came during the allocation: the timer that would see it never
    // ran, so it is taken here as that timer takes it. A quit has posted its close already, and
    // the test-time timer's message, due meanwhile, ends the test once the dialog takes it.
    if (m_Program.Handler().IsStopped() && !m_bStopClosePosted) {
      m_bStopClosePosted = true;
      m_View.PostClose();
      m_Program.Events().ReportStop();
    }
    return;
  }
  // The engine object stays, so the end steps find it without workers and write the record of
  // NothingTestedEnd.
  if (allocated != 0) {
    m_Program.Errors().WriteToolError(kErrorAllocation, "AllocatePhysicalPages failed !!");
    return;
  }

  m_nWorkerCount = m_pEngine->PlanWorkers();
  if (m_nWorkerCount == 0) {
    NoProcessorEnd();
    return;
  }

  // The rows must exist before the engine starts, because OnStatusTimer refreshes them by worker
  // index.
  m_Rows.clear();
  for (int i = 0; i < m_nWorkerCount; ++i)
    m_Rows.push_back(FirstRowTexts(i, m_nWorkerCount, m_Settings.subtests));
  m_View.SetRows(m_Rows);

  const DWORD mask = m_pEngine->SelectedProcessorMask();
  // Widened to 64 bits before multiplying: 1048576 pages of 4096 bytes are 4294967296 bytes, too
  // many for 32 bits, and give 4096 MB. A part of a megabyte is dropped.
  const std::uint64_t megabytes =
      static_cast<std::uint64_t>(m_pEngine->PageCount()) * m_pEngine->PageSize() / 1048576;
  std::string summary =
      FormatResource(LoadResourceString(IDS_TESTAREA),
                     {megabytes, static_cast<std::int64_t>(m_nWorkerCount), std::uint64_t{mask}});
  m_View.SetSummaryText(summary);
  LogPrintf(false, summary + "\r\n");

  if (!m_pEngine->Start()) {
    m_Program.Errors().WriteToolError(kErrorThreadCreation,
                                      "Can't create Start_MemTestThreads - Thread !!");
  }
}

bool CViewController::ReadSettings() {
  DravikOptions& options = m_Program.Options();
  ConvertedArguments converted = ConvertArguments(m_Program.RawArguments());
  ReadOptions(converted.arguments, options);
  if (converted.failed) {
    m_Program.Errors().WriteToolError(
        kCommandLineError, Format("Parse the Command Line %s failed !", converted.failed->c_str()));
    // With both flags set, a later close or End button skips the end steps and the result file; no
    // engine exists yet.
    m_ExitCode = kBadCommandLineExit;
    m_bEnded = true;
    m_bClosed = true;
    m_View.EndDialog(kBadCommandLineExit);
    return false;
  }
  LogPrintf(false, Format(" - Commandline: %s \n", CommandLineText(converted.arguments).c_str()));
  LogPrintf(false, Format("Errorlog-Path: %s \n", m_Program.ErrorLog().GetFileName()));

  m_Settings = program::ReadSettings(testprog::SettingsFilePath(), options);
  std::vector<std::string> texts = SettingsLogTexts(m_Settings);
  for (std::size_t i = 0; i < texts.size(); ++i)
    LogPrintf(i + 1 == texts.size(), texts[i]);

  if (std::optional<DWORD> seconds = TestTimerSeconds(m_Settings.test_time)) {
    // The cast comes before the multiplication because 32 bits overflow above 4294967 seconds. A
    // test time of 600 s gives a timer of 598 s, or 598000 ms.
    const ULONGLONG milliseconds = static_cast<ULONGLONG>(*seconds) * 1000;
    if (!m_Timers.SetTimer(kTestTimeTimerId, milliseconds)) {
      m_Program.Errors().WriteToolError(kErrorTimer, Format("Can't set the Timervalue to %lu ",
                                                            static_cast<unsigned long>(*seconds)));
    } else if (m_Settings.end_on_test_time) {
      // Kept only when the timer was set and its expiry is to end the test; CloseRequested
      // compares it with the clock while the allocation holds up the timer's message.
      m_TestTimeDue = m_Program.Ticks() + milliseconds;
    }
  }
  return true;
}

// Does the handshake, the end event and the record itself, because the flags it sets make
// EndMemTest and the close handlers return at once.
void CViewController::NoProcessorEnd() {
  m_Program.Errors().WriteToolError(
      kErrorNoProcessor,
      "no processor found for MemTest execution - Please check your AffinityMask !!");
  m_Timers.KillTimer(kTestTimeTimerId);
  m_Program.Handler().WaitForEnd();
  m_Program.Events().ReportEnd();
  std::unique_ptr<dravik::IMemTestRecord> record = m_Program.Records().CreateRecord();
  record->SetId(m_Program.Options().test_id);
  record->Init(100, 1, 1);
  record->ReportWarning(1, kErrorNoProcessor,
                        "wrong Memtest configuration - no processor defined for Memtest execution");
  record->SetState(kStateFinished);
  // The test never ran: none of the end steps follows.
  m_bEnded = true;
  m_bClosed = true;
  m_View.EndDialog(IDOK);
  record->Finish();
}

void CViewController::NothingTestedEnd() {
  // No worker record tells that nothing was tested (the allocation failed or was stopped): one
  // record with the test id does, as the end without a processor does.
  std::unique_ptr<dravik::IMemTestRecord> record = m_Program.Records().CreateRecord();
  record->SetId(m_Program.Options().test_id);
  record->Init(m_Settings.progress_maximum,
               static_cast<DWORD>(dravik::SubtestsOn(m_Settings.subtests)), 0);
  record->ReportWarning(dravik::kNothingTestedSeverity, dravik::kNothingTestedCode,
                        dravik::kNothingTestedWarning);
  // A stop by the test handler is told apart from an end for any other reason.
  record->SetState(m_Program.Handler().IsStopped() ? kStateStopped : kStateFinished);
  record->Finish();
}

// ---- timers ----

void CViewController::OnTimer(UINT id) {
  if (id == kStatusTimerId)
    OnStatusTimer();
  else if (id == kTestTimeTimerId)
    OnTestTimeTimer();
  else
    return;
  // A message of either timer advances both counters; an unknown id has returned above.
  CountTick();
  CountStamp();
}

void CViewController::OnStatusTimer() {
  testprog::IHandlerLink& handler = m_Program.Handler();
  // Each paused status tick counts as one second, which OnTestTimeTimer later adds to the test
  // time.
  if (handler.IsPaused())
    ++m_dwPausedSeconds;

  // Keeps the position between 1 and 128: from 127 the next is 128, and 128 masked with 0x7F is 0,
  // so the bar starts again at 1.
  m_nProgressPosition = (m_nProgressPosition & static_cast<int>(kProgressMask)) + 1;
  m_View.SetProgressPosition(m_nProgressPosition);

  if (m_pEngine) {
    for (const dravik::WorkerStatus& status : m_pEngine->WorkerStatuses()) {
      // A status without a matching row is skipped, so the index below stays in range.
      if (status.index < 0 || static_cast<std::size_t>(status.index) >= m_Rows.size())
        continue;
      RowTexts& row = m_Rows[static_cast<std::size_t>(status.index)];
      RowTexts before = row;
      RefreshRowTexts(row, status, m_nWorkerCount, m_Settings.subtests);
      // Column 0 holds the worker's index and does not change. Of the others, only cells whose
      // text differs go to the view.
      for (int column = 1; column < kColumnCount; ++column) {
        if (row[column] != before[column])
          m_View.SetCellText(status.index, column, row[column]);
      }
    }
  }

  // The flag lets just one tick post the close and report the stop, even if more ticks come before
  // the close is handled.
  if (handler.IsStopped() && !m_bStopClosePosted) {
    m_bStopClosePosted = true;
    m_View.PostClose();
    m_Program.Events().ReportStop();
  }
}

void CViewController::OnTestTimeTimer() {
  // After 30 paused seconds the first expiry sets the timer anew for 30 s; if 5 of those are
  // paused too, the next sets it for 5 s. The test ends at an expiry that finds no paused time.
  if (m_dwPausedSeconds != 0) {
    // The test time goes on by the time spent paused, in as many steps as it takes.
    m_Timers.KillTimer(kTestTimeTimerId);
    m_Timers.SetTimer(kTestTimeTimerId, static_cast<ULONGLONG>(m_dwPausedSeconds) * 1000);
    m_dwPausedSeconds = 0;
  } else if (m_Settings.end_on_test_time) {
    if (m_pEngine)
      m_pEngine->SetProgress(m_Settings.progress_maximum);
    m_dwProgressValue = m_Settings.progress_maximum;
    // Set before the close is posted, because OnClose sets no reason and EndMemTest logs the one
    // it finds.
    SetEndReason(kEndTestTime);
    m_View.PostClose();
    ReportEndEvent();
  } else {
    // Without an end on test time the program is only marked as finished; the workers run on.
    toolclient::ToolProgram::Instance().SetFinished(true);
  }
}

void CViewController::CountTick() {
  if (m_dwTickCounter == kTicksPerProgressStep) {
    // Capped at the maximum, so a run that outlasts its test time stays at full progress.
    m_dwProgressValue = std::min(m_dwProgressValue + 1, m_Settings.progress_maximum);
    if (m_pEngine)
      m_pEngine->SetProgress(m_dwProgressValue);
    m_dwTickCounter = 0;
  } else if (!m_Program.Handler().IsPaused()) {
    // Paused ticks are not counted towards progress, whereas CountStamp goes on counting them.
    ++m_dwTickCounter;
  }
}

void CViewController::CountStamp() {
  if (m_dwStampCounter == m_Settings.log_interval) {
    LogPrintf(false,
              Format("LogStamp: %s \n", testprog::StampText(m_Program.Clock().Now()).c_str()));
    WriteStatusTable();
    m_dwStampCounter = 0;
  } else {
    ++m_dwStampCounter;
  }
}

void CViewController::OnStartStatusTimer() {
  // The request is posted and may arrive after the close; setting the timer then would undo
  // KillTimers.
  if (!m_bClosed)
    m_Timers.SetTimer(kStatusTimerId, kStatusTimerMs);
}

// ---- ends ----

void CViewController::ReportEndEvent() {
  testprog::ReportEndEvent(m_Program.Events());
}

void CViewController::KillTimers() {
  m_Timers.KillTimer(kStatusTimerId);
  m_Timers.KillTimer(kTestTimeTimerId);
}

void CViewController::OnEndButton() {
  if (m_bClosed)
    return;
  ReportEndEvent();
  // Replaces any earlier reason, and must precede EndMemTest, which logs it.
  SetEndReason(kEndCloseButton);
  KillTimers();
  EndMemTest();
  WriteResultFile();
  m_bClosed = true;
  m_View.EndDialog(IDOK);
}

// Sets no end reason: whoever posted the close has done so, and a click on the close box leaves
// the reason set at start-up.
void CViewController::OnClose() {
  if (m_bClosed)
    return;
  KillTimers();
  EndMemTest();
  WriteResultFile();
  m_bClosed = true;
}

void CViewController::EndMemTest() {
  if (m_bEnded)
    return;
  m_Program.Handler().WaitForEnd();
  // Must precede the waits below, since the engine's threads end only once they see it.
  m_Program.SetStopEvent();
  if (m_pEngine) {
    // The starter thread creates the workers, so they may be deleted only after it has ended. If
    // the bounded wait runs out, the engine is marked abandoned: its workers, pages and object are
    // left alone, and CViewApp::Run leaves the process without destructors.
    if (m_pEngine->WaitForStarter(kStarterEndWaitMs)) {
      if (!m_pEngine->HasWorkers())
        NothingTestedEnd();
      m_pEngine->DeleteWorkers();
    } else {
      m_Program.Errors().WriteToolError(kErrorWait,
                                        "WaitForSingleObject to StartMemTests-Thread failed !!");
      m_bEngineAbandoned = true;
    }
  }
  // Shows the rows as the last status tick left them; nothing refreshes them here.
  WriteStatusTable();
  LogPrintf(false,
            Format("%s -- MemTest ended \n", testprog::StampText(m_Program.Clock().Now()).c_str()));
  LogPrintf(true, EndReasonLine(m_Program.EndReason()));
  StopPyxaPipeClient(kStatusClientEndWaitMs);
  m_bEnded = true;
}

void CViewController::WriteStatusTable() {
  LogPrintf(false, StatusTableHeader());
  for (const RowTexts& row : m_Rows)
    LogPrintf(true, StatusTableLine(row));
  // Flushes the header too when there are no rows, as the loop then writes nothing.
  m_Log.Flush();
}

void CViewController::WriteResultFile() {
  ResultFileData data;
  data.start_date = m_szStartDate;
  data.start_time = m_szStartTime;
  // Taken after EndMemTest, so the end time includes the wait for the workers.
  data.end = m_Program.Clock().Now();
  data.workers = m_nWorkerCount;
  data.subtests = m_Settings.subtests;
  std::string folder = LogfilesDir();
  // Without a log folder no result file is written.
  if (!folder.empty())
    program::WriteResultFile(folder + "/DravikOk.log", data);
}

void CViewController::OnDestroy() {
  // Pages still in use by workers that did not end stay allocated.
  if (m_pEngine && !m_bEngineAbandoned)
    m_pEngine->FreePhysicalPages();
}

// ---- the engine's requests ----

void CViewController::SetEndReason(DWORD reason) {
  m_Program.SetEndReason(reason);
}

void CViewController::PostClose() {
  m_View.PostClose();
}

void CViewController::StartStatusTimer() {
  // The timer belongs to the dialog's thread, so the request is posted and comes back as
  // OnStartStatusTimer.
  m_View.PostStartStatusTimer();
}

bool CViewController::CloseRequested() {
  // True once a quit was asked for or the test time is up; with no due time stored, only the quit
  // counts.
  return m_Program.CloseRequested() || (m_TestTimeDue && m_Program.Ticks() >= *m_TestTimeDue);
}

}  // namespace dravik::program
