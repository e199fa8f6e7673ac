// What the Dravik program tests share: a Qt application on the offscreen platform, a machine
// root holding a fake installation (the program folder <root>/install/Tests with "Logfiles"
// beside it), a clock and timers advanced by hand, a test handler steered by hand, recorders of
// the workers' records, and readers of the files and event log entries the program writes.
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
#include "dravik/program/Clock.h"
#include "dravik/program/HandlerLink.h"
#include "platform/eventlog.h"
#include "platform/testing.h"

namespace dravik::program::testing {

// Timers and local time that move only when the test says so.
class ManualClock final : public ITimerHost, public IWallClock {
 public:
  explicit ManualClock(LocalTime start = LocalTime{15, 12, 2026, 6, 34, 44});

  void Attach(ITimerSink* sink) override { m_pSink = sink; }
  bool SetTimer(UINT id, ULONGLONG milliseconds) override;
  void KillTimer(UINT id) override;
  LocalTime Now() override;

  // Moves time on, delivering every timer message that falls due, in time order; `between`
  // runs after each message (the test processes the dialog's posted events there).
  void Advance(ULONGLONG milliseconds);
  std::function<void()> between;

  bool IsSet(UINT id) const { return m_Timers.count(id) != 0; }
  std::optional<ULONGLONG> Interval(UINT id) const;
  ULONGLONG Elapsed() const { return m_nNow; }
  int Messages(UINT id) const;

 private:
  struct Timer {
    ULONGLONG interval;
    ULONGLONG due;
  };
  LocalTime m_Start;
  ITimerSink* m_pSink = nullptr;
  std::map<UINT, Timer> m_Timers;
  std::map<UINT, int> m_Messages;
  ULONGLONG m_nNow = 0;
};

LocalTime AddSeconds(const LocalTime& time, long long seconds);

// The test handler, steered by the test.
class ManualHandler final : public IHandlerLink {
 public:
  void Start(DWORD test_id) override {
    started_id = test_id;
    ++starts;
  }
  void WaitForEnd() override { ++end_waits; }
  bool IsPaused() override { return control.IsPaused(); }
  bool IsStopped() override { return control.IsStopped(); }
  bool WaitWhilePaused(const dravik::CStopEvent& stop_event) override {
    return control.WaitWhilePaused(stop_event);
  }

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

 private:
  class Record;
  mutable std::mutex m_Mutex;
  std::vector<std::shared_ptr<RecordTrace>> m_Records;
};

// One "Error.log" record.
struct ErrorRecord {
  std::string section;
  std::string code;     // the ErrCode value, such as "0x506"
  std::string message;  // the ErrMsg value
};

// A memory figure source giving `bytes`.
dravik::MemoryFigureSource FixedMemory(ULONGLONG bytes);

// The lowest processor the process may run on, as an affinity mask.
DWORD LowestProcessorMask();
std::string AffinityArgument(DWORD mask);

class DravikTest : public platform::testing::MachineRootTest {
 public:
  // Delivers the dialog's posted events.
  static void ProcessEvents();
  // Processes events until `condition` holds or `limit_ms` have passed.
  static bool WaitFor(const std::function<bool()>& condition, int limit_ms = 10000);

 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path install_root() const { return machine_root() / "install"; }
  std::filesystem::path program_folder() const { return install_root() / "Tests"; }
  std::filesystem::path logfiles() const { return install_root() / "Logfiles"; }

  void WriteIni(const std::string& text);
  // A settings file that runs no subtest, with `extra` lines added to its [MemTest] section.
  void WriteIdleIni(const std::string& extra = "");
  // A settings file that lets the program run with the file's defaults otherwise.
  void WriteEnabledIni();
  std::string MemTestLog() const;
  std::string ResultFile() const;
  std::vector<ErrorRecord> ErrorRecords() const;
  bool HasError(const std::string& code, const std::string& message) const;
  std::vector<platform::eventlog::EventRecord> Events() const;
  std::vector<DWORD> EventIds() const;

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

// Runs a program to its end: its exit code, -1 when it did not end within `limit_ms` (it is
// killed then) or ended by a signal. The environment is this process's without the variables
// named in `drop_environment`; the program's standard output and error go to `output`.
int RunProcess(const std::vector<std::string>& argv, int limit_ms,
               const std::vector<std::string>& drop_environment,
               const std::filesystem::path& output);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);
// The lines of a text, each with its line end.
std::vector<std::string> Lines(const std::string& text);

}  // namespace dravik::program::testing
