// The shared test support of the Numbrel program tests.
#include "numbrel_test_support.h"

#include <QCoreApplication>

#include "toolclient/ToolProgram.h"

namespace numbrel::program::testing {

using testprog::testing::LowestProcessorMask;
using testprog::testing::ReadFile;

class RecordingRecords::Record final : public numbrel::IWorkerRecord {
 public:
  Record(testprog::testing::TraceStore<RecordTrace>& store, std::shared_ptr<RecordTrace> trace)
      : m_Store(store), m_pTrace(std::move(trace)) {}
  void SetId(DWORD id) override {
    Change([&](RecordTrace& t) { t.id = id; });
  }
  void Init(DWORD max_progress, DWORD, DWORD) override {
    Change([&](RecordTrace& t) { t.max_progress = max_progress; });
  }
  void SetState(DWORD state) override {
    Change([&](RecordTrace& t) { t.states.push_back(state); });
  }
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetSubTest(DWORD, const std::string&) override {}
  void SetProgress(DWORD progress) override {
    Change([&](RecordTrace& t) { t.progress = progress; });
  }
  void ReportErrorEx(DWORD, DWORD code, DWORD, const std::string& text) override {
    Change([&](RecordTrace& t) { t.errors.emplace_back(code, text); });
  }
  void ReportWarning(DWORD, DWORD code, const std::string& text) override {
    Change([&](RecordTrace& t) { t.warnings.emplace_back(code, text); });
  }

 private:
  template <class F>
  void Change(F change) {
    m_Store.Change(*m_pTrace, change);
  }
  testprog::testing::TraceStore<RecordTrace>& m_Store;
  std::shared_ptr<RecordTrace> m_pTrace;
};

std::unique_ptr<numbrel::IWorkerRecord> RecordingRecords::CreateRecord() {
  // The trace is shared, so the record can be destroyed without taking it along.
  return std::make_unique<Record>(m_Store, m_Store.Add());
}

std::vector<RecordTrace> RecordingRecords::Snapshot() const {
  return m_Store.Snapshot();
}

void NumbrelTest::TearDown() {
  // The dialog and the app go first, while the fixture parts they use are still in place.
  FinishProgram();
  ProgramTest::TearDown();
}

std::vector<std::string> NumbrelTest::Args(std::initializer_list<std::string> extra) {
  // The program's name comes first, as on a real command line, so Args() without extras counts as
  // a run without arguments.
  std::vector<std::string> args = {"Numbrel"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void NumbrelTest::WriteEnabledIni(const std::string& extra) {
  // The extra text follows the section's keys, so plain keys in it land in [RezeZiro].
  WriteIni("[RezeZiro]\nRezeZiro=1\n" + extra);
}

std::string NumbrelTest::RunLog() const {
  return ReadFile(logfiles() / "RezeZiro.log");
}

std::string NumbrelTest::ResultFile() const {
  return ReadFile(logfiles() / "NumbrelOk.log");
}

NumbrelEnvironment NumbrelTest::Environment(std::vector<std::string> arguments) {
  NumbrelEnvironment environment;
  environment.arguments = std::move(arguments);
  environment.handler = &handler;
  // One clock serves as timer host and as time source, so timers and time stamps move together.
  environment.timers = &clock;
  environment.clock = &clock;
  environment.records = &records;
  environment.process_mask = LowestProcessorMask();
  environment.processors = 1;
  return environment;
}

bool NumbrelTest::StartDialog(std::vector<std::string> arguments) {
  return StartDialog(Environment(std::move(arguments)));
}

bool NumbrelTest::StartDialog(const NumbrelEnvironment& environment) {
  app = std::make_unique<CNumbrelApp>(environment);
  // On a refused start the dialog stays empty while the app remains for FinishProgram.
  if (!app->StartUp())
    return false;
  dialog = app->CreateDialog();
  // Called directly in place of RunModal, which would not return before the dialog ends.
  dialog->Controller().OnInitDialog();
  clock.between = [] { ProcessEvents(); };
  return true;
}

void NumbrelTest::Advance(ULONGLONG milliseconds) {
  clock.Advance(milliseconds);
  ProcessEvents();
}

bool NumbrelTest::WaitForEnd() {
  // Without a started end routine there is nothing to wait for, and the caller's ASSERT reports
  // it.
  if (!Controller().EndRoutineStarted())
    return false;
  Controller().WaitForEndRoutine();
  // Delivers what the end routine posted to the dialog.
  ProcessEvents();
  return true;
}

void NumbrelTest::FinishProgram() {
  clock.between = nullptr;
  // The dialog's controller refers to the program inside the app, so the dialog has to go before
  // the app. A second call finds both empty and does no harm.
  dialog.reset();
  if (app) {
    app->ShutDown();
    app.reset();
  }
}

}  // namespace numbrel::program::testing
