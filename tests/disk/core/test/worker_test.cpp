// The drive test worker on a folder of the test's own, with a capped free-space source and a
// file access that injects read and write faults.
#include "platvo/CHDTestThread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/owned_fd.h"
#include "platform/testing.h"
#include "test_access.h"
#include "toolclient/ToolProgram.h"

namespace platvo {
namespace {
namespace fs = std::filesystem;
using platvo::testing::FakeRecord;
using platvo::testing::Fault;
using platvo::testing::RecordLog;
using platvo::testing::TestAccess;

struct Message {
  UINT message;
  DWORD slot;
  LONG_PTR value;
};

class RecordedEvents : public IWorkerEvents {
 public:
  void Post(UINT message, DWORD slot, LONG_PTR value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back({message, slot, value});
    changed_.notify_all();
  }
  bool WaitFor(UINT message) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (const Message& m : messages_) {
        if (m.message == message)
          return true;
      }
      return false;
    });
  }
  std::vector<LONG_PTR> Values(UINT message) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LONG_PTR> out;
    for (const Message& m : messages_) {
      if (m.message == message)
        out.push_back(m.value);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

class NoHandler : public IRunCommands {
 public:
  bool IsPaused() override { return false; }
  bool IsStopped() override { return false; }
  void WaitWhilePaused() override {}
};

class DiskWorker : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    fs::create_directories(machine_root() / "Tests");
    fs::create_directories(machine_root() / "Logfiles");
    toolclient::ToolProgram::Instance().SetProgramFolder(machine_root() / "Tests");
    drive_.path = (machine_root() / "drive").string();
    fs::create_directories(drive_.path);
    drive_.letter = 'D';
    drive_.model = "Norvane SSD";
    drive_.scsi_bus = 0;
    drive_.scsi_port = 0;
    drive_.physical_disk = 2;
    drive_.free_bytes = access_.cap;
    drive_.size = access_.cap;
    access_.folder = fs::path(drive_.path) / "temp";
    params_.block_size = 4096;
    params_.blocks_per_file = 16;  // 64 KiB files
    params_.reserve_bytes = 0;
    params_.reserve_percent = 0;
    params_.threshold = 20;
  }
  void TearDown() override { toolclient::ToolProgram::Instance().Reset(); }

  std::unique_ptr<CHDTestThread> MakeWorker(DWORD slot = 0, DWORD client_id = 0x600) {
    auto worker = std::make_unique<CHDTestThread>(
        slot, client_id, [this](DWORD) { return std::make_unique<FakeRecord>(log_); }, events_,
        handler_, access_);
    worker->SetDriveInfo(drive_);
    worker->SetSubtests(true, true);
    worker->SetTestParameters(params_);
    return worker;
  }
  std::string ErrorLog() {
    std::ifstream in(machine_root() / "Logfiles/Error.log");
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::size_t FilesLeft() { return testing::FilesBelow(drive_.path); }

  DriveInfo drive_;
  TestParameters params_;
  TestAccess access_;
  RecordedEvents events_;
  NoHandler handler_;
  RecordLog log_;
};

