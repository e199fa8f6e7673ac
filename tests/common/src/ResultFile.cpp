// Result file sections with the private-profile functions.
#include "testprog/ResultFile.h"

#include <cstdio>

#include "platform/ini.h"

namespace testprog {

// Formats the end time with a blank on either side and writes a section's keys one by one.
std::string ResultEndText(const LocalTime& end) {
  return " " + StampText(end) + " ";
}

bool WriteProfileKeys(const std::string& path, const std::string& section,
                      const ProfileKeys& keys) {
  bool written = true;
  for (const auto& [key, value] : keys) {
    // A failed key does not stop the rest; the result is true only if every write succeeded, and
    // so also for no keys.
    if (!WritePrivateProfileStringA(section.c_str(), key.c_str(), value.c_str(), path.c_str()))
      written = false;
  }
  std::fflush(nullptr);
  return written;
}

}  // namespace testprog
