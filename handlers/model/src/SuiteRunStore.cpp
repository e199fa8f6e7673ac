// The suite run state in the registry: one key with the run's values and a sub-key per tool.
#include "handlers/SuiteRunStore.h"

#include "handlers/TestManagerClient.h"
#include "platform/registry.h"
#include "trace/CCVeskTrace.h"

namespace handlers {
namespace {

using platform::registry::Key;

// Keeps the state of a suite run in the machine registry and decides from it whether the run is
// still going. The tools lie in numbered sub-keys in vector order, and SerialPosition and
// CurrentRecord are indexes into that order. Save and Load must agree on value names and on which
// values are required, since Load rejects a state that lacks one of those. RunInProgress trusts
// the saved flag for a serial run but asks the test manager about a parallel one. The outcome of
// the last suite start is held apart, in the parent key.
constexpr const char* kKey = "SOFTWARE\\Norvane\\Wendrel\\ZoVell\\SuiteRun";
constexpr const char* kTrace = "CSuiteRunStore";
// No suite holds more tools than this; a larger count is not a state this runner wrote.
constexpr DWORD kMaxTools = 4096;
// Stands for an empty current_record. It cannot collide with an index, because Load accepts at
// most kMaxTools tools.
constexpr DWORD kNoRecord = 0xFFFFFFFFu;

LONG MachineKey(Key& out) {
  return Key::OpenRoot(platform::registry::Root::LocalMachine, out);
}

// Holds no members: every call opens its keys anew, so separate stores, also in other processes,
// work on the same state.
class RegistryStore final : public ISuiteRunStore {
 public:
  // The first error stays in rc and makes the later writes skip themselves, down to the cleanup at
  // the end.
  bool Save(const SuiteRunState& state) override {
    Key machine, run;
    if (MachineKey(machine) != ERROR_SUCCESS)
      return false;
    // In place: a reader meanwhile finds the state before or after, never none.
    LONG rc = machine.Create(kKey, KEY_ALL_ACCESS, run);
    // The entries of more tools than the state has are an earlier run's.
    for (DWORD i = static_cast<DWORD>(state.tools.size()); rc == ERROR_SUCCESS && i < kMaxTools;
         ++i) {
      // Entries are numbered without gaps, so the first failed deletion is taken as the end of the
      // old list and is not an error of the save. After a run of 5 tools, saving 3 deletes entries
      // 3 and 4 and stops at 5.
      if (run.DeleteTree("Tools\\" + std::to_string(i)) != ERROR_SUCCESS)
        break;
    }
    for (std::size_t i = 0; rc == ERROR_SUCCESS && i < state.tools.size(); ++i) {
      const CCKwo_ToolRecord& tool = state.tools[i];
      Key entry;
      rc = run.Create("Tools\\" + std::to_string(i), KEY_ALL_ACCESS, entry);
      if (rc == ERROR_SUCCESS)
        rc = entry.SetString("Toolname", tool.Toolname);
      if (rc == ERROR_SUCCESS)
        rc = entry.SetString("Level", tool.Level);
      if (rc == ERROR_SUCCESS)
        rc = entry.SetString("Cycles", tool.Cycles);
      if (rc == ERROR_SUCCESS)
        rc = entry.SetDword("TestId", tool.dwTestId);
    }
    // Flags are stored as 0 or 1 and a missing current record as kNoRecord; Load turns them back.
    const std::pair<const char*, DWORD> numbers[] = {
        {"ToolCount", static_cast<DWORD>(state.tools.size())},
        {"SerialPosition", static_cast<DWORD>(state.serial_position)},
        {"CurrentRecord",
         state.current_record ? static_cast<DWORD>(*state.current_record) : kNoRecord},
        {"CurrentTestId", state.current_test_id},
        {"Finished", state.finished ? 1u : 0u},
        {"SerialRunning", state.serial_running ? 1u : 0u},
        {"StartedAny", state.started_any ? 1u : 0u},
    };
    if (rc == ERROR_SUCCESS)
      rc = run.SetString("ConfigFile", state.config_file);
    if (rc == ERROR_SUCCESS)
      rc = run.SetString("TestSuite", state.suite);
    for (const auto& [name, value] : numbers) {
      if (rc == ERROR_SUCCESS)
        rc = run.SetDword(name, value);
    }
    // Written last: a state without it was not saved whole.
    if (rc == ERROR_SUCCESS)
      rc = run.SetDword("Mode", state.mode);
    if (rc != ERROR_SUCCESS) {
      gg_trace.Trace(1, kTrace, "Internal", "The suite run state was not saved: ", "%ld",
                     static_cast<long>(rc));
      // Values were overwritten in place, so after an error the key may mix two runs. The whole
      // key goes, the earlier state with it.
      machine.DeleteTree(kKey);
      return false;
    }
    return true;
  }

