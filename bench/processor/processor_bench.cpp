// How many self-checks the processor stress test runs, three ways:
// - BM_CheckPass: the bare pass (29 checks) back to back on one processor, per wall second;
// - BM_WorkerLoop: the real worker (CRezeZiroThread) on every processor of the process, in one
//   long load phase, per CPU-second of the process, with the share of that time spent in user
//   mode (the load phase is to stress the processor, not the kernel: 95 % or more), beside the
//   bare pass per CPU-second and beside stress-ng --cpu on the same processors (bogo operations
//   per CPU-second and its own user share);
// - BM_BesideStressNg: the bare pass beside stress-ng's floating-point methods on one processor,
//   both per CPU-second (their own processor time), so that the ratio does not move with the
//   machine's load.
// stress-ng runs as a child process for 5 s each; without it those figures are skipped.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "numbrel/CRezeZiroThread.h"
#include "numbrel/FloatChecks.h"
#include "platform/affinity.h"
#include "platform/process.h"

namespace {

int FirstProcessor() {
  const DWORD_PTR mask = platform::ProcessAffinity();
  for (int cpu = 0; cpu < 64; ++cpu) {
    if ((mask >> cpu) & 1)
      return cpu;
  }
  return 0;
}

void BindToFirstProcessor() {
  SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << FirstProcessor());
}

double MeasureChecksPerSecond(benchmark::State& state) {
  numbrel::CheckPass pass;
  std::vector<numbrel::CheckFailure> failures;
  failures.reserve(numbrel::kCheckCount);
  std::int64_t passes = 0;
  for (auto _ : state) {
    failures.clear();
    pass.Run(0, failures);
    benchmark::DoNotOptimize(failures.data());
    ++passes;
  }
  if (!failures.empty())
    state.SkipWithError(failures.front().text.c_str());
  return static_cast<double>(passes) * numbrel::kCheckCount;
}

void BM_CheckPass(benchmark::State& state) {
  BindToFirstProcessor();
  const double checks = MeasureChecksPerSecond(state);
  state.counters["checks_per_second"] = benchmark::Counter(checks, benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(checks));
}
BENCHMARK(BM_CheckPass)->MinTime(2.0);

// The "cpu" line of stress-ng's brief metrics for `arguments`; all zero when it cannot run.
struct StressNgMetrics {
  double bogo_ops = 0;
  double real_seconds = 0;
  double user_seconds = 0;
  double system_seconds = 0;
  double per_real_second = 0;
};

StressNgMetrics RunStressNg(const std::string& arguments) {
  const std::string command = "stress-ng " + arguments + " --timeout 5 --metrics-brief 2>&1";
  StressNgMetrics metrics;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return metrics;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "stress-ng: metrc: [pid] cpu  <bogo ops> <real> <usr> <sys> <bogo ops/s real> ..."
    const std::string text = line;
    std::size_t at = text.find(" cpu ");
    if (at == std::string::npos)
      continue;
    StressNgMetrics read;
    if (std::sscanf(text.c_str() + at + 5, "%lf %lf %lf %lf %lf", &read.bogo_ops,
                    &read.real_seconds, &read.user_seconds, &read.system_seconds,
                    &read.per_real_second) == 5)
      metrics = read;
  }
  ::pclose(pipe);
  return metrics;
}

// stress-ng's bogo ops per CPU-second (its user and system time) of `method` on the first
// processor; 0 when it cannot run.
double StressNgRatePerCpuSecond(const std::string& method) {
  const StressNgMetrics metrics = RunStressNg("--cpu 1 --taskset " +
                                              std::to_string(FirstProcessor()) + " --cpu-method " +
                                              method);
  const double cpu = metrics.user_seconds + metrics.system_seconds;
  return cpu > 0 ? metrics.bogo_ops / cpu : 0;
}

double ThreadCpuSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Both sides by the processor time they used, so that neither moves with the machine's load:
// our checks per CPU-second of this thread, stress-ng's bogo ops per CPU-second of its worker.
void BM_BesideStressNg(benchmark::State& state, const char* method) {
  BindToFirstProcessor();
  const double theirs = StressNgRatePerCpuSecond(method);
  if (theirs <= 0) {
    state.SkipWithError("stress-ng is not installed or gave no metrics");
    return;
  }
  const double cpu_before = ThreadCpuSeconds();
  const double checks = MeasureChecksPerSecond(state);
  const double cpu = ThreadCpuSeconds() - cpu_before;
  const double ours = cpu > 0 ? checks / cpu : 0;
  state.counters["checks_per_cpu_second"] = ours;
  state.counters["stressng_bogo_ops_per_cpu_second"] = theirs;
  state.counters["checks_per_bogo_op"] = ours / theirs;
  std::printf("beside stress-ng --cpu-method %s: %.4g checks per CPU-second, stress-ng %.4g bogo "
              "ops per CPU-second (checks per bogo op %.3g)\n",
              method, ours, theirs, ours / theirs);
}
// ---- The real worker loop on every processor, per CPU-second ----

std::vector<int> ProcessProcessors() {
  std::vector<int> processors;
  const DWORD_PTR mask = platform::ProcessAffinity();
  for (int cpu = 0; cpu < 32; ++cpu) {
    if ((mask >> cpu) & 1)
      processors.push_back(cpu);
  }
  return processors;
}

// Read before any benchmark binds the main thread (the process's affinity is that thread's).
const std::vector<int> kProcessProcessors = ProcessProcessors();

std::string ProcessorList(const std::vector<int>& processors) {
  std::string list;
  for (int cpu : processors) {
    if (!list.empty())
      list += ',';
    list += std::to_string(cpu);
  }
  return list;
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

struct CpuTimes {
  double user = 0;
  double system = 0;
};

CpuTimes ProcessTimes() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuTimes{Seconds(usage.ru_utime), Seconds(usage.ru_stime)};
}

class NullErrorLog final : public numbrel::IWorkerErrorLog {
 public:
  void WriteToolError(DWORD, const std::string&) override {}
  void WriteSystemError(DWORD, DWORD, const std::string&) override {}
};

class NeverPaused final : public numbrel::IRunControl {
 public:
  bool IsPaused() override { return false; }
  bool IsStopped() override { return false; }
};

class NullRecord final : public numbrel::IWorkerRecord {
 public:
  void SetId(DWORD) override {}
  void Init(DWORD, DWORD, DWORD) override {}
  void SetState(DWORD) override {}
  void SetRound(DWORD, DWORD, const std::string&) override {}
  void SetSubTest(DWORD, const std::string&) override {}
  void SetProgress(DWORD) override {}
  void ReportErrorEx(DWORD, DWORD, DWORD, const std::string&) override {}
  void ReportWarning(DWORD, DWORD, const std::string&) override {}
};

// The bare pass per CPU-second of its thread.
double BarePassChecksPerCpuSecond(std::chrono::milliseconds length) {
  numbrel::CheckPass pass;
  std::vector<numbrel::CheckFailure> failures;
  failures.reserve(numbrel::kCheckCount);
  timespec start{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
  const auto end = std::chrono::steady_clock::now() + length;
  std::int64_t passes = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 1000; ++i) {
      failures.clear();
      pass.Run(0, failures);
      benchmark::DoNotOptimize(failures.data());
    }
    passes += 1000;
  }
  timespec stop{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &stop);
  const double cpu = static_cast<double>(stop.tv_sec - start.tv_sec) +
                     static_cast<double>(stop.tv_nsec - start.tv_nsec) / 1e9;
  return cpu > 0 ? static_cast<double>(passes) * numbrel::kCheckCount / cpu : 0;
}

struct StressNgCpu {
  double bogo_ops_per_cpu_second = 0;
  double user_share = 0;
};

