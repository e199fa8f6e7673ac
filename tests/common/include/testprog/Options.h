// The command line of a test program: the arguments converted as every test program reads them
// (upper case, at most 20 of at most 255 bytes each), the readers of its option patterns
// ("-ID=0X%08lX", "-NAME=%d", "-NAME=%ld") and the text the logs show of it. Each program keeps
// its own options table and builds it from these readers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/types.h"

namespace testprog {

inline constexpr std::size_t kMaxArguments = 20;  // the program path included
inline constexpr std::size_t kMaxArgumentBytes = 255;

struct ConvertedArguments {
  // The arguments converted before a failure (all of them without one), upper-cased.
  std::vector<std::string> arguments;
  // The argument that could not be converted: too long, or beyond the 20th.
  std::optional<std::string> failed;
};
ConvertedArguments ConvertArguments(const std::vector<std::string>& raw);

// "<prefix>%08lX": up to eight hexadecimal digits after `prefix` (what follows them is not
// looked at) go into `target`; false, and `target` unchanged, when the argument does not match.
bool ReadHexOption(const std::string& argument, std::string_view prefix, DWORD& target);

// "<prefix>%d" and "<prefix>%ld": an optional sign and decimal digits after `prefix`; a value
// beyond the 32-bit range is held at its end. None when the argument does not match.
std::optional<LONG> ReadDecimalOption(const std::string& argument, std::string_view prefix);

// "-ID=0X%08lX": the service's test id; true when the argument gave one.
bool ReadTestIdOption(const std::string& argument, DWORD& test_id);

// The arguments, each followed by one blank, cut to 259 characters: what the logs show.
std::string CommandLineText(const std::vector<std::string>& arguments);

}  // namespace testprog
