// Multimedia timers: a callback after a delay, once or periodically, on a timer thread. The
// ticks of one timer come in order and never overlap; stopping a timer from another thread waits
// for a tick in progress, stopping it from its own tick does not.
#pragma once

#include <chrono>
#include <functional>

#include "platform/types.h"

namespace platform::sync {

// Starts a timer: `tick(id)` runs `delay` from now and, when `periodic`, every `delay` after
// that (a late tick is not repeated to catch up). Returns the timer's id, 0 on failure. A
// one-shot timer is gone after its tick.
UINT StartTimer(std::chrono::milliseconds delay, bool periodic, std::function<void(UINT)> tick);

// Stops a timer: false for an id that is not running.
bool StopTimer(UINT id);

}  // namespace platform::sync

using MMRESULT = UINT;
using LPTIMECALLBACK = void (*)(UINT timerId, UINT message, DWORD_PTR user, DWORD_PTR reserved1,
                                DWORD_PTR reserved2);

inline constexpr MMRESULT MMSYSERR_NOERROR = 0;
inline constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
inline constexpr MMRESULT TIMERR_NOERROR = 0;
inline constexpr MMRESULT TIMERR_NOCANDO = 97;

inline constexpr UINT TIME_ONESHOT = 0x0000;
inline constexpr UINT TIME_PERIODIC = 0x0001;
inline constexpr UINT TIME_CALLBACK_FUNCTION = 0x0000;
inline constexpr UINT TIME_CALLBACK_EVENT_SET = 0x0010;
inline constexpr UINT TIME_CALLBACK_EVENT_PULSE = 0x0020;
inline constexpr UINT TIME_KILL_SYNCHRONOUS = 0x0100;

// Timer resolution requests are counted and otherwise have no effect: the timers are as precise
// as the system's. Periods from 1 to 1000000 ms; ending a period never begun gives TIMERR_NOCANDO.
MMRESULT timeBeginPeriod(UINT period);
MMRESULT timeEndPeriod(UINT period);

// `delay` 1 to 1000000 ms; `resolution` is accepted and not used. With TIME_CALLBACK_EVENT_SET
// or TIME_CALLBACK_EVENT_PULSE, `callback` is an event handle that is set or pulsed instead.
// Returns the timer id, 0 on failure.
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK callback, DWORD_PTR user,
                      UINT eventType);
// TIMERR_NOERROR, or MMSYSERR_INVALPARAM for an id that is not running.
MMRESULT timeKillEvent(UINT timerId);
// Milliseconds since boot, wrapping like GetTickCount.
DWORD timeGetTime();
