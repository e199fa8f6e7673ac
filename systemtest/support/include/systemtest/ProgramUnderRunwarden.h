// A test program run by the test handler service as an installation runs it: the service module
// in-process, the real program in a Tests folder beside the service's folder with its settings
// file, a real wmid with the schema of root\QEVV1. The fixture starts the program through the
// module, finds its process, polls as the service's timer does and reads its single-test records.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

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

// The service polls every 5 s; the test stands in for its poll timer, faster.
inline constexpr auto kPollInterval = std::chrono::milliseconds(200);
// Bounds only, far beyond the few seconds a step takes: under the sanitizers on a busy machine
// a program's start alone can take half a minute.
inline constexpr int kConnectBoundMs = 120000;
inline constexpr int kStateBoundMs = 120000;
inline constexpr int kEndBoundMs = 150000;

std::string ReadText(const std::filesystem::path& path);
// The text's last line with its line end.
std::string LastLine(const std::string& text);
// Whether the process has ended (a zombie counts as ended).
bool Gone(pid_t pid);
int Number(const platform::wmi::Value* value);
std::string Text(const platform::wmi::Value* value);
// The lowest processor of the process, as an affinity mask.
DWORD LowestProcessor();

class ProgramUnderRunwarden : public platform::testing::MachineRootTest {
 protected:
  // `name`: the program's file name in Tests; `program_file`: the built program; `ini`: the
  // settings file copied beside it.
  ProgramUnderRunwarden(std::string name, std::filesystem::path program_file,
                        std::filesystem::path ini);

  void SetUp() override;
  void TearDown() override;

  std::filesystem::path install() const { return machine_root() / "install"; }
  std::filesystem::path program() const { return install() / "Tests" / m_Name; }
  std::filesystem::path logfiles() const { return install() / "Logfiles"; }

  // Starts the program now (mode 0) with `command_line` and finds its process; the client id.
  DWORD StartProgram(const std::wstring& command_line);

  // Polls the programs as the service's timer does until `done` holds; false at the bound.
  bool PollUntil(const std::function<bool()>& done, int milliseconds);
  static bool Eventually(const std::function<bool()>& done, int milliseconds);

  int TestCount();
  // The record with `id` in WMI, or nothing while there is none.
  std::optional<platform::wmi::Object> SingleTest(DWORD id);
  int State(DWORD id);
  std::optional<DWORD> StoredClientState(DWORD id);
  // The results associated with the record `id`.
  std::vector<platform::wmi::Object> Results(DWORD id);
  // The end of a run: gone from the list and from the process table.
  void ExpectProgramEnded();
  // The record `id` of a run that ended by itself: finished, with one result of `test_result`
  // and its end time. That result, or nothing (the failure reported) when there is not one.
  std::optional<platform::wmi::Object> FinishedResult(DWORD id, int test_result);
  // Pauses, resumes and stops the running program `id` through the module, each step seen in
  // its record and in the module's client state; the program ends.
  void PauseResumeAndStop(DWORD id);

  std::unique_ptr<platform::wmi::Session> session_;
  runwarden::ServiceLoop loop_;
  std::unique_ptr<CRunwardenModule> module_;
  platform::Process program_;

 private:
  std::string m_Name;
  std::filesystem::path m_ProgramFile;
  std::filesystem::path m_Ini;
  bool com_entered_ = false;
};

}  // namespace systemtest
