// The command line every test program reads: conversion of the arguments, the option readers
// and the text the logs show.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testprog/Options.h"

namespace {

using testprog::CommandLineText;
using testprog::ConvertArguments;
using testprog::ConvertedArguments;

// Checks the limits of argument conversion, the cut of the logged command line and the option
// readers. The cases sit on either side of each limit, and the readers are given arguments already
// in capitals.
TEST(TestProgramOptions, Conversion_UpperCasesAndRefusesWhatDoesNotFit) {
  ConvertedArguments fits = ConvertArguments({"dravik", "-id=0x0100", std::string(255, 'a')});
  EXPECT_FALSE(fits.failed);
  EXPECT_EQ(fits.arguments,
            (std::vector<std::string>{"DRAVIK", "-ID=0X0100", std::string(255, 'A')}));

  // One byte over the 255 that passed above. Conversion stops there, so the "-id" behind it is
  // missing too.
  const std::string too_long(256, 'b');
  ConvertedArguments long_argument = ConvertArguments({"dravik", "-full", too_long, "-id=0x1"});
  ASSERT_TRUE(long_argument.failed);
  EXPECT_EQ(*long_argument.failed, too_long);
  EXPECT_EQ(long_argument.arguments, (std::vector<std::string>{"DRAVIK", "-FULL"}));

  // Twenty arguments fill the list; the next one is refused and reported in its original lower
  // case.
  std::vector<std::string> many(20, "-full");
  many.push_back("-id=0x0200");
  ConvertedArguments too_many = ConvertArguments(many);
  ASSERT_TRUE(too_many.failed);
  EXPECT_EQ(*too_many.failed, "-id=0x0200");
  EXPECT_EQ(too_many.arguments.size(), 20u);
}

TEST(TestProgramOptions, CommandLineText_EachArgumentWithABlankCutTo259) {
  EXPECT_EQ(CommandLineText({"DRAVIK", "-FULL"}), "DRAVIK -FULL ");
  // Three times 100 characters and a blank make 303 bytes, well over the limit.
  std::vector<std::string> long_args(3, std::string(100, 'X'));
  EXPECT_EQ(CommandLineText(long_args).size(), 259u);
  // Never inside a character.
  std::string umlauts;
  // 200 two-byte characters and the blank make 401 bytes. Byte 259 is the second half of a
  // character, so the cut falls back to 258, which is 129 whole characters.
  for (int i = 0; i < 200; ++i)
    umlauts += "\xC3\x84";
  std::string cut = CommandLineText({umlauts});
  EXPECT_EQ(cut.size(), 258u);
  EXPECT_EQ(cut.substr(cut.size() - 2), "\xC3\x84");
}

TEST(TestProgramOptions, Readers_MatchOnlyTheirPattern) {
  DWORD value = 7;
  EXPECT_TRUE(testprog::ReadHexOption("-MASK=0X1F", "-MASK=0X", value));
  EXPECT_EQ(value, 0x1Fu);
  // Eight digits at most; what follows them is not looked at.
  EXPECT_TRUE(testprog::ReadHexOption("-MASK=0X123456789", "-MASK=0X", value));
  EXPECT_EQ(value, 0x12345678u);
  EXPECT_FALSE(testprog::ReadHexOption("-MASK=0XZ", "-MASK=0X", value));
  EXPECT_FALSE(testprog::ReadHexOption("-MASKS=0X1", "-MASK=0X", value));
  // Neither a value without digits nor a different prefix has touched the target.
  EXPECT_EQ(value, 0x12345678u);

  EXPECT_EQ(testprog::ReadDecimalOption("-TIME=-12", "-TIME="), -12);
  // Values outside the 32-bit range stop at its ends.
  EXPECT_EQ(testprog::ReadDecimalOption("-TIME=99999999999", "-TIME="), 2147483647);
  EXPECT_EQ(testprog::ReadDecimalOption("-TIME=-99999999999", "-TIME="), -2147483647 - 1);
  EXPECT_FALSE(testprog::ReadDecimalOption("-TIME=", "-TIME="));
  EXPECT_FALSE(testprog::ReadDecimalOption("-TIMES=1", "-TIME="));

  DWORD id = 0x500;
  // The prefix includes "0X", so an id without it is refused and the preset stays.
  EXPECT_FALSE(testprog::ReadTestIdOption("-ID=12", id));
  EXPECT_EQ(id, 0x500u);
  // Leading zeros count towards the eight digits, which this id uses in full.
  EXPECT_TRUE(testprog::ReadTestIdOption("-ID=0X0000A001", id));
  EXPECT_EQ(id, 0xA001u);
}

}  // namespace
