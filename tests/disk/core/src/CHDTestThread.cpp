// The drive test worker.
#include "platvo/CHDTestThread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <numeric>
#include <set>

#include "platform/error.h"

namespace platvo {
namespace {

constexpr SHORT kStateRunning = 2;
constexpr SHORT kStatePaused = 3;
constexpr SHORT kStateStopped = 5;
constexpr SHORT kStateEnded = 6;
// A temp folder that cannot be made is reported after this wait.
constexpr int kFolderFailureWaitMs = 1000;

// The offsets (ID minus client id) of this program's living workers: a new worker takes the
// lowest free one, so that running workers never share an ID.
std::mutex g_idMutex;
std::set<DWORD> g_idsInUse;

DWORD AcquireIdOffset() {
  std::lock_guard<std::mutex> lock(g_idMutex);
  DWORD offset = 0;
  while (g_idsInUse.count(offset))
    ++offset;
  g_idsInUse.insert(offset);
  return offset;
}

void ReleaseIdOffset(DWORD offset) {
  std::lock_guard<std::mutex> lock(g_idMutex);
  g_idsInUse.erase(offset);
}

// Windows thread priority levels as nice values of the thread.
int NiceOf(LONG priority) {
  switch (priority) {
    case 15:
      return -20;
    case 2:
      return -10;
    case 1:
      return -5;
    case -1:
      return 5;
    case -2:
      return 10;
    case -15:
      return 19;
    default:
      return 0;
  }
}

// Formats with one of the fixed texts of this file.
std::string Format(const char* format, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// The texts of the reported codes: the WMI record's (file or letter, model, bus) and the
// Error.log record's (file or letter, model, drive path, bus, system error). A severity of -1
// makes a warning.
struct FileErrorText {
  DWORD code;
  SHORT severity;
  bool by_letter;
  const char* record;
  const char* log;
};

const FileErrorText kFileErrorTexts[] = {
    {DISK_CREATE_FAILED, -1, false, "File could not be created: %s on Device: %s (%s)",
     "File could not be created: %s on Device: %s (%s,%s) LastError: 0x%08lX"},
    {DISK_READ_FAILED, 0, false, "File could not be read: %s on Device: %s (%s)",
     "File could not be read: %s on Device: %s (%s,%s) LastError: 0x%08lX"},
    {DISK_WRITE_FAILED, 0, false, "File could not be written to: %s on Device: %s (%s)",
     "File could not be written to: %s on Device: %s (%s,%s) LastError: 0x%08lX"},
    {DISK_SEEK_FAILED, 0, false, "Error setting file pointer position: %s on Device: %s (%s)",
     "Error setting file pointer position: %s on Device: %s (%s,%s) LastError: 0x%08lX"},
    {DISK_READ_ERROR, 2, true, "Read Error on Drive: %s on Device: %s (%s)",
     "Read Error on Drive: %s on Device: %s (%s,%s) LastError: 0x%08lX"},
    {DISK_WRITE_ERROR, 2, true, "Write Error on Drive: %s on Device %s (%s)",
     "Write Error on Drive: %s on Device %s (%s,%s) LastError: 0x%08lX"},
    {DISK_ACCESS_DENIED, -1, true,
     "your local security settings will not allow to test drive %s on Device %s (%s)",
     "your local security settings will not allow to test drive %s on Device %s (%s,%s)"},
    {DISK_NO_FILE_NAME, -1, false, "Filename could not be created: %s on Device: %s (%s)",
     "Filename could not be created: %s on Device: %s (%s,%s) LastError: 0x%08lX"},
};

// Zeroed memory for direct transfers; the size is rounded up to the alignment.
CHDTestThread::Buffer AllocateBuffer(std::size_t bytes) {
  const std::size_t a = CHDTestThread::kBufferAlignment;
  const std::size_t rounded = (bytes + a - 1) / a * a;
  CHDTestThread::Buffer buffer(static_cast<BYTE*>(std::aligned_alloc(a, rounded)));
  if (!buffer)
    throw std::bad_alloc();
  std::memset(buffer.get(), 0, rounded);
  return buffer;
}

}  // namespace

CHDTestThread::CHDTestThread(DWORD slot, DWORD client_id, const RecordFactory& make_record,
                             IWorkerEvents& events, IRunCommands& commands, FileAccess& files)
    : m_dwSlot(slot), m_events(events), m_commands(commands), m_files(files) {
  m_dwIdOffset = AcquireIdOffset();
  m_dwId = client_id + m_dwIdOffset;
  m_pRecord = make_record(m_dwId);
  m_errorLog.Init("HdTest", TRUE);
}

CHDTestThread::~CHDTestThread() {
  Stop();
  Join();
  DeleteFiles();
  if (m_bIdHeld)
    ReleaseIdOffset(m_dwIdOffset);
}

void CHDTestThread::SetDriveInfo(const DriveInfo& drive) {
  m_drive = drive;
  m_tempFolder = std::filesystem::path(drive.path) / "temp";
  m_bRemoveTempFolder = !m_files.FolderExists(m_tempFolder);
}

void CHDTestThread::SetTestParameters(const TestParameters& parameters) {
  m_params = parameters;
  // A block size or file length of 0 would divide by zero; an odd count leaves the butterfly's
  // middle block unwritten.
  if (m_params.block_size == 0)
    m_params.block_size = 0x7E00;
  if (m_params.blocks_per_file == 0 || m_params.blocks_per_file % 2 != 0)
    m_params.blocks_per_file = 1000;
  if (m_params.percentage <= 0 || m_params.percentage > 100)
    m_params.percentage = 100;
  const std::uint64_t block = m_params.block_size;
  // Runs of whole alignment units, so that each goes to the drive as one direct transfer:
  // the 32256-byte default block takes runs of a multiple of 8 blocks.
  const std::uint64_t unit = kBufferAlignment / std::gcd<std::uint64_t>(block, kBufferAlignment);
  m_qwRunBlocks = std::clamp<std::uint64_t>(
      std::max(kRunBytes / block / unit, std::uint64_t{1}) * unit, 1, m_params.blocks_per_file);
  // Every block of the run holds the pattern from its own first byte on.
  const std::size_t run = static_cast<std::size_t>(block * m_qwRunBlocks);
  m_writeBuffer = AllocateBuffer(run);
  m_readBuffer = AllocateBuffer(run);
  m_checkBuffer = AllocateBuffer(static_cast<std::size_t>(block));
  BYTE* pattern = m_writeBuffer.get();
  for (std::size_t i = 0; i < block; ++i)
    pattern[i] = i % 2 == 0 ? m_params.pattern1 : m_params.pattern2;
  for (std::uint64_t k = 1; k < m_qwRunBlocks; ++k)
    std::memcpy(pattern + k * block, pattern, static_cast<std::size_t>(block));
}

bool CHDTestThread::Start() {
  if (m_thread.joinable())
    return false;
  m_thread = std::thread([this] { Run(); });
  return true;
}

DWORD CHDTestThread::Join() {
  if (m_thread.joinable())
    m_thread.join();
  return m_dwLastResult;
}

std::uint64_t CHDTestThread::Usable(std::uint64_t free_bytes) const {
  return free_bytes > m_qwReserve ? free_bytes - m_qwReserve : 0;
}

DWORD CHDTestThread::Run() {
  if (m_params.affinity != 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = 0; cpu < 64 && cpu < CPU_SETSIZE; ++cpu) {
      if (m_params.affinity & (1ull << cpu))
        CPU_SET(cpu, &set);
    }
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  }
  m_qwReserve = std::max<std::uint64_t>(m_params.reserve_bytes,
                                        m_drive.size / 100 * m_params.reserve_percent);
  // The list was read some time ago: the drive's space now counts.
  m_qwFreeBytes = m_drive.free_bytes;
  if (auto space = m_files.FreeSpace(m_drive.path))
    m_qwFreeBytes = space->free_for_caller;
  m_qwBytesToTest = Usable(m_qwFreeBytes) / 100 * static_cast<std::uint64_t>(m_params.percentage);
  LONG subtests = (m_bButterfly ? 1 : 0) + (m_bSequential ? 1 : 0);
  m_start = Clock::now();
  m_end = m_start + std::chrono::seconds(m_params.time_limit_s);
  const std::uint64_t file_size = FileSize();
  const std::uint64_t files = file_size ? m_qwBytesToTest / file_size : 0;
  m_qwBlocksExpected = ((m_bButterfly ? m_params.blocks_per_file / 2 : 0) +
                        (m_bSequential ? m_params.blocks_per_file : 0)) *
                       files * static_cast<std::uint64_t>(std::max<LONG>(m_params.loops, 1));

