// What each memory subtest moves per second over a locked buffer of 256 MB (or as much as
// RLIMIT_MEMLOCK allows), window by window as a worker sees it, against memset and memcpy of
// the same windows on the same processor. The counters x_memcpy and x_memset are the ratios.
//
// Bytes are window bytes written or read: a fill or a check of the whole window counts its
// size once, memset once, memcpy twice (read and write). The fill-and-check subtests (house
// number, pattern, random pattern) should reach half of memcpy; random address and butterfly
// are bound by latency and reported only.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "dravik/CMemTestEngine.h"
#include "dravik/MemTestSubtests.h"
#include "dravik/MemTestTables.h"
#include "platform/affinity.h"
#include "platform/clock.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace {

using dravik::CMemoryWindow;
using dravik::CPhysicalPageList;
using dravik::MemTestSubtests;
using dravik::WindowMemory;

constexpr ULONGLONG kBufferBytes = 256ull << 20;

// A subtest host that never stops, pauses or sleeps.
class BenchHost : public dravik::SubtestHost {
 public:
  bool StopRequested() override { return false; }
  void PauseCheck() override {}
  void SetTestThreadPriority() override {}
  void SetStandardThreadPriority() override {}
  void ReportFailure(DWORD, const std::string& text) override { failure = text; }
  void ReportWarning(DWORD, DWORD, const std::string& text) override { failure = text; }
  DWORD TickCount() override { return GetTickCount(); }
  void Rest(DWORD) override {}
  std::span<const std::byte> LoadStressPattern() override {
    return dravik::FindBinaryResource("SisStress128k", "BINARY_PATTERN");
  }
  std::string failure;
};

// The locked buffer and two windows over it, made once for all benchmarks.
class Buffer {
 public:
  static Buffer& Get() {
    static Buffer buffer;
    return buffer;
  }
  bool ok() const { return m_bOk; }
  ULONG_PTR windows() const { return m_Pages.Count() / m_nWindowPages; }
  DWORD window_bytes() const { return static_cast<DWORD>(m_nWindowPages * PageSize()); }
  // Maps portion `portion` of the buffer into window `which` (0 or 1).
  void* Map(int which, ULONG_PTR portion) {
    void* base = m_Window[which].Get();
    MapUserPhysicalPages(base, m_nWindowPages,
                         const_cast<ULONG_PTR*>(m_Pages.Frames()) + portion * m_nWindowPages);
    return base;
  }
  static ULONG_PTR PageSize() { return platform::memory::PageSize(); }

 private:
  Buffer() {
    platform::memory::LockAllowance allowance = platform::memory::QueryLockAllowance();
    ULONGLONG bytes = allowance.unlimited ? kBufferBytes : std::min(kBufferBytes, allowance.bytes);
    ULONG_PTR pages = static_cast<ULONG_PTR>(bytes / PageSize());
    m_nWindowPages = std::min<ULONG_PTR>(dravik::kWindowBytes / PageSize(), pages / 2);
    if (m_nWindowPages == 0)
      return;
    pages = pages / m_nWindowPages * m_nWindowPages;
    m_bOk = m_Pages.Reserve(pages) && m_Pages.Allocate() && m_Pages.Count() == pages &&
            m_Window[0].Reserve(window_bytes()) && m_Window[1].Reserve(window_bytes());
  }

  CPhysicalPageList m_Pages;
  CMemoryWindow m_Window[2];
  ULONG_PTR m_nWindowPages = 0;
  bool m_bOk = false;
};

double g_memset_rate = 0;
double g_memcpy_rate = 0;

using Clock = std::chrono::steady_clock;

// Bytes per second of memset and memcpy over the whole buffer, window by window; the mapping of
// the windows is not timed.
void MeasureBaselines() {
  Buffer& buffer = Buffer::Get();
  const DWORD bytes = buffer.window_bytes();
  auto rate = [&](auto&& step, double bytes_per_step) {
    Clock::duration timed{};
    int steps = 0;
    while (timed < std::chrono::seconds(1)) {
      for (ULONG_PTR portion = 0; portion + 1 < buffer.windows(); portion += 2, ++steps)
        timed += step(portion);
    }
    return bytes_per_step * steps / std::chrono::duration<double>(timed).count();
  };
  g_memset_rate = rate(
      [&](ULONG_PTR portion) {
        void* target = buffer.Map(0, portion);
        Clock::time_point start = Clock::now();
        std::memset(target, static_cast<int>(portion), bytes);
        benchmark::ClobberMemory();
        return Clock::now() - start;
      },
      bytes);
  g_memcpy_rate = rate(
      [&](ULONG_PTR portion) {
        void* target = buffer.Map(1, portion + 1);
        void* source = buffer.Map(0, portion);
        Clock::time_point start = Clock::now();
        std::memcpy(target, source, bytes);
        benchmark::ClobberMemory();
        return Clock::now() - start;
      },
      2.0 * bytes);
}

