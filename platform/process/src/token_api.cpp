// The Windows-shaped token, privilege and SID entry points over the token states.
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/text.h"
#include "process_state.h"
#include "token_state.h"

namespace platform {
namespace {

// Exposes token states through Windows handles and converts between them and the records and SIDs
// in caller memory. Each token handle refers to a TokenObject, which pairs a shared state with the
// access granted at opening; TokenFor checks that access before an entry point reaches the state.
// Queries compute their size, reserve it through RecordWriter and only then write, so a short
// buffer is reported without being filled. SIDs from callers are first copied into owned bytes by
// ReadSid, and the SID functions work on those copies.
class TokenObject : public KernelObject {
 public:
  TokenObject(std::shared_ptr<detail::TokenState> state, DWORD access)
      : state_(std::move(state)), access_(access) {}
  const std::shared_ptr<detail::TokenState>& state() const { return state_; }
  // All requested bits must have been granted, not just one of them.
  bool Allows(DWORD access) const { return (access_ & access) == access; }

 private:
  std::shared_ptr<detail::TokenState> state_;
  DWORD access_;
};

// Apart from MAXIMUM_ALLOWED, the requested mask is stored as it is; it takes effect when TokenFor
// tests it on later calls.
DWORD GrantedAccess(DWORD desired) {
  return (desired & MAXIMUM_ALLOWED) != 0 ? TOKEN_ALL_ACCESS : desired;
}

// The token behind a handle with the access asked for; null with the last error set.
std::shared_ptr<detail::TokenState> TokenFor(HANDLE handle, DWORD access) {
  std::shared_ptr<TokenObject> token = LookupHandleAs<TokenObject>(handle);
  if (!token) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!token->Allows(access)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return token->state();
}

// *token is written only on success. Handles opened on the same state share it, but each has its
// own access mask.
BOOL NewTokenHandle(std::shared_ptr<detail::TokenState> state, DWORD desired, PHANDLE token) {
  HANDLE handle =
      InsertHandle(std::make_shared<TokenObject>(std::move(state), GrantedAccess(desired)));
  if (handle == nullptr)
    return FALSE;
  *token = handle;
  return TRUE;
}

// Writes a token information record into the caller's buffer field by field (the buffer need
// not be aligned for our side), or reports the size it needs.
class RecordWriter {
 public:
  // Keeps the caller's pointers without copying anything, so a writer must not outlive the call it
  // serves.
  RecordWriter(LPVOID buffer, DWORD length, PDWORD return_length)
      : buffer_(static_cast<BYTE*>(buffer)), length_(length), return_length_(return_length) {}

  // Checks that `needed` bytes fit; sets *returnLength either way.
  bool Reserve(std::size_t needed) {
    if (return_length_ != nullptr)
      *return_length_ = static_cast<DWORD>(needed);
    // A null buffer counts as too small whatever the length, which lets callers ask for the size
    // first and call again with enough memory.
    if (buffer_ == nullptr || length_ < needed) {
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return false;
    }
    return true;
  }
  // Does no bounds check: Reserve must have succeeded for a size that covers offset + sizeof(T).
  template <class T>
  void Put(std::size_t offset, const T& value) {
    std::memcpy(buffer_ + offset, &value, sizeof(T));
  }
  void PutBytes(std::size_t offset, const detail::SidBytes& bytes) {
    std::memcpy(buffer_ + offset, bytes.data(), bytes.size());
  }
  // Gives an address in the caller's own buffer, for the SID pointers inside a record. Those
  // pointers keep referring to this buffer even if the caller copies the record elsewhere.
  PSID At(std::size_t offset) const { return buffer_ + offset; }

