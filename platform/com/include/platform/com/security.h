// Who may call into this process's objects, and who is calling now. A call from another process
// carries the caller's uid and groups (read from the socket with SO_PEERCRED) and the
// impersonation level the caller grants; CoImpersonateClient turns them into the thread's token.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "platform/types.h"

namespace platform::com {

// The access check of CoInitializeSecurity, passed there as its security descriptor. A caller is
// admitted when `everyone` is set, or its uid is in `uids`, or its primary group or one of its
// groups is in `groups`. uid 0 (LocalSystem) is admitted only when listed.
struct AccessPolicy {
  static constexpr std::uint32_t kMagic = 0x57434F4D;
  std::uint32_t magic = kMagic;
  bool everyone = false;
  std::vector<uid_t> uids;
  std::vector<gid_t> groups;

  // uid 0, the process's own uid and the owner of the machine root: what a process that never
  // called CoInitializeSecurity admits.
  static AccessPolicy Default();
  static AccessPolicy Everyone();
};

struct CallerIdentity {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  DWORD impersonation_level = 0;  // RPC_C_IMP_LEVEL_*
};

bool Admits(const AccessPolicy& policy, const CallerIdentity& caller);

// The policy in force (Default() until CoInitializeSecurity sets one).
AccessPolicy ProcessAccessPolicy();
// The impersonation level this process grants the servers it calls (RPC_C_IMP_LEVEL_IDENTIFY
// until CoInitializeSecurity or CoSetProxyBlanket says otherwise).
DWORD ProcessImpersonationLevel();

// The caller of the call the thread is serving; null outside a call.
const CallerIdentity* CurrentCaller();

// Marks the thread as serving a call of `caller` for the life of the object. The remote layer
// uses it for every incoming call; a host that serves calls over a protocol of its own (the
// WMI service calling an in-process provider) uses it so that CoImpersonateClient works there
// too. On leaving, an impersonation the callee did not revert is reverted.
class ScopedCallContext {
 public:
  explicit ScopedCallContext(CallerIdentity caller);
  ~ScopedCallContext();
  ScopedCallContext(const ScopedCallContext&) = delete;
  ScopedCallContext& operator=(const ScopedCallContext&) = delete;

 private:
  CallerIdentity caller_;
  const CallerIdentity* previous_;
  bool previous_impersonating_;
};

}  // namespace platform::com
