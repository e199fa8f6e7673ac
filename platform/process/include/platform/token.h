// Tokens, security identifiers and privileges. A process's identity is its effective uid, gid,
// groups and effective capabilities: uid 0 stands for LocalSystem and for the administrators;
// privileges stand for capabilities (or for uid 0 where Linux has no counterpart). A thread may
// carry an impersonation token set by the COM layer for the span of a call.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/access.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/types.h"

namespace platform {

enum class ImpersonationLevel {
  kAnonymous = 0,
  kIdentification = 1,
  kImpersonation = 2,
  kDelegation = 3
};

struct Identity {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;       // supplementary groups
  std::uint64_t capabilities = 0;  // effective capability set, bit N for capability N
};

// The calling process's identity (from /proc/self/status).
Identity ProcessIdentity();
// Another process's identity; null when it cannot be read.
std::optional<Identity> IdentityOfProcess(pid_t pid);
// The identity of a caller known only by uid, gid and groups (a peer's credentials): uid 0
// holds every capability, any other uid none.
Identity CallerIdentity(uid_t uid, gid_t gid, std::vector<gid_t> groups);

// The calling thread's impersonation token. While one is set, OpenThreadToken and
// GetTokenInformation on it answer for that identity; ClearThreadToken (or RevertToSelf)
// returns the thread to the process identity.
void SetThreadToken(uid_t uid, gid_t gid, std::vector<gid_t> groups,
                    ImpersonationLevel level = ImpersonationLevel::kImpersonation);
void ClearThreadToken();
std::optional<Identity> ThreadIdentity();

// uid 0 stands for the LocalSystem account and for the administrators. IsLocalSystem asks
// about the process; IsAdministrator about the thread's token when it has one, else the
// process.
bool IsLocalSystem();
bool IsAdministrator();
bool IsAdministrator(const Identity& identity);

// Whether the process (or an identity) holds a privilege, by its name ("SeLockMemoryPrivilege",
// compared without case): SeLockMemory is CAP_IPC_LOCK, SeDebug CAP_SYS_PTRACE, SeShutdown
// CAP_SYS_BOOT, SeBackup CAP_DAC_READ_SEARCH, SeSecurity CAP_AUDIT_CONTROL; SeTcb,
// SeAssignPrimaryToken and SeIncreaseQuota need uid 0; SeChangeNotify everyone holds. Unknown
// names are not held.
bool HasPrivilege(std::string_view name);
bool HasPrivilege(const Identity& identity, std::string_view name);

}  // namespace platform

// ---- Windows-shaped entry points ----

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x0001;
inline constexpr DWORD TOKEN_DUPLICATE = 0x0002;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x0004;
inline constexpr DWORD TOKEN_QUERY = 0x0008;
inline constexpr DWORD TOKEN_QUERY_SOURCE = 0x0010;
inline constexpr DWORD TOKEN_ADJUST_PRIVILEGES = 0x0020;
inline constexpr DWORD TOKEN_ADJUST_GROUPS = 0x0040;
inline constexpr DWORD TOKEN_ADJUST_DEFAULT = 0x0080;
inline constexpr DWORD TOKEN_ADJUST_SESSIONID = 0x0100;
inline constexpr DWORD TOKEN_READ = 0x00020008;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0x000F01FF;

struct SID_IDENTIFIER_AUTHORITY {
  BYTE Value[6];
};
using PSID_IDENTIFIER_AUTHORITY = SID_IDENTIFIER_AUTHORITY*;

// The binary form: revision 1, the count of sub-authorities, a 48-bit big-endian authority and
// the sub-authorities. Our own ones: a uid is S-1-22-1-<uid> and a gid S-1-22-2-<gid>, except
// that uid 0 is LocalSystem (S-1-5-18); the administrators are S-1-5-32-544, everyone S-1-1-0.
struct SID {
  BYTE Revision;
  BYTE SubAuthorityCount;
  SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
  DWORD SubAuthority[1];
};
using PSID = void*;

