// The thread execution state: a request to keep the machine (and its display) awake becomes a
// logind inhibitor lock on sleep and idle, held until the request ends. The lock is the
// process's: one request at a time, as the system's continuous state is. With
// WENDREL_POWER_RECORD set to a file, each change is appended to it as "inhibit\t<what>\t<who>\t
// <why>\t<mode>" or "release" instead of asking logind, so that tests see what would be held.
#pragma once

#include <cstdint>

using EXECUTION_STATE = std::uint32_t;

inline constexpr EXECUTION_STATE ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr EXECUTION_STATE ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr EXECUTION_STATE ES_USER_PRESENT = 0x00000004;
inline constexpr EXECUTION_STATE ES_AWAYMODE_REQUIRED = 0x00000040;
inline constexpr EXECUTION_STATE ES_CONTINUOUS = 0x80000000;

// ES_CONTINUOUS with the system or display flags takes the lock (unless held); ES_CONTINUOUS
// alone releases it; the flags without ES_CONTINUOUS ask for nothing lasting and change
// nothing. The previous state, or 0 when the lock could not be taken or released.
EXECUTION_STATE SetThreadExecutionState(EXECUTION_STATE esFlags);

namespace platform::power {

// Whether this process holds the lock now.
bool KeepAwakeHeld();

}  // namespace platform::power
