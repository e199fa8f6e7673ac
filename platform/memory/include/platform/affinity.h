// Processor binding and thread priorities for the test programs' workers: a thread is bound to
// processors with sched_setaffinity, and its priority is a nice value relative to the nice value
// the process had when it first asked.
#pragma once

#include "platform/error.h"
#include "platform/types.h"

namespace platform {

// Processors as bit masks, bit N for processor N (the first 64 processors).
// The process's processors: those its main thread may run on, whatever a worker bound itself to.
DWORD_PTR ProcessAffinity();
// The calling thread's processors.
DWORD_PTR CurrentThreadAffinity();
// Binds the calling thread to the processors of `mask`; the previous mask goes to *previous.
DWORD BindCurrentThread(DWORD_PTR mask, DWORD_PTR* previous);

// For tests: the processors of `mask` act as if they had been taken offline. A binding to none
// but them fails as the kernel fails it (ERROR_INVALID_PARAMETER); one that also names others
// binds to those. 0 brings every processor back.
void SetProcessorsUnavailableForTesting(DWORD_PTR mask);

// The nice value that stands for a Windows thread priority (THREAD_PRIORITY_*), relative to the
// process's nice value `base`; kNoNice for a value that is no thread priority.
inline constexpr int kNoNice = -1000;
int NiceForPriority(int priority, int base);
// The thread priority whose nice value lies nearest to `nice` (ties go towards normal).
int PriorityForNice(int nice, int base);

}  // namespace platform

// ---- Windows-shaped entry points ----

inline constexpr int THREAD_PRIORITY_IDLE = -15;
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_ERROR_RETURN = 0x7FFFFFFF;

// The calling thread only (GetCurrentThread()); other handles give ERROR_INVALID_HANDLE.
// Returns the previous mask, or 0 with the last error set (ERROR_INVALID_PARAMETER for a mask
// without a processor the thread may use).
DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask);
// The calling process only: its processors and the machine's online processors.
BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask);

// THREAD_PRIORITY_IDLE (nice 19), LOWEST (+10), BELOW_NORMAL (+5), NORMAL (the process's nice),
// ABOVE_NORMAL (-5), HIGHEST (-10), TIME_CRITICAL (nice -20), clamped to the nice range. A nice
// value below the thread's present one needs CAP_SYS_NICE or a matching RLIMIT_NICE: without it
// FALSE with ERROR_PRIVILEGE_NOT_HELD; setting the present value always succeeds.
BOOL SetThreadPriority(HANDLE thread, int priority);
// THREAD_PRIORITY_ERROR_RETURN with the last error set on failure.
int GetThreadPriority(HANDLE thread);
