// One side-by-side run on the same memory size and thread count: memcpy, memtester (one copy per
// thread, one full loop) and one pass of Dravik's workers in "-FULL" mode over locked pages,
// each as bytes verified per second (bench_support.h says what counts). The last line is the
// ratio of Dravik's rate to memtester's.
//
//   bench_memory_compare [size in MB, default 1024] [threads, default: the processors we have]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "dravik/CMemTestEngine.h"
#include "dravik/CMemTestThread.h"
#include "platform/affinity.h"
#include "platform/memory.h"
#include "platform/process.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Comparisons of a copy's whole buffer in one loop of memtester 4.6 on 64-bit words, as its own
// progress output counts them: stuck address 16, random value 1, the six compare tests 1 each,
// sequential increment 1, solid bits 64, block sequential 256, checkerboard 64, bit spread 128,
// bit flip 512, walking ones 128, walking zeroes 128, 8-bit and 16-bit writes 2 each.
constexpr double kMemtesterComparisons = 16 + 1 + 6 + 1 + 64 + 256 + 64 + 128 + 512 + 128 + 128 + 4;

// Bytes copied per second by `threads` threads, each copying half of its slice to the other
// half, on memory populated and copied once before the clock starts.
double MemcpyRate(std::size_t bytes, int threads) {
  std::vector<unsigned char> buffer(bytes, 1);
  const std::size_t slice = bytes / static_cast<std::size_t>(threads);
  constexpr int kRounds = 8;
  std::latch ready(threads);
  std::latch go(1);
  std::vector<std::thread> copiers;
  for (int t = 0; t < threads; ++t) {
    copiers.emplace_back([&, t] {
      unsigned char* base = buffer.data() + static_cast<std::size_t>(t) * slice;
      std::memcpy(base + slice / 2, base, slice / 2);
      ready.count_down();
      go.wait();
      for (int r = 0; r < kRounds; ++r)
        std::memcpy(base + slice / 2, base, slice / 2);
    });
  }
  ready.wait();
  Clock::time_point start = Clock::now();
  go.count_down();
  for (std::thread& copier : copiers)
    copier.join();
  const double elapsed = Seconds(Clock::now() - start);
  return static_cast<double>(threads) * kRounds * static_cast<double>(slice / 2) / elapsed;
}

// Runs `copies` memtester processes at once; the seconds until the last ended, or a negative
// value when one failed or they did not end within the bound.
double RunMemtester(unsigned long megabytes, int copies) {
  const std::string size = std::to_string(megabytes) + "M";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<pid_t> children;
  Clock::time_point start = Clock::now();
  bool failed = false;
  for (int i = 0; i < copies; ++i) {
    char* argv[] = {const_cast<char*>("memtester"), const_cast<char*>(size.c_str()),
                    const_cast<char*>("1"), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "memtester", &actions, nullptr, argv, environ) != 0) {
      failed = true;
      break;
    }
    children.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  // A loop over 1 GB takes minutes; an hour means something is wrong.
  const Clock::time_point deadline = start + std::chrono::hours(1);
  Clock::time_point last_end = start;
  while (!children.empty()) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, WNOHANG);
    if (ended > 0) {
      last_end = Clock::now();
      failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
      children.erase(std::remove(children.begin(), children.end(), ended), children.end());
      continue;
    }
    if (Clock::now() > deadline) {
      for (pid_t pid : children) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return failed ? -1 : Seconds(last_end - start);
}

