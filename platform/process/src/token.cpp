// Identities, the privilege table, token states and SIDs.
#include <grp.h>
#include <linux/capability.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/text.h"
#include "proc_fs.h"
#include "token_state.h"

namespace platform {
namespace detail {
namespace {

// Builds token states from process or caller identities, keeps their privilege attributes, and
// composes the SIDs that describe users and groups. An identity first decides which table
// privileges are held; the resulting attribute map is then read and changed under the token's
// mutex. Our own process shares one cached token that is rebuilt when its identity changes, while
// a thread may carry an impersonation token that takes precedence in EffectiveToken. Group
// membership and SIDs are derived from the identity on request and are not stored in the token.
constexpr BYTE kNtAuthority[6] = {0, 0, 0, 0, 0, 5};
constexpr BYTE kWorldAuthority[6] = {0, 0, 0, 0, 0, 1};
// The authority under which uids and gids get SIDs of their own.
constexpr BYTE kUnixAuthority[6] = {0, 0, 0, 0, 0, 22};

// Groups are compared in order, so the same groups listed differently count as a change;
// ProcessToken then merely builds a new state.
bool SameIdentity(const Identity& a, const Identity& b) {
  return a.uid == b.uid && a.gid == b.gid && a.groups == b.groups &&
         a.capabilities == b.capabilities;
}

// A privilege that is not held has no entry at all, while one that is held but disabled has an
// entry of 0. The other methods rely on this difference.
std::map<DWORD, DWORD> InitialAttributes(const Identity& identity) {
  std::map<DWORD, DWORD> attributes;
  for (const PrivilegeDef& privilege : Privileges()) {
    if (!Holds(identity, privilege))
      continue;
    attributes[privilege.luid] =
        privilege.enabled_by_default ? SE_PRIVILEGE_ENABLED_BY_DEFAULT | SE_PRIVILEGE_ENABLED : 0;
  }
  return attributes;
}

// A missing group makes getgrnam_r return 0 with a null result, so both are tested. Names that are
// not found or fail to look up add nothing.
std::vector<gid_t> AdminGroupIds() {
  std::vector<gid_t> ids;
  for (const char* name : {"sudo", "wheel", "admin"}) {
    group entry{};
    group* result = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &result) == 0 && result) {
      ids.push_back(result->gr_gid);
    }
  }
  return ids;
}

// Empty while the thread is not impersonating. Being thread-local it needs no lock, and one
// thread's impersonation does not show in another.
thread_local std::shared_ptr<TokenState> t_thread_token;

}  // namespace

// A capability of -1 marks a privilege without a Linux counterpart, which Holds then grants to uid
// 0 or to everyone. The listed LUIDs start at 3, so 0 matches no entry; AdjustTokenPrivileges
// depends on that.
const std::vector<PrivilegeDef>& Privileges() {
  static const std::vector<PrivilegeDef> privileges = {
      {"SeAssignPrimaryTokenPrivilege", 3, -1, false, false},
      {"SeLockMemoryPrivilege", 4, CAP_IPC_LOCK, false, false},
      {"SeIncreaseQuotaPrivilege", 5, -1, false, false},
      {"SeTcbPrivilege", 7, -1, false, false},
      {"SeSecurityPrivilege", 8, CAP_AUDIT_CONTROL, false, false},
      {"SeBackupPrivilege", 17, CAP_DAC_READ_SEARCH, false, false},
      {"SeShutdownPrivilege", 19, CAP_SYS_BOOT, false, false},
      {"SeDebugPrivilege", 20, CAP_SYS_PTRACE, false, false},
      {"SeChangeNotifyPrivilege", 23, -1, true, true},
  };
  return privileges;
}

const PrivilegeDef* FindPrivilege(std::string_view name) {
  for (const PrivilegeDef& privilege : Privileges()) {
    if (EqualsNoCase(privilege.name, name))
      return &privilege;
  }
  return nullptr;
}

const PrivilegeDef* FindPrivilege(DWORD luid) {
  for (const PrivilegeDef& privilege : Privileges()) {
    if (privilege.luid == luid)
      return &privilege;
  }
  return nullptr;
}

