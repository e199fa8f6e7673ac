// The recovery media check: the decision for each state, the registry state as the recovery
// product leaves it in the test's machine root, and whole runs with the records in a real wmid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "checks/ToolRunTest.h"
#include "platform/child_process.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"
#include "platform/testing.h"
#include "platform/wmi.h"
#include "platform/wmi/wbemcli.h"
#include "platform/wmi_testing.h"
#include "platform/xml.h"
#include "toolclient/SingleTestClasses.h"
#include "vostra/Vostra.h"

namespace {

namespace fs = std::filesystem;
using namespace Vostra;
using Row = platform::testing::InstanceRow;

// An empty text is 0 and a text without known first words is 254. Case and whatever follows the
// known words do not count: "Burning Disc 2 of 3" is 1 like "burning disc". "burning" alone is
// 254, since it is too short to match either "burning disc" or "burning finished".
TEST(VostraTexts, PhasesAndErrorsByTheirFirstWords) {
  const std::pair<const char*, int> phases[] = {{"", 0},
                                                {"burning disc", 1},
                                                {"Burning Disc 2 of 3", 1},
                                                {"verifying disc", 3},
                                                {"burning finished", 2},
                                                {"BURNING FINISHED.", 2},
                                                {"burning", 254},
                                                {"idle", 254}};
  for (const auto& [text, code] : phases)
    EXPECT_EQ(PhaseOf(text), code) << text;
  // The spelling "CancelRecieved" is the one that gives 4, and "CancelReceived" is unknown, 254.
  // The two rows pin this, so the spelling must not be tidied.
  const std::pair<const char*, int> errors[] = {{"", 0},
                                                {"BurningError", 1},
                                                {"notenoughdiskspace", 2},
                                                {"NonCriticalError x", 3},
                                                {"CancelRecieved", 4},
                                                {"CancelReceived", 254}};
  for (const auto& [text, code] : errors)
    EXPECT_EQ(ErrorOf(text), code) << text;
}

// The rows pin which rule wins when several could apply. A 255 in phase, error or location, or a
// tag of -1, gives 2390 even where the state would otherwise be silent: {255, 0, 0, -2} has
// location 0, and {0, 255, 254, 1} has a tag.
TEST(VostraDecision, EachStateAndItsReport) {
  const std::string failure80 = "A general program failure occurred. Code: 0x80";
  const std::string failure81 = "A general program failure occurred. Code: 0x81";
  struct Case {
    MediaState state;  // phase, error, location, tag
    DWORD code;        // 0: no report
    bool error;
    std::string text;
  } cases[] = {
      {{0, 0, 0, -2}, 0, false, ""},  // not installed
      {{0, 0, 254, -2}, 2385, false, "No Recovery Media have been created yet."},
      {{0, 1, 254, -2}, 0, false, ""},
      {{1, 0, 254, -2}, 2386, false, "Recovery Media creation not completed."},
      {{3, 2, 254, -2},
       2387,
       false,
       "Recovery Media creation failed. Not enough space on the system disk."},
      {{1, 1, 254, -2}, 2389, true, "The media seems to be errorneous."},
      {{3, 4, 254, -2}, 2388, true, failure81},
      {{1, 3, 254, -2}, 2388, true, failure81},
      {{254, 254, 254, -2}, 2388, true, failure81},
      // An unknown phase with a burning error still says the media are bad.
      {{254, 1, 254, -2}, 2389, true, "The media seems to be errorneous."},
      {{2, 1, 254, -2}, 0, false, ""},
      {{2, 0, 254, 5}, 0, false, ""},
      {{0, 0, 254, 1}, 0, false, ""},
      {{1, 0, 254, 1}, 2386, false, "Recovery Media creation not completed."},
      {{0, 0, 254, -1}, 2390, false, failure80},
      {{0, 0, 255, -2}, 2390, false, failure80},
      {{255, 0, 0, -2}, 2390, false, failure80},
      {{0, 255, 254, 1}, 2390, false, failure80},
  };
  for (const Case& c : cases) {
    // Names the failing row by its state, such as "3/2/254/-2", because all rows share the same
    // expectations below.
    const std::string what = std::to_string(c.state.phase) + "/" + std::to_string(c.state.error) +
                             "/" + std::to_string(c.state.location) + "/" +
                             std::to_string(c.state.tag);
    std::optional<Report> report = Decide(c.state);
    // For a row without a report only its absence is checked; `error` and `text` of such a row are
    // never looked at.
    if (c.code == 0) {
      EXPECT_FALSE(report) << what;
      continue;
    }
    // An assertion, because the lines below dereference the optional.
    ASSERT_TRUE(report) << what;
    EXPECT_EQ(report->code, c.code) << what;
    EXPECT_EQ(report->error, c.error) << what;
    EXPECT_EQ(report->text, c.text) << what;
  }
}

class VostraTest : public checks::testing::ToolRunTest {
 protected:
  void SetUp() override { Install(WENDREL_HELPER_VOSTRA, VOSTRA_EXTECS); }
  // Hides the base function of the same name, so the tests need not name the MOF; the call must
  // stay qualified for that reason.
  void StartWmi() { ToolRunTest::StartWmi(VOSTRA_QEVV1_MOF); }