// stress-ng --cpu with its default method, one instance per processor of `processors`.
StressNgCpu StressNgCpuRate(const std::vector<int>& processors) {
  const StressNgMetrics metrics = RunStressNg("--cpu " + std::to_string(processors.size()) +
                                              " --taskset " + ProcessorList(processors));
  const double cpu = metrics.user_seconds + metrics.system_seconds;
  StressNgCpu result;
  if (cpu > 0) {
    result.bogo_ops_per_cpu_second = metrics.bogo_ops / cpu;
    result.user_share = metrics.user_seconds / cpu;
  }
  return result;
}

void BM_WorkerLoop(benchmark::State& state) {
  const std::vector<int>& processors = kProcessProcessors;
  NullErrorLog errors;
  NeverPaused control;
  double checks_per_cpu_second = 0;
  double user_share = 0;
  for (auto _ : state) {
    numbrel::QuitEvent quit;
    std::vector<std::unique_ptr<numbrel::CRezeZiroThread>> workers;
    for (std::size_t i = 0; i < processors.size(); ++i) {
      auto worker = std::make_unique<numbrel::CRezeZiroThread>(
          numbrel::WorkerServices{errors, control, quit, 0x500}, std::make_unique<NullRecord>());
      const auto cpu = static_cast<DWORD>(processors[i]);
      worker->Setup(static_cast<DWORD>(i), cpu, DWORD_PTR{1} << cpu, 0, 0, static_cast<DWORD>(i));
      // One load phase for the whole measurement.
      worker->SetPeriods(600000, 1200000);
      workers.push_back(std::move(worker));
    }
    const CpuTimes before = ProcessTimes();
    for (auto& worker : workers)
      worker->Start();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    quit.Set();
    std::uint64_t passes = 0;
    for (auto& worker : workers) {
      worker->Join();
      passes += worker->PassCount();
    }
    const CpuTimes after = ProcessTimes();
    const double user = after.user - before.user;
    const double system = after.system - before.system;
    checks_per_cpu_second =
        user + system > 0 ? static_cast<double>(passes) * numbrel::kCheckCount / (user + system)
                          : 0;
    user_share = user + system > 0 ? user / (user + system) : 0;
  }
  BindToFirstProcessor();
  const double bare = BarePassChecksPerCpuSecond(std::chrono::seconds(2));
  state.counters["workers"] = static_cast<double>(processors.size());
  state.counters["checks_per_cpu_second"] = checks_per_cpu_second;
  state.counters["user_share"] = user_share;
  state.counters["bare_checks_per_cpu_second"] = bare;
  state.counters["worker_per_bare"] = bare > 0 ? checks_per_cpu_second / bare : 0;
  std::printf("worker loop on %zu processors (%s): %.3g checks per CPU-second, %.1f %% user time\n",
              processors.size(), ProcessorList(processors).c_str(), checks_per_cpu_second,
              user_share * 100);
  std::printf("bare pass: %.3g checks per CPU-second (worker loop / bare pass %.3f)\n", bare,
              bare > 0 ? checks_per_cpu_second / bare : 0);
  const StressNgCpu theirs = StressNgCpuRate(processors);
  if (theirs.bogo_ops_per_cpu_second <= 0) {
    std::printf("stress-ng --cpu: not installed or gave no metrics\n");
    return;
  }
  state.counters["stressng_bogo_ops_per_cpu_second"] = theirs.bogo_ops_per_cpu_second;
  state.counters["stressng_user_share"] = theirs.user_share;
  std::printf(
      "stress-ng --cpu %zu --taskset %s: %.3g bogo ops per CPU-second, %.1f %% user time "
      "(checks per bogo op %.3g)\n",
      processors.size(), ProcessorList(processors).c_str(), theirs.bogo_ops_per_cpu_second,
      theirs.user_share * 100, checks_per_cpu_second / theirs.bogo_ops_per_cpu_second);
}
BENCHMARK(BM_WorkerLoop)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

BENCHMARK_CAPTURE(BM_BesideStressNg, trig, "trig")->Iterations(2000000);
BENCHMARK_CAPTURE(BM_BesideStressNg, double, "double")->Iterations(2000000);
BENCHMARK_CAPTURE(BM_BesideStressNg, hyperbolic, "hyperbolic")->Iterations(2000000);

}  // namespace

BENCHMARK_MAIN();
