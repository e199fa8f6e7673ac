// The graphics test's command line, its settings and the command-line part of "Lumbro.log".
#include <gtest/gtest.h>

#include "lumbro/program/CCmdLineOptions.h"
#include "testprog/testing/ProgramTesting.h"

namespace lumbro::program {
namespace {

using testprog::testing::ProgramTest;
using testprog::testing::ReadFile;

// One row of the table: the arguments without the program's path, and the options and test id they
// must give. The id has a default, so only a row that passes -id names one.
struct OptionCase {
  std::vector<std::string> arguments;
  CCmdLineOptions expected;
  DWORD test_id = kDefaultTestId;
};

// Starts from the default options and lets the row change them, so a row names only the fields
// that must differ from the defaults. The parameter is a plain function pointer, so a row's lambda
// cannot capture anything.
CCmdLineOptions With(void (*change)(CCmdLineOptions&)) {
  CCmdLineOptions o;
  change(o);
  return o;
}

// Compares field by field without stopping at the first difference, and puts the row's arguments
// into each message. A field added to the options needs its own line here, or a wrong value in it
// goes unnoticed.
void ExpectSame(const CCmdLineOptions& got, const CCmdLineOptions& want, const std::string& line) {
  EXPECT_EQ(got.direct3d, want.direct3d) << line;
  EXPECT_EQ(got.memory, want.memory) << line;
  EXPECT_EQ(got.exclude_given, want.exclude_given) << line;
  EXPECT_EQ(got.all_cards, want.all_cards) << line;
  EXPECT_EQ(got.parallel, want.parallel) << line;
  EXPECT_EQ(got.visibility, want.visibility) << line;
  EXPECT_EQ(got.excluded, want.excluded) << line;
  EXPECT_EQ(got.cards, want.cards) << line;
  EXPECT_EQ(got.time_limit, want.time_limit) << line;
  EXPECT_EQ(got.default_duration, want.default_duration) << line;
  EXPECT_EQ(got.priority, want.priority) << line;
  EXPECT_EQ(got.affinity, want.affinity) << line;
  EXPECT_EQ(got.loops, want.loops) << line;
}

TEST(LumbroOptions, TableOfCommandLines) {
  const std::vector<OptionCase> cases = {
      {{"-dx", "-all", "-defduration=10"}, With([](CCmdLineOptions& o) {
         // -all leaves no trace in this row: all_cards is expected to stay as the defaults have
         // it.
         o.direct3d = true;
         o.default_duration = "10";
       })},
      {{"-dx", "-cards=2"}, With([](CCmdLineOptions& o) {
         o.direct3d = true;
         o.cards = "2";
         // Naming cards must also switch off all_cards, which is on by default.
         o.all_cards = false;
       })},
      // A list argument of 13 characters or more is not taken.
      {{"-cards=123456"}, CCmdLineOptions{}},
      {{"-dx", "-exclude=13"}, With([](CCmdLineOptions& o) {
         o.direct3d = true;
         // This argument has 11 characters, so it stays below the limit. Excluding cards leaves
         // all_cards at its default, unlike -cards.
         o.excluded = "13";
         o.exclude_given = true;
       })},
      {{"-subtests=0x00000003", "-parallel", "-visibility"},
       With([](CCmdLineOptions& o) { o.direct3d = o.memory = o.parallel = o.visibility = true; })},
      {{"-subtests=0x00000002"}, With([](CCmdLineOptions& o) { o.memory = true; })},
      {{"-priority=2"}, With([](CCmdLineOptions& o) { o.priority = 2; })},
      {{"-priority=-15"}, With([](CCmdLineOptions& o) { o.priority = -15; })},
      {{"-priority=7"}, With([](CCmdLineOptions& o) { o.priority = -1; })},
      // Texts are cut to their fields.
      {{"-duration=12345678901", "-loops=12345", "-defduration=123456789012345"},
       With([](CCmdLineOptions& o) {
         // Of 11 digits the first 9 stay, of the 5 for the loops 3, and of the 15 for the default
         // duration 11.
         o.time_limit = "123456789";
         o.loops = "123";
         o.default_duration = "12345678901";
       })},
      {{"-affinity=0x00000006"}, With([](CCmdLineOptions& o) { o.affinity = 6; })},
      // Options are found anywhere in an argument; the id is the service's.
      {{"x-DX", "-id=0x00000300"}, With([](CCmdLineOptions& o) { o.direct3d = true; }), 0x300},
  };
  for (const OptionCase& c : cases) {
    // The path goes first, as in an ordinary start.
    std::vector<std::string> argv = {"/install/Tests/Lumbro"};
    std::string line;
    for (const std::string& a : c.arguments) {
      argv.push_back(a);
      line += a + " ";
    }
    CommandLine parsed = ParseCommandLine(argv);
    // Holds for the row with the refused -cards argument too: an argument that sets no option
    // still makes it a command-line run.
    EXPECT_TRUE(parsed.command_line_mode) << line;
    ExpectSame(parsed.options, c.expected, line);
    EXPECT_EQ(parsed.test_id, c.test_id) << line;
    // A row counts as started by the handler just when its id differs from the default, here only
    // the one with 0x300.
    EXPECT_EQ(parsed.started_by_handler, c.test_id != kDefaultTestId) << line;
  }
}

// With no path in front, -DX stands where the program's name usually does and must still be read
// as an option.
TEST(LumbroOptions, StartedByTheServiceWithoutItsPath_TheFirstArgumentIsAnOption) {
  CommandLine parsed = ParseCommandLine({"-DX", "-ALL", "-id=0x0100"});
  EXPECT_TRUE(parsed.command_line_mode);
  EXPECT_TRUE(parsed.options.direct3d);
  EXPECT_EQ(parsed.test_id, 0x100u);
}

TEST(LumbroOptions, NoArgumentIsAnInteractiveRun_AndHelpIsAnOption) {
  CommandLine none = ParseCommandLine({"Lumbro"});
  EXPECT_FALSE(none.command_line_mode);
  // The literal pins the value of the default id, which the table compares only through its
  // constant.
  EXPECT_EQ(none.test_id, 0x1000u);
  EXPECT_FALSE(none.help);
  EXPECT_TRUE(ParseCommandLine({"Lumbro", "-help"}).help);
}

class LumbroLogs : public ProgramTest {};

TEST_F(LumbroLogs, ComLogHoldsTheCommandLineSection) {
  CCmdLineOptions o;
  o.direct3d = true;
  // Set directly, without the parser, so all_cards keeps its default. The log below therefore
  // shows both the list "12" and a 1 for all cards: the writer prints the fields as they stand.
  o.cards = "12";
  o.time_limit = "60";
  ASSERT_TRUE(WriteComLog(logfiles().string(), o));
  const std::string star = "******************************************************************\n";
  // The whole file is compared, so a change in wording, order or tabs fails here. Unset texts
  // leave nothing after the colon, and the duration of 30 comes from the defaults.
  EXPECT_EQ(ReadFile(logfiles() / "Lumbro.log"), star + "\tGRAPHICS CARD LOG FILE\n" + star +
                                                     "\tCommand Line Inforamtion\n" + star +
                                                     "\tGraphics cards to test: 12\n"
                                                     "\tGraphics cards excluded from test: \n"
                                                     "\tAll cards to be tested: 1\n"
                                                     "\tDirect3D test: 1\n"
                                                     "\tGraphics memory test: 0\n"
                                                     "\tTime limit: 60\n"
                                                     "\tDefault duration of Direct3D test: 30\n"
                                                     "\tLoops: \n"
                                                     "\tParallel testing: 0\n"
                                                     "\tVisibility of Direct3D tests window: 0\n");
  // The folder does not exist, and the failure must come back as false.
  EXPECT_FALSE(WriteComLog((logfiles() / "missing").string(), o));
}

TEST_F(LumbroLogs, SettingsOfTheLumbroSection) {
  // Queried before WriteIni below, so these are the fallback values.
  CConfigFile missing;
  EXPECT_EQ(missing.Lumbro(), 0) << "without the section the program stays off";
  EXPECT_EQ(missing.Affinity(), 1u);
  EXPECT_EQ(missing.Threshold(), 20u);
  // Lumbro, affinity and threshold differ from their fallbacks, so a value that was not read shows
  // up. The threshold of 0 checks that a written zero is kept and not replaced by 20.
  WriteIni("[Lumbro]\nLumbro=1\npriority=-1\naffinity=3\nthreshold=0\n");
  CConfigFile set;
  EXPECT_EQ(set.Lumbro(), 1);
  EXPECT_EQ(set.Priority(), -1);
  EXPECT_EQ(set.Affinity(), 3u);
  EXPECT_EQ(set.Threshold(), 0u);
}

}  // namespace
}  // namespace lumbro::program
