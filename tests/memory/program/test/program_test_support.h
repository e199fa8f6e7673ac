// What the Dravik program tests share beyond the test programs' common support
// (testprog/testing/ProgramTesting.h): a test handler steered by hand, recorders of the workers'
// records, and the fixture that runs the program's dialog on the manual clock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dravik/ManualRunControl.h"
#include "dravik/program/CViewApp.h"
#include "dravik/program/CViewDlg.h"
#include "testprog/Clock.h"
#include "testprog/HandlerLink.h"
#include "testprog/testing/ProgramTesting.h"

namespace dravik::program::testing {

using testprog::testing::AddSeconds;
using testprog::testing::AffinityArgument;
using testprog::testing::ErrorRecord;
using testprog::testing::Lines;
using testprog::testing::LowestProcessorMask;
using testprog::testing::ManualClock;
using testprog::testing::ReadFile;
using testprog::testing::RunProcess;
using testprog::testing::WriteFile;

// The event log entries of the program's start, stop and end.
inline constexpr DWORD kEventStart = 0x40000001;
inline constexpr DWORD kEventStop = 0x40000002;
inline constexpr DWORD kEventEnd = 0x40000003;

// Subtest flags from '1' and '0', in the order house number, line bounce, pattern, random,
// random address, FSB, butterfly, extended butterfly.
inline dravik::SubtestFlags Flags(const char* bits) {
  dravik::SubtestFlags flags{};
  for (int i = 0; i < 8; ++i)
    flags[i] = bits[i] == '1';
  return flags;
}

// The test handler, steered by the test.
class ManualHandler final : public testprog::IHandlerLink {
 public:
  void Start(DWORD test_id) override {
    started_id = test_id;
    ++starts;
  }
  void WaitForEnd() override { ++end_waits; }
  bool IsPaused() override { return control.IsPaused(); }
  bool IsStopped() override { return control.IsStopped(); }
  bool WaitWhilePaused(HANDLE quit) override { return control.WaitWhilePaused(quit); }

  dravik::ManualRunControl control;
  std::atomic<DWORD> started_id{0};
  std::atomic<int> starts{0};
  std::atomic<int> end_waits{0};
};

// What one worker (or the no-processor end) wrote to its record.
struct RecordTrace {
  DWORD id = 0;
  bool initialised = false;
  DWORD max_progress = 0;
  DWORD max_subtests = 0;
  DWORD max_rounds = 0;
  DWORD progress = 0;
  std::vector<DWORD> states;
  std::vector<std::pair<DWORD, std::string>> warnings;
  std::vector<std::pair<DWORD, std::string>> errors;
  bool finished = false;
};

class RecordingRecords final : public dravik::IMemTestRecordFactory {
 public:
  std::unique_ptr<dravik::IMemTestRecord> CreateRecord() override;
  std::vector<RecordTrace> Snapshot() const;
  // The last state of the record with `id`, 0 when it has none.
  DWORD LastState(DWORD id) const;
  // Whether the record with `id` ever had `state`.
  bool HadState(DWORD id, DWORD state) const;

  // Called on the caller's thread before a record takes a state (SetState, not Init).
  std::function<void(DWORD state)> on_state;

 private:
  class Record;
  testprog::testing::TraceStore<RecordTrace> m_Store;
};

// A memory figure source giving `bytes`.
dravik::MemoryFigureSource FixedMemory(ULONGLONG bytes);

class DravikTest : public testprog::testing::ProgramTest {
 protected:
  void TearDown() override;

  // A settings file that runs no subtest, with `extra` lines added to its [MemTest] section.
  void WriteIdleIni(const std::string& extra = "");
  // A settings file that lets the program run with the file's defaults otherwise.
  void WriteEnabledIni();
  std::string MemTestLog() const;
  std::string ResultFile() const;
  // A record of section "DRAVIK".
  bool HasError(const std::string& code, const std::string& message) const;

  // "Dravik", the lowest processor of the process as the affinity, then `extra`.
  static std::vector<std::string> Args(std::initializer_list<std::string> extra = {});

  // The environment of a run on the manual clock and handler, with small memory.
  DravikEnvironment Environment(std::vector<std::string> arguments);

  // StartUp and the dialog's start, without the modal loop. False when the program ended
  // before the dialog.
  bool StartDialog(std::vector<std::string> arguments);
  bool StartDialog(const DravikEnvironment& environment);
  CViewController& Controller() { return dialog->Controller(); }
  // The engine's starter sets the status timer through a posted event.
  bool WaitForStatusTimer();
  // Advances the clock, processing posted events after each timer message.
  void Advance(ULONGLONG milliseconds);
  // Destroys the dialog and ends the program.
  void FinishProgram();

  ManualClock clock;
  ManualHandler handler;
  RecordingRecords records;
  std::vector<std::pair<std::string, std::string>> messages;
  std::unique_ptr<CViewApp> app;
  std::unique_ptr<CViewDlg> dialog;
};

}  // namespace dravik::program::testing
