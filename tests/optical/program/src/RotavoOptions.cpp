#include "rotavo/program/RotavoOptions.h"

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
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    unsigned long value = 0;
    if (std::sscanf(arguments[i].c_str(), "-ID=0X%08lX", &value) == 1)
      id = static_cast<DWORD>(value);
  }
  return id;
}

RotavoOptions ReadOptions(const std::vector<std::string>& arguments) {
  RotavoOptions options;
  options.test_id = ReadTestId(arguments);
  options.automatic = arguments.size() >= 2;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const char* a = arguments[i].c_str();
    unsigned long hex = 0;
    int number = 0;
    char letters[11] = {};
    if (std::sscanf(a, "-SUBTESTS=0X%08lX", &hex) == 1) {
      std::vector<bool> selection(3, false);
      if (hex == 1 || hex == 3)
        selection[0] = true;
      if (hex == 2 || hex == 3)
        selection[1] = true;
      options.subtests = selection;
    } else if (std::sscanf(a, "-DURATION=%d", &number) == 1) {
      options.duration = static_cast<DWORD>(number);
    } else if (std::sscanf(a, "-PRIORITY=%d", &number) == 1) {
      options.priority = number;
    } else if (std::sscanf(a, "-EXCLUDE=%10s", letters) == 1) {
      options.exclude = letters;
    } else if (std::sscanf(a, "-CYCLES=%d", &number) == 1) {
      options.cycles = number;
    } else if (std::sscanf(a, "-EJECT=%d", &number) == 1) {
      options.eject = number != 0;
    }
  }
  return options;
}

}  // namespace rotavo::program
