// MB/s of the hard disk test's sequential subtest (write through, read back from the drive,
// compare) against dd and fio on the same file system with the same number of bytes: a direct
// write (`dd if=/dev/zero of=FILE bs=1M oflag=direct`) and a direct read (`iflag=direct`), and
// fio doing what the subtest does: files of the subtest's size, written directly with the
// subtest's own I/O sizes (as it moved them in this run), each write read back and compared
// (`--verify=pattern --verify_backlog=1`), one flush at the end and the files removed. The test
// handles every byte twice as dd does in its two runs, so its rate is set against dd's time for
// both; the goal is at least 80 % of dd at the default block (32256 bytes) and at 1 MiB, which the
// last line says. dd, the subtest and fio take turns in every round, and each figure is the
// median of three rounds; the subtest's line also gives the shares of its time it spent at its
// end waiting for the drive's flush and removing its files, which dd does not do, its rate
// without them, and its rate against dd's with the same flush and removal done to dd's file.
// fio is not installed by scripts/setup: `apt-get install fio`.
//
//   bench_disk [folder [megabytes [block bytes]]]   (default: /var/tmp, 256, both blocks)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platvo/CHDTestThread.h"
#include "platvo/TestFileAccess.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The subtest's tail, which dd does not have: from its last transfer to its first removal it
// waits for the drive's flush, then it removes its files.
struct Tail {
  std::mutex mutex;
  Clock::time_point last_transfer, first_removal, last_removal;
  bool removed = false;
  // How many writes of each size the subtest made.
  std::map<std::size_t, std::uint64_t> write_sizes;
  void Transferred() {
    std::lock_guard<std::mutex> lock(mutex);
    last_transfer = Clock::now();
  }
  void Wrote(std::size_t size) {
    std::lock_guard<std::mutex> lock(mutex);
    ++write_sizes[size];
  }
};

// A test file whose transfers are noted.
class NotedTransfers : public platvo::TestFile {
 public:
  NotedTransfers(std::unique_ptr<platvo::TestFile> real, Tail& tail)
      : real_(std::move(real)), tail_(tail) {}
  const fs::path& Path() const override { return real_->Path(); }
  DWORD Reserve(std::uint64_t size) override { return real_->Reserve(size); }
  DWORD Write(std::uint64_t offset, const BYTE* data, std::size_t size,
              std::size_t* written) override {
    DWORD result = real_->Write(offset, data, size, written);
    tail_.Transferred();
    tail_.Wrote(size);
    return result;
  }
  DWORD Read(std::uint64_t offset, BYTE* data, std::size_t size, std::size_t* read) override {
    DWORD result = real_->Read(offset, data, size, read);
    tail_.Transferred();
    return result;
  }
  void Evict() override { real_->Evict(); }
  DWORD Flush() override { return real_->Flush(); }

 private:
  std::unique_ptr<platvo::TestFile> real_;
  Tail& tail_;
};

// The real file system with the free space the worker sees capped at `bytes` less what its
// files take, so that it writes just the bytes asked for; its tail is timed.
class CappedSpace : public platvo::PosixFileAccess {
 public:
  CappedSpace(std::uint64_t bytes, fs::path folder) : bytes_(bytes), folder_(std::move(folder)) {}
  std::optional<platform::volumes::Space> FreeSpace(const fs::path&) override {
    std::uint64_t used = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(folder_, ec))
      used += e.is_regular_file(ec) ? e.file_size(ec) : 0;
    std::uint64_t free = bytes_ > used ? bytes_ - used : 0;
    return platform::volumes::Space{bytes_, free, free};
  }
  std::unique_ptr<platvo::TestFile> CreateTempFile(platvo::TempFolder& folder,
                                                   const std::string& prefix,
                                                   DWORD* error) override {
    auto file = PosixFileAccess::CreateTempFile(folder, prefix, error);
    if (!file)
      return file;
    ++files_made;
    return std::make_unique<NotedTransfers>(std::move(file), tail);
  }
  void Remove(platvo::TempFolder& folder, const fs::path& file) override {
    Clock::time_point start = Clock::now();
    PosixFileAccess::Remove(folder, file);
    std::lock_guard<std::mutex> lock(tail.mutex);
    if (!tail.removed || start < tail.first_removal)
      tail.first_removal = start;
    tail.last_removal = std::max(tail.last_removal, Clock::now());
    tail.removed = true;
  }
  int files_made = 0;
  Tail tail;

 private:
  std::uint64_t bytes_;
  fs::path folder_;
};

