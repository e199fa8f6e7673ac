// A test program run by the test handler service as an installation runs it: the service module
// in-process, the real program in a Tests folder beside the service's folder, a real wmid with
// the schema of root\QEVV1. The test stands in for the service's poll timer.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/ServiceLoop.h"

namespace systemtest {

// CKwo_SingleTest.State
inline constexpr int kRunning = 2;
inline constexpr int kPaused = 3;
inline constexpr int kStopped = 5;
inline constexpr int kFinished = 6;

// Bounds only: a run under the sanitizers on a busy machine is slow, never this slow.
inline constexpr int kStateBoundMs = 20000;
inline constexpr int kEndBoundMs = 30000;

std::string ReadText(const std::filesystem::path& path);
int Number(const platform::wmi::Value* value);
std::string Text(const platform::wmi::Value* value);

class ProgramUnderRunwarden : public platform::testing::MachineRootTest {
 protected:
  // `program_file` is copied into Tests under its own name; `mof_file` is the schema.
  ProgramUnderRunwarden(std::filesystem::path program_file, std::filesystem::path mof_file)
      : program_file_(std::move(program_file)), mof_file_(std::move(mof_file)) {}

  void SetUp() override;
  void TearDown() override;

  std::filesystem::path install() const { return machine_root() / "install"; }
  std::filesystem::path program() const { return install() / "Tests" / program_file_.filename(); }
  std::filesystem::path logfiles() const { return install() / "Logfiles"; }

  // Starts the program now (mode 0) with the command line and finds its process; the client id.
  DWORD StartProgram(const std::wstring& cmd_line);
  // Polls the programs as the service's timer does until `done` holds; false at the bound.
  bool PollUntil(const std::function<bool()>& done, int milliseconds);
  static bool Eventually(const std::function<bool()>& done, int milliseconds);
  int TestCount();
  // The program's record in WMI, or nothing while it has none.
  std::optional<platform::wmi::Object> SingleTest(DWORD id);
  int State(DWORD id);
  // The results associated with the program's record (empty when the query fails).
  std::vector<platform::wmi::Object> Results(DWORD id);
  std::optional<DWORD> StoredClientState(DWORD id);
  // The end of a run: gone from the list and from the process table.
  void ExpectProgramEnded();
  // Waits until the running program's record shows it running, then pauses, resumes and stops
  // it through the service, each step seen in the record and the client's state, until the
  // program has ended.
  void PauseResumeAndStop(DWORD id);

  std::unique_ptr<platform::wmi::Session> session_;
  runwarden::ServiceLoop loop_;
  std::unique_ptr<CRunwardenModule> module_;
  platform::Process program_;

 private:
  std::filesystem::path program_file_;
  std::filesystem::path mof_file_;
  bool com_entered_ = false;
};

}  // namespace systemtest
