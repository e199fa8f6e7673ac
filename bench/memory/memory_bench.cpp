// What each memory subtest verifies per second over a locked buffer (64 MB unless
// --buffer_mb=N; at most what RLIMIT_MEMLOCK allows), window by window as a worker sees it with
// the mapping of every window timed, against memset, memcpy and a read of a warm, populated
// buffer of the same size on the same processor. x_memcpy is the verified rate over memcpy's
// rate of bytes copied.
//
// Pass runs all seven subtests over the buffer in the worker's order (each subtest over every
// window before the next); MapUnmap and MapRead show what a window costs that shows a run it
// showed before (its page tables move back), MapReadFirst one that shows new pages.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_support.h"
#include "dravik/CMemTestEngine.h"
#include "platform/affinity.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace {

using dravik::CMemoryWindow;
using dravik::CPhysicalPageList;
using dravik::MemTestSubtests;
using dravik::WindowMemory;
using dravik::bench::BenchHost;
using dravik::bench::VerifiedBytes;

ULONGLONG g_buffer_bytes = 64ull << 20;

// The locked buffer and one window over it, made once for all benchmarks.
class Buffer {
 public:
  static Buffer& Get() {
    static Buffer buffer;
    return buffer;
  }
  bool ok() const { return m_bOk; }
  ULONG_PTR windows() const { return m_Pages.Count() / m_nWindowPages; }
  DWORD window_bytes() const { return static_cast<DWORD>(m_nWindowPages * PageSize()); }
  ULONGLONG bytes() const { return ULONGLONG{windows()} * window_bytes(); }
  void* Map(ULONG_PTR portion) {
    MapUserPhysicalPages(m_Window.Get(), m_nWindowPages,
                         const_cast<ULONG_PTR*>(m_Pages.Frames()) + portion * m_nWindowPages);
    return m_Window.Get();
  }
  void Unmap() { MapUserPhysicalPages(m_Window.Get(), m_nWindowPages, nullptr); }
  static ULONG_PTR PageSize() { return platform::memory::PageSize(); }

 private:
  Buffer() {
    platform::memory::LockAllowance allowance = platform::memory::QueryLockAllowance();
    ULONGLONG bytes =
        allowance.unlimited ? g_buffer_bytes : std::min(g_buffer_bytes, allowance.bytes);
    ULONG_PTR pages = static_cast<ULONG_PTR>(bytes / PageSize());
    m_nWindowPages = std::min<ULONG_PTR>(dravik::kWindowBytes / PageSize(), pages);
    if (m_nWindowPages == 0)
      return;
    pages = pages / m_nWindowPages * m_nWindowPages;
    m_bOk = m_Pages.Reserve(pages) && m_Pages.Allocate() && m_Pages.Count() == pages &&
            m_Window.Reserve(window_bytes());
  }

  CPhysicalPageList m_Pages;
  CMemoryWindow m_Window;
  ULONG_PTR m_nWindowPages = 0;
  bool m_bOk = false;
};

// Ordinary memory of the buffer's size, populated and touched before any timing.
class WarmBuffer {
 public:
  static WarmBuffer& Get() {
    static WarmBuffer buffer(Buffer::Get().bytes());
    return buffer;
  }
  unsigned char* data() const { return m_pBytes; }
  std::size_t bytes() const { return m_nBytes; }

 private:
  explicit WarmBuffer(std::size_t bytes) : m_nBytes(bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    m_pBytes = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
    if (m_pBytes != nullptr)
      std::memset(m_pBytes, 1, bytes);
  }
  unsigned char* m_pBytes = nullptr;
  std::size_t m_nBytes = 0;
};

double g_memcpy_rate = 0;

void Memset(benchmark::State& state) {
  WarmBuffer& buffer = WarmBuffer::Get();
  for (auto _ : state) {
    std::memset(buffer.data(), static_cast<int>(state.iterations()), buffer.bytes());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.bytes()));
}

// Bytes copied per second, each byte counted once.
void Memcpy(benchmark::State& state) {
  WarmBuffer& buffer = WarmBuffer::Get();
  const std::size_t half = buffer.bytes() / 2;
  using Clock = std::chrono::steady_clock;
  Clock::duration timed{};
  for (auto _ : state) {
    Clock::time_point start = Clock::now();
    std::memcpy(buffer.data() + half, buffer.data(), half);
    benchmark::ClobberMemory();
    timed += Clock::now() - start;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * half));
  g_memcpy_rate =
      static_cast<double>(state.iterations() * half) / std::chrono::duration<double>(timed).count();
}

std::uint64_t SumQwords(const void* data, std::size_t bytes) {
  const auto* q = static_cast<const std::uint64_t*>(data);
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < bytes / 8; ++i)
    sum += q[i];
  return sum;
}

void Read(benchmark::State& state) {
  WarmBuffer& buffer = WarmBuffer::Get();
  for (auto _ : state)
    benchmark::DoNotOptimize(SumQwords(buffer.data(), buffer.bytes()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.bytes()));
}

