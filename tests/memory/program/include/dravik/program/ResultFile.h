// "DravikOk.log", the result file written at every end of the test: section "MemTest" with the
// start and end, the worker count and the eight subtest flags, as a private-profile file.
#pragma once

#include <string>

#include "dravik/MemTestTypes.h"
#include "testprog/Clock.h"
#include "testprog/ResultFile.h"

namespace dravik::program {

struct ResultFileData {
  std::string start_date;  // "%02d.%02d.%04d"
  std::string start_time;  // "%02d:%02d:%02d"
  testprog::LocalTime end;
  int workers = 0;
  SubtestFlags subtests{};
};

using testprog::ResultEndText;

// Writes the keys in their order; false when one could not be written.
bool WriteResultFile(const std::string& path, const ResultFileData& data);

}  // namespace dravik::program