TEST_F(DiskWorker, HealthyDrive_BothSubtestsPassAndLeaveNothing) {
  params_.loops = 2;
  // 32 files' worth at the start; once the first file is on the drive, the count taken from
  // the free space leaves one file's room unwritten, as it does on a real drive.
  access_.cap = (2 << 20) + 100;
  auto worker = MakeWorker(3);
  EXPECT_EQ(worker->Run(), DISK_OK);
  EXPECT_EQ(events_.Values(WM_DRIVE_SUBTEST_DONE),
            (std::vector<LONG_PTR>{DISK_OK, DISK_OK, DISK_OK, DISK_OK}));
  EXPECT_EQ(events_.Values(WM_DRIVE_FINISHED), std::vector<LONG_PTR>{DISK_OK});
  EXPECT_TRUE(log_.findings.empty());
  ASSERT_FALSE(log_.states.empty());
  EXPECT_EQ(log_.states.front(), 2);
  EXPECT_EQ(log_.states.back(), 6);
  EXPECT_TRUE(log_.finished);
  EXPECT_EQ(log_.max_rounds, 2);
  // Progress over both loops: rising, and a run that did its work ends at 100, in the dialog
  // and in the record, although the file count followed the free space as it went.
  std::vector<LONG_PTR> progress = events_.Values(WM_DRIVE_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_EQ(progress.back(), 100);
  ASSERT_FALSE(log_.progress.empty());
  EXPECT_EQ(log_.progress.back(), 100);
  // Several files were written at once, and all went again, with the temp folder; the drive
  // was made to keep them with one flush per subtest, not one per file.
  EXPECT_GT(access_.peak_used, 4 * worker->FileSize());
  EXPECT_EQ(access_.calls.flushes, 4);
  EXPECT_EQ(FilesLeft(), 0u);
  EXPECT_FALSE(fs::exists(access_.folder));
}

TEST_F(DiskWorker, InjectedFaults_GiveThePartCodesAndTexts) {
  struct Case {
    Fault fault;
    DWORD code;
    std::string wmi_text, log_text;
  } cases[] = {
      {Fault::kReadOnce, DISK_READ_ERROR,
       "Read Error on Drive: D on Device: Norvane SSD (bus: 0 Port: 0)",
       "Read Error on Drive: D on Device: Norvane SSD (" + drive_.path +
           ",bus: 0 Port: 0) LastError: 0x00000000"},
      {Fault::kShortReadOnce, DISK_READ_ERROR,
       "Read Error on Drive: D on Device: Norvane SSD (bus: 0 Port: 0)", "Read Error on Drive: D"},
      {Fault::kWrite, DISK_WRITE_ERROR,
       "Write Error on Drive: D on Device Norvane SSD (bus: 0 Port: 0)",
       "Write Error on Drive: D on Device Norvane SSD (" + drive_.path +
           ",bus: 0 Port: 0) LastError: 0x00000000"},
  };
  // The butterfly test moves single blocks, the sequential test runs of them: the fault hits
  // one block inside the run, at its first or its last byte (a short read loses the last).
  for (bool butterfly : {true, false})
    for (std::uint64_t at : {5 * 4096, 5 * 4096 + 4095})
      for (const Case& c : cases) {
        if (c.fault == Fault::kShortReadOnce && at % 4096 == 0)
          continue;
        SCOPED_TRACE(c.wmi_text + (butterfly ? " (butterfly)" : " (sequential)") + " at " +
                     std::to_string(at));
        log_ = RecordLog();
        access_.files_made = 0;
        access_.fault = c.fault;
        access_.fault_at = at;
        fs::remove(machine_root() / "Logfiles/Error.log");
        RecordedEvents events;
        auto worker = std::make_unique<CHDTestThread>(
            0, 0x600, [this](DWORD) { return std::make_unique<FakeRecord>(log_); }, events,
            handler_, access_);
        worker->SetDriveInfo(drive_);
        worker->SetSubtests(butterfly, true);
        worker->SetTestParameters(params_);
        EXPECT_EQ(worker->Run(), DISK_ERRORS);
        ASSERT_EQ(log_.findings.size(), 1u);
        EXPECT_TRUE(log_.findings[0].error);
        EXPECT_EQ(log_.findings[0].code, c.code);
        EXPECT_EQ(log_.findings[0].severity, 2);
        EXPECT_EQ(log_.findings[0].sub_code, 3u);  // physical disk 2, plus 1
        EXPECT_EQ(log_.findings[0].text, c.wmi_text);
        std::string error_log = ErrorLog();
        EXPECT_NE(error_log.find(c.log_text), std::string::npos) << error_log;
        EXPECT_NE(error_log.find("[HdTest]"), std::string::npos);
        char code[16];
        std::snprintf(code, sizeof code, "0x%X", c.code);
        EXPECT_NE(error_log.find(code), std::string::npos) << error_log;
        // The first subtest's errors end the worker: with the butterfly test, the sequential test
        // never ran.
        EXPECT_EQ(events.Values(WM_DRIVE_SUBTEST_DONE), std::vector<LONG_PTR>{DISK_ERRORS});
        EXPECT_EQ(events.Values(WM_DRIVE_ERRORS), std::vector<LONG_PTR>{1});
        EXPECT_EQ(FilesLeft(), 0u);
      }
}

// Faults of the system calls under the real file access: what a failing drive does to a read,
// a write or a flush, and a folder where no file can be made. Each subtest on its own: the
// butterfly test moves single blocks, the sequential test one run per file here.
TEST_F(DiskWorker, SystemCallFaults_GiveThePartCodes) {
  using testing::CallFault;
  const std::string folder = access_.folder.string();
  const std::string device = " on Device: Norvane SSD (bus: 0 Port: 0)";
  struct Expected {
    std::vector<DWORD> codes;
    int evictions;
  };
  struct Case {
    const char* name;
    CallFault fault;
    Expected butterfly, sequential;
    std::string first_text;  // how the first finding's text begins
    std::size_t block = 4096;
  } cases[] = {
      // A read that fails is 0xB04, also when the block reads well when asked alone.
      {"read EIO",
       CallFault::kReadEio,
       {{DISK_READ_FAILED}, 0},
       {{DISK_READ_FAILED}, 0},
       "File could not be read: " + folder + "/"},
      // A short transfer is continued: nothing to report.
      {"short read", CallFault::kReadShort, {{}, 0}, {{}, 0}, ""},
      // A first read that delivers nothing is a read error once the second read is right, and
      // a write error when it is not; each second read drops the cache once.
      {"read ends",
       CallFault::kReadEnds,
       {{DISK_READ_ERROR}, 1},
       {{}, 0},
       "Read Error on Drive: D" + device},
      {"both reads end",
       CallFault::kBothReadsEnd,
       {{DISK_WRITE_ERROR}, 1},
       {{DISK_READ_ERROR}, 1},
       ""},
      // A write that fails is 0xB05; the block it left unwritten differs as well.
      {"write EIO",
       CallFault::kWriteEio,
       {{DISK_WRITE_FAILED, DISK_WRITE_ERROR}, 1},
       {{DISK_WRITE_FAILED}, 0},
       "File could not be written to: " + folder + "/"},
      // The flush at the subtest's end is where the drive reports a lost write.
      {"flush EIO",
       CallFault::kFlushEio,
       {{DISK_WRITE_FAILED}, 0},
       {{DISK_WRITE_FAILED}, 0},
       "File could not be written to: " + folder + "/"},
      {"access denied",
       CallFault::kCreateDenied,
       {{DISK_ACCESS_DENIED}, 0},
       {{DISK_ACCESS_DENIED}, 0},
       "your local security settings will not allow to test drive D on Device Norvane SSD (bus: "
       "0 Port: 0)"},
      {"no free name",
       CallFault::kNoFreeName,
       {{DISK_NO_FILE_NAME}, 0},
       {{DISK_NO_FILE_NAME}, 0},
       "Filename could not be created: " + folder + device},
      // Blocks that are no whole alignment units are read through whole units around them,
      // direct as well: a unit read cut short is continued, a unit that fails fails the block.
      {"unaligned short read", CallFault::kReadShort, {{}, 0}, {{}, 0}, "", 3000},
      {"unaligned read EIO",
       CallFault::kReadEio,
       {{DISK_READ_FAILED}, 0},
       {{DISK_READ_FAILED}, 0},
       "File could not be read: " + folder + "/",
       3000},
  };
  // Every read reaches the drive: through the direct descriptor where the file system has one.
  fs::create_directories(access_.folder);
  const bool direct = testing::HasDirectReads(access_.folder);
  for (bool butterfly : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (butterfly ? " (butterfly)" : " (sequential)"));
      const Expected& expected = butterfly ? c.butterfly : c.sequential;
      log_ = RecordLog();
      access_.calls = testing::FaultyCalls();
      access_.calls.fault = c.fault;
      access_.calls.at = 5 * 4096;
      params_.block_size = c.block;
      auto worker = MakeWorker();
      worker->SetSubtests(butterfly, !butterfly);
      EXPECT_EQ(worker->Run(), expected.codes.empty() ? DISK_OK : DISK_ERRORS);
      std::vector<DWORD> codes;
      for (const testing::Finding& f : log_.findings)
        codes.push_back(f.code);
      EXPECT_EQ(codes, expected.codes);
      EXPECT_EQ(access_.calls.evictions, expected.evictions);
      if (direct) {
        EXPECT_EQ(access_.calls.cached_reads, 0) << "reads through the page cache";
      }
      if (!c.first_text.empty() && !log_.findings.empty()) {
        EXPECT_EQ(log_.findings[0].text.substr(0, c.first_text.size()), c.first_text);
      }
      EXPECT_EQ(log_.states.back(), 6);
      EXPECT_EQ(FilesLeft(), 0u);
    }
}

