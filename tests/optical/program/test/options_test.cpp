/*
 * Pins down how command lines and "Crondel.ini" become the values a run uses. The argument tests
 * pass raw strings through ConvertArguments and then ReadOptions, and compare the resulting
 * options field by field. The settings tests write an ini text under the machine root, read it
 * with ReadSettings and check values, defaults and the list of problems. The last test also sends
 * values through WriteDialogSettings and reads the same file again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing.h"
#include "rotavo/program/RotavoOptions.h"
#include "rotavo/program/RotavoSettings.h"

namespace rotavo::program {
namespace {

// 33 arguments go in and 20 come out, so the surplus is dropped without an error. The 200 letters
// of the third are cut to 127.
TEST(RotavoOptions, ConvertArguments_UpperCasesTheFirst20) {
  std::vector<std::string> raw = {"rotavo", "-duration=5", std::string(200, 'x')};
  for (int i = 0; i < 30; ++i)
    raw.push_back("-eject=1");
  std::vector<std::string> converted = ConvertArguments(raw);
  ASSERT_EQ(converted.size(), 20u);
  EXPECT_EQ(converted[1], "-DURATION=5");
  EXPECT_EQ(converted[2], std::string(127, 'X'));
}

TEST(RotavoOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    RotavoOptions expected;
  };
  // Builds an expected result from the defaults plus one change. Automatic is set beforehand
  // because every row with an option expects it, even the unknown one; only the bare program name
  // leaves the plain defaults.
  auto with = [](auto change) {
    RotavoOptions o;
    o.automatic = true;
    change(o);
    return o;
  };
  // In the subtest mask bit 0 selects the first entry and bit 1 the second, so 3 gives true, true,
  // false. Mask 4 has neither bit and expects three false entries. The 13 letters of the exclude
  // row are cut to 10, D to M.
  std::vector<Case> cases = {
      {{"R"}, RotavoOptions{}},
      {{"R", "-ID=0X00000A10"}, with([](RotavoOptions& o) { o.test_id = 0xA10; })},
      {{"R", "-SUBTESTS=0X00000001"}, with([](RotavoOptions& o) {
         o.subtests = std::vector<bool>{true, false, false};
       })},
      {{"R", "-SUBTESTS=0X00000002"}, with([](RotavoOptions& o) {
         o.subtests = std::vector<bool>{false, true, false};
       })},
      {{"R", "-SUBTESTS=0X00000003"}, with([](RotavoOptions& o) {
         o.subtests = std::vector<bool>{true, true, false};
       })},
      {{"R", "-SUBTESTS=0X00000004"}, with([](RotavoOptions& o) {
         o.subtests = std::vector<bool>{false, false, false};
       })},
      {{"R", "-DURATION=60"}, with([](RotavoOptions& o) { o.duration = 60; })},
      {{"R", "-PRIORITY=2"}, with([](RotavoOptions& o) { o.priority = 2; })},
      {{"R", "-EXCLUDE=DEFGHIJKLMNOP"}, with([](RotavoOptions& o) { o.exclude = "DEFGHIJKLM"; })},
      {{"R", "-CYCLES=3"}, with([](RotavoOptions& o) { o.cycles = 3; })},
      {{"R", "-EJECT=1"}, with([](RotavoOptions& o) { o.eject = true; })},
      {{"R", "-UNKNOWN=1"}, with([](RotavoOptions&) {})},
      // The test handler starts the program with its options alone: the first is an option.
      {{"-DURATION=0", "-ID=0X00000A10"}, with([](RotavoOptions& o) {
         o.duration = 0;
         o.test_id = 0xA10;
       })},
      {{"-duration=0"}, with([](RotavoOptions& o) { o.duration = 0; })},
  };
  for (const Case& c : cases) {
    // Names the failing row by its last argument, since all rows share the same expectations
    // below.
    SCOPED_TRACE(c.args.back());
    RotavoOptions o = ReadOptions(ConvertArguments(c.args));
    EXPECT_EQ(o.test_id, c.expected.test_id);
    EXPECT_EQ(o.automatic, c.expected.automatic);
    EXPECT_EQ(o.subtests, c.expected.subtests);
    EXPECT_EQ(o.duration, c.expected.duration);
    EXPECT_EQ(o.priority, c.expected.priority);
    EXPECT_EQ(o.exclude, c.expected.exclude);
    EXPECT_EQ(o.cycles, c.expected.cycles);
    EXPECT_EQ(o.eject, c.expected.eject);
  }
}

// Gives each settings test an ini file of its own below the machine root.
class RotavoSettingsTest : public platform::testing::MachineRootTest {
 protected:
  // The temporary stream is closed at the end of its statement, so the text is on disk before the
  // path is returned. A second call in the same test replaces the file.
  std::string Ini(const std::string& text) {
    std::string path = (machine_root() / "Crondel.ini").string();
    std::ofstream(path) << text;
    return path;
  }
};

TEST_F(RotavoSettingsTest, Defaults_AndValues) {
  RotavoSettings d = ReadSettings(Ini(""));
  EXPECT_TRUE(d.enabled);
  EXPECT_TRUE(d.auto_mode);
  EXPECT_EQ(d.stanet, 1u);
  EXPECT_EQ(d.test_time, 1u);
  EXPECT_EQ(d.allowed_errors, 10u);
  EXPECT_EQ(d.speed_limit, 10u);
  EXPECT_FALSE(d.eject);
  EXPECT_EQ(d.exclude, "");
  EXPECT_EQ(d.preselected, (std::vector<bool>{false, false, false}));

  // Both sections hold a TestTime: 30 from [Rotavo] must win over 999999 from [Env]. The 60
  // letters of Exclude are cut to 50, and the three test switches 1, 0, 1 fill preselected in that
  // order.
  RotavoSettings s = ReadSettings(
      Ini("[Env]\nAutoMode=0\nStanet=2\nTestTime=999999\n[Rotavo]\nRotavo=0\nTestTime=30\n"
          "AllowedErrors=3\n"
          "SpeedLimit=4\nEject=1\nExclude=" +
          std::string(60, 'e') +
          "\nRead Performance=1\nRead Compare=0\nButterfly=1\nDriveImages=/x.iso,audio\n"));
  EXPECT_FALSE(s.enabled);
  EXPECT_FALSE(s.auto_mode);
  EXPECT_EQ(s.stanet, 2u);
  EXPECT_EQ(s.test_time, 30u);
  EXPECT_EQ(s.allowed_errors, 3u);
  EXPECT_EQ(s.speed_limit, 4u);
  EXPECT_TRUE(s.eject);
  EXPECT_EQ(s.exclude, std::string(50, 'e'));
  EXPECT_EQ(s.preselected, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(s.drive_images, "/x.iso,audio");
  EXPECT_TRUE(s.problems.empty());
}

// The shared file's [Env] test time belongs to another program; the optical test's own values
// are range-checked, and one that cannot be taken is reported and leaves its default.
TEST_F(RotavoSettingsTest, ValuesThatCannotBeTaken_AreReportedAndLeaveTheDefault) {
  EXPECT_EQ(ReadSettings(Ini("[Env]\nTestTime=999999\n")).test_time, 1u);
  // The member pointer lets one loop check a different setting in each row.
  struct Case {
    const char* line;
    DWORD RotavoSettings::*field;
    DWORD fallback;
  };
  for (const Case& c : {Case{"SpeedLimit=-1", &RotavoSettings::speed_limit, 10},
                        Case{"SpeedLimit=fast", &RotavoSettings::speed_limit, 10},
                        Case{"TestTime=-5", &RotavoSettings::test_time, 1},
                        Case{"TestTime=1000000001", &RotavoSettings::test_time, 1},
                        Case{"TestTime=10s", &RotavoSettings::test_time, 1},
                        Case{"AllowedErrors=1001", &RotavoSettings::allowed_errors, 10}}) {
    RotavoSettings s = ReadSettings(Ini(std::string("[Rotavo]\n") + c.line + "\n"));
    EXPECT_EQ(s.*c.field, c.fallback) << c.line;
    // Must stop the test on a mismatch, because the next check reads the first problem.
    ASSERT_EQ(s.problems.size(), 1u) << c.line;
    // Searching backwards from position 0 can match only at the start, so this fixes the prefix,
    // such as "Crondel.ini [Rotavo] SpeedLimit=-1:", and leaves the reason after it free.
    EXPECT_EQ(s.problems[0].rfind(std::string("Crondel.ini [Rotavo] ") + c.line + ":", 0), 0u)
        << s.problems[0];
  }
  // The limits themselves are accepted: 1000 allowed errors pass here while 1001 is refused above.
  RotavoSettings edges =
      ReadSettings(Ini("[Rotavo]\nSpeedLimit=0\nTestTime=0\nAllowedErrors=1000\n"));
  EXPECT_TRUE(edges.problems.empty());
  EXPECT_EQ(edges.speed_limit, 0u);
  EXPECT_EQ(edges.test_time, 0u);
  EXPECT_EQ(edges.allowed_errors, 1000u);
}

TEST_F(RotavoSettingsTest, DialogValues_AreWrittenBack) {
  std::string path = Ini("[Env]\nTestTime=5\n[Rotavo]\nSpeedLimit=7\n");
  EXPECT_EQ(ReadSettings(path).test_time, 1u) << "[Env] is not the optical test's";
  // 1000000000 is the largest test time taken, as one more is refused in the test above.
  // SpeedLimit is not passed, so its 7 must survive the write.
  ASSERT_TRUE(WriteDialogSettings(path, 1000000000, 0, "DE"));
  RotavoSettings s = ReadSettings(path);
  EXPECT_EQ(s.test_time, 1000000000u);
  EXPECT_EQ(s.allowed_errors, 0u);
  EXPECT_EQ(s.exclude, "DE");
  EXPECT_EQ(s.speed_limit, 7u);
}

}  // namespace
}  // namespace rotavo::program