class NoEvents : public platvo::IWorkerEvents {
 public:
  void Post(UINT, DWORD, LONG_PTR) override {}
};
class NoHandler : public platvo::IRunCommands {
 public:
  bool IsPaused() override { return false; }
  bool IsStopped() override { return false; }
  void WaitWhilePaused() override {}
};
class NoRecord : public platvo::IDiskTestRecord {
 public:
  void Init(LONG, LONG, LONG) override {}
  void SetState(SHORT) override {}
  void SetRound(LONG, LONG, const std::string&) override {}
  void SetProgress(LONG) override {}
  void ReportErrorEx(SHORT, DWORD, DWORD, const std::string& text) override {
    std::fprintf(stderr, "error: %s\n", text.c_str());
  }
  void ReportWarning(DWORD, const std::string& text) override {
    std::fprintf(stderr, "warning: %s\n", text.c_str());
  }
  void Finish() override {}
};

constexpr int kRounds = 3;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Runs a program to its end; its run time in seconds, negative when it failed.
double Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Clock::time_point start = Clock::now();
  pid_t pid = 0;
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0)
    return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  double took = Seconds(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? took : -1;
}

// Empties the drive's write cache, untimed, before each timed run: the subtest flushes, dd and
// fio do not, and a flush also pays for what the run before left in the cache.
void Settle(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::syncfs(fd);
    ::close(fd);
  }
}

struct SubtestFigures {
  double rate = -1;  // MB/s of what it wrote and read back; negative when it did not pass
  // Of its time: waiting for the flush after its last transfer, and removing its files.
  double flush_share = 0, remove_share = 0;
  // What fio is given to do the same: the files, their size and the writes by size.
  int files = 0;
  std::uint64_t file_size = 0;
  std::map<std::size_t, std::uint64_t> write_sizes;
};

// The sequential subtest over `bytes` in files of about 32 MB of `block`.
SubtestFigures SubtestRate(const fs::path& folder, std::uint64_t bytes, DWORD block) {
  const DWORD blocks = std::max<DWORD>(2, static_cast<DWORD>((32u << 20) / block) & ~1u);
  CappedSpace files(bytes + static_cast<std::uint64_t>(block) * blocks, folder);
  NoEvents events;
  NoHandler handler;
  platvo::CHDTestThread worker(
      0, 0x600, [](DWORD) { return std::make_unique<NoRecord>(); }, events, handler, files);
  platvo::DriveInfo drive;
  drive.path = folder.string();
  drive.letter = 'C';
  drive.free_bytes = bytes;
  worker.SetDriveInfo(drive);
  worker.SetSubtests(false, true);
  platvo::TestParameters params;
  params.block_size = block;
  params.blocks_per_file = blocks;
  params.reserve_bytes = 0;
  params.reserve_percent = 0;
  worker.SetTestParameters(params);
  Settle(folder);
  Clock::time_point start = Clock::now();
  DWORD result = worker.Run();
  double took = Seconds(Clock::now() - start);
  // What the subtest wrote and read back: whole files.
  const double tested_mb = static_cast<double>(files.files_made) * worker.FileSize() / (1 << 20);
  SubtestFigures figures;
  figures.rate = result == platvo::DISK_OK ? tested_mb / took : -1;
  if (files.tail.removed) {
    figures.flush_share = Seconds(files.tail.first_removal - files.tail.last_transfer) / took;
    figures.remove_share = Seconds(files.tail.last_removal - files.tail.first_removal) / took;
  }
  figures.files = files.files_made;
  figures.file_size = worker.FileSize();
  figures.write_sizes = files.tail.write_sizes;
  return figures;
}

