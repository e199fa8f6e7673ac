// GetTickCount and Sleep on CLOCK_MONOTONIC.
#include <time.h>

#include <cerrno>

#include "platform/clock.h"

ULONGLONG GetTickCount64() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<ULONGLONG>(ts.tv_sec) * 1000u + static_cast<ULONGLONG>(ts.tv_nsec) / 1000000u;
}

// Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(GetTickCount64()); }

void Sleep(DWORD milliseconds) {
  timespec ts{static_cast<time_t>(milliseconds / 1000),
              static_cast<long>((milliseconds % 1000) * 1000000L)};
  // An interrupted nanosleep stores the time left in `ts`, so the retry sleeps just the remainder.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