void Memset(benchmark::State& state) {
  Buffer& buffer = Buffer::Get();
  ULONG_PTR portion = 0;
  for (auto _ : state) {
    state.PauseTiming();
    void* target = buffer.Map(0, portion);
    state.ResumeTiming();
    std::memset(target, 0x5A, buffer.window_bytes());
    benchmark::ClobberMemory();
    portion = (portion + 1) % buffer.windows();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * buffer.window_bytes());
}

void Memcpy(benchmark::State& state) {
  Buffer& buffer = Buffer::Get();
  ULONG_PTR portion = 0;
  for (auto _ : state) {
    state.PauseTiming();
    void* target = buffer.Map(1, (portion + 1) % buffer.windows());
    void* source = buffer.Map(0, portion);
    state.ResumeTiming();
    std::memcpy(target, source, buffer.window_bytes());
    benchmark::ClobberMemory();
    portion = (portion + 1) % buffer.windows();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * buffer.window_bytes());
}

// Window passes of each subtest on a 32 MB window: fills and checks of the whole window, or the
// equivalent (line bounce touches 128 KB of every 4 MB section; the butterfly reads and writes
// every qword twice per round besides the copies of its block).
struct Subtest {
  const char* name;
  int subtest;
  double passes;
};
constexpr Subtest kSubtests[] = {
    {"HouseNumber", dravik::kHouseNr, 2},
    {"LineBounce", dravik::kLineBounce, 32.0 * 6 * 3 * 2 / 32},
    {"Pattern", dravik::kPattern, 23.0 * 23 * 4},
    {"RandomPattern", dravik::kRandomPattern, 23.0 * 4},
    {"RandomAddress", dravik::kRandomAddress, 2.0 * 2 * 2},
    {"FrontSideBusStress", dravik::kFsbStress, 4},
    {"Butterfly", dravik::kButterfly, 512.0 * 5},
};

void RunSubtest(benchmark::State& state, const Subtest& subtest) {
  Buffer& buffer = Buffer::Get();
  BenchHost host;
  ULONG_PTR portion = 0;
  Clock::duration timed{};
  for (auto _ : state) {
    state.PauseTiming();
    WindowMemory memory(buffer.Map(0, portion), buffer.window_bytes());
    MemTestSubtests<WindowMemory> subtests(memory, host, 0, true);
    state.ResumeTiming();
    Clock::time_point start = Clock::now();
    int result = 0;
    switch (subtest.subtest) {
      case dravik::kHouseNr:
        result = subtests.HouseNrTest();
        break;
      case dravik::kLineBounce:
        result = subtests.LineBounceTest();
        break;
      case dravik::kPattern:
        result = subtests.PatternTest();
        break;
      case dravik::kRandomPattern:
        result = subtests.RandomPatternTest();
        break;
      case dravik::kRandomAddress:
        result = subtests.RandomAddressTest();
        break;
      case dravik::kFsbStress:
        result = subtests.FSBStressTest();
        break;
      default:
        result = subtests.ButterflyTest(false);
        break;
    }
    timed += Clock::now() - start;
    if (result != dravik::kPassed) {
      state.SkipWithError(host.failure.c_str());
      return;
    }
    portion = (portion + 1) % buffer.windows();
  }
  const double bytes =
      subtest.passes * buffer.window_bytes() * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  const double rate = bytes / std::chrono::duration<double>(timed).count();
  state.counters["x_memcpy"] = rate / g_memcpy_rate;
  state.counters["x_memset"] = rate / g_memset_rate;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("wendrel-bench-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("WENDREL_MACHINE", root.c_str(), 1);

  // Every benchmark runs on one processor, as a worker does.
  DWORD_PTR processors = platform::ProcessAffinity();
  DWORD_PTR one = processors & (~processors + 1);
  if (one == 0 || SetThreadAffinityMask(GetCurrentThread(), one) == 0)
    std::fprintf(stderr, "cannot bind to one processor\n");

  if (!Buffer::Get().ok()) {
    std::fprintf(stderr, "cannot lock a buffer of two windows\n");
    return 1;
  }
  std::printf("buffer: %lu windows of %u bytes, locked\n",
              static_cast<unsigned long>(Buffer::Get().windows()), Buffer::Get().window_bytes());
  MeasureBaselines();
  std::printf("baseline: memset %.2f GB/s, memcpy %.2f GB/s\n", g_memset_rate / 1e9,
              g_memcpy_rate / 1e9);

  benchmark::RegisterBenchmark("Memset", Memset)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("Memcpy", Memcpy)->Unit(benchmark::kMillisecond);
  for (const Subtest& subtest : kSubtests) {
    benchmark::RegisterBenchmark(
        subtest.name, [&subtest](benchmark::State& state) { RunSubtest(state, subtest); })
        ->Unit(benchmark::kMillisecond)
        ->MinTime(2.0);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
