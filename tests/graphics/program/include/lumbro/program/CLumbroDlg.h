// The graphics test's main dialog: one row per display of the desktop with its card, the
// subtests and the test length, one worker per started row. Workers reach it only by posted
// events; the dialog ends a worker by clearing its running flag or setting its abort flag.
#pragma once

#include <QEvent>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumbro/CDisplayManager.h"
#include "lumbro/CLumbroThread.h"
#include "lumbro/program/CCmdLineOptions.h"
#include "lumbro/program/CGraphicsCard.h"
#include "lumbro/program/LumbroEnvironment.h"
#include "lumbro/program/LumbroServices.h"
#include "testprog/Clock.h"
#include "testprog/ProgramDialog.h"
#include "toolclient/CReportEvent.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;

namespace testprog {
class MessagePresenter;
class QtTimerHost;
class SharedErrorLog;
}  // namespace testprog

namespace lumbro::program {

// Control ids of the dialog (object names "ctl<id>").
enum ControlId : int {
  kIdList = 1000,
  kIdDirect3D = 1001,
  kIdMemory = 1002,
  kIdFullTest = 1003,
  kIdDurationTest = 1004,
  kIdTimeLimit = 1006,
  kIdLoops = 1007,
  kIdTimeUnit = 1008,
  kIdStart = 1009,
  kIdLooping = 1010,
  kIdParallel = 1012,
  kIdAbort = 1013,
  kIdQuit = 1014,
  kIdHelp = 1015,
  kIdViewLog = 1016,
  kIdDefaultDuration = 1018,
  kIdDefaultUnit = 1019,
};

enum Column { kAdapter, kDisplay, kMemory, kStatus, kFrames, kErrors, kStart, kEnd };

inline constexpr UINT kMainTimer = 4660;

class CLumbroDlg final : public testprog::ProgramDialog, public testprog::ITimerSink {
 public:
  static constexpr DWORD kRows = kMaxDisplays;

  CLumbroDlg(const LumbroEnvironment& environment, testprog::IHandlerLink& link,
             testprog::SharedErrorLog& errors, testprog::MessagePresenter& messages, DWORD test_id,
             bool command_line_mode, bool visible);
  ~CLumbroDlg() override;

  void SetOptions(std::unique_ptr<CCmdLineOptions> options) { m_pOptions = std::move(options); }
  // Started by the test handler (with a test id): nobody is there to use a window.
  void SetStartedByHandler(bool by_handler) { m_bStartedByHandler = by_handler; }
  // WM_INITDIALOG then the modal loop; the dialog's result.
  int RunModal();
  void OnInitDialog();

  // The handlers.
  void OnTimer(UINT id) override;
  void OnBnClickedStartTest();
  void OnBnClickedAborttest();
  void OnClose();
  void UpdateControls(int row);
  void SelectRow(int row);
  void OnWorkerMessage(UINT message, DWORD row, DWORD value);

  // For the program and its tests.
  bool CommandLineRun() const { return m_bCommandLineRun; }
  bool CardsPresent() const { return m_bCardsPresent; }
  bool HasWorker(DWORD row) const { return row < kRows && m_Slots[row].worker != nullptr; }
  bool AnyWorker() const;
  int RowCount() const;
  QString Cell(int row, Column column) const;
  QTableWidget* List() const { return m_pList; }
  QCheckBox* Box(int id) const;
  QLineEdit* Edit(int id) const;
  QComboBox* Combo(int id) const;
  QPushButton* Button(int id) const;
  QRadioButton* Radio(int id) const;
  UINT EndTimer(DWORD row) const { return m_Slots[row].end_timer; }
  UINT ProgressTimer(DWORD row) const { return m_Slots[row].progress_timer; }
  DWORD DefaultDuration() const { return m_dwDefaultDuration; }

 protected:
  bool OnPosted(QEvent::Type type) override;
  void customEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override;

 private:
  struct Slot {
    UINT end_timer = 0;
    UINT progress_timer = 0;
    // The row's time: the end timer's interval and the seconds shown as its end, both counted
    // from the row's first frame.
    ULONGLONG interval = 0;
    DWORD seconds = 0;
    std::unique_ptr<CLumbroThread> worker;
  };

  void BuildControls();
  void ConfigureListView();
  void DoCommandLine();
  void WriteNoCardRecord();
  void FinishTest(DWORD row, DWORD result);
  void ResetTimer(DWORD row, DWORD time);
  void RecalculateTime(DWORD pause);
  void StartRowTime(DWORD row);
  void StopRow(DWORD row);
  void KillRowTimers(DWORD row);
  void SetCell(int row, Column column, const QString& text);
  void ShowMessage(const std::string& caption, const std::string& text);
  void OnHelp();
  void OnViewLog();
  bool Open(const std::string& path);
  // The number of an edit field in the unit of its combo box ("Seconds", "Minutes", "Hours"),
  // as seconds; any other unit shows its message box and gives false.
  bool ReadSeconds(int edit, int combo, DWORD* seconds);
  void BindToAffinity();
  void EndDialog();

  LumbroEnvironment m_env;
  testprog::IHandlerLink& m_Link;
  testprog::SharedErrorLog& m_Errors;
  testprog::MessagePresenter& m_Messages;
  DWORD m_dwTestId;
  bool m_bCommandLineMode;
  bool m_bVisible;
  std::unique_ptr<testprog::QtTimerHost> m_pOwnTimers;
  testprog::ITimerHost* m_pTimers = nullptr;
  CConfigFile m_Config;
  std::unique_ptr<LumbroServices> m_pServices;
  HANDLE m_hQuit = nullptr;

  std::array<Slot, kRows> m_Slots;
  // The display record of each list row.
  std::vector<DWORD> m_RowDisplay;
  int m_nCurrentRow = 0;
  DWORD m_dwProgress = 0;
  DWORD m_dwLoops = 1;
  DWORD m_dwDefaultDuration = 30;
  DWORD m_dwStartTick = 0;
  DWORD m_dwEndTick = 0;
  bool m_bWorkerRuns = false;
  bool m_bCommandLineRun = false;
  bool m_bErrorSeen = false;
  bool m_bCardsPresent = true;
  bool m_bClosed = false;
  bool m_bStarting = false;
  bool m_bStartedByHandler = false;

  std::unique_ptr<CGraphicsCardFactory> m_pCards;
  CDisplayManager m_Displays;
  std::unique_ptr<CCmdLineOptions> m_pOptions;
  std::unique_ptr<CReportEvent> m_pReport;

  QTableWidget* m_pList = nullptr;
};

}  // namespace lumbro::program
