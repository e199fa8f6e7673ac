// How many self-checks one worker runs per second on one processor (a pass is 29 checks), and,
// when stress-ng is installed, the bogo operations per second of its floating-point methods
// ("trig", "double", "hyperbolic") on one processor of the same machine, side by side. The
// counter checks_per_second is ours; stressng_bogo_ops_per_second theirs; ratio_checks_per_op
// is the first over the second. stress-ng runs as a child process of its own for 5 s each.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

// stress-ng's bogo ops per second of `method` on the first processor; 0 when it cannot run.
double StressNgRate(const std::string& method) {
  const std::string command = "stress-ng --cpu 1 --taskset " + std::to_string(FirstProcessor()) +
                              " --cpu-method " + method + " --timeout 5 --metrics-brief 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr)
    return 0;
  double rate = 0;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "stress-ng: metrc: [pid] cpu  <bogo ops> <real> <usr> <sys> <bogo ops/s real> ..."
    const std::string text = line;
    std::size_t at = text.find(" cpu ");
    if (at == std::string::npos)
      continue;
    double ops = 0, real = 0, usr = 0, sys = 0, per_second = 0;
    if (std::sscanf(text.c_str() + at + 5, "%lf %lf %lf %lf %lf", &ops, &real, &usr, &sys,
                    &per_second) == 5)
      rate = per_second;
  }
  ::pclose(pipe);
  return rate;
}

void BM_BesideStressNg(benchmark::State& state, const char* method) {
  BindToFirstProcessor();
  const double theirs = StressNgRate(method);
  if (theirs <= 0) {
    state.SkipWithError("stress-ng is not installed or gave no metrics");
    return;
  }
  const double ours = MeasureChecksPerSecond(state);
  state.counters["checks_per_second"] = benchmark::Counter(ours, benchmark::Counter::kIsRate);
  state.counters["stressng_bogo_ops_per_second"] = theirs;
  // Our rate is a per-second count only once divided by the time, which the counter does.
  state.counters["ratio_checks_per_op"] =
      benchmark::Counter(ours / theirs, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_BesideStressNg, trig, "trig")->Iterations(2000000);
BENCHMARK_CAPTURE(BM_BesideStressNg, double, "double")->Iterations(2000000);
BENCHMARK_CAPTURE(BM_BesideStressNg, hyperbolic, "hyperbolic")->Iterations(2000000);

}  // namespace

BENCHMARK_MAIN();
