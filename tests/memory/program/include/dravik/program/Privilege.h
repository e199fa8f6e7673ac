// Enabling the lock-pages privilege ("SeLockMemoryPrivilege") for the process token before the
// memory test allocates physical memory. The token calls are a table, so that a test can make
// each of them fail.
#pragma once

#include <functional>

#include "dravik/MemTestServices.h"
#include "platform/token.h"

namespace dravik::program {

inline constexpr const char* kLockMemoryPrivilege = "SeLockMemoryPrivilege";

struct PrivilegeCalls {
  std::function<BOOL(HANDLE process, DWORD access, PHANDLE token)> open_process_token;
  std::function<BOOL(LPCSTR system, LPCSTR name, PLUID luid)> lookup_privilege_value;
  std::function<BOOL(HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state, DWORD length,
                     PTOKEN_PRIVILEGES previous, PDWORD returned)>
      adjust_token_privileges;
  // Whether the process may lock memory although the privilege is not assigned: on Linux an
  // RLIMIT_MEMLOCK allowance stands for the user right.
  std::function<bool()> lock_allowance_suffices;

  // The platform's calls.
  static PrivilegeCalls Platform();
};

// True when the privilege is enabled (or the lock allowance lets the process lock memory).
// Every failure writes its "Error.log" record (0x605, 0x606 or 0x607).
bool EnableLockMemoryPrivilege(const PrivilegeCalls& calls, dravik::IMemTestErrorLog& errors);

}  // namespace dravik::program
