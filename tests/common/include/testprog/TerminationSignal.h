// SIGTERM as a request to end the run: the signal handler only writes one byte into a pipe,
// and the program's callback runs on the Qt thread, where it can end the run as a stop command
// does (workers told, temporary files removed, records ended) instead of dying in mid-block.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace testprog {

class TerminationSignal {
 public:
  // Installs the handler; one object at a time. The previous handler comes back when it goes.
  explicit TerminationSignal(std::function<void()> on_signal);
  ~TerminationSignal();
  TerminationSignal(const TerminationSignal&) = delete;
  TerminationSignal& operator=(const TerminationSignal&) = delete;

  bool Installed() const { return m_bInstalled; }

 private:
  std::function<void()> m_OnSignal;
  std::unique_ptr<QSocketNotifier> m_pNotifier;
  bool m_bInstalled = false;
};

}  // namespace testprog
