// Access rights shared by every kind of object (standard, generic and the maximum-allowed
// request) and the security attributes the create calls take.
#pragma once

#include "platform/types.h"

// Security attributes are accepted and ignored by every create call: handles are never inherited
// by child processes and objects get the machine root's own protection.
struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// Standard rights. <arpa/nameser_compat.h> (which <resolv.h> brings, as HTTP code includes it)
// has a macro of DELETE's name.
#ifdef DELETE
#undef DELETE
#endif
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;

inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

// Generic rights.
inline constexpr DWORD GENERIC_READ = 0x80000000u;
inline constexpr DWORD GENERIC_WRITE = 0x40000000u;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000u;
inline constexpr DWORD GENERIC_ALL = 0x10000000u;
