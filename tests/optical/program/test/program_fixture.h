// A controller over image drives with the engine's recorders, a hand-steered test handler and
// recorded event log entries, message boxes, close requests and the end of the dialog.
#pragma once

#include <fstream>

#include "fake_services.h"
#include "rotavo/program/CRotavoController.h"

namespace rotavo::program::testing {

class FakeHandler : public testprog::IHandlerLink {
 public:
  void Start(DWORD id) override { started_id = id; }
  void WaitForEnd() override { ++end_waits; }
  bool IsPaused() override { return false; }
  bool IsStopped() override { return stopped; }
  bool WaitWhilePaused(HANDLE) override { return true; }
  DWORD started_id = 0;
  int end_waits = 0;
  bool stopped = false;
};

class RecordingEvents : public IEventReporter {
 public:
  void SetText(const std::string& text) override { entries.push_back("text " + text); }
  void ReportStart() override { entries.push_back("start"); }
  void ReportStop() override { entries.push_back("stop"); }
  void ReportEnd() override { entries.push_back("end"); }
  void ReportEndWithErrors() override { entries.push_back("end with errors"); }
  std::vector<std::string> entries;
};

class ProgramTest : public rotavo::testing::EngineTest {
 protected:
  // Writes "Crondel.ini" and makes the controller with the given image drives and arguments.
  std::unique_ptr<CRotavoController> Controller(const std::vector<std::string>& arguments,
                                                const std::string& ini,
                                                std::vector<platform::optical::DriveEntry> drives,
                                                const std::string& title = "") {
    ini_path_ = (machine_root() / "Crondel.ini").string();
    std::ofstream(ini_path_) << ini;
    RotavoEnvironment env;
    env.arguments = arguments;
    env.arguments.insert(env.arguments.begin(), "Rotavo");
    env.ini_path = ini_path_;
    env.logfiles = machine_root().string();
    env.title = title;
    env.errors = &errors_;
    env.records = &records_;
    env.handler = &handler_;
    env.events = &events_;
    env.info = &info_;
    for (std::size_t i = 0; i < drives.size(); ++i) {
      drives[i].letter = static_cast<char>('D' + i);
      rotavo::DriveInfo row;
      row.caption = "Wendrel Optical " + std::to_string(i + 1);
      info_.rows[drives[i].device] = row;
    }
    env.machine_drives = [drives] { return drives; };
    env.message = [this](const std::string& caption, const std::string& text) {
      messages_.push_back(caption + ": " + text);
    };
    env.post_close = [this] { ++close_requests_; };
    env.end_dialog = [this](int code) { end_code_ = code; };
    return std::make_unique<CRotavoController>(env);
  }

  // Ticks once a second's worth (without waiting a second) until the dialog ends or `ticks` ran;
  // waits for the workers between ticks so that each tick sees their progress.
  void TickUntilEnd(CRotavoController& c, int ticks) {
    for (int i = 0; i < ticks && end_code_ == 0; ++i) {
      c.OnTimer();
      ASSERT_TRUE(WaitIdle(c.Drives()));
    }
  }

  std::string ini_path_;
  FakeHandler handler_;
  RecordingEvents events_;
  std::vector<std::string> messages_;
  int close_requests_ = 0;
  int end_code_ = 0;
};

}  // namespace rotavo::program::testing
