// The machine root: the folder that holds all machine state (registry, WMI repository, event logs,
// sockets, the Windows folder). WENDREL_MACHINE names it; a system install uses /var/lib/wendrel.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// WENDREL_MACHINE, else /var/lib/wendrel; in a test program (WENDREL_TESTING set) without
// WENDREL_MACHINE, a folder that cannot exist. For root, a machine root that MachineRootRefusal
// refuses is never used: MachineRoot gives a folder that cannot exist instead (so nothing of
// root's is read from or written into it), and says why on standard error once.
std::filesystem::path MachineRoot();

// The machine root as WENDREL_MACHINE (or the default) names it, whether it may be used or not.
std::filesystem::path ConfiguredMachineRoot();

// Why root must not use the configured machine root: it, or a folder above it, belongs to a user
// other than root or may be written by others, so that user could steer root through what they
// keep or swap in there. The text names the folder and its owner. Empty when root may use it
// (or it does not exist yet, and root will make it), and always for every other caller, whose
// reach is their own.
std::string MachineRootRefusal();

// A path below the machine root; the folder that holds it is created when missing. For root, a
// folder of the machine root that belongs to someone else (MachineFolderRefusal) is never used:
// the path lies in a folder that cannot exist instead, and the refusal is said on standard error
// once. The same holds for the sub-folders below.
std::filesystem::path MachinePath(std::string_view relative);

// The folder `relative` below the machine root, made when missing and refused as MachinePath
// refuses one.
std::filesystem::path MachineFolder(std::string_view relative);

// Sub-folders of the machine root, created on first use.
std::filesystem::path MachineRunDir();      // sockets and lock files
std::filesystem::path MachineWindowsDir();  // the "Windows folder" (GlobalMutex.ini, ...)

// True when the caller may change machine-wide state (HKLM, services): it runs as root, or the
// machine root belongs to the caller (a test's or a demo's own machine root).
bool CallerOwnsMachine();

}  // namespace platform
