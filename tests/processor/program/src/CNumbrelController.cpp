// The main dialog's logic: dialog start, timers, the end routine.
#include "numbrel/program/CNumbrelController.h"

#include <algorithm>

#include "numbrel/Text.h"
#include "numbrel/program/RunLog.h"
#include "platform/error.h"
#include "testprog/DialogPost.h"
#include "testprog/Options.h"
#include "testprog/Settings.h"
#include "toolclient/PyxaPipeClient.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace numbrel::program {

namespace {

// Carries the test from dialog start to result file. OnInitDialog reads the configuration, starts
// a worker with a group box for each assigned processor and sets the timers; the status timer then
// refreshes boxes, progress and run log, and the end timer watches the test time. The end triggers
// meet in StartEndRoutine, which sets the quit event and leaves the joining and log writing to a
// separate thread that posts the dialog's end back. The counters have no lock and belong to the
// dialog's thread.
constexpr DWORD kCommandLineError = 0x506;
constexpr DWORD kErrorWorkerCreation = 0x50A;
constexpr DWORD kErrorConfiguration = 0x600;
constexpr DWORD kErrorGroupBox = 0x601;
constexpr DWORD kErrorQuitEvent = 0x60B;

}  // namespace

// Lays the boxes out four to a row, each 100 by 100 with a step of 160 across and 140 down. Index
// 5 gives column 1 and row 1, so left 180, top 160, right 280, bottom 260.
BoxRect GroupBoxRect(int index) {
  const int column = index % 4;
  const int row = index / 4;
  return BoxRect{column * 160 + 20, row * 140 + 20, column * 160 + 120, row * 140 + 120};
}

CNumbrelController::CNumbrelController(NumbrelProgram& program, IDialogView& view,
                                       testprog::ITimerHost& timers)
    : m_Program(program), m_View(view), m_Timers(timers) {
  m_Timers.Attach(this);
  m_Program.SetEndRequest([this] { OnStatusQuit(); });
}

CNumbrelController::~CNumbrelController() {
  // The request captures this, so it is withdrawn before anything else is taken down.
  m_Program.SetEndRequest(nullptr);
  m_Timers.Attach(nullptr);
  // Escape, a failed start or a closed window: the workers are stopped and waited for before
  // their objects go.
  StartEndRoutine();
  // Also joins the end thread; destroying a std::thread that is still joinable would terminate the
  // program.
  WaitForEndRoutine();
}

std::string CNumbrelController::Path(const char* file) const {
  std::string folder = testprog::LogfilesFolder();
  return folder.empty() ? std::string() : folder + "/" + file;
}

void CNumbrelController::OnInitDialog() {
  m_View.SetTitle(Text("RezeZiro - V %s", GetFileVersionString()));
  if (!m_Program.Quit().Valid()) {
    m_Program.Errors().WriteSystemError(GetLastError(), kErrorQuitEvent,
                                        "Create the QuitEvent failed !!");
  }
  m_Program.Events().ReportStart();
  ReadConfiguration();
  if (m_ExitCode)
    return;

  if (!CreateWorkers()) {
    m_ExitCode = 255;
    // Workers started before the failing one are already running and must be stopped and joined
    // here.
    StopWorkers();
    m_View.EndDialog(255);
    return;
  }
  m_Timers.SetTimer(kStatusTimerId, kStatusTimerMs);
  if (m_Config.end_timer_ms)
    m_Timers.SetTimer(kEndTimerId, *m_Config.end_timer_ms);
  const int workers = m_Config.workers;
  // Rows are rounded up and both values kept at 1 or more: 5 workers give 2 rows and 4 columns, 0
  // workers give 1 and 1.
  m_View.FitLayout(std::max(1, (workers + 3) / 4), std::clamp(workers, 1, 4));
  if (workers == 0)
    NoWorkerEnd();
}

void CNumbrelController::ReadConfiguration() {
  NumbrelOptions& options = m_Program.Options();
  testprog::ConvertedArguments converted = testprog::ConvertArguments(m_Program.RawArguments());
  if (converted.failed) {
    m_Program.Errors().WriteSystemError(
        GetLastError(), kCommandLineError,
        Text("Parse the Command Line %s failed !", converted.failed->c_str()));
    // The code also tells OnInitDialog to return before it creates workers or timers.
    m_ExitCode = 255;
    m_View.EndDialog(255);
    return;
  }
  ReadOptions(converted.arguments, options);
  const NumbrelSettings settings = ReadNumbrelSettings(testprog::SettingsFilePath());
  m_Config = MakeRunConfig(options, settings, m_Program.ProcessMask(), m_Program.Processors());
  if (options.bad_duration) {
    // A test time that cannot be taken starts nothing: the run ends as one without a worker, and
    // the record in "Error.log" gives it exit code 255.
    m_Program.Errors().WriteToolError(kCommandLineError, Text("Parse the Command Line %s failed !",
                                                              options.bad_duration->c_str()));
    // Zero workers sends OnInitDialog on to NoWorkerEnd, and without the reset below it would
    // still set the end timer.
    m_Config.workers = 0;
    m_Config.end_timer_ms.reset();
    return;
  }
  if (m_Config.workers_capped) {
    m_Program.Errors().WriteToolError(
        kErrorConfiguration,
        Text("amount of processors (%d) has reached the number of possible threads !! "
             "Therefore the number of threads was decreased to %d",
             m_Config.configured_workers, kMaxWorkers));
  }
}

