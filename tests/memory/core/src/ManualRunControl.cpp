// Pause, resume and stop by hand, with the pause wait that also ends on the test's stop event.
#include "dravik/ManualRunControl.h"

#include "dravik/CStopEvent.h"
#include "platform/handle.h"
#include "platform/sync.h"

namespace dravik {

ManualRunControl::ManualRunControl()
    : m_hResume(CreateEventA(nullptr, TRUE, TRUE, nullptr)),
      m_hStop(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

ManualRunControl::~ManualRunControl() {
  CloseHandle(m_hResume);
  CloseHandle(m_hStop);
}

void ManualRunControl::Pause() {
  ResetEvent(m_hResume);
  m_bPaused = true;
}

void ManualRunControl::Resume() {
  m_bPaused = false;
  SetEvent(m_hResume);
}

void ManualRunControl::Stop() {
  m_bStopped = true;
  SetEvent(m_hStop);
}

bool ManualRunControl::WaitWhilePaused(const CStopEvent& stopEvent) {
  return WaitWhilePaused(stopEvent.handle());
}

bool ManualRunControl::WaitWhilePaused(HANDLE quit) {
  if (!m_bPaused)
    return true;
  ++m_nPauseWaits;
  const HANDLE events[] = {m_hResume, m_hStop, quit};
  const DWORD count = quit != nullptr ? 3 : 2;
  auto quit_set = [quit] {
    return quit != nullptr && WaitForSingleObject(quit, 0) == WAIT_OBJECT_0;
  };
  // Bounded steps, so that the flags are looked at again now and then.
  for (;;) {
    DWORD result = WaitForMultipleObjects(count, events, FALSE, 1000);
    if (result == WAIT_FAILED || result == WAIT_OBJECT_0 + 1 || result == WAIT_OBJECT_0 + 2 ||
        m_bStopped || quit_set())
      return false;
    if (!m_bPaused)
      return true;
  }
}

}  // namespace dravik
