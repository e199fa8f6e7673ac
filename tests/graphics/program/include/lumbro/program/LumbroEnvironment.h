// What the graphics test program is run with. Empty members take the real thing; tests put
// their own in.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lumbro/WorkerServices.h"
#include "testprog/Clock.h"
#include "testprog/HandlerLink.h"
#include "testprog/MessagePresenter.h"

namespace lumbro::program {

struct LumbroEnvironment {
  std::vector<std::string> arguments;         // argv, the program path first
  testprog::IHandlerLink* handler = nullptr;  // the test handler pipe client
  testprog::ITimerHost* timers = nullptr;     // Qt timers of the dialog
  // Single-test records of the workers and of the no-card record (CThreadInfo when null).
  std::function<std::unique_ptr<IWorkerRecord>(DWORD id)> records;
  testprog::MessagePresenter::Sink message_sink;  // message boxes
  // Opens a file with the desktop's handler (Help, View Log); false when it cannot. Null: the
  // shell's "open".
  std::function<bool(const std::string& path)> open_file;
  int splash_ms = 5000;  // the splash window's time on screen
  // Whether the render windows go on the desktop's display. Unset: where the dialog's own
  // windows go, so nowhere on the offscreen platform.
  std::optional<bool> render_on_screen;
};

}  // namespace lumbro::program
