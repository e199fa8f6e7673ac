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
#include "toolclient/ToolProgram.h"

namespace platvo {
namespace {
namespace fs = std::filesystem;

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

struct Finding {
  bool error;
  SHORT severity;
  DWORD code, sub_code;
  std::string text;
};

struct RecordLog {
  std::vector<SHORT> states;
  std::vector<LONG> progress;
  std::vector<Finding> findings;
  LONG max_rounds = -1;
  bool finished = false;
};

class FakeRecord : public IDiskTestRecord {
 public:
  explicit FakeRecord(RecordLog& log) : log_(log) {}
  void Init(LONG, LONG, LONG max_rounds) override { log_.max_rounds = max_rounds; }
  void SetState(SHORT state) override { log_.states.push_back(state); }
  void SetRound(LONG, LONG, const std::string&) override {}
  void SetProgress(LONG progress) override { log_.progress.push_back(progress); }
  void ReportErrorEx(SHORT severity, DWORD code, DWORD sub, const std::string& text) override {
    log_.findings.push_back({true, severity, code, sub, text});
  }
  void ReportWarning(DWORD code, const std::string& text) override {
    log_.findings.push_back({false, 1, code, 0, text});
  }
  void Finish() override { log_.finished = true; }

 private:
  RecordLog& log_;
};

// Faults the file access can inject at one block offset.
enum class Fault { kNone, kReadOnce, kShortReadOnce, kWrite, kWriteAlways };

class FaultyFile : public TestFile {
 public:
  FaultyFile(std::unique_ptr<TestFile> real, Fault fault, std::uint64_t at)
      : real_(std::move(real)), fault_(fault), at_(at) {}
  const fs::path& Path() const override { return real_->Path(); }
  DWORD Reserve(std::uint64_t size) override { return real_->Reserve(size); }
  DWORD Write(std::uint64_t offset, const BYTE* data, std::size_t size,
              std::size_t* written) override {
    if ((fault_ == Fault::kWrite && offset == at_ && !done_) || fault_ == Fault::kWriteAlways) {
      done_ = true;
      std::vector<BYTE> bad(data, data + size);
      bad[size / 2] ^= 0xFF;
      return real_->Write(offset, bad.data(), size, written);
    }
    return real_->Write(offset, data, size, written);
  }
  DWORD Read(std::uint64_t offset, BYTE* data, std::size_t size, std::size_t* read) override {
    DWORD result = real_->Read(offset, data, size, read);
    if (offset == at_ && !done_ && fault_ == Fault::kReadOnce) {
      done_ = true;
      data[1] ^= 0x40;
    }
    if (offset == at_ && !done_ && fault_ == Fault::kShortReadOnce) {
      done_ = true;
      *read = size / 2;  // what was read matches the pattern
    }
    return result;
  }
  void Evict() override { real_->Evict(); }

 private:
  std::unique_ptr<TestFile> real_;
  Fault fault_;
  std::uint64_t at_;
  bool done_ = false;
};

// The real file access with the drive's free space capped at `cap` bytes minus what the test
// files take, and faults in the first file made.
class TestAccess : public PosixFileAccess {
 public:
  std::uint64_t cap = 2 << 20;
  Fault fault = Fault::kNone;
  std::uint64_t fault_at = 0;
  std::uint64_t peak_used = 0;
  fs::path folder;

  std::uint64_t Used() {
    std::uint64_t used = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
      used += e.is_regular_file() ? e.file_size() : 0;
    return used;
  }
  std::optional<platform::volumes::Space> FreeSpace(const fs::path&) override {
    std::uint64_t used = Used();
    peak_used = std::max(peak_used, used);
    platform::volumes::Space s;
    s.total = cap;
    s.free_for_caller = s.total_free = cap > used ? cap - used : 0;
    return s;
  }
  std::unique_ptr<TestFile> CreateTempFile(const fs::path& f, const std::string& prefix,
                                           DWORD* error) override {
    peak_used = std::max(peak_used, Used());
    auto file = PosixFileAccess::CreateTempFile(f, prefix, error);
    ++files_made;
    if (file && files_made == 1 && fault != Fault::kNone)
      return std::make_unique<FaultyFile>(std::move(file), fault, fault_at);
    return file;
  }
  int files_made = 0;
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
  std::size_t FilesLeft() {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(drive_.path, ec);
         it != fs::recursive_directory_iterator(); ++it)
      n += it->is_regular_file() ? 1 : 0;
    return n;
  }

  DriveInfo drive_;
  TestParameters params_;
  TestAccess access_;
  RecordedEvents events_;
  NoHandler handler_;
  RecordLog log_;
};

TEST_F(DiskWorker, HealthyDrive_BothSubtestsPassAndLeaveNothing) {
  params_.loops = 2;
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
  // Progress over both loops: rising, never beyond 100, and it reaches the end.
  std::vector<LONG_PTR> progress = events_.Values(WM_DRIVE_PROGRESS);
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  EXPECT_LE(progress.back(), 100);
  EXPECT_GE(progress.back(), 95);
  // Several files were written at once, and all went again, with the temp folder.
  EXPECT_GT(access_.peak_used, 4 * worker->FileSize());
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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wmi_text);
    log_ = RecordLog();
    access_.files_made = 0;
    access_.fault = c.fault;
    access_.fault_at = 5 * 4096;
    fs::remove(machine_root() / "Logfiles/Error.log");
    RecordedEvents events;
    auto worker = std::make_unique<CHDTestThread>(
        0, 0x600, [this](DWORD) { return std::make_unique<FakeRecord>(log_); }, events, handler_,
        access_);
    worker->SetDriveInfo(drive_);
    worker->SetSubtests(true, true);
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
    // The butterfly test's errors end the worker: the sequential test never ran.
    EXPECT_EQ(events.Values(WM_DRIVE_SUBTEST_DONE), std::vector<LONG_PTR>{DISK_ERRORS});
    EXPECT_EQ(events.Values(WM_DRIVE_ERRORS), std::vector<LONG_PTR>{1});
    EXPECT_EQ(FilesLeft(), 0u);
  }
}

TEST_F(DiskWorker, ErrorsBeyondTheThreshold_StopTheSubtest) {
  params_.threshold = 3;
  access_.fault = Fault::kWriteAlways;
  auto worker = MakeWorker();
  EXPECT_EQ(worker->Run(), DISK_THRESHOLD);
  EXPECT_EQ(log_.findings.size(), 4u);
  EXPECT_EQ(FilesLeft(), 0u);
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

}  // namespace
}  // namespace platvo
