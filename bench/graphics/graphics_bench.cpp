// The render run's frames per second at 640 x 480, with the processor count it ran beside.
// Reported, no target.
#include <benchmark/benchmark.h>

#include <thread>

#include "lumbro/CDirect3DTest.h"

namespace {

// Runs the render test under an owner that never reports a pause or stop and counts its errors,
// then turns the rendered frames into a rate, or marks the benchmark as failed if an error was
// counted.
class BenchOwner : public lumbro::RenderOwner {
 public:
  void ReportD3DError(DWORD) override { ++errors; }
  void IsTestPaused() override {}
  bool HandlerPaused() override { return false; }
  bool HandlerStopped() override { return false; }
  std::string MediaDir() override { return BENCH_MEDIA; }
  int errors = 0;
};

void RenderRun(benchmark::State& state) {
  platform::d3d8::SetVirtualDisplayMode(640, 480);
  DWORD frames = 0;
  for (auto _ : state) {
    BenchOwner owner;
    owner.default_duration = 2;
    owner.card_name = "bench";
    lumbro::CDirect3DTest test(owner);
    test.Test3D(0);
    if (owner.errors != 0)
      state.SkipWithError("the render run reported an error");
    frames += test.FramesRendered();
  }
  // The rate divides by elapsed time, which UseRealTime below makes wall time, so waiting counts
  // too: 240 frames in 2 seconds give 120.
  state.counters["fps"] = benchmark::Counter(frames, benchmark::Counter::kIsRate);
  state.counters["cpus"] = std::thread::hardware_concurrency();
}
BENCHMARK(RenderRun)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
