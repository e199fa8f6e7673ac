// The test handler link over the framework's pipe client.
#include "dravik/program/HandlerLink.h"

#include "dravik/CStopEvent.h"

namespace dravik::program {

void RunwardenLink::Start(DWORD test_id) {
  m_Client.StartThread(test_id);
}

void RunwardenLink::WaitForEnd() {
  m_Client.WaitForEnd();
}

// The client answers with a BOOL, so any nonzero value counts as true.
bool RunwardenLink::IsPaused() {
  return m_Client.IsPaused() != FALSE;
}

bool RunwardenLink::IsStopped() {
  return m_Client.IsStopped() != FALSE;
}

// A stop event that is already set gives false at once, without entering the client's wait.
bool RunwardenLink::WaitWhilePaused(const dravik::CStopEvent& stop_event) {
  if (stop_event.IsSet())
    return false;
  return m_Client.WaitWhilePaused() != 0;
}

}  // namespace dravik::program