// fio's block sizes for the writes of `sizes`: one size as it is, several as fio's split of
// sizes by their share of the writes (whole percents, the remainder to the most frequent).
std::string FioBlockSizes(const std::map<std::size_t, std::uint64_t>& sizes) {
  if (sizes.size() == 1)
    return "--bs=" + std::to_string(sizes.begin()->first);
  std::uint64_t total = 0;
  auto most = sizes.begin();
  for (auto it = sizes.begin(); it != sizes.end(); ++it) {
    total += it->second;
    if (it->second > most->second)
      most = it;
  }
  std::map<std::size_t, std::uint64_t> percent;
  std::uint64_t given = 0;
  for (const auto& [size, count] : sizes) {
    percent[size] = count * 100 / total;
    given += percent[size];
  }
  percent[most->first] += 100 - given;
  std::string split = "--bssplit=";
  for (const auto& [size, share] : percent) {
    if (share == 0)
      continue;
    if (split.back() != '=')
      split += ':';
    split += std::to_string(size) + "/" + std::to_string(share);
  }
  return split;
}

// The sizes as a text: "2064384 bytes x16, 516096 bytes x1 a file".
std::string SizesText(const SubtestFigures& figures) {
  std::string text;
  for (const auto& [size, count] : figures.write_sizes) {
    if (!text.empty())
      text += ", ";
    text += std::to_string(size) + " bytes x" +
            std::to_string(figures.files > 0 ? count / static_cast<std::uint64_t>(figures.files)
                                             : count);
  }
  return text + " a file";
}