  m_pRecord->Init(100, subtests, m_params.loops > 0 ? m_params.loops : 0);
  m_pRecord->SetState(kStateRunning);

  if (m_qwBytesToTest < file_size) {
    std::string text =
        Format("There is not enough space on drive %c to complete a test", m_drive.letter);
    m_errorLog.Write("%s", text.c_str());
    m_bRunning.store(false);
    m_pRecord->SetProgress(100);
    m_pRecord->ReportWarning(DISK_CREATE_FAILED, text);
    return End(DISK_CREATE_FAILED, kStateEnded);
  }

  m_bRunning.store(!m_bStopRequested.load());
  errno = 0;
  int current = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (current == -1 && errno != 0) {
    m_errorLog.SetError(platform::Win32ErrorFromErrno(errno), DISK_GET_PRIORITY);
    m_errorLog.Write("GetThreadPriority Failed!");
    current = 0;
  }
  m_nSavedPriority = current;

  DWORD folder_error = 0;
  m_pFolder = m_files.OpenFolder(m_tempFolder, &folder_error);
  if (!m_pFolder) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kFolderFailureWaitMs));
    ReportFileError(DISK_CREATE_FAILED, m_tempFolder.string(), folder_error);
    m_pRecord->SetProgress(100);
    return End(DISK_CREATE_FAILED, kStateEnded);
  }
  // Files of an earlier run that was killed before it could remove them.
  m_files.RemoveStale(*m_pFolder, "BFT");
  m_files.RemoveStale(*m_pFolder, "SRW");

  DWORD result = 0;
  auto ends_run = [](DWORD r) {
    return r == DISK_THRESHOLD || r == DISK_STOPPED || r == DISK_ERRORS || r == DISK_CREATE_FAILED;
  };
  for (LONG loop = 0; loop != m_params.loops; ++loop) {
    if (m_bButterfly) {
      m_pRecord->SetRound(loop + 1, 1, "Butterfly Test");
      result = Subtest("BFT", true);
      RestorePriority();
      Post(WM_DRIVE_SUBTEST_DONE, result);
      if (ends_run(result)) {
        m_bRunning.store(false);
        break;
      }
    }
    if (m_bSequential) {
      m_pRecord->SetRound(loop + 1, m_bButterfly ? 2 : 1, "Sequential Test");
      result = Subtest("SRW", false);
      RestorePriority();
      Post(WM_DRIVE_SUBTEST_DONE, result);
      if (ends_run(result)) {
        m_bRunning.store(false);
        break;
      }
    }
    if (m_params.time_limit_s > 0 && Clock::now() >= m_end)
      break;
    // Without subtests and without a time limit, unlimited loops would never end.
    if (subtests == 0 && m_params.time_limit_s == 0)
      break;
    if (!m_bRunning.load() || m_commands.IsStopped()) {
      result = result ? result : DISK_STOPPED;
      break;
    }
    if (subtests == 0) {
      // Nothing to do until the time limit: wait without spinning.
      CheckPause();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // A subtest that ended early may have left files listed: they go before their folder.
  DeleteFiles();
  if (m_bRemoveTempFolder)
    m_files.RemoveFolder(*m_pFolder);
  m_pFolder.reset();
  // The blocks expected were counted from the free space at the start, and the file count
  // follows the free space as it goes: a run that was not stopped has done its work.
  if (result != DISK_STOPPED && !m_commands.IsStopped())
    ReportProgress(100);
  return End(result, m_commands.IsStopped() ? kStateStopped : kStateEnded);
}

DWORD CHDTestThread::End(DWORD result, SHORT state) {
  m_dwLastResult = result;
  m_pRecord->SetState(state);
  m_pRecord->Finish();
  ReleaseIdOffset(m_dwIdOffset);
  m_bIdHeld = false;
  m_bRunning.store(false);
  m_bEnded.store(true);
  Post(WM_DRIVE_FINISHED, result);
  return result;
}

std::uint64_t CHDTestThread::FilesToWrite(std::uint64_t files_done) {
  if (auto space = m_files.FreeSpace(m_drive.path))
    m_qwFreeBytes = space->free_for_caller;
  const std::uint64_t file_size = FileSize();
  const std::uint64_t used = file_size * files_done;
  const std::uint64_t available = Usable(m_qwFreeBytes + used);
  if (m_params.percentage == 100)
    return available / file_size;
  if (available >= m_qwBytesToTest)
    return m_qwBytesToTest / file_size;
  return files_done;
}

bool CHDTestThread::ShouldLeave() const {
  return !m_bRunning.load() || OverThreshold() || m_commands.IsStopped();
}

DWORD CHDTestThread::Subtest(const char* prefix, bool butterfly) {
  std::uint64_t files = FilesToWrite(0);
  SetTestPriority();
  const std::uint64_t file_size = FileSize();
  const std::uint64_t block = m_params.block_size;
  // The file written last stays open until the subtest's end, for its one flush.
  std::unique_ptr<TestFile> last;
  for (std::uint64_t i = 0; i < files; ++i) {
    DWORD error = 0;
    std::unique_ptr<TestFile> file = m_files.CreateTempFile(*m_pFolder, prefix, &error);
    if (!file) {
      if (error == ERROR_ACCESS_DENIED) {
        ReportFileError(DISK_ACCESS_DENIED, m_tempFolder.string(), error);
        return DISK_ERRORS;
      }
      if (error == ERROR_FILE_EXISTS) {
        ReportFileError(DISK_NO_FILE_NAME, m_tempFolder.string(), error);
        return DISK_ERRORS;
      }
      ReportFileError(DISK_CREATE_FAILED, m_tempFolder.string(), error);
      return DISK_CREATE_FAILED;
    }
    m_tempFiles.push_back(file->Path());
    if (DWORD reserve_error = file->Reserve(file_size); reserve_error != 0) {
      ReportFileError(DISK_CREATE_FAILED, file->Path().string(), reserve_error);
      file.reset();
      DeleteFiles();
      return DISK_CREATE_FAILED;
    }
    if (butterfly) {
      for (std::uint64_t k = 0; k < m_params.blocks_per_file / 2 && !m_commands.IsStopped(); ++k) {
        CheckPause();
        WriteAndVerify(*file, k * block);
        WriteAndVerify(*file, file_size - (k + 1) * block);
        if (ShouldLeave())
          break;
        UpdateProgress();
      }
    } else {
      for (std::uint64_t k = 0; k < m_params.blocks_per_file && !m_commands.IsStopped();) {
        CheckPause();
        const std::uint64_t blocks = std::min(m_qwRunBlocks, m_params.blocks_per_file - k);
        WriteRunAndVerify(*file, k * block, blocks);
        if (ShouldLeave())
          break;
        UpdateProgress(blocks);
        k += blocks;
      }
    }
    if (ShouldLeave()) {
      file.reset();
      last.reset();
      DeleteFiles();
      return OverThreshold() ? DISK_THRESHOLD : DISK_STOPPED;
    }
    last = std::move(file);
    files = FilesToWrite(i);
  }
  // Direct writes can wait in the drive's cache: one flush once every file is written and read
  // back makes the drive keep them all (the cache is the drive's, not a file's); a flush per
  // file cost nearly as much as writing the file where the drive flushes slowly, and a flush
  // run behind the next file's transfers slowed them by more than it saved.
  if (last) {
    if (DWORD flush_error = last->Flush(); flush_error != 0)
      ReportFileError(DISK_WRITE_FAILED, last->Path().string(), flush_error);
    last.reset();
  }
  DeleteFiles();
  RestorePriority();
  return m_dwErrors == 0 ? DISK_OK : DISK_ERRORS;
}

bool CHDTestThread::WriteAndVerify(TestFile& file, std::uint64_t offset) {
  const std::size_t size = m_params.block_size;
  std::size_t written = 0;
  bool ok = file.Write(offset, m_writeBuffer.get(), size, &written) == 0 && written == size;
  if (!ok)
    ReportFileError(DISK_WRITE_FAILED, file.Path().string(), 0);
  VerifyBlock(file, offset);
  return ok;
}

// A run of blocks written with one call and read back with one; what went wrong is looked at
// block by block, as single blocks are, and the leave test holds after every block. A transfer
// that failed is retried block by block from where it failed, and when no single block fails
// then, the failure is still reported once, at the block where the transfer stopped: a drive
// error that does not come back is still a drive error.
void CHDTestThread::WriteRunAndVerify(TestFile& file, std::uint64_t offset, std::uint64_t blocks) {
  const std::size_t block = m_params.block_size;
  const std::size_t size = static_cast<std::size_t>(blocks * block);
  // From block `first` of the run on; false when the leave test ended it early.
  auto each_block = [&](std::uint64_t first, auto&& check) {
    for (std::uint64_t j = first; j < blocks; ++j) {
      check(offset + j * block);
      if (j + 1 < blocks && ShouldLeave())
        return false;
    }
    return true;
  };
  if (blocks == 1) {
    WriteAndVerify(file, offset);
    return;
  }
  std::size_t done = 0;
  if (file.Write(offset, m_writeBuffer.get(), size, &done) != 0 || done != size) {
    const std::uint64_t failed = done / block;
    each_block(0, [&](std::uint64_t at) {
      if (at < offset + failed * block)
        VerifyBlock(file, at);
    });
    bool single_failed = false;
    bool whole = each_block(failed, [&](std::uint64_t at) {
      single_failed = !WriteAndVerify(file, at) || single_failed;
    });
    if (whole && !single_failed)
      ReportFileError(DISK_WRITE_FAILED, file.Path().string(), 0);
    return;
  }
  std::size_t read = 0;
  if (file.Read(offset, m_readBuffer.get(), size, &read) != 0) {
    const std::uint64_t failed = read / block;
    // The blocks the read delivered whole are compared as they came.
    for (std::uint64_t j = 0; j < failed; ++j) {
      if (!IsPattern(m_readBuffer.get() + j * block))
        VerifyAgain(file, offset + j * block);
    }
    bool single_failed = false;
    bool whole = each_block(
        failed, [&](std::uint64_t at) { single_failed = !VerifyBlock(file, at) || single_failed; });
    if (whole && !single_failed)
      ReportFileError(DISK_READ_FAILED, file.Path().string(), 0);
    return;
  }
  // A block the read reached only in part differs: its missing bytes were never compared. A
  // block the read did not reach gets a first read of its own.
  each_block(0, [&](std::uint64_t at) {
    const std::size_t begin = static_cast<std::size_t>(at - offset);
    if (read <= begin)
      VerifyBlock(file, at);
    else if (read < begin + block || !IsPattern(m_readBuffer.get() + begin))
      VerifyAgain(file, at);
  });
}

bool CHDTestThread::IsPattern(const BYTE* block) const {
  return std::memcmp(block, m_writeBuffer.get(), m_params.block_size) == 0;
}

bool CHDTestThread::VerifyBlock(TestFile& file, std::uint64_t offset) {
  const std::size_t size = m_params.block_size;
  BYTE* buffer = m_checkBuffer.get();
  std::memset(buffer, 0, size);
  std::size_t read = 0;
  if (file.Read(offset, buffer, size, &read) != 0) {
    ReportFileError(DISK_READ_FAILED, file.Path().string(), 0);
    return false;
  }
  // A short read is a difference: the missing bytes were never compared.
  if (read == size && IsPattern(buffer))
    return true;
  VerifyAgain(file, offset);
  return true;
}

// The block differed on its first read: read again past the cache, which tells a read error
// (now right) from a write error (still wrong).
void CHDTestThread::VerifyAgain(TestFile& file, std::uint64_t offset) {
  const std::size_t size = m_params.block_size;
  BYTE* buffer = m_checkBuffer.get();
  file.Evict();
  std::memset(buffer, 0, size);
  std::size_t read = 0;
  if (file.Read(offset, buffer, size, &read) != 0) {
    ReportFileError(DISK_READ_FAILED, file.Path().string(), 0);
    return;
  }
  bool equal = read == size && IsPattern(buffer);
  ReportFileError(equal ? DISK_READ_ERROR : DISK_WRITE_ERROR, file.Path().string(), 0);
}

// One after the other: where each removal waits for the drive to discard the file's blocks,
// several at once were no faster.
void CHDTestThread::DeleteFiles() {
  if (m_pFolder) {
    for (const std::filesystem::path& path : m_tempFiles)
      m_files.Remove(*m_pFolder, path);
  }
  m_tempFiles.clear();
}

void CHDTestThread::CheckPause() {
  if (!m_commands.IsPaused())
    return;
  Clock::time_point began = Clock::now();
  Post(WM_DRIVE_PAUSE, 0);
  m_pRecord->SetState(kStatePaused);
  m_commands.WaitWhilePaused();
  m_pRecord->SetState(kStateRunning);
  if (m_params.time_limit_s > 0) {
    Clock::time_point now = Clock::now();
    m_end += now - began;
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(m_end - now).count();
    Post(WM_DRIVE_PAUSE, static_cast<LONG_PTR>(std::max<long long>(remaining, 0)));
  }
}

void CHDTestThread::UpdateProgress(std::uint64_t blocks) {
  LONG percent;
  if (m_params.loops <= 0) {
    if (m_params.time_limit_s == 0 || m_lProgress == 100)
      return;
    double whole = std::chrono::duration<double>(m_end - m_start).count();
    double left = std::chrono::duration<double>(m_end - Clock::now()).count();
    percent = whole > 0 ? 100 - static_cast<LONG>(left / whole * 100) : 100;
  } else {
    m_qwBlocksDone += blocks;
    percent =
        m_qwBlocksExpected ? static_cast<LONG>(m_qwBlocksDone * 100 / m_qwBlocksExpected) : 100;
  }
  ReportProgress(std::clamp<LONG>(percent, 0, 100));
}

void CHDTestThread::ReportProgress(LONG percent) {
  if (percent == m_lProgress)
    return;
  m_lProgress = percent;
  Post(WM_DRIVE_PROGRESS, percent);
  m_pRecord->SetProgress(percent);
}

void CHDTestThread::ReportFileError(DWORD code, const std::string& name, DWORD system_error) {
  ++m_dwErrors;
  Post(WM_DRIVE_ERRORS, static_cast<LONG_PTR>(m_dwErrors));
  // A SCSI address of 0:0 is a real address, not the sign of a removable drive; a drive
  // without one (a loop, NVMe or virtio disk) is named by its drive type as the system has it.
  std::string bus = m_drive.scsi_bus >= 0 && m_drive.scsi_port >= 0
                        ? Format("bus: %d Port: %d", m_drive.scsi_bus, m_drive.scsi_port)
                    : m_drive.drive_type == kDriveRemovable ? std::string("Removable Drive")
                                                            : std::string("Local Disk");
  m_errorLog.SetError(CErrorLog::kNoSystemError, code);
  const FileErrorText* entry = nullptr;
  for (const FileErrorText& e : kFileErrorTexts) {
    if (e.code == code)
      entry = &e;
  }
  if (!entry)
    return;
  const DWORD sub = m_drive.physical_disk >= 0 ? static_cast<DWORD>(m_drive.physical_disk) + 1 : 0;
  const char* model = m_drive.model.c_str();
  const char* path = m_drive.path.c_str();
  const unsigned long error = system_error;
  // The texts name the file or folder, or the drive by its letter.
  std::string what =
      entry->by_letter ? std::string(1, m_drive.letter ? m_drive.letter : '?') : name;
  std::string record = Format(entry->record, what.c_str(), model, bus.c_str());
  std::string log = Format(entry->log, what.c_str(), model, path, bus.c_str(), error);
  if (entry->severity < 0)
    m_pRecord->ReportWarning(code, record);
  else
    m_pRecord->ReportErrorEx(entry->severity, code, sub, record);
  m_errorLog.WriteText(log.c_str());
}

void CHDTestThread::SetTestPriority() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), NiceOf(m_params.priority)) != 0) {
    m_errorLog.SetError(platform::Win32ErrorFromErrno(errno), DISK_SET_PRIORITY);
    m_errorLog.Write("SetTestThreadPriority Failed!");
  }
}

void CHDTestThread::RestorePriority() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), m_nSavedPriority) != 0) {
    m_errorLog.SetError(platform::Win32ErrorFromErrno(errno), DISK_SET_PRIORITY);
    m_errorLog.Write("SetStandardThreadPriority Failed!");
  }
}

}  // namespace platvo