// The order of the tests matters: a negative capability must not reach the shift. For
// SeDebugPrivilege the capability is CAP_SYS_PTRACE, number 19, so bit 19 of the mask decides.
bool Holds(const Identity& identity, const PrivilegeDef& privilege) {
  if (privilege.everyone)
    return true;
  if (privilege.capability < 0)
    return identity.uid == 0;
  return (identity.capabilities >> privilege.capability) & 1u;
}

// Root is an enabled administrator whatever its groups are. Membership of an administrative group
// alone gives only kDenyOnly, since such a user could become root but is not root now.
AdminMembership AdminMembershipOf(const Identity& identity) {
  if (identity.uid == 0)
    return AdminMembership::kEnabled;
  // Looked up once per process, so later changes to the group database are not seen until a
  // restart.
  static const std::vector<gid_t> admin_groups = AdminGroupIds();
  for (gid_t admin : admin_groups) {
    if (identity.gid == admin ||
        std::find(identity.groups.begin(), identity.groups.end(), admin) != identity.groups.end()) {
      return AdminMembership::kDenyOnly;
    }
  }
  return AdminMembership::kNone;
}

// The attributes are computed from the member identity_, because the parameter has been moved from
// by then. That requires identity_ to be declared before attributes_ in the class.
TokenState::TokenState(Identity identity, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
                       DWORD session_id)
    : identity_(std::move(identity)),
      type_(type),
      level_(level),
      session_id_(session_id),
      attributes_(InitialAttributes(identity_)) {}

// The constructor fills in the initial attributes, which are then replaced by the current ones, so
// privileges enabled or removed here are the same in the copy. Afterwards the two states change
// independently.
std::shared_ptr<TokenState> TokenState::Duplicate(TOKEN_TYPE type,
                                                  SECURITY_IMPERSONATION_LEVEL level) {
  std::lock_guard lock(mutex_);
  auto copy = std::make_shared<TokenState>(identity_, type, level, session_id_);
  copy->attributes_ = attributes_;
  return copy;
}

DWORD TokenState::session_id() {
  std::lock_guard lock(mutex_);
  return session_id_;
}

void TokenState::set_session_id(DWORD session_id) {
  std::lock_guard lock(mutex_);
  session_id_ = session_id;
}

// Returns a copy, so callers can iterate without holding the lock.
std::map<DWORD, DWORD> TokenState::PrivilegeAttributes() {
  std::lock_guard lock(mutex_);
  return attributes_;
}

std::optional<DWORD> TokenState::AttributesOf(DWORD luid) {
  std::lock_guard lock(mutex_);
  auto it = attributes_.find(luid);
  if (it == attributes_.end())
    return std::nullopt;
  return it->second;
}

// Changes only privileges that have an entry, so this cannot grant one. ProcessToken relies on
// that when it carries old attributes over to an identity that holds less.
void TokenState::SetAttributes(DWORD luid, DWORD attributes) {
  std::lock_guard lock(mutex_);
  auto it = attributes_.find(luid);
  if (it != attributes_.end())
    it->second = attributes;
}

void TokenState::Remove(DWORD luid) {
  std::lock_guard lock(mutex_);
  attributes_.erase(luid);
}

// Works on a copy and commits it only if accept agrees, so a refusal leaves the token unchanged.
// The lock is held throughout, including during accept, so the previous values reported belong to
// exactly the state being replaced.
bool TokenState::Adjust(bool disable_all, const std::vector<Change>& changes,
                        const std::function<bool(const std::vector<Change>& previous)>& accept,
                        bool* all_held) {
  std::lock_guard lock(mutex_);
  *all_held = true;
  std::map<DWORD, DWORD> next = attributes_;
  if (disable_all) {
    // Only the enabled bit is cleared; the privileges stay held and keep their enabled-by-default
    // bit.
    for (auto& [luid, attributes] : next)
      attributes &= ~SE_PRIVILEGE_ENABLED;
  } else {
    for (const Change& change : changes) {
      auto it = next.find(change.luid);
      if (it == next.end()) {
        *all_held = false;
        // A privilege that is not held is reported through all_held, but the remaining changes are
        // still applied.
        continue;
      }
      // Removal wins when the enabled bit is set as well. The entry is gone afterwards, so a later
      // change in the same list for this LUID counts as not held.
      if ((change.attributes & SE_PRIVILEGE_REMOVED) != 0) {
        next.erase(it);
      } else if ((change.attributes & SE_PRIVILEGE_ENABLED) != 0) {
        it->second |= SE_PRIVILEGE_ENABLED;
      } else {
        it->second &= ~SE_PRIVILEGE_ENABLED;
      }
    }
  }
  // Only real differences are listed, with their old values: enabling a privilege that is already
  // enabled adds nothing.
  std::vector<Change> previous;
  for (const auto& [luid, attributes] : attributes_) {
    auto it = next.find(luid);
    if (it == next.end() || it->second != attributes)
      previous.push_back({luid, attributes});
  }
  if (!accept(previous))
    return false;
  attributes_ = std::move(next);
  return true;
}

