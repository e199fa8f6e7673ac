// What tests with a real wmid share: the schema compiled into it, the instances of a class as
// text rows, and the daemon's end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/types.h"
#include "platform/wmi.h"

namespace platform::testing {

// One instance as text values by property name; a property without a value reads "".
using InstanceRow = std::map<std::string, std::string, platform::wmi::NameLess>;

// Compiles a MOF file into the machine's repository (this thread in COM); the result of the
// compiler.
HRESULT CompileMof(const std::string& mof_path);

// The instances of `class_name` in `name_space`; empty (and a test failure) when it cannot be
// read.
std::vector<InstanceRow> InstanceRows(const char* name_space, const char* class_name);

// Whether the process has ended (a zombie has).
bool ProcessGone(pid_t pid);

// The live processes that serve the machine root `root` (found by the root in their
// environment), this one left out.
std::vector<pid_t> ProcessesOfMachine(const std::filesystem::path& root);

// Ends the machine's wmid, bounded, after the caller has dropped its connections.
void StopWmid();

// Ends every process that serves the machine root `root` (a wmid, provider hosts, programs a
// test started and lost sight of): SIGTERM, then SIGKILL for those still there after
// `grace_ms`, again for any that a dying client started meanwhile. Bounded; true when none is
// left.
bool EndProcessesOfMachine(const std::filesystem::path& root, int grace_ms = 10000);

}  // namespace platform::testing