// fio doing the subtest's work over the same files: MB/s by its run time, as the subtest's rate
// is, negative when fio is missing or failed. The pattern is the subtest's (0xF6, 0x09).
double FioRate(const fs::path& folder, const SubtestFigures& subtest) {
  if (subtest.files <= 0 || subtest.file_size == 0 || subtest.write_sizes.empty())
    return -1;
  const fs::path dir = folder / "fio";
  std::error_code ec;
  fs::create_directory(dir, ec);
  Settle(folder);
  const double took =
      Run({"fio", "--name=bench", "--directory=" + dir.string(),
           "--nrfiles=" + std::to_string(subtest.files),
           "--filesize=" + std::to_string(subtest.file_size),
           "--size=" + std::to_string(subtest.file_size * static_cast<std::uint64_t>(subtest.files)),
           "--file_service_type=sequential", "--rw=write", FioBlockSizes(subtest.write_sizes),
           "--direct=1", "--ioengine=psync", "--verify=pattern", "--verify_pattern=0xF609",
           "--verify_backlog=1", "--end_fsync=1", "--unlink=1",
           "--output=" + (folder / "fio.out").string()});
  fs::remove_all(dir, ec);
  fs::remove(folder / "fio.out", ec);
  const double mb = static_cast<double>(subtest.file_size) * subtest.files / (1 << 20);
  return took > 0 ? mb / took : -1;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? argv[1] : "/var/tmp";
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  std::vector<DWORD> blocks = {32256, 1u << 20};
  if (argc > 3)
    blocks = {static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10))};
  if (megabytes == 0 || megabytes > (1u << 20) || blocks[0] < 512 || blocks[0] % 2 != 0) {
    std::fprintf(stderr, "bench_disk [folder [megabytes (1 to 1048576) [even block bytes]]]\n");
    return 2;
  }
  std::string pattern = (base / "bench_disk.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  const std::uint64_t bytes = megabytes << 20;

  // dd, the subtest and fio take turns, and each figure is the median of its rounds, so that a
  // machine whose load changes as the bench runs weighs on all of them alike.
  const std::string file = (folder / "dd.bin").string();
  std::vector<double> dd_writes, dd_reads, dd_flushes, dd_removals;
  std::vector<std::vector<SubtestFigures>> tests(blocks.size());
  std::vector<std::vector<double>> fios(blocks.size());
  for (int round = 0; round < kRounds; ++round) {
    Settle(folder);
    dd_writes.push_back(Run({"dd", "if=/dev/zero", "of=" + file, "bs=1M",
                             "count=" + std::to_string(megabytes), "oflag=direct"}));
    dd_reads.push_back(Run({"dd", "if=" + file, "of=/dev/null", "bs=1M", "iflag=direct"}));
    // What the subtest does after its transfers and dd does not, done to dd's file.
    Clock::time_point start = Clock::now();
    Settle(folder);
    dd_flushes.push_back(Seconds(Clock::now() - start));
    start = Clock::now();
    fs::remove(file);
    dd_removals.push_back(Seconds(Clock::now() - start));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      tests[b].push_back(SubtestRate(folder, bytes, blocks[b]));
      fios[b].push_back(FioRate(folder, tests[b].back()));
    }
  }
  const double mb = static_cast<double>(megabytes);
  const double dd_write = Median(dd_writes), dd_read = Median(dd_reads);
  const bool dd_ok = *std::min_element(dd_writes.begin(), dd_writes.end()) > 0 &&
                     *std::min_element(dd_reads.begin(), dd_reads.end()) > 0;
  const double dd = dd_ok ? mb / (dd_write + dd_read) : -1;
  const double dd_flush = Median(dd_flushes), dd_removal = Median(dd_removals);
  const double dd_whole = dd_ok ? mb / (dd_write + dd_read + dd_flush + dd_removal) : -1;

  std::printf("folder %s, %llu MB, medians of %d rounds\n", base.c_str(),
              static_cast<unsigned long long>(megabytes), kRounds);
  if (dd_ok) {
    std::printf("dd write (oflag=direct)        %8.1f MB/s\n", mb / dd_write);
    std::printf("dd read  (iflag=direct)        %8.1f MB/s\n", mb / dd_read);
    std::printf(
        "dd write then read             %8.1f MB/s (the drive's flush after: %.2f s, removing "
        "its file: %.2f s, not counted)\n",
        dd, dd_flush, dd_removal);
    std::printf("dd with that flush and removal %8.1f MB/s\n", dd_whole);
  } else {
    std::printf("dd failed (direct I/O may not be supported here)\n");
  }
  bool passed = true;
  std::string goal = "goal 80 % of dd:";
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const DWORD block = blocks[b];
    std::vector<SubtestFigures>& rounds = tests[b];
    std::sort(rounds.begin(), rounds.end(),
              [](const SubtestFigures& x, const SubtestFigures& y) { return x.rate < y.rate; });
    const SubtestFigures& figures = rounds[rounds.size() / 2];
    const double test = rounds.front().rate > 0 ? figures.rate : -1;
    const double fio = *std::min_element(fios[b].begin(), fios[b].end()) > 0 ? Median(fios[b]) : -1;
    passed = passed && test > 0;
    std::printf(
        "block %7u: sequential subtest %8.1f MB/s (%2.0f %% its flush, %2.0f %% removing "
        "its files)",
        block, test, 100 * figures.flush_share, 100 * figures.remove_share);
    if (fio > 0)
      std::printf(", fio with its I/O sizes (%s), each write read back, %8.1f MB/s (the subtest "
                  "%3.0f %% of it)",
                  SizesText(figures).c_str(), fio, 100.0 * test / fio);
    else
      std::printf(", fio not run or failed (apt-get install fio)");
    if (dd_ok) {
      // Its transfers and compares alone: its time less its end.
      const double transfers = test / std::max(1 - figures.flush_share - figures.remove_share, 0.01);
      std::printf(
          ", of dd %3.0f %%; its transfers alone %.1f MB/s (%3.0f %% of dd), with its end %3.0f %% "
          "of dd with its flush and removal",
          100.0 * test / dd, transfers, 100.0 * transfers / dd, 100.0 * test / dd_whole);
    }
    std::printf("\n");
    char part[96];
    std::snprintf(part, sizeof part, " %u bytes %.0f %% (%s)", block, dd_ok ? 100.0 * test / dd : 0,
                  dd_ok && test >= 0.8 * dd ? "met" : "not met");
    goal += part;
  }
  fs::remove_all(folder);
  std::printf("%s\n", goal.c_str());
  return passed ? 0 : 1;
}
