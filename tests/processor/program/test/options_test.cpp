// The command line, the settings and the run they give.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "numbrel/program/Options.h"
#include "testprog/Options.h"

namespace {

using namespace numbrel::program;

// These tests follow a command line through its two steps: Read converts the arguments and parses
// them into NumbrelOptions, and MakeRunConfig merges those options with settings built in memory
// into the run's numbers. The tables keep one expectation per row, and SCOPED_TRACE names the row
// that fails. The last tests check the handing out of processors and the settings that a missing
// file gives.
NumbrelOptions Read(const std::vector<std::string>& args) {
  NumbrelOptions options;
  ReadOptions(testprog::ConvertArguments(args).arguments, options);
  return options;
}

TEST(NumbrelOptions, Table_ReadsEachOptionCaseInsensitively) {
  NumbrelOptions none = Read({"Numbrel"});
  EXPECT_EQ(none.client_id, 0x500u);
  EXPECT_FALSE(none.started_by_handler);
  EXPECT_EQ(none.affinity, 0xFFFFFFFFu);
  EXPECT_EQ(none.priority, 0);
  EXPECT_EQ(none.action, 0u);
  EXPECT_EQ(none.pause, 0u);
  EXPECT_FALSE(none.duration);
  EXPECT_FALSE(none.any_argument);

  NumbrelOptions all = Read({"numbrel", "-id=0x00000a01", "-affinity=0x0000000c", "-priority=-2",
                             "-action=5000", "-pause=1000", "-duration=600"});
  EXPECT_EQ(all.client_id, 0xA01u);
  EXPECT_TRUE(all.started_by_handler);
  EXPECT_EQ(all.affinity, 0xCu);
  EXPECT_EQ(all.priority, -2);
  EXPECT_EQ(all.action, 5000u);
  EXPECT_EQ(all.pause, 1000u);
  EXPECT_EQ(all.duration, 600u);
  EXPECT_TRUE(all.any_argument);

  // A negative period is no period; an unknown argument is ignored but still an argument.
  NumbrelOptions odd = Read({"Numbrel", "-action=-5", "-verbose"});
  // The two duration fields tell three cases apart: a number taken, a text refused, and, as here,
  // no such argument at all, where both stay empty.
  EXPECT_EQ(odd.action, 0u);
  EXPECT_FALSE(odd.duration);
  EXPECT_FALSE(odd.bad_duration);
  EXPECT_TRUE(odd.any_argument);

  // ReadClientId takes the client id alone: the valid -duration=5 in front of it is passed over
  // and leaves duration empty.
  NumbrelOptions first;
  ReadClientId(testprog::ConvertArguments({"Numbrel", "-duration=5", "-ID=0X0600"}).arguments,
               first);
  EXPECT_EQ(first.client_id, 0x600u);
  EXPECT_FALSE(first.duration);
}

TEST(NumbrelOptions, TestTimeThatCannotBeTaken_IsKeptAsBad) {
  struct Case {
    const char* argument;
    std::optional<DWORD> duration;
  };
  // Only plain decimal digits from 0 to 2147483647 are taken. A sign, a trailing letter, an empty
  // value or a number one above the top leaves duration empty, and 0 is a real value, distinct
  // from none.
  const Case cases[] = {
      {"-DURATION=0", 0u},
      {"-duration=2147483647", 2147483647u},
      {"-DURATION=", std::nullopt},
      {"-DURATION=ABC", std::nullopt},
      {"-DURATION=-1", std::nullopt},
      {"-DURATION=+60", std::nullopt},
      {"-DURATION=60S", std::nullopt},
      {"-DURATION=2147483648", std::nullopt},
      {"-DURATION=99999999999", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    NumbrelOptions options = Read({"Numbrel", "-ID=0X00000500", c.argument});
    EXPECT_EQ(options.duration, c.duration);
    if (c.duration) {
      EXPECT_FALSE(options.bad_duration);
    } else {
      // The whole argument is kept, name and value, so that it can be reported as it was given.
      // The expected text goes through the same conversion as the parsed one, and index 0 is right
      // because no program name precedes it here.
      EXPECT_EQ(options.bad_duration, testprog::ConvertArguments({c.argument}).arguments[0]);
    }
  }
}

TEST(NumbrelRunConfig, CommandLineAndSettings) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    NumbrelSettings settings;
    int workers;
    DWORD test_time;
    // Empty means that no end timer is set, while 0 is a timer that is due at once; the rows for
    // -DURATION=0 and for no limit depend on the difference.
    std::optional<ULONGLONG> end_timer_ms;
    bool auto_end;
    bool exit_flag;
    DWORD action_ms;
    // One action and its pause together: 5000 + 1000 = 6000 from the command line, 3000 + 3000 =
    // 6000 from the settings, and 100 + 0 = 100 when a caller gives the action alone.
    DWORD period_ms;
  };
  NumbrelSettings defaults;
  NumbrelSettings timed = defaults;
  timed.timer_control = 1;
  timed.env.test_time = 120;
  NumbrelSettings forty = defaults;
  forty.threads = 40;
  NumbrelSettings eight = defaults;
  eight.threads = 8;
  NumbrelSettings wait_for_server = timed;
  wait_for_server.env.auto_mode = false;
  NumbrelSettings no_limit = timed;
  no_limit.env.test_time = testprog::kNoTimeLimit;

