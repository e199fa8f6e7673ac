// Trace lines per second into a file with tracing on (each line opens, appends and closes the
// file), and the cost of a call whose level is above the configured one, which must stay under
// 50 ns.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "bench/bench_folder.h"
#include "trace/CCVeskTrace.h"

namespace {

// A machine root of the benchmark's own, so that the line lock's named object is not created in
// the system's.
const bench::BenchFolder& Root() {
  static bench::BenchMachineRoot root;
  return root;
}

void BM_TraceLineToFile(benchmark::State& state) {
  std::filesystem::path file = Root().path() / "bench.trc";
  CCVeskTrace trace;
  trace.Enable_By_Param(file.c_str(), 4, TRACE_FLAG_CLEAR);
  int i = 0;
  for (auto _ : state) {
    trace.Trace(4, "CBench::Line", "Internal", "a line", "n=%d, text=%s", ++i, "payload");
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove(file, ec);
}
BENCHMARK(BM_TraceLineToFile);

void BM_FilteredCall(benchmark::State& state) {
  std::filesystem::path file = Root().path() / "filtered.trc";
  CCVeskTrace trace;
  trace.Enable_By_Param(file.c_str(), 3, 0);
  int i = 0;
  for (auto _ : state) {
    trace.Trace(5, "CBench::Filtered", "Enter", "Method Filtered has been entered.", "n=%d", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FilteredCall);

void BM_DisabledCall(benchmark::State& state) {
  CCVeskTrace trace;
  int i = 0;
  for (auto _ : state) {
    trace.Trace(1, "CBench::Disabled", "Enter", "", "n=%d", ++i);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DisabledCall);

}  // namespace

BENCHMARK_MAIN();
