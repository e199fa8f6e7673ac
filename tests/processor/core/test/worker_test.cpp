// The worker on real threads: bound to its processor, its phases, its reports, its end.
#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "numbrel/CRezeZiroThread.h"
#include "platform/affinity.h"
#include "platform/sysinfo.h"

namespace {

using namespace numbrel;
using namespace std::chrono_literals;

// One entry of the error log as the tests see it; tool errors and system errors share this form.
struct LogRecord {
  DWORD system_error;
  DWORD code;
  std::string text;
};

// Stands in for the error log and keeps what the workers write. One mutex guards the list, because
// worker threads add to it while the test thread may read it.
class RecordingErrors final : public IWorkerErrorLog {
 public:
  // A tool error has no system error of its own, so 255 is stored in its place; the tests look for
  // that value.
  void WriteToolError(DWORD code, const std::string& text) override { Add({255, code, text}); }
  void WriteSystemError(DWORD system_error, DWORD code, const std::string& text) override {
    Add({system_error, code, text});
  }
  // Returns a copy made under the lock, so the caller can go through it while workers keep
  // writing.
  std::vector<LogRecord> Records() const {
    std::lock_guard lock(m_Mutex);
    return m_Records;
  }
  // Runs as each record is written (set before the worker starts).
  std::function<void()> on_write;

 private:
  void Add(LogRecord record) {
    std::lock_guard lock(m_Mutex);
    // The hook runs before the record is added and with the mutex held. It must not call
    // Records(), which would lock the same non-recursive mutex again.
    if (on_write)
      on_write();
    m_Records.push_back(std::move(record));
  }
  mutable std::mutex m_Mutex;
  std::vector<LogRecord> m_Records;
};

struct ReportedError {
  DWORD severity;
  DWORD code;
  DWORD sub_code;
  std::string text;
};

// What one worker has reported, in order. It lives outside the record object, which the worker
// owns, so the test can still read it.
struct RecordTrace {
  DWORD id = 0;
  DWORD max_progress = 0;
  DWORD max_subtests = 0;
  std::vector<DWORD> states;
  std::vector<ReportedError> errors;
  std::function<void()> on_error;  // runs as each error is reported
};

// Stands in for a worker's record and writes the calls the tests look at into the shared
// RecordTrace; the other calls do nothing.
class RecordingRecord final : public IWorkerRecord {
 public:
  explicit RecordingRecord(std::shared_ptr<RecordTrace> trace, std::shared_ptr<std::mutex> mutex)
      : m_pTrace(std::move(trace)), m_pMutex(std::move(mutex)) {}
  void SetId(DWORD id) override {
    Change([&](RecordTrace& t) { t.id = id; });
  }
  void Init(DWORD max_progress, DWORD max_subtests, DWORD) override {
    Change([&](RecordTrace& t) {
      t.max_progress = max_progress;
      t.max_subtests = max_subtests;
    });
  }
  void SetState(DWORD state) override {
    Change([&](RecordTrace& t) { t.states.push_back(state); });
  }
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetSubTest(DWORD, const std::string&) override {}
  void SetProgress(DWORD) override {}
  void ReportErrorEx(DWORD severity, DWORD code, DWORD sub_code, const std::string& text) override {
    Change([&](RecordTrace& t) {
      // Runs before the error is stored and under the shared mutex, so the hook must not call the
      // fixture's Trace().
      if (t.on_error)
        t.on_error();
      t.errors.push_back({severity, code, sub_code, text});
    });
  }
  void ReportWarning(DWORD, DWORD, const std::string&) override {}

