// The server management test program against the real stand-in and a real wmid with the schema
// of root\QEVV1: in-process runs and runs of the program file from a fake installation.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "keelwatch_fixture.h"
#include "platform/wmi.h"
#include "testprog/HandlerLink.h"

namespace quenzo::testing {

// The test handler as a test steers it: pause, resume and stop by hand.
class SteeredHandler final : public testprog::IHandlerLink {
 public:
  void Start(DWORD test_id) override { started_id = test_id; }
  void WaitForEnd() override { ++end_waits; }
  bool IsPaused() override { return paused.load(); }
  bool IsStopped() override { return stopped.load(); }
  bool WaitWhilePaused(HANDLE quit) override;
  void Resume();

  std::atomic<DWORD> started_id{0};
  std::atomic<int> end_waits{0};
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Resumed;
};

using Row = std::map<std::string, std::string, platform::wmi::NameLess>;

class QuenzoProgramTest : public KeelwatchTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Runs the program file from the installation's Tests folder; its exit code.
  int RunQuenzo(const std::vector<std::string>& options);
  std::vector<Row> Rows(const char* class_name);
  std::string RunLog() const;
  std::filesystem::path output() const { return machine_root() / "quenzo.out"; }

 private:
  bool m_bCom = false;
};

}  // namespace quenzo::testing