std::shared_ptr<TokenState> ProcessToken() {
  // Both outlive static destructors that may still ask for the token.
  static std::mutex* mutex = new std::mutex;
  static std::shared_ptr<TokenState>* token = new std::shared_ptr<TokenState>;
  Identity identity = ProcessIdentity();
  std::lock_guard lock(*mutex);
  // A process that changed its ids or capabilities since gets a token for what it is now, with
  // the enabled state of what it still holds.
  if (!*token || !SameIdentity((*token)->identity(), identity)) {
    // Session 0 stands in when the session id cannot be read.
    auto fresh = std::make_shared<TokenState>(identity, TokenPrimary, SecurityImpersonation,
                                              ReadSessionId(::getpid()).value_or(0));
    if (*token) {
      for (const auto& [luid, attributes] : (*token)->PrivilegeAttributes()) {
        fresh->SetAttributes(luid, attributes);
      }
    }
    *token = std::move(fresh);
  }
  return *token;
}

// Our own process gets the shared token, so adjustments through one handle show through others.
// Another process gets a new state on each call, so adjustments to it stay with that state.
std::shared_ptr<TokenState> TokenOfProcess(pid_t pid) {
  if (pid == ::getpid())
    return ProcessToken();
  std::optional<Identity> identity = IdentityOfProcess(pid);
  if (!identity)
    return nullptr;
  return std::make_shared<TokenState>(std::move(*identity), TokenPrimary, SecurityImpersonation,
                                      ReadSessionId(pid).value_or(0));
}

std::shared_ptr<TokenState> ThreadToken() {
  return t_thread_token;
}

std::shared_ptr<TokenState> EffectiveToken() {
  std::shared_ptr<TokenState> thread = ThreadToken();
  return thread ? thread : ProcessToken();
}

// Layout: revision, count, six authority bytes, then four bytes per sub-authority in host order.
// Two sub-authorities give 8 + 4 * 2 = 16 bytes.
SidBytes MakeSid(const BYTE (&authority)[6], const std::vector<DWORD>& sub_authorities) {
  SidBytes sid(8 + 4 * sub_authorities.size());
  sid[0] = SID_REVISION;
  sid[1] = static_cast<BYTE>(sub_authorities.size());
  std::copy(authority, authority + 6, sid.begin() + 2);
  for (std::size_t i = 0; i < sub_authorities.size(); ++i) {
    std::memcpy(sid.data() + 8 + 4 * i, &sub_authorities[i], 4);
  }
  return sid;
}

// Root maps to the LocalSystem SID. Other users get a leading 1 where GroupSid puts a 2, so uid
// 1000 and gid 1000 have different SIDs.
SidBytes UserSid(uid_t uid) {
  if (uid == 0)
    return MakeSid(kNtAuthority, {SECURITY_LOCAL_SYSTEM_RID});
  return MakeSid(kUnixAuthority, {1, static_cast<DWORD>(uid)});
}

SidBytes GroupSid(gid_t gid) {
  return MakeSid(kUnixAuthority, {2, static_cast<DWORD>(gid)});
}

SidBytes EveryoneSid() {
  return MakeSid(kWorldAuthority, {SECURITY_WORLD_RID});
}

SidBytes AdministratorsSid() {
  return MakeSid(kNtAuthority, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS});
}

