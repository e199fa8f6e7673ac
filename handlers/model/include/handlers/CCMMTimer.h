// A periodic multimedia timer of the platform layer: its callback runs on the timer's own
// thread. Stopping it from another thread waits for a tick in progress, so a timer must never
// be stopped or destroyed while holding a lock that its callback takes.
#pragma once

#include "platform/mmtimer.h"
#include "platform/types.h"

class CCMMTimer {
 public:
  // Asks for the resolution for the timer's lifetime.
  CCMMTimer(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR data, UINT event_type);
  // Stops the timer and gives the resolution back.
  ~CCMMTimer();
  CCMMTimer(const CCMMTimer&) = delete;
  CCMMTimer& operator=(const CCMMTimer&) = delete;

  // True when the timer runs.
  bool Start();
  void Stop();

  UINT GetTimerId() const { return m_uTimerId; }

 private:
  UINT m_uDelay;
  UINT m_uResolution;
  LPTIMECALLBACK m_pCallback;
  DWORD_PTR m_dwData;
  UINT m_uEventType;
  UINT m_uTimerId = 0;
  bool m_bPeriodBegun = false;
};
