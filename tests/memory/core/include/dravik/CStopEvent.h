// The program-wide stop event of the memory test: manual-reset, set once at the end of the test
// and polled by every loop of the workers and their starter. Its handle can join the waits of
// other threads (the pipe clients' pause waits) through WaitForMultipleObjects.
#pragma once

#include "platform/types.h"

namespace dravik {

class CStopEvent {
 public:
  CStopEvent();
  ~CStopEvent();
  CStopEvent(const CStopEvent&) = delete;
  CStopEvent& operator=(const CStopEvent&) = delete;

  void Set();
  // Polls with a zero time-out.
  bool IsSet() const;
  // True when the event was set within `milliseconds`.
  bool Wait(DWORD milliseconds) const;
  HANDLE handle() const { return m_hEvent; }

 private:
  HANDLE m_hEvent = nullptr;
};

}  // namespace dravik
