/*
 * Turns the command line into the options of a run. The arguments are first cut to fixed limits
 * and put in capitals, since the option names are compared in capitals only. Reading then skips a
 * leading program name, takes the test id in a pass of its own and the other options in a second
 * one. A duration or cycle count that is out of range is noted as a problem and leaves its option
 * unset.
 */
#include "rotavo/program/RotavoOptions.h"

#include "rotavo/program/RotavoSettings.h"
#include "testprog/Options.h"

#include <cctype>
#include <cstdio>

namespace rotavo::program {

std::vector<std::string> ConvertArguments(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < raw.size() && i < kMaxArguments; ++i) {
    std::string argument = raw[i].substr(0, kMaxArgumentChars);
    // The step through unsigned char is needed because toupper is undefined for negative values,
    // which a plain char above 127 may have.
    for (char& c : argument)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    out.push_back(std::move(argument));
  }
  return out;
}

std::size_t FirstOption(const std::vector<std::string>& arguments) {
  // An empty list gives 1, which is past its end, so the loops that start here do not run.
  return !arguments.empty() && !arguments[0].empty() && arguments[0][0] == '-' ? 0 : 1;
}

DWORD ReadTestId(const std::vector<std::string>& arguments) {
  DWORD id = kDefaultTestId;
  for (std::size_t i = FirstOption(arguments); i < arguments.size(); ++i)
    testprog::ReadTestIdOption(arguments[i], id);
  return id;
}

RotavoOptions ReadOptions(const std::vector<std::string>& arguments) {
  RotavoOptions options;
  options.test_id = ReadTestId(arguments);
  const std::size_t first = FirstOption(arguments);
  // One argument after the program name is enough for automatic mode, even one that no branch
  // below knows.
  options.automatic = arguments.size() > first;
  for (std::size_t i = first; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    DWORD hex = 0;
    // Ten characters, the limit in the scan format below, and the terminator. The scan also stops
    // at a blank, and "-EXCLUDE=" with nothing after it does not match.
    char letters[11] = {};
    if (testprog::ReadHexOption(a, "-SUBTESTS=0X", hex)) {
      // 1 gives the first subtest, 2 the second and 3 both. Another value, such as 4, gives a
      // selection with nothing in it, which is still stored and so differs from no option at all.
      std::vector<bool> selection(3, false);
      if (hex == 1 || hex == 3)
        selection[0] = true;
      if (hex == 2 || hex == 3)
        selection[1] = true;
      options.subtests = selection;
    } else if (a.rfind("-DURATION=", 0) == 0) {
      // A duration that cannot be taken is reported; it never becomes "no limit".
      auto duration = testprog::ReadDecimalOption(a, "-DURATION=");
      if (duration && *duration >= 0 && *duration <= kMaxTestTime)
        options.duration = static_cast<DWORD>(*duration);
      else
        options.problems.push_back(a + ": not a number of seconds from 0 to 1000000000");
    } else if (auto priority = testprog::ReadDecimalOption(a, "-PRIORITY=")) {
      options.priority = static_cast<int>(*priority);
    } else if (std::sscanf(a.c_str(), "-EXCLUDE=%10s", letters) == 1) {
      options.exclude = letters;
    } else if (a.rfind("-CYCLES=", 0) == 0) {
      // -1 (no cycle limit) or a cycle limit of 1 and more; 0 would never be reached.
      auto cycles = testprog::ReadDecimalOption(a, "-CYCLES=");
      if (cycles && (*cycles == -1 || *cycles >= 1))
        options.cycles = *cycles;
      else
        options.problems.push_back(a + ": not -1 or a cycle limit of 1 or more");
    } else if (auto eject = testprog::ReadDecimalOption(a, "-EJECT=")) {
      options.eject = *eject != 0;
    }
  }
  return options;
}

}  // namespace rotavo::program