// A subtest that ends because its next file cannot be made has files of its own on the drive
// already: the run removes them (before its folder) when it ends, and the drive's free space is
// the user's again.
TEST_F(DiskWorker, FileThatCannotBeMadeAfterOthers_LeavesNoFileBehind) {
  using testing::CallFault;
  struct Case {
    const char* name;
    CallFault fault;
    DWORD code;  // the finding, and what the subtest returns is the run's end
  } cases[] = {
      {"access denied", CallFault::kLaterCreateDenied, DISK_ACCESS_DENIED},
      {"no free name", CallFault::kLaterNoFreeName, DISK_NO_FILE_NAME},
      {"drive full", CallFault::kLaterCreateFails, DISK_CREATE_FAILED},
  };
  for (bool butterfly : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (butterfly ? " (butterfly)" : " (sequential)"));
      log_ = RecordLog();
      access_.calls = testing::FaultyCalls();
      access_.calls.fault = c.fault;
      access_.calls.at = 3;  // three files made, the fourth refused
      auto worker = MakeWorker();
      worker->SetSubtests(butterfly, !butterfly);
      worker->Run();
      ASSERT_FALSE(log_.findings.empty());
      EXPECT_EQ(log_.findings.back().code, c.code);
      EXPECT_EQ(FilesLeft(), 0u);
      EXPECT_FALSE(fs::exists(access_.folder)) << "the folder goes too";
    }
}

