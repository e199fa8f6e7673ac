// The memory test's command line: the arguments converted as the program reads them (upper
// case, at most 20 of at most 255 bytes each) and the options table. The application reads only
// the test id from it; the dialog reads every option.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace dravik::program {

inline constexpr std::size_t kMaxArguments = 20;  // the program path included
inline constexpr std::size_t kMaxArgumentBytes = 255;
inline constexpr DWORD kDefaultTestId = 1024;

struct ConvertedArguments {
  // The arguments converted before a failure (all of them without one), upper-cased.
  std::vector<std::string> arguments;
  // The argument that could not be converted: too long, or beyond the 20th.
  std::optional<std::string> failed;
};
ConvertedArguments ConvertArguments(const std::vector<std::string>& raw);

struct DravikOptions {
  DWORD test_id = kDefaultTestId;   // "-ID=0X%08lX"
  bool started_by_handler = false;  // "-ID=" was found
  bool full = false;                // "-FULL"
  DWORD affinity = 0xFFFFFFFF;      // "-AFFINITY=0X%08lX"
  int thread_priority = 0;          // "-THREADPRIO=%d", "-PRIORITY=%d"
  DWORD duration = 0;               // "-DURATION=%ld", seconds; 0: not given
  DWORD subtest_mask = 0;           // "-SUBTESTS=0X%08lX"; 0: not given
  DWORD maximum_memory = 100;       // "-MAXMEM=%ld", per cent, 1 to 100
};

// The first pass: only "-ID=".
void ReadTestId(const std::vector<std::string>& arguments, DravikOptions& options);
// The second pass: every option. An argument that matches no pattern is ignored.
void ReadOptions(const std::vector<std::string>& arguments, DravikOptions& options);

// The arguments, each followed by one blank, cut to 259 characters: what the log shows.
std::string CommandLineText(const std::vector<std::string>& arguments);

}  // namespace dravik::program