bool CNumbrelController::CreateWorkers() {
  const std::vector<DWORD> processors = AssignProcessors(m_Config.mask, m_Config.workers);
  numbrel::WorkerServices services{m_Program.Errors(), m_Program.RunControl(), m_Program.Quit(),
                                   m_Program.Options().client_id};
  m_Frames.assign(processors.size(), 0);
  for (int t = 0; t < static_cast<int>(processors.size()); ++t) {
    const DWORD processor = processors[t];
    if (!m_View.CreateGroupBox(kFirstGroupBoxId + t, GroupBoxRect(t),
                               Text("  CPU %1d  ", static_cast<int>(processor)))) {
      // A box that cannot be made is only logged; its worker is still created and started.
      m_Program.Errors().WriteSystemError(GetLastError(), kErrorGroupBox,
                                          "GroupBox->Create failed !!\n");
    }
    auto worker =
        std::make_unique<numbrel::CRezeZiroThread>(services, m_Program.Records().CreateRecord());
    // The shift gives a mask with one bit set, 8 for processor 3.
    worker->Setup(t, processor, DWORD_PTR{1} << processor, m_Config.priority, m_Config.max_progress,
                  t);
    // Start is not called when SetPeriods fails. A worker that fails here never enters m_Workers,
    // so the list holds only started ones.
    bool created = worker->SetPeriods(m_Config.action_ms, m_Config.period_ms) && worker->Start();
    if (!created) {
      m_Program.Errors().WriteSystemError(
          GetLastError(), kErrorWorkerCreation,
          Text("Can't create CRezeZiroThread-Object !! - ThreadNr is: %02d ", t));
      return false;
    }
    m_Workers.push_back(std::move(worker));
  }
  return true;
}

void CNumbrelController::NoWorkerEnd() {
  m_Program.Handler().WaitForEnd();
  m_Program.Events().ReportEnd();
  std::unique_ptr<numbrel::IWorkerRecord> record = m_Program.Records().CreateRecord();
  record->SetId(m_Program.Options().client_id);
  record->Init(100, 1, 1);
  record->ReportWarning(1, kErrorConfiguration, "wrong configuration - VedUrizirever aborted !!");
  record->SetState(numbrel::kStateEnded);
  // Posted rather than called, because the dialog start is still running; the close then leads to
  // the normal end routine.
  m_View.PostClose();
}

void CNumbrelController::OnTimer(UINT id) {
  // The end may have been started from another thread, so the timers are killed here, on the
  // dialog's thread, at the first tick that sees the flag. Later ticks do nothing.
  if (m_bEndStarted) {
    if (!m_bTimersKilled) {
      m_Timers.KillTimer(kStatusTimerId);
      m_Timers.KillTimer(kEndTimerId);
      m_bTimersKilled = true;
    }
    return;
  }
  if (id == kStatusTimerId)
    OnStatusTimer();
  else if (id == kEndTimerId)
    OnEndTimer();
}

