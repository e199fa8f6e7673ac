// A file access for tests: the real file system with the drive's free space capped, and read
// and write faults injected into the first file made.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platvo/CHDTestThread.h"
#include "platvo/TestFileAccess.h"

namespace platvo::testing {
namespace fs = std::filesystem;

// The regular files below a folder, at any depth.
inline std::size_t FilesBelow(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       it != fs::recursive_directory_iterator(); ++it)
    n += it->is_regular_file() ? 1 : 0;
  return n;
}

// Faults the file access can inject at one byte: the byte at `at` is the one that goes wrong
// (a short read delivers the bytes before it).
enum class Fault { kNone, kReadOnce, kShortReadOnce, kWrite, kWriteAlways };

class FaultyFile : public TestFile {
 public:
  FaultyFile(std::unique_ptr<TestFile> real, Fault fault, std::uint64_t at, std::size_t block)
      : real_(std::move(real)), fault_(fault), at_(at), block_(block) {}
  const fs::path& Path() const override { return real_->Path(); }
  DWORD Reserve(std::uint64_t size) override { return real_->Reserve(size); }
  // A write or read may carry a run of blocks: the fault hits the block at `at`, wherever it
  // lies in the run; "always" hits every block of `block` bytes.
  DWORD Write(std::uint64_t offset, const BYTE* data, std::size_t size,
              std::size_t* written) override {
    std::vector<BYTE> bad(data, data + size);
    bool hit = false;
    if (fault_ == Fault::kWriteAlways) {
      for (std::size_t at = 0; at < size; at += block_)
        bad[at + std::min(block_, size - at) / 2] ^= 0xFF;
      hit = true;
    } else if (fault_ == Fault::kWrite && Covers(offset, size) && !done_) {
      done_ = true;
      bad[at_ - offset] ^= 0xFF;
      hit = true;
    }
    return real_->Write(offset, hit ? bad.data() : data, size, written);
  }
  DWORD Read(std::uint64_t offset, BYTE* data, std::size_t size, std::size_t* read) override {
    DWORD result = real_->Read(offset, data, size, read);
    if (Covers(offset, size) && !done_ && fault_ == Fault::kReadOnce) {
      done_ = true;
      data[at_ - offset] ^= 0x40;
    }
    if (Covers(offset, size) && !done_ && fault_ == Fault::kShortReadOnce) {
      done_ = true;
      *read = static_cast<std::size_t>(at_ - offset);  // what was read matches the pattern
    }
    return result;
  }
  void Evict() override { real_->Evict(); }
  DWORD Flush() override { return real_->Flush(); }

 private:
  std::unique_ptr<TestFile> real_;
  Fault fault_;
  bool Covers(std::uint64_t offset, std::size_t size) const {
    return at_ >= offset && at_ < offset + size;
  }
  std::uint64_t at_;
  std::size_t block_;
  bool done_ = false;
};

// Faults of the system calls under the real file access, at the file offset `at` (a block's
// start, so that direct transfers stay aligned): a transfer that covers it first moves the bytes
// before it, then the call at `at` fails as a failing drive's does.
enum class CallFault {
  kNone,
  kReadEio,       // the first read at `at` fails with EIO
  kReadShort,     // the first read over `at` stops there; the rest comes with the next call
  kReadEnds,      // the first read at `at` delivers nothing
  kBothReadsEnd,  // the first two reads at `at` deliver nothing
  kWriteEio,      // the first write at `at` fails with EIO
  kFlushEio,      // the first fdatasync fails with EIO
  kCreateDenied,  // the first file cannot be created: access denied
  kNoFreeName,    // no file name is free
  // The file after `at` files made cannot be created: access denied, no free name left, or a
  // failure of its own (the drive full).
  kLaterCreateDenied,
  kLaterNoFreeName,
  kLaterCreateFails,
};

class FaultyCalls : public FileSystemCalls {
 public:
  CallFault fault = CallFault::kNone;
  off_t at = 0;
  int evictions = 0;     // whole-file cache drops: one per second read of a block
  int flushes = 0;       // fdatasync calls (a cache drop makes one as well)
  int cached_reads = 0;  // reads through a descriptor without O_DIRECT (the page cache)

