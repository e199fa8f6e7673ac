// Helpers of the worker and engine tests: locked pages for a test, a worker pass on its own
// thread with a bounded wait, and a look at what a window shows.
#pragma once

#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <future>
#include <optional>
#include <thread>

#include "dravik/CMemTestEngine.h"
#include "dravik/CMemTestThread.h"
#include "fake_services.h"
#include "platform/affinity.h"

namespace dravik::testing {

// The subtests given, and no other.
inline SubtestFlags Only(std::initializer_list<int> subtests) {
  SubtestFlags flags{};
  for (int s : subtests)
    flags[s] = true;
  return flags;
}

// Whether the byte at `address` can be read: a page that shows nothing gives an error.
inline bool Readable(const void* address) {
  char byte = 0;
  iovec local{&byte, 1};
  iovec remote{const_cast<void*>(address), 1};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == 1;
}

// The processors of the process, lowest first.
inline std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  DWORD_PTR mask = platform::ProcessAffinity();
  for (int cpu = 0; cpu < 32; ++cpu) {
    if (mask & (DWORD_PTR{1} << cpu))
      cpus.push_back(cpu);
  }
  return cpus;
}

// Polls `condition` for up to `milliseconds`.
inline bool Eventually(const std::function<bool()>& condition, int milliseconds = 10000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < until) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// One pass of a worker on a thread of its own, as the starter runs it.
class WorkerPass {
 public:
  explicit WorkerPass(CMemTestThread& worker)
      : m_Result(std::async(std::launch::async, [&worker] { return worker.Run(); })) {}
  // The pass's result, or nothing when it did not end in time.
  std::optional<int> Wait(int milliseconds = 20000) {
    if (m_Result.wait_for(std::chrono::milliseconds(milliseconds)) != std::future_status::ready)
      return std::nullopt;
    return m_Result.get();
  }

 private:
  std::future<int> m_Result;
};

}  // namespace dravik::testing