TEST_F(DiskWorker, ErrorsBeyondTheThreshold_StopTheSubtest) {
  params_.threshold = 3;
  access_.fault = Fault::kWriteAlways;
  for (bool butterfly : {true, false}) {
    SCOPED_TRACE(butterfly ? "butterfly" : "sequential");
    log_ = RecordLog();
    access_.files_made = 0;
    auto worker = MakeWorker();
    worker->SetSubtests(butterfly, !butterfly);
    EXPECT_EQ(worker->Run(), DISK_THRESHOLD);
    // The fourth bad block stops the run it lies in.
    EXPECT_EQ(log_.findings.size(), 4u);
    EXPECT_EQ(FilesLeft(), 0u);
  }
}

TEST_F(DiskWorker, Reserve_IsNeverWritten) {
  params_.reserve_bytes = 1 << 20;  // half of the 2 MiB
  auto worker = MakeWorker();
  EXPECT_EQ(worker->Run(), DISK_OK);
  EXPECT_EQ(worker->BytesToTest(), (1u << 20) / 100 * 100);
  EXPECT_GT(access_.peak_used, 0u);
  EXPECT_LE(access_.peak_used, 1u << 20);
}

TEST_F(DiskWorker, TooLittleSpace_EndsAtOnceWithB03) {
  params_.reserve_bytes = access_.cap - 1024;
  auto worker = MakeWorker();
  EXPECT_EQ(worker->Run(), DISK_CREATE_FAILED);
  ASSERT_EQ(log_.findings.size(), 1u);
  EXPECT_FALSE(log_.findings[0].error);
  EXPECT_EQ(log_.findings[0].code, DISK_CREATE_FAILED);
  EXPECT_EQ(log_.findings[0].text, "There is not enough space on drive D to complete a test");
  EXPECT_EQ(log_.states.back(), 6);
  EXPECT_EQ(access_.files_made, 0);
  EXPECT_EQ(events_.Values(WM_DRIVE_FINISHED), std::vector<LONG_PTR>{DISK_CREATE_FAILED});
}

TEST_F(DiskWorker, Stop_EndsWithB01AndRemovesTheFiles) {
  params_.loops = -1;
  auto worker = MakeWorker();
  ASSERT_TRUE(worker->Start());
  ASSERT_TRUE(events_.WaitFor(WM_DRIVE_SUBTEST_DONE));
  worker->Stop();
  EXPECT_EQ(worker->Join(), DISK_STOPPED);
  EXPECT_EQ(events_.Values(WM_DRIVE_FINISHED), std::vector<LONG_PTR>{DISK_STOPPED});
  EXPECT_EQ(FilesLeft(), 0u);
}

