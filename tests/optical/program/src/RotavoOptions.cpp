#include "rotavo/program/RotavoOptions.h"

#include "testprog/Options.h"

#include <cctype>
#include <cstdio>

namespace rotavo::program {

std::vector<std::string> ConvertArguments(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < raw.size() && i < kMaxArguments; ++i) {
    std::string argument = raw[i].substr(0, kMaxArgumentChars);
    for (char& c : argument)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(std::move(argument));
  }
  return out;
}

DWORD ReadTestId(const std::vector<std::string>& arguments) {
  DWORD id = kDefaultTestId;
  for (std::size_t i = 1; i < arguments.size(); ++i)
    testprog::ReadTestIdOption(arguments[i], id);
  return id;
}

RotavoOptions ReadOptions(const std::vector<std::string>& arguments) {
  RotavoOptions options;
  options.test_id = ReadTestId(arguments);
  options.automatic = arguments.size() >= 2;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    DWORD hex = 0;
    char letters[11] = {};
    if (testprog::ReadHexOption(a, "-SUBTESTS=0X", hex)) {
      std::vector<bool> selection(3, false);
      if (hex == 1 || hex == 3)
        selection[0] = true;
      if (hex == 2 || hex == 3)
        selection[1] = true;
      options.subtests = selection;
    } else if (auto duration = testprog::ReadDecimalOption(a, "-DURATION=")) {
      options.duration = static_cast<DWORD>(*duration);
    } else if (auto priority = testprog::ReadDecimalOption(a, "-PRIORITY=")) {
      options.priority = static_cast<int>(*priority);
    } else if (std::sscanf(a.c_str(), "-EXCLUDE=%10s", letters) == 1) {
      options.exclude = letters;
    } else if (auto cycles = testprog::ReadDecimalOption(a, "-CYCLES=")) {
      options.cycles = *cycles;
    } else if (auto eject = testprog::ReadDecimalOption(a, "-EJECT=")) {
      options.eject = *eject != 0;
    }
  }
  return options;
}

}  // namespace rotavo::program
