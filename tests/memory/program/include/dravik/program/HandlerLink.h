// The memory test's link to the test handler service: the pipe client's pause and stop as the
// workers and the dialog's timer see them, and the end handshake. The program runs on the
// framework's pipe client (RunwardenLink); tests may steer a run by hand instead.
#pragma once

#include "dravik/MemTestServices.h"
#include "toolclient/CRunwardenClient.h"

namespace dravik::program {

class IHandlerLink : public dravik::IRunControl {
 public:
  // Starts the pipe client with the test id (CRunwardenClient::StartThread).
  virtual void Start(DWORD test_id) = 0;
  // Tells the service that the program has ended and waits, bounded, until it has been told
  // (CRunwardenClient::WaitForEnd).
  virtual void WaitForEnd() = 0;
};

class RunwardenLink final : public IHandlerLink {
 public:
  RunwardenLink() = default;

  void Start(DWORD test_id) override;
  void WaitForEnd() override;
  bool IsPaused() override;
  bool IsStopped() override;
  // The client's wait also ends on the program's quit event, which the program sets together
  // with the stop event (DravikProgram::SetStopEvent); a pause therefore never holds the end.
  bool WaitWhilePaused(const dravik::CStopEvent& stop_event) override;

  CRunwardenClient& Client() { return m_Client; }

 private:
  CRunwardenClient m_Client;
};

}  // namespace dravik::program
