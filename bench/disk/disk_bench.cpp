// MB/s of the hard disk test's sequential subtest (write through, read back from the drive,
// compare) against dd on the same file system with the same number of bytes: a direct write
// (`dd if=/dev/zero of=FILE bs=1M oflag=direct`) and a direct read (`iflag=direct`). The test
// handles every byte twice as dd does in its two runs, so its rate is set against dd's time for
// both; the goal is at least 80 %.
//
//   bench_disk [folder [megabytes [block bytes]]]   (default: /var/tmp, 256, 32256)
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platvo/CHDTestThread.h"
#include "platvo/TestFileAccess.h"

extern char** environ;

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The real file system with the free space the worker sees capped at `bytes` less what its
// files take, so that it writes just the bytes asked for.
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
  std::unique_ptr<platvo::TestFile> CreateTempFile(const fs::path& folder,
                                                   const std::string& prefix,
                                                   DWORD* error) override {
    auto file = PosixFileAccess::CreateTempFile(folder, prefix, error);
    files_made += file ? 1 : 0;
    return file;
  }
  int files_made = 0;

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

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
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

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? argv[1] : "/var/tmp";
  const std::uint64_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  const DWORD block = argc > 3 ? static_cast<DWORD>(std::strtoul(argv[3], nullptr, 10)) : 32256;
  std::string pattern = (base / "bench_disk.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path folder = pattern;
  const std::uint64_t bytes = megabytes << 20;

  const std::string file = (folder / "dd.bin").string();
  double dd_write = Run({"dd", "if=/dev/zero", "of=" + file, "bs=1M",
                         "count=" + std::to_string(megabytes), "oflag=direct"});
  double dd_read = Run({"dd", "if=" + file, "of=/dev/null", "bs=1M", "iflag=direct"});
  fs::remove(file);

  // Files of about 32 MB of the block size given, the whole size in one pass.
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
  Clock::time_point start = Clock::now();
  DWORD result = worker.Run();
  double test = Seconds(Clock::now() - start);
  fs::remove_all(folder);

  const double mb = static_cast<double>(megabytes);
  // What the subtest wrote and read back: whole files.
  const double tested_mb = static_cast<double>(files.files_made) * worker.FileSize() / (1 << 20);
  std::printf("folder %s, %llu MB, test block %u bytes, %u blocks per file\n", base.c_str(),
              static_cast<unsigned long long>(megabytes), block, blocks);
  if (dd_write <= 0 || dd_read <= 0) {
    std::printf("dd failed (direct I/O may not be supported here)\n");
  } else {
    std::printf("dd write (oflag=direct)        %8.1f MB/s\n", mb / dd_write);
    std::printf("dd read  (iflag=direct)        %8.1f MB/s\n", mb / dd_read);
    std::printf("dd write then read             %8.1f MB/s\n", mb / (dd_write + dd_read));
  }
  std::printf("sequential subtest (0x%X)      %8.1f MB/s  (%.0f MB)\n", result, tested_mb / test,
              tested_mb);
  if (dd_write > 0 && dd_read > 0)
    std::printf("subtest / dd                   %8.0f %%  (goal: 80 %%)\n",
                100.0 * (tested_mb / test) / (mb / (dd_write + dd_read)));
  return result == platvo::DISK_OK ? 0 : 1;
}
