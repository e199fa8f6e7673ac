// The main dialog: the drive list, the time fields, the test list, the error list and the
// buttons, over the controller that holds the dialog's logic. Its 1-second timer refreshes the
// fields from the controller.
#pragma once

#include <QDialog>

#include <memory>

#include "rotavo/program/CRotavoController.h"

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTableWidget;
class QTimer;

namespace rotavo::program {

class CRotavoDlg final : public QDialog {
  Q_OBJECT

 public:
  // `environment` without post_close and end_dialog: the dialog supplies both.
  explicit CRotavoDlg(RotavoEnvironment environment, QWidget* parent = nullptr);
  ~CRotavoDlg() override;

  // Opens the dialog's logic; false when it ends or closes at once.
  bool Open();
  CRotavoController& Controller() { return *m_pController; }
  void OnTimer();
  void OnSettings();
  // Pulls the controller's state into the widgets.
  void Show();

  QPushButton* StartButton() const { return m_pStart; }
  QPushButton* StopButton() const { return m_pStop; }
  QPushButton* ExitButton() const { return m_pExit; }
  QPushButton* SettingsButton() const { return m_pSettings; }
  QListWidget* TestList() const { return m_pTests; }
  QListWidget* ErrorList() const { return m_pErrors; }
  QTableWidget* DriveList() const { return m_pDrives; }
  int EndCode() const { return m_iEndCode; }
  // Escape asks to close like the window's close button: refused while drives run.
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void TakeSelection();
  void FitDriveList();

  std::unique_ptr<CRotavoController> m_pController;
  QTableWidget* m_pDrives;
  QLineEdit *m_pStartField, *m_pEndField, *m_pTotalField, *m_pDurationField;
  QListWidget* m_pTests;
  QListWidget* m_pErrors;
  QPushButton *m_pStart, *m_pStop, *m_pExit, *m_pSettings;
  QTimer* m_pTimer;
  int m_iEndCode = 0;
  bool m_bEnding = false;
};

}  // namespace rotavo::program