inline constexpr BYTE SID_REVISION = 1;
inline constexpr BYTE SID_MAX_SUB_AUTHORITIES = 15;
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY = {{0, 0, 0, 0, 0, 1}};
inline constexpr SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY = {{0, 0, 0, 0, 0, 5}};
inline constexpr DWORD SECURITY_WORLD_RID = 0;
inline constexpr DWORD SECURITY_LOCAL_SYSTEM_RID = 18;
inline constexpr DWORD SECURITY_BUILTIN_DOMAIN_RID = 32;
inline constexpr DWORD DOMAIN_ALIAS_RID_ADMINS = 544;
inline constexpr DWORD DOMAIN_ALIAS_RID_USERS = 545;

struct SID_AND_ATTRIBUTES {
  PSID Sid;
  DWORD Attributes;
};

inline constexpr DWORD SE_GROUP_MANDATORY = 0x00000001;
inline constexpr DWORD SE_GROUP_ENABLED_BY_DEFAULT = 0x00000002;
inline constexpr DWORD SE_GROUP_ENABLED = 0x00000004;
inline constexpr DWORD SE_GROUP_OWNER = 0x00000008;
inline constexpr DWORD SE_GROUP_USE_FOR_DENY_ONLY = 0x00000010;

struct LUID {
  DWORD LowPart;
  LONG HighPart;
};
using PLUID = LUID*;

struct LUID_AND_ATTRIBUTES {
  LUID Luid;
  DWORD Attributes;
};

inline constexpr DWORD SE_PRIVILEGE_ENABLED_BY_DEFAULT = 0x00000001;
inline constexpr DWORD SE_PRIVILEGE_ENABLED = 0x00000002;
inline constexpr DWORD SE_PRIVILEGE_REMOVED = 0x00000004;
inline constexpr DWORD SE_PRIVILEGE_USED_FOR_ACCESS = 0x80000000;

struct TOKEN_USER {
  SID_AND_ATTRIBUTES User;
};
struct TOKEN_GROUPS {
  DWORD GroupCount;
  SID_AND_ATTRIBUTES Groups[1];
};
struct TOKEN_PRIVILEGES {
  DWORD PrivilegeCount;
  LUID_AND_ATTRIBUTES Privileges[1];
};
using PTOKEN_PRIVILEGES = TOKEN_PRIVILEGES*;
struct TOKEN_OWNER {
  PSID Owner;
};
struct TOKEN_PRIMARY_GROUP {
  PSID PrimaryGroup;
};
struct TOKEN_ELEVATION {
  DWORD TokenIsElevated;
};

inline constexpr DWORD PRIVILEGE_SET_ALL_NECESSARY = 1;
struct PRIVILEGE_SET {
  DWORD PrivilegeCount;
  DWORD Control;
  LUID_AND_ATTRIBUTES Privilege[1];
};
using PPRIVILEGE_SET = PRIVILEGE_SET*;

enum TOKEN_INFORMATION_CLASS {
  TokenUser = 1,
  TokenGroups = 2,
  TokenPrivileges = 3,
  TokenOwner = 4,
  TokenPrimaryGroup = 5,
  TokenType = 8,
  TokenImpersonationLevel = 9,
  TokenSessionId = 12,
  TokenElevationType = 18,
  TokenElevation = 20,
};

enum TOKEN_TYPE { TokenPrimary = 1, TokenImpersonation = 2 };

enum SECURITY_IMPERSONATION_LEVEL {
  SecurityAnonymous = 0,
  SecurityIdentification = 1,
  SecurityImpersonation = 2,
  SecurityDelegation = 3,
};

// Default: uid 0 (no split token) and other users; Limited: a member of the groups sudo, wheel
// or admin running without uid 0 (its token holds the administrators for deny only).
enum TOKEN_ELEVATION_TYPE {
  TokenElevationTypeDefault = 1,
  TokenElevationTypeFull = 2,
  TokenElevationTypeLimited = 3,
};

