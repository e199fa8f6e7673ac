// The periodic timer of the serial suite run.
#include "handlers/CCMMTimer.h"

// Holds one multimedia timer event: construction requests the resolution, Start sets the event,
// Stop kills it, and destruction stops it before ending the resolution period, which is done only
// if beginning it succeeded.
CCMMTimer::CCMMTimer(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR data,
                     UINT event_type)
    : m_uDelay(delay),
      m_uResolution(resolution),
      m_pCallback(callback),
      m_dwData(data),
      m_uEventType(event_type) {
  m_bPeriodBegun = timeBeginPeriod(m_uResolution) == TIMERR_NOERROR;
}

CCMMTimer::~CCMMTimer() {
  Stop();
  if (m_bPeriodBegun)
    timeEndPeriod(m_uResolution);
}

bool CCMMTimer::Start() {
  // The id is held until Stop, even after a one-shot event has fired, so setting a new event needs
  // Stop first.
  if (m_uTimerId != 0)
    return true;
  m_uTimerId = timeSetEvent(m_uDelay, m_uResolution, m_pCallback, m_dwData, m_uEventType);
  return m_uTimerId != 0;
}

void CCMMTimer::Stop() {
  if (m_uTimerId != 0) {
    timeKillEvent(m_uTimerId);
    m_uTimerId = 0;
  }
}
