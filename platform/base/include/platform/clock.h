// The monotonic millisecond clock of GetTickCount, and sleeping.
#pragma once

#include "platform/types.h"

// Milliseconds since boot (CLOCK_MONOTONIC); the 32-bit form wraps after 49.7 days.
DWORD GetTickCount();
ULONGLONG GetTickCount64();
void Sleep(DWORD milliseconds);