// A window mapped and unmapped, as a worker does for every subtest on every window: all but the
// first subtest of a pass show runs shown before.
void MapUnmap(benchmark::State& state) {
  Buffer& buffer = Buffer::Get();
  ULONG_PTR portion = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.Map(portion));
    buffer.Unmap();
    portion = (portion + 1) % buffer.windows();
  }
}

// One read of every freshly mapped window, the mapping included.
void MapRead(benchmark::State& state) {
  Buffer& buffer = Buffer::Get();
  ULONG_PTR portion = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(SumQwords(buffer.Map(portion), buffer.window_bytes()));
    buffer.Unmap();
    portion = (portion + 1) % buffer.windows();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buffer.window_bytes()));
}

// One read of a window of pages never shown before, the mapping included: what the first
// subtest on each window of a new allocation meets.
void MapReadFirst(benchmark::State& state) {
  const ULONG_PTR pages = dravik::kWindowBytes / Buffer::PageSize();
  CMemoryWindow window;
  if (!window.Reserve(dravik::kWindowBytes)) {
    state.SkipWithError("cannot reserve a window");
    return;
  }
  std::unique_ptr<CPhysicalPageList> fresh;
  for (auto _ : state) {
    state.PauseTiming();
    fresh.reset();
    fresh = std::make_unique<CPhysicalPageList>();
    if (!fresh->Reserve(pages) || !fresh->Allocate() || fresh->Count() != pages) {
      state.SkipWithError("cannot lock a window's pages");
      return;
    }
    state.ResumeTiming();
    MapUserPhysicalPages(window.Get(), pages, const_cast<ULONG_PTR*>(fresh->Frames()));
    benchmark::DoNotOptimize(SumQwords(window.Get(), dravik::kWindowBytes));
    MapUserPhysicalPages(window.Get(), pages, nullptr);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * dravik::kWindowBytes));
}

constexpr const char* kNames[dravik::kSubtestCount] = {
    "HouseNumber",   "LineBounce",         "Pattern",  "RandomPattern",
    "RandomAddress", "FrontSideBusStress", "Butterfly"};

// Subtests `first` to `last` over the whole buffer in the worker's order; false on a failure.
bool RunOverBuffer(int first, int last, BenchHost& host) {
  Buffer& buffer = Buffer::Get();
  for (int s = first; s <= last; ++s) {
    for (ULONG_PTR portion = 0; portion < buffer.windows(); ++portion) {
      WindowMemory memory(buffer.Map(portion), buffer.window_bytes());
      MemTestSubtests<WindowMemory> subtests(memory, host, 0, true);
      const int result = subtests.Run(s, false);
      buffer.Unmap();
      if (result != dravik::kPassed)
        return false;
    }
  }
  return true;
}

void Subtests(benchmark::State& state, int first, int last) {
  Buffer& buffer = Buffer::Get();
  BenchHost host;
  double verified = 0;
  for (int s = first; s <= last; ++s)
    verified += static_cast<double>(buffer.windows()) * VerifiedBytes(s, buffer.window_bytes());
  using Clock = std::chrono::steady_clock;
  Clock::time_point start = Clock::now();
  for (auto _ : state) {
    if (!RunOverBuffer(first, last, host)) {
      state.SkipWithError(host.failure.c_str());
      return;
    }
  }
  const double rate = verified * static_cast<double>(state.iterations()) /
                      std::chrono::duration<double>(Clock::now() - start).count();
  state.counters["verified_GBps"] = rate / 1e9;
  if (g_memcpy_rate > 0)
    state.counters["x_memcpy"] = rate / g_memcpy_rate;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--buffer_mb=", 12) == 0)
      g_buffer_bytes = std::strtoull(argv[i] + 12, nullptr, 10) << 20;
  }
  std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("wendrel-bench-memory-" + std::to_string(getpid()));
  std::filesystem::create_directories(root);
  setenv("WENDREL_MACHINE", root.c_str(), 1);

  // Every benchmark runs on one processor, as a worker does.
  DWORD_PTR processors = platform::ProcessAffinity();
  DWORD_PTR one = processors & (~processors + 1);
  if (one == 0 || SetThreadAffinityMask(GetCurrentThread(), one) == 0)
    std::fprintf(stderr, "cannot bind to one processor\n");

  if (!Buffer::Get().ok() || WarmBuffer::Get().data() == nullptr) {
    std::fprintf(stderr, "cannot lock a buffer of one window\n");
    return 1;
  }
  std::printf("buffer: %lu windows of %u bytes, locked\n",
              static_cast<unsigned long>(Buffer::Get().windows()), Buffer::Get().window_bytes());

  benchmark::RegisterBenchmark("Memcpy", Memcpy)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("Memset", Memset)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("Read", Read)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(1.0);
  benchmark::RegisterBenchmark("MapUnmap", MapUnmap)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("MapRead", MapRead)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("MapReadFirst", MapReadFirst)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(8);
  for (int s = 0; s < dravik::kSubtestCount; ++s) {
    benchmark::RegisterBenchmark(kNames[s], [s](benchmark::State& state) { Subtests(state, s, s); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
  }
  benchmark::RegisterBenchmark(
      "Pass", [](benchmark::State& state) { Subtests(state, 0, dravik::kSubtestCount - 1); })
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Iterations(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(root);
  return 0;
}
