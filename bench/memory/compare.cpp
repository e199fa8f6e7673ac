// Side-by-side rounds on the same memory size and thread count: memcpy, memtester (one copy per
// thread, one full loop) and one pass of Dravik's workers in "-FULL" mode over locked pages,
// each as bytes verified per second (bench_support.h says what counts), one after the other in
// every round so that a change in the machine's load meets all three. Each round prints its
// figures and, for Dravik, what each worker did: when it ended, the processor time it had and
// how long it waited for its processor while runnable. The last lines are the medians of the
// rounds and Dravik's ratios to memtester and to memcpy.
//
//   bench_memory_compare [size in MB, default 1024] [threads, default: the processors we have]
//                        [rounds, default 3]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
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

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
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

// What one worker's thread did in the pass.
struct WorkerFigures {
  int processor = -1;
  double end = 0;         // seconds from the pass's start
  double cpu = 0;         // processor time of the thread
  double waited = 0;      // time runnable but not running (schedstat)
  long preempted = 0;     // involuntary context switches
};

// The calling thread's time waiting on a run queue, in seconds; 0 when schedstat is missing.
double RunQueueWait() {
  std::ifstream in("/proc/thread-self/schedstat");
  unsigned long long run = 0;
  unsigned long long wait = 0;
  if (!(in >> run >> wait))
    return 0;
  return static_cast<double>(wait) / 1e9;
}

double ThreadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One pass of `threads` workers, each over its own slice of `bytes` of locked pages, as the
// starter runs it; the seconds it took, or a negative value on a failure.
double RunDravikPass(ULONGLONG bytes, int threads, ULONGLONG* sliceBytes,
                     std::vector<WorkerFigures>* figures) {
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
  figures->assign(static_cast<std::size_t>(threads), {});
  Clock::time_point start = Clock::now();
  std::vector<std::thread> runs;
  for (int i = 0; i < threads; ++i)
    runs.emplace_back([&, i] {
      WorkerFigures& f = (*figures)[static_cast<std::size_t>(i)];
      const double cpu = ThreadCpu();
      const double waited = RunQueueWait();
      rusage before{};
      ::getrusage(RUSAGE_THREAD, &before);
      results[static_cast<std::size_t>(i)] = workers[i]->Run();
      f.end = Seconds(Clock::now() - start);
      f.cpu = ThreadCpu() - cpu;
      f.waited = RunQueueWait() - waited;
      rusage after{};
      ::getrusage(RUSAGE_THREAD, &after);
      f.preempted = after.ru_nivcsw - before.ru_nivcsw;
      f.processor = __builtin_ctz(masks[static_cast<std::size_t>(i)]);
    });
  for (std::thread& run : runs)
    run.join();
  const double elapsed = Seconds(Clock::now() - start);
  for (const auto& worker : workers) {
    if (worker->FailedPasses() != 0)
      return -1;
  }
  if (program.errors() != 0 ||
      std::any_of(results.begin(), results.end(), [](int r) { return r != 0; }))
    return -1;
  return elapsed;
}

