// The optical drive test's command line: the arguments as the program reads them (upper case,
// the first 20, at most 127 characters each) and its options table.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace rotavo::program {

inline constexpr DWORD kDefaultTestId = 0x900;
inline constexpr std::size_t kMaxArguments = 20;
inline constexpr std::size_t kMaxArgumentChars = 127;

std::vector<std::string> ConvertArguments(const std::vector<std::string>& raw);

struct RotavoOptions {
  DWORD test_id = kDefaultTestId;
  bool automatic = false;  // any argument besides the program name
  // -SUBTESTS: the selection of the test list (Read Performance, Read Compare, Butterfly).
  std::optional<std::vector<bool>> subtests;
  std::optional<DWORD> duration;
  std::optional<int> priority;
  std::optional<std::string> exclude;
  std::optional<LONG> cycles;
  std::optional<bool> eject;
  // Options whose value could not be taken, one text each.
  std::vector<std::string> problems;
};

// Where the options begin: the test handler starts the program with its options alone (the
// first argument is then an option, never the program's path); a start by hand has the path
// first.
std::size_t FirstOption(const std::vector<std::string>& arguments);

// -ID= alone, as the application reads it before the dialog opens.
DWORD ReadTestId(const std::vector<std::string>& arguments);
RotavoOptions ReadOptions(const std::vector<std::string>& arguments);

}  // namespace rotavo::program
