// Time as a test program's dialog sees it: the local wall-clock time of its texts and logs, and
// the dialog timers by id (SetTimer/KillTimer) that drive it. Both are interfaces, so that a test
// can run a dialog on a clock it advances by hand (testprog/testing/ProgramTesting.h has one);
// QtTimerHost.h gives the real timers.
#pragma once

#include <string>

#include "platform/types.h"

namespace testprog {

// Local time, as the logs and the result file print it.
struct LocalTime {
  int day = 1;
  int month = 1;
  int year = 1970;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// "%02d.%02d.%04d" (day, month, year).
std::string DateText(const LocalTime& time);
// "%02d:%02d:%02d" (hour, minute, second).
std::string TimeText(const LocalTime& time);
// Date and time joined by one blank.
std::string StampText(const LocalTime& time);

class IWallClock {
 public:
  virtual ~IWallClock() = default;
  virtual LocalTime Now() = 0;
};

class SystemWallClock final : public IWallClock {
 public:
  LocalTime Now() override;
};

// Receives the timers' messages, on the dialog's thread.
class ITimerSink {
 public:
  virtual ~ITimerSink() = default;
  virtual void OnTimer(UINT id) = 0;
};

// Periodic timers by id, as SetTimer and KillTimer give them: setting an id that runs replaces
// its interval, and a timer fires again every interval until it is killed.
class ITimerHost {
 public:
  virtual ~ITimerHost() = default;
  // The sink of every timer message; null detaches it (no message is delivered then).
  virtual void Attach(ITimerSink* sink) = 0;
  // False when the timer cannot be set.
  virtual bool SetTimer(UINT id, ULONGLONG milliseconds) = 0;
  virtual void KillTimer(UINT id) = 0;
};

}  // namespace testprog