void CNumbrelController::OnStatusTimer() {
  testprog::IHandlerLink& handler = m_Program.Handler();
  const bool paused = handler.IsPaused();
  // Collected for OnEndTimer, which adds these seconds to the test time.
  if (paused)
    ++m_dwPausedSeconds;

  for (std::size_t t = 0; t < m_Workers.size(); ++t) {
    const numbrel::CRezeZiroThread& worker = *m_Workers[t];
    WorkerView view;
    if (worker.ErrorFlag()) {
      view.icon = WorkerView::Icon::kError;
      view.text = "ERROR !!";
    } else {
      view.frame = m_Frames[t];
      m_Frames[t] = (m_Frames[t] + 1) % kAnimationFrames;
    }
    // Replaces the error text too, but the error icon stays, so a worker that failed and ended
    // still shows its sign.
    if (worker.Ended())
      view.text = "READY !!";
    m_View.ShowWorker(static_cast<int>(t), view);
  }

  if (m_dwTenSeconds == 10) {
    // Progress stops at the configured maximum. A paused tick does not advance the counter that
    // leads here.
    m_dwProgress = std::min(m_dwProgress + 1, m_Config.max_progress);
    for (auto& worker : m_Workers)
      worker->SetProgress(m_dwProgress);
    m_dwTenSeconds = 0;
  } else if (!paused) {
    ++m_dwTenSeconds;
  }

  if (m_dwSixtySeconds == 60) {
    const testprog::LocalTime now = m_Program.Clock().Now();
    for (auto& worker : m_Workers) {
      WriteRunLogThread(m_Program.run_log_path, static_cast<int>(worker->Index()), now,
                        worker->PassCount(), worker->Processor());
    }
    m_dwSixtySeconds = 0;
  } else if (!paused) {
    ++m_dwSixtySeconds;
  }

  // The flag keeps the stop event and the close from being repeated by ticks that come before the
  // end routine has started.
  if (handler.IsStopped() && !m_bStopHandled) {
    m_Program.Events().ReportStop();
    m_View.PostClose();
    m_bStopHandled = true;
  }
}

void CNumbrelController::OnEndTimer() {
  // With 5 paused seconds counted, the timer is set again for 5000 ms and the count cleared, so a
  // pause during the extension is made up in turn.
  if (m_dwPausedSeconds > 0) {
    // The test time is extended by the time spent paused.
    m_Timers.SetTimer(kEndTimerId, static_cast<ULONGLONG>(m_dwPausedSeconds) * 1000);
    m_dwPausedSeconds = 0;
    return;
  }
  m_Timers.KillTimer(kEndTimerId);
  if (!m_Config.auto_end) {
    // Without automatic end the test is only marked finished; the workers go on until another
    // trigger ends the run.
    toolclient::ToolProgram::Instance().SetFinished(true);
    return;
  }
  // OnTimer tested this already, but another thread can have started the end since then.
  if (m_bEndStarted)
    return;
  ReportEndEvent();
  for (auto& worker : m_Workers)
    worker->SetProgress(m_Config.max_progress);
  m_dwProgress = m_Config.max_progress;
  StartEndRoutine();
}

void CNumbrelController::ReportEndEvent() {
  testprog::ReportEndEvent(m_Program.Events());
}

void CNumbrelController::OnOK() {
  // Tested so that pressing the button again during the end does not report a second event.
  if (!m_bEndStarted)
    ReportEndEvent();
  StartEndRoutine();
}

void CNumbrelController::OnClose() {
  StartEndRoutine();
}

void CNumbrelController::OnStatusQuit() {
  StartEndRoutine();
}

void CNumbrelController::StartEndRoutine() {
  // The buttons, the timer and the status server may all ask at once: the first one starts it.
  std::lock_guard lock(m_EndMutex);
  // Flag and thread object change under the same lock, so WaitForEndRoutine cannot slip in between
  // and miss a thread about to be started.
  if (m_bEndStarted.exchange(true))
    return;
  m_Program.SetQuit();
  m_EndThread = std::thread([this] { EndRoutine(); });
}

void CNumbrelController::WaitForEndRoutine() {
  // The lock is held during the join, so EndRoutine must not call StartEndRoutine or this method:
  // it would wait for itself. Before a start, or after an earlier join, there is nothing to wait
  // for.
  std::lock_guard lock(m_EndMutex);
  if (m_EndThread.joinable())
    m_EndThread.join();
}

void CNumbrelController::StopWorkers() {
  // The quit event comes first, since the joins below wait for workers that end on it. After a
  // failed start this method runs a second time from EndRoutine.
  m_Program.SetQuit();
  for (auto& worker : m_Workers)
    worker->Join();
}

void CNumbrelController::EndRoutine() {
  ++m_nEndRuns;
  // All workers are joined before the logs are written, so none is still running when the end time
  // is taken.
  StopWorkers();
  m_Program.Handler().WaitForEnd();
  const std::string& run_log = m_Program.run_log_path;
  if (!run_log.empty()) {
    AppendRunLogEnd(run_log, m_Program.Clock().Now(), true);
    const std::string result = Path("NumbrelOk.log");
    if (!result.empty()) {
      WriteNumbrelResult(result, run_log,
                         ResultFileData{m_Program.start_text, m_Program.Clock().Now(),
                                        static_cast<int>(m_Workers.size())});
    }
  }
  // This is the end thread, which must not touch widgets, so the result goes to the dialog as a
  // posted event, after the files are written.
  m_View.PostEndDialog(IDOK);
}

}  // namespace numbrel::program
