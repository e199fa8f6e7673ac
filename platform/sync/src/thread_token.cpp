// Thread tokens: random per process, counted per thread, renewed in the child after fork.
#include "thread_token.h"

#include <pthread.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace platform::sync::detail {
namespace {

std::atomic<std::uint64_t> g_seed{0};
std::atomic<std::uint64_t> g_counter{0};
thread_local std::uint64_t t_token = 0;

std::uint64_t Mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

std::uint64_t FreshSeed() {
  std::uint64_t seed = 0;
  if (getrandom(&seed, sizeof seed, 0) != sizeof seed) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    seed = Mix(static_cast<std::uint64_t>(getpid()) << 32 ^
               static_cast<std::uint64_t>(now.tv_nsec) ^ static_cast<std::uint64_t>(now.tv_sec));
  }
  return seed | 1;
}

void RenewAfterFork() {
  // The child's only thread inherited the parent thread's token; both would otherwise own the
  // parent's mutexes.
  g_seed.store(FreshSeed());
  t_token = 0;
}

std::uint64_t Seed() {
  std::uint64_t seed = g_seed.load(std::memory_order_acquire);
  if (seed != 0)
    return seed;
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, RenewAfterFork);
    return true;
  }();
  (void)registered;
  std::uint64_t fresh = FreshSeed();
  if (g_seed.compare_exchange_strong(seed, fresh))
    return fresh;
  return seed;
}

}  // namespace

std::uint64_t ThreadToken() {
  if (t_token == 0) {
    std::uint64_t token = 0;
    while (token == 0)
      token = Mix(Seed() + g_counter.fetch_add(1));
    t_token = token;
  }
  return t_token;
}

}  // namespace platform::sync::detail
