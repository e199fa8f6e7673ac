/*
 * Tests the controller without a window, on image drives and with recorders for records, errors,
 * events, messages and close requests. A test builds a controller from arguments, ini text and
 * drives, calls OnInitDialog and then plays the timer and the buttons by hand, so retries are
 * counted in ticks and not in time. Drives work in the background, so tests wait until they are
 * idle before they check that something did not happen. The recorders belong to the fixture and
 * add up over a whole test, also across several controllers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "program_fixture.h"

namespace rotavo::program::testing {
namespace {

using platform::optical::ImageScript;
using platform::optical::TrayState;

// All three subtests are on in the file, so a smaller selection in a test can only come from its
// command line.
const char* const kAllSelected = "[Rotavo]\nRead Performance=1\nRead Compare=1\nButterfly=1\n";

TEST_F(ProgramTest, Interactive_NoDrive_IsReportedOnEveryTick) {
  auto c = Controller({}, kAllSelected, {});
  ASSERT_TRUE(c->OnInitDialog());
  EXPECT_FALSE(c->Automatic());
  // No drive is present, yet there is one row: the list has a row after the last drive.
  EXPECT_EQ(c->RowCount(), 1);
  c->OnTimer();
  c->OnTimer();
  // Two ticks leave one line in the error list, while the records and the error log below get an
  // entry for each tick.
  EXPECT_EQ(c->ErrorList(),
            (std::vector<std::string>{"Could not get drive-informations -- Test aborted."}));
  std::vector<rotavo::testing::RecordEvents> records = records_.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    // The id used when the command line has no -ID option.
    EXPECT_EQ(r.id, 0x900u);
    EXPECT_EQ(r.warnings, (std::vector<std::pair<DWORD, std::string>>{
                              {kErrNoDrive, "Could not get drive-informations -- Test aborted."}}));
    EXPECT_EQ(r.states, (std::vector<SHORT>{6}));
  }
  EXPECT_EQ(errors_.Entries().size(), 2u);
  EXPECT_EQ(close_requests_, 0);
  EXPECT_EQ(end_code_, 0);
}

TEST_F(ProgramTest, Automatic_NoDrive_EndsTheRunAndCloses) {
  auto c = Controller({"-ID=0X00000A00"}, kAllSelected, {});
  ASSERT_TRUE(c->OnInitDialog());
  // One tick is enough: with no drive at all, automatic mode does not go through its retries.
  c->OnTimer();
  EXPECT_EQ(records_.Snapshot().at(0).id, 0xA00u);
  EXPECT_EQ(handler_.end_waits, 1);
  // The fixture only counts the request. The dialog is not closed by it, so the test calls OnClose
  // itself.
  EXPECT_EQ(close_requests_, 1);
  // A missing drive does not count as an error seen, and the last event is a plain "end".
  EXPECT_FALSE(c->ErrorSeen());
  c->OnClose();
  EXPECT_EQ(events_.entries, (std::vector<std::string>{"text CdTest", "start", "end"}));
  EXPECT_EQ(end_code_, 1);
}

TEST_F(ProgramTest, Automatic_HealthyDrive_RunsOnTheFirstTick_WritesTheReport_AndEnds) {
  // Duration 0 means no time limit, so the cycle limit is what ends this run.
  auto c = Controller({"-DURATION=0", "-CYCLES=2", "-SUBTESTS=0X00000001"}, kAllSelected,
                      {Image("auto.iso", {})}, "Rotavo 1.0");
  ASSERT_TRUE(c->OnInitDialog());
  // The command line replaces the selection of the file: value 1 keeps the first subtest and turns
  // the other two off.
  EXPECT_EQ(c->m_bSelected, (std::array<bool, 3>{true, false, false}));
  c->OnTimer();
  EXPECT_FALSE(c->StartEnabled());
  EXPECT_TRUE(c->StopEnabled());
  // The date has 10 characters, the gap 4 and the time 8, which makes 22.
  EXPECT_EQ(c->StartText().size(), 22u);  // "%Y-%m-%d    %H:%M:%S"
  TickUntilEnd(*c, 5);
  EXPECT_EQ(end_code_, 1);
  EXPECT_EQ(events_.entries, (std::vector<std::string>{"text CdTest", "start", "end"}));
  EXPECT_TRUE(std::filesystem::exists(machine_root() / "Rotavo.htm"));
  EXPECT_EQ(records_.Snapshot().at(0).states.back(), 6);
  // The end of the run gives the Start button back, in automatic mode too.
  EXPECT_TRUE(c->StartEnabled());
}

TEST_F(ProgramTest, Automatic_NoSubtest_IsReportedOnEachTick_ThenCloses) {
  // Value 4 matches neither of the two subtests that the option knows, so nothing is selected
  // although the file selects everything.
  auto c = Controller({"-SUBTESTS=0X00000004"}, kAllSelected, {Image("none.iso", {})});
  ASSERT_TRUE(c->OnInitDialog());
  // Stops one tick before the limit, to show that the next tick is the one that asks to close.
  for (int i = 0; i < kAutomaticRetries - 1; ++i)
    c->OnTimer();
  EXPECT_EQ(close_requests_, 0) << "the retries wait for a drive";
  c->OnTimer();
  std::size_t count = 0;
  // Adds 1 for each entry with this text; other entries would not disturb the count.
  for (const auto& entry : errors_.Entries())
    count += entry.text == "You must select at least one Test";
  EXPECT_EQ(count, static_cast<std::size_t>(kAutomaticRetries));
  EXPECT_EQ(close_requests_, 1) << "a run that can start nothing ends";
  EXPECT_EQ(handler_.end_waits, 1);
}

TEST_F(ProgramTest, Automatic_DriveNotReady_IsRetriedAndReportedAfter30Ticks) {
  ImageScript script;
  script.tray = TrayState::kNotReady;
  auto entry = Image("late.iso", script);
  auto c = Controller({"-DURATION=0", "-CYCLES=2", "-SUBTESTS=0X00000001"}, kAllSelected, {entry});
  ASSERT_TRUE(c->OnInitDialog());
  // One tick short of the limit, where nothing may have been reported yet.
  for (int i = 0; i < kAutomaticRetries - 1; ++i)
    c->OnTimer();
  // Work still going on in the background could add an error later, so the check for an empty log
  // has to wait for it. The at(0) in the message is evaluated only when that check fails, so it is
  // not reached with an empty log.
  ASSERT_TRUE(WaitIdle(c->Drives()));
  // An audio disc is never read (its data reads fail on every drive): the drive is not blamed.
  EXPECT_TRUE(errors_.Entries().empty())
      << errors_.Entries().size() << " entries, the first " << errors_.Entries().at(0).text;
  EXPECT_TRUE(records_.Snapshot().empty()) << "the retries stay silent";
  c->OnTimer();
  std::vector<rotavo::testing::RecordEvents> records = records_.Snapshot();
  // The last retry writes two records: first the drive's own reason, then the result for the whole
  // run.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].warnings.at(0).first, kErrNoMedium);
  EXPECT_EQ(records[1].warnings.at(0),
            (std::pair<DWORD, std::string>{kErrNotReady,
                                           "All of your drives are not ready -- Test aborted."}));
  EXPECT_EQ(close_requests_, 1);
}

// A drive that is ready with a medium too small: the drive's status and its own warning say
// so; the run's warning and the error list say that no drive is ready, in automatic mode after
// the retries as well.
TEST_F(ProgramTest, MediumTooSmall_TheDriveSaysSo_TheRunThatNoDriveIsReady) {
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic" : "interactive");
    // Both passes share the fixture's recorders, so the second pass must count from where the
    // first one ended.
    const std::size_t first = records_.Snapshot().size();
    const int closes = close_requests_;
    // 200u << 20 is 209715200, which makes the medium too small for the test. Each pass has an
    // image name of its own.
    auto entry = Image(automatic ? "small-a.iso" : "small.iso", {}, 200u << 20);
    auto c = automatic ? Controller({"-DURATION=0", "-SUBTESTS=0X00000001"}, kAllSelected, {entry})
                       : Controller({}, kAllSelected, {entry});
    ASSERT_TRUE(c->OnInitDialog());
    // Automatic mode speaks up only on its last retry, so all ticks are needed; a click on Start
    // in interactive mode reports at once.
    if (automatic) {
      for (int i = 0; i < kAutomaticRetries; ++i)
        c->OnTimer();
    } else {
      c->OnStart();
    }
    std::string status;
    ASSERT_TRUE(c->Drives().CellText(0, 3, &status));
    EXPECT_EQ(status, "medium too small");
    // Only the text for the whole run is in the list; the drive's own text is found in its status
    // cell and its record.
    EXPECT_EQ(c->ErrorList(),
              (std::vector<std::string>{"All of your drives are not ready -- Test aborted."}));
    std::vector<rotavo::testing::RecordEvents> records = records_.Snapshot();
    // Two new records in either mode, the drive's before the run's.
    ASSERT_EQ(records.size(), first + 2);
    EXPECT_EQ(records[first].warnings.at(0),
              (std::pair<DWORD, std::string>{kErrTooSmall,
                                             "Drive Wendrel Optical 1 (D:): medium too small "}));
    EXPECT_EQ(records[first + 1].warnings.at(0),
              (std::pair<DWORD, std::string>{kErrNotReady,
                                             "All of your drives are not ready -- Test aborted."}));
    // Only automatic mode asks to close; in interactive mode the user may change the medium and
    // start again.
    EXPECT_EQ(close_requests_ - closes, automatic ? 1 : 0);
  }
}

TEST_F(ProgramTest, Automatic_DriveThatBecomesReady_IsStartedOnALaterTick) {
  ImageScript script;
  script.tray = TrayState::kTrayOpen;
  auto entry = Image("closing.iso", script);
  auto c = Controller({"-DURATION=0", "-CYCLES=2", "-SUBTESTS=0X00000001"}, kAllSelected, {entry});
  ASSERT_TRUE(c->OnInitDialog());
  // Both ticks find the tray open and start nothing, which is why Start is still enabled after
  // them.
  c->OnTimer();
  c->OnTimer();
  EXPECT_TRUE(c->StartEnabled());
  // The controller got a copy of the entry, but the copy points to the same medium, so the change
  // reaches the drive in use.
  entry.medium->SetTray(TrayState::kDiscOk);
  c->OnTimer();
  EXPECT_FALSE(c->StartEnabled());
  TickUntilEnd(*c, 5);
  EXPECT_EQ(end_code_, 1);
  // The record of the run is the only one: the two ticks before it left none.
  EXPECT_EQ(records_.Snapshot().size(), 1u);
}

TEST_F(ProgramTest, Interactive_AudioDisc_IsRefusedWithItsQueuedText) {
  ImageScript script;
  script.audio = true;
  auto c = Controller({}, kAllSelected, {Image("audio.iso", script)});
  ASSERT_TRUE(c->OnInitDialog());
  // Start refuses the disc at once, without retries, and the button stays enabled for another
  // attempt.
  c->OnStart();
  EXPECT_TRUE(c->StartEnabled());
  EXPECT_EQ(
      c->ErrorList(),
      (std::vector<std::string>{"D: wrong testmedium (audio cd) in drive Wendrel Optical 1 !!"}));
  // The refusal is the only record. Unlike a drive that is not ready, the disc brings no second
  // record for the whole run.
  ASSERT_EQ(records_.Snapshot().size(), 1u);
  EXPECT_EQ(records_.Snapshot()[0].warnings.at(0).first, kErrAudio);
}

TEST_F(ProgramTest, Automatic_OnlyAnAudioDisc_IsRefusedOnce_ThenCloses) {
  ImageScript script;
  script.audio = true;
  auto c = Controller({"-DURATION=0", "-SUBTESTS=0X00000001"}, kAllSelected,
                      {Image("audio.iso", script)});
  ASSERT_TRUE(c->OnInitDialog());
  // The disc could be refused on the first tick, but automatic mode stays silent until the last
  // retry.
  for (int i = 0; i < kAutomaticRetries - 1; ++i)
    c->OnTimer();
  ASSERT_TRUE(WaitIdle(c->Drives()));
  // An audio disc is never read (its data reads fail on every drive): the drive is not blamed.
  EXPECT_TRUE(errors_.Entries().empty())
      << errors_.Entries().size() << " entries, the first " << errors_.Entries().at(0).text;
  EXPECT_TRUE(records_.Snapshot().empty()) << "the retries stay silent";
  EXPECT_EQ(close_requests_, 0);
  c->OnTimer();
  std::vector<rotavo::testing::RecordEvents> records = records_.Snapshot();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].warnings.at(0).first, kErrAudio);
  EXPECT_EQ(close_requests_, 1);
  // Ticks may still arrive after the close request; they must not refuse the disc again.
  for (int i = 0; i < 3; ++i)
    c->OnTimer();
  EXPECT_EQ(records_.Snapshot().size(), 1u) << "refused once";
}

// An audio disc beside a drive whose run ends before the automatic retries are over (one
// cycle, as the quick suite runs it): the run's end still refuses the audio disc, once, in its
// record, "Error.log" and the error list, before the program ends.
TEST_F(ProgramTest, Automatic_AudioDiscBesideADriveThatEndsFirst_IsRefusedOnce) {
  ImageScript audio;
  audio.audio = true;
  auto c = Controller({"-DURATION=0", "-CYCLES=2", "-SUBTESTS=0X00000001"}, kAllSelected,
                      {Image("data.iso", {}), Image("audio.iso", audio)});
  ASSERT_TRUE(c->OnInitDialog());
  // The limit lies below the number of retries, so the refusal checked below comes from the end of
  // the run and not from the last retry.
  TickUntilEnd(*c, kAutomaticRetries - 2);
  ASSERT_EQ(end_code_, 1) << "the data drive's run ends within the retries";
  // The record and the error log use this longer form; the error list has a shorter one that
  // starts with "E:".
  const std::string refusal = "Drive: E - wrong testmedium (audio cd) in drive Wendrel Optical 2 !!";
  std::vector<rotavo::testing::RecordEvents> records = records_.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, 0x900u);
  EXPECT_TRUE(records[0].warnings.empty());
  EXPECT_EQ(records[0].states.back(), 6);
  // The second drive's record has the id after the first one's, here 0x900 + 1.
  EXPECT_EQ(records[1].id, 0x901u);
  EXPECT_EQ(records[1].warnings,
            (std::vector<std::pair<DWORD, std::string>>{{kErrAudio, refusal}}));
  EXPECT_EQ(records[1].states, (std::vector<SHORT>{6}));
  std::vector<rotavo::testing::ErrorEntry> errors = errors_.Entries();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].tool_error, kErrAudio);
  EXPECT_EQ(errors[0].text, refusal);
  // Searched and not compared as a whole, so other lines in the list do not matter.
  const std::vector<std::string>& list = c->ErrorList();
  EXPECT_NE(std::find(list.begin(), list.end(),
                      "E: wrong testmedium (audio cd) in drive Wendrel Optical 2 !!"),
            list.end());
  EXPECT_EQ(events_.entries, (std::vector<std::string>{"text CdTest", "start", "end"}));
}

// In automatic mode a protected medium ends the program: every drive's run ends, and the run's
// end writes the report and ends the dialog; no close request is refused on the way.
TEST_F(ProgramTest, Automatic_ProtectedMedium_EndsEveryDriveAndTheProgram) {
  ImageScript protected_medium;
  // One protected block is enough to end the drive's run.
  protected_medium.protected_blocks = {1};
  // No time limit and no cycle limit: the healthy drive runs until it is stopped.
  auto c = Controller({"-DURATION=0", "-SUBTESTS=0X00000003"}, kAllSelected,
                      {Image("protected.iso", protected_medium), Image("healthy.iso", {})});
  ASSERT_TRUE(c->OnInitDialog());
  c->OnTimer();
  // Shows that the healthy drive was really running, so that its end below is caused by the other
  // drive.
  ASSERT_TRUE(c->Drives().Slot(1).m_bStarted.load());
  // A bound for the failing case: without it a program that does not end would hang the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (end_code_ == 0 && std::chrono::steady_clock::now() < deadline) {
    c->OnTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(end_code_, 1);
  // Needed when the deadline has passed: the healthy drive has no limit and would otherwise keep
  // the wait below from ending.
  c->Drives().RequestStop();
  ASSERT_TRUE(WaitIdle(c->Drives()));
  std::vector<rotavo::testing::RecordEvents> records = records_.Snapshot();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.states.back(), 6) << r.id;
    EXPECT_TRUE(r.errors.empty()) << r.id;
    // Exactly the drive with the protected medium, id 0x900, has a warning; the healthy one has
    // none.
    EXPECT_EQ(r.warnings.empty(), r.id != 0x900u) << r.id;
  }
  EXPECT_TRUE(messages_.empty());
  // The program ended by itself, without the close request that other automatic endings use.
  EXPECT_EQ(close_requests_, 0);
  EXPECT_TRUE(std::filesystem::exists(machine_root() / "Rotavo.htm"));
  EXPECT_EQ(events_.entries, (std::vector<std::string>{"text CdTest", "start", "end"}));
}

// Values that cannot be taken are named in the error list and "Error.log"; the run keeps the
// program's defaults, never "no limit".
TEST_F(ProgramTest, BadOptionsAndAMissingImage_AreNamed) {
  auto c = Controller({"-DURATION=LONG", "-CYCLES=0"}, "[Env]\nTestTime=999999\n",
                      {Image("there.iso", {})});
  ASSERT_TRUE(c->OnInitDialog());
  // The TestTime of [Env] is not read by this program, and the bad option was dropped, so the
  // default of 1 stands.
  EXPECT_EQ(c->TestTime(), 1u);
  EXPECT_EQ(c->ErrorList(), (std::vector<std::string>{
                                "-DURATION=LONG: not a number of seconds from 0 to 1000000000",
                                "-CYCLES=0: not -1 or a cycle limit of 1 or more"}));
  EXPECT_EQ(errors_.Entries().size(), 2u);

  const std::string missing = (machine_root() / "missing.iso").string();
  auto d = Controller({}, "[Rotavo]\nDriveImages=" + missing + "\n", {});
  // Drops the two entries of the first controller, so that the count below belongs to the second
  // one alone.
  errors_.Reset();
  ASSERT_TRUE(d->OnInitDialog());
  // An image named in the file but not on disk is reported during initialisation, before a tick or
  // a start.
  EXPECT_EQ(d->ErrorList(), (std::vector<std::string>{"DriveImages: the image file " + missing +
                                                      " does not exist"}));
  ASSERT_EQ(errors_.Entries().size(), 1u);
  EXPECT_EQ(errors_.Entries()[0].tool_error, kErrNoDrive);
}

TEST_F(ProgramTest, CloseWhileRunning_IsRefused_AndKeepsTheMutexForTheNextRun) {
  // No time limit, no cycle limit: the run goes on until it is stopped.
  auto c = Controller({}, std::string(kAllSelected) + "TestTime=0\n", {Image("close.iso", {})});
  ASSERT_TRUE(c->OnInitDialog());
  c->OnStart();
  ASSERT_TRUE(c->Drives().AnyRunning());
  // A close during a run must change nothing that a later run needs: the message appears, no end
  // code is set and the mutex stays.
  c->OnClose();
  EXPECT_EQ(events_.entries.back(), "end");
  EXPECT_EQ(messages_,
            (std::vector<std::string>{"Rotavo: You cannot exit while a test is running"}));
  EXPECT_EQ(end_code_, 0);
  EXPECT_NE(c->ReadPerformanceMutex(), nullptr);
  c->OnStop();
  ASSERT_TRUE(WaitIdle(c->Drives()));
  // The drives are idle, but the controller notices the end of the run only on a tick, which then
  // enables Start.
  c->OnTimer();
  EXPECT_TRUE(c->StartEnabled());
  EXPECT_EQ(end_code_, 0) << "interactive: the dialog stays after the run";
  c->OnStart();
  // The second run hands the mutex to the drive, which would fail if the refused close had
  // released it.
  EXPECT_NE(c->Drives().Slot(0).m_pReadPerformanceMutex, nullptr);
  c->OnStop();
  ASSERT_TRUE(WaitIdle(c->Drives()));
  // With no drive running the close is accepted: now the mutex is released and the end code is
  // set.
  c->OnClose();
  EXPECT_EQ(events_.entries.back(), "end with errors");
  EXPECT_EQ(c->ReadPerformanceMutex(), nullptr);
  EXPECT_EQ(end_code_, 1);
}

TEST_F(ProgramTest, SwitchedOff_ClosesBeforeAnyTest) {
  // The drive and the option would allow a run; the switch in the file comes first, so the drive
  // list is not even filled.
  auto c = Controller({"-DURATION=1"}, "[Rotavo]\nRotavo=0\n", {Image("off.iso", {})});
  EXPECT_FALSE(c->OnInitDialog());
  EXPECT_EQ(close_requests_, 1);
  EXPECT_EQ(c->Drives().DriveCount(), 0u);
}

TEST_F(ProgramTest, SecondInstance_EndsWith2) {
  // This controller has to stay alive while the second one starts, or there would be no first
  // instance to find.
  auto first = Controller({}, kAllSelected, {}, "Rotavo 9.9");
  ASSERT_TRUE(first->OnInitDialog());
  auto second = Controller({}, kAllSelected, {}, "Rotavo 9.9");
  EXPECT_FALSE(second->OnInitDialog());
  // 2 tells a refused second start from a normal end, which gives 1.
  EXPECT_EQ(end_code_, 2);
  EXPECT_EQ(messages_,
            (std::vector<std::string>{"Rotavo: You cannot start this program more than once"}));
}

TEST_F(ProgramTest, Settings_AreTakenAndWrittenBack) {
  auto c = Controller({}, "[Rotavo]\nTestTime=7\nAllowedErrors=2\nExclude=E\n", {});
  ASSERT_TRUE(c->OnInitDialog());
  StartValues v = c->SettingsValues();
  EXPECT_EQ(v.test_time, 7u);
  EXPECT_EQ(v.allowed_errors, 2u);
  EXPECT_EQ(v.exclude, "E");
  // Read back from the file below, and from the controller at the end: applying must change both,
  // so that the new time holds without a restart. 1000000000 is the highest test time accepted.
  c->ApplySettings({1000000000, 5, "DF"});
  RotavoSettings s = ReadSettings(ini_path_);
  EXPECT_EQ(s.test_time, 1000000000u);
  EXPECT_EQ(s.allowed_errors, 5u);
  EXPECT_EQ(s.exclude, "DF");
  EXPECT_EQ(c->TestTime(), 1000000000u);
}

}  // namespace
}  // namespace rotavo::program::testing
