// One drive slot of the optical drive test: the start checks, the worker thread that runs the
// subtests Read Performance, Read Compare and Butterfly in cycles, and the drive's error queue.
// The dialog reads the numbers below once a second without a lock; the error queue and the run
// record are guarded by the slot's lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sync.h"
#include "rotavo/CODrive.h"
#include "rotavo/RotavoServices.h"

namespace rotavo {

// The subtests, in selection order.
inline constexpr int kSubtestCount = 3;
inline constexpr const char* kSubtestNames[kSubtestCount] = {"Read Performance", "Read Compare",
                                                             "Butterfly"};
// The smallest medium that is tested: 500 MiB.
inline constexpr std::uint64_t kMinimumMedium = 0x1F400000;
inline constexpr DWORD kBlock = 65536;
inline constexpr const char* kReadPerformanceMutexName = "MutexRPTest";

// Tool error codes.
inline constexpr DWORD kErrReport = 0x508;
inline constexpr DWORD kErrDialog = 0x600;
inline constexpr DWORD kErrNoMedium = 0xC01;
inline constexpr DWORD kErrNotReady = 0xC02;
inline constexpr DWORD kErrRead = 0xC04;
inline constexpr DWORD kErrTooSmall = 0xC05;
inline constexpr DWORD kErrSeek = 0xC06;
inline constexpr DWORD kErrCompare = 0xC07;
inline constexpr DWORD kErrSpeed = 0xC08;
inline constexpr DWORD kErrNoDrive = 0xC09;
inline constexpr DWORD kErrAudio = 0xC10;
inline constexpr DWORD kErrCopyProtection = 0xC11;

// The selection: one entry per subtest (non-zero = selected), ended by -1.
using Selection = std::vector<int>;
bool IsSelected(const Selection& selection, int subtest);

// What one start passes to a drive.
struct StartParameters {
  Selection selection;
  DWORD duration = 1;  // seconds; 0: no limit
  DWORD allowed_errors = 10;
  int priority = -1;  // a Windows thread priority level
  LONG cycle_limit = -1;
  bool retry = false;
  DWORD speed_limit = 10;
  std::shared_ptr<platform::sync::Mutex> read_performance_mutex;
  bool eject = false;
  bool automatic = false;
};

// Progress of a run (percent). Time-based for a duration of 2 seconds or more, else the share
// of the planned volume the counter has reached.
DWORD TimeProgress(std::int64_t start, std::int64_t now, DWORD duration);
DWORD VolumeProgress(std::uint64_t counted, LONG cycle_limit, const Selection& selection,
                     std::uint64_t medium_size);

class CDriveTest {
 public:
  CDriveTest() = default;
  // Ends and joins a running worker.
  ~CDriveTest();
  CDriveTest(const CDriveTest&) = delete;
  CDriveTest& operator=(const CDriveTest&) = delete;

  // The start checks and the start of the worker; `volume` is the run's volume counter.
  bool Start(const StartParameters& parameters, DWORD slot, const RotavoContext& context,
             std::atomic<std::uint64_t>* volume);
  // The common path of read, seek and compare errors.
  void ReportDriveError(SHORT severity, DWORD systemError, DWORD toolError,
                        const std::string& text);

  // Takes the head of the error queue.
  bool TakeErrorText(std::string* text);
  void PushErrorText(const std::string& text);
  // Writes the progress into the run record while it exists.
  void PublishProgress(LONG progress);
  // Joins a worker that no longer runs.
  void Reap();
  // Ends the worker at its next check and waits for it.
  void Join();

  // ---- The slot's values.
  DWORD m_dwSlot = 0;
  std::atomic<int> m_bRunning{0};
  bool m_bAutomatic = false;
  DWORD m_dwAllowedErrors = 10;
  std::atomic<double> m_dTransferRate{0};
  DWORD m_dwDuration = 0;
  DWORD m_dwAverageSpeed = 0;
  std::atomic<DWORD> m_dwProgress{0};
  std::atomic<DWORD> m_dwCycle{0};
  std::atomic<DWORD> m_dwErrors{0};
  std::atomic<int> m_bStopRequest{0};
  Selection m_Selection;
  std::atomic<int> m_iCurrentSubtest{0};
  LONG m_lCycleLimit = -1;
  DWORD m_dwSpeedLimit = 10;
  bool m_bEject = false;
  std::shared_ptr<platform::sync::Mutex> m_pReadPerformanceMutex;
  CODrive m_Drive;
  char m_cLetter = ' ';
  std::string m_strName, m_strMediaType, m_strVolumeName, m_strVolumeSerial, m_strRelPath;
  std::atomic<int> m_bFinished{0};
  std::atomic<int> m_bStarted{0};
  std::atomic<bool> m_bWorker{false};

 private:
  void Run();
  void RunCycles(IRunRecord& record, bool* rateMeasured);
  // Each false when the run ends.
  bool ReadPerformance(IRunRecord& record, std::uint64_t size, BYTE* buffer, bool* rateMeasured);
  bool ReadCompare(IRunRecord& record, std::uint64_t size, BYTE* first, BYTE* second);
  bool Butterfly(IRunRecord& record, std::uint64_t size, BYTE* buffer);
  // Seek and read of one block, each failure reported; false when nothing was read.
  bool ReadBlock(std::uint64_t position, BYTE* buffer, DWORD* got);
  bool TimeIsUp() const;
  bool ErrorLimitPassed() const { return m_dwErrors.load() > m_dwAllowedErrors; }
  bool HandlerStopped() const { return m_Context.control && m_Context.control->IsStopped(); }
  void CheckPause(IRunRecord& record);
  void UpdateProgress(std::uint64_t size);
  // Waits for the Read Performance mutex, at most 400 s, in slices that a stop ends; true when
  // it is held.
  bool AcquireReadPerformance();
  void CheckSpeed(bool rateMeasured);
  void Warn(DWORD code, const std::string& text);

  RotavoContext m_Context;
  std::atomic<std::uint64_t>* m_pVolume = nullptr;
  std::int64_t m_tStart = 0;
  std::mutex m_Lock;  // the error queue and the run record pointer
  std::deque<std::string> m_ErrorQueue;
  IRunRecord* m_pRecord = nullptr;
  std::thread m_Thread;
};

}  // namespace rotavo
