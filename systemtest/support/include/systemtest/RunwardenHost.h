// The test handler service's module in-process, as the service's start leaves it, for the system
// tests that run a test program under it: the test takes the part of the service's poll timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/types.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/ServiceLoop.h"

namespace systemtest {

// The instance counters of the single-test records back at 0, as after a cleanup; false when
// the registry could not be written.
bool ResetInstanceCounters();

class RunwardenHost {
 public:
  // The service's file is <install>/Bin/Runwarden; the programs come from <install>/Tests.
  explicit RunwardenHost(const std::filesystem::path& install);
  // Shuts the module down; a program still running goes first.
  ~RunwardenHost();
  RunwardenHost(const RunwardenHost&) = delete;
  RunwardenHost& operator=(const RunwardenHost&) = delete;

  bool ready() const { return module_ != nullptr; }
  CRunwardenModule& module() { return *module_; }

  // Starts the test program `name` now (mode 0) and finds its process; the client id.
  DWORD Start(const std::wstring& name, const std::wstring& cmd_line);
  platform::Process& program() { return program_; }

  // Polls the programs as the service's timer does until `done` holds; false at the bound.
  bool PollUntil(const std::function<bool()>& done, int milliseconds);
  // The managed tests; -1 when the module cannot tell.
  int TestCount();

 private:
  std::filesystem::path install_;
  runwarden::ServiceLoop loop_;
  std::unique_ptr<CRunwardenModule> module_;
  platform::Process program_;
};

}  // namespace systemtest
