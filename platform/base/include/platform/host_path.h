// Paths as the system's code writes them, with '\' between folders, turned into host paths.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// The text as it is when a file of that name exists (a '\' may be part of a Linux file name),
// else with every '\' taken for '/'.
std::filesystem::path HostPath(std::string_view path);

}  // namespace platform
