// The memory test's settings, fixed sizes, result and tool error codes, shared by the workers,
// the subtests and the dialog program that configures and shows a run.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>

#include "platform/types.h"

namespace dravik {

// Every worker sees its buffer through a window of this size.
inline constexpr DWORD kWindowBytes = 33554432;
// The dialog holds this many worker slots; further selected processors get no worker.
inline constexpr int kWorkerSlots = 25;
inline constexpr int kSubtestCount = 7;

// Subtests in the order they run, and the flag of the extended butterfly after them.
enum Subtest : int {
  kHouseNr = 0,
  kLineBounce = 1,
  kPattern = 2,
  kRandomPattern = 3,
  kRandomAddress = 4,
  kFsbStress = 5,
  kButterfly = 6,
  kExtButterfly = 7,
};
using SubtestFlags = std::array<bool, 8>;

// The "-SUBTESTS=" mask: bit N selects subtest N (0x01 to 0x40); the extended butterfly stays off.
SubtestFlags SubtestFlagsFromMask(DWORD mask);
// Whether subtest s (0 to 6) runs: the butterfly runs for either butterfly flag.
bool SubtestIsOn(const SubtestFlags& flags, int s);
// The number of the seven subtests that run.
int SubtestsOn(const SubtestFlags& flags);

// Subtest results.
inline constexpr int kPassed = 1;
inline constexpr int kNoFsbBuffer = -1;
inline constexpr int kCheckFailed = -2;
inline constexpr int kReadFailed = -3;
inline constexpr int kWriteFailed = -4;
inline constexpr int kWindowTooSmall = -5;

// Tool error codes.
inline constexpr DWORD kErrorThread = 0x50A;
inline constexpr DWORD kErrorResource = 0x50B;
inline constexpr DWORD kErrorNoProcessor = 0x600;
inline constexpr DWORD kErrorAllocation = 0x601;
inline constexpr DWORD kErrorLimit = 0x604;
inline constexpr DWORD kErrorWait = 0x608;
inline constexpr DWORD kErrorAffinity = 0x60A;
inline constexpr DWORD kErrorRead = 0x800;
inline constexpr DWORD kErrorWrite = 0x801;
inline constexpr DWORD kErrorCompare = 0x802;

// The warning of a run (or a worker) that tested nothing (no subtest ran over one window to its
// end): the code and severity of the warning for a run that cannot test (no processor selected),
// so that the suite shows the test as not testable instead of as passed.
inline constexpr DWORD kNothingTestedCode = kErrorNoProcessor;
inline constexpr DWORD kNothingTestedSeverity = 1;
inline constexpr const char* kNothingTestedWarning =
    "MemTest ended before any subtest was run - no memorytest done";

// Why the test ended (the dialog's end reason).
enum EndReason : DWORD {
  kEndCloseButton = 1,
  kEndTestTime = 2,
  kEndPipeQuit = 3,
  kEndTooManyErrors = 4,
  kEndMemoryTooLow = 5,
};

// States of a worker's single-test record.
enum RecordState : DWORD {
  kStateReady = 1,
  kStateRunning = 2,
  kStatePaused = 3,
  kStateStopped = 5,
  kStateFinished = 6,
};

// What the memory can give: the bytes that may be taken now. Null when it cannot be told.
using MemoryFigureSource = std::function<std::optional<ULONGLONG>()>;

// How a run is configured (the dialog's command line and settings file).
struct MemTestSettings {
  DWORD test_id = 1024;
  bool full = false;            // "-FULL"
  DWORD affinity = 0xFFFFFFFF;  // "-AFFINITY=", ANDed with the process's processors
  int thread_priority = 0;      // "-THREADPRIO=", "-PRIORITY="
  DWORD maximum_memory = 100;   // "-MAXMEM=", per cent; clamped to 1..100
  SubtestFlags subtests{};      // "-SUBTESTS=" or the settings file
  DWORD allowed_errors = 10;    // "AllowedErrors"
  DWORD progress_maximum = 0;   // test time / 10
  // Empty: the machine's memory with the control group's limit and a reserve kept free.
  MemoryFigureSource memory_figures;
};

// What the dialog shows of one worker once a second.
struct WorkerStatus {
  int index = 0;
  std::array<DWORD, kSubtestCount> pass_counters{};
  int completed_rotations = 0;
  DWORD processor_mask = 0;
  DWORD failed_passes = 0;
};

}  // namespace dravik
