// The test run page (template 107): starts the suite through CKWO_TestSuiteConfig.Start, lists
// its tools with a progress bar and a state each, shows the selected test's details and the
// elapsed times, and offers cancel, pause or continue, and skip. A worker thread asks WMI once a
// second whether the suite still runs and copies the CKWO_TestInfo instances into the rows;
// four timers on the interface thread draw what changed. At the end the result page follows.
#pragma once

#include <QObject>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "gui/controls/CCColorStatic.h"
#include "gui/controls/CCHoverButton.h"
#include "gui/controls/CCProgressListCtrl.h"
#include "ostrel/CPage.h"
#include "ostrel/CTestInfoList.h"
#include "platform/types.h"

class QLabel;
class QProgressBar;

namespace ostrel {

struct PageSet;

inline constexpr int TIMER_GUI_UPDATE_FORCE = 1;
inline constexpr int TIMER_GUI_UPDATE = 10;
inline constexpr int TIMER_ACTIVESIGN_UPDATE = 20;
inline constexpr int TIMER_ELAPSED_UPDATE = 30;
inline constexpr int TIMER_GUI_UPDATE_FORCE_ELAPSE = 1000;
inline constexpr int TIMER_GUI_UPDATE_ELAPSE = 1000;
inline constexpr int TIMER_ACTIVESIGN_UPDATE_ELAPSE = 150;
inline constexpr int TIMER_ELAPSED_UPDATE_ELAPSE = 1000;

class CTabTestRun : public CPage {
 public:
  // How many passes in a row (one a second) IsRunning may fail before the run counts as ended.
  static constexpr int kIsRunningFailuresAllowed = 120;
  // The worker's poll: one pass a second.
  static constexpr int kPollMs = 1000;

  CTabTestRun();
  ~CTabTestRun() override;

  void Attach(PageSet* pages) { m_pages = pages; }

  HRESULT Load(const QString& par_ConfigFile);
  // Keeps the machine awake, starts the suite and, only when that succeeded, the worker; the
  // timers in any case. After a failed start their first tick ends the run and the result page
  // shows that there is no result. The result is that of StartConfig, except for a start that
  // started no tool but left a record of each (why it could not start) as the store's only
  // ones: that run is polled and shown as any other, and the result is S_FALSE.
  HRESULT Start();
  HRESULT StartConfig();
  BOOL TestSuiteIsRunning();
  HRESULT ExecWMIMethod(const char* path, const char* method);
  HRESULT EndTestRun();
  HRESULT EndConfig();
  void Empty();
  HRESULT LoadTestInfoList();
  HRESULT UpdateTestInfoList();
  // A row whose single-test instances have gone (its tool's results were removed) has ended.
  void EndRowsNotSeen(const std::vector<const CTestInfo*>& seen);
  HRESULT SyncTestInfoListWithGUI();
  void SyncTestDetailsWithGUI();
  void SyncTestDetailsWithGUI(int item);
  void CheckRunningItems(int number, int state);
  int GetLastRunningItem() const;
  void ChangeActiveSign(int state);
  QString GetElapsedTime();
  void SetTimers();
  void KillTimers();
  void InitButtons();
  // The worker of this run: polls from now on while the run is polled.
  void StartWorker();
  // Stops the worker and waits for the end of its pass in progress.
  bool StopWorker();
  // The worker's next pass at once (after the user asked the suite or a test for something).
  void PollNow();
  // On the window thread after each of the worker's passes: draws what it read.
  void OnPollRead();
  // The passes the worker has made, and how long its last one took (ms).
  int Polls() const { return m_nPolls.load(); }
  int LastPassMs() const { return m_nLastPassMs.load(); }

  void OnBnClickedBcancel();
  // Whether a test that had not ended when the user cancelled ended other than finished: only
  // then did the cancel change what the run did.
  bool CancelCutTheRun();
  void OnBnClickedBpause();
  void OnBnClickedBskip();
  void OnLvnItemchangedLtests(int item);
  void OnTimer(int id);