  // The values the recovery product leaves; a string for every name but a DWORD `DVDTag`.
  void WriteValues(const std::vector<std::pair<std::string, std::string>>& strings,
                   std::optional<DWORD> tag = std::nullopt) {
    // RegCreateKeyExA opens the key when it already exists, so values from an earlier call in the
    // same test stay unless they are written again. The assertions here only leave this helper,
    // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kRecoveryKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    for (const auto& [name, value] : strings) {
      // The size of a REG_SZ value counts the terminator, hence the + 1.
      ASSERT_EQ(
          RegSetValueExA(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                         static_cast<DWORD>(value.size() + 1)),
          ERROR_SUCCESS);
    }
    // Without a tag an existing `DVDTag` is left as it is, not removed.
    if (tag) {
      ASSERT_EQ(RegSetValueExA(key, "DVDTag", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*tag),
                               sizeof(DWORD)),
                ERROR_SUCCESS);
    }
    RegCloseKey(key);
  }

  // Reads with a new key object each time and closes it before returning, so that one read leaves
  // nothing open for the next.
  MediaState Read() {
    CCRegistryKey key;
    MediaState state = ReadMediaState(key);
    key.Close();
    return state;
  }
};

// Three reads of one key that is filled step by step: each step relies on the values that the
// steps before it left.
TEST_F(VostraTest, RegistryState_MissingWrittenAndUnreadableValues) {
  // Nothing is written yet. A missing text reads as 0, the same as an empty one, while a missing
  // tag has a value of its own, distinct from one that cannot be read.
  MediaState missing = Read();
  EXPECT_EQ(missing.phase, 0);
  EXPECT_EQ(missing.error, 0);
  EXPECT_EQ(missing.location, 0);
  EXPECT_EQ(missing.tag, kTagMissing);

  ASSERT_NO_FATAL_FAILURE(WriteValues(
      {{"LatestPhase", "Verifying Disc 1"}, {"LatestErrorCode", ""}, {"Location", "D:\\"}}, 7));
  // The empty LatestErrorCode gives 0, and "D:\" gives 254, the answer for a text that is present
  // but not known.
  MediaState written = Read();
  EXPECT_EQ(written.phase, 3);
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(written.location, 254);
  EXPECT_EQ(written.tag, 7);

  // A tag stored as text and a phase longer than the buffer cannot be read.
  ASSERT_NO_FATAL_FAILURE(
      WriteValues({{"DVDTag", "1"}, {"LatestPhase", "burning disc" + std::string(600, 'x')}}));
  MediaState unreadable = Read();
  // The text "1" has replaced the DWORD 7 under the same name, so the value exists but has the
  // wrong type.
  EXPECT_EQ(unreadable.tag, kTagNotReadable);
  EXPECT_EQ(unreadable.phase, kNotReadable);
  // Location was not written again; 254 still comes from the "D:\" of the second step, which shows
  // that one unreadable value does not spoil the others.
  EXPECT_EQ(unreadable.location, 254);
}

