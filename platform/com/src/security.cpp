// Process security (CoInitializeSecurity), the call context of a served call and client
// impersonation through the thread token.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "platform/com/runtime.h"
#include "platform/com/security.h"
#include "platform/machine.h"
#include "platform/token.h"

namespace platform::com {
namespace {

// Keeps the process-wide access policy and impersonation level, and for each thread the caller
// whose call it is serving. CoInitializeSecurity sets the process part once under the mutex, and
// readers take copies. A ScopedCallContext publishes the caller for the length of a call, and
// CoImpersonateClient and CoRevertToSelf switch the thread token on its behalf. Contexts nest, so
// they must end on the thread that made them, in reverse order.
struct ProcessSecurity {
  std::mutex mutex;
  bool initialized = false;
  AccessPolicy policy = AccessPolicy::Default();
  DWORD impersonation_level = RPC_C_IMP_LEVEL_IDENTIFY;
};

ProcessSecurity& Security() {
  // Reading the settings creates them with the default policy but does not mark them initialized,
  // so CoInitializeSecurity can still follow.
  static ProcessSecurity* security = new ProcessSecurity();  // used until the process ends
  return *security;
}

// Points into the ScopedCallContext of the innermost call on this thread, and is null outside a
// call.
thread_local const CallerIdentity* t_caller = nullptr;
thread_local bool t_impersonating = false;

ImpersonationLevel TokenLevel(DWORD rpc_level) {
  switch (rpc_level) {
    case RPC_C_IMP_LEVEL_ANONYMOUS:
      return ImpersonationLevel::kAnonymous;
    case RPC_C_IMP_LEVEL_IMPERSONATE:
      return ImpersonationLevel::kImpersonation;
    case RPC_C_IMP_LEVEL_DELEGATE:
      return ImpersonationLevel::kDelegation;
    // Unlisted levels, RPC_C_IMP_LEVEL_DEFAULT among them, become identification.
    default:
      return ImpersonationLevel::kIdentification;
  }
}

void Impersonate(const CallerIdentity& caller) {
  platform::SetThreadToken(caller.uid, caller.gid, caller.groups,
                           TokenLevel(caller.impersonation_level));
  t_impersonating = true;
}

void Revert() {
  // Without an impersonation made here, the thread token is left alone.
  if (!t_impersonating)
    return;
  platform::ClearThreadToken();
  t_impersonating = false;
}

}  // namespace

AccessPolicy AccessPolicy::Default() {
  AccessPolicy policy;
  policy.uids = {0, ::geteuid()};
  struct stat st {};
  // The owner of the machine root is admitted next to root and the process's own user; if stat
  // fails, those two remain.
  if (::stat(platform::MachineRoot().c_str(), &st) == 0)
    policy.uids.push_back(st.st_uid);
  return policy;
}

AccessPolicy AccessPolicy::Everyone() {
  AccessPolicy policy;
  policy.everyone = true;
  return policy;
}

bool Admits(const AccessPolicy& policy, const CallerIdentity& caller) {
  // An empty policy admits nobody: the caller must match by user, primary group or one of the
  // supplementary groups.
  if (policy.everyone)
    return true;
  if (std::find(policy.uids.begin(), policy.uids.end(), caller.uid) != policy.uids.end()) {
    return true;
  }
  auto listed = [&](gid_t g) {
    return std::find(policy.groups.begin(), policy.groups.end(), g) != policy.groups.end();
  };
  return listed(caller.gid) || std::any_of(caller.groups.begin(), caller.groups.end(), listed);
}

AccessPolicy ProcessAccessPolicy() {
  // Returns a copy, so the caller can check against it without holding the mutex.
  std::lock_guard<std::mutex> guard(Security().mutex);
  return Security().policy;
}

DWORD ProcessImpersonationLevel() {
  std::lock_guard<std::mutex> guard(Security().mutex);
  return Security().impersonation_level;
}

const CallerIdentity* CurrentCaller() {
  return t_caller;
}

ScopedCallContext::ScopedCallContext(CallerIdentity caller)
    : caller_(std::move(caller)), previous_(t_caller), previous_impersonating_(t_impersonating) {
  // A call served inside another (a callback) starts as the process, not as the outer caller.
  Revert();
  // Set after Revert and pointing at the member, so the identity lives as long as this context.
  t_caller = &caller_;
}

ScopedCallContext::~ScopedCallContext() {
  // Drops an impersonation the served call left on, before the outer caller is restored. That
  // caller's own impersonation is then set up again if it was active.
  Revert();
  t_caller = previous_;
  if (previous_impersonating_ && previous_ != nullptr)
    Impersonate(*previous_);
}

}  // namespace platform::com

HRESULT CoInitializeSecurity(void* security_descriptor, LONG, void*, void*, DWORD,
                             DWORD impersonation_level, void*, DWORD capabilities, void*) {
  using platform::com::AccessPolicy;
  auto& security = platform::com::Security();
  std::lock_guard<std::mutex> guard(security.mutex);
  // Only the first call takes effect; later ones leave policy and level unchanged.
  if (security.initialized)
    return RPC_E_TOO_LATE;
  // A null descriptor admits every caller. The capability flags are tested before `magic` is read,
  // as they say that the pointer refers to something other than an AccessPolicy.
  if (security_descriptor == nullptr) {
    security.policy = AccessPolicy::Everyone();
  } else if ((capabilities & (EOAC_APPID | EOAC_ACCESS_CONTROL)) == 0 &&
             static_cast<const AccessPolicy*>(security_descriptor)->magic == AccessPolicy::kMagic) {
    security.policy = *static_cast<const AccessPolicy*>(security_descriptor);
  } else {
    // A descriptor of another kind (an AppID, a token's owner and group): the default check.
    security.policy = AccessPolicy::Default();
  }
  security.impersonation_level = impersonation_level == RPC_C_IMP_LEVEL_DEFAULT
                                     ? RPC_C_IMP_LEVEL_IDENTIFY
                                     : impersonation_level;
  security.initialized = true;
  return S_OK;
}

HRESULT CoImpersonateClient() {
  const platform::com::CallerIdentity* caller = platform::com::t_caller;
  // Outside a served call there is no client to act as.
  if (caller == nullptr)
    return RPC_E_CALL_COMPLETE;
  platform::com::Impersonate(*caller);
  return S_OK;
}

HRESULT CoRevertToSelf() {
  if (platform::com::t_caller == nullptr)
    return RPC_E_CALL_COMPLETE;
  platform::com::Revert();
  return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authn_service, DWORD authz_service,
                          OLECHAR* server_principal, DWORD authn_level, DWORD imp_level,
                          void* auth_info, DWORD capabilities) {
  if (proxy == nullptr)
    return E_INVALIDARG;
  // The settings apply to this proxy through its own IClientSecurity; the process-wide values are
  // not touched.
  IClientSecurity* security = nullptr;
  HRESULT hr = proxy->QueryInterface(IID_IClientSecurity, reinterpret_cast<void**>(&security));
  if (FAILED(hr))
    return hr;
  hr = security->SetBlanket(proxy, authn_service, authz_service, server_principal, authn_level,
                            imp_level, auth_info, capabilities);
  security->Release();
  return hr;
}