 private:
  template <class F>
  void Change(F change) {
    // The fixture hands the same mutex to every record and takes it in Trace(), so a copy made
    // there never sees a half-made change.
    std::lock_guard lock(*m_pMutex);
    change(*m_pTrace);
  }
  std::shared_ptr<RecordTrace> m_pTrace;
  std::shared_ptr<std::mutex> m_pMutex;
};

// Lets a test pause or stop the workers; the flags are atomic because the test thread sets them
// while workers read them.
class ManualControl final : public IRunControl {
 public:
  bool IsPaused() override { return paused.load(); }
  bool IsStopped() override { return stopped.load(); }
  std::atomic<bool> paused{false};
  std::atomic<bool> stopped{false};
};

// Lists the set bits 0 to 31 of the process's affinity mask in rising order: a mask of 0b101 gives
// processors 0 and 2.
std::vector<DWORD> ProcessProcessors() {
  std::vector<DWORD> processors;
  const DWORD_PTR mask = platform::ProcessAffinity();
  for (DWORD cpu = 0; cpu < 32; ++cpu) {
    if ((mask >> cpu) & 1)
      processors.push_back(cpu);
  }
  return processors;
}

// Tests the condition every 2 ms and gives up with false once the limit has passed. The condition
// comes before the deadline, so one that already holds returns at once.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Owns the workers and all they report to. A test adds workers, starts them and waits on their
// counters; EndAll() then stops and joins them, after which their results no longer change.
class NumbrelWorker : public ::testing::Test {
 protected:
  // A worker on `processor`, set up and with its periods, not started.
  CRezeZiroThread& Add(DWORD index, DWORD processor, DWORD action_ms, DWORD period_ms) {
    auto trace = std::make_shared<RecordTrace>();
    traces.push_back(trace);
    workers.push_back(
        std::make_unique<CRezeZiroThread>(WorkerServices{errors, control, quit, 0x500},
                                          std::make_unique<RecordingRecord>(trace, record_mutex)));
    CRezeZiroThread& worker = *workers.back();
    // The mask has only the bit of `processor`, which binds the worker to that one processor.
    worker.Setup(index, processor, DWORD_PTR{1} << processor, 0, 10, index);
    EXPECT_TRUE(worker.SetPeriods(action_ms, period_ms));
    return worker;
  }
  RecordTrace Trace(std::size_t i) const {
    std::lock_guard lock(*record_mutex);
    return *traces.at(i);
  }
  // Joins the workers on another thread, so that a worker that does not end fails the test
  // instead of holding it.
  bool EndAll() {
    // The event is set before the joins, since a worker that is idle or paused would otherwise not
    // end.
    quit.Set();
    auto joined = std::async(std::launch::async, [this] {
      for (auto& worker : workers)
        worker->Join();
    });
    if (joined.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a worker did not end after the quit event";
      // Leaves the process at once: a normal return would destroy the future from std::async,
      // whose destructor waits for the very join that hangs.
      std::_Exit(1);
    }
    return true;
  }
  // Also runs after tests that have called EndAll() themselves, so Join() is called twice on those
  // workers and has to allow it.
  void TearDown() override { EndAll(); }

  RecordingErrors errors;
  ManualControl control;
  QuitEvent quit;
  std::shared_ptr<std::mutex> record_mutex = std::make_shared<std::mutex>();
  std::vector<std::shared_ptr<RecordTrace>> traces;
  // Declared last and so destroyed first, while the log, the control and the quit event that the
  // workers refer to still exist.
  std::vector<std::unique_ptr<CRezeZiroThread>> workers;
};

TEST_F(NumbrelWorker, EachWorkerRunsOnItsProcessor_AndEndsWithState6) {
  std::vector<DWORD> processors = ProcessProcessors();
  if (processors.size() > 8)
    processors.resize(8);
  for (DWORD i = 0; i < processors.size(); ++i)
    Add(i, processors[i], 20, 40);
  for (auto& worker : workers)
    ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& worker : workers) {
      if (worker->PhaseCount() < 2)
        return false;
    }
    return true;
  }));
  EndAll();
  for (DWORD i = 0; i < processors.size(); ++i) {
    SCOPED_TRACE(processors[i]);
    EXPECT_EQ(workers[i]->LastCpu(), static_cast<int>(processors[i]));
    EXPECT_EQ(workers[i]->ExitCode(), 0u);
    EXPECT_TRUE(workers[i]->Ended());
    EXPECT_FALSE(workers[i]->ErrorFlag());
    RecordTrace trace = Trace(i);
    // The record id is the base 0x500 from WorkerServices plus the worker's index, so the second
    // worker has 0x501.
    EXPECT_EQ(trace.id, 0x500 + i);
    EXPECT_EQ(trace.max_progress, 10u);
    EXPECT_EQ(trace.max_subtests, 2u);
    EXPECT_EQ(trace.states, (std::vector<DWORD>{kStatePrepared, kStateRunning, kStateEnded}));
  }
  EXPECT_TRUE(errors.Records().empty());
}

