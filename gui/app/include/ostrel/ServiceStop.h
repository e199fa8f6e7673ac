// The end of the program's work with the test handler service: when the main window closes,
// the service is sent the stop control, whether or not this program used it. The one case it
// is left alone: a suite that another client started is running, and stopping the service
// would end that client's tests under it.
#pragma once

#include <functional>

namespace ostrel {

class ServiceStop {
 public:
  // Whether a suite runs now ("IsRunning" of CKWO_TestSuiteConfig); false when it cannot be asked.
  using SuiteQuery = std::function<bool()>;

  ServiceStop();
  explicit ServiceStop(SuiteQuery suite_running) : m_suiteRunning(std::move(suite_running)) {}

  // Sends the stop control to "Runwarden" and does not wait. `own_suite_running`: this
  // program's run page was polling a suite when the window closed (its cancel has just asked
  // the suite to stop). True when the stop control was sent.
  bool OnClose(bool own_suite_running) const;

  // Whether "Runwarden" runs now (start pending or running); false when it cannot be asked.
  static bool ServiceRunning();
  // The suite runner's answer through root\QEVV1.
  static bool SuiteRunningInWmi();

 private:
  SuiteQuery m_suiteRunning;
};

ServiceStop& RunwardenStop();

}  // namespace ostrel
