// What the graphics test program's tests share: a fake installation in the test's machine root
// with the Media folder and a [Lumbro] section, a real wmid whose root\cimv2 reads a fake
// machine (whose sysfs also gives the displays), a test handler link steered by hand and
// single-test records kept for the test.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_machine.h"
#include "lumbro/WorkerServices.h"
#include "testprog/HandlerLink.h"
#include "testprog/testing/ProgramTesting.h"

namespace lumbro::program::testing {

class StubHandler final : public testprog::IHandlerLink {
 public:
  void Start(DWORD test_id) override { started_id = test_id; }
  void WaitForEnd() override {
    ++end_waits;
    if (on_end_wait)
      on_end_wait();
  }
  bool IsPaused() override { return paused; }
  bool IsStopped() override { return stopped; }
  bool WaitWhilePaused(HANDLE) override { return !stopped; }

  std::atomic<DWORD> started_id{0};
  std::atomic<int> end_waits{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
  // Runs in WaitForEnd: what the program has done by the time it tells the handler its end.
  std::function<void()> on_end_wait;
};

struct RecordTrace {
  DWORD id = 0;
  std::vector<DWORD> states;
  std::vector<std::pair<DWORD, std::string>> errors;  // code, text
  std::vector<DWORD> severities;
  std::vector<DWORD> rounds;
  DWORD max_subtests = 0;
};

class LumbroTest : public testprog::testing::ProgramTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The fake machine without its graphics card: root\cimv2 gives the software renderer's
  // controller and the one display is the virtual one.
  void RemoveGraphicsCard();
  // The card's connectors as DRM class entries, each "connected" and "enabled".
  void ConnectDisplays(int count);
  // Whether this machine has an EGL device to render on.
  static bool CanRender();
  // Records that go into records_ (by id).
  std::function<std::unique_ptr<IWorkerRecord>(DWORD)> RecordFactory();
  std::vector<RecordTrace> Records() const { return records_.Snapshot(); }

  std::unique_ptr<platform::wmi::cimv2::testing::FakeMachine> machine_;
  StubHandler handler_;
  testprog::testing::TraceStore<RecordTrace> records_;

 private:
  bool com_ = false;
};

}  // namespace lumbro::program::testing
