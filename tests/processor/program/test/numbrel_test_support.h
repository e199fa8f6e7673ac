// What the Numbrel program tests share beyond the test programs' common support: a test handler
// steered by hand, recorders of the workers' records, and the fixture that runs the dialog on
// the manual clock in a fake installation.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "numbrel/WorkerServices.h"
#include "numbrel/program/CNumbrelApp.h"
#include "numbrel/program/CNumbrelDlg.h"
#include "testprog/HandlerLink.h"
#include "testprog/testing/ProgramTesting.h"

namespace numbrel::program::testing {

class ManualHandler final : public testprog::IHandlerLink {
 public:
  void Start(DWORD test_id) override { started_id = test_id; }
  void WaitForEnd() override { ++end_waits; }
  bool IsPaused() override { return paused.load(); }
  bool IsStopped() override { return stopped.load(); }
  bool WaitWhilePaused(HANDLE) override { return !stopped.load(); }

  std::atomic<DWORD> started_id{0};
  std::atomic<int> end_waits{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
};

struct RecordTrace {
  DWORD id = 0;
  DWORD max_progress = 0;
  DWORD progress = 0;
  std::vector<DWORD> states;
  std::vector<std::pair<DWORD, std::string>> warnings;
  std::vector<std::pair<DWORD, std::string>> errors;
};

class RecordingRecords final : public numbrel::IWorkerRecordFactory {
 public:
  std::unique_ptr<numbrel::IWorkerRecord> CreateRecord() override;
  std::vector<RecordTrace> Snapshot() const;

 private:
  class Record;
  testprog::testing::TraceStore<RecordTrace> m_Store;
};

class NumbrelTest : public testprog::testing::ProgramTest {
 protected:
  void TearDown() override;

  // "Numbrel" and `extra`.
  static std::vector<std::string> Args(std::initializer_list<std::string> extra = {});
  // A settings file that enables the program, with `extra` lines after [RezeZiro]'s switch.
  void WriteEnabledIni(const std::string& extra = "");
  std::string RunLog() const;
  std::string ResultFile() const;

  // The run on the manual clock and handler, on the lowest processor of the process.
  NumbrelEnvironment Environment(std::vector<std::string> arguments);
  // StartUp and the dialog's start, without the modal loop; false when the program ended first.
  bool StartDialog(std::vector<std::string> arguments);
  bool StartDialog(const NumbrelEnvironment& environment);
  CNumbrelController& Controller() { return dialog->Controller(); }
  // Advances the clock, processing posted events after each timer message.
  void Advance(ULONGLONG milliseconds);
  // Waits until the end routine has run and its end of the dialog has been delivered.
  bool WaitForEnd();
  void FinishProgram();

  testprog::testing::ManualClock clock;
  ManualHandler handler;
  RecordingRecords records;
  std::unique_ptr<CNumbrelApp> app;
  std::unique_ptr<CNumbrelDlg> dialog;
};

}  // namespace numbrel::program::testing