 private:
  BYTE* buffer_;
  DWORD length_;
  PDWORD return_length_;
};

// The size reported is that of T, so enum values are cast to DWORD before they are passed in.
template <class T>
BOOL PutValue(RecordWriter& writer, const T& value) {
  if (!writer.Reserve(sizeof(T)))
    return FALSE;
  writer.Put(0, value);
  return TRUE;
}

// The SID is placed directly behind the fixed record, which points to it. With 8-byte pointers
// TOKEN_USER takes 16 bytes, so a 16-byte SID starts at offset 16 and 32 bytes are needed.
BOOL PutSidRecord(RecordWriter& writer, const detail::SidBytes& sid, DWORD attributes,
                  bool with_attributes) {
  // TOKEN_USER is a SID_AND_ATTRIBUTES; TOKEN_OWNER and TOKEN_PRIMARY_GROUP a bare PSID.
  std::size_t head = with_attributes ? sizeof(TOKEN_USER) : sizeof(TOKEN_OWNER);
  if (!writer.Reserve(head + sid.size()))
    return FALSE;
  if (with_attributes) {
    TOKEN_USER user{{writer.At(head), attributes}};
    writer.Put(0, user);
  } else {
    TOKEN_OWNER owner{writer.At(head)};
    writer.Put(0, owner);
  }
  writer.PutBytes(head, sid);
  return TRUE;
}

// The entry array comes first and the SIDs are packed behind it. With 8-byte pointers two groups
// need a head of 8 + 2 * 16 = 40; a 12-byte Everyone SID then sits at 40 and the next SID at 52.
BOOL PutGroups(RecordWriter& writer, const std::vector<detail::GroupEntry>& groups) {
  std::size_t head = offsetof(TOKEN_GROUPS, Groups) + groups.size() * sizeof(SID_AND_ATTRIBUTES);
  // The declared structure already contains an array element, so even an empty list reserves the
  // full structure.
  head = std::max(head, sizeof(TOKEN_GROUPS));
  std::size_t total = head;
  for (const detail::GroupEntry& group : groups)
    total += group.sid.size();
  if (!writer.Reserve(total))
    return FALSE;
  writer.Put(0, static_cast<DWORD>(groups.size()));
  std::size_t sid_offset = head;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    SID_AND_ATTRIBUTES entry{writer.At(sid_offset), groups[i].attributes};
    writer.Put(offsetof(TOKEN_GROUPS, Groups) + i * sizeof(SID_AND_ATTRIBUTES), entry);
    writer.PutBytes(sid_offset, groups[i].sid);
    sid_offset += groups[i].sid.size();
  }
  return TRUE;
}

// The structure size is the lower bound, so zero privileges still need a whole TOKEN_PRIVILEGES.
// With a 4-byte count and 12-byte entries, three privileges need 4 + 3 * 12 = 40 bytes.
std::size_t PrivilegesSize(std::size_t count) {
  return std::max(sizeof(TOKEN_PRIVILEGES),
                  offsetof(TOKEN_PRIVILEGES, Privileges) + count * sizeof(LUID_AND_ATTRIBUTES));
}

// The caller must have checked the buffer against PrivilegesSize for the same list. Copying by
// memcpy allows an unaligned buffer.
void PutPrivileges(BYTE* buffer, const std::vector<detail::TokenState::Change>& privileges) {
  DWORD count = static_cast<DWORD>(privileges.size());
  std::memcpy(buffer, &count, sizeof count);
  for (std::size_t i = 0; i < privileges.size(); ++i) {
    LUID_AND_ATTRIBUTES entry{{privileges[i].luid, 0}, privileges[i].attributes};
    std::memcpy(buffer + offsetof(TOKEN_PRIVILEGES, Privileges) + i * sizeof entry, &entry,
                sizeof entry);
  }
}

// Only deny-only administrators are limited. Root is already fully enabled and gets the default
// type, as do users with no administrative group.
TOKEN_ELEVATION_TYPE ElevationTypeOf(const Identity& identity) {
  return detail::AdminMembershipOf(identity) == detail::AdminMembership::kDenyOnly
             ? TokenElevationTypeLimited
             : TokenElevationTypeDefault;
}

// SIDs from caller memory, read byte-wise.
std::optional<detail::SidBytes> ReadSid(PSID sid) {
  if (sid == nullptr)
    return std::nullopt;
  const BYTE* bytes = static_cast<const BYTE*>(sid);
  // The count is checked before it is used to compute how much to read.
  if (bytes[0] != SID_REVISION || bytes[1] > SID_MAX_SUB_AUTHORITIES)
    return std::nullopt;
  // The length comes from the SID itself: a count of 2 means 8 + 4 * 2 = 16 bytes. The caller's
  // memory must really be that long, since no size is passed in.
  return detail::SidBytes(bytes, bytes + 8 + 4 * bytes[1]);
}

bool LookupPrivilege(const char* system_name, const char* name, PLUID luid) {
  if (name == nullptr || luid == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // An empty system name means this machine, the same as null; the wide variant relies on that.
  if (system_name != nullptr && *system_name != '\0') {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  const detail::PrivilegeDef* privilege = detail::FindPrivilege(std::string_view(name));
  if (privilege == nullptr) {
    SetLastError(ERROR_NO_SUCH_PRIVILEGE);
    return false;
  }
  luid->LowPart = privilege->luid;
  luid->HighPart = 0;
  return true;
}

}  // namespace

// Makes the file-local TokenFor available to other sources, such as the CreateProcessAsUser check.
std::shared_ptr<detail::TokenState> detail::TokenOfHandle(HANDLE handle, DWORD access) {
  return TokenFor(handle, access);
}

}  // namespace platform

using platform::detail::TokenState;

BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // PidOfHandle accepts pseudo-handles too and sets the last error when it finds no process.
  std::optional<pid_t> pid = platform::PidOfHandle(process);
  if (!pid)
    return FALSE;
  std::shared_ptr<TokenState> state = platform::detail::TokenOfProcess(*pid);
  if (!state) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return platform::NewTokenHandle(std::move(state), desiredAccess, token);
}

