// The memory test's command line: the arguments converted as the program reads them (upper
// case, at most 20 of at most 255 bytes each) and the options table. The application reads only
// the test id from it; the dialog reads every option.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"
#include "testprog/Options.h"

namespace dravik::program {

// The conversion and the option readers every test program shares.
using testprog::CommandLineText;
using testprog::ConvertArguments;
using testprog::ConvertedArguments;
using testprog::kMaxArgumentBytes;
using testprog::kMaxArguments;

inline constexpr DWORD kDefaultTestId = 1024;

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

}  // namespace dravik::program
