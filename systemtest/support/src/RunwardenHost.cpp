/*
 * Runs the service's module inside the test process, so that a started program is the test's own
 * child. The constructor builds and initialises the module, Start launches a program and looks up
 * its process, and PollUntil hands the clients' messages to the module. Check ready() first, as
 * the other calls use the module without testing it.
 */
#include "systemtest/RunwardenHost.h"

#include <unistd.h>

#include <optional>
#include <thread>

#include "platform/process_list.h"
#include "platform/registry.h"
#include "runwarden/CRunwardenServer.h"

namespace systemtest {

namespace fs = std::filesystem;

// The service polls every 5 s; the test polls faster.
constexpr auto kHostPollInterval = std::chrono::milliseconds(200);

// Stops at the first failure, so a false result may leave the first counter already reset.
bool ResetInstanceCounters() {
  platform::registry::Key machine, param;
  return platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine) ==
             ERROR_SUCCESS &&
         machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, param) ==
             ERROR_SUCCESS &&
         param.SetDword("CCKwo_SingleTestResultInstances", 0) == ERROR_SUCCESS &&
         param.SetDword("CCKwo_SingleTestErrorInstances", 0) == ERROR_SUCCESS;
}

RunwardenHost::RunwardenHost(const fs::path& install) : install_(install) {
  std::optional<fs::path> tests_folder = TestsFolderOf(install / "Bin" / "Runwarden");
  // Without a tests folder the module stays null and ready() is false.
  if (!tests_folder)
    return;
  CRunwardenModule::Environment environment;
  environment.pipe.tests_folder = *tests_folder;
  environment.pipe.connect_timeout_ms = 20000;
  module_ = std::make_unique<CRunwardenModule>(environment);
  module_->GlobalInit(loop_);
}

RunwardenHost::~RunwardenHost() {
  if (module_)
    module_->Shutdown();
  // A run the test left behind goes before the pipe it would still wait on.
  if (program_ && !program_.HasEnded()) {
    program_.Terminate(1);
    program_.Wait(10000);
  }
  module_.reset();
}

DWORD RunwardenHost::Start(const std::wstring& name, const std::wstring& cmd_line) {
  DWORD id = 0;
  // An id of 0 tells the caller that the start failed.
  if (module_->StartTest(name.c_str(), cmd_line.c_str(), 0, 0, 0, &id) != S_OK)
    return 0;
  std::error_code ec;
  // Links are resolved so that the path can equal the one listed for the process.
  const fs::path file = fs::canonical(install_ / "Tests" / fs::path(name), ec);
  for (const platform::ProcessEntry& entry : platform::ListProcesses()) {
    if (entry.parent == ::getpid() && fs::path(entry.path) == file) {
      std::optional<platform::Process> process = platform::Process::Open(entry.pid);
      if (process)
        program_ = *process;
    }
  }
  return id;
}

// Handles clients before each check, so even a bound of 0 polls once. With 500 ms the rounds fall
// at about 0, 200, 400 and 600, and the last one gives up.
bool RunwardenHost::PollUntil(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    module_->HandleClients();
    if (done())
      return true;
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(kHostPollInterval);
  }
}

int RunwardenHost::TestCount() {
  int count = -1;
  return module_->GetTestCount(&count) ? count : -1;
}

}  // namespace systemtest