TEST_F(DiskWorker, StaleFilesOfAKilledRun_AreRemovedAndLiveOnesKept) {
  fs::create_directories(access_.folder);
  std::ofstream(access_.folder / "BFT1A2B.tmp") << "left by a killed run";
  std::ofstream(access_.folder / "SRW0001.tmp") << "left by a killed run";
  std::ofstream(access_.folder / "notes.txt") << "not ours";
  std::ofstream(access_.folder / "SRW0002.tmp") << "held by a live run";
  platform::OwnedFd live(::open((access_.folder / "SRW0002.tmp").c_str(), O_RDONLY));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  auto worker = MakeWorker();
  EXPECT_EQ(worker->Run(), DISK_OK);
  EXPECT_FALSE(fs::exists(access_.folder / "BFT1A2B.tmp"));
  EXPECT_FALSE(fs::exists(access_.folder / "SRW0001.tmp"));
  EXPECT_TRUE(fs::exists(access_.folder / "notes.txt"));
  EXPECT_TRUE(fs::exists(access_.folder / "SRW0002.tmp"));
}

TEST_F(DiskWorker, Affinity_BelongsToTheWorkersThread) {
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  int lowest = 0;
  while (lowest < 64 && !CPU_ISSET(lowest, &own))
    ++lowest;
  ASSERT_LT(lowest, 64);
  params_.affinity = 1ull << lowest;
  auto worker = MakeWorker();
  ASSERT_TRUE(worker->Start());
  EXPECT_EQ(worker->Join(), DISK_OK);
  EXPECT_EQ(log_.affinity, 1ull << lowest);
  // The thread that started it keeps its own.
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&own, &after));
}

TEST_F(DiskWorker, Ids_StayDistinctWhileWorkersRun) {
  auto first = MakeWorker(0);
  auto second = MakeWorker(1);
  EXPECT_EQ(first->Id(), 0x600u);
  EXPECT_EQ(second->Id(), 0x601u);
  first.reset();
  auto third = MakeWorker(2);
  EXPECT_EQ(third->Id(), 0x600u);
  auto fourth = MakeWorker(3);
  EXPECT_EQ(fourth->Id(), 0x602u);
}

TEST_F(DiskWorker, ZeroBlockSizeOrCount_FallBackToTheDefaults) {
  params_.block_size = 0;
  params_.blocks_per_file = 0;
  auto worker = MakeWorker();
  EXPECT_EQ(worker->FileSize(), 32256000u);
  params_.block_size = 512;
  params_.blocks_per_file = 7;
  auto odd = MakeWorker();
  EXPECT_EQ(odd->FileSize(), 512u * 1000);
}

// A temp folder that cannot be made (a file holds its name) is reported as 0xB03 for the folder
// a second after the try, and the worker ends without a file.
TEST_F(DiskWorker, TempFolderThatCannotBeMade_IsReportedAfterASecond) {
  std::ofstream(access_.folder) << "a file in the folder's place";
  auto worker = MakeWorker();
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(worker->Run(), DISK_CREATE_FAILED);
  ASSERT_EQ(log_.findings.size(), 1u);
  EXPECT_FALSE(log_.findings[0].error);
  EXPECT_EQ(log_.findings[0].code, DISK_CREATE_FAILED);
  EXPECT_EQ(log_.findings[0].text, "File could not be created: " + access_.folder.string() +
                                       " on Device: Norvane SSD (bus: 0 Port: 0)");
  EXPECT_GE(log_.findings[0].at - began, std::chrono::milliseconds(1000));
  ASSERT_FALSE(log_.progress.empty());
  EXPECT_EQ(log_.progress.back(), 100);
  EXPECT_EQ(log_.states.back(), 6);
  EXPECT_EQ(events_.Values(WM_DRIVE_FINISHED), std::vector<LONG_PTR>{DISK_CREATE_FAILED});
  EXPECT_EQ(access_.files_made, 0);
  EXPECT_TRUE(fs::is_regular_file(access_.folder));
}

