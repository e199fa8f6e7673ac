// The start of the timed test programs: "-id=0xNNNN" their id, "-SECONDS=N" their test time (1 to
// 600 seconds), "-LINGER=N" the seconds they take to end once the service has heard of their end
// (0 to 60, none unless given), their own file name their test name.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/com/runtime.h"
#include "platform/types.h"
#include "toolclient/ToolProgram.h"

namespace systemtest {

struct TimedArguments {
  DWORD id = 0;
  long seconds = 0;
  long linger_seconds = 0;
};

// None when the test time is missing or out of its range.
inline std::optional<TimedArguments> ReadTimedArguments(int argc, char** argv) {
  constexpr long kMaxSeconds = 600;
  constexpr long kMaxLingerSeconds = 60;
  TimedArguments arguments;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, 6) == "-id=0x")
      arguments.id =
          static_cast<DWORD>(std::strtoul(std::string(arg.substr(6)).c_str(), nullptr, 16));
    else if (arg.substr(0, 9) == "-SECONDS=")
      arguments.seconds = std::strtol(std::string(arg.substr(9)).c_str(), nullptr, 10);
    else if (arg.substr(0, 8) == "-LINGER=")
      arguments.linger_seconds = std::strtol(std::string(arg.substr(8)).c_str(), nullptr, 10);
  }
  if (arguments.seconds < 1 || arguments.seconds > kMaxSeconds)
    return std::nullopt;
  if (arguments.linger_seconds < 0 || arguments.linger_seconds > kMaxLingerSeconds)
    return std::nullopt;
  return arguments;
}

// Reads the arguments, joins COM and names the test after the program's file. None, with the
// program's exit code in `exit_code` (160 for bad arguments, 1 without COM), when it cannot run.
inline std::optional<TimedArguments> BeginTimedProgram(int argc, char** argv, int* exit_code) {
  std::optional<TimedArguments> arguments = ReadTimedArguments(argc, argv);
  if (argc < 1 || !arguments) {
    *exit_code = 160;
    return std::nullopt;
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    *exit_code = 1;
    return std::nullopt;
  }
  toolclient::ToolProgram::Instance().SetTestName(
      std::filesystem::path(argv[0]).filename().string().c_str());
  return arguments;
}

}  // namespace systemtest
