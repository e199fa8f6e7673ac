// The shared test support of the Dravik program tests.
#include "program_test_support.h"

namespace dravik::program::testing {

// ---- RecordingRecords ----

class RecordingRecords::Record final : public dravik::IMemTestRecord {
 public:
  // The record keeps references to the factory and its store, so both must outlive the records
  // handed out; the trace itself is shared through its pointer.
  Record(RecordingRecords& records, testprog::testing::TraceStore<RecordTrace>& store,
         std::shared_ptr<RecordTrace> trace)
      : m_Records(records), m_Store(store), m_pTrace(std::move(trace)) {}

  void SetId(DWORD id) override {
    Change([&](RecordTrace& t) { t.id = id; });
  }
  // An Init counts as entering the running state: it adds kStateRunning to the states itself and
  // does not call on_state.
  void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds) override {
    Change([&](RecordTrace& t) {
      t.initialised = true;
      t.max_progress = max_progress;
      t.max_subtests = max_subtests;
      t.max_rounds = max_rounds;
      t.states.push_back(kStateRunning);
    });
  }
  // The hook runs on the caller's thread before the trace changes, so a hook that blocks holds the
  // worker and keeps the new state out of every snapshot until it returns.
  void SetState(DWORD state) override {
    if (m_Records.on_state)
      m_Records.on_state(state);
    Change([&](RecordTrace& t) { t.states.push_back(state); });
  }
  // Rounds are dropped; RecordTrace has no field for them.
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetProgress(DWORD progress) override {
    Change([&](RecordTrace& t) { t.progress = progress; });
  }
  // The first argument is dropped; code and text are kept as a pair, in the order of the calls.
  void ReportError(DWORD, DWORD code, const std::string& text) override {
    Change([&](RecordTrace& t) { t.errors.emplace_back(code, text); });
  }
  void ReportWarning(DWORD, DWORD code, const std::string& text) override {
    Change([&](RecordTrace& t) { t.warnings.emplace_back(code, text); });
  }
  void Finish() override {
    Change([&](RecordTrace& t) { t.finished = true; });
  }

 private:
  // Every write to a trace goes through the store that also makes the snapshots, so no method may
  // touch m_pTrace directly.
  template <class F>
  void Change(F change) {
    m_Store.Change(*m_pTrace, change);
  }

  RecordingRecords& m_Records;
  testprog::testing::TraceStore<RecordTrace>& m_Store;
  std::shared_ptr<RecordTrace> m_pTrace;
};

std::unique_ptr<dravik::IMemTestRecord> RecordingRecords::CreateRecord() {
  return std::make_unique<Record>(*this, m_Store, m_Store.Add());
}

std::vector<RecordTrace> RecordingRecords::Snapshot() const {
  return m_Store.Snapshot();
}

// A record with this id but without states is passed over, and among several with states the first
// one counts. The result is also 0 when no record has the id.
DWORD RecordingRecords::LastState(DWORD id) const {
  for (const RecordTrace& record : Snapshot()) {
    if (record.id == id && !record.states.empty())
      return record.states.back();
  }
  return 0;
}

// All records with this id are searched, and the running state added by Init counts too.
bool RecordingRecords::HadState(DWORD id, DWORD state) const {
  for (const RecordTrace& record : Snapshot()) {
    if (record.id != id)
      continue;
    for (DWORD s : record.states) {
      if (s == state)
        return true;
    }
  }
  return false;
}

// ---- helpers ----

dravik::MemoryFigureSource FixedMemory(ULONGLONG bytes) {
  return [bytes]() -> std::optional<ULONGLONG> { return bytes; };
}

// ---- DravikTest ----

void DravikTest::TearDown() {
  FinishProgram();
  ProgramTest::TearDown();
}

// The program is switched on but each of its subtest keys is 0. The extra text comes last, so it
// may also open a further section, such as "[ENV]\n...".
void DravikTest::WriteIdleIni(const std::string& extra) {
  WriteIni(
      "[MemTest]\nMemTest=1\nHouseNrTest=0\nLineBounceTest=0\nWRTest=0\nRandomTest=0\n"
      "RandomAddrTest=0\nFSBTest=0\nButterflyTest=0\n" +
      extra);
}

std::vector<std::string> DravikTest::Args(std::initializer_list<std::string> extra) {
  // The first argument stands for the program name. The timer tests that start with these
  // arguments expect exactly one record.
  std::vector<std::string> args = {"Dravik", AffinityArgument(LowestProcessorMask())};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void DravikTest::WriteEnabledIni() {
  WriteIni("[MemTest]\nMemTest=1\n");
}

std::string DravikTest::MemTestLog() const {
  return ReadFile(logfiles() / "MemTest.log");
}

std::string DravikTest::ResultFile() const {
  return ReadFile(logfiles() / "DravikOk.log");
}

bool DravikTest::HasError(const std::string& code, const std::string& message) const {
  return ProgramTest::HasError("DRAVIK", code, message);
}

// The environment points into the fixture and its callbacks capture it, so it must not outlive the
// test. A test may change the returned value before it builds the app with it.
DravikEnvironment DravikTest::Environment(std::vector<std::string> arguments) {
  DravikEnvironment environment;
  environment.arguments = std::move(arguments);
  environment.handler = &handler;
  // One manual clock serves as timers, wall clock and tick source, so timer messages and time
  // stamps move together.
  environment.timers = &clock;
  environment.clock = &clock;
  environment.records = &records;
  environment.memory_figures = FixedMemory(4 * 1048576);
  environment.ticks = [this] { return clock.Elapsed(); };
  environment.message_sink = [this](const std::string& caption, const std::string& text) {
    messages.emplace_back(caption, text);
  };
  return environment;
}

bool DravikTest::StartDialog(std::vector<std::string> arguments) {
  return StartDialog(Environment(std::move(arguments)));
}

bool DravikTest::StartDialog(const DravikEnvironment& environment) {
  app = std::make_unique<CViewApp>(environment);
  // After false the app exists without a dialog, so Controller() must not be called; FinishProgram
  // still shuts the app down.
  if (!app->StartUp())
    return false;
  dialog = app->CreateDialog();
  dialog->Controller().OnInitDialog();
  // With this hook the clock handles posted events between its timer messages, so their effects do
  // not pile up until the end of a long Advance.
  clock.between = [] { ProcessEvents(); };
  return true;
}

// Tests that count status messages must wait here before the first Advance; otherwise the clock
// would move while the timer is not yet set.
bool DravikTest::WaitForStatusTimer() {
  return WaitFor([this] { return clock.IsSet(kStatusTimerId); });
}

void DravikTest::Advance(ULONGLONG milliseconds) {
  clock.Advance(milliseconds);
  ProcessEvents();
}

// The dialog goes before the app that created it. The test for a null app lets this run again, or
// run in TearDown after a test that reset the app itself.
void DravikTest::FinishProgram() {
  clock.between = nullptr;
  dialog.reset();
  if (app) {
    app->ShutDown();
    app.reset();
  }
}

}  // namespace dravik::program::testing
