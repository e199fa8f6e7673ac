// The stop event over the platform's manual-reset event.
#include "dravik/CStopEvent.h"

#include "platform/handle.h"
#include "platform/sync.h"

namespace dravik {

// Wraps a manual-reset event that starts unset. Once Set is called it stays signalled, so all
// threads that poll IsSet or sleep in Wait see it, not just one.
CStopEvent::CStopEvent() : m_hEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}

CStopEvent::~CStopEvent() {
  if (m_hEvent != nullptr)
    CloseHandle(m_hEvent);
}

void CStopEvent::Set() {
  SetEvent(m_hEvent);
}

bool CStopEvent::IsSet() const {
  return WaitForSingleObject(m_hEvent, 0) == WAIT_OBJECT_0;
}

bool CStopEvent::Wait(DWORD milliseconds) const {
  return WaitForSingleObject(m_hEvent, milliseconds) == WAIT_OBJECT_0;
}

}  // namespace dravik
