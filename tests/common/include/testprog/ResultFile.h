// The result files the test programs write at the end of a run (such as "DravikOk.log"): keys of
// a private-profile section written in order, and the "End" value every one of them carries.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "testprog/Clock.h"

namespace testprog {

using ProfileKeys = std::vector<std::pair<std::string, std::string>>;

// The "End" value: the end's date and time with a blank before and after.
std::string ResultEndText(const LocalTime& end);

// Writes `keys` into `section` of the private-profile file `path`, in their order; false when
// one could not be written (the others are written all the same).
bool WriteProfileKeys(const std::string& path, const std::string& section, const ProfileKeys& keys);

}  // namespace testprog