std::vector<GroupEntry> GroupsOf(const Identity& identity) {
  constexpr DWORD kEnabled = SE_GROUP_MANDATORY | SE_GROUP_ENABLED_BY_DEFAULT | SE_GROUP_ENABLED;
  std::vector<GroupEntry> groups;
  groups.push_back({EveryoneSid(), kEnabled});
  switch (AdminMembershipOf(identity)) {
    case AdminMembership::kEnabled:
      groups.push_back({AdministratorsSid(), kEnabled | SE_GROUP_OWNER});
      break;
    case AdminMembership::kDenyOnly:
      // Without SE_GROUP_ENABLED this entry is listed but does not count as membership in
      // CheckTokenMembership.
      groups.push_back({AdministratorsSid(), SE_GROUP_USE_FOR_DENY_ONLY});
      break;
    case AdminMembership::kNone:
      break;
  }
  groups.push_back({GroupSid(identity.gid), kEnabled});
  for (gid_t gid : identity.groups) {
    // The supplementary list may repeat the primary group, which was added above. With gid 1000
    // and groups {27, 1000}, only 27 is added here.
    if (gid != identity.gid)
      groups.push_back({GroupSid(gid), kEnabled});
  }
  return groups;
}

}  // namespace detail

Identity ProcessIdentity() {
  if (std::optional<Identity> identity = IdentityOfProcess(::getpid()))
    return *identity;
  Identity identity;
  identity.uid = ::geteuid();
  identity.gid = ::getegid();
  int count = ::getgroups(0, nullptr);
  if (count > 0) {
    identity.groups.resize(static_cast<std::size_t>(count));
    count = ::getgroups(count, identity.groups.data());
    // The second call can fail if the group list grew in between; its -1 must not become a huge
    // size, so the list is emptied instead.
    identity.groups.resize(count > 0 ? static_cast<std::size_t>(count) : 0);
  }
  return identity;
}

std::optional<Identity> IdentityOfProcess(pid_t pid) {
  std::optional<detail::ProcStatus> status = detail::ReadProcStatus(pid);
  if (!status)
    return std::nullopt;
  Identity identity;
  identity.uid = status->uid;
  identity.gid = status->gid;
  identity.groups = std::move(status->groups);
  identity.capabilities = status->effective_capabilities;
  return identity;
}

// Here capabilities follow from the uid alone: all 64 bits for root, none for others. Holds
// therefore grants a non-root caller only the privileges open to everyone.
Identity CallerIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  Identity identity;
  identity.uid = uid;
  identity.gid = gid;
  identity.groups = std::move(groups);
  identity.capabilities = uid == 0 ? ~std::uint64_t{0} : 0;
  return identity;
}

// Replaces any token the calling thread already has and takes the session from the process token.
// The cast requires ImpersonationLevel to number its levels like SECURITY_IMPERSONATION_LEVEL.
void SetThreadToken(uid_t uid, gid_t gid, std::vector<gid_t> groups, ImpersonationLevel level) {
  std::shared_ptr<detail::TokenState> process = detail::ProcessToken();
  detail::t_thread_token = std::make_shared<detail::TokenState>(
      CallerIdentity(uid, gid, std::move(groups)), TokenImpersonation,
      static_cast<SECURITY_IMPERSONATION_LEVEL>(level), process->session_id());
}

void ClearThreadToken() {
  detail::t_thread_token.reset();
}

std::optional<Identity> ThreadIdentity() {
  std::shared_ptr<detail::TokenState> token = detail::ThreadToken();
  if (!token)
    return std::nullopt;
  return token->identity();
}

// Looks at the process even while the thread is impersonating, unlike IsAdministrator().
bool IsLocalSystem() {
  return ProcessIdentity().uid == 0;
}

bool IsAdministrator() {
  if (std::optional<Identity> thread = ThreadIdentity())
    return IsAdministrator(*thread);
  return IsAdministrator(ProcessIdentity());
}

// Members of an administrative group who are not root do not count, in line with their deny-only
// entry in GroupsOf.
bool IsAdministrator(const Identity& identity) {
  return identity.uid == 0;
}

// Tells whether the process holds the privilege, not whether it is enabled in a token. The
// thread's impersonation token is not consulted.
bool HasPrivilege(std::string_view name) {
  return HasPrivilege(ProcessIdentity(), name);
}

bool HasPrivilege(const Identity& identity, std::string_view name) {
  const detail::PrivilegeDef* privilege = detail::FindPrivilege(name);
  return privilege != nullptr && detail::Holds(identity, *privilege);
}

}  // namespace platform
