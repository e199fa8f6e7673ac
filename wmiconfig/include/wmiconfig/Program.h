// The WMI configuration utility's frame: instance limits, tracing, one job and its exit code.
#pragma once

#include <string>

#include "wmiconfig/WbemUtil.h"

namespace qantel {

// The process's exit code.
int QantelMain(int argc, char** argv);

// Runs the action of a parsed command line; its exit code.
int DoTheJob(WbemUtil& util);

// The worker of the temporary service: parses the service's start arguments and runs their
// job; its exit code.
int TempServiceProc(int argc, char** argv);

// The usage text: a header from the program's version record and the option list.
void GetUsageText(std::string& text);

}  // namespace qantel
