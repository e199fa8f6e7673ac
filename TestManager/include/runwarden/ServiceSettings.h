// The settings of the test handler service an administrator may change: REG_DWORD values of
// the key "Parameters" below the service's key. A value outside its range is refused and its
// default holds.
#pragma once

#include <string>

#include "runwarden/CRunwardenServer.h"

namespace runwarden {

// `SilenceBoundMs`: how long a program may answer no poll before it is ended
// (`CRunwardenServer::Options::silence_bound_ms`). It takes at least two polls; at most a day.
constexpr DWORD kSilenceBoundMinMs = 10000;
constexpr DWORD kSilenceBoundMaxMs = 86400000;

// Reads the settings of the key `parameters_key` (below HKLM) into `pipe`. False when a value
// is there but could not be taken (its type or range); each such value is traced and left at
// its default. A missing key or value is no error.
bool ReadServiceSettings(const std::string& parameters_key, CRunwardenServer::Options* pipe);

}  // namespace runwarden
