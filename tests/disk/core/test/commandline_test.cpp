/*
 * Checks how an argument list becomes a ParsedCommandLine and what is then done with its record. A
 * table drives ParseCommandLine and compares the fields of each result, and a second test covers
 * lists that are refused with a text in list_error. The last two tests hand the parsed record on,
 * to IsSelected for the choice of a drive and to CommandSection for the log text. Element 0 of
 * each argument list is the program name, so options start at index 1.
 */
#include "platvo/CommandLine.h"

#include <gtest/gtest.h>

namespace platvo {
namespace {

TEST(PlatvoOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    // `all` stays true until -DRIVES gives a list; -EXCLUDE alone leaves it true.
    // -SUBTESTS=0X00000003 sets both subtest flags, and with no subtest option both stay false.
    bool butterfly, sequential, all;
    // These values stay text. Two of them are cut when too long: -PERCENTAGE=1500 gives 150 and
    // -DURATION=12345678901 gives 123456789.
    std::string drives, exclude, time_limit, loops, percentage;
    // -15 is taken as given, while 5 comes back as -1; without the option it is 0.
    LONG priority;
    // Both are read as hexadecimal after 0X, so 0X0000000C gives 12. The id is 0x600 without -ID,
    // and also for -ID=12.
    DWORD affinity, id;
  } cases[] = {
      // clang-format off
      {{"Platvo", "-DRIVES=CD", "-BT"}, true, false, false, "CD", "", "", "", "", 0, 0, 0x600},
      {{"Platvo", "-EXCLUDE=c", "-RW"}, false, true, true, "", "C", "", "", "", 0, 0, 0x600},
      {{"Platvo", "-duration=60", "-LOOPS=3", "-SUBTESTS=0X00000003"},
       true, true, true, "", "", "60", "3", "", 0, 0, 0x600},
      {{"Platvo", "-PERCENTAGE=1500", "-PRIORITY=5", "-AFFINITY=0X0000000C", "-ID=0X00000612"},
       false, false, true, "", "", "", "", "150", -1, 12, 0x612},
      {{"Platvo", "-PRIORITY=-15", "-DURATION=12345678901"},
       false, false, true, "", "", "123456789", "", "", -15, 0, 0x600},
      {{"Platvo", "-DRIVES=/srv/Data,/mnt/x", "-BT"},
       true, false, false, "/srv/Data,/mnt/x", "", "", "", "", 0, 0, 0x600},
      // Mount folder lists are taken whole, beyond the 40 characters of letter lists.
      {{"Platvo", "-DRIVES=/srv/a-rather-long-mount-folder-name,/mnt/another-one", "-RW"},
       false, true, false, "/srv/a-rather-long-mount-folder-name,/mnt/another-one", "", "", "",
       "", 0, 0, 0x600},
      {{"Platvo", "-SUBTESTS=0XZZ", "-ID=12"}, false, false, true, "", "", "", "", "", 0, 0, 0x600},
      // clang-format on
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    ParsedCommandLine p = ParseCommandLine(c.args);
    EXPECT_TRUE(p.has_record);
    EXPECT_EQ(p.record.butterfly, c.butterfly);
    EXPECT_EQ(p.record.sequential, c.sequential);
    EXPECT_EQ(p.record.all, c.all);
    EXPECT_EQ(p.record.drive_letters, c.drives);
    EXPECT_EQ(p.record.exclude_letters, c.exclude);
    EXPECT_EQ(p.record.time_limit, c.time_limit);
    EXPECT_EQ(p.record.loops, c.loops);
    EXPECT_EQ(p.record.percentage, c.percentage);
    EXPECT_EQ(p.record.priority, c.priority);
    EXPECT_EQ(p.record.affinity, c.affinity);
    EXPECT_EQ(p.client_id, c.id);
    // Rows with unusable numbers, such as -SUBTESTS=0XZZ, expect no text here either.
    EXPECT_EQ(p.record.list_error, "");
  }
  EXPECT_FALSE(ParseCommandLine({"Platvo"}).has_record);
  EXPECT_TRUE(ParseCommandLine({"Platvo", "-help"}).help);
}

// A list that cannot be taken as given is refused: dropped or cut, it would select other drives
// (without it, every drive).
TEST(PlatvoOptions, ListThatCannotBeTaken_IsAnErrorNeverAll) {
  // The value is 4101 characters long with its slash: folder lists have a limit too, far above
  // that of letter lists.
  const std::string long_folders = "-DRIVES=/" + std::string(4100, 'x');
  // Counted with the option name, both letter arguments are 40 characters long: 8 + 32 and 9 + 31.
  const std::vector<std::string> refused[] = {
      {"Platvo", "-DRIVES=CDEFGHIJKLMNOPQRSTUVWXYZABCDEFGH", "-BT"},
      {"Platvo", "-EXCLUDE=CDEFGHIJKLMNOPQRSTUVWXYZABCDEFG", "-BT"},
      {"Platvo", "-RW", long_folders},
      {"Platvo", "-EXCLUDE=/" + std::string(4100, 'y'), "-RW"},
  };
  for (const auto& args : refused) {
    // Cut to 50 characters, as an argument here can run to thousands.
    SCOPED_TRACE(args[1].substr(0, 50));
    ParsedCommandLine p = ParseCommandLine(args);
    EXPECT_NE(p.record.list_error.find("drive list too long: -"), std::string::npos)
        << p.record.list_error;
    EXPECT_TRUE(p.record.drive_letters.empty());
  }
  // 39 characters still make a letter list.
  ParsedCommandLine ok = ParseCommandLine({"Platvo", "-DRIVES=CDEFGHIJKLMNOPQRSTUVWXYZABCDE"});
  EXPECT_EQ(ok.record.list_error, "");
  EXPECT_EQ(ok.record.drive_letters, "CDEFGHIJKLMNOPQRSTUVWXYZABCDE");
  EXPECT_FALSE(ok.record.all);
}

// A record matches either by letter or by mount folder, depending on how its list was written. A
// volume with letter 0 matches no letter list, and /data/ in a list still matches the folder
// /data. Folders are compared whole: the root is not selected by /data, although that path begins
// with it.
TEST(PlatvoOptions, Selection_ByLetterOrMountFolder) {
  CommandLineRecord letters = ParseCommandLine({"Platvo", "-DRIVES=CE", "-BT"}).record;
  CommandLineRecord paths = ParseCommandLine({"Platvo", "-DRIVES=/data/,/srv", "-BT"}).record;
  CommandLineRecord except = ParseCommandLine({"Platvo", "-EXCLUDE=/data", "-BT"}).record;
  EXPECT_TRUE(IsSelected(letters, 'C', "/"));
  EXPECT_FALSE(IsSelected(letters, 'D', "/data"));
  EXPECT_FALSE(IsSelected(letters, 0, "/z"));
  EXPECT_TRUE(IsSelected(paths, 'D', "/data"));
  EXPECT_TRUE(IsSelected(paths, 'F', "/srv"));
  EXPECT_FALSE(IsSelected(paths, 'C', "/"));
  EXPECT_FALSE(IsSelected(except, 'D', "/data"));
  EXPECT_TRUE(IsSelected(except, 'C', "/"));
}

// The text is compared byte for byte, so the labels as spelled, the blank after the colon of an
// empty value and the closing empty line all count. Values appear as parsed, not as typed:
// priority 5 prints as -1 and affinity 0X00000003 as 3.
TEST(PlatvoOptions, CommandSection_IsExact) {
  ParsedCommandLine p = ParseCommandLine(
      {"Platvo", "-DRIVES=CD", "-BT", "-DURATION=60", "-PRIORITY=5", "-AFFINITY=0X00000003"});
  const std::string stars = "******************************************************************\n";
  EXPECT_EQ(CommandSection(p.record), stars + "\tCOMMAND LINE LOG FILE\n" + stars +
                                          "\tDrives to test: CD\n"
                                          "\tDrives excluded from test: \n"
                                          "\tAll drives to be tested: 0\n"
                                          "\tButterfly test: 1\n"
                                          "\tSequential test: 0\n"
                                          "\tTime limit: 60\n"
                                          "\tLoops: \n"
                                          "\tPercentage freespace specified %: \n"
                                          "\tPriorty set: -1\n"
                                          "\tAffinity set: 3\n"
                                          "\n");
}

}  // namespace
}  // namespace platvo
