// A test program's link to the test handler service Runwarden: the pipe client's pause and stop
// as the workers and the dialog's timer see them, and the end handshake. Programs run on the
// framework's pipe client (RunwardenLink); tests put a link they steer by hand in its place.
#pragma once

#include "platform/types.h"
#include "toolclient/CRunwardenClient.h"

namespace testprog {

class IHandlerLink {
 public:
  virtual ~IHandlerLink() = default;
  // Starts the pipe client with the test id (CRunwardenClient::StartThread).
  virtual void Start(DWORD test_id) = 0;
  // Tells the service that the program has ended and waits, bounded, until it has been told
  // (CRunwardenClient::WaitForEnd).
  virtual void WaitForEnd() = 0;
  // True while the service has the test paused.
  virtual bool IsPaused() = 0;
  // True once STOP has been received.
  virtual bool IsStopped() = 0;
  // Returns true at once when not paused, else waits until resumed (true), STOP arrives or the
  // manual-reset event `quit` is set (false). The program's end sets `quit`, so that a pause
  // never holds the end; a null `quit` waits for the service alone.
  virtual bool WaitWhilePaused(HANDLE quit) = 0;
};

class RunwardenLink final : public IHandlerLink {
 public:
  RunwardenLink() = default;

  void Start(DWORD test_id) override;
  void WaitForEnd() override;
  bool IsPaused() override;
  bool IsStopped() override;
  // The client's wait also ends on the framework's quit event (ToolProgram::Quit), which the
  // program sets together with its own quit event.
  bool WaitWhilePaused(HANDLE quit) override;

  CRunwardenClient& Client() { return m_Client; }

 private:
  CRunwardenClient m_Client;
};

}  // namespace testprog
