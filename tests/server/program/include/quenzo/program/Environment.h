// What the server management test program takes from its surroundings, so that tests can run
// it in-process: its arguments, the test handler's link, the dialog's timers, and where
// message and question boxes go.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "testprog/Clock.h"
#include "testprog/HandlerLink.h"

namespace quenzo::program {

struct QuenzoEnvironment {
  std::vector<std::string> arguments;      // the program path first
  testprog::IHandlerLink* link = nullptr;  // null: the test handler's pipe
  testprog::ITimerHost* timers = nullptr;  // null: Qt timers
  // Question boxes (caption, text): true for OK. Null: asked on screen where someone can
  // answer; Cancel otherwise.
  std::function<bool(const std::string&, const std::string&)> ask;
  // Runs once the dialog has started (tests drive it from here); null for none.
  std::function<void(class CQuenzoViewDlg&)> on_dialog;
};

}  // namespace quenzo::program
