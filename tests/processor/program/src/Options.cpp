// The options table, the settings and the run they give.
#include "numbrel/program/Options.h"

#include <bit>
#include <limits>
#include <string_view>

#include "testprog/Options.h"

namespace numbrel::program {

namespace {

// Turns the command line and the INI file into one RunConfig and spreads the workers over the
// processors. ReadOptions and ReadNumbrelSettings fill separate structures, which MakeRunConfig
// joins: a run with arguments takes its times and worker count from them, a run without takes them
// from the settings. AssignProcessors then picks a processor number for each worker from a mask.
constexpr const char* kSection = "RezeZiro";

void ReadId(const std::string& argument, NumbrelOptions& options) {
  if (testprog::ReadTestIdOption(argument, options.client_id))
    options.started_by_handler = true;
}

// A negative time is no time.
DWORD NonNegative(LONG value) {
  return value > 0 ? static_cast<DWORD>(value) : 0;
}

constexpr std::string_view kDurationPrefix = "-DURATION=";

// The test time of "-DURATION=": decimal digits only, within the 32-bit range of "%ld". A sign,
// a unit or a value the pattern would hold at its end is no test time.
std::optional<DWORD> StrictSeconds(std::string_view digits) {
  // Ten digits cannot overflow the 64-bit value, so the range check after the loop is reliable:
  // "2147483648" passes here and is refused there.
  if (digits.empty() || digits.size() > 10)
    return std::nullopt;
  unsigned long long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > static_cast<unsigned long long>(std::numeric_limits<LONG>::max()))
    return std::nullopt;
  return static_cast<DWORD>(value);
}

}  // namespace

void ReadClientId(const std::vector<std::string>& arguments, NumbrelOptions& options) {
  for (const std::string& argument : arguments)
    ReadId(argument, options);
}

void ReadOptions(const std::vector<std::string>& arguments, NumbrelOptions& options) {
  using testprog::ReadDecimalOption;
  // The first argument is the program's name. One more of whatever kind, even an unknown one,
  // selects the command line branch of MakeRunConfig.
  options.any_argument = arguments.size() > 1;
  for (const std::string& argument : arguments) {
    ReadId(argument, options);
    testprog::ReadHexOption(argument, "-AFFINITY=0X", options.affinity);
    if (std::optional<LONG> value = ReadDecimalOption(argument, "-PRIORITY="))
      options.priority = *value;
    if (std::optional<LONG> value = ReadDecimalOption(argument, "-ACTION="))
      options.action = NonNegative(*value);
    if (std::optional<LONG> value = ReadDecimalOption(argument, "-PAUSE="))
      options.pause = NonNegative(*value);
    if (argument.compare(0, kDurationPrefix.size(), kDurationPrefix) == 0) {
      options.duration = StrictSeconds(std::string_view(argument).substr(kDurationPrefix.size()));
      // A malformed time leaves duration empty, and the whole argument is kept in bad_duration.
      if (!options.duration)
        options.bad_duration = argument;
    }
  }
}

NumbrelSettings ReadNumbrelSettings(const std::string& ini_path) {
  using testprog::ReadSettingInt;
  NumbrelSettings settings;
  settings.enabled = ReadSettingInt(ini_path, kSection, "RezeZiro", 0) != 0;
  // Zero stands for one worker per processor, see MakeRunConfig.
  settings.threads = ReadSettingInt(ini_path, kSection, "NumOfThrds", 0);
  settings.timer_control = ReadSettingInt(ini_path, kSection, "TimerControl", 0);
  settings.action_period =
      static_cast<DWORD>(ReadSettingInt(ini_path, kSection, "ActionPeriod", 3000));
  settings.pause_period =
      static_cast<DWORD>(ReadSettingInt(ini_path, kSection, "PausePeriod", 3000));
  settings.env = testprog::ReadEnvSettings(ini_path);
  return settings;
}

RunConfig MakeRunConfig(const NumbrelOptions& options, const NumbrelSettings& settings,
                        DWORD process_mask, int processors) {
  RunConfig config;
  // The option can narrow the process mask but not widen it: 0x0F with 0x06 gives 0x06.
  config.mask = process_mask & options.affinity;
  config.priority = options.priority;
  // The settings are not consulted here. With mask 0x05, a duration of 30, action 10 and pause 10
  // the run has two workers, a 30000 ms end timer, a progress maximum of 3 and a period of 20 ms.
  if (options.any_argument) {
    config.auto_end = true;
    config.test_time = options.duration.value_or(0);
    config.end_timer_ms = static_cast<ULONGLONG>(config.test_time) * 1000;
    config.max_progress = config.test_time / 10;
    config.workers = std::popcount(config.mask);
    config.action_ms = options.action;
    config.period_ms = options.action + options.pause;
    return config;
  }
  int workers = settings.threads != 0 ? settings.threads : processors;
  // Keeps the count from before the cap: 40 configured threads stay 40 here while workers becomes
  // 32.
  config.configured_workers = workers;
  if (workers > kMaxWorkers) {
    config.workers_capped = true;
    workers = kMaxWorkers;
  }
  // An empty mask leaves no processor to run on, and a negative thread count becomes zero.
  config.workers = config.mask == 0 ? 0 : std::max(workers, 0);
  config.test_time = settings.env.test_time;
  config.max_progress = config.test_time / 10;
  if (settings.timer_control != 0 && config.test_time != testprog::kNoTimeLimit)
    config.end_timer_ms = static_cast<ULONGLONG>(config.test_time) * 1000;
  config.exit_flag = settings.env.auto_mode;
  config.auto_end = settings.env.EndsOnTestTime();
  config.action_ms = options.action != 0 ? options.action : settings.action_period;
  const DWORD pause = options.pause != 0 ? options.pause : settings.pause_period;
  config.period_ms = config.action_ms + pause;
  return config;
}

// Deals out the mask's set bits in turn and starts over when they run out: mask 0x05 and three
// workers give 0, 2, 0.
std::vector<DWORD> AssignProcessors(DWORD mask, int workers) {
  std::vector<DWORD> processors;
  // With no bit set the search loop below would not end.
  if (mask == 0)
    return processors;
  DWORD start = 0;
  for (int t = 0; t < workers; ++t) {
    // After bit 31 start is 32, which has to wrap to 0, as a shift by 32 is undefined.
    DWORD bit = start % 32;
    while (((mask >> bit) & 1) == 0)
      bit = (bit + 1) % 32;
    processors.push_back(bit);
    start = bit + 1;
  }
  return processors;
}

}  // namespace numbrel::program
