// The end of the program's work with the test handler service: when the main window closes,
// the service is sent the stop control, but only when this program ran a suite or started the
// service itself; tests that others started or scheduled keep running otherwise.
#pragma once

namespace ostrel {

class ServiceStop {
 public:
  void NoteSuiteStarted() { m_bRanSuite = true; }
  void NoteServiceStarted() { m_bStartedService = true; }
  bool RanSuite() const { return m_bRanSuite; }
  bool StartedService() const { return m_bStartedService; }

  // Sends the stop control to "Runwarden" when allowed; does not wait. True when it was sent.
  bool OnClose() const;

  // Whether "Runwarden" runs now (start pending or running); false when it cannot be asked.
  static bool ServiceRunning();

 private:
  bool m_bRanSuite = false;
  bool m_bStartedService = false;
};

ServiceStop& RunwardenStop();

}  // namespace ostrel
