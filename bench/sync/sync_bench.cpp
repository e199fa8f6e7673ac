// What a named mutex costs over the primitive it is built on: an uncontended wait and release
// through the handle table, against lock and unlock of a robust, process-shared pthread mutex.
// Runs in a temporary machine root of its own.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <filesystem>
#include <string>

#include "platform/sync.h"

namespace {

void NamedMutexWaitRelease(benchmark::State& state) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\BenchSync_Mutex");
  if (mutex == nullptr) {
    state.SkipWithError("CreateMutexA failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitForSingleObject(mutex, INFINITE));
    ReleaseMutex(mutex);
  }
  CloseHandle(mutex);
}
BENCHMARK(NamedMutexWaitRelease);

void RobustSharedPthreadMutex(benchmark::State& state) {
  void* memory = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                      MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    state.SkipWithError("mmap failed");
    return;
  }
  auto* mutex = static_cast<pthread_mutex_t*>(memory);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(mutex, &attr);
  pthread_mutexattr_destroy(&attr);
  for (auto _ : state) {
    benchmark::DoNotOptimize(pthread_mutex_lock(mutex));
    pthread_mutex_unlock(mutex);
  }
  pthread_mutex_destroy(mutex);
  munmap(memory, sizeof(pthread_mutex_t));
}
BENCHMARK(RobustSharedPthreadMutex);

// The trace line lock: a named semaphore of count 1 taken and given back per line.
void NamedSemaphoreWaitRelease(benchmark::State& state) {
  HANDLE semaphore = CreateSemaphoreA(nullptr, 1, 1, "BenchSync_Semaphore");
  if (semaphore == nullptr) {
    state.SkipWithError("CreateSemaphoreA failed");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(WaitForSingleObject(semaphore, INFINITE));
    ReleaseSemaphore(semaphore, 1, nullptr);
  }
  CloseHandle(semaphore);
}
BENCHMARK(NamedSemaphoreWaitRelease);

// Open and close of an existing named mutex, as a caller that opens it around every use.
void NamedMutexOpenClose(benchmark::State& state) {
  HANDLE keeper = CreateMutexA(nullptr, FALSE, "BenchSync_Kept");
  for (auto _ : state) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "BenchSync_Kept");
    benchmark::DoNotOptimize(mutex);
    CloseHandle(mutex);
  }
  CloseHandle(keeper);
}
BENCHMARK(NamedMutexOpenClose);

}  // namespace

int main(int argc, char** argv) {
  std::string root = (std::filesystem::temp_directory_path() / "wendrel-bench-XXXXXX").string();
  if (mkdtemp(root.data()) == nullptr)
    return 1;
  setenv("WENDREL_MACHINE", root.c_str(), 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
