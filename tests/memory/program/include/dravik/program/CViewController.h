// The logic of the memory test's main dialog, apart from its widgets: the dialog start (the
// settings, the allocation, the workers), the two timers with the pause accounting, the five
// ends of the test and what the program writes at its end. The dialog (CViewDlg) forwards its
// messages here and shows what this asks it to show.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/CMemTestEngine.h"
#include "dravik/MemTestServices.h"
#include "dravik/program/MemTestLog.h"
#include "dravik/program/Program.h"
#include "dravik/program/Settings.h"
#include "dravik/program/Texts.h"
#include "testprog/Clock.h"

namespace dravik::program {

// Timer ids and the status timer's interval.
inline constexpr UINT kStatusTimerId = 1;
inline constexpr UINT kTestTimeTimerId = 2;
inline constexpr ULONGLONG kStatusTimerMs = 1000;

// Dialog results.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Exit code of a command line that could not be read.
inline constexpr int kBadCommandLineExit = 255;

// How long the end waits for the workers' starter and for the status pipe client. Both end
// soon after the stop event; the bounds only keep a broken thread from holding the program.
inline constexpr DWORD kStarterEndWaitMs = 120000;
inline constexpr DWORD kStatusClientEndWaitMs = 10000;

// The progress bar cycles through 1 to 128.
inline constexpr int kProgressRange = 128;

// What the controller asks of the dialog's widgets. All calls come on the dialog's thread,
// except the two posts, which come from any thread and reach the dialog as posted events.
class IDialogView {
 public:
  virtual ~IDialogView() = default;
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetStartText(const std::string& text) = 0;    // static 1022
  virtual void SetSummaryText(const std::string& text) = 0;  // static 1021
  // The list's columns and first rows; the dialog fits itself around them.
  virtual void SetRows(const std::vector<RowTexts>& rows) = 0;
  virtual void SetCellText(int row, int column, const std::string& text) = 0;
  virtual void SetProgressPosition(int position) = 0;
  // Ends the dialog with a result, without the close message's processing.
  virtual void EndDialog(int result) = 0;
  // A close message (WM_CLOSE), processed later on the dialog's thread.
  virtual void PostClose() = 0;
  // Asks the dialog's thread to set the status timer.
  virtual void PostStartStatusTimer() = 0;
};

class CViewController final : public dravik::IMemTestOwner, public testprog::ITimerSink {
 public:
  // Made with the dialog: the end reason becomes 1 and the text log is opened
  // (record 0x508 when it cannot be).
  CViewController(DravikProgram& program, IDialogView& view, testprog::ITimerHost& timers);
  // Sets the stop event and ends the engine.
  ~CViewController() override;
  CViewController(const CViewController&) = delete;
  CViewController& operator=(const CViewController&) = delete;

  CMemTestLog& Log() { return m_Log; }
  // The text log writer (CViewDlg::LogPrintf).
  void LogPrintf(bool flush, const std::string& text);

  // WM_INITDIALOG.
  void OnInitDialog();
  // The exit code the program must end with, when the dialog start asked for one.
  std::optional<int> ExitCode() const { return m_ExitCode; }

  // WM_TIMER.
  void OnTimer(UINT id) override;
  // The End button: the test ends with reason 1 and the dialog with IDOK.
  void OnEndButton();
  // WM_CLOSE, before the dialog's default processing closes it.
  void OnClose();
  // WM_DESTROY: the physical pages are freed.
  void OnDestroy();
  // The posted start of the status timer, on the dialog's thread.
  void OnStartStatusTimer();

  // CViewDlg::EndMemTest: runs once.
  void EndMemTest();
  bool Ended() const { return m_bEnded; }
  // True when the workers' starter did not end within its bound: its threads still use the
  // program's objects, so the program must end without destroying them.
  bool EngineAbandoned() const { return m_bEngineAbandoned; }

  // CViewDlg::WriteResultFile.
  void WriteResultFile();

  // dravik::IMemTestOwner, from the engine's threads.
  void SetEndReason(DWORD reason) override;
  void PostClose() override;
  void StartStatusTimer() override;
  // Also while the test-time timer is due to end the test: its message waits for the dialog's
  // thread, which the allocation holds.
  bool CloseRequested() override;

  // For the dialog and for inspection.
  const RunSettings& Settings() const { return m_Settings; }
  const std::vector<RowTexts>& Rows() const { return m_Rows; }
  int WorkerCount() const { return m_nWorkerCount; }
  DWORD PausedSeconds() const { return m_dwPausedSeconds; }
  DWORD ProgressValue() const { return m_dwProgressValue; }
  int ProgressPosition() const { return m_nProgressPosition; }
  const std::string& StartDate() const { return m_szStartDate; }
  const std::string& StartTime() const { return m_szStartTime; }
  dravik::CMemTestEngine* Engine() const { return m_pEngine.get(); }
  // The log folder; empty when there is none to be had.
  std::string LogfilesDir() const;

 private:
  bool ReadSettings();
  void NoProcessorEnd();
  void NothingTestedEnd();
  void OnStatusTimer();
  void OnTestTimeTimer();
  void CountTick();
  void CountStamp();
  void WriteStatusTable();
  void ReportEndEvent();
  void KillTimers();

  DravikProgram& m_Program;
  IDialogView& m_View;
  testprog::ITimerHost& m_Timers;
  CMemTestLog m_Log;

  RunSettings m_Settings;
  std::optional<int> m_ExitCode;
  std::unique_ptr<dravik::CMemTestEngine> m_pEngine;
  int m_nWorkerCount = 0;
  std::vector<RowTexts> m_Rows;

  std::string m_szStartDate;
  std::string m_szStartTime;

  DWORD m_dwPausedSeconds = 0;
  DWORD m_dwProgressValue = 0;
  DWORD m_dwTickCounter = 0;
  DWORD m_dwStampCounter = 0;
  int m_nProgressPosition = 0;
  // When the test-time timer comes due (on the program's ticks), where it ends the test.
  std::optional<ULONGLONG> m_TestTimeDue;
  bool m_bStopClosePosted = false;
  bool m_bEnded = false;
  bool m_bClosed = false;
  bool m_bEngineAbandoned = false;
};

}  // namespace dravik::program