  // Gives nothing when the key, a required value or a tool entry is missing, or when an index is
  // out of range; a partly read state does not reach the caller.
  std::optional<SuiteRunState> Load() override {
    Key machine, run;
    if (MachineKey(machine) != ERROR_SUCCESS || machine.Open(kKey, KEY_READ, run) != ERROR_SUCCESS)
      return std::nullopt;
    SuiteRunState state;
    DWORD count = 0, position = 0, record = kNoRecord, finished = 0, serial = 0;
    // The count is bounded here, before it drives the loop over the tool entries.
    if (run.GetDword("Mode", state.mode) != ERROR_SUCCESS ||
        run.GetDword("ToolCount", count) != ERROR_SUCCESS || count > kMaxTools ||
        run.GetDword("SerialPosition", position) != ERROR_SUCCESS ||
        run.GetDword("CurrentRecord", record) != ERROR_SUCCESS ||
        run.GetDword("CurrentTestId", state.current_test_id) != ERROR_SUCCESS ||
        run.GetDword("Finished", finished) != ERROR_SUCCESS ||
        run.GetDword("SerialRunning", serial) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    // These two texts are optional: failing to read them does not reject the state.
    run.GetString("ConfigFile", state.config_file);
    run.GetString("TestSuite", state.suite);
    for (DWORD i = 0; i < count; ++i) {
      Key entry;
      CCKwo_ToolRecord tool;
      if (run.Open("Tools\\" + std::to_string(i), KEY_READ, entry) != ERROR_SUCCESS ||
          entry.GetString("Toolname", tool.Toolname) != ERROR_SUCCESS ||
          entry.GetDword("TestId", tool.dwTestId) != ERROR_SUCCESS) {
        return std::nullopt;
      }
      // Level and Cycles may be missing, unlike the name and the id above.
      entry.GetString("Level", tool.Level);
      entry.GetString("Cycles", tool.Cycles);
      state.tools.push_back(std::move(tool));
    }
    // The position may equal the count, which is past the last tool, but a record must name an
    // existing one. With 3 tools, positions 0 to 3 and records 0 to 2 pass.
    if (position > count || (record != kNoRecord && record >= count))
      return std::nullopt;
    state.serial_position = position;
    if (record != kNoRecord)
      state.current_record = record;
    state.finished = finished != 0;
    state.serial_running = serial != 0;
    // A state saved without the value (by an earlier revision): a tool with an id has started.
    DWORD started = 0;
    if (run.GetDword("StartedAny", started) == ERROR_SUCCESS) {
      state.started_any = started != 0;
    } else {
      for (const CCKwo_ToolRecord& tool : state.tools)
        state.started_any = state.started_any || tool.dwTestId != 0;
    }
    return state;
  }

  // Removes the run's key with its tool entries. The outcome written by RecordSuiteStart lies one
  // level higher and survives.
  void Clear() override {
    Key machine;
    if (MachineKey(machine) == ERROR_SUCCESS)
      machine.DeleteTree(kKey);
  }
};

}  // namespace

std::unique_ptr<ISuiteRunStore> MakeRegistrySuiteRunStore() {
  return std::make_unique<RegistryStore>();
}

// A serial run is judged by its flag without asking the client. A mode that is neither serial nor
// parallel counts as not running.
bool RunInProgress(DWORD mode, bool serial_running, const std::vector<CCKwo_ToolRecord>& tools,
                   ITestManagerClient& client) {
  constexpr DWORD kParallel = 1, kSerial = 2;
  if (mode == kSerial)
    return serial_running;
  // A service that was stopped runs none of the tests, and is not started again to say so.
  if (mode != kParallel || StoppedOnRequest(client.Service()))
    return false;
  for (const CCKwo_ToolRecord& tool : tools) {
    bool managed = false;
    // Id 0 marks a tool that was not started, so it costs no query. A query that fails counts as
    // not managed, and one managed test is enough.
    if (tool.dwTestId != 0 && SUCCEEDED(client.IsManaged(tool.dwTestId, &managed)) && managed)
      return true;
  }
  return false;
}

bool RunInProgress(const SuiteRunState& state, ITestManagerClient& client) {
  return RunInProgress(state.mode, state.serial_running, state.tools, client);
}

namespace {
constexpr const char* kStartKey = "SOFTWARE\\Norvane\\Wendrel\\ZoVell";
constexpr const char* kStartFailed = "LastStartFailed";
}  // namespace

// The value is stored inverted, 0 for a start that worked and 1 for one that failed. A failed
// write is traced and reported to the caller.
bool RecordSuiteStart(bool started) {
  Key machine, key;
  LONG rc = MachineKey(machine);
  if (rc == ERROR_SUCCESS)
    rc = machine.Create(kStartKey, KEY_ALL_ACCESS, key);
  if (rc == ERROR_SUCCESS)
    rc = key.SetDword(kStartFailed, started ? 0u : 1u);
  if (rc != ERROR_SUCCESS) {
    gg_trace.Trace(1, kTrace, "Internal", "The outcome of the suite start was not saved: ", "%ld",
                   static_cast<long>(rc));
  }
  return rc == ERROR_SUCCESS;
}

// If the key or the value cannot be read, the answer is false, so a machine with no recorded start
// does not report a failed one.
bool LastSuiteStartFailed() {
  Key machine, key;
  DWORD failed = 0;
  return MachineKey(machine) == ERROR_SUCCESS &&
         machine.Open(kStartKey, KEY_READ, key) == ERROR_SUCCESS &&
         key.GetDword(kStartFailed, failed) == ERROR_SUCCESS && failed != 0;
}

}  // namespace handlers