  int Open(int dir, const char* path, int flags, mode_t mode) override {
    if ((flags & O_CREAT) && fault == CallFault::kNoFreeName)
      return Fail(EEXIST);
    if ((flags & O_CREAT) && fault == CallFault::kCreateDenied && Hit(1))
      return Fail(EACCES);
    if ((flags & O_CREAT) && creates_ >= at) {
      if (fault == CallFault::kLaterCreateDenied && Hit(1))
        return Fail(EACCES);
      if (fault == CallFault::kLaterNoFreeName)
        return Fail(EEXIST);
      if (fault == CallFault::kLaterCreateFails && Hit(1))
        return Fail(ENOSPC);
    }
    const int fd = FileSystemCalls::Open(dir, path, flags, mode);
    if ((flags & O_CREAT) && fd >= 0)
      ++creates_;
    return fd;
  }
  ssize_t Pread(int fd, void* buffer, std::size_t size, off_t offset) override {
    const int flags = ::fcntl(fd, F_GETFL);
    cached_reads += flags != -1 && (flags & O_DIRECT) == 0 ? 1 : 0;
    const bool read_fault = fault == CallFault::kReadEio || fault == CallFault::kReadShort ||
                            fault == CallFault::kReadEnds || fault == CallFault::kBothReadsEnd;
    const int limit = fault == CallFault::kBothReadsEnd ? 2 : 1;
    if (read_fault && hits_ < limit && offset < at && at < offset + static_cast<off_t>(size)) {
      if (fault == CallFault::kReadShort)
        ++hits_;
      return FileSystemCalls::Pread(fd, buffer, static_cast<std::size_t>(at - offset), offset);
    }
    if (read_fault && fault != CallFault::kReadShort && offset == at && Hit(limit))
      return fault == CallFault::kReadEio ? Fail(EIO) : 0;
    return FileSystemCalls::Pread(fd, buffer, size, offset);
  }
  ssize_t Pwrite(int fd, const void* buffer, std::size_t size, off_t offset) override {
    if (fault == CallFault::kWriteEio && hits_ < 1 && offset < at &&
        at < offset + static_cast<off_t>(size))
      return FileSystemCalls::Pwrite(fd, buffer, static_cast<std::size_t>(at - offset), offset);
    if (fault == CallFault::kWriteEio && offset == at && Hit(1))
      return Fail(EIO);
    return FileSystemCalls::Pwrite(fd, buffer, size, offset);
  }
  int Fdatasync(int fd) override {
    ++flushes;
    if (fault == CallFault::kFlushEio && Hit(1))
      return Fail(EIO);
    return FileSystemCalls::Fdatasync(fd);
  }
  int DropCache(int fd, off_t offset, off_t length) override {
    evictions += offset == 0 && length == 0 ? 1 : 0;
    return FileSystemCalls::DropCache(fd, offset, length);
  }

 private:
  bool Hit(int limit) {
    if (hits_ >= limit)
      return false;
    ++hits_;
    return true;
  }
  static int Fail(int error) {
    errno = error;
    return -1;
  }
  int hits_ = 0;
  off_t creates_ = 0;  // files made
};

// Whether the file system of `folder` takes direct reads (tmpfs before 6.6 does not).
inline bool HasDirectReads(const fs::path& folder) {
  const fs::path probe = folder / "direct.probe";
  const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_DIRECT | O_CLOEXEC, 0600);
  if (fd >= 0)
    ::close(fd);
  ::unlink(probe.c_str());
  return fd >= 0;
}

// The real file access with the drive's free space capped at `cap` bytes minus what the test
// files take, faults of its system calls, and faults in the first file made.
struct WithFaultyCalls {
  FaultyCalls calls;  // made before the file access that holds it
};

class TestAccess : public WithFaultyCalls, public PosixFileAccess {
 public:
  TestAccess() : PosixFileAccess(calls) {}
  std::uint64_t cap = 2 << 20;  // bytes the drive has free before the test
  Fault fault = Fault::kNone;
  std::uint64_t fault_at = 0;
  std::size_t fault_block = 4096;  // the worker's block size, for faults in every block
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
  std::unique_ptr<TestFile> CreateTempFile(TempFolder& f, const std::string& prefix,
                                           DWORD* error) override {
    peak_used = std::max(peak_used, Used());
    auto file = PosixFileAccess::CreateTempFile(f, prefix, error);
    ++files_made;
    if (file && files_made == 1 && fault != Fault::kNone)
      return std::make_unique<FaultyFile>(std::move(file), fault, fault_at, fault_block);
    return file;
  }
  int files_made = 0;
};

struct Finding {
  bool error;
  SHORT severity;
  DWORD code, sub_code;
  std::string text;
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now();
};

struct RecordLog {
  std::vector<SHORT> states;
  std::vector<LONG> progress;
  std::vector<Finding> findings;
  LONG max_rounds = -1;
  bool finished = false;
  std::uint64_t affinity = 0;  // of the thread that began the record
};

// Records of workers that may run at once; the log is read once they have ended.
class FakeRecord : public IDiskTestRecord {
 public:
  explicit FakeRecord(RecordLog& log) : log_(log) {}
  void Init(LONG, LONG, LONG max_rounds) override {
    std::lock_guard<std::mutex> lock(Mutex());
    log_.max_rounds = max_rounds;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
      for (int cpu = 0; cpu < 64; ++cpu)
        log_.affinity |= CPU_ISSET(cpu, &set) ? 1ull << cpu : 0;
    }
  }
  void SetState(SHORT state) override {
    std::lock_guard<std::mutex> lock(Mutex());
    log_.states.push_back(state);
  }
  void SetRound(LONG, LONG, const std::string&) override {}
  void SetProgress(LONG progress) override {
    std::lock_guard<std::mutex> lock(Mutex());
    log_.progress.push_back(progress);
  }
  void ReportErrorEx(SHORT severity, DWORD code, DWORD sub, const std::string& text) override {
    std::lock_guard<std::mutex> lock(Mutex());
    log_.findings.push_back({true, severity, code, sub, text});
  }
  void ReportWarning(DWORD code, const std::string& text) override {
    std::lock_guard<std::mutex> lock(Mutex());
    log_.findings.push_back({false, 1, code, 0, text});
  }
  void Finish() override {
    std::lock_guard<std::mutex> lock(Mutex());
    log_.finished = true;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  RecordLog& log_;
};

}  // namespace platvo::testing
