// What one cycle of each subtest reads per second over an image drive of the smallest medium
// tested (500 MiB, sparse, so the page cache serves it), against plain 64 KiB reads of the same
// file. Bytes are the bytes read (Read Compare reads every block twice); each subtest should
// keep near the plain rate (x_plain about 1), the comparison and the bookkeeping costing little.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "platform/optical.h"
#include "rotavo/CDriveList.h"

namespace {

namespace fs = std::filesystem;
using rotavo::kBlock;
using rotavo::kMinimumMedium;

class NoRecord final : public rotavo::IRunRecord {
 public:
  void Init(LONG, LONG, LONG) override {}
  void SetState(SHORT) override {}
  void SetRound(LONG, LONG, const std::string&) override {}
  void SetSubTest(LONG, const std::string&) override {}
  void SetProgress(LONG) override {}
  void ReportError(SHORT, DWORD, const std::string&) override {}
  void ReportWarning(DWORD, const std::string&) override {}
  void Finish() override {}
};

class Services final : public rotavo::IRunRecordFactory, public rotavo::IErrorLog {
 public:
  std::unique_ptr<rotavo::IRunRecord> CreateRecord(DWORD) override {
    return std::make_unique<NoRecord>();
  }
  void WriteToolError(DWORD, const std::string&) override {}
  void WriteSystemError(DWORD, DWORD, const std::string&) override {}
};

// The image in a temporary machine root of its own.
struct Medium {
  Medium() {
    char folder[] = "/tmp/optical_bench.XXXXXX";
    root = ::mkdtemp(folder);
    ::setenv("WENDREL_MACHINE", (root / "machine").c_str(), 1);
    image = root / "disc.iso";
    int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd >= 0) {
      if (::ftruncate(fd, static_cast<off_t>(kMinimumMedium)) != 0)
        std::abort();
      ::close(fd);
    }
  }
  ~Medium() { fs::remove_all(root); }
  fs::path root;
  fs::path image;
};

Medium& TheMedium() {
  static Medium medium;
  return medium;
}

double PlainBytesPerSecond() {
  int fd = ::open(TheMedium().image.c_str(), O_RDONLY);
  platform::optical::AlignedBuffer buffer(kBlock);
  auto begin = std::chrono::steady_clock::now();
  std::uint64_t bytes = 0;
  for (std::uint64_t at = 0; at < kMinimumMedium; at += kBlock)
    bytes += static_cast<std::uint64_t>(::pread(fd, buffer.data(), kBlock, static_cast<off_t>(at)));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  ::close(fd);
  return static_cast<double>(bytes) / seconds;
}

// One cycle of one subtest; the bytes it reads.
void Subtest(benchmark::State& state) {
  const int subtest = static_cast<int>(state.range(0));
  const std::uint64_t bytes_per_cycle[] = {640ull * kBlock, 2 * kMinimumMedium, kMinimumMedium};
  Services services;
  rotavo::RotavoContext context;
  context.errors = &services;
  context.records = &services;
  platform::optical::DriveEntry entry;
  entry.letter = 'D';
  entry.device = TheMedium().image.string();
  platform::optical::ImageScript script;
  script.image = TheMedium().image;
  entry.medium = std::make_shared<platform::optical::ImageMedium>(script);
  rotavo::CDriveList list(context);
  list.Enumerate({entry});
  rotavo::StartParameters parameters;
  parameters.selection = {subtest == 0, subtest == 1, subtest == 2, -1};
  parameters.duration = 0;
  parameters.cycle_limit = 2;
  parameters.priority = 0;
  parameters.read_performance_mutex =
      platform::sync::Mutex::Create(rotavo::kReadPerformanceMutexName, false).object;
  auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    list.StartAll("", parameters);
    while (list.AnyRunning())
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    list.Slot(0).Reap();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(bytes_per_cycle[subtest]));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  double rate = static_cast<double>(state.iterations()) *
                static_cast<double>(bytes_per_cycle[subtest]) / seconds;
  state.counters["x_plain"] = rate / PlainBytesPerSecond();
  state.SetLabel(rotavo::kSubtestNames[subtest]);
}

}  // namespace

BENCHMARK(Subtest)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
