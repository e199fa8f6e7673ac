// The graphics test's options, its settings and the command-line part of "Lumbro.log".
#include "lumbro/program/CCmdLineOptions.h"

#include <cstdio>
#include <cstdlib>

#include "testprog/Options.h"
#include "testprog/Settings.h"
#include "trace/CCVeskTrace.h"

namespace lumbro::program {

namespace {

// Longer arguments are skipped whole, not cut.
constexpr std::size_t kMaxArgumentLength = 127;
// -CARDS= and -EXCLUDE= arguments must be shorter than this.
constexpr std::size_t kMaxListArgument = 13;
constexpr const char* kStarLine =
    "******************************************************************";

// The text after `option` when the argument holds it anywhere; false otherwise.
bool Find(const std::string& argument, const char* option, std::string* rest = nullptr) {
  // The first occurrence counts and need not be at the start, so text in front of an option does
  // not hide it.
  const std::size_t at = argument.find(option);
  if (at == std::string::npos)
    return false;
  if (rest != nullptr)
    *rest = argument.substr(at + std::char_traits<char>::length(option));
  return true;
}

// "%08lX" after an option: up to eight hexadecimal digits.
bool ReadHex(const std::string& argument, const char* option, DWORD& target) {
  // The argument is cut to begin at the option before it is handed on, which gives the hexadecimal
  // reader the same "anywhere" rule as Find().
  const std::size_t at = argument.find(option);
  return at != std::string::npos && testprog::ReadHexOption(argument.substr(at), option, target);
}

// Lets through the thread priorities in the list and turns any other number into -1, below normal:
// 2 stays 2, while 5 and -2 both become -1.
LONG AcceptedPriority(LONG value) {
  for (LONG accepted : {-15L, -1L, 0L, 1L, 2L, 15L}) {
    if (value == accepted)
      return value;
  }
  return -1;
}

}  // namespace

// Converts the arguments, skips a leading program path and then tests every argument against every
// option. There is no else between the tests and no error for unknown text; where two arguments
// set the same value, the later one wins.
CommandLine ParseCommandLine(const std::vector<std::string>& raw) {
  CommandLine line;
  testprog::ConvertedArguments converted = testprog::ConvertArguments(raw);
  std::string text;
  for (const std::string& argument : converted.arguments)
    text += argument + " ";
  gg_trace.Trace(TRACE_LEVEL_VERBOSECC, "CLumbroApp::ProcessCmdLine", "Internal",
                 "Commandline is:", "%s", text.c_str());
  // The service starts the program with its options alone, without the program's own path in
  // front of them; a start by hand has the path first.
  std::size_t first = 0;
  if (!converted.arguments.empty()) {
    const std::string& a = converted.arguments[0];
    // Only the last path component is compared: "/OPT/LUMBRO" has its last slash at 4, so the
    // comparison starts at 5. Without a slash it starts at 0. Any other first argument is read as
    // an option.
    const std::size_t slash = a.find_last_of('/');
    if (a.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "LUMBRO") == 0)
      first = 1;
  }
  // A lone program path gives 1 > 1, false; a lone option without a path gives 1 > 0, true.
  line.command_line_mode = converted.arguments.size() > first;
  CCmdLineOptions& o = line.options;
  for (std::size_t i = first; i < converted.arguments.size(); ++i) {
    const std::string& a = converted.arguments[i];
    if (a.size() > kMaxArgumentLength)
      continue;
    std::string rest;
    DWORD value = 0;
    if (Find(a, "-DX"))
      o.direct3d = true;
    // Sets both subtests from the mask, so it also clears what an earlier "-DX" chose: 0X2 leaves
    // only memory, 0X3 gives both.
    if (ReadHex(a, "-SUBTESTS=0X", value)) {
      o.direct3d = (value & 1) != 0;
      o.memory = (value & 2) != 0;
    }
    // A card list turns all_cards off, while "-EXCLUDE=" and "-ALL" turn it on again, so the order
    // of the arguments decides between them.
    if (Find(a, "-CARDS=", &rest) && a.size() < kMaxListArgument) {
      o.cards = rest.substr(0, 6);
      o.all_cards = false;
    }
    if (Find(a, "-EXCLUDE=", &rest) && a.size() < kMaxListArgument) {
      o.excluded = rest.substr(0, 6);
      o.exclude_given = true;
      o.all_cards = true;
    }
    if (Find(a, "-ALL"))
      o.all_cards = true;
    if (Find(a, "-PARALLEL"))
      o.parallel = true;
    // atol() gives 0 for text that is no number, and 0 is an accepted priority.
    if (Find(a, "-PRIORITY=", &rest))
      o.priority = AcceptedPriority(std::atol(rest.c_str()));
    // The leading dash keeps this apart from "-DEFDURATION=", where "DURATION=" follows an F. The
    // text is stored unchecked and not converted here.
    if (Find(a, "-DURATION=", &rest))
      o.time_limit = rest.substr(0, 9);
    if (ReadHex(a, "-AFFINITY=0X", value))
      o.affinity = value;
    if (Find(a, "-LOOPS=", &rest))
      o.loops = rest.substr(0, 3);
    if (Find(a, "-VISIBILITY"))
      o.visibility = true;
    if (Find(a, "-DEFDURATION=", &rest))
      o.default_duration = rest.substr(0, 11);
    if (Find(a, "-HELP"))
      line.help = true;
    // The presence of a readable id, not its value, marks a start by the handler; giving the
    // default id explicitly counts too.
    if (ReadHex(a, "-ID=0X", value)) {
      line.test_id = value;
      line.started_by_handler = true;
    }
  }
  if (!line.command_line_mode)
    line.options = CCmdLineOptions{};
  return line;
}