  // Read by the tests and the result page.
  CTestInfoList& TestInfoList() { return m_TestInfoList; }
  CTestInfo* CurrentTestInfo() const { return m_pCurrentTestInfo; }
  bool TimersActive() const { return m_bTimersActive; }
  bool Polling() const { return m_bPolling.load(); }
  bool Running() const { return m_bRunning.load(); }
  bool Paused() const { return m_bPaused; }
  bool WorkerRunning() const { return m_pWorkerThread.joinable(); }
  QString RunningItems() const { return m_RunningItems; }
  int ActiveSignBitmap() const { return m_nShownSign; }
  gui::controls::CCProgressListCtrl* List() const { return m_listTests; }
  gui::controls::CCHoverButton* CancelButton() const { return m_btnCancel; }
  gui::controls::CCHoverButton* PauseButton() const { return m_btnPause; }
  gui::controls::CCHoverButton* SkipButton() const { return m_btnSkip; }
  QString ValueText(int control) const;

  const QString m_TestSuite = QStringLiteral("WinYORB");
  QString m_ConfigFile;
  // Read by the worker: a test may lower it while a run goes on.
  std::atomic<int> m_nIsRunningFailuresAllowed{kIsRunningFailuresAllowed};

 protected:
  void Build(QWidget* window) override;
  void OnDestroy() override;
  QWidget* MakeWindow(QWidget* parent) override;

 private:
  class TimerTarget;
  void WMIWorkerThread();
  // The class method Start of the suite configuration; on any thread.
  HRESULT CallStart() const;
  void LoadPauseButton(bool paused);
  void TimerStart(int id, int period);
  bool TimerKill(int id);
  bool Visible() const;

  PageSet* m_pages = nullptr;
  QString m_RunningItems;
  int m_nActiveSign = 0;
  int m_nActiveSignStep = 0;
  int m_nShownSign = 0;
  CTestInfo* m_pCurrentTestInfo = nullptr;
  std::int64_t m_ElapsedSeconds = 0;
  std::int64_t m_LastSampleTime = 0;
  std::int64_t m_PauseTime = 0;
  bool m_bTimersActive = false;
  bool m_bPaused = false;
  bool m_bKeepAwake = false;
  bool m_bStartFailed = false;
  int m_nIsRunningFailures = 0;
  std::thread m_pWorkerThread;
  // The worker's sleep, cut short when the page stops it.
  std::mutex m_wakeLock;
  std::condition_variable m_wake;
  bool m_bStopWorker = false;
  bool m_bPollNow = false;
  std::atomic<int> m_nPolls{0};
  std::atomic<int> m_nLastPassMs{0};

  CTestInfoList m_TestInfoList;
  // The rows that a CKWO_TestInfo instance has shown; under the list lock.
  std::set<const CTestInfo*> m_rowsWithTestInfo;
  std::atomic<bool> m_bTestInfoSeen{false};
  std::atomic<bool> m_bPolling{false};
  std::atomic<bool> m_bRunning{false};
  // The user asked the suite to stop: IsRunning is asked even before the first test showed.
  std::atomic<bool> m_bStopRequested{false};
  // The rows (ListIndex) that had not ended when the user cancelled; under the list lock.
  std::vector<int> m_rowsCancelled;

  std::unique_ptr<TimerTarget> m_timers;
  gui::controls::CCProgressListCtrl* m_listTests = nullptr;
  QProgressBar* m_progress = nullptr;
  QLabel* m_picture = nullptr;
  gui::controls::CCColorStatic* m_values[5] = {};  // 622, 608, 611, 623, 621
  gui::controls::CCHoverButton* m_btnCancel = nullptr;
  gui::controls::CCHoverButton* m_btnPause = nullptr;
  gui::controls::CCHoverButton* m_btnSkip = nullptr;
};

}  // namespace ostrel
