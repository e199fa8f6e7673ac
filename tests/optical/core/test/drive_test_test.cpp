/*
 * Drives the engine through its drive list against scripted disc images, with fakes that collect
 * run records, log entries and pause or stop requests. A typical test builds an image, starts the
 * list with StartAll(), waits for it to fall idle and then compares the collected events with
 * exact texts, states and read counts. Tests that loop over cases reset the fakes at the top of
 * each round, because the fakes are shared within a test. The last test checks the two progress
 * functions without a drive.
 */
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "fake_services.h"
#include "rotavo/CDriveTest.h"

namespace rotavo::testing {
namespace {

using platform::optical::ImageScript;
using platform::optical::TrayState;

class DriveTestTest : public EngineTest {};

// Pins down a full run without faults, down to the number of reads: at 500 MiB and 64 KiB per
// block the medium has 8000 blocks, so 640 + 3 x 8000 = 24640 reads are expected. An additional or
// missing read anywhere in the subtests fails the test.
TEST_F(DriveTestTest, HealthyMedium_PassesEverySubtest) {
  auto entry = Image("healthy.iso", {});
  auto list = List({entry});
  ASSERT_EQ(list->DriveCount(), 1u);
  std::uint64_t before = entry.medium->Reads();  // the volume descriptor
  ASSERT_TRUE(list->StartAll("", Parameters({1, 1, 1})));
  ASSERT_TRUE(WaitIdle(*list));

  std::vector<RecordEvents> records = records_.Snapshot();
  ASSERT_EQ(records.size(), 1u);
  const RecordEvents& r = records[0];
  // The record id is the test id plus the slot, so slot 0 shows the bare test id.
  EXPECT_EQ(r.id, 0x900u);
  EXPECT_EQ(r.max_subtests, 3);
  EXPECT_EQ(r.states, (std::vector<SHORT>{2, 6}));
  EXPECT_EQ(r.rounds, (std::vector<LONG>{1}));
  EXPECT_EQ(r.subtests, (std::vector<std::pair<LONG, std::string>>{
                            {1, "Read Performance"}, {2, "Read Compare"}, {3, "Butterfly"}}));
  EXPECT_TRUE(r.errors.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(r.finished);
  EXPECT_TRUE(errors_.Entries().empty());

  CDriveTest& slot = list->Slot(0);
  EXPECT_EQ(slot.m_dwErrors.load(), 0u);
  EXPECT_EQ(slot.m_dwCycle.load(), 1u);
  EXPECT_GT(slot.m_dTransferRate.load(), 0.0);
  // m_bStarted stays 1 after the run; the next Start() resets it.
  EXPECT_EQ(slot.m_bStarted.load(), 1);
  EXPECT_EQ(slot.m_bFinished.load(), 1);
  EXPECT_FALSE(entry.medium->Locked());
  EXPECT_EQ(slot.m_Drive.LockCount(), 0);
  EXPECT_EQ(entry.medium->Ejects(), 0);
  // 640 blocks of Read Performance, the medium twice, and once more in Butterfly.
  EXPECT_EQ(entry.medium->Reads() - before, 640 + 3 * (kMinimumMedium / kBlock));
}

// Covers the refusals in Start(). A drive that is not ready gives the same warning as an empty
// one, because both report a size of 0. The same faults on a retry must leave no trace, since the
// ordinary start has reported them already.
TEST_F(DriveTestTest, StartChecks_RefuseDrivesThatCannotBeTested) {
  struct Case {
    const char* what;
    TrayState tray;
    bool audio;
    std::uint64_t bytes;
    bool retry;
    // Empty means that the start is refused silently, without a record.
    std::optional<DWORD> warning;
    const char* text;
  } cases[] = {
      {"no disc", TrayState::kNoDisc, false, kMinimumMedium, false, kErrNoMedium,
       "Drive Wendrel Optical 1 (D:): no medium present "},
      {"not ready", TrayState::kNotReady, false, kMinimumMedium, false, kErrNoMedium,
       "Drive Wendrel Optical 1 (D:): no medium present "},
      {"one sector too small", TrayState::kDiscOk, false, kMinimumMedium - 2048, false,
       kErrTooSmall, "Drive Wendrel Optical 1 (D:): medium too small "},
      {"audio", TrayState::kDiscOk, true, kMinimumMedium, false, kErrAudio,
       "Drive: D - wrong testmedium (audio cd) in drive Wendrel Optical 1 !!"},
      {"audio on a retry", TrayState::kDiscOk, true, kMinimumMedium, true, std::nullopt, ""},
      {"no disc on a retry", TrayState::kNoDisc, false, kMinimumMedium, true, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    records_.Reset();
    errors_.Reset();
    ImageScript script;
    script.tray = c.tray;
    script.audio = c.audio;
    auto list = List({Image("checked.iso", script, c.bytes)});
    StartParameters p = Parameters({1, 0, 0});
    p.retry = c.retry;
    // The list holds a single drive, so its refusal makes the whole start fail.
    EXPECT_FALSE(list->StartAll("", p));
    EXPECT_FALSE(list->AnyRunning());
    std::vector<RecordEvents> records = records_.Snapshot();
    if (!c.warning) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(list->Slot(0).m_dwErrors.load(), 0u);
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].id, 0x900u);
    EXPECT_EQ(records[0].warnings,
              (std::vector<std::pair<DWORD, std::string>>{{*c.warning, c.text}}));
    // No state 2 appears, because the record belongs to the check and no run ever began.
    EXPECT_EQ(records[0].states, (std::vector<SHORT>{6}));
    EXPECT_TRUE(records[0].finished);
    std::string queued;
    // Only the audio refusal also queues a text, writes to the log and counts as an error. The
    // size refusals stop at the record's warning.
    bool audio = *c.warning == kErrAudio;
    EXPECT_EQ(list->NextErrorText(&queued), audio);
    EXPECT_EQ(errors_.Entries().size(), audio ? 1u : 0u);
    if (audio) {
      // The drive letter in front is added by the list; the text queued by the drive begins with
      // "wrong".
      EXPECT_EQ(queued, "D: wrong testmedium (audio cd) in drive Wendrel Optical 1 !!");
      EXPECT_EQ(errors_.Entries()[0].tool_error, kErrAudio);
      EXPECT_EQ(list->Slot(0).m_dwErrors.load(), 1u);
    }
  }
}

// Read Compare counts every byte that differs between the two reads of a block, over the whole
// block, and every byte the second read is short by; the image's content differs per block, so
// a second read that lands in the first buffer differs everywhere.
TEST_F(DriveTestTest, ReadFaultsAndUnstableBlocks_GiveReadAndCompareErrors) {
  struct Case {
    const char* name;
    std::set<std::uint64_t> flips;
    std::optional<DWORD> short_read;
    // In the last case the second read returns 1000 bytes. The flips at 1024 and 2048 lie beyond
    // them, so only the one at 0 counts, plus the 65536 - 1000 = 64536 missing bytes.
    int differing;
  };
  const Case cases[] = {
      {"three bytes near the start", {0, 1024, 2048}, std::nullopt, 3},
      {"the last byte", {65535}, std::nullopt, 1},
      {"first, middle and last", {0, 32768, 65535}, std::nullopt, 3},
      {"a second read one byte short", {}, 65535, 1},
      {"short, and a flip inside what came back", {0, 1024, 2048}, 1000, 1 + 64536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_.Reset();
    errors_.Reset();
    ImageScript script;
    // Block 3 starts at 3 x 65536 = 196608 and block 5 at 5 x 65536 = 327680, the positions in the
    // expected texts.
    script.read_faults = {3};
    script.unstable = {5};
    script.flips = c.flips;
    script.short_read = c.short_read;
    auto list = List({Image("faults.iso", script)});
    ASSERT_TRUE(list->StartAll("", Parameters({0, 1, 0})));
    ASSERT_TRUE(WaitIdle(*list));

    const std::string read = "Drive: Wendrel Optical 1: Cannot read from position 196608.";
    const std::string compare =
        "Drive Wendrel Optical 1: Position 327680: " + std::to_string(c.differing) +
        " different bytes.";
    std::vector<RecordEvents> records = records_.Snapshot();
    ASSERT_EQ(records.size(), 1u);
    // The faulty block gives two read errors, one for each read of the pair, and no compare error,
    // as there is nothing to compare.
    EXPECT_EQ(records[0].errors, (std::vector<std::pair<DWORD, std::string>>{
                                     {kErrRead, read}, {kErrRead, read}, {kErrCompare, compare}}));
    EXPECT_EQ(records[0].states.back(), 6);
    std::vector<ErrorEntry> log = errors_.Entries();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].system_error, std::optional<DWORD>(ERROR_CRC));
    // A compare fault has no system error of its own and carries the placeholder 255.
    EXPECT_EQ(log[2].system_error, std::optional<DWORD>(255));
    EXPECT_EQ(log[2].tool_error, kErrCompare);
    std::string queued;
    // The queue is first in, first out, so the read error comes before the compare error.
    ASSERT_TRUE(list->NextErrorText(&queued));
    EXPECT_EQ(queued, "D: " + read);
    EXPECT_EQ(list->Slot(0).m_dwErrors.load(), 3u);
  }
}

// With three errors allowed, the check before the fourth batch sees 3 and goes on; that batch adds
// the fourth error and the next check ends the run. The cycle limit of -1 leaves the error limit
// as the only thing that can end it.
TEST_F(DriveTestTest, ErrorLimit_EqualGoesOn_OneMoreEndsTheRun) {
  // Every batch of Read Performance ends at the faulty first block: one error per batch.
  ImageScript script;
  script.read_faults = {0};
  auto list = List({Image("limit.iso", script)});
  StartParameters p = Parameters({1, 0, 0}, -1);
  p.allowed_errors = 3;
  ASSERT_TRUE(list->StartAll("", p));
  ASSERT_TRUE(WaitIdle(*list));
  EXPECT_EQ(list->Slot(0).m_dwErrors.load(), 4u);
  EXPECT_EQ(records_.Snapshot()[0].rounds, (std::vector<LONG>{1}));
}

// Block 1 is protected and block 4 unstable. An interactive run passes the first and reports the
// second, while an automatic run has ended before it gets there.
TEST_F(DriveTestTest, CopyProtection_IsAWarning_AndEndsTheDriveOnlyInAutomaticMode) {
  for (bool automatic : {false, true}) {
    SCOPED_TRACE(automatic ? "automatic" : "interactive");
    records_.Reset();
    errors_.Reset();
    ImageScript script;
    script.protected_blocks = {1};
    script.unstable = {4};
    auto list = List({Image("protected.iso", script)});
    StartParameters p = Parameters({0, 1, 0});
    p.automatic = automatic;
    ASSERT_TRUE(list->StartAll("", p));
    ASSERT_TRUE(WaitIdle(*list));
    const std::string warning =
        "Drive: D : copy protection error occurred, while reading content in drive Wendrel "
        "Optical 1";
    RecordEvents r = records_.Snapshot()[0];
    // Two warnings in both modes: the stop request is looked at only at the top of the loop, so
    // the second read of the block still takes place.
    EXPECT_EQ(r.warnings, (std::vector<std::pair<DWORD, std::string>>{
                              {kErrCopyProtection, warning}, {kErrCopyProtection, warning}}));
    // The unstable block after the protected one is reached only when the run goes on.
    EXPECT_EQ(r.errors.size(), automatic ? 0u : 1u);
    EXPECT_EQ(r.states.back(), 6);
    std::string queued;
    ASSERT_TRUE(list->NextErrorText(&queued));
    EXPECT_EQ(queued, "D: " + warning);
    // The automatic stop sets this flag, and the end of the run has to clear it for the next
    // start.
    EXPECT_EQ(list->Slot(0).m_bStopRequest.load(), 0);
  }
}

// The limit is far beyond any drive, so a measured rate must fall below it. The other two cases
// end with a rate of 0 and must still log nothing.
TEST_F(DriveTestTest, SpeedCheck_OnlyJudgesAMeasuredRate) {
  struct Case {
    Selection selection;
    LONG cycles;
    bool expected;
  } cases[] = {
      {{1, 0, 0}, 2, true},   // measured, below an unreachable limit
      {{0, 0, 1}, 2, false},  // no Read Performance: nothing measured
      {{1, 0, 0}, 1, false},  // a cycle limit of 1 runs no cycle
  };
  for (const Case& c : cases) {
    errors_.Reset();
    records_.Reset();
    auto list = List({Image("speed.iso", {})});
    StartParameters p = Parameters(c.selection, c.cycles);
    p.speed_limit = 1000000000;
    ASSERT_TRUE(list->StartAll("", p));
    ASSERT_TRUE(WaitIdle(*list));
    std::vector<ErrorEntry> log = errors_.Entries();
    ASSERT_EQ(log.size(), c.expected ? 1u : 0u) << c.cycles;
    if (c.expected) {
      EXPECT_EQ(log[0].tool_error, kErrSpeed);
      // The speed fault is written as a tool error only, so the entry has no system error.
      EXPECT_FALSE(log[0].system_error);
      // A result of 0 from rfind() with start 0 means that the text begins with this phrase. The
      // measured speed after it varies and is left out of the check.
      EXPECT_EQ(log[0].text.rfind("The average speed is too low, Average Speed ", 0), 0u);
      EXPECT_NE(log[0].text.find(" x, Limit Set: 1000000000 x, Test Duration: 0 Seconds"),
                std::string::npos);
    }
    EXPECT_EQ(records_.Snapshot()[0].rounds.size(), c.cycles == 1 ? 0u : 1u);
  }
}

// A limit of 3 gives rounds 1 and 2, and each reads 640 blocks, 1280 in all.
TEST_F(DriveTestTest, CycleLimit_NRunsNMinusOneCycles) {
  auto entry = Image("cycles.iso", {});
  auto list = List({entry});
  // Taken after the list is built, so that reads made while opening the image are not counted.
  std::uint64_t before = entry.medium->Reads();
  StartParameters p = Parameters({1, 0, 0}, 3);
  ASSERT_TRUE(list->StartAll("", p));
  ASSERT_TRUE(WaitIdle(*list));
  EXPECT_EQ(records_.Snapshot()[0].rounds, (std::vector<LONG>{1, 2}));
  EXPECT_EQ(entry.medium->Reads() - before, 2u * 640);
}

// One run counts 640 x 64 KiB = 40 MiB of the planned 1000 MiB, which is 4 percent. If the counter
// carried over, the second run would show 8.
TEST_F(DriveTestTest, VolumeCounter_StartsAgainWithEachRun) {
  auto list = List({Image("volume.iso", {})});
  DWORD progress[2];
  for (DWORD& p : progress) {
    ASSERT_TRUE(list->StartAll("", Parameters({1, 0, 0}, 2)));
    ASSERT_TRUE(WaitIdle(*list));
    p = list->Slot(0).m_dwProgress.load();
  }
  // 640 blocks of a planned 2 x 500 MiB.
  EXPECT_EQ(progress[0], 4u);
  EXPECT_EQ(progress[1], 4u);
}

// The endless cycle limit makes sure that only the stop can end the run. Waiting for the Butterfly
// event first proves that the worker is already in the subtest when the stop arrives.
TEST_F(DriveTestTest, HandlerStop_EndsWithState5_StopButtonWithState6) {
  for (bool handler : {true, false}) {
    records_.Reset();
    control_.Reset();
    auto list = List({Image("stop.iso", {})});
    ASSERT_TRUE(list->StartAll("", Parameters({0, 0, 1}, -1)));
    ASSERT_TRUE(records_.WaitForSubtest("Butterfly", std::chrono::seconds(30)));
    if (handler) {
      control_.Stop();
    } else {
      list->RequestStop();
      // Checked before WaitIdle(), because RequestStop() is expected to have m_bFinished set by
      // the time it returns.
      EXPECT_EQ(list->Slot(0).m_bFinished.load(), 1);
    }
    ASSERT_TRUE(WaitIdle(*list));
    EXPECT_EQ(records_.Snapshot()[0].states.back(), handler ? 5 : 6);
  }
}

TEST_F(DriveTestTest, Pause_HoldsTheWorkerUntilResume) {
  auto list = List({Image("pause.iso", {})});
  // Pausing before the start avoids a race: the worker meets the pause at its first check, which
  // comes after the reads of Read Performance.
  control_.Pause();
  ASSERT_TRUE(list->StartAll("", Parameters({1, 0, 0})));
  ASSERT_TRUE(control_.WaitForPausedWorker(std::chrono::seconds(30)));
  EXPECT_TRUE(list->AnyRunning());
  control_.Resume();
  ASSERT_TRUE(WaitIdle(*list));
  // The pause shows as state 3 between two states 2, and the run then ends normally with 6.
  EXPECT_EQ(records_.Snapshot()[0].states, (std::vector<SHORT>{2, 3, 2, 6}));
}

TEST_F(DriveTestTest, ReadPerformanceMutex_KeepsRunsApart) {
  auto entry = Image("mutex.iso", {});
  auto list = List({entry});
  std::uint64_t before = entry.medium->Reads();
  StartParameters p = Parameters({1, 0, 0});
  // Another run holds the mutex: this drive reads nothing until it is released.
  std::promise<void> held, release;
  // A thread of its own takes the mutex, because a mutex belongs to the thread that acquired it
  // and has to be released there. The promise held makes sure that it is owned before the drive
  // starts.
  std::thread other([&] {
    auto mutex = platform::sync::Mutex::Create(kReadPerformanceMutexName, false).object;
    ASSERT_EQ(mutex->Wait(0), WAIT_OBJECT_0);
    held.set_value();
    release.get_future().wait();
    mutex->Release();
  });
  held.get_future().wait();
  ASSERT_TRUE(list->StartAll("", p));
  // The subtest is announced before the wait for the mutex, so this event arrives although nothing
  // can be read yet.
  ASSERT_TRUE(records_.WaitForSubtest("Read Performance", std::chrono::seconds(30)));
  // Longer than one wait slice of 200 ms, so a worker that took a timed-out slice for ownership
  // would have begun to read by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(entry.medium->Reads() - before, 0u);
  release.set_value();
  other.join();
  ASSERT_TRUE(WaitIdle(*list));
  EXPECT_EQ(entry.medium->Reads() - before, 640u);
}

// The eject follows after m_bRunning has gone to 0, so a wait on that flag alone could look at the
// count too early.
TEST_F(DriveTestTest, EndOfRun_UnlocksAndEjectsWhenAsked) {
  auto entry = Image("eject.iso", {});
  auto list = List({entry});
  StartParameters p = Parameters({1, 0, 0});
  p.eject = true;
  ASSERT_TRUE(list->StartAll("", p));
  ASSERT_TRUE(WaitIdle(*list));
  EXPECT_FALSE(entry.medium->Locked());
  EXPECT_EQ(entry.medium->Ejects(), 1);
}

// A lower-case letter has to match drive D. The remaining drive keeps its slot, so its record id
// is 0x901 although it is the only one started.
TEST_F(DriveTestTest, StartAll_SkipsExcludedLetters) {
  auto list = List({Image("d.iso", {}), Image("e.iso", {})});
  ASSERT_TRUE(list->StartAll("d", Parameters({1, 0, 0})));
  ASSERT_TRUE(WaitIdle(*list));
  EXPECT_EQ(list->Slot(0).m_bStarted.load(), 0);
  EXPECT_EQ(list->Slot(1).m_bStarted.load(), 1);
  ASSERT_EQ(records_.Snapshot().size(), 1u);
  EXPECT_EQ(records_.Snapshot()[0].id, 0x901u);
}

// After the resume the worker still enters cycle 2. There the stop flag ends it before the first
// read, or the size of 0 does so right after the round is recorded, hence at most two rounds.
TEST_F(DriveTestTest, StopBetweenBatches_OrAMediumTakenOut_EndsAnEndlessRun) {
  for (bool takeOut : {false, true}) {
    SCOPED_TRACE(takeOut ? "medium taken out" : "stop between batches");
    records_.Reset();
    control_.Reset();
    auto entry = Image("endless.iso", {});
    auto list = List({entry});
    // No time limit, no cycle limit; the pause holds the worker after its first cycle.
    control_.Pause();
    ASSERT_TRUE(list->StartAll("", Parameters({1, 0, 0}, -1)));
    ASSERT_TRUE(control_.WaitForPausedWorker(std::chrono::seconds(30)));
    if (takeOut)
      entry.medium->SetTray(TrayState::kTrayOpen);
    else
      list->Slot(0).m_bStopRequest.store(1);
    control_.Resume();
    ASSERT_TRUE(WaitIdle(*list));
    EXPECT_LE(records_.Snapshot()[0].rounds.size(), 2u);
  }
}

// Shows the edges of both functions: 1099 leaves one second and gives 99, and 1200 is past the end
// and stays at 100. Butterfly alone plans 2 x 50 = 100, so a count of 250 is capped at 100. An
// endless run or an empty selection has no plan and gives 0.
TEST(Progress, TimeAndVolume) {
  EXPECT_EQ(TimeProgress(1000, 1000, 100), 0u);
  EXPECT_EQ(TimeProgress(1000, 1025, 100), 25u);
  EXPECT_EQ(TimeProgress(1000, 1099, 100), 99u);
  EXPECT_EQ(TimeProgress(1000, 1200, 100), 100u);
  const Selection all = {1, 1, 1, -1};
  EXPECT_EQ(VolumeProgress(250, 2, all, 100), 50u);  // planned 2 x 250
  EXPECT_EQ(VolumeProgress(250, 2, {0, 0, 1, -1}, 100), 100u);
  EXPECT_EQ(VolumeProgress(250, -1, all, 100), 0u);
  EXPECT_EQ(VolumeProgress(250, 2, {0, 0, 0, -1}, 100), 0u);
}

}  // namespace
}  // namespace rotavo::testing
