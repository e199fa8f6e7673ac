// Echo round trips to 127.0.0.1: our echo socket reused, the card test's one handle per request,
// and `ping -c 100 -i 0.002 127.0.0.1` of iputils on the same machine. Each reports its average
// round-trip time in microseconds (rtt_us) so that they read side by side.
#include <arpa/inet.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cablor/CardTest.h"
#include "platform/net.h"

namespace {

const in_addr_t kLoopback = ::inet_addr("127.0.0.1");

void BM_EchoSocket(benchmark::State& state) {
  std::unique_ptr<platform::net::EchoSocket> socket = platform::net::EchoSocket::Open();
  if (!socket) {
    state.SkipWithError("no ICMP socket (ping group range or CAP_NET_RAW)");
    return;
  }
  char data[57] = "round trip";
  platform::net::EchoOptions options{255, 0, true};
  double total_us = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    platform::net::EchoReply reply = socket->Send(kLoopback, data, sizeof(data), options, 1000);
    total_us +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (reply.status != 0) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  state.counters["rtt_us"] = total_us / static_cast<double>(state.iterations());
  state.counters["raw_socket"] = socket->raw() ? 1 : 0;
}
BENCHMARK(BM_EchoSocket)->Iterations(100);

// What one request of a ping series costs: a new handle, the request, no delay.
void BM_SendEcho(benchmark::State& state) {
  double total_us = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CablorName::EchoResult result = CablorName::SendEcho(kLoopback, 1000, 0);
    total_us +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    if (result.status != 0) {
      state.SkipWithError("echo failed");
      return;
    }
  }
  state.counters["rtt_us"] = total_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SendEcho)->Iterations(100);

// The system's ping: 100 requests, 2 ms apart; its own average round trip.
void BM_IputilsPing(benchmark::State& state) {
  double average_ms = -1;
  for (auto _ : state) {
    FILE* pipe = ::popen("ping -q -c 100 -i 0.002 127.0.0.1 2>&1", "r");
    if (pipe == nullptr) {
      state.SkipWithError("cannot run ping");
      return;
    }
    std::array<char, 512> line{};
    while (std::fgets(line.data(), line.size(), pipe) != nullptr) {
      double min = 0, avg = 0, max = 0, mdev = 0;
      // "rtt min/avg/max/mdev = 0.010/0.021/0.050/0.006 ms"
      if (std::sscanf(line.data(), "rtt min/avg/max/mdev = %lf/%lf/%lf/%lf", &min, &avg, &max,
                      &mdev) == 4)
        average_ms = avg;
    }
    if (::pclose(pipe) != 0 || average_ms < 0) {
      state.SkipWithError("ping failed (is iputils-ping installed?)");
      return;
    }
  }
  state.counters["rtt_us"] = average_ms * 1000.0;
}
BENCHMARK(BM_IputilsPing)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
