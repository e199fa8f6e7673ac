#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <vector>

#include "lumbro/CLumbroThread.h"
#include "platform/clock.h"
#include "platform/d3d8.h"
#include "platform/testing.h"

namespace {

// Filled by the worker and read by the tests without taking the lock, which holds only because
// they read after Join() or never start the worker.
struct Recorded {
  std::mutex lock;
  std::vector<DWORD> states;
  std::vector<std::tuple<DWORD, DWORD, std::string>> errors;  // severity, code, text
  std::vector<std::tuple<UINT, DWORD, DWORD>> posts;
  std::vector<std::pair<DWORD, std::string>> error_log;
  std::vector<DWORD> ids;
  DWORD progress = 0;
};

// Keeps a reference into the services' Recorded, so the services must outlive it. The fixture owns
// them as a member, while each worker is a local of its test and goes first.
class RecordingRecord : public lumbro::IWorkerRecord {
 public:
  explicit RecordingRecord(Recorded& r) : r_(r) {}
  void Init(DWORD, DWORD, DWORD, DWORD) override {}
  void SetState(DWORD state) override {
    std::lock_guard guard(r_.lock);
    r_.states.push_back(state);
  }
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetProgress(DWORD progress) override { r_.progress = progress; }
  void ReportWarning(DWORD severity, DWORD code, const std::string& text) override {
    std::lock_guard guard(r_.lock);
    r_.errors.emplace_back(severity, code, text);
  }

 private:
  Recorded& r_;
};

class RecordingServices : public lumbro::WorkerServices {
 public:
  std::unique_ptr<lumbro::IWorkerRecord> CreateRecord(DWORD id) override {
    // The id is kept so that a test can check both its value and that exactly one record was made.
    r.ids.push_back(id);
    return std::make_unique<RecordingRecord>(r);
  }
  void WriteToolError(DWORD code, const std::string& text) override {
    std::lock_guard guard(r.lock);
    r.error_log.emplace_back(code, text);
  }
  // The system error is dropped, so error_log holds the tool's code and text whichever of the two
  // write calls the worker used.
  void WriteSystemError(DWORD, DWORD code, const std::string& text) override {
    WriteToolError(code, text);
  }
  bool IsPaused() override { return false; }
  bool IsStopped() override { return stopped; }
  void WaitWhilePaused() override {}
  std::string MediaDir() override { return media; }
  void Post(UINT message, DWORD row, DWORD value) override {
    std::lock_guard guard(r.lock);
    r.posts.emplace_back(message, row, value);
  }
  DWORD TestId() override { return 0x700; }

