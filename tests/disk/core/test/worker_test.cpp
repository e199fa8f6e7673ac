// The drive test worker on a folder of the test's own, with a capped free-space source and a
// file access that injects read and write faults.
#include "platvo/CHDTestThread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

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

// The temp folder moved away while a run holds it, and a link or a folder of someone else's
// put under its name, as whoever may write the drive's root can do: the run's files are still
// made and removed in the folder it opened, and nothing in the planted one is touched.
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
    ASSERT_EQ(files.CreateFolder(folder), 0u) << c.what;
    DWORD error = 0;
    std::unique_ptr<TestFile> held = files.CreateTempFile(folder, "BFT", &error);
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
    files.Remove(folder / name);
    EXPECT_TRUE(fs::exists(planted / name)) << c.what;
    EXPECT_FALSE(fs::exists(moved / name)) << c.what;
    std::ofstream(moved / "BFT0DEF.tmp") << "stale";
    EXPECT_EQ(files.RemoveStale(folder, "BFT"), 1) << c.what;
    EXPECT_TRUE(fs::exists(planted / "BFT0ABC.tmp")) << c.what;
    EXPECT_FALSE(fs::exists(moved / "BFT0DEF.tmp")) << c.what;
    std::unique_ptr<TestFile> next = files.CreateTempFile(folder, "SRW", &error);
    ASSERT_TRUE(next) << c.what << ": " << error;
    EXPECT_TRUE(fs::exists(moved / next->Path().filename())) << c.what;
    EXPECT_FALSE(fs::exists(planted / next->Path().filename())) << c.what;
  }
}

}  // namespace
}  // namespace platvo
