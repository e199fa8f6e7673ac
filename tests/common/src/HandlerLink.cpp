// The test handler link over the framework's pipe client.
#include "testprog/HandlerLink.h"

#include "platform/sync.h"

namespace testprog {

// Passes each call on to the pipe client and turns its numeric answers into bool.
void RunwardenLink::Start(DWORD test_id) {
  m_Client.StartThread(test_id);
}

void RunwardenLink::WaitForEnd() {
  m_Client.WaitForEnd();
}

bool RunwardenLink::IsPaused() {
  return m_Client.IsPaused() != FALSE;
}

bool RunwardenLink::IsStopped() {
  return m_Client.IsStopped() != FALSE;
}

bool RunwardenLink::WaitWhilePaused(HANDLE quit) {
  // A zero timeout only polls the handle, so a quit already signalled returns false without
  // waiting.
  if (quit != nullptr && WaitForSingleObject(quit, 0) == WAIT_OBJECT_0)
    return false;
  return m_Client.WaitWhilePaused() != 0;
}

}  // namespace testprog
