// Token internals: the privilege table, token state (identity, privilege attributes, session,
// type), the process's shared token and the thread's impersonation token, SID building.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/token.h"

namespace platform::detail {

struct PrivilegeDef {
  const char* name;
  DWORD luid;
  int capability;  // -1: held with uid 0
  bool everyone;   // held by every identity
  bool enabled_by_default;
};

const std::vector<PrivilegeDef>& Privileges();
const PrivilegeDef* FindPrivilege(std::string_view name);
const PrivilegeDef* FindPrivilege(DWORD luid);
bool Holds(const Identity& identity, const PrivilegeDef& privilege);

// The administrators group of the token: enabled for uid 0, deny-only for members of the
// groups sudo, wheel or admin, absent otherwise.
enum class AdminMembership { kNone, kDenyOnly, kEnabled };
AdminMembership AdminMembershipOf(const Identity& identity);

class TokenState {
 public:
  TokenState(Identity identity, TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level,
             DWORD session_id);
  // A copy with its own privilege state, as DuplicateTokenEx makes.
  std::shared_ptr<TokenState> Duplicate(TOKEN_TYPE type, SECURITY_IMPERSONATION_LEVEL level);

  const Identity& identity() const { return identity_; }
  TOKEN_TYPE type() const { return type_; }
  SECURITY_IMPERSONATION_LEVEL level() const { return level_; }

  DWORD session_id();
  void set_session_id(DWORD session_id);

  // Attributes of held privileges (SE_PRIVILEGE_*), by LUID; a privilege not held is absent.
  std::map<DWORD, DWORD> PrivilegeAttributes();
  std::optional<DWORD> AttributesOf(DWORD luid);
  void SetAttributes(DWORD luid, DWORD attributes);  // held privileges only
  void Remove(DWORD luid);

  // Applies `changes` (LUID to SE_PRIVILEGE_ENABLED, 0 or SE_PRIVILEGE_REMOVED) to the held
  // privileges, or disables all of them. `accept` sees the previous attributes of what would
  // change before anything does, and may refuse. False in `all_held` when a change asked for a
  // privilege the token does not hold.
  struct Change {
    DWORD luid;
    DWORD attributes;
  };
  bool Adjust(bool disable_all, const std::vector<Change>& changes,
              const std::function<bool(const std::vector<Change>& previous)>& accept,
              bool* all_held);

 private:
  const Identity identity_;
  const TOKEN_TYPE type_;
  const SECURITY_IMPERSONATION_LEVEL level_;
  std::mutex mutex_;
  DWORD session_id_;
  std::map<DWORD, DWORD> attributes_;
};

// The calling process's token: one state for the whole process, made on first use.
std::shared_ptr<TokenState> ProcessToken();
// A fresh token for another process; null when it cannot be read.
std::shared_ptr<TokenState> TokenOfProcess(pid_t pid);
// The calling thread's impersonation token, or null.
std::shared_ptr<TokenState> ThreadToken();
// The thread's token when it has one, else the process's.
std::shared_ptr<TokenState> EffectiveToken();

// The token behind a token handle, when the handle grants `access`; null with the last error
// set (ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED).
std::shared_ptr<TokenState> TokenOfHandle(HANDLE handle, DWORD access);

// SIDs in their binary form.
using SidBytes = std::vector<BYTE>;
SidBytes MakeSid(const BYTE (&authority)[6], const std::vector<DWORD>& sub_authorities);
SidBytes UserSid(uid_t uid);
SidBytes GroupSid(gid_t gid);
SidBytes EveryoneSid();
SidBytes AdministratorsSid();

struct GroupEntry {
  SidBytes sid;
  DWORD attributes;
};
std::vector<GroupEntry> GroupsOf(const Identity& identity);

}  // namespace platform::detail