// The token of a process handle (or GetCurrentProcess()). All tokens of the calling process
// share one privilege state, as the process has one token.
BOOL OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// The calling thread's impersonation token (GetCurrentThread()); FALSE with ERROR_NO_TOKEN when
// the thread has none.
BOOL OpenThreadToken(HANDLE thread, DWORD desiredAccess, BOOL openAsSelf, PHANDLE token);

// Classes: TokenUser, TokenGroups, TokenPrivileges, TokenOwner, TokenPrimaryGroup, TokenType,
// TokenImpersonationLevel (impersonation tokens only), TokenSessionId, TokenElevationType,
// TokenElevation. A buffer that is too small gives FALSE with ERROR_INSUFFICIENT_BUFFER and the
// size needed in *returnLength. Needs TOKEN_QUERY.
BOOL GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length, PDWORD returnLength);
// TokenSessionId only: needs TOKEN_ADJUST_SESSIONID and SeTcbPrivilege enabled in the caller's
// token (else ERROR_PRIVILEGE_NOT_HELD). The session id is recorded in the token.
BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass, LPVOID information,
                         DWORD length);
BOOL DuplicateTokenEx(HANDLE existingToken, DWORD desiredAccess, LPSECURITY_ATTRIBUTES attributes,
                      SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE newToken);

// Names of the privileges above, without case; the local system only (null or empty system
// name). FALSE with ERROR_NO_SUCH_PRIVILEGE for other names.
BOOL LookupPrivilegeValueA(LPCSTR systemName, LPCSTR name, PLUID luid);
BOOL LookupPrivilegeValueW(LPCWSTR systemName, LPCWSTR name, PLUID luid);

// Enables, disables or removes privileges of a token. TRUE when the call was carried out; the
// last error is then ERROR_SUCCESS, or ERROR_NOT_ALL_ASSIGNED when a privilege the token does not
// hold was asked for (nothing is enabled for it). Needs TOKEN_ADJUST_PRIVILEGES. The previous
// state of what changed goes to `previousState` when given (ERROR_INSUFFICIENT_BUFFER, nothing
// changed, when it is too small).
BOOL AdjustTokenPrivileges(HANDLE token, BOOL disableAllPrivileges, PTOKEN_PRIVILEGES newState,
                           DWORD bufferLength, PTOKEN_PRIVILEGES previousState,
                           PDWORD returnLength);
// *result: every privilege of the set enabled (PRIVILEGE_SET_ALL_NECESSARY) or at least one.
BOOL PrivilegeCheck(HANDLE token, PPRIVILEGE_SET requiredPrivileges, LPBOOL result);
// Enabled groups only; a deny-only group does not count. A null token asks about the thread's
// token, or the process's when the thread has none.
BOOL CheckTokenMembership(HANDLE token, PSID sid, LPBOOL isMember);

// Drops the calling thread's impersonation token.
BOOL RevertToSelf();

// SIDs: AllocateAndInitializeSid's SID is freed with FreeSid.
BOOL AllocateAndInitializeSid(PSID_IDENTIFIER_AUTHORITY authority, BYTE subAuthorityCount,
                              DWORD subAuthority0, DWORD subAuthority1, DWORD subAuthority2,
                              DWORD subAuthority3, DWORD subAuthority4, DWORD subAuthority5,
                              DWORD subAuthority6, DWORD subAuthority7, PSID* sid);
PVOID FreeSid(PSID sid);
BOOL IsValidSid(PSID sid);
BOOL EqualSid(PSID sid1, PSID sid2);
DWORD GetLengthSid(PSID sid);
BOOL CopySid(DWORD destinationLength, PSID destination, PSID source);
// "S-1-5-18"; the text is freed with LocalFree.
BOOL ConvertSidToStringSidA(PSID sid, LPSTR* text);
