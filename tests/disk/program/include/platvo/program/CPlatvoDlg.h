// The disk test's main dialog: the drive list, the subtests, the test length, one worker per
// drive row. Workers reach it only by posted events; all its state lives on its own thread.
#pragma once

#include <QDialog>

#include <array>
#include <atomic>
#include <memory>
#include <optional>

#include "platvo/CHDTestThread.h"
#include "platvo/CLogicalDisk.h"
#include "platvo/CommandLine.h"
#include "platvo/program/CConfigFile.h"
#include "platvo/program/Environment.h"
#include "testprog/HandlerLink.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CReportEvent.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTimer;

namespace platvo::program {

// The test handler's commands for the workers; a pause also ends when the program ends.
class HandlerCommands : public IRunCommands {
 public:
  explicit HandlerCommands(testprog::IHandlerLink* link) : m_pLink(link) {}
  bool IsPaused() override { return m_pLink && m_pLink->IsPaused(); }
  bool IsStopped() override { return m_bTerminated.load() || (m_pLink && m_pLink->IsStopped()); }
  void WaitWhilePaused() override;
  // From now on the run counts as stopped, as if the test handler had said so.
  void Terminate() { m_bTerminated.store(true); }

 private:
  testprog::IHandlerLink* m_pLink;
  std::atomic<bool> m_bTerminated{false};
};

class CPlatvoDlg : public QDialog, public IWorkerEvents {
 public:
  static constexpr int kMaxSlots = 32;
  enum Mode { kFull = 1, kDuration = 2, kLooping = 3 };
  enum Column { kName, kSize, kFree, kSfs, kPercent, kStatus, kErrors, kStart, kEnd };

  CPlatvoDlg(const PlatvoEnvironment& environment, testprog::IHandlerLink* link, DWORD client_id);
  ~CPlatvoDlg() override;

  void SetCommandLine(const CommandLineRecord& record) { m_record = record; }
  // The test handler started the program (-ID=): no user is there to answer the dialog.
  void SetStartedByHandler(bool by_handler) { m_bStartedByHandler = by_handler; }
  // SIGTERM: ends the run as the test handler's stop does (files removed, records stopped).
  void OnTerminate();
  // The dialog's start: controls, the list, the command line, the 1-second timer.
  void OnInitDialog();

  // IWorkerEvents, from any thread.
  void Post(UINT message, DWORD slot, LONG_PTR value) override;

  // The user's controls.
  void OnTest();
  void OnAbort();
  void OnQuit();
  void SelectRow(int row);
  void ChooseMode(Mode mode);

  // For the program and its tests.
  bool CommandLineMode() const { return m_bCommandLineMode; }
  bool HasWorker(int slot) const { return m_workers[static_cast<std::size_t>(slot)] != nullptr; }
  int RowCount() const;
  QString Cell(int row, Column column) const;
  QTableWidget* List() const { return m_pList; }
  QLineEdit* PercentageEdit() const { return m_pPercentage; }
  QLineEdit* TimeEdit() const { return m_pTime; }
  QLineEdit* LoopEdit() const { return m_pLoops; }
  QComboBox* UnitList() const { return m_pUnit; }
  QPushButton* TestButton() const { return m_pTest; }
  QPushButton* AbortButton() const { return m_pAbort; }
  QCheckBox* ButterflyBox() const { return m_pButterfly; }
  QCheckBox* SequentialBox() const { return m_pSequential; }
  bool TimeLimitFlag() const { return m_bTimeLimit; }
  const CLogicalDiskFactory& Drives() const { return *m_pDrives; }

 protected:
  void customEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override { OnQuit(); }

 private:
  void BuildControls();
  void FillList();
  void DoCommandLine();
  // Ends a command-line run that tests no drive, with the error or warning that says why.
  void EndWithoutDrive(const std::string& text, bool error);
  void UpdateControls();
  void OnWorkerMessage(UINT message, int slot, LONG_PTR value);
  void OnTick();
  void OnSlotTimer(int slot);
  void StopSlotTimer(int slot);
  void StartSlotTimer(int slot, long long milliseconds);
  void StopSlot(int slot);
  bool AnyWorker() const;
  void Close();
  void SetCell(int row, Column column, const QString& text);
  void ShowMessage(const std::string& caption, const std::string& text);
  void OnHelp();
  void OnViewLog();
  TestParameters Parameters(LONG loops, LONG percentage, DWORD time_limit) const;

  PlatvoEnvironment m_env;
  // Shared by the workers of all drives: each run holds its own temp folder.
  PosixFileAccess m_realFiles;
  FileAccess* m_pFiles;
  testprog::IHandlerLink* m_pLink;
  HandlerCommands m_commands;
  DWORD m_dwClientId;
  CConfigFile m_config;

  int m_nSlot = 0;
  Mode m_eMode = kFull;
  bool m_bTimeLimit = false;
  bool m_bCommandLineMode = false;
  bool m_bStartedByHandler = false;
  bool m_bErrorsSeen = false;
  bool m_bClosed = false;
  std::array<std::unique_ptr<CHDTestThread>, kMaxSlots> m_workers;
  std::array<QTimer*, kMaxSlots> m_slotTimers{};
  QTimer* m_pTick = nullptr;
  std::unique_ptr<CLogicalDiskFactory> m_pDrives;
  std::unique_ptr<CReportEvent> m_pReport;
  CErrorLog m_errorLog;
  std::optional<CommandLineRecord> m_record;

  QTableWidget* m_pList = nullptr;
  QCheckBox* m_pButterfly = nullptr;
  QCheckBox* m_pSequential = nullptr;
  QRadioButton* m_pFull = nullptr;
  QRadioButton* m_pDuration = nullptr;
  QRadioButton* m_pLooping = nullptr;
  QLineEdit* m_pPercentage = nullptr;
  QLineEdit* m_pTime = nullptr;
  QComboBox* m_pUnit = nullptr;
  QLineEdit* m_pLoops = nullptr;
  QPushButton* m_pTest = nullptr;
  QPushButton* m_pAbort = nullptr;
};

}  // namespace platvo::program
