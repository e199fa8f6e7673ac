// A run control steered by calls instead of the test handler's pipe: the program uses it when
// it runs without the handler (never paused), tests use it to pause, resume and stop workers.
#pragma once

#include <atomic>

#include "dravik/MemTestServices.h"

namespace dravik {

class ManualRunControl : public IRunControl {
 public:
  ManualRunControl();
  ~ManualRunControl() override;
  ManualRunControl(const ManualRunControl&) = delete;
  ManualRunControl& operator=(const ManualRunControl&) = delete;

  void Pause();
  void Resume();
  // STOP received: paused waits end and IsStopped answers true.
  void Stop();

  bool IsPaused() override { return m_bPaused.load(); }
  bool IsStopped() override { return m_bStopped.load(); }
  bool WaitWhilePaused(const CStopEvent& stopEvent) override;
  // The same wait on any manual-reset quit event; null waits for Resume or Stop alone.
  bool WaitWhilePaused(HANDLE quit);

  // How many waits have begun; tests see from it that workers reached their pause.
  int PauseWaits() const { return m_nPauseWaits.load(); }

 private:
  std::atomic<bool> m_bPaused{false};
  std::atomic<bool> m_bStopped{false};
  std::atomic<int> m_nPauseWaits{0};
  HANDLE m_hResume = nullptr;  // manual-reset, set while not paused
  HANDLE m_hStop = nullptr;    // manual-reset, set by Stop
};

}  // namespace dravik
