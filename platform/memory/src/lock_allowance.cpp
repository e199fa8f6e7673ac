// How much memory the process may lock: CAP_IPC_LOCK lifts the limit, else RLIMIT_MEMLOCK less
// what the process holds locked already (VmLck).
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/memory.h"
#include "platform/token.h"

namespace platform::memory {

namespace {

ULONGLONG LockedBytes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmLck:", 0) == 0)
      return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

LockAllowance QueryLockAllowance() {
  LockAllowance allowance;
  rlimit limit{};
  if (HasPrivilege("SeLockMemoryPrivilege") || ::getrlimit(RLIMIT_MEMLOCK, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY) {
    // Without an answer from getrlimit the kernel's own refusal is the limit that counts.
    allowance.unlimited = true;
    return allowance;
  }
  allowance.limit = limit.rlim_cur;
  ULONGLONG locked = LockedBytes();
  allowance.bytes = locked < allowance.limit ? allowance.limit - locked : 0;
  return allowance;
}

bool HoldsLockPagesPrivilege(ULONGLONG bytes) {
  LockAllowance allowance = QueryLockAllowance();
  return allowance.unlimited || allowance.limit >= bytes;
}

}  // namespace platform::memory