// An id that cannot be taken would put the record on another test's: the run ends with -1
// before the registry or WMI is touched.
TEST_F(VostraTest, IdThatCannotBeTaken_EndsWithFailureAndNoRecord) {
  // WMI runs although the refused runs must not reach it; otherwise the empty class below would
  // prove nothing.
  ASSERT_NO_FATAL_FAILURE(StartWmi());
  // In turn: one above the highest id 0xFFFF, a sign, no digits, and text after the digit 7.
  for (const char* bad : {"-id=0x10000", "-id=0x-1", "-id=0x", "-id=0x7g0"}) {
    platform::testing::ChildResult result = Run({bad});
    // A process hands back only the low eight bits of its exit code, so -1 arrives as 255.
    EXPECT_EQ(result.exit_code, 255) << bad;
    EXPECT_NE(result.err.find("cannot be taken"), std::string::npos) << bad;
  }
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());
  // The highest id is still taken, and its single record shows that the class could have received
  // one from the refused runs.
  EXPECT_EQ(Run({"-id=0xffff"}).exit_code, 0);
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST).size(), 1u);
}

TEST_F(VostraTest, Runs_RecordsForEachOutcomeAndExitZero) {
  ASSERT_NO_FATAL_FAILURE(StartWmi());
  // Without arguments: nothing at all.
  EXPECT_EQ(Run({}).exit_code, 0);
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST).empty());

  // Not installed: the record ends without a report.
  ASSERT_EQ(Run({"-id=0x0700"}).exit_code, 0);
  std::vector<Row> tests = Rows(CLASS_SINGLE_TEST);
  ASSERT_EQ(tests.size(), 1u);
  // The record holds the id in decimal: 0x0700 is 1792.
  EXPECT_EQ(tests[0]["ID"], "1792");
  EXPECT_EQ(tests[0]["TestName"], "Vostra");
  // State 6, progress 1 and the "finished" action are set when the run context is destroyed, so
  // they show that the run was closed in order.
  EXPECT_EQ(tests[0]["State"], "6");
  EXPECT_EQ(tests[0]["CurrentProgress"], "1");
  EXPECT_EQ(tests[0]["CurrentAction"],
            "finished (LastAction: Checking Recovery Media creation program)");
  EXPECT_EQ(Rows(CLASS_SINGLE_TEST_RESULT).at(0)["TestResult"], "1");
  EXPECT_TRUE(Rows(CLASS_SINGLE_TEST_ERROR).empty());

  // Nothing burnt yet: a warning.
  ASSERT_NO_FATAL_FAILURE(WriteValues({{"Location", "E:\\"}}));
  // Only Location is present, so the state is phase 0, error 0, location 254 and no tag, which
  // gives warning 2385.
  ASSERT_EQ(Run({"-id=0x0701"}).exit_code, 0);
  // Cancelled while verifying: an error with its extended code.
  ASSERT_NO_FATAL_FAILURE(
      WriteValues({{"LatestPhase", "verifying disc"}, {"LatestErrorCode", "CancelRecieved"}}));
  // Location is still there from the run before. Phase 3 with error 4 gives 2388 with code 0x81.
  ASSERT_EQ(Run({"-id=0x0702"}).exit_code, 0);

  // The map puts the results in order of id, whatever order the rows come in. The ids are compared
  // as text, which works because 1792, 1793 and 1794 have the same length.
  std::map<std::string, std::string> result_by_id;
  for (Row& row : Rows(CLASS_SINGLE_TEST_RESULT))
    result_by_id[row["ID"]] = row["TestResult"];
  std::vector<std::string> results;
  for (auto& [id, result] : result_by_id)
    results.push_back(result);
  // 1 for the run without a report, 2 for the warning, 3 for the error.
  EXPECT_EQ(results, (std::vector<std::string>{"1", "2", "3"}));
  std::vector<std::string> errors;
  // A warning has severity 0 and an empty ECS, which leaves the two blanks in the expected "2385 0
  // No Recovery...".
  for (Row& row : Rows(CLASS_SINGLE_TEST_ERROR))
    errors.push_back(row["ErrorCode"] + " " + row["Severity"] + " " + row["ECS"] + " " +
                     row["ErrorText"]);
  // The code comes first in each string, so sorting makes the comparison independent of the row
  // order.
  std::sort(errors.begin(), errors.end());
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "2385 0  No Recovery Media have been created yet.",
                        "2388 2 R04 A general program failure occurred. Code: 0x81"}));
}

}  // namespace
