/*
 * Tests one optical drive on a worker thread of its own. Start() checks the medium, copies the
 * parameters into members and launches Run(), which locks the drive, opens a run record and lets
 * RunCycles() repeat the selected subtests until a limit, a stop or a missing medium ends them.
 * The subtests read through ReadBlock(), and ReportDriveError() passes faults to the log, the
 * error queue and the record. Flags and counters shared between threads are atomics, while m_Lock
 * guards the queue and m_pRecord. m_bWorker stays set until the last step of Run(), and Start()
 * refuses a new run until then.
 */
#include "rotavo/CDriveTest.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/affinity.h"
#include "platform/process.h"
#include "rotavo/RotavoFormat.h"

namespace rotavo {
namespace {

// Logged as the system error of a compare fault: both reads succeeded, so there is no system code
// to pass on.
constexpr DWORD kNoSystemError = 255;
constexpr DWORD kReadPerformanceWaitMs = 400000;
// A stop ends the wait for the Read Performance mutex within this slice.
constexpr DWORD kWaitSliceMs = 200;
// Ten batches of 64 blocks make 640 blocks for one pass of Read Performance. The split matters on
// a failed read, which ends its batch but not the pass.
constexpr int kBatches = 10;
constexpr int kBlocksPerBatch = 64;
constexpr int kUnlockRequests = 10;

std::int64_t Now() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

// The low 32 bits of a position, as the texts carry it.
long Low32(std::uint64_t position) {
  // Positions from 2 GiB up come out negative: 3 GiB (0xC0000000) is shown as -1073741824.
  return static_cast<long>(static_cast<std::int32_t>(position & 0xFFFFFFFFu));
}

DWORD DifferingBytes(const BYTE* a, const BYTE* b, DWORD bytes) {
  // Equal blocks are the usual case, so one memcmp spares them the loop over the bytes.
  if (std::memcmp(a, b, bytes) == 0)
    return 0;
  DWORD count = 0;
  for (DWORD i = 0; i < bytes; ++i)
    count += a[i] != b[i];
  return count;
}

}  // namespace

// An entry of -1 ends the list early, and a subtest at or behind it, or past the end, counts as
// not selected. With {0, 0, 1, -1} only subtest 2 is selected.
bool IsSelected(const Selection& selection, int subtest) {
  for (std::size_t i = 0; i < selection.size() && selection[i] != -1; ++i) {
    if (static_cast<int>(i) == subtest)
      return selection[i] != 0;
  }
  return false;
}

// Works from the percentage of time left. With start 1000, duration 100 and now 1025, 75 seconds
// remain, q is 75 and the result 25. Less than one percent left, or a time already past the end,
// gives 100; a clock before the start is held at 0.
DWORD TimeProgress(std::int64_t start, std::int64_t now, DWORD duration) {
  if (duration == 0)
    return 0;
  std::int64_t remaining = start + static_cast<std::int64_t>(duration) - now;
  std::int64_t q = remaining * 100 / static_cast<std::int64_t>(duration);
  return q < 1 ? 100 : static_cast<DWORD>(100 - std::min<std::int64_t>(q, 100));
}

// Percentage of the planned bytes. For a medium of 100 with all three subtests, a cycle plans 100
// + 100 + 50 = 250, so a limit of 2 plans 500 and a count of 250 gives 50. Without a positive
// cycle limit there is no plan and the result stays 0.
DWORD VolumeProgress(std::uint64_t counted, LONG cycle_limit, const Selection& selection,
                     std::uint64_t medium_size) {
  if (cycle_limit < 1)
    return 0;
  std::uint64_t per_cycle = 0;
  if (IsSelected(selection, 0))
    per_cycle += medium_size;
  if (IsSelected(selection, 1))
    per_cycle += medium_size;
  // Butterfly counts one block for each pair it reads, so it adds up to half the medium.
  if (IsSelected(selection, 2))
    per_cycle += medium_size / 2;
  std::uint64_t planned = per_cycle * static_cast<std::uint64_t>(cycle_limit);
  if (planned == 0)
    return 0;
  // Several drives count into the same counter: never more than all.
  return static_cast<DWORD>(std::min<std::uint64_t>(counted * 100 / planned, 100));
}

CDriveTest::~CDriveTest() {
  Join();
}

void CDriveTest::Join() {
  if (!m_Thread.joinable())
    return;
  // The request has to come before the join, or an endless run would keep the caller waiting.
  m_bStopRequest.store(1);
  m_Thread.join();
}

void CDriveTest::Reap() {
  // A worker that no longer runs has only its last quick steps left.
  if (m_Thread.joinable() && !m_bRunning.load())
    m_Thread.join();
}

// Hands out the oldest text first and leaves *text untouched when the queue is empty.
bool CDriveTest::TakeErrorText(std::string* text) {
  std::lock_guard guard(m_Lock);
  if (m_ErrorQueue.empty())
    return false;
  *text = std::move(m_ErrorQueue.front());
  m_ErrorQueue.pop_front();
  return true;
}

void CDriveTest::PushErrorText(const std::string& text) {
  std::lock_guard guard(m_Lock);
  m_ErrorQueue.push_back(text);
}

void CDriveTest::PublishProgress(LONG progress) {
  // Holding the lock keeps the record alive during the call: its owner sets m_pRecord to null
  // under the same lock before finishing and destroying it.
  std::lock_guard guard(m_Lock);
  if (m_pRecord)
    m_pRecord->SetProgress(progress);
}

void CDriveTest::Warn(DWORD code, const std::string& text) {
  std::lock_guard guard(m_Lock);
  if (m_pRecord)
    m_pRecord->ReportWarning(code, text);
}

bool CDriveTest::Start(const StartParameters& parameters, DWORD slot, const RotavoContext& context,
                       std::atomic<std::uint64_t>* volume) {
  // A finished but unjoined thread has to be joined first, because assigning to a joinable
  // std::thread terminates the program.
  Reap();
  m_dwSlot = slot;
  m_bAutomatic = parameters.automatic;
  m_Context = context;
  m_pVolume = volume;
  m_bStarted.store(0);
  if (!m_Drive.IsOpen() || m_bWorker.load())
    return false;

  // A start check's own short-lived record, finished at once.
  auto warn_once = [&](DWORD code, const std::string& text) {
    std::unique_ptr<IRunRecord> record = m_Context.records->CreateRecord(m_Context.test_id + slot);
    record->Init(100, 0, 0);
    {
      // The scope ends before Warn(), which takes m_Lock itself and finds the record through
      // m_pRecord.
      std::lock_guard guard(m_Lock);
      m_pRecord = record.get();
    }
    Warn(code, text);
    record->SetState(6);
    if (code == kErrAudio)
      m_Context.errors->WriteToolError(code, text);
    {
      std::lock_guard guard(m_Lock);
      m_pRecord = nullptr;
    }
    record->Finish();
  };

  if (m_Drive.IsAudioDisc()) {
    // An audio disc is never read, also not on the automatic retries: its data reads fail on
    // every drive, and the drive would be blamed for the medium. The retries stay silent, the
    // ordinary start reports it.
    if (parameters.retry)
      return false;
    warn_once(kErrAudio, Format("Drive: %c - wrong testmedium (audio cd) in drive %s !!", m_cLetter,
                                m_strName.c_str()));
    PushErrorText(Format("wrong testmedium (audio cd) in drive %s !!", m_strName.c_str()));
    m_dwErrors.fetch_add(1);
    return false;
  }
  if (m_Drive.GetSize() < kMinimumMedium) {
    if (parameters.retry)
      return false;
    std::uint64_t size = m_Drive.GetSize();
    const char* format = size == 0               ? "Drive %s (%c:): no medium present "
                         : size < kMinimumMedium ? "Drive %s (%c:): medium too small "
                                                 : "Drive %s (%c:): Drive not ready ";
    DWORD code = size == 0 ? kErrNoMedium : size < kMinimumMedium ? kErrTooSmall : kErrNotReady;
    warn_once(code, Format(format, m_strName.c_str(), m_cLetter));
    return false;
  }
  if (m_bRunning.load())
    return false;

  m_Selection = parameters.selection;
  m_dwDuration = parameters.duration;
  m_dwAllowedErrors = parameters.allowed_errors;
  m_lCycleLimit = parameters.cycle_limit;
  m_dwSpeedLimit = parameters.speed_limit;
  m_bEject = parameters.eject;
  m_pReadPerformanceMutex = parameters.read_performance_mutex;
  m_bFinished.store(0);
  // Running from the start on, so that the dialog never sees a started drive idle before its
  // worker has begun.
  m_bRunning.store(1);
  // Set before the thread exists, so that a second Start() is refused from here until Run() clears
  // it.
  m_bWorker.store(true);
  int priority = parameters.priority;
  // The thread starts only after the members it reads are written. The priority is captured by
  // value because the parameters belong to the caller and may be gone when the thread runs.
  m_Thread = std::thread([this, priority] {
    SetThreadPriority(GetCurrentThread(), priority);
    Run();
  });
  m_bStarted.store(1);
  return true;
}

// The comparison is strict and in whole seconds: a duration of 10 is up once 11 seconds have been
// counted. Zero means no time limit.
bool CDriveTest::TimeIsUp() const {
  return m_dwDuration != 0 && Now() - m_tStart > static_cast<std::int64_t>(m_dwDuration);
}

void CDriveTest::CheckPause(IRunRecord& record) {
  if (m_Context.control == nullptr || !m_Context.control->IsPaused())
    return;
  record.SetState(3);
  m_Context.control->WaitWhilePaused();
  record.SetState(2);
}

// From two seconds on, the duration drives the display and the volume counter is left alone.
// Otherwise each call counts one block.
void CDriveTest::UpdateProgress(std::uint64_t size) {
  if (m_dwDuration >= 2) {
    m_dwProgress.store(TimeProgress(m_tStart, Now(), m_dwDuration));
    return;
  }
  // fetch_add returns the value before the addition, so kBlock is added again to include this
  // block.
  std::uint64_t counted = m_pVolume ? m_pVolume->fetch_add(kBlock) + kBlock : 0;
  m_dwProgress.store(VolumeProgress(counted, m_lCycleLimit, m_Selection, size));
}

// Tells the caller only whether there is a mutex to release. After 2000 slices of 200 ms (400
// seconds) it gives up, and the subtest then reads without the mutex.
bool CDriveTest::AcquireReadPerformance() {
  if (!m_pReadPerformanceMutex)
    return false;
  for (DWORD waited = 0; waited < kReadPerformanceWaitMs; waited += kWaitSliceMs) {
    DWORD result = m_pReadPerformanceMutex->Wait(kWaitSliceMs);
    // An abandoned mutex also belongs to the waiter, its former owner having ended without
    // releasing it.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
      return true;
    if (m_bStopRequest.load() || HandlerStopped())
      return false;
  }
  return false;
}

// Logs the fault first, then splits: a copy protection error becomes a warning in the record,
// anything else an error. Both raise m_dwErrors and so count towards the error limit.
void CDriveTest::ReportDriveError(SHORT severity, DWORD systemError, DWORD toolError,
                                  const std::string& text) {
  m_Context.errors->WriteSystemError(systemError, toolError, text);
  if (platform::optical::IsCopyProtectionError(systemError)) {
    std::string letter(1, m_cLetter);
    std::string warning =
        Format("Drive: %s : copy protection error occurred, while reading content in drive %s",
               letter.c_str(), m_strName.c_str());
    Warn(kErrCopyProtection, warning);
    PushErrorText(warning);
    m_dwErrors.fetch_add(1);
    // In automatic mode a protected medium ends the program: this drive's run ends at once and
    // the program is asked to close, which it does once every drive's run has ended.
    if (m_bAutomatic) {
      m_bStopRequest.store(1);
      if (m_Context.request_close)
        m_Context.request_close();
    }
    return;
  }
  m_dwErrors.fetch_add(1);
  PushErrorText(text);
  // Taken only now, because PushErrorText() above locks m_Lock for itself.
  std::lock_guard guard(m_Lock);
  if (m_pRecord)
    m_pRecord->ReportError(severity, toolError, text);
}

void CDriveTest::CheckSpeed(bool rateMeasured) {
  // The rate is in KiB per second and 150 of these are single CD speed. The cast cuts off the
  // fraction: 2999 KiB/s gives 19, which misses a limit of 20, while 3000 gives 20 and passes.
  m_dwAverageSpeed = static_cast<DWORD>(std::max(0.0, m_dTransferRate.load() / 150.0));
  // Without a measured rate there is nothing to judge.
  if (!rateMeasured || m_dwAverageSpeed >= m_dwSpeedLimit)
    return;
  m_Context.errors->WriteToolError(
      kErrSpeed,
      Format("The average speed is too low, Average Speed %d x, Limit Set: %d x, Test Duration: "
             "%d Seconds",
             static_cast<int>(m_dwAverageSpeed), static_cast<int>(m_dwSpeedLimit),
             static_cast<int>(m_dwDuration)));
}

void CDriveTest::Run() {
  m_Drive.Lock(true);
  m_dTransferRate.store(0);
  m_dwErrors.store(0);
  m_dwProgress.store(0);
  m_dwCycle.store(0);
  int selected = 0;
  for (int i = 0; i < kSubtestCount; ++i)
    selected += IsSelected(m_Selection, i);
  std::unique_ptr<IRunRecord> record =
      m_Context.records->CreateRecord(m_Context.test_id + m_dwSlot);
  record->Init(100, selected, 0);
  record->SetState(2);
  {
    std::lock_guard guard(m_Lock);
    m_pRecord = record.get();
  }
  // TimeIsUp() and the time progress count from here, so this has to be set before the first
  // cycle.
  m_tStart = Now();

  bool rateMeasured = false;
  RunCycles(*record, &rateMeasured);

  CheckSpeed(rateMeasured);
  // State 5 is kept for a stop by the handler; the stop button, a limit or an ordinary end gives
  // 6.
  record->SetState(HandlerStopped() ? 5 : 6);
  for (int i = 0; i < kUnlockRequests; ++i)
    m_Drive.Lock(false);
  m_bRunning.store(0);
  // Cleared so that a stop meant for this run does not end the next one at once.
  m_bStopRequest.store(0);
  m_bFinished.store(1);
  if (m_bEject)
    m_Drive.Eject();
  {
    // The pointer goes before Finish(), so that PublishProgress() and Warn() cannot reach a
    // finished record.
    std::lock_guard guard(m_Lock);
    m_pRecord = nullptr;
  }
  record->Finish();
  m_bWorker.store(false);
}

void CDriveTest::RunCycles(IRunRecord& record, bool* rateMeasured) {
  platform::optical::AlignedBuffer first(kBlock), second(kBlock);
  if (first.data() == nullptr || second.data() == nullptr)
    return;
  // The cycle shown (and written into the report) is the one that runs, so after the run the
  // number of cycles run: a count that went on to the limit would tell of a cycle that never ran
  // (2 for the one cycle of a limit of 2).
  for (LONG cycle = 1; cycle != m_lCycleLimit; ++cycle) {
    m_dwCycle.store(static_cast<DWORD>(cycle));
    record.SetRound(cycle, 0, "Initializing");
    std::uint64_t size = m_Drive.GetSize();
    // A medium taken out during the run leaves nothing to read: the run ends rather than
    // spinning through empty cycles.
    if (size == 0)
      return;
    // Numbers the selected subtests without gaps: with only the last two selected, Read Compare is
    // number 1.
    LONG counter = 0;
    if (IsSelected(m_Selection, 0)) {
      record.SetSubTest(++counter, kSubtestNames[0]);
      if (!ReadPerformance(record, size, first.data(), rateMeasured))
        return;
    }
    if (IsSelected(m_Selection, 1)) {
      record.SetSubTest(++counter, kSubtestNames[1]);
      if (!ReadCompare(record, size, first.data(), second.data()))
        return;
    }
    if (IsSelected(m_Selection, 2)) {
      record.SetSubTest(++counter, kSubtestNames[2]);
      if (!Butterfly(record, size, first.data()))
        return;
    }
    if (TimeIsUp())
      return;
  }
}

// Seeks and reads one block, reporting either failure itself, so callers need only the result. A
// short read counts as success with its length in *got; a failure leaves *got at 0.
bool CDriveTest::ReadBlock(std::uint64_t position, BYTE* buffer, DWORD* got) {
  if (!m_Drive.Seek(position)) {
    ReportDriveError(
        2, GetLastError(), kErrSeek,
        Format("Drive: %s: Cannot seek. Position: %ld. Distance: %ld.", m_strName.c_str(),
               Low32(position), static_cast<long>(static_cast<std::int32_t>(position >> 32))));
    *got = 0;
    return false;
  }
  DWORD error = 0;
  *got = m_Drive.Read(buffer, kBlock, &error);
  if (*got == 0) {
    ReportDriveError(
        2, error, kErrRead,
        Format("Drive: %s: Cannot read from position %ld.", m_strName.c_str(), Low32(position)));
    return false;
  }
  return true;
}

bool CDriveTest::ReadPerformance(IRunRecord& record, std::uint64_t size, BYTE* buffer,
                                 bool* rateMeasured) {
  m_iCurrentSubtest.store(0);
  m_dwProgress.store(0);
  m_bRunning.store(1);
  bool held = AcquireReadPerformance();
  std::uint64_t position = 0;
  std::uint64_t bytes = 0;
  bool runEnds = false;
  // The clock starts after the wait for the mutex, so waiting for another drive does not lower the
  // measured rate.
  auto begin = std::chrono::steady_clock::now();
  for (int batch = 0; batch < kBatches && !runEnds; ++batch) {
    if (TimeIsUp() || ErrorLimitPassed() || HandlerStopped())
      break;
    if (m_bStopRequest.load()) {
      runEnds = true;
      break;
    }
    for (int block = 0; block < kBlocksPerBatch; ++block) {
      if (position > size) {
        runEnds = true;
        break;
      }
      DWORD got = 0;
      // A failed read ends the batch without moving the position, so the next batch tries the same
      // block again. One bad block can thus give up to ten errors per pass.
      if (!ReadBlock(position, buffer, &got))
        break;
      if (m_bStopRequest.load()) {
        runEnds = true;
        break;
      }
      position += got;
      bytes += got;
      UpdateProgress(size);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  if (bytes > 0 && seconds > 0) {
    m_dTransferRate.store(static_cast<double>(bytes) / 1024.0 / seconds);
    *rateMeasured = true;
  }
  // Released before CheckPause(), so that a paused drive does not keep others from measuring.
  if (held)
    m_pReadPerformanceMutex->Release();
  if (runEnds)
    return false;
  CheckPause(record);
  return !(TimeIsUp() || ErrorLimitPassed() || HandlerStopped());
}

// Reads each block twice from the same position and compares the results. An unreadable block is
// reported once per failed read, then passed over.
bool CDriveTest::ReadCompare(IRunRecord& record, std::uint64_t size, BYTE* first, BYTE* second) {
  m_iCurrentSubtest.store(1);
  m_dwProgress.store(0);
  m_bRunning.store(1);
  for (std::uint64_t position = 0; position < size; position += kBlock) {
    if (m_bStopRequest.load() || ErrorLimitPassed())
      return false;
    DWORD got1 = 0, got2 = 0;
    bool read1 = ReadBlock(position, first, &got1);
    bool read2 = ReadBlock(position, second, &got2);
    // A block that could not be read has nothing to compare.
    if (read1 && read2) {
      // Bytes that only one read delivered count as different: lengths 65536 and 1000 add 64536 to
      // the differences within the first 1000.
      DWORD count = DifferingBytes(first, second, std::min(got1, got2)) +
                    (std::max(got1, got2) - std::min(got1, got2));
      if (count != 0) {
        ReportDriveError(2, kNoSystemError, kErrCompare,
                         Format("Drive %s: Position %d: %d different bytes.", m_strName.c_str(),
                                static_cast<int>(Low32(position)), static_cast<int>(count)));
      }
    }
    CheckPause(record);
    UpdateProgress(size);
    if (TimeIsUp() || HandlerStopped())
      return false;
  }
  return true;
}

// Reads alternately from both ends towards the middle; on a medium of eight blocks the order is 0,
// 7, 1, 6, 2, 5, 3, 4. Failed reads are reported by ReadBlock() and do not hold up the next pair.
bool CDriveTest::Butterfly(IRunRecord& record, std::uint64_t size, BYTE* buffer) {
  m_iCurrentSubtest.store(2);
  m_dwProgress.store(0);
  m_bRunning.store(1);
  std::int64_t half = static_cast<std::int64_t>(size) / 2;
  for (std::int64_t p = 0; p < half;) {
    DWORD got = 0;
    ReadBlock(static_cast<std::uint64_t>(p), buffer, &got);
    // Advanced between the two reads, so that size - p is the start of the matching block at the
    // far end.
    p += kBlock;
    if (m_bStopRequest.load())
      return false;
    ReadBlock(size - static_cast<std::uint64_t>(p), buffer, &got);
    CheckPause(record);
    UpdateProgress(size);
    if (TimeIsUp() || m_bStopRequest.load() || ErrorLimitPassed() || HandlerStopped())
      return false;
  }
  return true;
}

}  // namespace rotavo