  const Case cases[] = {
      {"no arguments: one worker per processor, no limit",
       {"N"},
       defaults,
       4,
       999999,
       std::nullopt,
       true,
       true,
       3000,
       6000},
      {"command line",
       {"N", "-DURATION=600", "-ACTION=5000", "-PAUSE=1000"},
       defaults,
       4,
       600,
       600000,
       true,
       false,
       5000,
       6000},
      {"command line with an empty mask",
       {"N", "-DURATION=5", "-AFFINITY=0x0"},
       defaults,
       0,
       5,
       5000,
       true,
       false,
       0,
       0},
      {"command line on two processors",
       {"N", "-DURATION=0", "-AFFINITY=0x5"},
       defaults,
       2,
       0,
       0,
       true,
       false,
       0,
       0},
      // The settings' test time is shared by every program: a caller's start never takes it.
      {"only the client id: test time 0, not the settings'",
       {"N", "-ID=0x0500"},
       timed,
       4,
       0,
       0,
       true,
       false,
       0,
       0},
      {"only the client id and the action period",
       {"N", "-ID=0x0500", "-ACTION=100"},
       no_limit,
       4,
       0,
       0,
       true,
       false,
       100,
       100},
      {"a misspelt test time is an unknown argument: test time 0",
       {"N", "-ID=0x0500", "-DURATON=60"},
       no_limit,
       4,
       0,
       0,
       true,
       false,
       0,
       0},
      {"NumOfThrds 8", {"N"}, eight, 8, 999999, std::nullopt, true, true, 3000, 6000},
      {"NumOfThrds 40", {"N"}, forty, 32, 999999, std::nullopt, true, true, 3000, 6000},
      {"AutoMode 0, Stanet 1", {"N"}, wait_for_server, 4, 120, 120000, false, false, 3000, 6000},
      {"TestTime 999999 sets no timer",
       {"N"},
       no_limit,
       4,
       999999,
       std::nullopt,
       true,
       true,
       3000,
       6000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With the four-bit mask 0xF the default affinity 0xFFFFFFFF leaves four workers, 0x5 leaves
    // bits 0 and 2 and so two workers, and 0x0 leaves none.
    RunConfig config = MakeRunConfig(Read(c.args), c.settings, 0xF, 4);
    EXPECT_EQ(config.workers, c.workers);
    EXPECT_EQ(config.test_time, c.test_time);
    // The progress counts steps of ten seconds in whole numbers, so a test time of 120 gives 12
    // and one of 5 gives 0.
    EXPECT_EQ(config.max_progress, c.test_time / 10);
    EXPECT_EQ(config.end_timer_ms, c.end_timer_ms);
    EXPECT_EQ(config.auto_end, c.auto_end);
    EXPECT_EQ(config.exit_flag, c.exit_flag);
    EXPECT_EQ(config.action_ms, c.action_ms);
    EXPECT_EQ(config.period_ms, c.period_ms);
  }
  // The limit of 32 workers is not applied silently: the flag is set and the configured 40 is kept
  // beside the reduced number.
  RunConfig capped = MakeRunConfig(Read({"N"}), forty, 0xF, 4);
  EXPECT_TRUE(capped.workers_capped);
  EXPECT_EQ(capped.configured_workers, 40);
}

// Bits 1 and 3 of 0xA go to four workers as 1, 3, 1, 3, and after bit 31 the search starts again
// at bit 0. An empty mask gives an empty list, whatever number of workers is asked for.
TEST(NumbrelRunConfig, ProcessorsInTurnWrappingFromBit31) {
  EXPECT_EQ(AssignProcessors(0xA, 4), (std::vector<DWORD>{1, 3, 1, 3}));
  EXPECT_EQ(AssignProcessors(0x80000001u, 3), (std::vector<DWORD>{0, 31, 0}));
  EXPECT_TRUE(AssignProcessors(0, 3).empty());
}

// A settings file that cannot be found leaves the program disabled, with no time limit and with
// periods of 3000 each.
TEST(NumbrelSettings, FileKeysAndDefaults) {
  NumbrelSettings missing = ReadNumbrelSettings("/nonexistent/Crondel.ini");
  EXPECT_FALSE(missing.enabled);
  EXPECT_EQ(missing.threads, 0);
  EXPECT_EQ(missing.action_period, 3000u);
  EXPECT_EQ(missing.pause_period, 3000u);
  EXPECT_EQ(missing.env.test_time, testprog::kNoTimeLimit);
}

}  // namespace
