// The optical drive test's settings in "Crondel.ini" (the settings file of a sibling product
// beside the program) and the three the Settings dialog writes back.
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace rotavo::program {

// The ranges of the numbers a run takes (the Settings dialog's, 0 meaning no time limit).
inline constexpr long long kMaxTestTime = 1000000000;
inline constexpr long long kMaxAllowedErrors = 1000;
inline constexpr long long kMaxSpeedLimit = 10000;

struct RotavoSettings {
  bool enabled = true;  // [Rotavo] Rotavo
  bool auto_mode = true;
  DWORD stanet = 1;
  DWORD test_time = 1;
  DWORD allowed_errors = 10;
  DWORD speed_limit = 10;
  bool eject = false;
  std::string exclude;
  std::vector<bool> preselected = std::vector<bool>(3, false);
  // [Rotavo] DriveImages: image drives in place of the machine's drives (see platform/optical).
  std::string drive_images;
  // Values of the file that could not be taken, one text each (their defaults stand).
  std::vector<std::string> problems;
};

RotavoSettings ReadSettings(const std::string& ini_path);
// [Rotavo] TestTime, AllowedErrors and Exclude, numbers as "%d".
bool WriteDialogSettings(const std::string& ini_path, DWORD test_time, DWORD allowed_errors,
                         const std::string& exclude);

}  // namespace rotavo::program
