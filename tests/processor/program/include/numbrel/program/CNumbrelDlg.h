// The processor stress test's main dialog on Qt Widgets (dialog 102): one group box per worker
// with its animation or error sign and its text, the End button, the "&?" menu with Help and
// About. Its logic lives in CNumbrelController; other threads reach the dialog only through
// posted events.
#pragma once

#include <QDialog>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "numbrel/program/CNumbrelController.h"
#include "testprog/ProgramDialog.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace numbrel::program {

inline constexpr int IDC_END = 1;
inline constexpr int ID_APP_ABOUT = 32771;
inline constexpr int ID_HELP = 32772;

class CNumbrelDlg final : public testprog::ProgramDialog, private IDialogView {
  Q_OBJECT

 public:
  explicit CNumbrelDlg(NumbrelProgram& program, QWidget* parent = nullptr);
  // WM_DESTROY: the workers are stopped and waited for before the boxes go.
  ~CNumbrelDlg() override;

  // WM_INITDIALOG, then the modal loop unless the dialog start already ended the dialog.
  int RunModal();
  CNumbrelController& Controller() { return *m_pController; }

  // Escape goes the way of the close box, so that the test always ends through its end routine.
  void reject() override;

  // For tests: the text and the icon state of a worker's box.
  QString BoxText(int index) const;
  QString BoxStatus(int index) const;

 protected:
  bool OnPosted(QEvent::Type type) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  // IDialogView
  void SetTitle(const std::string& title) override;
  bool CreateGroupBox(int id, const BoxRect& rect, const std::string& text) override;
  void ShowWorker(int index, const WorkerView& view) override;
  void FitLayout(int rows, int columns) override;
  void EndDialog(int result) override;
  void PostClose() override;
  void PostEndDialog(int result) override;

  void ShowAbout();
  void ShowHelp();

  struct Box {
    QGroupBox* group = nullptr;
    QLabel* icon = nullptr;
    QLabel* text = nullptr;
  };

  std::unique_ptr<testprog::ITimerHost> m_pOwnTimers;
  QPushButton* m_pEndButton = nullptr;
  std::vector<Box> m_Boxes;
  int m_nMenuHeight = 0;
  std::atomic<int> m_nEndResult{IDOK};
  std::unique_ptr<CNumbrelController> m_pController;
};

}  // namespace numbrel::program