// Only the calling thread's pseudo-handle can lead to a token, because ThreadToken reads
// thread-local state. The unnamed BOOL has no effect here.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL, PHANDLE token) {
  if (token == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (!platform::IsCurrentThreadPseudoHandle(thread)) {
    // The first thread of a process we started: it impersonates nobody we know of.
    auto object = platform::LookupHandleAs<platform::ProcessObject>(thread);
    SetLastError(object && object->is_thread() ? ERROR_NO_TOKEN : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::shared_ptr<TokenState> state = platform::detail::ThreadToken();
  if (!state) {
    SetLastError(ERROR_NO_TOKEN);
    return FALSE;
  }
  return platform::NewTokenHandle(std::move(state), desiredAccess, token);
}

BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, PDWORD returnLength) {
  std::shared_ptr<TokenState> state = platform::TokenFor(token, TOKEN_QUERY);
  if (!state)
    return FALSE;
  // The reference points into the state, which the shared pointer above keeps alive even if the
  // handle is closed meanwhile.
  const platform::Identity& identity = state->identity();
  platform::RecordWriter writer(information, length, returnLength);
  switch (informationClass) {
    case TokenUser:
      return platform::PutSidRecord(writer, platform::detail::UserSid(identity.uid), 0, true);
    case TokenOwner:
      return platform::PutSidRecord(writer, platform::detail::UserSid(identity.uid), 0, false);
    case TokenPrimaryGroup:
      return platform::PutSidRecord(writer, platform::detail::GroupSid(identity.gid), 0, false);
    case TokenGroups:
      return platform::PutGroups(writer, platform::detail::GroupsOf(identity));
    case TokenPrivileges: {
      std::vector<TokenState::Change> privileges;
      // The attributes are copied once under the lock, so the size and the entries written below
      // agree even if another thread adjusts the token. The map yields them in ascending LUID
      // order.
      for (const auto& [luid, attributes] : state->PrivilegeAttributes()) {
        privileges.push_back({luid, attributes});
      }
      std::size_t size = platform::PrivilegesSize(privileges.size());
      if (!writer.Reserve(size))
        return FALSE;
      platform::PutPrivileges(static_cast<BYTE*>(information), privileges);
      return TRUE;
    }
    case TokenType:
      return platform::PutValue(writer, static_cast<DWORD>(state->type()));
    case TokenImpersonationLevel:
      // A primary token has no impersonation level, so the query fails instead of returning the
      // level kept in the state.
      if (state->type() != TokenImpersonation) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      return platform::PutValue(writer, static_cast<DWORD>(state->level()));
    case TokenSessionId:
      return platform::PutValue(writer, state->session_id());
    case TokenElevationType:
      return platform::PutValue(writer, static_cast<DWORD>(platform::ElevationTypeOf(identity)));
    case TokenElevation:
      return platform::PutValue(writer, TOKEN_ELEVATION{identity.uid == 0 ? 1u : 0u});
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

// Only the session id can be changed. It is written into the shared state, so other handles to the
// same token see the new value.
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length) {
  if (informationClass != TokenSessionId) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (information == nullptr || length < sizeof(DWORD)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<TokenState> state = platform::TokenFor(token, TOKEN_ADJUST_SESSIONID);
  if (!state)
    return FALSE;
  const platform::detail::PrivilegeDef* tcb = platform::detail::FindPrivilege("SeTcbPrivilege");
  // The privilege is required of the caller's effective token, not of the token being changed.
  // Holding it is not enough: SeTcbPrivilege starts out disabled, so AdjustTokenPrivileges has to
  // enable it first. The table contains this name, so tcb is not null.
  std::optional<DWORD> attributes = platform::detail::EffectiveToken()->AttributesOf(tcb->luid);
  if (!attributes || (*attributes & SE_PRIVILEGE_ENABLED) == 0) {
    SetLastError(ERROR_PRIVILEGE_NOT_HELD);
    return FALSE;
  }
  DWORD session = 0;
  std::memcpy(&session, information, sizeof session);
  state->set_session_id(session);
  return TRUE;
}

BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken) {
  // The level is checked for primary tokens as well, since the new state stores it whatever its
  // type.
  if (newToken == nullptr || level < SecurityAnonymous || level > SecurityDelegation ||
      (type != TokenPrimary && type != TokenImpersonation)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<TokenState> state = platform::TokenFor(existingToken, TOKEN_DUPLICATE);
  if (!state)
    return FALSE;
  // An impersonation token that only identifies its client cannot become a primary token.
  if (type == TokenPrimary && state->type() == TokenImpersonation &&
      state->level() < SecurityImpersonation) {
    SetLastError(ERROR_BAD_IMPERSONATION_LEVEL);
    return FALSE;
  }
  // The new handle gets its own state, so later privilege or session changes do not pass between
  // the original and the duplicate.
  return platform::NewTokenHandle(state->Duplicate(type, level), desiredAccess, newToken);
}

BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid) {
  return platform::LookupPrivilege(systemName, name, luid) ? TRUE : FALSE;
}

BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid) {
  std::string system = systemName != nullptr ? platform::WideToUtf8(systemName) : std::string();
  std::string narrow = name != nullptr ? platform::WideToUtf8(name) : std::string();
  // A null name is passed on as null so that it fails as an invalid parameter, not as an unknown
  // privilege. A null system name has become an empty string, which means the local machine.
  return platform::LookupPrivilege(system.c_str(), name != nullptr ? narrow.c_str() : nullptr, luid)
             ? TRUE
             : FALSE;
}

BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength) {
  // When disabling everything newState is not read and may be null. Asking for the previous state
  // requires returnLength, because the callback below writes through it.
  if ((!disableAllPrivileges && newState == nullptr) ||
      (previousState != nullptr && returnLength == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<TokenState> state = platform::TokenFor(token, TOKEN_ADJUST_PRIVILEGES);
  if (!state)
    return FALSE;

  // The changes are copied out completely before previousState is written, so both may point to
  // the same buffer.
  std::vector<TokenState::Change> changes;
  if (!disableAllPrivileges) {
    DWORD count = 0;
    std::memcpy(&count, newState, sizeof count);
    const BYTE* entries =
        reinterpret_cast<const BYTE*>(newState) + offsetof(TOKEN_PRIVILEGES, Privileges);
    for (DWORD i = 0; i < count; ++i) {
      LUID_AND_ATTRIBUTES entry{};
      std::memcpy(&entry, entries + i * sizeof entry, sizeof entry);
      // LUIDs beyond 32 bits name no privilege of ours: they count as not held.
      DWORD luid = entry.Luid.HighPart == 0 ? entry.Luid.LowPart : 0;
      // Entries are taken over without checking them against the table; Adjust reports those the
      // token does not hold. A LUID of 0 is such a case.
      changes.push_back({luid, entry.Attributes});
    }
  }

  bool all_held = true;
  // The callback runs inside Adjust before anything is committed. If the previous state does not
  // fit, the token stays as it was and the caller can retry with the length reported.
  bool done = state->Adjust(
      disableAllPrivileges != FALSE, changes,
      [&](const std::vector<TokenState::Change>& previous) {
        // Without previousState nothing has to fit, so the change is accepted at once.
        if (previousState == nullptr)
          return true;
        std::size_t needed = platform::PrivilegesSize(previous.size());
        *returnLength = static_cast<DWORD>(needed);
        if (bufferLength < needed)
          return false;
        platform::PutPrivileges(reinterpret_cast<BYTE*>(previousState), previous);
        return true;
      },
      &all_held);
  // Adjust returns false only when the callback refuses, which happens only for a short buffer.
  if (!done) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  // The call succeeds even if some privileges were not held, so callers must look at the last
  // error to learn whether all changes took effect.
  SetLastError(all_held ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
  return TRUE;
}

// Counts the requested privileges that are enabled, not merely held, and marks each of them in the
// caller's set. The marks are written even if the overall result is FALSE.
BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET requiredPrivileges, LPBOOL result) {
  if (requiredPrivileges == nullptr || result == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::shared_ptr<TokenState> state = platform::TokenFor(token, TOKEN_QUERY);
  if (!state)
    return FALSE;
  DWORD count = requiredPrivileges->PrivilegeCount;
  DWORD enabled = 0;
  BYTE* entries = reinterpret_cast<BYTE*>(requiredPrivileges) + offsetof(PRIVILEGE_SET, Privilege);
  for (DWORD i = 0; i < count; ++i) {
    LUID_AND_ATTRIBUTES entry{};
    std::memcpy(&entry, entries + i * sizeof entry, sizeof entry);
    // Stays empty for a LUID beyond 32 bits, which then counts as not enabled.
    std::optional<DWORD> attributes;
    if (entry.Luid.HighPart == 0)
      attributes = state->AttributesOf(entry.Luid.LowPart);
    if (attributes && (*attributes & SE_PRIVILEGE_ENABLED) != 0) {
      entry.Attributes |= SE_PRIVILEGE_USED_FOR_ACCESS;
      std::memcpy(entries + i * sizeof entry, &entry, sizeof entry);
      ++enabled;
    }
  }
  // With two privileges requested and one enabled, the result is FALSE when all are necessary and
  // TRUE otherwise. An empty set gives TRUE in the first case and FALSE in the second.
  bool all = (requiredPrivileges->Control & PRIVILEGE_SET_ALL_NECESSARY) != 0;
  *result = (all ? enabled == count : enabled > 0) ? TRUE : FALSE;
  return TRUE;
}

BOOL CheckTokenMembership(HANDLE token, PSID sid, LPBOOL isMember) {
  std::optional<platform::detail::SidBytes> wanted = platform::ReadSid(sid);
  if (!wanted || isMember == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A null token means the caller's own effective token, so no handle access is checked.
  std::shared_ptr<TokenState> state = token == nullptr ? platform::detail::EffectiveToken()
                                                       : platform::TokenFor(token, TOKEN_QUERY);
  if (!state)
    return FALSE;
  const platform::Identity& identity = state->identity();
  // The user's own SID is not in the group list and is compared separately.
  bool member = platform::detail::UserSid(identity.uid) == *wanted;
  for (const platform::detail::GroupEntry& group : platform::detail::GroupsOf(identity)) {
    // A deny-only administrators entry does not match, so a sudo user is not reported as an
    // administrator unless running as root.
    if (group.sid == *wanted && (group.attributes & SE_GROUP_ENABLED) != 0)
      member = true;
  }
  *isMember = member ? TRUE : FALSE;
  return TRUE;
}

// Ends impersonation on the calling thread only, and succeeds even if there was none.
BOOL RevertToSelf() {
  platform::ClearThreadToken();
  return TRUE;
}

// Only the first subAuthorityCount values are used. The result is a single malloc block that the
// caller must release with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2,
                              DWORD subAuthority3, DWORD subAuthority4, DWORD subAuthority5,
                              DWORD subAuthority6, DWORD subAuthority7, PSID* sid) {
  if (authority == nullptr || sid == nullptr || subAuthorityCount > 8) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const DWORD all[8] = {subAuthority0, subAuthority1, subAuthority2, subAuthority3,
                        subAuthority4, subAuthority5, subAuthority6, subAuthority7};
  // MakeSid takes a reference to an array of exactly six bytes, so the authority is copied into
  // one.
  BYTE authority_bytes[6];
  std::memcpy(authority_bytes, authority->Value, 6);
  platform::detail::SidBytes bytes =
      platform::detail::MakeSid(authority_bytes, std::vector<DWORD>(all, all + subAuthorityCount));
  void* memory = std::malloc(bytes.size());
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(memory, bytes.data(), bytes.size());
  *sid = memory;
  return TRUE;
}

// Accepts null, for which free does nothing. The null result lets callers clear their pointer in
// the same statement.
PVOID FreeSid(PSID sid) {
  std::free(sid);
  return nullptr;
}

// Checks only the revision and the sub-authority count, not whether an account with this SID
// exists.
BOOL IsValidSid(PSID sid) {
  return platform::ReadSid(sid) ? TRUE : FALSE;
}

BOOL EqualSid(PSID sid1, PSID sid2) {
  std::optional<platform::detail::SidBytes> a = platform::ReadSid(sid1);
  std::optional<platform::detail::SidBytes> b = platform::ReadSid(sid2);
  if (!a || !b) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Clears the last error so that FALSE for two different SIDs can be told apart from FALSE for an
  // invalid one.
  SetLastError(ERROR_SUCCESS);
  return *a == *b ? TRUE : FALSE;
}

// Returns 0 for an invalid SID without setting the last error.
DWORD GetLengthSid(PSID sid) {
  std::optional<platform::detail::SidBytes> bytes = platform::ReadSid(sid);
  return bytes ? static_cast<DWORD>(bytes->size()) : 0;
}

BOOL CopySid(DWORD destinationLength, PSID destination, PSID source) {
  std::optional<platform::detail::SidBytes> bytes = platform::ReadSid(source);
  if (!bytes || destination == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Checked before copying, so a short destination is left untouched.
  if (destinationLength < bytes->size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(destination, bytes->data(), bytes->size());
  return TRUE;
}

BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text) {
  std::optional<platform::detail::SidBytes> bytes = platform::ReadSid(sid);
  if (!bytes || text == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const BYTE* b = bytes->data();
  // The six authority bytes are stored most significant first, so {0, 0, 0, 0, 0, 22} becomes 22.
  std::uint64_t authority = 0;
  for (int i = 2; i < 8; ++i)
    authority = (authority << 8) | b[i];
  std::string out = "S-1-";
  // Authorities that need more than 32 bits are printed as 12 hex digits, which cover all 48 bits;
  // smaller ones are decimal.
  if (authority >> 32) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(authority));
    out += hex;
  } else {
    out += std::to_string(authority);
  }
  // Sub-authorities are in host byte order, as MakeSid wrote them. The SID of uid 1000 thus reads
  // S-1-22-1-1000.
  for (BYTE i = 0; i < b[1]; ++i) {
    DWORD sub = 0;
    std::memcpy(&sub, b + 8 + 4 * i, 4);
    out += "-" + std::to_string(sub);
  }
  // The text is a malloc block that belongs to the caller; the extra byte holds the terminating
  // NUL copied below.
  char* memory = static_cast<char*>(std::malloc(out.size() + 1));
  if (memory == nullptr) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
  std::memcpy(memory, out.c_str(), out.size() + 1);
  *text = memory;
  return TRUE;
}
