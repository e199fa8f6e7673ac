// The network adapter test program: its options, usage text and exit codes, and the three ways
// of running the card tests (parallel, serial, quick check).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cablor/CardTest.h"
#include "platform/types.h"

namespace Helper {
class _ToolRunInitializer;
}

namespace CablorName {

inline constexpr const char* kToolName = "Cablor";

// Exit codes.
inline constexpr int kExitTooOld = -1;
inline constexpr int kExitNoCard = 160;
inline constexpr int kExitUsage = 160;
// One card thread or more that did not end in time after its stop; a multiple would not fit
// into the 8 bits of an exit status.
inline constexpr int kExitThreadHung = 128;

// How long a card thread may take to end after it was told to stop.
inline constexpr DWORD kStopWaitMs = 1500;

// The largest values the series options take: an echo request waits at most a minute, and so
// does the pause between two of them.
inline constexpr DWORD kMaxTimeoutMs = 60000;
inline constexpr DWORD kMaxDelayMs = 60000;
inline constexpr DWORD kMaxIgnoreLevel = 0x7FFFFFFF;

struct Settings {
  CardTestParameters card;
  DWORD subtest_mask = 0;
  WORD duration = 0;
  WORD stepping = 2;
  WORD test_id = 0xFFFF;
  bool parallel = false;
  bool ifipaddresses = false;
  bool ifgateways = false;
  bool wmi = true;
  bool usage = false;
  // The first numeric option whose value cannot be taken; the run ends with the usage error.
  std::string bad_option;
};

// Every argument, the program path included, normalised as the console tools read them.
Settings ReadCommandLine(int argc, char** argv);

// The usage text, line by line; the number of lines whose output failed.
int PrintUsage(FILE* out);

// The quick check without records: the number of failed series.
int QuickCheck(const Settings& settings, const std::vector<AdapterRecord>& cards, FILE* out);

// The timed tests: 0, or kExitThreadHung.
int RunParallel(const Settings& settings, LONG steps, const std::vector<AdapterRecord>& cards,
                Helper::_ToolRunInitializer& run);
int RunSerial(const Settings& settings, LONG steps, const std::vector<AdapterRecord>& cards,
              Helper::_ToolRunInitializer& run);

// The whole program; its exit code.
int RunCablor(int argc, char** argv);

}  // namespace CablorName
