// What a suite runner must know to go on answering for a run after its process has gone (a
// crash, a kill): the suite, its tools with the ids of their started tests, and where a serial
// run stands. The runner of the suite configuration handler keeps it in the registry and reads
// it back when a new handler process starts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/types.h"

// One selected tool of the suite last started.
struct CCKwo_ToolRecord {
  std::string Toolname;
  std::string Level;
  std::string Cycles;
  // The test manager's ID of the tool's test once it was started; 0 before and after a failed
  // start. Stop, pause, resume and the running state of a parallel run go by it, so that a tool
  // started under its program name is found again.
  DWORD dwTestId = 0;
};

namespace handlers {

struct SuiteRunState {
  DWORD mode = 0;  // CCKwo_SuiteRunner::RunMode
  std::string config_file;
  std::string suite;
  std::vector<CCKwo_ToolRecord> tools;
  std::size_t serial_position = 0;
  std::optional<std::size_t> current_record;
  DWORD current_test_id = 0;
  bool finished = false;
  // A serial run's timer was going: the run is still in progress.
  bool serial_running = false;
  // A tool of the run has started: the run has reached the service, so a service stopped on
  // request since ends it instead of being started again by its next query.
  bool started_any = false;
};

class ISuiteRunStore {
 public:
  virtual ~ISuiteRunStore() = default;
  virtual bool Save(const SuiteRunState& state) = 0;
  // The state last saved; nothing when none was, or when what is there does not hold together.
  virtual std::optional<SuiteRunState> Load() = 0;
  virtual void Clear() = 0;
};

// HKLM "SOFTWARE\Norvane\Wendrel\ZoVell\SuiteRun". A save rewrites the values in place, so
// that a reader beside the runner always finds a run it keeps.
std::unique_ptr<ISuiteRunStore> MakeRegistrySuiteRunStore();

class ITestManagerClient;

// Whether a run (`mode` as CCKwo_SuiteRunner::RunMode) is in progress, as the runner's
// IsRunning answers it: a serial run while its timer goes, a parallel run while the test
// manager lists one of its tests (a service stopped on request runs none, and is not asked).
bool RunInProgress(DWORD mode, bool serial_running, const std::vector<CCKwo_ToolRecord>& tools,
                   ITestManagerClient& client);
bool RunInProgress(const SuiteRunState& state, ITestManagerClient& client);

// Whether the last start of a suite failed (nothing of it was started), or is still under way
// and has started nothing yet, kept apart from the run state, which an orderly end of the
// runner clears: the result of a suite that never ran must not read as a run without findings. HKLM
// "SOFTWARE\Norvane\Wendrel\ZoVell", value "LastStartFailed".
bool RecordSuiteStart(bool started);
bool LastSuiteStartFailed();

}  // namespace handlers
