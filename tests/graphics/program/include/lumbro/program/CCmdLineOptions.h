// The graphics test's command line: its options table, the program-wide values it gives (test
// id, command-line mode, visibility) and the command-line part of "Lumbro.log".
#pragma once

#include <string>
#include <vector>

#include "platform/types.h"

namespace lumbro::program {

// The default test id of a program started without "-ID=".
inline constexpr DWORD kDefaultTestId = 0x1000;

struct CCmdLineOptions {
  bool direct3d = false;
  bool memory = false;
  bool exclude_given = false;
  bool all_cards = true;
  bool parallel = false;
  bool visibility = false;
  std::string excluded;                 // display numbers, at most 6
  std::string cards;                    // display numbers to test, at most 6
  std::string time_limit;               // seconds, at most 10 characters
  std::string default_duration = "30";  // seconds, at most 12 characters
  LONG priority = 0;
  DWORD affinity = 0;
  std::string loops;  // at most 4 characters
};

struct CommandLine {
  // Set when the program has at least one argument; the options count only then.
  bool command_line_mode = false;
  bool started_by_handler = false;  // "-ID=" given
  bool help = false;
  DWORD test_id = kDefaultTestId;
  CCmdLineOptions options;
};

// `arguments`: argv, the program path first.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// "Lumbro.log" in `folder`, created anew with the command-line section; false when it cannot be
// written.
bool WriteComLog(const std::string& folder, const CCmdLineOptions& options);

// The path of "Lumbro.log" in `folder`.
std::string ComLogPath(const std::string& folder);

// [Lumbro] of "Crondel.ini" beside the program, each value read when asked for.
class CConfigFile {
 public:
  CConfigFile();
  explicit CConfigFile(std::string path) : m_szPath(std::move(path)) {}

  // Any value but 0 enables the program.
  int Lumbro() const { return Int("Lumbro", 0); }
  int Priority() const { return Int("priority", 0); }
  DWORD Affinity() const { return static_cast<DWORD>(Int("affinity", 1)); }
  DWORD Threshold() const { return static_cast<DWORD>(Int("threshold", 20)); }

 private:
  int Int(const char* key, int fallback) const;
  std::string m_szPath;
};

}  // namespace lumbro::program
