// The main dialog of the server management test: the server's information, the filtered list
// and the list of all errors and events on two tabs, the state of the live events and the
// status line. The scan runs on a thread of its own; it and the events reach the dialog only by
// posted events.
#pragma once

#include <QDialog>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "quenzo/CServerEngine.h"
#include "testprog/Clock.h"
#include "testprog/ProgramDialog.h"

class QLabel;
class QListWidget;
class QStackedLayout;
class QPushButton;
class QTabBar;

namespace quenzo::program {

class CQuenzoViewApp;

// Control ids.
inline constexpr int IDC_ALL_LIST = 1000;
inline constexpr int IDC_LIST_CAPTION = 1007;
inline constexpr int IDC_INFO_CAPTION = 1019;
inline constexpr int IDC_EVENTS_STATE = 1020;
inline constexpr int IDC_CLEAR = 1023;
inline constexpr int IDC_TABS = 1030;
inline constexpr int IDC_FILTERED_LIST = 1031;
inline constexpr int IDC_EXIT = 1;
inline constexpr UINT kTimerId = 0x1000;

class CQuenzoViewDlg final : public testprog::ProgramDialog,
                             public IEngineView,
                             public testprog::ITimerSink {
 public:
  explicit CQuenzoViewDlg(CQuenzoViewApp& app, QWidget* parent = nullptr);
  ~CQuenzoViewDlg() override;

  // The modal run: OnInitDialog, the loop, then the scan and the resume thread waited for.
  int RunModal();
  // The status server's quit: ends the dialog at once, without the exit's re-read of the logs.
  std::function<void()> QuitRequest();

  void OnInitDialog();
  void OnTimer(UINT id) override;
  void OnClear();
  void OnOK();
  void SelectTab(int tab);
  void ShowAbout();

  // IEngineView, from any thread.
  void AddAll(const std::string& line) override;
  void AddFiltered(const std::string& line) override;
  void SetField(int id, const std::string& text) override;
  void Repaint() override;

  // For tests.
  QStringList AllLines() const;
  QStringList FilteredLines() const;
  QString FieldText(int id) const;
  bool ScanRunning() const;
  QPushButton* ExitButton() const { return m_pExit; }

 protected:
  bool OnPosted(QEvent::Type type) override;
  void closeEvent(QCloseEvent* event) override;
  void reject() override { OnOK(); }

 private:
  struct Output {
    enum Kind { kAll, kFiltered, kField, kRepaint } kind;
    int id;
    std::string text;
  };
  void Queue(Output output);
  void DeliverOutputs();
  void EventsState(bool enabled);
  void StartResumeThread();
  void JoinThreads();

  CQuenzoViewApp& m_App;
  std::unique_ptr<testprog::ITimerHost> m_pOwnTimers;
  testprog::ITimerHost* m_pTimers;
  bool m_bEvents = false;
  bool m_bClosing = false;
  std::thread m_ScanThread;
  std::atomic<bool> m_bScanRunning{false};
  std::thread m_ResumeThread;

  std::mutex m_OutputMutex;
  std::deque<Output> m_Outputs;

  QListWidget* m_pAll = nullptr;
  QListWidget* m_pFiltered = nullptr;
  QTabBar* m_pTabs = nullptr;
  QStackedLayout* m_pLists = nullptr;  // the two lists in one place, one shown
  QPushButton* m_pExit = nullptr;
  QPushButton* m_pClear = nullptr;
  std::map<int, QLabel*> m_Fields;
};

}  // namespace quenzo::program
