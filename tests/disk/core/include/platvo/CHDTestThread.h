// The drive test worker: one per tested drive. It fills a share of the drive's free space with
// temporary files in the drive's temp folder, writes a two-byte pattern block by block, reads
// each block back from the drive and compares it; butterfly order (start and end alternately,
// meeting in the middle) and sequential order. It reports to its dialog only through
// IWorkerEvents, to WMI through its IDiskTestRecord, to "Error.log" through its own CErrorLog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"
#include "platvo/TestFileAccess.h"
#include "toolclient/CErrorLog.h"

namespace platvo {

// Messages to the dialog; the first parameter is always the worker's slot.
enum WorkerMessage : UINT {
  WM_DRIVE_FINISHED = 0x8100,
  WM_DRIVE_SUBTEST_DONE = 0x8200,
  WM_DRIVE_PROGRESS = 0x8300,
  WM_DRIVE_ERRORS = 0x8400,
  WM_DRIVE_PAUSE = 0x8500,
};

// Result and error codes of the disk test.
enum DiskCode : DWORD {
  DISK_OK = 0x900,
  DISK_STOPPED = 0xB01,
  DISK_CREATE_FAILED = 0xB03,
  DISK_READ_FAILED = 0xB04,
  DISK_WRITE_FAILED = 0xB05,
  DISK_SEEK_FAILED = 0xB06,
  DISK_READ_ERROR = 0xB07,
  DISK_WRITE_ERROR = 0xB08,
  DISK_ERRORS = 0xB09,
  DISK_ACCESS_DENIED = 0xB0A,
  DISK_THRESHOLD = 0xB10,
  DISK_NO_FILE_NAME = 0xB11,
  DISK_SET_PRIORITY = 0x50,
  DISK_GET_PRIORITY = 0x60C,
};

// Where the worker's messages go; called from the worker's thread, so it must only post.
class IWorkerEvents {
 public:
  virtual ~IWorkerEvents() = default;
  virtual void Post(UINT message, DWORD slot, LONG_PTR value) = 0;
};

// The test handler's commands as the worker sees them.
class IRunCommands {
 public:
  virtual ~IRunCommands() = default;
  virtual bool IsPaused() = 0;
  virtual bool IsStopped() = 0;
  // Returns at resume or stop.
  virtual void WaitWhilePaused() = 0;
};

// The worker's single-test record in WMI.
class IDiskTestRecord {
 public:
  virtual ~IDiskTestRecord() = default;
  virtual void Init(LONG max_progress, LONG max_subtests, LONG max_rounds) = 0;
  virtual void SetState(SHORT state) = 0;
  virtual void SetRound(LONG round, LONG subtest, const std::string& action) = 0;
  virtual void SetProgress(LONG progress) = 0;
  virtual void ReportErrorEx(SHORT severity, DWORD code, DWORD sub_code,
                             const std::string& text) = 0;
  virtual void ReportWarning(DWORD code, const std::string& text) = 0;
  // Writes the run's end; called once, when the worker has ended.
  virtual void Finish() = 0;
};

// The drive a worker tests, as the drive list has it.
// Drive types of the drive list (as GetDriveType gives them).
inline constexpr DWORD kDriveRemovable = 2;
inline constexpr DWORD kDriveFixed = 3;

struct DriveInfo {
  std::uint64_t free_bytes = 0;
  std::uint64_t size = 0;
  std::string path;  // the mount folder
  char letter = 0;   // its drive letter, 0 when it has none
  DWORD drive_type = kDriveFixed;
  std::string model;
  LONG scsi_bus = -1;
  LONG scsi_port = -1;
  LONG physical_disk = -1;
};

struct TestParameters {
  DWORD block_size = 0x7E00;
  DWORD blocks_per_file = 1000;
  BYTE pattern1 = 0xF6;
  BYTE pattern2 = 0x09;
  DWORD threshold = 20;
  LONG priority = 0;
  LONG loops = 1;          // -1: unlimited
  LONG percentage = 100;   // 1 to 100
  DWORD time_limit_s = 0;  // 0: none
  // Kept free on the drive: the larger of these two.
  std::uint64_t reserve_bytes = 1ull << 30;
  DWORD reserve_percent = 5;
  std::uint64_t affinity = 0;  // processor mask of the worker's thread; 0 leaves it
};

class CHDTestThread {
 public:
  static constexpr std::uint64_t kRunBytes = 2 << 20;
  static constexpr std::size_t kBufferAlignment = 4096;
  struct FreeDeleter {
    void operator()(BYTE* p) const { std::free(p); }
  };
  using Buffer = std::unique_ptr<BYTE, FreeDeleter>;

  // The record is made by `make_record` with the worker's ID (client id plus the lowest
  // offset no running worker of this program holds).
  using RecordFactory = std::function<std::unique_ptr<IDiskTestRecord>(DWORD id)>;