TEST_F(NumbrelWorker, ProcessorOutsideTheProcess_Reports0x60AAndEndsAtOnce) {
  // Neither the process's nor one that is online: a thread may still be bound to an online
  // processor that the process was started without (as under taskset).
  const DWORD_PTR mask = platform::ProcessAffinity() | platform::ReadProcessorInfo().active_mask;
  // 32 stands for none found, as the search covers 0 to 31.
  DWORD outside = 32;
  for (DWORD cpu = 0; cpu < 32; ++cpu) {
    if (((mask >> cpu) & 1) == 0) {
      outside = cpu;
      break;
    }
  }
  if (outside == 32)
    GTEST_SKIP() << "the processors 0 to 31 are all online";
  CRezeZiroThread& worker = Add(0, outside, 20, 40);
  ASSERT_TRUE(worker.Start());
  // Joined without the quit event: the worker has to end by itself when it cannot be bound.
  worker.Join();
  EXPECT_EQ(worker.ExitCode(), 255u);
  EXPECT_EQ(worker.PassCount(), 0u);
  // The mask appears in decimal: for processor 5 the text has 32.
  const std::string text = "SetThreadAffinityMask on Proc. " + std::to_string(outside) +
                           " failed - AffinityMask: " + std::to_string(DWORD_PTR{1} << outside) +
                           " !! ";
  std::vector<LogRecord> logged = errors.Records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].code, kErrorAffinity);
  EXPECT_EQ(logged[0].system_error, static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(logged[0].text, text);
  RecordTrace trace = Trace(0);
  ASSERT_EQ(trace.errors.size(), 1u);
  EXPECT_EQ(trace.errors[0].severity, 1u);
  EXPECT_EQ(trace.errors[0].code, kErrorAffinity);
  // The sub code is the processor number plus one, so processor 0 is reported as 1.
  EXPECT_EQ(trace.errors[0].sub_code, outside + 1);
  EXPECT_EQ(trace.errors[0].text, text);
  EXPECT_EQ(trace.states.back(), kStateEnded);
}

TEST_F(NumbrelWorker, WrongResult_ReportedInEveryPassWithTheProcessorAsSubCode) {
  const DWORD processor = ProcessProcessors().front();
  CRezeZiroThread& worker = Add(0, processor, 0, 5);  // one pass per load phase
  // Set before Start(), while no other thread uses the checks.
  worker.Checks().InjectFault(21);
  // The flag is raised only once the error is in the log and the record: whoever sees it
  // finds the error there.
  std::vector<bool> flag_at_log, flag_at_record;
  // Both hooks run on the worker's thread; the vectors are read only after EndAll() has joined it,
  // so they need no lock.
  errors.on_write = [&] { flag_at_log.push_back(worker.ErrorFlag()); };
  traces.back()->on_error = [&] { flag_at_record.push_back(worker.ErrorFlag()); };
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitUntil([&] { return worker.PassCount() >= 3; }));
  EndAll();
  EXPECT_TRUE(worker.ErrorFlag());
  ASSERT_FALSE(flag_at_log.empty());
  ASSERT_FALSE(flag_at_record.empty());
  // Only the first entry counts, because the flag stays up from the first error on and later
  // errors find it set.
  EXPECT_FALSE(flag_at_log.front()) << "the flag was up before the error was logged";
  EXPECT_FALSE(flag_at_record.front()) << "the flag was up before the record had the error";
  const DWORD passes = worker.PassCount();
  std::vector<LogRecord> logged = errors.Records();
  // The fault fails check 21 alone, so each pass logs exactly one error; both counts are read
  // after the join and are final.
  ASSERT_EQ(logged.size(), passes);
  const std::string proc = std::to_string(processor);
  EXPECT_EQ(logged[0].code, kErrorTrigonometry);
  EXPECT_EQ(logged[0].system_error, 255u);
  EXPECT_EQ(logged[0].text,
            " tan(pi/4) on Proc. " + proc + " fa\xEDled !! - Result: 2.000000 <-> 1.000000 ");
  RecordTrace trace = Trace(0);
  ASSERT_EQ(trace.errors.size(), passes);
  EXPECT_EQ(trace.errors[0].severity, 2u);
  EXPECT_EQ(trace.errors[0].code, kErrorTrigonometry);
  EXPECT_EQ(trace.errors[0].sub_code, processor + 1);
  // The record gets the accented letter as UTF-8, while the log above keeps the single byte 0xED.
  EXPECT_EQ(trace.errors[0].text,
            " tan(pi/4) on Proc. " + proc + " fa\xC3\xADled !! - Result: 2.000000 <-> 1.000000 ");
}

