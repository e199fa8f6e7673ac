// The update launcher: starts the updater beside the program to ask whether a newer version
// exists, or to start the complete download. The wait for the updater keeps the user interface
// running, is bounded, and ends at once when the program is closing.
#pragma once

#include <QString>

#include <functional>

#include "platform/types.h"

namespace ostrel {

class COnlineUpdate {
 public:
  static constexpr DWORD kDefaultWaitBoundMs = 120000;

  // 0 newer version available, 1 current, 2 error.
  int IsUpToDate();
  bool EntireDownload();

  // Starts module folder/par_CmdLine with the arguments par_OnlyArgs. With bWait, waits for its
  // end (at most the bound; an updater that takes longer is ended) and gives its exit code.
  bool Run(const QString& par_CmdLine, const QString& par_OnlyArgs, DWORD* pnExitCode, bool bWait);

  void SetWaitBound(DWORD milliseconds) { m_waitBoundMs = milliseconds; }
  // Asked while waiting: true ends the wait at once (the program is closing).
  void SetStopCondition(std::function<bool()> stop) { m_stop = std::move(stop); }

 private:
  DWORD m_waitBoundMs = kDefaultWaitBoundMs;
  std::function<bool()> m_stop;
};

}  // namespace ostrel
