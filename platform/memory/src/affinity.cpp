// Processor binding with sched_setaffinity and thread priorities as per-thread nice values.
#include "platform/affinity.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/process.h"
#include "platform/sysinfo.h"

namespace platform {

namespace {

// Bounds the mask loops: with a 64-bit DWORD_PTR, bits 0 to 63 are used, and processors numbered
// higher have no place in a mask.
constexpr int kMaskBits = static_cast<int>(sizeof(DWORD_PTR) * 8);

// Bits that BindCurrentThread strips from a requested mask. Atomic because workers may bind
// themselves while a test changes it.
std::atomic<DWORD_PTR> g_unavailable{0};

DWORD_PTR MaskOf(const cpu_set_t& set) {
  DWORD_PTR mask = 0;
  for (int cpu = 0; cpu < kMaskBits && cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set))
      mask |= DWORD_PTR{1} << cpu;
  }
  return mask;
}

// A tid of 0 means the calling thread. The result is 0 when the system call fails, so callers can
// read 0 as having no answer.
DWORD_PTR AffinityOf(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(tid, sizeof set, &set) != 0)
    return 0;
  return MaskOf(set);
}

// Linux keeps nice values and affinity per thread, so the priority calls need this kernel id and
// not the process id, which names the main thread.
pid_t ThreadId() {
  return static_cast<pid_t>(::syscall(SYS_gettid));
}

// -1 is a nice value as well as getpriority's failure; errno tells them apart.
bool NiceOf(pid_t tid, int* nice) {
  // getpriority leaves errno alone on success, so a stale value would turn a genuine nice of -1
  // into a failure.
  errno = 0;
  int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (value == -1 && errno != 0)
    return false;
  *nice = value;
  return true;
}

// The nice value that THREAD_PRIORITY_NORMAL stands for: the process's when first asked.
int BaseNice() {
  // Computed once and then fixed, so later nice changes do not shift what the relative levels
  // mean. SetThreadPriority asks for it before it changes anything, which keeps its own change out
  // of the base.
  static const int base = [] {
    int nice = 0;
    return NiceOf(::getpid(), &nice) ? nice : 0;
  }();
  return base;
}

// One row per thread priority. Relative rows are added to the base and clamped, absolute rows are
// used as they stand.
struct Level {
  int priority;
  int nice;  // offset from the base, or the nice value itself when absolute
  bool absolute;
};
constexpr Level kLevels[] = {
    {THREAD_PRIORITY_IDLE, 19, true},           {THREAD_PRIORITY_LOWEST, 10, false},
    {THREAD_PRIORITY_BELOW_NORMAL, 5, false},   {THREAD_PRIORITY_NORMAL, 0, false},
    {THREAD_PRIORITY_ABOVE_NORMAL, -5, false},  {THREAD_PRIORITY_HIGHEST, -10, false},
    {THREAD_PRIORITY_TIME_CRITICAL, -20, true},
};

int ClampNice(int nice) {
  return nice < -20 ? -20 : nice > 19 ? 19 : nice;
}

}  // namespace

DWORD_PTR ProcessAffinity() {
  return AffinityOf(::getpid());
}

DWORD_PTR CurrentThreadAffinity() {
  return AffinityOf(0);
}

void SetProcessorsUnavailableForTesting(DWORD_PTR mask) {
  g_unavailable.store(mask);
}

DWORD BindCurrentThread(DWORD_PTR mask, DWORD_PTR* previous) {
  // What sched_setaffinity answers for a mask of processors that are all offline.
  mask &= ~g_unavailable.load();
  // Reached for an empty request as well as for one that names nothing but unavailable processors.
  if (mask == 0)
    return ERROR_INVALID_PARAMETER;
  // Must be read before sched_setaffinity replaces the mask. *previous is written only after
  // success.
  DWORD_PTR before = CurrentThreadAffinity();
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < kMaskBits && cpu < CPU_SETSIZE; ++cpu) {
    if (mask & (DWORD_PTR{1} << cpu))
      CPU_SET(cpu, &set);
  }
  if (::sched_setaffinity(0, sizeof set, &set) != 0)
    return Win32ErrorFromErrno(errno);
  if (previous != nullptr)
    *previous = before;
  return ERROR_SUCCESS;
}

// With base 15, THREAD_PRIORITY_LOWEST gives 15 + 10 = 25, clamped to 19, the same nice value as
// THREAD_PRIORITY_IDLE. Clamping can therefore make several priorities share one nice value.
int NiceForPriority(int priority, int base) {
  for (const Level& level : kLevels) {
    if (level.priority == priority)
      return level.absolute ? level.nice : ClampNice(base + level.nice);
  }
  return kNoNice;
}

// Scans the levels for the smallest distance, starting from normal. With base 0 and nice 7 the
// distances are 7 for normal, 12 for idle, 3 for lowest and 2 for below normal, so the result is
// THREAD_PRIORITY_BELOW_NORMAL. With base 15 and nice 19, lowest and idle both lie at distance 0
// and lowest wins.
int PriorityForNice(int nice, int base) {
  int best = THREAD_PRIORITY_NORMAL;
  int best_distance = std::abs(nice - base);
  for (const Level& level : kLevels) {
    int distance = std::abs(nice - NiceForPriority(level.priority, base));
    // Levels nearer to normal win ties: they come first when sorted by |priority|.
    if (distance < best_distance ||
        (distance == best_distance && std::abs(level.priority) < std::abs(best))) {
      best = level.priority;
      best_distance = distance;
    }
  }
  return best;
}

}  // namespace platform

DWORD_PTR SetThreadAffinityMask(HANDLE thread, DWORD_PTR mask) {
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  DWORD_PTR previous = 0;
  DWORD error = platform::BindCurrentThread(mask, &previous);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return 0;
  }
  return previous;
}

BOOL GetProcessAffinityMask(HANDLE process, DWORD_PTR* processMask, DWORD_PTR* systemMask) {
  if (processMask == nullptr || systemMask == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The pseudo handle is compared first; a real handle counts as ours when its process id matches.
  if (process != GetCurrentProcess() && GetProcessId(process) != GetCurrentProcessId()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  *processMask = platform::ProcessAffinity();
  *systemMask = platform::ReadProcessorInfo().active_mask | *processMask;
  // An empty mask means the affinity could not be read. Both outputs have been written by then, so
  // callers must go by the return value.
  if (*processMask == 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  return TRUE;
}

BOOL SetThreadPriority(HANDLE thread, int priority) {
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  int target = platform::NiceForPriority(priority, platform::BaseNice());
  if (target == platform::kNoNice) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const pid_t tid = platform::ThreadId();
  int current = 0;
  // Skips the system call when nothing would change, so no privilege is needed for it. If the
  // current value cannot be read, setpriority decides.
  if (platform::NiceOf(tid, &current) && current == target)
    return TRUE;
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) != 0) {
    // Linux reports EACCES when a thread lowers its nice value without the right to do so.
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_PRIVILEGE_NOT_HELD
                                                   : platform::Win32ErrorFromErrno(errno));
    return FALSE;
  }
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  if (thread != GetCurrentThread()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  int nice = 0;
  if (!platform::NiceOf(platform::ThreadId(), &nice)) {
    SetLastError(platform::Win32ErrorFromErrno(errno));
    return THREAD_PRIORITY_ERROR_RETURN;
  }
  return platform::PriorityForNice(nice, platform::BaseNice());
}
