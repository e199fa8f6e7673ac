/*
 * Works out how long the memory test should run on this machine, so that bounds fit slow and fast
 * hosts alike. One pass over a hundredth of the usable memory is timed, MemoryTestSeconds turns it
 * into a duration once per process, and AfterTheMemoryTest stretches a wait by it.
 */
#include "systemtest/MemoryPass.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>

#include "dravik/CMemTestEngine.h"
#include "dravik/WindowMemory.h"
#include "platform/affinity.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace systemtest {

double SecondsForOneHouseNumberPass() {
  using Clock = std::chrono::steady_clock;
  std::optional<ULONGLONG> usable = dravik::UsablePhysicalMemory();
  const DWORD page = static_cast<DWORD>(platform::memory::PageSize());
  // One percent in whole pages: 16 GiB with 4 KiB pages gives 41943. Unknown memory gives 0, which
  // skips the pass.
  const ULONG_PTR pages = static_cast<ULONG_PTR>(usable.value_or(0) / 100 / page);
  const ULONG_PTR window_pages = dravik::kWindowBytes / page;
  const DWORD_PTR affinity = platform::ProcessAffinity();
  // Keeps only the lowest set bit, so the thread stays on one processor: 1100 becomes 0100.
  DWORD_PTR previous = SetThreadAffinityMask(GetCurrentThread(), affinity & (~affinity + 1));
  const Clock::time_point begin = Clock::now();
  {
    dravik::CPhysicalPageList list;
    void* window =
        VirtualAlloc(nullptr, dravik::kWindowBytes, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE);
    if (pages != 0 && window != nullptr && list.Reserve(pages) && list.Allocate()) {
      // The last window may be shorter than the others, hence the minimum.
      for (ULONG_PTR offset = 0; offset < list.Count(); offset += window_pages) {
        const ULONG_PTR count = std::min(window_pages, list.Count() - offset);
        auto* frames = const_cast<ULONG_PTR*>(list.Frames() + offset);
        MapUserPhysicalPages(window, count, frames);
        dravik::WindowMemory memory(window, count * page);
        memory.FillSequence32();
        dravik::Mismatch found;
        memory.FindSequence32(&found);
        MapUserPhysicalPages(window, count, nullptr);
      }
    }
    if (window != nullptr)
      VirtualFree(window, 0, MEM_RELEASE);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  if (previous != 0)
    SetThreadAffinityMask(GetCurrentThread(), previous);
  return seconds;
}

int MemoryTestSeconds() {
  static const int seconds = [] {
    const double pass = SecondsForOneHouseNumberPass();
    // A pass of 1.3 s gives 7.2, so 8 s; 0.5 s gives 4, raised to 5.
    const int duration = std::max(5, static_cast<int>(std::ceil(2 + 4 * pass)));
    std::printf("one allocation and house number pass: %.2f s; memory test time %d s\n", pass,
                duration);
    return duration;
  }();
  return seconds;
}

int AfterTheMemoryTest(int ms) {
  // Adds twice the test time in milliseconds: 5 s adds 10000.
  return ms + 2000 * MemoryTestSeconds();
}

}  // namespace systemtest