// The real file access with the system calls of `Calls`, and `cap` bytes free before the test
// on all drives together: what the files below `root` hold is taken from it, wherever a run
// put them.
template <class Calls>
struct CallsHolder {
  Calls calls;  // made before the file access that holds it
};
template <class Calls>
class CappedAccess : public CallsHolder<Calls>, public PosixFileAccess {
 public:
  explicit CappedAccess(fs::path root) : PosixFileAccess(this->calls), root_(std::move(root)) {}
  std::uint64_t cap = 2 << 20;
  std::optional<platform::volumes::Space> FreeSpace(const fs::path&) override {
    std::uint64_t used = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec))
      used += it->is_regular_file(ec) ? it->file_size(ec) : 0;
    platform::volumes::Space s;
    s.total = cap;
    s.free_for_caller = s.total_free = cap > used ? cap - used : 0;
    return s;
  }

 private:
  fs::path root_;
};

// The calls of several workers at once: how often a folder was opened, and every call that
// found its descriptor closed.
class CountingCalls : public FileSystemCalls {
 public:
  std::atomic<int> folder_opens{0};
  std::atomic<int> bad_descriptors{0};
  int Open(int dir, const char* path, int flags, mode_t mode) override {
    folder_opens += (flags & O_DIRECTORY) ? 1 : 0;
    return Count(FileSystemCalls::Open(dir, path, flags, mode));
  }
  int Unlink(int dir, const char* name) override {
    return Count(FileSystemCalls::Unlink(dir, name));
  }
  ssize_t Pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    return Count(FileSystemCalls::Pread(fd, buffer, size, offset));
  }
  ssize_t Pwrite(int fd, const void* buffer, std::size_t size, off_t offset) override {
    return Count(FileSystemCalls::Pwrite(fd, buffer, size, offset));
  }
  int Fdatasync(int fd) override { return Count(FileSystemCalls::Fdatasync(fd)); }

 private:
  template <class T>
  T Count(T result) {
    bad_descriptors += result < 0 && errno == EBADF ? 1 : 0;
    return result;
  }
};

// Two drives tested at once through the one file access of the program: each worker makes and
// removes its many small files only in the folder it opened, once, and both pass.
TEST_F(DiskWorker, TwoDrivesAtOnce_EachWorkerKeepsItsOwnFolder) {
  CappedAccess<CountingCalls> access(machine_root());
  params_.blocks_per_file = 2;  // 8 KiB files: about 128 per subtest and drive
  params_.loops = 3;
  RecordLog logs[2];
  RecordedEvents events[2];
  std::vector<std::unique_ptr<CHDTestThread>> workers;
  std::vector<fs::path> drives;
  for (int i = 0; i < 2; ++i) {
    DriveInfo drive = drive_;
    drive.path = (machine_root() / (i == 0 ? "first" : "second")).string();
    drive.letter = static_cast<char>('E' + i);
    fs::create_directories(drive.path);
    drives.push_back(drive.path);
    RecordLog* log = &logs[i];
    workers.push_back(std::make_unique<CHDTestThread>(
        static_cast<DWORD>(i), 0x600, [log](DWORD) { return std::make_unique<FakeRecord>(*log); },
        events[i], handler_, access));
    workers.back()->SetDriveInfo(drive);
    workers.back()->SetSubtests(true, true);
    workers.back()->SetTestParameters(params_);
  }
  for (auto& worker : workers)
    ASSERT_TRUE(worker->Start());
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(drives[static_cast<std::size_t>(i)].string());
    EXPECT_EQ(workers[static_cast<std::size_t>(i)]->Join(), DISK_OK);
    EXPECT_TRUE(logs[i].findings.empty())
        << logs[i].findings.size() << " findings, the first: " << logs[i].findings[0].text;
    EXPECT_EQ(logs[i].states.back(), 6);
    EXPECT_EQ(testing::FilesBelow(drives[static_cast<std::size_t>(i)]), 0u);
    EXPECT_FALSE(fs::exists(drives[static_cast<std::size_t>(i)] / "temp"));
  }
  EXPECT_EQ(access.calls.bad_descriptors.load(), 0) << "calls on a closed descriptor";
  // Each worker's drive and temp folder, once each.
  EXPECT_LE(access.calls.folder_opens.load(), 4);
}

