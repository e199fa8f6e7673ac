// The main dialog of the optical drive test without its widgets: the drive table, the start and
// end of runs, the automatic start with its retries, the once-a-second refresh, and the Start,
// Stop, Exit, close and Settings requests. The Qt dialog shows what this holds and forwards its
// buttons and timer here; tests drive it directly.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/optical.h"
#include "platform/sync.h"
#include "rotavo/CDriveList.h"
#include "rotavo/program/Framework.h"
#include "rotavo/program/RotavoOptions.h"
#include "rotavo/program/RotavoSettings.h"

namespace rotavo::program {

inline constexpr int kColumnCount = 9;
inline constexpr const char* kColumnHeadings[kColumnCount] = {
    "Drive",    "Name",  "Volume Size", "Status",    "Avg Transfer Rate",
    "Progress", "Cycle", "Errors",      " Avg Speed"};
inline constexpr const char* kEventText = "CdTest";
inline constexpr int kAutomaticRetries = 30;

// What the dialog is run with. Unset members take the real thing.
struct RotavoEnvironment {
  std::vector<std::string> arguments;  // argv, the program path first
  std::string ini_path;                // "Crondel.ini"
  std::string logfiles;                // the report's folder
  std::string title;                   // the window title; empty: none could be read
  IErrorLog* errors = nullptr;
  IRunRecordFactory* records = nullptr;
  testprog::IHandlerLink* handler = nullptr;
  IEventReporter* events = nullptr;
  IDriveInfoSource* info = nullptr;
  // The drives of the machine; the settings may name image drives instead.
  std::function<std::vector<platform::optical::DriveEntry>()> machine_drives;
  // A message box (caption, text).
  std::function<void(const std::string&, const std::string&)> message;
  // Posts a close request to the dialog; it reaches OnClose later, on the dialog's thread.
  std::function<void()> post_close;
  // Ends the dialog with the code.
  std::function<void(int)> end_dialog;
};

struct StartValues {
  DWORD test_time = 1;
  DWORD allowed_errors = 10;
  std::string exclude;
};

class CRotavoController {
 public:
  explicit CRotavoController(const RotavoEnvironment& environment);
  ~CRotavoController();

  // Opening the dialog; false when it ended (a second instance) or closes (switched off).
  bool OnInitDialog();
  void OnTimer();
  void OnStart();
  void OnStop();
  void OnExit();
  void OnClose();
  // The Settings dialog's values for the dialog to show, and its "Ok".
  StartValues SettingsValues() const;
  void ApplySettings(const StartValues& values);

  void AddMessage(DWORD systemError, DWORD toolError, const std::string& text);

  // ---- What the dialog shows.
  const std::vector<std::string>& ErrorList() const { return m_ErrorList; }
  std::array<bool, kSubtestCount> m_bSelected{};
  bool StartEnabled() const { return m_bStartEnabled; }
  bool StopEnabled() const { return m_bStopEnabled; }
  bool TestsEnabled() const { return m_bTestsEnabled; }
  bool SettingsEnabled() const { return m_bSettingsEnabled; }
  const std::string& StartText() const { return m_strStart; }
  const std::string& EndText() const { return m_strEnd; }
  const std::string& DurationText() const { return m_strDuration; }
  const std::string& TotalSecondsText() const { return m_strTotalSeconds; }
  const std::string& Title() const { return m_strTitle; }
  const std::string& ReportPath() const { return m_strReportPath; }
  // Drive rows: one per counted drive and one more.
  int RowCount() const { return m_iRows; }
  const std::string& Cell(int row, int column) const;

  CDriveList& Drives() { return m_Drives; }
  bool ErrorSeen() const { return m_bErrorSeen; }
  const std::shared_ptr<platform::sync::Mutex>& ReadPerformanceMutex() const {
    return m_pReadPerformanceMutex;
  }
  DWORD TestTime() const { return m_dwTestTime; }
  DWORD AllowedErrors() const { return m_dwAllowedErrors; }
  const std::string& Exclude() const { return m_strExclude; }
  bool Automatic() const { return m_bAutomatic; }

 private:
  void StartTest(bool retry);
  StartParameters Parameters(bool retry) const;
  // Refuses, as the last retry would, the audio discs of drives that did not start, with their
  // queued texts in the error list.
  void RefuseWaitingAudioDiscs();
  void EndOfRun();
  void Refresh();
  void ParseCommandLine();
  void WarnRun(DWORD code, const std::string& listText, const std::string& wmiText);
  void CloseAfterMissingDrives();
  // Automatic mode whose last start could start nothing: tell the handler and close.
  void CloseAfterFailedStart();
  // "Error.log" and the error list name each image file of the settings that did not open.
  void ReportUnopenedImages(const std::vector<platform::optical::DriveEntry>& entries);
  std::vector<platform::optical::DriveEntry> DriveEntries();

  RotavoEnvironment m_Env;
  HandlerRunControl m_Control;
  RotavoContext m_Context;
  CDriveList m_Drives;
  std::shared_ptr<platform::sync::Mutex> m_pReadPerformanceMutex;
  std::shared_ptr<platform::sync::Event> m_pInstanceMark;
  RotavoSettings m_Settings;
  Selection m_Selection;

  std::time_t m_tStart = 0;
  bool m_bErrorSeen = false;
  DWORD m_dwTestTime = 0;
  bool m_bAutomatic = false;
  DWORD m_dwStanet = 1;
  DWORD m_dwAllowedErrors = 10;
  int m_iPriority = -1;
  DWORD m_dwSpeedLimit = 10;
  LONG m_lCycleLimit = -1;
  bool m_bEject = false;
  std::string m_strExclude;
  std::string m_strReportPath;
  std::string m_strTitle;
  int m_iRetryCount = 0;
  bool m_bRetryDone = false;
  // Set by a drive's worker, taken by the next tick.
  std::atomic<bool> m_bCloseRequested{false};

  std::vector<std::string> m_ErrorList;
  bool m_bStartEnabled = true, m_bStopEnabled = false, m_bTestsEnabled = true,
       m_bSettingsEnabled = true;
  std::string m_strStart, m_strEnd, m_strDuration, m_strTotalSeconds;
  int m_iRows = 1;
  std::vector<std::array<std::string, kColumnCount>> m_Cells;
};

}  // namespace rotavo::program
