// What the tests of every dialog test program share: a Qt application on the offscreen platform
// (made once per test program by linking this library), a clock and timers that move only when
// the test says so, a fixture with a fake installation in a temporary machine root (the program
// folder <root>/install/Tests with "Logfiles" beside it), a program run as a child process with
// a bound, and readers of the files and event log entries a program writes.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog.h"
#include "platform/testing.h"
#include "testprog/Clock.h"

namespace testprog::testing {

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

// One "Error.log" record.
struct ErrorRecord {
  std::string section;
  std::string code;     // the ErrCode value, such as "0x506"
  std::string message;  // the ErrMsg value
};
std::vector<ErrorRecord> ReadErrorRecords(const std::filesystem::path& error_log);

// The entries of the machine root's "Application" event log, oldest first.
std::vector<platform::eventlog::EventRecord> ReadApplicationEvents();

// The lowest processor the process may run on, as an affinity mask.
DWORD LowestProcessorMask();
// "-AFFINITY=0x%08X".
std::string AffinityArgument(DWORD mask);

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
// The text without blanks and line ends around it.
std::string Trim(const std::string& text);

// A fake installation in the test's machine root, with the framework's program-wide state reset
// around each test and its program folder set to the installation's "Tests".
class ProgramTest : public platform::testing::MachineRootTest {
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

  // "Crondel.ini" in the program folder.
  void WriteIni(const std::string& text);
  std::vector<ErrorRecord> ErrorRecords() const;
  // Whether "Error.log" holds a record of `section` with `code` and the message (trimmed).
  bool HasError(const std::string& section, const std::string& code,
                const std::string& message) const;
  std::vector<platform::eventlog::EventRecord> Events() const;
  std::vector<DWORD> EventIds() const;
};

}  // namespace testprog::testing
