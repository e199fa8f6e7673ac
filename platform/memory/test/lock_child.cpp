// Test child: lock_child <RLIMIT_MEMLOCK bytes> <pages to ask> <result file>. Drops CAP_IPC_LOCK
// when it has it, lowers its lock limit, asks for pages and writes what it got:
// "ok=<0|1> pages=<n> error=<code> privilege=<0|1>".
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/memory.h"
#include "platform/process.h"

namespace {

bool DropLockCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return false;
  data[0].effective &= ~(1u << CAP_IPC_LOCK);
  data[0].permitted &= ~(1u << CAP_IPC_LOCK);
  data[0].inheritable &= ~(1u << CAP_IPC_LOCK);
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4)
    return 2;
  rlim_t limit = std::strtoull(argv[1], nullptr, 10);
  ULONG_PTR asked = std::strtoull(argv[2], nullptr, 10);
  if (!DropLockCapability())
    return 3;
  rlimit lock_limit{limit, limit};
  if (::setrlimit(RLIMIT_MEMLOCK, &lock_limit) != 0)
    return 4;

  std::vector<ULONG_PTR> frames(asked);
  ULONG_PTR count = asked;
  BOOL ok = AllocateUserPhysicalPages(GetCurrentProcess(), &count, frames.data());
  DWORD error = ok ? 0 : GetLastError();
  std::ofstream(argv[3]) << "ok=" << ok << " pages=" << count << " error=" << error
                         << " privilege=" << platform::memory::HoldsLockPagesPrivilege();
  if (ok)
    FreeUserPhysicalPages(GetCurrentProcess(), &count, frames.data());
  return 0;
}