double LoadAverage() {
  double load[1] = {0};
  return ::getloadavg(load, 1) == 1 ? load[0] : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned long megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int threads = 0;
  for (DWORD_PTR mask = platform::ProcessAffinity() & 0xFFFFFFFF; mask != 0; mask &= mask - 1)
    ++threads;
  if (argc > 2)
    threads = std::atoi(argv[2]);
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
  if (megabytes == 0 || threads <= 0 || threads > dravik::kWorkerSlots || rounds <= 0 ||
      rounds > 100 || megabytes / static_cast<unsigned long>(threads) == 0) {
    std::fprintf(stderr, "usage: %s [size in MB] [threads, 1 to %d] [rounds, 1 to 100]\n", argv[0],
                 dravik::kWorkerSlots);
    return 2;
  }
  const unsigned long per_thread = megabytes / static_cast<unsigned long>(threads);
  const ULONGLONG bytes = ULONGLONG{per_thread} * static_cast<ULONGLONG>(threads) << 20;

  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("wendrel-bench-compare-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("WENDREL_MACHINE", root.c_str(), 1);

  std::printf("size: %llu MB, %d threads, %d rounds\n",
              static_cast<unsigned long long>(bytes >> 20), threads, rounds);
  std::vector<double> memcpy_rates;
  std::vector<double> memtester_rates;
  std::vector<double> dravik_rates;
  std::vector<double> spreads;
  for (int round = 1; round <= rounds; ++round) {
    std::printf("round %d (load average %.1f)\n", round, LoadAverage());
    std::fflush(stdout);
    const double memcpy_rate = MemcpyRate(bytes, threads);
    std::printf("  memcpy: %.2f GB/s copied\n", memcpy_rate / 1e9);
    std::fflush(stdout);

    const double memtester_seconds = RunMemtester(per_thread, threads);
    if (memtester_seconds < 0) {
      std::fprintf(stderr, "memtester failed or did not end (is it installed? may it lock?)\n");
      std::filesystem::remove_all(root);
      return 1;
    }
    const double memtester_rate =
        kMemtesterComparisons * static_cast<double>(bytes) / memtester_seconds;
    std::printf("  memtester: %d copies of %lu MB, one loop in %.1f s: %.2f GB/s verified\n",
                threads, per_thread, memtester_seconds, memtester_rate / 1e9);
    std::fflush(stdout);

    ULONGLONG slice = 0;
    std::vector<WorkerFigures> figures;
    const double dravik_seconds = RunDravikPass(bytes, threads, &slice, &figures);
    if (dravik_seconds < 0) {
      std::fprintf(stderr, "the Dravik pass failed\n");
      std::filesystem::remove_all(root);
      return 1;
    }
    const double dravik_rate =
        static_cast<double>(threads) * dravik::bench::PassVerifiedBytes(slice) / dravik_seconds;
    double first_end = dravik_seconds;
    for (const WorkerFigures& f : figures)
      first_end = std::min(first_end, f.end);
    std::printf(
        "  dravik -FULL: %d workers of %llu MB, one pass in %.1f s: %.2f GB/s verified; the first "
        "worker ended after %.1f s (%.0f %% of the last)\n",
        threads, static_cast<unsigned long long>(slice >> 20), dravik_seconds, dravik_rate / 1e9,
        first_end, 100 * first_end / dravik_seconds);
    std::printf("    worker cpu  ended  cpu time  waited  preempted\n");
    for (std::size_t i = 0; i < figures.size(); ++i) {
      const WorkerFigures& f = figures[i];
      std::printf("    %6zu %3d %6.1f %9.1f %7.1f %10ld\n", i, f.processor, f.end, f.cpu, f.waited,
                  f.preempted);
    }
    std::fflush(stdout);
    memcpy_rates.push_back(memcpy_rate);
    memtester_rates.push_back(memtester_rate);
    dravik_rates.push_back(dravik_rate);
    spreads.push_back(dravik_seconds / first_end - 1);
  }
  std::filesystem::remove_all(root);

  std::vector<double> to_memtester;
  std::vector<double> to_memcpy;
  for (int r = 0; r < rounds; ++r) {
    to_memtester.push_back(dravik_rates[r] / memtester_rates[r]);
    to_memcpy.push_back(dravik_rates[r] / memcpy_rates[r]);
  }
  std::printf("medians of %d rounds: memcpy %.2f GB/s, memtester %.2f GB/s, dravik %.2f GB/s\n",
              rounds, Median(memcpy_rates) / 1e9, Median(memtester_rates) / 1e9,
              Median(dravik_rates) / 1e9);
  std::printf("dravik/memtester verified-bytes ratio: %.2f (rounds:", Median(to_memtester));
  for (double r : to_memtester)
    std::printf(" %.2f", r);
  std::printf(")\ndravik/memcpy ratio: %.2f (rounds:", Median(to_memcpy));
  for (double r : to_memcpy)
    std::printf(" %.2f", r);
  std::printf(")\nlast worker after the first: %.0f %% longer (median)\n", 100 * Median(spreads));
  return 0;
}
