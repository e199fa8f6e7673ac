// The `reg` console command: query, add, delete, export and import registry keys and values.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace platform::registry {

// Runs one command (`args` without the program name); returns the exit code, 0 on success and
// 1 on failure with one "ERROR: ..." line on `err`.
int RunRegCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace platform::registry
