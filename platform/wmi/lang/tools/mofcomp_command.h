// The `mofcomp` command: compiles a MOF file into WMI and says what it stored, or where and why
// the compile failed.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "platform/wmi/lang/mof.h"

namespace platform::wmi::lang {

// `args` without the program name:
//   mofcomp [-check] [-N:namespace] [-autorecover] [-class:createonly|updateonly|safeupdate|
//           forceupdate] [-instance:createonly|updateonly] FILE
// Options are case-free. Stores through `target` (unused with -check). Returns 0 on success,
// 1 for a failed compile or a usage error, with the reason on `err`.
int RunMofcomp(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
               MofTarget& target);

}  // namespace platform::wmi::lang
