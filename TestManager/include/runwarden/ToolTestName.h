// The name under which a test program's single tests go, as the installation's tool information
// gives it: the service names its own records of a run that way, so that its clients find them
// beside the program's.
#pragma once

#include <filesystem>
#include <string>

namespace runwarden {

// The TestName of the tool whose program (its Exe, or its Toolname when it has none) is
// `program`, from "Config/ToolInfo.xml" beside the Tests folder; the program's name when the
// file or the tool is not there.
std::string TestNameOfProgram(const std::filesystem::path& tests_folder, const std::string& program);

}  // namespace runwarden
