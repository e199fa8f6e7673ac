// Processor binding seen by the kernel (sched_getaffinity) and thread priorities as nice values.
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/affinity.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "platform/token.h"

namespace {

// Checks that thread bindings and priorities set through the Windows-style calls reach the Linux
// kernel, by reading them back with sched_getaffinity, sched_getcpu and getpriority. Linux keeps
// both settings per thread, so tests that change them do it on a std::thread that is joined at
// once, and the thread running the later tests keeps its own. The mask and nice conversions change
// nothing and are checked directly on the test's thread. Expected values are worked out from the
// process's own mask, nice value and rights, so the tests fit restricted machines too.
class AffinityTest : public platform::testing::MachineRootTest {};

std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
  DWORD_PTR mask = platform::ProcessAffinity();
  for (int cpu = 0; cpu < 64; ++cpu) {
    // The one must be as wide as the mask: a plain int shifted by 31 or more could not reach the
    // upper processors.
    if (mask & (DWORD_PTR{1} << cpu))
      cpus.push_back(cpu);
  }
  return cpus;
}

int KernelNice() {
  // PRIO_PROCESS with a thread id gives the nice value of that single thread, not of the whole
  // process.
  return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

TEST_F(AffinityTest, ThreadRunsOnlyWhereItWasBound) {
  std::vector<int> cpus = AllowedCpus();
  ASSERT_FALSE(cpus.empty());
  DWORD_PTR process_before = platform::ProcessAffinity();
  // The lowest and the highest allowed processor; with just one allowed, the same one is bound
  // twice.
  for (int cpu : {cpus.front(), cpus.back()}) {
    std::thread([cpu, process_before] {
      DWORD_PTR previous = SetThreadAffinityMask(GetCurrentThread(), DWORD_PTR{1} << cpu);
      // A new thread inherits its creator's processors, so the mask it had before equals the
      // process mask.
      EXPECT_EQ(previous, process_before);
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
      EXPECT_EQ(CPU_COUNT(&set), 1);
      EXPECT_TRUE(CPU_ISSET(cpu, &set));
      EXPECT_EQ(::sched_getcpu(), cpu);
      EXPECT_EQ(platform::CurrentThreadAffinity(), DWORD_PTR{1} << cpu);
    }).join();
  }
  EXPECT_EQ(platform::ProcessAffinity(), process_before);
}

TEST_F(AffinityTest, BindingRefusesWhatCannotBeHonoured) {
  // Bit 63 if the process may not use that processor, otherwise 0, which skips the last check
  // below.
  DWORD_PTR outside = ~platform::ProcessAffinity() & (DWORD_PTR{1} << 63);
  std::thread([outside] {
    struct Case {
      const char* name;
      HANDLE thread;
      DWORD_PTR mask;
      DWORD error;
    } const cases[] = {
        {"empty mask", GetCurrentThread(), 0, ERROR_INVALID_PARAMETER},
        {"another thread", reinterpret_cast<HANDLE>(0x4444), 1, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
      // 0 can only mean failure, since a thread's previous mask has at least one bit.
      EXPECT_EQ(SetThreadAffinityMask(c.thread, c.mask), 0u) << c.name;
      EXPECT_EQ(GetLastError(), c.error) << c.name;
    }
    if (outside != 0) {
      EXPECT_EQ(SetThreadAffinityMask(GetCurrentThread(), outside), 0u);
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
  }).join();
}

TEST_F(AffinityTest, ProcessMaskIsTheMainThreadsProcessors) {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask));
  cpu_set_t set;
  CPU_ZERO(&set);
  // The process id is also the main thread's id, so this asks for the main thread's set.
  ASSERT_EQ(::sched_getaffinity(::getpid(), sizeof set, &set), 0);
  EXPECT_EQ(static_cast<int>(__builtin_popcountll(process_mask)), CPU_COUNT(&set));
  EXPECT_EQ(process_mask & ~system_mask, 0u);
  EXPECT_FALSE(GetProcessAffinityMask(GetCurrentProcess(), nullptr, &system_mask));
}

TEST_F(AffinityTest, PrioritiesMapToNiceValuesAndBack) {
  // The expected nice value is the base plus the level's step: base 12 with BELOW_NORMAL gives 12
  // + 5 = 17. No row needs clamping, so each can be checked in both directions.
  struct Case {
    int priority;
    int base;
    int nice;
  } const cases[] = {
      {THREAD_PRIORITY_IDLE, 0, 19},           {THREAD_PRIORITY_LOWEST, 0, 10},
      {THREAD_PRIORITY_BELOW_NORMAL, 0, 5},    {THREAD_PRIORITY_NORMAL, 0, 0},
      {THREAD_PRIORITY_ABOVE_NORMAL, 0, -5},   {THREAD_PRIORITY_HIGHEST, 0, -10},
      {THREAD_PRIORITY_TIME_CRITICAL, 0, -20}, {THREAD_PRIORITY_NORMAL, 12, 12},
      {THREAD_PRIORITY_BELOW_NORMAL, 12, 17},  {THREAD_PRIORITY_HIGHEST, 12, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::NiceForPriority(c.priority, c.base), c.nice) << c.priority;
    EXPECT_EQ(platform::PriorityForNice(c.nice, c.base), c.priority) << c.priority;
  }
  // Clamped to the nice range; values between levels go to the nearer one, ties towards normal.
  EXPECT_EQ(platform::NiceForPriority(THREAD_PRIORITY_LOWEST, 15), 19);
  // 3 is two away from 5 and three away from 0, so it reads as BELOW_NORMAL; 2 is nearer to 0.
  EXPECT_EQ(platform::PriorityForNice(3, 0), THREAD_PRIORITY_BELOW_NORMAL);
  EXPECT_EQ(platform::PriorityForNice(2, 0), THREAD_PRIORITY_NORMAL);
  EXPECT_EQ(platform::NiceForPriority(7, 0), platform::kNoNice);
}

TEST_F(AffinityTest, ThreadPriorityIsTheThreadsNiceValue) {
  std::thread([] {
    int base = KernelNice();
    ASSERT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL));

    ASSERT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));
    // The kernel's highest nice value is 19, so a base of 16 would end at 19 and not 21.
    EXPECT_EQ(KernelNice(), std::min(base + 5, 19));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_BELOW_NORMAL);
    // The same priority again changes nothing and needs nothing.
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL));

    rlimit nice_limit{};
    ::getrlimit(RLIMIT_NICE, &nice_limit);
    bool may_raise = platform::ProcessIdentity().capabilities >> 23 & 1;  // CAP_SYS_NICE
    // RLIMIT_NICE lets a thread go down to 20 minus the limit: a limit of 20 reaches nice 0,
    // enough to return to a base of 0.
    may_raise = may_raise || 20 - static_cast<int>(nice_limit.rlim_cur) <= base;
    BOOL back = SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    // Going back to normal lowers the nice value, which the kernel grants only with the capability
    // or the limit worked out above.
    EXPECT_EQ(back == TRUE, may_raise);
    if (back) {
      EXPECT_EQ(KernelNice(), base);
    } else {
      EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);
    }

    EXPECT_FALSE(SetThreadPriority(GetCurrentThread(), 7));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(SetThreadPriority(reinterpret_cast<HANDLE>(0x4444), 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetThreadPriority(reinterpret_cast<HANDLE>(0x4444)), THREAD_PRIORITY_ERROR_RETURN);
  }).join();
}

}  // namespace