// Swaps the temp folder at the first file made: the run's folder moved away, and in its place
// an empty folder of someone else's (as rmdir would take it) or a link to one.
class SwappingCalls : public FileSystemCalls {
 public:
  fs::path folder, moved, victim;
  bool link = false;
  bool swapped = false;
  int Open(int dir, const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) && !swapped) {
      swapped = true;
      fs::rename(folder, moved);
      if (link)
        fs::create_directory_symlink(victim, folder);
      else
        fs::create_directory(folder);
    }
    return FileSystemCalls::Open(dir, path, flags, mode);
  }
};

TEST_F(DiskWorker, FolderSwappedDuringTheRun_IsNeitherWorkedInNorRemoved) {
  for (bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link to another folder" : "another folder");
    const fs::path drive = machine_root() / (link ? "linked" : "swapped");
    CappedAccess<SwappingCalls> access(machine_root());
    access.calls.folder = drive / "temp";
    access.calls.moved = drive / "moved";
    access.calls.victim = machine_root() / (link ? "victim-of-link" : "unused");
    access.calls.link = link;
    fs::create_directories(drive);
    if (link)
      fs::create_directories(access.calls.victim);
    DriveInfo info = drive_;
    info.path = drive.string();
    log_ = RecordLog();
    RecordedEvents events;
    CHDTestThread worker(
        0, 0x600, [this](DWORD) { return std::make_unique<FakeRecord>(log_); }, events, handler_,
        access);
    worker.SetDriveInfo(info);
    worker.SetSubtests(true, true);
    worker.SetTestParameters(params_);
    EXPECT_EQ(worker.Run(), DISK_OK);
    EXPECT_TRUE(log_.findings.empty());
    ASSERT_TRUE(access.calls.swapped);
    // What was put in the folder's place is still there, untouched; the run's own folder,
    // moved away, holds none of its files any more.
    EXPECT_EQ(fs::is_symlink(access.calls.folder), link);
    EXPECT_TRUE(fs::is_directory(access.calls.folder));
    EXPECT_EQ(testing::FilesBelow(link ? access.calls.victim : access.calls.folder), 0u);
    EXPECT_EQ(testing::FilesBelow(access.calls.moved), 0u);
  }
}

// The temp folder moved away while a run holds it, and a link or a folder of someone else's
// put under its name, as whoever may write the drive's root can do: the run's files are still
// made and removed in the folder it opened, nothing in the planted one is touched, and the
// planted one is not removed at the end.
TEST(PosixFileAccessHeldFolder, FolderSwappedUnderItsName_WorksOnlyWhereItWasOpened) {
  platform::testing::ScopedMachineRoot root;
  struct Case {
    const char* what;
    bool link;  // a symbolic link to the victim folder, else the victim folder itself renamed
  } cases[] = {{"a link to another folder", true}, {"another folder renamed in", false}};
  for (const Case& c : cases) {
    const fs::path base = root.path() / (c.link ? "linked" : "renamed");
    const fs::path folder = base / "Run";
    const fs::path moved = base / "Moved";
    const fs::path victim = base / "Victim";
    fs::create_directories(base);
    fs::create_directories(victim);
    PosixFileAccess files;
    DWORD error = 0;
    std::unique_ptr<TempFolder> run = files.OpenFolder(folder, &error);
    ASSERT_TRUE(run) << c.what << ": " << error;
    std::unique_ptr<TestFile> held = files.CreateTempFile(*run, "BFT", &error);
    ASSERT_TRUE(held) << c.what << ": " << error;
    const std::string name = held->Path().filename().string();
    held.reset();  // closed: its lock is gone, as a killed run's is
    // The victim holds files of the same names: the run's own one and an unlocked stale one.
    std::ofstream(victim / name) << "victim";
    std::ofstream(victim / "BFT0ABC.tmp") << "victim";
    fs::rename(folder, moved);
    if (c.link)
      fs::create_directory_symlink(victim, folder);
    else
      fs::rename(victim, folder);
    const fs::path planted = c.link ? victim : folder;
    files.Remove(*run, folder / name);
    EXPECT_TRUE(fs::exists(planted / name)) << c.what;
    EXPECT_FALSE(fs::exists(moved / name)) << c.what;
    std::ofstream(moved / "BFT0DEF.tmp") << "stale";
    EXPECT_EQ(files.RemoveStale(*run, "BFT"), 1) << c.what;
    EXPECT_TRUE(fs::exists(planted / "BFT0ABC.tmp")) << c.what;
    EXPECT_FALSE(fs::exists(moved / "BFT0DEF.tmp")) << c.what;
    std::unique_ptr<TestFile> next = files.CreateTempFile(*run, "SRW", &error);
    ASSERT_TRUE(next) << c.what << ": " << error;
    EXPECT_TRUE(fs::exists(moved / next->Path().filename())) << c.what;
    EXPECT_FALSE(fs::exists(planted / next->Path().filename())) << c.what;
    next.reset();
    // Emptied, the planted folder is still not the run's to remove; its own, moved, is not
    // under the name any more.
    for (const auto& e : fs::directory_iterator(planted))
      fs::remove(e.path());
    for (const auto& e : fs::directory_iterator(moved))
      fs::remove(e.path());
    files.RemoveFolder(*run);
    EXPECT_TRUE(fs::is_directory(planted)) << c.what;
    EXPECT_EQ(fs::is_symlink(folder), c.link) << c.what;
    EXPECT_TRUE(fs::is_directory(moved)) << c.what;
  }
}