  Recorded r;
  std::string media = LUMBRO_TEST_MEDIA;
  // Atomic because a worker may ask for it on its own thread while the test's thread owns the
  // services.
  std::atomic<bool> stopped{false};
};

class Worker : public platform::testing::MachineRootTest {
 protected:
  // Creating and releasing the interface is the whole probe: a null pointer means the render test
  // has to be skipped.
  static bool CanRender() {
    IDirect3D8* d3d = Direct3DCreate8(D3D_SDK_VERSION);
    if (d3d != nullptr)
      d3d->Release();
    return d3d != nullptr;
  }
  // Durations are in seconds and the row's end is in ticks: a duration of 2 gives an end of now +
  // 2000. Card and parameters are set before Start(). A failed ASSERT_TRUE leaves only this
  // helper, without the join, and the calling test goes on.
  void RunWorker(lumbro::CLumbroThread& worker, DWORD duration, DWORD default_duration) {
    const DWORD now = GetTickCount();
    worker.SetCardInfo(256, "Test card", "PCI\\VEN_1234", "\\\\.\\DISPLAY1");
    worker.SetTestParameters(20, 0, 1, duration, default_duration, now, now + duration * 1000);
    ASSERT_TRUE(worker.Start());
    worker.Join();
  }
  RecordingServices services;
};

// A worker whose render runs are seen: when each could draw its first frame and when it drew
// its last, against the row's end as the worker had it then.
class WatchedWorker : public lumbro::CLumbroThread {
 public:
  using CLumbroThread::CLumbroThread;
  // One render run. All times are GetTickCount() values, which wrap, so compare them by their
  // difference and not directly.
  struct Run {
    DWORD first_frame = 0;
    // Just before and just after the worker took the time of its last frame.
    DWORD ended_before = 0, ended_after = 0;
    DWORD row_end = 0;
  };
  void FirstFrameCanBeDrawn() override {
    CLumbroThread::FirstFrameCanBeDrawn();
    // The time is taken after the base call, so what that call costs is not counted as part of the
    // run.
    runs.push_back(Run{GetTickCount()});
  }
  void RenderingEnded() override {
    // The worker reads its own clock somewhere inside the base call. Bracketing that call lets the
    // test use the earlier time for "not yet over" and the later one for "over", so a tick that
    // passes in between cannot fail it.
    const DWORD before = GetTickCount();
    CLumbroThread::RenderingEnded();
    // A run that ended without a first frame has no entry, and back() on an empty vector is
    // undefined.
    if (!runs.empty()) {
      runs.back().ended_before = before;
      runs.back().ended_after = GetTickCount();
      // Read after the base call, so it is the end the worker held once the run was over.
      runs.back().row_end = ThreadEnd();
    }
  }
  std::vector<Run> runs;  // on the worker's thread until it is joined
};

TEST_F(Worker, RendersUntilItsTimeIsOverAndEnds) {
  if (!CanRender())
    GTEST_SKIP() << "no EGL device to render on";
  WatchedWorker worker(services, 0, 0, 0, true, false);
  RunWorker(worker, 2, 1);
  // A two-second row renders its one-second run again and again until its time is over: twice
  // where a frame takes far less than a second, once where one frame takes longer (the first
  // frames on a busy machine can).
  ASSERT_FALSE(worker.runs.empty());
  // Each run the worker counts must have passed both overridden hooks' entry point for a first
  // frame.
  EXPECT_EQ(worker.RenderRuns(), worker.runs.size());
  for (std::size_t i = 0; i < worker.runs.size(); ++i) {
    const WatchedWorker::Run& run = worker.runs[i];
    SCOPED_TRACE(testing::Message() << "run " << i + 1 << " of " << worker.runs.size());
    // Unsigned subtraction stays right when the tick counter wraps between the two readings.
    EXPECT_GE(run.ended_before - run.first_frame, 1000u) << "a run renders its second";
    // The signed difference orders two ticks across a wrap: 0xFFFFFFF0 against an end of 0x10
    // gives -32, still before the end. Every run but the last must end before the row does, and
    // the last must end at or after it.
    if (i + 1 < worker.runs.size())
      EXPECT_LT(static_cast<LONG>(run.ended_before - run.row_end), 0) << "a run after the row's end";
    else
      EXPECT_GE(static_cast<LONG>(run.ended_after - run.row_end), 0) << "the row ended early";
  }
  EXPECT_EQ(worker.result, lumbro::kResultPassed);
  EXPECT_TRUE(services.r.errors.empty());
  ASSERT_FALSE(services.r.states.empty());
  EXPECT_EQ(services.r.states.back(), lumbro::kStateEnded) << "a normal end is not a stop";
  EXPECT_EQ(services.r.progress, 100u);
  ASSERT_FALSE(services.r.posts.empty());
  EXPECT_EQ(services.r.posts.back(),
            std::make_tuple(lumbro::kMsgWorkerEnded, DWORD{0}, lumbro::kResultPassed));
  // The worker built with zeros gets the services' test id itself, 0x700.
  EXPECT_EQ(services.r.ids, std::vector<DWORD>{0x700});
  EXPECT_EQ(std::count_if(
                services.r.posts.begin(), services.r.posts.end(),
                [](const auto& post) { return std::get<0>(post) == lumbro::kMsgRowTimeStarts; }),
            1)
      << "the row's time starts once, with its first frame";
}

TEST_F(Worker, AMissingMediaFolderIsAWarningRecord) {
  // Has to happen before the worker runs, since MediaDir() hands out this string when asked.
  services.media.clear();
  lumbro::CLumbroThread worker(services, 1, 1, 0, true, true);
  RunWorker(worker, 1, 1);
  EXPECT_EQ(worker.result, lumbro::kErrorMediaFolder);
  // An ASSERT, because the next check indexes the first element.
  ASSERT_EQ(services.r.errors.size(), 1u);
  // A warning of severity 1: the card could not be tested.
  EXPECT_EQ(services.r.errors[0], std::make_tuple(DWORD{1}, lumbro::kErrorMediaFolder,
                                                  std::string("Could not find Media folder")));
  ASSERT_EQ(services.r.error_log.size(), 1u);
  EXPECT_EQ(services.r.error_log[0].first, lumbro::kErrorMediaFolder);
  // An error ends the row as a normal end does; the stopped state is kept for a stop.
  EXPECT_EQ(services.r.states.back(), lumbro::kStateEnded);
  // One above the base id of 0x700, against 0x700 itself for the workers built with zeros.
  EXPECT_EQ(services.r.ids, std::vector<DWORD>{0x701});
}

TEST_F(Worker, AStopOfTheHandlerIsAStoppedRun) {
  // Set before the start, so the worker meets the stop before it renders: no run is counted and
  // its abort flag is set.
  services.stopped = true;
  lumbro::CLumbroThread worker(services, 0, 0, 0, false, false);
  RunWorker(worker, 1, 1);
  EXPECT_EQ(worker.RenderRuns(), 0u);
  EXPECT_TRUE(worker.abort);
  EXPECT_EQ(services.r.states.back(), lumbro::kStateStopped);
}

// A worker that ran out of loops while nothing ended its row (neither its time nor an error
// cleared its running flag) is stopped, not finished.
TEST_F(Worker, OnlyTheMemorySubtestEndsAtOnceWithResultZero) {
  lumbro::CLumbroThread worker(services, 0, 0, 0, true, false);
  worker.SelectSubtests(false, true);
  // The row has 60 seconds, yet the worker returns without using them because no render run is
  // there to fill the time.
  RunWorker(worker, 60, 1);
  EXPECT_EQ(worker.result, 0u);
  EXPECT_EQ(worker.RenderRuns(), 0u);
  // Still set after the join, which is what makes the last state "stopped" rather than "ended".
  EXPECT_TRUE(worker.running);
  EXPECT_EQ(services.r.states.back(), lumbro::kStateStopped);
  EXPECT_NE(services.r.progress, 100u) << "a stopped run's progress stays where it was";
}

TEST_F(Worker, OtherCodesOnlyCountAndSetTheToolError) {
  lumbro::CLumbroThread worker(services, 3, 0, 0, true, true);
  worker.SetCardInfo(256, "Card", "PCI", "\\\\.\\DISPLAY4");
  // The worker is not started, so the flag is set by hand; otherwise the later check that an error
  // clears it would prove nothing.
  worker.running = true;
  // This code is logged and counted but leaves the row running and makes no warning record.
  worker.ReportD3DError(0x123);
  EXPECT_TRUE(worker.running);
  EXPECT_EQ(worker.error_count, 1u);
  EXPECT_TRUE(services.r.errors.empty());
  ASSERT_EQ(services.r.error_log.size(), 1u);
  EXPECT_EQ(services.r.error_log[0].second, "GraphicsCard: Card Display: \\\\.\\DISPLAY4");
  // This code also ends the row. The count goes on from the first error, so the last post carries
  // row 3 and a count of 2.
  worker.ReportD3DError(lumbro::kErrorMeshFile);
  EXPECT_FALSE(worker.running);
  EXPECT_EQ(services.r.posts.back(), std::make_tuple(lumbro::kMsgErrorCount, DWORD{3}, DWORD{2}));
}

}  // namespace

namespace {

TEST_F(Worker, APriorityThatCannotBeSetIsWrittenAndTheTestGoesOn) {
  lumbro::CLumbroThread worker(services, 0, 0, 0, true, false);
  // 7 is no thread priority: the call fails on every machine.
  worker.SetTestParameters(20, 7, 1, 1, 1, 0, 1000);
  worker.SetTestThreadPriority();
  worker.SetStandardThreadPriority();
  // Exactly one entry: the failed test priority is logged, and going back to the standard priority
  // adds nothing.
  ASSERT_EQ(services.r.error_log.size(), 1u);
  EXPECT_EQ(services.r.error_log[0],
            std::make_pair(DWORD{0x50}, std::string("SetTestThreadPriority Failed!")));
}

}  // namespace