  CHDTestThread(DWORD slot, DWORD client_id, const RecordFactory& make_record,
                IWorkerEvents& events, IRunCommands& commands, FileAccess& files);
  // Stops the thread, waits for it and removes the files still listed.
  ~CHDTestThread();
  CHDTestThread(const CHDTestThread&) = delete;
  CHDTestThread& operator=(const CHDTestThread&) = delete;

  void SetDriveInfo(const DriveInfo& drive);
  void SetSubtests(bool butterfly, bool sequential) {
    m_bButterfly = butterfly;
    m_bSequential = sequential;
  }
  void SetTestParameters(const TestParameters& parameters);

  // Starts the thread; false when it runs already.
  bool Start();
  // Asks the worker to stop after its current block pair.
  void Stop() {
    m_bStopRequested.store(true);
    m_bRunning.store(false);
  }
  // Waits for the thread; the final result code.
  DWORD Join();
  bool Ended() const { return m_bEnded.load(); }

  DWORD Slot() const { return m_dwSlot; }
  DWORD Id() const { return m_dwId; }
  DWORD ErrorCount() const { return m_dwErrors; }
  std::uint64_t BytesToTest() const { return m_qwBytesToTest; }
  std::uint64_t FileSize() const {
    return static_cast<std::uint64_t>(m_params.block_size) * m_params.blocks_per_file;
  }
  const std::filesystem::path& TempFolder() const { return m_tempFolder; }

  // The thread body; Start runs it on the worker's thread, tests may call it directly.
  DWORD Run();

 private:
  using Clock = std::chrono::steady_clock;

  DWORD Subtest(const char* prefix, bool butterfly);
  DWORD End(DWORD result, SHORT state);
  bool WriteAndVerify(TestFile& file, std::uint64_t offset);
  void WriteRunAndVerify(TestFile& file, std::uint64_t offset, std::uint64_t blocks);
  // False when the block could not be read (reported).
  bool VerifyBlock(TestFile& file, std::uint64_t offset);
  void VerifyAgain(TestFile& file, std::uint64_t offset);
  bool IsPattern(const BYTE* block) const;
  std::uint64_t FilesToWrite(std::uint64_t files_done);
  std::uint64_t Usable(std::uint64_t free_bytes) const;
  void CheckPause();
  void UpdateProgress(std::uint64_t blocks = 1);
  void ReportProgress(LONG percent);
  void ReportFileError(DWORD code, const std::string& name, DWORD system_error);
  bool ShouldLeave() const;
  bool OverThreshold() const { return m_params.threshold > 0 && m_dwErrors > m_params.threshold; }
  void DeleteFiles();
  void SetTestPriority();
  void RestorePriority();
  void Post(UINT message, LONG_PTR value) { m_events.Post(message, m_dwSlot, value); }

  const DWORD m_dwSlot;
  DWORD m_dwId = 0;
  DWORD m_dwIdOffset = 0;
  bool m_bIdHeld = true;
  IWorkerEvents& m_events;
  IRunCommands& m_commands;
  FileAccess& m_files;
  std::unique_ptr<IDiskTestRecord> m_pRecord;
  CErrorLog m_errorLog;

  std::atomic<bool> m_bRunning{false};
  std::atomic<bool> m_bEnded{false};
  std::atomic<bool> m_bStopRequested{false};
  bool m_bButterfly = false;
  bool m_bSequential = false;
  TestParameters m_params;
  DriveInfo m_drive;
  std::filesystem::path m_tempFolder;
  bool m_bRemoveTempFolder = false;
  // The temp folder, held from its making to the run's end; the run's files go only through it.
  std::unique_ptr<platvo::TempFolder> m_pFolder;

  std::uint64_t m_qwBytesToTest = 0;
  std::uint64_t m_qwFreeBytes = 0;
  std::uint64_t m_qwReserve = 0;
  Clock::time_point m_start, m_end;
  int m_nSavedPriority = 0;
  DWORD m_dwErrors = 0;
  DWORD m_dwLastResult = 0;
  LONG m_lProgress = 0;
  std::uint64_t m_qwBlocksDone = 0;
  std::uint64_t m_qwBlocksExpected = 0;
  // The sequential test moves this many blocks with one write and one read: a run of about
  // kRunBytes, each block still compared and reported on its own.
  std::uint64_t m_qwRunBlocks = 1;
  // The run's pattern, the run read back, and one block read again; aligned for direct I/O.
  Buffer m_writeBuffer, m_readBuffer, m_checkBuffer;
  std::vector<std::unique_ptr<TestFile>> m_openFiles;
  std::vector<std::filesystem::path> m_tempFiles;
  std::thread m_thread;
};

}  // namespace platvo
