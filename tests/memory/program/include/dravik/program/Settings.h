// The run settings of the memory test from "Crondel.ini" (the settings file of a sibling
// product beside the program) and the command line, and the lines the text log shows of them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dravik/MemTestTypes.h"
#include "dravik/program/Options.h"
#include "platform/types.h"
#include "testprog/Settings.h"

namespace dravik::program {

using testprog::kNoTimeLimit;

// "MemTest" in section "MemTest": 0 (or no file, no key) ends the program at start-up.
bool MemTestEnabled(const std::string& ini_path);

struct RunSettings {
  bool ini_read = false;  // the settings file could be opened
  DWORD test_time = 0;    // seconds
  bool auto_mode = true;  // "AutoMode" = 1
  bool stanet = true;     // "Stanet" = 1
  int timer_control = 0;  // as logged: 1 when "-DURATION" gave the test time
  DWORD log_interval = 600;
  DWORD allowed_errors = 10;
  bool end_on_test_time = true;
  SubtestFlags subtests{};
  DWORD progress_maximum = 0;  // test time / 10
};

RunSettings ReadSettings(const std::string& ini_path, const DravikOptions& options);

// The texts the log gets when the settings file was read, one each, in order (the last one is
// written with flush); none when it was not.
std::vector<std::string> SettingsLogTexts(const RunSettings& settings);

// The interval of the test-time timer in seconds (the test time less 2 s), or none when the
// test time is 2 s or less or sets no limit.
std::optional<DWORD> TestTimerSeconds(DWORD test_time);

}  // namespace dravik::program
