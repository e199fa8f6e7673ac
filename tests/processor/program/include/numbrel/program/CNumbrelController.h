// The logic of the processor stress test's main dialog, apart from its widgets: the dialog
// start (the configuration, one worker per selected processor with its group box), the two
// timers with the pause accounting, and the end routine that every end trigger starts and that
// runs once. The dialog (CNumbrelDlg) forwards its messages here and shows what this asks.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "numbrel/CRezeZiroThread.h"
#include "numbrel/program/Options.h"
#include "numbrel/program/Program.h"
#include "testprog/Clock.h"

namespace numbrel::program {

inline constexpr UINT kStatusTimerId = 1;
inline constexpr UINT kEndTimerId = 2;
inline constexpr ULONGLONG kStatusTimerMs = 1000;
inline constexpr int IDOK = 1;
inline constexpr int kFirstGroupBoxId = 1005;
inline constexpr int kAnimationFrames = 6;

// A worker's group box as the dialog shows it.
struct WorkerView {
  enum class Icon { kAnimation, kError } icon = Icon::kAnimation;
  int frame = 0;     // of the animation
  std::string text;  // "", "ERROR !!" or "READY !!"
};

// A group box's rectangle in dialog client coordinates.
struct BoxRect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
};
BoxRect GroupBoxRect(int index);

// What the controller asks of the dialog's widgets. All calls come on the dialog's thread except
// the posts, which come from any thread and reach the dialog as posted events.
class IDialogView {
 public:
  virtual ~IDialogView() = default;
  virtual void SetTitle(const std::string& title) = 0;
  // False when the box cannot be made.
  virtual bool CreateGroupBox(int id, const BoxRect& rect, const std::string& text) = 0;
  virtual void ShowWorker(int index, const WorkerView& view) = 0;
  // The End button below `rows` rows of boxes, the dialog fitted to `columns` columns.
  virtual void FitLayout(int rows, int columns) = 0;
  virtual void EndDialog(int result) = 0;
  virtual void PostClose() = 0;
  virtual void PostEndDialog(int result) = 0;
};

class CNumbrelController final : public testprog::ITimerSink {
 public:
  CNumbrelController(NumbrelProgram& program, IDialogView& view, testprog::ITimerHost& timers);
  // Runs the end routine when no trigger has (the dialog went another way) and waits for it.
  ~CNumbrelController() override;
  CNumbrelController(const CNumbrelController&) = delete;
  CNumbrelController& operator=(const CNumbrelController&) = delete;

  // WM_INITDIALOG.
  void OnInitDialog();
  // The exit code the program must end with, when the dialog start asked for one.
  std::optional<int> ExitCode() const { return m_ExitCode; }

  // WM_TIMER.
  void OnTimer(UINT id) override;
  // The End button: the end event, then the end routine.
  void OnOK();
  // WM_CLOSE: the end routine without an event.
  void OnClose();
  // The status server's quit request, on its client's thread.
  void OnStatusQuit();

  // Starts the end routine on its own thread, once; any thread.
  void StartEndRoutine();
  // Waits until the end routine has done its work.
  void WaitForEndRoutine();
  bool EndRoutineStarted() const { return m_bEndStarted.load(); }
  int EndRoutineRuns() const { return m_nEndRuns.load(); }

  const RunConfig& Config() const { return m_Config; }
  const std::vector<std::unique_ptr<numbrel::CRezeZiroThread>>& Workers() const {
    return m_Workers;
  }
  DWORD PausedSeconds() const { return m_dwPausedSeconds; }
  DWORD Progress() const { return m_dwProgress; }

 private:
  void ReadConfiguration();
  bool CreateWorkers();
  void NoWorkerEnd();
  void OnStatusTimer();
  void OnEndTimer();
  void ReportEndEvent();
  void EndRoutine();
  void StopWorkers();
  std::string Path(const char* file) const;

  NumbrelProgram& m_Program;
  IDialogView& m_View;
  testprog::ITimerHost& m_Timers;

  RunConfig m_Config;
  std::optional<int> m_ExitCode;
  std::vector<std::unique_ptr<numbrel::CRezeZiroThread>> m_Workers;
  std::vector<int> m_Frames;

  DWORD m_dwPausedSeconds = 0;
  DWORD m_dwTenSeconds = 0;
  DWORD m_dwSixtySeconds = 0;
  DWORD m_dwProgress = 0;
  bool m_bStopHandled = false;
  bool m_bTimersKilled = false;

  std::atomic<bool> m_bEndStarted{false};
  std::atomic<int> m_nEndRuns{0};
  std::mutex m_EndMutex;
  std::thread m_EndThread;
};

}  // namespace numbrel::program
