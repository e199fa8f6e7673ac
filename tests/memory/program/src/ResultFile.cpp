// Writing "DravikOk.log" with the private-profile functions.
#include "dravik/program/ResultFile.h"

#include "dravik/MemTestFormat.h"

namespace dravik::program {

// Collects all keys first and writes them to the section in one call, whose success is the return
// value.
bool WriteResultFile(const std::string& path, const ResultFileData& data) {
  // The position is the subtest's index in data.subtests, so the order must match the flags: index
  // 1 is written as LineBounceTest.
  static constexpr const char* kSubtestKeys[8] = {"HouseNrTest",   "LineBounceTest",  "WRTest",
                                                  "RandomTest",    "RandomAddrTest",  "FSBTest",
                                                  "ButterflyTest", "ExtButterflyTest"};
  testprog::ProfileKeys keys = {
      {"Start", data.start_date + " " + data.start_time},
      {"End", ResultEndText(data.end)},
      {"NrofThreads", Format("%d", data.workers)},
  };
  for (int s = 0; s < 8; ++s)
    keys.emplace_back(kSubtestKeys[s], Format("%d", data.subtests[s] ? 1 : 0));

  return testprog::WriteProfileKeys(path, "MemTest", keys);
}

}  // namespace dravik::program
