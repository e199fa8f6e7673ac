// The memory test's main dialog on Qt Widgets (dialog 102): the End button, the start text, the
// memory summary, the per-worker list, the progress bar, the About menu. Its logic lives in
// CViewController; other threads reach the dialog only through posted events.
#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "dravik/program/CViewController.h"
#include "testprog/DialogPost.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QVBoxLayout;

namespace dravik::program {

// Control ids of the dialog's widgets; each widget's object name is testprog::ControlName of
// its id, such as "ctl1022".
inline constexpr int IDC_END = 1;
inline constexpr int IDC_MEMORY_SUMMARY = 1021;
inline constexpr int IDC_START_TEXT = 1022;
inline constexpr int IDC_LIST = 1018;
inline constexpr int IDC_PROGRESS = 9999;
inline constexpr int IDM_ABOUTBOX = 16;
inline constexpr int ID_APP_ABOUT = 32771;

class CViewDlg final : public QDialog, private IDialogView {
  Q_OBJECT

 public:
  explicit CViewDlg(DravikProgram& program, QWidget* parent = nullptr);
  // WM_DESTROY: the progress bar goes and the physical pages are freed; then the log closes.
  ~CViewDlg() override;

  // WM_INITDIALOG, then the modal loop unless the dialog start already ended the dialog;
  // returns the dialog's result.
  int RunModal();

  CViewController& Controller() { return *m_pController; }
  // The close request other threads use (the status pipe client's quit).
  std::function<void()> CloseRequest() const;

  // Escape goes the way of the close box, so that the test always ends through its end steps.
  void reject() override;

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // IDialogView
  void SetTitle(const std::string& title) override;
  void SetStartText(const std::string& text) override;
  void SetSummaryText(const std::string& text) override;
  void SetRows(const std::vector<RowTexts>& rows) override;
  void SetCellText(int row, int column, const std::string& text) override;
  void SetProgressPosition(int position) override;
  void EndDialog(int result) override;
  void PostClose() override;
  void PostStartStatusTimer() override;

  void ShowAbout();
  void FitList();

  DravikProgram& m_Program;
  std::unique_ptr<testprog::ITimerHost> m_pOwnTimers;
  std::shared_ptr<testprog::PostTarget> m_pPostTarget;
  QVBoxLayout* m_pLayout = nullptr;
  QLabel* m_pStartText = nullptr;
  QLabel* m_pSummary = nullptr;
  QTableWidget* m_pList = nullptr;
  QProgressBar* m_pProgress = nullptr;
  QPushButton* m_pEndButton = nullptr;
  bool m_bEndedBeforeLoop = false;
  bool m_bInLoop = false;
  std::unique_ptr<CViewController> m_pController;
};

}  // namespace dravik::program