// One pass of `threads` workers, each over its own slice of `bytes` of locked pages, as the
// starter runs it; the seconds it took, or a negative value on a failure. *firstEnd: when the
// first worker ended, the others still running until the pass ends.
double RunDravikPass(ULONGLONG bytes, int threads, ULONGLONG* sliceBytes, double* firstEnd) {
  dravik::bench::QuietProgram program;
  const ULONG_PTR page = platform::memory::PageSize();
  dravik::CPhysicalPageList pages;
  if (!pages.Reserve(static_cast<ULONG_PTR>(bytes / page)) || !pages.Allocate() ||
      pages.Count() != bytes / page) {
    std::fprintf(stderr, "cannot lock %llu bytes\n", static_cast<unsigned long long>(bytes));
    return -1;
  }
  const ULONG_PTR per_worker = pages.Count() / static_cast<ULONG_PTR>(threads);
  *sliceBytes = ULONGLONG{per_worker} * page;
  const std::vector<DWORD> masks = dravik::CMemTestEngine::ProcessorMasksFor(
      static_cast<DWORD>(platform::ProcessAffinity()), threads);
  dravik::SubtestFlags all{};
  for (int s = 0; s < dravik::kSubtestCount; ++s)
    all[s] = true;
  std::vector<std::unique_ptr<dravik::CMemTestThread>> workers;
  for (int i = 0; i < threads; ++i) {
    auto worker = std::make_unique<dravik::CMemTestThread>(program.context(), 1024, 1);
    worker->Setup(i, masks[static_cast<std::size_t>(i)], true, threads, 0, 0);
    worker->SetSubtests(all);
    worker->SetPageList(pages.Frames() + static_cast<ULONG_PTR>(i) * per_worker, per_worker);
    workers.push_back(std::move(worker));
  }
  std::vector<int> results(static_cast<std::size_t>(threads), 0);
  std::vector<double> ends(static_cast<std::size_t>(threads), 0);
  Clock::time_point start = Clock::now();
  std::vector<std::thread> runs;
  for (int i = 0; i < threads; ++i)
    runs.emplace_back([&, i] {
      results[static_cast<std::size_t>(i)] = workers[i]->Run();
      ends[static_cast<std::size_t>(i)] = Seconds(Clock::now() - start);
    });
  for (std::thread& run : runs)
    run.join();
  const double elapsed = Seconds(Clock::now() - start);
  *firstEnd = *std::min_element(ends.begin(), ends.end());
  for (const auto& worker : workers) {
    if (worker->FailedPasses() != 0)
      return -1;
  }
  if (program.errors() != 0 ||
      std::any_of(results.begin(), results.end(), [](int r) { return r != 0; }))
    return -1;
  return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int threads = 0;
  for (DWORD_PTR mask = platform::ProcessAffinity() & 0xFFFFFFFF; mask != 0; mask &= mask - 1)
    ++threads;
  if (argc > 2)
    threads = std::atoi(argv[2]);
  if (megabytes == 0 || threads <= 0 || megabytes / static_cast<unsigned long>(threads) == 0) {
    std::fprintf(stderr, "usage: %s [size in MB] [threads]\n", argv[0]);
    return 2;
  }
  const unsigned long per_thread = megabytes / static_cast<unsigned long>(threads);
  const ULONGLONG bytes = ULONGLONG{per_thread} * static_cast<ULONGLONG>(threads) << 20;

  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("wendrel-bench-compare-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("WENDREL_MACHINE", root.c_str(), 1);

  std::printf("size: %llu MB, %d threads\n", static_cast<unsigned long long>(bytes >> 20), threads);
  std::fflush(stdout);
  const double memcpy_rate = MemcpyRate(bytes, threads);
  std::printf("memcpy: %.2f GB/s copied\n", memcpy_rate / 1e9);
  std::fflush(stdout);

  const double memtester_seconds = RunMemtester(per_thread, threads);
  if (memtester_seconds < 0) {
    std::fprintf(stderr, "memtester failed or did not end (is it installed? may it lock?)\n");
    return 1;
  }
  const double memtester_rate =
      kMemtesterComparisons * static_cast<double>(bytes) / memtester_seconds;
  std::printf(
      "memtester: %d copies of %lu MB, one loop in %.1f s: %.2f GB/s verified (%.2fx "
      "memcpy)\n",
      threads, per_thread, memtester_seconds, memtester_rate / 1e9, memtester_rate / memcpy_rate);
  std::fflush(stdout);

  ULONGLONG slice = 0;
  double first_end = 0;
  const double dravik_seconds = RunDravikPass(bytes, threads, &slice, &first_end);
  std::filesystem::remove_all(root);
  if (dravik_seconds < 0) {
    std::fprintf(stderr, "the Dravik pass failed\n");
    return 1;
  }
  const double dravik_rate =
      static_cast<double>(threads) * dravik::bench::PassVerifiedBytes(slice) / dravik_seconds;
  std::printf(
      "dravik -FULL: %d workers of %llu MB, one pass in %.1f s: %.2f GB/s verified "
      "(%.2fx memcpy)\n",
      threads, static_cast<unsigned long long>(slice >> 20), dravik_seconds, dravik_rate / 1e9,
      dravik_rate / memcpy_rate);
  std::printf("dravik: the first worker ended after %.1f s, the last after %.1f s\n", first_end,
              dravik_seconds);
  std::printf("dravik/memtester verified-bytes ratio: %.2f\n", dravik_rate / memtester_rate);
  return 0;
}
