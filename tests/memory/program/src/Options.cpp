// Reading the memory test's options table.
#include "dravik/program/Options.h"

#include <algorithm>
#include <string_view>

namespace dravik::program {

namespace {

void ReadId(const std::string& argument, DravikOptions& options) {
  if (testprog::ReadTestIdOption(argument, options.test_id))
    options.started_by_handler = true;
}

}  // namespace

void ReadTestId(const std::vector<std::string>& arguments, DravikOptions& options) {
  for (const std::string& argument : arguments)
    ReadId(argument, options);
}

void ReadOptions(const std::vector<std::string>& arguments, DravikOptions& options) {
  using testprog::ReadDecimalOption;
  using testprog::ReadHexOption;
  for (const std::string& argument : arguments) {
    ReadId(argument, options);
    if (argument == "-FULL")
      options.full = true;
    ReadHexOption(argument, "-AFFINITY=0X", options.affinity);
    for (std::string_view prefix : {"-THREADPRIO=", "-PRIORITY="}) {
      if (std::optional<LONG> value = ReadDecimalOption(argument, prefix))
        options.thread_priority = *value;
    }
    // A negative time is no time: the settings file's test time stays.
    if (std::optional<LONG> value = ReadDecimalOption(argument, "-DURATION="))
      options.duration = *value > 0 ? static_cast<DWORD>(*value) : 0;
    ReadHexOption(argument, "-SUBTESTS=0X", options.subtest_mask);
    // More than all of the memory, or none of it, is no request the engine can follow.
    if (std::optional<LONG> value = ReadDecimalOption(argument, "-MAXMEM="))
      options.maximum_memory = static_cast<DWORD>(std::clamp<LONG>(*value, 1, 100));
  }
}

}  // namespace dravik::program
