// The service's poll with 255 connected programs: the CPU one full HandleClients pass takes
// (budget 50 ms), and the service's CPU while it only polls them every 5 seconds (budget 1 % of
// one core). The programs are this file's own client mode, started by the pipe server from a
// Tests folder that links back to this program.
//
//   bench_runwarden [--clients=N] [--passes=N] [--idle-seconds=N]
#include <stdlib.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/pipe.h"
#include "runwarden/CRunwardenModule.h"
#include "runwarden/ServiceLoop.h"

namespace {

// Compared with the slowest pass, not the median, so a single pass at 50 ms or more makes the run
// fail.
constexpr double kPassBudgetMs = 50.0;
constexpr double kIdleBudgetPercent = 1.0;

double CpuMs(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

// User plus system time of all threads in this process. The client programs are separate
// processes, so their CPU is not counted.
double ProcessCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// A test program that answers every record until the service goes.
int RunClient(unsigned long id) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::pipe::ClientPipe> pipe;
  // Opening is retried up to 1000 times; a client that still has no pipe then exits with code 2.
  for (int attempt = 0; attempt < 1000 && !pipe; ++attempt) {
    pipe = platform::pipe::ClientPipe::Open("KWORunwarden", true, true, error);
    if (!pipe)
      platform::pipe::WaitForInstance("KWORunwarden", 100);
  }
  if (!pipe)
    return 2;
  BYTE record[64];
  for (;;) {
    DWORD done = 0;
    // A record is exactly 20 bytes. A failed read or any other length ends the client with code 0,
    // which is also its way out once the service is gone.
    if (pipe->ReadFor(record, sizeof record, done, INFINITE) != ERROR_SUCCESS || done != 20)
      return 0;
    // The answer reuses the request's buffer, so bytes not set here go back as they came. The id
    // fills bytes 8 to 11, low byte first: 0x0300 becomes 00 03 00 00.
    if (record[12] == PROGIDREQUEST) {
      for (int i = 0; i < 4; ++i)
        record[8 + i] = static_cast<BYTE>(id >> (8 * i));
    }
    record[16] = CLIENT_RUNNING;
    if (pipe->WriteFor(record, 20, done, 5000) != ERROR_SUCCESS)
      return 0;
  }
}

// No WMI in the benchmark's machine.
class NoSingleTests final : public runwarden::SingleTestStore {
 public:
  HRESULT MarkStale() override { return S_OK; }
  HRESULT SettleEndedRun(const runwarden::RunRecord&, runwarden::RunEnd) override { return S_OK; }
  HRESULT WriteUnstartedRun(const runwarden::RunRecord&, const std::string&) override {
    return S_OK;
  }
  HRESULT DeleteAllInstances(std::string_view, int* deleted) override {
    *deleted = 0;
    return S_OK;
  }
};

// The name must include its "=", and the first match wins. Text that is not a number gives 0,
// which the callers raise to 1.
long Option(int argc, char** argv, std::string_view name, long fallback) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.substr(0, name.size()) == name)
      return std::atol(std::string(arg.substr(name.size())).c_str());
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any setup: the clients are this same program, and without this check each
  // would build a machine root and start clients of its own. "-id=0x100" gives id 256.
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "-id=0x", 6) == 0)
      return RunClient(std::strtoul(argv[i] + 6, nullptr, 16));
  }
  const long clients = std::clamp(Option(argc, argv, "--clients=", 255), 1L, 255L);
  const long passes = std::max(Option(argc, argv, "--passes=", 20), 1L);
  const long idle_seconds = std::max(Option(argc, argv, "--idle-seconds=", 60), 1L);

  std::string pattern =
      (std::filesystem::temp_directory_path() / "wendrel-bench-runwarden-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr)
    return 1;
  const std::filesystem::path root = pattern;
  setenv("WENDREL_MACHINE", root.c_str(), 1);
  std::filesystem::create_directories(root / "Tests");
  // The link takes the resolved path, because /proc/self/exe itself means a different program in
  // each process that follows it.
  std::filesystem::create_symlink(std::filesystem::read_symlink("/proc/self/exe"),
                                  root / "Tests" / "Client");

  // The inner scope destroys the loop and the module before their folder is removed below.
  int result = 0;
  {
    CRunwardenModule::Environment environment;
    environment.pipe.tests_folder = root / "Tests";
    environment.single_tests = std::make_shared<NoSingleTests>();
    CRunwardenModule module(environment);
    for (long i = 1; i <= clients; ++i) {
      // Shifting gives each client a distinct nonzero id: 1 becomes 0x100 and 255 becomes 0xFF00.
      HRESULT hr = module.server().AddClient(L"Client", L"", static_cast<DWORD>(i << 8));
      if (FAILED(hr)) {
        std::fprintf(stderr, "client %ld not started: 0x%08X\n", i, static_cast<unsigned>(hr));
        return 1;
      }
    }
    std::printf("connected programs: %d\n", module.server().GetClientCount());

    std::vector<double> cpu, wall;
    for (long pass = 0; pass < passes; ++pass) {
      double cpu_before = CpuMs(CLOCK_PROCESS_CPUTIME_ID);
      auto wall_before = std::chrono::steady_clock::now();
      module.HandleClients();
      cpu.push_back(CpuMs(CLOCK_PROCESS_CPUTIME_ID) - cpu_before);
      wall.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before)
              .count());
    }
    // Sorted, the front is the minimum and the back the maximum. With 20 passes the median is
    // index 10, the upper of the two middle values.
    std::sort(cpu.begin(), cpu.end());
    std::sort(wall.begin(), wall.end());
    double median = cpu[cpu.size() / 2];
    std::printf(
        "HandleClients pass, %ld passes: CPU min %.2f ms, median %.2f ms, max %.2f ms; "
        "wall median %.2f ms (budget %.0f ms CPU): %s\n",
        passes, cpu.front(), median, cpu.back(), wall[wall.size() / 2], kPassBudgetMs,
        cpu.back() < kPassBudgetMs ? "PASS" : "FAIL");
    if (cpu.back() >= kPassBudgetMs)
      result = 1;

    // The service's own loop with its timers, and nothing else to do.
    runwarden::ServiceLoop loop;
    module.GlobalInit(loop);
    // Both clocks start after GlobalInit, so its setup is not charged to the idle time.
    double cpu_before = ProcessCpuMs();
    auto wall_before = std::chrono::steady_clock::now();
    // Run holds this thread until a stop is requested, so the request comes from another one. It
    // uses loop by reference and is joined before loop goes away.
    std::thread stopper([&loop, idle_seconds] {
      std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
      loop.RequestStop();
    });
    loop.Run();
    stopper.join();
    double cpu_ms = ProcessCpuMs() - cpu_before;
    double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall_before)
            .count();
    // Uses the measured wall time, not the requested seconds: 300 ms of CPU over 60000 ms is 0.5
    // %.
    double percent = 100.0 * cpu_ms / wall_ms;
    std::printf(
        "idle with %d programs for %.0f s: %.1f ms CPU, %.3f %% of one core "
        "(budget %.0f %%): %s\n",
        module.server().GetClientCount(), wall_ms / 1000.0, cpu_ms, percent, kIdleBudgetPercent,
        percent < kIdleBudgetPercent ? "PASS" : "FAIL");
    if (percent >= kIdleBudgetPercent)
      result = 1;
    // Called while the loop handed to GlobalInit still exists; declared after the module, it is
    // destroyed first.
    module.Shutdown();
  }
  // With an error code, a failed removal neither throws nor changes the exit code.
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return result;
}
