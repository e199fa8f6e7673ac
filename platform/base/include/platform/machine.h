// The machine root: the folder that holds all machine state (registry, WMI repository, event logs,
// sockets, the Windows folder). WENDREL_MACHINE names it; a system install uses /var/lib/wendrel.
#pragma once

#include <filesystem>
#include <string_view>

namespace platform {

// WENDREL_MACHINE, else /var/lib/wendrel; in a test program (WENDREL_TESTING set) without
// WENDREL_MACHINE, a folder that cannot exist.
std::filesystem::path MachineRoot();

// A path below the machine root; the folder that holds it is created when missing.
std::filesystem::path MachinePath(std::string_view relative);

// Sub-folders of the machine root, created on first use.
std::filesystem::path MachineRunDir();      // sockets and lock files
std::filesystem::path MachineWindowsDir();  // the "Windows folder" (GlobalMutex.ini, ...)

// True when the caller may change machine-wide state (HKLM, services): it runs as root, or the
// machine root belongs to the caller (a test's or a demo's own machine root).
bool CallerOwnsMachine();

}  // namespace platform