std::string ComLogPath(const std::string& folder) {
  return folder + "/Lumbro.log";
}

// Opens with "w" and so empties the log. It must run before the card sections are written, because
// those are appended to the same file.
bool WriteComLog(const std::string& folder, const CCmdLineOptions& o) {
  std::FILE* file = std::fopen(ComLogPath(folder).c_str(), "w");
  if (file == nullptr)
    return false;
  std::fprintf(file, "%s\n\tGRAPHICS CARD LOG FILE\n%s\n\tCommand Line Inforamtion\n%s\n",
               kStarLine, kStarLine, kStarLine);
  std::fprintf(file, "\tGraphics cards to test: %s\n", o.cards.c_str());
  std::fprintf(file, "\tGraphics cards excluded from test: %s\n", o.excluded.c_str());
  std::fprintf(file, "\tAll cards to be tested: %d\n", o.all_cards ? 1 : 0);
  std::fprintf(file, "\tDirect3D test: %d\n", o.direct3d ? 1 : 0);
  std::fprintf(file, "\tGraphics memory test: %d\n", o.memory ? 1 : 0);
  std::fprintf(file, "\tTime limit: %s\n", o.time_limit.c_str());
  std::fprintf(file, "\tDefault duration of Direct3D test: %s\n", o.default_duration.c_str());
  std::fprintf(file, "\tLoops: %s\n", o.loops.c_str());
  std::fprintf(file, "\tParallel testing: %d\n", o.parallel ? 1 : 0);
  std::fprintf(file, "\tVisibility of Direct3D tests window: %d\n", o.visibility ? 1 : 0);
  // Buffered text may reach the file only here, so a failed close counts as a failed write.
  return std::fclose(file) == 0;
}

CConfigFile::CConfigFile() : m_szPath(testprog::SettingsFilePath()) {}

// Nothing is cached: each call goes to the settings file again, and the fallback is passed along
// for the reader to use.
int CConfigFile::Int(const char* key, int fallback) const {
  return testprog::ReadSettingInt(m_szPath, "Lumbro", key, fallback);
}

}  // namespace lumbro::program