// The folders of two runs from one file access, used by turns, as two drives' workers do: each
// run is opened once, its files go only into its own folder, also once the other's folder has
// been swapped under its name, and each folder goes only with its own removal.
TEST(PosixFileAccessHeldFolder, TwoRunsByTurns_EachKeepsItsOwnFolder) {
  platform::testing::ScopedMachineRoot root;
  class Counting : public FileSystemCalls {
   public:
    int Open(int dir, const char* path, int flags, mode_t mode) override {
      folder_opens += (flags & O_DIRECTORY) ? 1 : 0;
      return FileSystemCalls::Open(dir, path, flags, mode);
    }
    int folder_opens = 0;
  } calls;
  PosixFileAccess files(calls);
  const fs::path drives[2] = {root.path() / "first", root.path() / "second"};
  std::unique_ptr<TempFolder> runs[2];
  for (int i = 0; i < 2; ++i) {
    fs::create_directories(drives[i]);
    DWORD error = 0;
    runs[i] = files.OpenFolder(drives[i] / "temp", &error);
    ASSERT_TRUE(runs[i]) << error;
  }
  const int opens = calls.folder_opens;
  std::vector<std::unique_ptr<TestFile>> made[2];
  for (int turn = 0; turn < 6; ++turn) {
    const int i = turn % 2;
    if (turn == 3) {
      // The first run's folder moved away, an empty one put under its name.
      fs::rename(drives[0] / "temp", drives[0] / "moved");
      fs::create_directory(drives[0] / "temp");
    }
    DWORD error = 0;
    made[i].push_back(files.CreateTempFile(*runs[i], i == 0 ? "BFT" : "SRW", &error));
    ASSERT_TRUE(made[i].back()) << error;
  }
  EXPECT_EQ(calls.folder_opens, opens) << "a folder was opened again";
  EXPECT_EQ(testing::FilesBelow(drives[0] / "moved"), 3u);
  EXPECT_EQ(testing::FilesBelow(drives[0] / "temp"), 0u);
  EXPECT_EQ(testing::FilesBelow(drives[1] / "temp"), 3u);
  for (int i = 0; i < 2; ++i) {
    for (auto& file : made[i]) {
      const fs::path path = file->Path();
      file.reset();
      files.Remove(*runs[i], path);
    }
  }
  EXPECT_EQ(testing::FilesBelow(root.path()), 0u);
  files.RemoveFolder(*runs[1]);
  EXPECT_FALSE(fs::exists(drives[1] / "temp"));
  files.RemoveFolder(*runs[0]);
  EXPECT_TRUE(fs::is_directory(drives[0] / "temp")) << "the folder put in its place";
  EXPECT_TRUE(fs::is_directory(drives[0] / "moved"));
}

}  // namespace
}  // namespace platvo
