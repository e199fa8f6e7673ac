/*
 * Holds the state of the test window apart from its widgets and decides what a timer tick, a
 * button or a close request does. OnInitDialog has to run first: it reads the settings, finds the
 * drives and lays the command line over the settings. After that OnTimer carries the run: it
 * copies the drives' texts into the cells, repeats the automatic start and notices the end.
 * m_bStartEnabled doubles as the mark that no run is in progress. The window itself is ended
 * through the environment's end_dialog and post_close callbacks.
 */
#include "rotavo/program/CRotavoController.h"

#include <ctime>
#include <filesystem>

#include "rotavo/RotavoFormat.h"

namespace rotavo::program {
namespace {

constexpr DWORD kNoSystemError = 255;

std::string LocalStamp(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d    %H:%M:%S", &local);
  return text;
}

// "%D  %H:%M:%S": days, two blanks, hours, minutes and seconds of a span.
std::string SpanText(long seconds) {
  // Each unit is reduced on its own: 93784 seconds give 1 day, 26 % 24 = 2 hours, 1563 % 60 = 3
  // minutes and 4 seconds, written as "1  02:03:04".
  return Format("%ld  %02ld:%02ld:%02ld", seconds / 86400, seconds / 3600 % 24, seconds / 60 % 60,
                seconds % 60);
}

}  // namespace

// The close request given to the context only sets an atomic flag, so a worker can raise it from
// its own thread; OnTimer acts on it later.
CRotavoController::CRotavoController(const RotavoEnvironment& environment)
    : m_Env(environment),
      m_Control(environment.handler),
      m_Context{ReadTestId(ConvertArguments(environment.arguments)),
                environment.errors,
                &m_Control,
                environment.records,
                environment.info,
                [this] { m_bCloseRequested.store(true); }},
      m_Drives(m_Context) {
  // One row more than there are slots, since m_iRows is the drive count plus one; Refresh leaves
  // that extra row blank.
  m_Cells.resize(kSlotCount + 1);
}

CRotavoController::~CRotavoController() = default;

const std::string& CRotavoController::Cell(int row, int column) const {
  return m_Cells[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
}

// Each message also sets m_bErrorSeen, which makes OnClose report an end with errors instead of a
// plain end.
void CRotavoController::AddMessage(DWORD systemError, DWORD toolError, const std::string& text) {
  m_bErrorSeen = true;
  m_ErrorList.push_back(text);
  m_Env.errors->WriteSystemError(systemError, toolError, text);
}

std::vector<platform::optical::DriveEntry> CRotavoController::DriveEntries() {
  if (!m_Settings.drive_images.empty()) {
    std::string error;
    // A text that cannot be parsed yields an empty list, with no fallback to the machine's drives.
    if (auto images = platform::optical::ParseImageDrives(m_Settings.drive_images, &error))
      return *images;
    AddMessage(kNoSystemError, kErrDialog, "DriveImages: " + error);
    return {};
  }
  return m_Env.machine_drives ? m_Env.machine_drives() : platform::optical::ListMachineDrives();
}

bool CRotavoController::OnInitDialog() {
  m_pReadPerformanceMutex = platform::sync::Mutex::Create(kReadPerformanceMutexName, false).object;

  if (!m_Env.title.empty()) {
    // Another instance shows a window of the same title while it holds this mark.
    auto mark = platform::sync::Event::Create("Rotavo window " + m_Env.title, true, false);
    if (mark.error == ERROR_ALREADY_EXISTS) {
      const char* text = "You cannot start this program more than once";
      AddMessage(kNoSystemError, kErrDialog, text);
      if (m_Env.message)
        m_Env.message("Rotavo", text);
      m_Env.end_dialog(2);
      return false;
    }
    // The handle is kept because a named event goes away with its last handle, and a second start
    // would then no longer be noticed.
    m_pInstanceMark = mark.object;
    m_strTitle = m_Env.title;
  }
  m_strReportPath = m_Env.logfiles.empty() ? std::string() : m_Env.logfiles + "/Rotavo.htm";

  m_Settings = ReadSettings(m_Env.ini_path);
  if (!m_Settings.enabled) {
    m_Env.post_close();
    return false;
  }
  m_bAutomatic = m_Settings.auto_mode;
  m_dwStanet = m_Settings.stanet;
  m_dwTestTime = m_Settings.test_time;
  m_dwAllowedErrors = m_Settings.allowed_errors;
  m_dwSpeedLimit = m_Settings.speed_limit;
  m_bEject = m_Settings.eject;
  m_strExclude = m_Settings.exclude;
  for (int i = 0; i < kSubtestCount; ++i)
    m_bSelected[static_cast<std::size_t>(i)] = m_Settings.preselected[static_cast<std::size_t>(i)];

  for (const std::string& problem : m_Settings.problems)
    AddMessage(kNoSystemError, kErrDialog, problem);

  const std::vector<platform::optical::DriveEntry> entries = DriveEntries();
  // Enumerate comes before ReportUnopenedImages, which asks the slots whether their drives were
  // opened.
  m_Drives.Enumerate(entries);
  ReportUnopenedImages(entries);
  m_iRows = static_cast<int>(m_Drives.DriveCount()) + 1;
  for (auto& row : m_Cells)
    row.fill(" ");

  ParseCommandLine();
  return true;
}

// Runs after the settings were copied, so that a given option wins; one not given is an empty
// optional and leaves the file's value standing. With a TestTime of 60 in the file and a duration
// of 5 on the command line, m_dwTestTime ends as 5.
void CRotavoController::ParseCommandLine() {
  RotavoOptions options = ReadOptions(ConvertArguments(m_Env.arguments));
  if (options.subtests) {
    for (int i = 0; i < kSubtestCount; ++i)
      m_bSelected[static_cast<std::size_t>(i)] = (*options.subtests)[static_cast<std::size_t>(i)];
  }
  if (options.duration)
    m_dwTestTime = *options.duration;
  if (options.priority)
    m_iPriority = *options.priority;
  if (options.exclude)
    m_strExclude = *options.exclude;
  if (options.cycles)
    m_lCycleLimit = *options.cycles;
  if (options.eject)
    m_bEject = *options.eject;
  m_bAutomatic = options.automatic;
  for (const std::string& problem : options.problems)
    AddMessage(kNoSystemError, kErrDialog, problem);
}

void CRotavoController::ReportUnopenedImages(
    const std::vector<platform::optical::DriveEntry>& entries) {
  // Entry and slot share the index, so entries beyond kSlotCount have no slot to ask and are
  // passed over.
  for (std::size_t i = 0; i < entries.size() && i < static_cast<std::size_t>(kSlotCount); ++i) {
    if (!entries[i].medium || m_Drives.Slot(static_cast<int>(i)).m_Drive.IsOpen())
      continue;
    // The user named this file: say which one cannot be read, not only that no drive exists.
    const std::string image = entries[i].medium->Script().image;
    std::error_code ec;
    const bool exists = std::filesystem::exists(image, ec);
    AddMessage(
        kNoSystemError, kErrNoDrive,
        "DriveImages: the image file " + image + (exists ? " cannot be read" : " does not exist"));
  }
}

// Takes two texts because the list and the record can be worded differently ("Abort" against "Test
// aborted"). The record is created, filled and finished here, as no worker stands behind it.
void CRotavoController::WarnRun(DWORD code, const std::string& listText,
                                const std::string& wmiText) {
  AddMessage(kNoSystemError, code, listText);
  std::unique_ptr<IRunRecord> record = m_Env.records->CreateRecord(m_Context.test_id);
  record->Init(100, 0, 0);
  record->ReportWarning(code, wmiText);
  record->SetState(6);
  record->Finish();
}

// WarnRun has set m_bErrorSeen through AddMessage. Clearing it here still comes in time, because
// the dialog runs the posted close later, and OnClose then reports a plain end.
void CRotavoController::CloseAfterMissingDrives() {
  CloseAfterFailedStart();
  m_bErrorSeen = false;
}

// Writes a start entry although nothing runs, so that the end entry from OnClose has its
// counterpart.
void CRotavoController::CloseAfterFailedStart() {
  m_Env.events->SetText(kEventText);
  m_Env.events->ReportStart();
  m_Env.handler->WaitForEnd();
  m_Env.post_close();
}

// With retry set, missing or unready drives bring no warning and do not close the program; the
// call with false is the one that reports them.
void CRotavoController::StartTest(bool retry) {
  bool any_selected = false;
  for (bool s : m_bSelected)
    any_selected = any_selected || s;
  if (!any_selected) {
    AddMessage(kNoSystemError, kErrDialog, "You must select at least one Test");
    // The automatic start's last try: nobody will choose a subtest, the program ends.
    if (m_bAutomatic && !retry)
      CloseAfterFailedStart();
    return;
  }
  m_ErrorList.clear();
  // Parameters copies m_Selection, so it has to be complete before StartAll: a 0 or 1 for each
  // subtest, then -1 as the end. The first and third of three give 1, 0, 1, -1.
  m_Selection.assign(m_bSelected.begin(), m_bSelected.end());
  m_Selection.push_back(-1);

  if (m_Drives.StartAll(m_strExclude, Parameters(retry))) {
    m_Env.events->SetText(kEventText);
    m_Env.events->ReportStart();
    m_bStartEnabled = false;
    m_bTestsEnabled = false;
    m_bSettingsEnabled = false;
    m_bStopEnabled = true;
    m_tStart = std::time(nullptr);
    m_strStart = LocalStamp(m_tStart);
    m_strEnd.assign(1, ' ');
  } else if (!retry && !m_Drives.AnyAudioDisc()) {
    // Of the three cases only the middle one leaves an automatic program open: the drives already
    // running still have to finish, and EndOfRun closes it then.
    if (m_Drives.DriveCount() == 0) {
      WarnRun(kErrNoDrive, "Could not get drive-informations -- Test aborted.",
              "Could not get drive-informations -- Test aborted.");
      if (m_bAutomatic)
        CloseAfterMissingDrives();
    } else if (m_Drives.AnyRunning()) {
      WarnRun(kErrNotReady, "One of your drive is not ready -- Abort.",
              "One of your drive is not ready -- Test aborted.");
    } else {
      WarnRun(kErrNotReady, "All of your drives are not ready -- Test aborted.",
              "All of your drives are not ready -- Test aborted.");
      if (m_bAutomatic)
        CloseAfterMissingDrives();
    }
  }
  if (m_Drives.AnyAudioDisc()) {
    std::string text;
    m_ErrorList.push_back(m_Drives.NextErrorText(&text) ? text : std::string());
    // Automatic mode with nothing but audio discs: the last try started nothing, nothing will.
    if (m_bAutomatic && !retry && !m_Drives.AnyRunning())
      CloseAfterFailedStart();
  }
}

StartParameters CRotavoController::Parameters(bool retry) const {
  StartParameters p;
  p.selection = m_Selection;
  p.duration = m_dwTestTime;
  p.allowed_errors = m_dwAllowedErrors;
  p.priority = m_iPriority;
  p.cycle_limit = m_lCycleLimit;
  p.retry = retry;
  p.speed_limit = m_dwSpeedLimit;
  p.read_performance_mutex = m_pReadPerformanceMutex;
  p.eject = m_bEject;
  p.automatic = m_bAutomatic;
  return p;
}

void CRotavoController::RefuseWaitingAudioDiscs() {
  m_Drives.RefuseAudioDiscs(m_strExclude, Parameters(false));
  std::string text;
  while (m_Drives.NextErrorText(&text)) {
    m_ErrorList.push_back(text);
    m_bErrorSeen = true;
  }
}

void CRotavoController::Refresh() {
  for (int row = 0; row < static_cast<int>(m_Drives.DriveCount()); ++row) {
    for (int column = 0; column < kColumnCount; ++column)
      m_Drives.CellText(row, column, &m_Cells[static_cast<std::size_t>(row)][column]);
  }
}

// Setting m_bStartEnabled keeps the next tick from ending the same run again. An empty report path
// means that no report is written. A run by hand with m_dwStanet at 1 leaves the window open for
// another start; other runs report their end and close it.
void CRotavoController::EndOfRun() {
  m_bStopEnabled = false;
  m_bStartEnabled = true;
  if (!m_strReportPath.empty()) {
    std::string error;
    m_Drives.WriteReport(m_strReportPath, m_strTitle, &error);
  }
  m_bTestsEnabled = true;
  m_bSettingsEnabled = true;
  m_strEnd = LocalStamp(std::time(nullptr));
  if (m_bAutomatic || m_dwStanet != 1) {
    if (m_Env.handler->IsStopped())
      m_Env.events->ReportStop();
    else
      m_Env.events->ReportEnd();
    m_Env.end_dialog(1);
  }
}

void CRotavoController::OnTimer() {
  // A worker's close request: every drive's run ends, and the end of the run then closes the
  // program (automatic mode) and tells the test handler.
  if (m_bCloseRequested.exchange(false))
    m_Drives.RequestStop();
  // Comes before the check for running drives, so that the last texts of a finished run still
  // reach the cells.
  Refresh();
  bool running = m_Drives.AnyRunning();
  if (running) {
    long seconds = static_cast<long>(std::time(nullptr) - m_tStart);
    m_strTotalSeconds = Format("%ld", seconds);
    m_strDuration = SpanText(seconds);
    std::string text;
    while (m_Drives.NextErrorText(&text)) {
      m_ErrorList.push_back(text);
      m_bErrorSeen = true;
    }
  } else if (!m_bStartEnabled) {
    // The retries skip an audio disc silently and refuse it only at their end: a run that ends
    // before them refuses it now, so that no drive goes unnamed.
    if (m_bAutomatic && !m_bRetryDone)
      RefuseWaitingAudioDiscs();
    EndOfRun();
    return;
  }

  // The retries are over once all drives have started and none has finished. Without drives the
  // loop leaves all_started true, so the retries are passed over and the StartTest at the end
  // reports the missing drives.
  bool any_finished = false, all_started = true;
  for (int i = 0; i < static_cast<int>(m_Drives.DriveCount()); ++i) {
    any_finished = any_finished || m_Drives.Slot(i).m_bFinished.load();
    all_started = all_started && m_Drives.Slot(i).m_bStarted.load();
  }
  if (all_started && !any_finished)
    m_bRetryDone = true;

  if (m_bAutomatic && !any_finished && !m_bRetryDone) {
    // One attempt per tick: were kAutomaticRetries 5, ticks one to four would try with retry set,
    // and the fifth would make the final, reporting attempt.
    if (++m_iRetryCount < kAutomaticRetries) {
      StartTest(true);
    } else {
      m_iRetryCount = 0;
      m_bRetryDone = true;
      StartTest(false);
    }
    return;
  }
  if (m_Drives.DriveCount() == 0)
    StartTest(false);
}

void CRotavoController::OnStart() {
  m_Drives.ResetMarks();
  m_bRetryDone = false;
  StartTest(false);
}

// Only asks the drives to stop; Start, the tests and the settings come back when OnTimer finds no
// drive running and calls EndOfRun.
void CRotavoController::OnStop() {
  m_Env.events->ReportStop();
  m_bStopEnabled = false;
  m_Drives.RequestStop();
}

void CRotavoController::OnExit() {
  if (m_Drives.AnyRunning()) {
    const char* text = "You cannot exit while a test is running";
    AddMessage(kNoSystemError, kErrDialog, text);
    if (m_Env.message)
      m_Env.message("Rotavo", text);
    return;
  }
  m_Env.end_dialog(1);
}

void CRotavoController::OnClose() {
  if (m_bErrorSeen)
    m_Env.events->ReportEndWithErrors();
  else
    m_Env.events->ReportEnd();
  // A close is refused while drives run: the dialog then keeps its handle for the runs to come.
  if (!m_Drives.AnyRunning())
    m_pReadPerformanceMutex.reset();
  OnExit();
}

StartValues CRotavoController::SettingsValues() const {
  // The order is that of the members of StartValues; the two numbers swapped would still compile.
  return {m_dwTestTime, m_dwAllowedErrors, m_strExclude};
}

// The values count at once for the next StartTest, which hands them on through Parameters; the
// file keeps them for later program starts.
void CRotavoController::ApplySettings(const StartValues& values) {
  m_dwTestTime = values.test_time;
  m_dwAllowedErrors = values.allowed_errors;
  m_strExclude = values.exclude;
  WriteDialogSettings(m_Env.ini_path, m_dwTestTime, m_dwAllowedErrors, m_strExclude);
}

}  // namespace rotavo::program