TEST_F(NumbrelWorker, IdlePhase_UsesCloseToNoProcessorTime) {
  const DWORD processor = ProcessProcessors().front();
  CRezeZiroThread& worker = Add(0, processor, 0, 100);  // one pass, then 100 ms idle
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitUntil([&] { return worker.PhaseCount() >= 1; }));
  clockid_t cpu_clock{};
  // This clock counts only the processor time of the worker's thread, so the test's own polling
  // does not add to it.
  ASSERT_EQ(pthread_getcpuclockid(worker.NativeHandle(), &cpu_clock), 0);
  timespec cpu_start{};
  clock_gettime(cpu_clock, &cpu_start);
  const auto wall_start = std::chrono::steady_clock::now();
  const DWORD first_phase = worker.PhaseCount();
  ASSERT_TRUE(WaitUntil([&] { return worker.PhaseCount() >= first_phase + 6; }));
  timespec cpu_end{};
  clock_gettime(cpu_clock, &cpu_end);
  const double wall_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_start)
          .count();
  const double cpu_ms =
      (cpu_end.tv_sec - cpu_start.tv_sec) * 1e3 + (cpu_end.tv_nsec - cpu_start.tv_nsec) / 1e6;
  // The first reading may fall late in a period, so six more phases can take little over 500 ms;
  // 450 leaves some slack.
  EXPECT_GE(wall_ms, 450.0);
  // Six passes of the checks take well under a millisecond each.
  EXPECT_LT(cpu_ms, wall_ms / 10) << cpu_ms << " ms of " << wall_ms << " ms";
}

TEST_F(NumbrelWorker, LoadPhase_RunsPassesBackToBackUntilTheActionTimer) {
  const DWORD processor = ProcessProcessors().front();
  // The load phase of 100 s is far longer than the 10 s limit of WaitUntil(), so all 2000 passes
  // must come from the first phase.
  CRezeZiroThread& worker = Add(0, processor, 100000, 200000);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitUntil([&] { return worker.PassCount() >= 2000; }));
  EXPECT_EQ(worker.PhaseCount(), 1u);  // still in its first load phase
}

TEST_F(NumbrelWorker, PausedWorker_IsReleasedByQuit) {
  const DWORD processor = ProcessProcessors().front();
  control.paused = true;
  CRezeZiroThread& worker = Add(0, processor, 1000, 2000);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<DWORD> states = Trace(0).states;
    // The list is empty until the worker sets its first state, and back() needs at least one
    // entry.
    return !states.empty() && states.back() == kStatePaused;
  }));
  EndAll();
  // The pause takes effect after the first pass, and quit lets the worker end without another one.
  EXPECT_EQ(worker.PassCount(), 1u);
  EXPECT_EQ(Trace(0).states, (std::vector<DWORD>{kStatePrepared, kStateRunning, kStatePaused,
                                                 kStateRunning, kStateEnded}));
}

TEST_F(NumbrelWorker, StopCommand_EndsWithState5) {
  const DWORD processor = ProcessProcessors().front();
  CRezeZiroThread& worker = Add(0, processor, 10, 20);
  ASSERT_TRUE(worker.Start());
  ASSERT_TRUE(WaitUntil([&] { return worker.PassCount() >= 1; }));
  // Set before the quit event, so a worker woken by quit already finds the stop command and ends
  // as stopped.
  control.stopped = true;
  EndAll();
  EXPECT_EQ(Trace(0).states.back(), kStateStopped);
}

TEST(NumbrelTimers, ZeroDueTimeFiresAndLongPeriodsAreHeld) {
  PhaseTimer timer;
  QuitEvent quit;
  ASSERT_TRUE(timer.Arm(0, 0));
  EXPECT_TRUE(timer.WaitOrQuit(quit));
  // Auto-reset: the expiry was consumed, and a one-shot timer does not fire again.
  EXPECT_FALSE(timer.Signalled());
  // Beyond what a 32-bit product of milliseconds and 10000 holds.
  ASSERT_TRUE(timer.Arm(300000, 300000));
  // 300000 * 10000 is 3000000000, above the signed 32-bit limit of 2147483647. The lower bound
  // allows a second for delays and for the rounding down.
  EXPECT_GT(timer.DueInMs(), 299000u);
  EXPECT_LE(timer.DueInMs(), 300000u);
  quit.Set();
  // The timer is still minutes away, so only the quit event can end this wait, and the result is
  // false.
  EXPECT_FALSE(timer.WaitOrQuit(quit));
  EXPECT_TRUE(quit.IsSet());
}

}  // namespace
