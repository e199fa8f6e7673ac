// The disk test's settings: section [HdTest] of "Crondel.ini" in the program folder, each value
// read when it is asked for.
#pragma once

#include <string>

#include "platform/types.h"

namespace platvo::program {

class CConfigFile {
 public:
  CConfigFile();
  explicit CConfigFile(std::string path) : m_szPath(std::move(path)) {}

  int HdTest() const { return Int("HdTest", 0); }
  int Priority() const { return Int("priority", 0); }
  DWORD Affinity() const { return static_cast<DWORD>(Int("affinity", 1)); }
  BYTE Pattern1() const { return HexByte("pattern1", "F6"); }
  BYTE Pattern2() const { return HexByte("pattern2", "09"); }
  DWORD Threshold() const { return static_cast<DWORD>(Int("threshold", 20)); }
  // Blocks per file: an odd value (and 0 or below, which cannot make a file) gives 1000.
  DWORD Multiplier() const;
  // Bytes per block: 0 or below gives the default.
  DWORD BlockSize() const;
  // What the test keeps free on each drive: the larger of `reserveMB` megabytes (1024) and
  // `reservepercent` percent of the drive (5).
  DWORD ReserveMB() const { return static_cast<DWORD>(Int("reserveMB", 1024)); }
  DWORD ReservePercent() const { return static_cast<DWORD>(Int("reservepercent", 5)); }

  const std::string& Path() const { return m_szPath; }

 private:
  int Int(const char* key, int fallback) const;
  BYTE HexByte(const char* key, const char* fallback) const;
  std::string m_szPath;
};

}  // namespace platvo::program
