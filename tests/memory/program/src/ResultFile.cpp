// Writing "DravikOk.log" with the private-profile functions.
#include "dravik/program/ResultFile.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "dravik/MemTestFormat.h"
#include "platform/ini.h"

namespace dravik::program {

std::string ResultEndText(const LocalTime& end) {
  return " " + StampText(end) + " ";
}

bool WriteResultFile(const std::string& path, const ResultFileData& data) {
  static constexpr const char* kSubtestKeys[8] = {"HouseNrTest",   "LineBounceTest",  "WRTest",
                                                  "RandomTest",    "RandomAddrTest",  "FSBTest",
                                                  "ButterflyTest", "ExtButterflyTest"};
  std::vector<std::pair<std::string, std::string>> keys = {
      {"Start", data.start_date + " " + data.start_time},
      {"End", ResultEndText(data.end)},
      {"NrofThreads", Format("%d", data.workers)},
  };
  for (int s = 0; s < 8; ++s)
    keys.emplace_back(kSubtestKeys[s], Format("%d", data.subtests[s] ? 1 : 0));

  bool written = true;
  for (const auto& [key, value] : keys) {
    if (!WritePrivateProfileStringA("MemTest", key.c_str(), value.c_str(), path.c_str()))
      written = false;
  }
  std::fflush(nullptr);
  return written;
}

}  // namespace dravik::program
