// The command line: conversion of the arguments and the options table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravik/program/Options.h"

namespace {

using dravik::program::CommandLineText;
using dravik::program::ConvertArguments;
using dravik::program::ConvertedArguments;
using dravik::program::DravikOptions;
using dravik::program::ReadOptions;
using dravik::program::ReadTestId;

// Starts from default options and calls ReadOptions() alone. The ids expected in the table are
// thus read by this pass too, without ReadTestId().
DravikOptions Read(const std::vector<std::string>& args) {
  DravikOptions options;
  ReadOptions(ConvertArguments(args).arguments, options);
  return options;
}

TEST(DravikOptions, Table_ReadsEachOptionCaseInsensitively) {
  // The fields after `args` stand in the order of the values in each row, so a new field has to be
  // added to all rows.
  struct Case {
    std::vector<std::string> args;
    DWORD test_id;
    bool by_handler;
    bool full;
    DWORD affinity;
    int priority;
    DWORD duration;
    DWORD subtests;
    DWORD maxmem;
  };
  // The first row gives the defaults. The others repeat them for whatever their arguments leave
  // alone, so an option that changes a second field is noticed. started_by_handler becomes true
  // only with an id that converts: "-id=0xZZ" leaves it false and the id at 1024.
  const Case cases[] = {
      {{"Dravik"}, 1024, false, false, 0xFFFFFFFF, 0, 0, 0, 100},
      // The service appends "-id=0x%4.4x".
      {{"Dravik", "-id=0x0200"}, 0x200, true, false, 0xFFFFFFFF, 0, 0, 0, 100},
      {{"Dravik", "-ID=0X0000ABCD"}, 0xABCD, true, false, 0xFFFFFFFF, 0, 0, 0, 100},
      {{"Dravik", "-full"}, 1024, false, true, 0xFFFFFFFF, 0, 0, 0, 100},
      // "-FULL" is a whole argument.
      {{"Dravik", "-fuller"}, 1024, false, false, 0xFFFFFFFF, 0, 0, 0, 100},
      {{"Dravik", "-affinity=0x0a"}, 1024, false, false, 0x0A, 0, 0, 0, 100},
      {{"Dravik", "-threadprio=2"}, 1024, false, false, 0xFFFFFFFF, 2, 0, 0, 100},
      {{"Dravik", "-priority=-1"}, 1024, false, false, 0xFFFFFFFF, -1, 0, 0, 100},
      {{"Dravik", "-duration=600"}, 1024, false, false, 0xFFFFFFFF, 0, 600, 0, 100},
      {{"Dravik", "-subtests=0x0c"}, 1024, false, false, 0xFFFFFFFF, 0, 0, 0x0C, 100},
      {{"Dravik", "-MAXMEM=50"}, 1024, false, false, 0xFFFFFFFF, 0, 0, 0, 50},
      // A number that does not convert matches no pattern.
      {{"Dravik", "-maxmem=half", "-duration=", "-id=0xZZ"},
       1024,
       false,
       false,
       0xFFFFFFFF,
       0,
       0,
       0,
       100},
      // Eight hexadecimal digits at most; what follows the number is not looked at.
      {{"Dravik", "-affinity=0x123456789", "-duration=12s"},
       1024,
       false,
       false,
       0x12345678,
       0,
       12,
       0,
       100},
      // A later argument wins.
      {{"Dravik", "-threadprio=1", "-priority=-2"}, 1024, false, false, 0xFFFFFFFF, -2, 0, 0, 100},
  };
  for (const Case& c : cases) {
    // Adds the command line to each failure message, as the rows have no names.
    SCOPED_TRACE(CommandLineText(c.args));
    DravikOptions options = Read(c.args);
    EXPECT_EQ(options.test_id, c.test_id);
    EXPECT_EQ(options.started_by_handler, c.by_handler);
    EXPECT_EQ(options.full, c.full);
    EXPECT_EQ(options.affinity, c.affinity);
    EXPECT_EQ(options.thread_priority, c.priority);
    EXPECT_EQ(options.duration, c.duration);
    EXPECT_EQ(options.subtest_mask, c.subtests);
    EXPECT_EQ(options.maximum_memory, c.maxmem);
  }
}

// The memory share is held between 1 and 100, so -5 becomes 1 and 250 becomes 100. A negative
// duration becomes 0, while 2147483647, the largest signed 32-bit value, is kept.
TEST(DravikOptions, MaxMemAndDuration_AreKeptInRange) {
  struct Case {
    std::string arg;
    DWORD maxmem;
    DWORD duration;
  };
  // One argument per row; the other column then holds its default, 100 or 0. The value 99999999999
  // does not fit in 32 bits and must still end at the upper limit instead of wrapping.
  const Case cases[] = {
      {"-MAXMEM=0", 1, 0},
      {"-MAXMEM=-5", 1, 0},
      {"-MAXMEM=250", 100, 0},
      {"-MAXMEM=99999999999", 100, 0},
      {"-MAXMEM=1", 1, 0},
      {"-DURATION=-30", 100, 0},
      {"-DURATION=2147483647", 100, 2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    DravikOptions options = Read({"Dravik", c.arg});
    EXPECT_EQ(options.maximum_memory, c.maxmem);
    EXPECT_EQ(options.duration, c.duration);
  }
}

TEST(DravikOptions, FirstPass_ReadsOnlyTheTestId) {
  DravikOptions options;
  // The other options stand before the id, so the pass must step over them. The limit stays at 100
  // although the line says 5.
  ReadTestId(ConvertArguments({"Dravik", "-full", "-maxmem=5", "-id=0x0300"}).arguments, options);
  EXPECT_EQ(options.test_id, 0x300u);
  EXPECT_TRUE(options.started_by_handler);
  EXPECT_FALSE(options.full);
  EXPECT_EQ(options.maximum_memory, 100u);
}

}  // namespace
