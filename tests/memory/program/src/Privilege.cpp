// Enabling the lock-pages privilege for the process token.
#include "dravik/program/Privilege.h"

#include "dravik/MemTestFormat.h"
#include "platform/handle.h"
#include "platform/memory.h"
#include "platform/process.h"

namespace dravik::program {

namespace {

// Each step has its own code, so a log entry shows which of the three calls failed.
constexpr DWORD kErrorToken = 0x605;
constexpr DWORD kErrorLookup = 0x606;
constexpr DWORD kErrorAdjust = 0x607;

// The token handle, closed however the step ends.
class TokenHandle {
 public:
  TokenHandle() = default;
  ~TokenHandle() {
    if (m_hToken != nullptr)
      CloseHandle(m_hToken);
  }
  // A copy would close the same handle a second time.
  TokenHandle(const TokenHandle&) = delete;
  TokenHandle& operator=(const TokenHandle&) = delete;
  // Meant for one open call on an empty object; a second handle written here would replace the
  // first without closing it.
  PHANDLE Out() { return &m_hToken; }
  HANDLE Get() const { return m_hToken; }

 private:
  HANDLE m_hToken = nullptr;
};

}  // namespace

PrivilegeCalls PrivilegeCalls::Platform() {
  PrivilegeCalls calls;
  calls.open_process_token = [](HANDLE process, DWORD access, PHANDLE token) {
    return OpenProcessToken(process, access, token);
  };
  calls.lookup_privilege_value = [](LPCSTR system, LPCSTR name, PLUID luid) {
    return LookupPrivilegeValueA(system, name, luid);
  };
  calls.adjust_token_privileges = [](HANDLE token, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                     DWORD length, PTOKEN_PRIVILEGES previous, PDWORD returned) {
    return AdjustTokenPrivileges(token, disable_all, state, length, previous, returned);
  };
  calls.lock_allowance_suffices = [] { return platform::memory::HoldsLockPagesPrivilege(); };
  return calls;
}

// Opens the process token, looks up the privilege's LUID and enables it. Each failure is logged
// and gives false; the token is closed on every path by its holder.
bool EnableLockMemoryPrivilege(const PrivilegeCalls& calls, dravik::IMemTestErrorLog& errors) {
  TokenHandle token;
  if (!calls.open_process_token(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY,
                                token.Out())) {
    errors.WriteSystemError(GetLastError(), kErrorToken, "Cannot open process token !!");
    return false;
  }
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  if (!calls.lookup_privilege_value(nullptr, kLockMemoryPrivilege,
                                    &privileges.Privileges[0].Luid)) {
    errors.WriteSystemError(GetLastError(), kErrorLookup,
                            Format("Cannot get privilege value for %s", kLockMemoryPrivilege));
    return false;
  }
  // AdjustTokenPrivileges can succeed without assigning the privilege and tells this through the
  // last error alone. Clearing it first keeps an older error from being taken for this call's.
  SetLastError(ERROR_SUCCESS);
  BOOL adjusted =
      calls.adjust_token_privileges(token.Get(), FALSE, &privileges, 0, nullptr, nullptr);
  // Saved at once, because later calls may overwrite the last error.
  DWORD error = GetLastError();
  if (!adjusted) {
    errors.WriteSystemError(error, kErrorAdjust, "Cannot adjust token privileges !!");
    return false;
  }
  if (error != ERROR_SUCCESS) {
    // The privilege was not assigned, but a sufficient lock allowance also counts as success. The
    // callable may be empty, so it is tested before the call.
    if (calls.lock_allowance_suffices && calls.lock_allowance_suffices())
      return true;
    errors.WriteSystemError(
        error, kErrorAdjust,
        "Cannot enable SE_LOCK_MEMORY privilege, please check the local policy !!");
    return false;
  }
  return true;
}

}  // namespace dravik::program
