// How long the memory test needs here and now to test a buffer of "-MAXMEM=1" once on the lowest
// processor, for the system tests whose memory test must test all of its memory (a run that
// tested part of it passes as well; only one that tested nothing warns).
#pragma once

namespace systemtest {

// Seconds to allocate the buffer and run house numbers over it once, window by window, on the
// lowest processor of the process: what the program's one worker does.
double SecondsForOneHouseNumberPass();

// A "-DURATION" for such a run in "-FULL" mode that leaves the worker four times that (the
// program keeps two seconds of its test time for its end); at least 5. Measured once per process.
int MemoryTestSeconds();

// A wait for a run of the memory test in such a suite: `ms` for everything else, and twice the
// memory test's time (its allocation, its test time and its end all grow with the load).
int AfterTheMemoryTest(int ms);

}  // namespace systemtest
