// The processor stress test's command line and settings: the options table, the [RezeZiro]
// section of "Crondel.ini", and the run they give (workers, periods, test time, how it ends).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "testprog/Settings.h"

namespace numbrel::program {

inline constexpr DWORD kDefaultClientId = 0x500;
inline constexpr int kMaxWorkers = 32;

struct NumbrelOptions {
  DWORD client_id = kDefaultClientId;  // "-ID=0X%08lX"
  bool started_by_handler = false;     // "-ID=" was found
  DWORD affinity = 0xFFFFFFFF;         // "-AFFINITY=0X%08lX"
  int priority = 0;                    // "-PRIORITY=%d"
  DWORD action = 0;                    // "-ACTION=%ld", ms
  DWORD pause = 0;                     // "-PAUSE=%ld", ms
  std::optional<DWORD> duration;       // "-DURATION=%ld", seconds
  // A "-DURATION=" whose value is no whole number of seconds from 0 to 2147483647: the run is
  // refused rather than given a test time the caller did not ask for.
  std::optional<std::string> bad_duration;
  bool any_argument = false;  // more than the program's name
};

// The first pass: only "-ID=".
void ReadClientId(const std::vector<std::string>& arguments, NumbrelOptions& options);
// Every option; an argument that matches no pattern is ignored, a test time that cannot be taken
// is kept in `bad_duration`.
void ReadOptions(const std::vector<std::string>& arguments, NumbrelOptions& options);

// [RezeZiro] and [ENV] of "Crondel.ini".
struct NumbrelSettings {
  bool enabled = false;  // "RezeZiro"
  int threads = 0;       // "NumOfThrds"; 0: one per processor
  int timer_control = 0;
  DWORD action_period = 3000;
  DWORD pause_period = 3000;
  testprog::EnvSettings env;
};
NumbrelSettings ReadNumbrelSettings(const std::string& ini_path);

// The run that the options and settings give.
struct RunConfig {
  int workers = 0;
  bool workers_capped = false;  // more than 32 were configured
  int configured_workers = 0;
  DWORD mask = 0;  // the processors the workers use
  int priority = 0;
  DWORD test_time = 0;
  std::optional<ULONGLONG> end_timer_ms;  // timer 2
  DWORD max_progress = 0;
  bool auto_end = false;
  bool exit_flag = false;
  DWORD action_ms = 0;
  DWORD period_ms = 0;  // action + pause
};

// `process_mask`: the processors of the process; `processors`: the machine's processor count.
// Any argument gives the command-line mode: the run comes from the options alone (test time 0
// when "-DURATION=" is absent), so that the settings' shared test time never becomes the run of
// a caller who named its own; without arguments the settings give it.
RunConfig MakeRunConfig(const NumbrelOptions& options, const NumbrelSettings& settings,
                        DWORD process_mask, int processors);

// The processor of each worker: the lowest set bit of `mask` at or above the search start,
// wrapping from bit 31 to bit 0; the next search starts one bit above it.
std::vector<DWORD> AssignProcessors(DWORD mask, int workers);

}  // namespace numbrel::program
