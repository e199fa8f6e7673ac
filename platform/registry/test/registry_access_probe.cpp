// A test's unprivileged process: drops from root to the user "nobody" (65534) and prints the
// result of each registry write it tries, one "name code" line each.
#include <unistd.h>

#include <cstdio>

#include "platform/registry.h"

namespace {

// Prints what an ordinary user gets back from the registry, call by call. Report takes a code
// already returned, and the two helpers beside it close a key as soon as it opens, so the line
// shows just the access check and no handle is carried into the next try. A refusal is a result
// like any other: main goes on and still returns 0.
void Report(const char* what, LONG rc) {
  std::printf("%s %ld\n", what, static_cast<long>(rc));
}

LONG CreateAndClose(HKEY parent, const char* path, REGSAM access) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(parent, path, 0, nullptr, 0, access, nullptr, &key, nullptr);
  if (rc == ERROR_SUCCESS)
    RegCloseKey(key);
  return rc;
}

LONG OpenAndClose(HKEY parent, const char* path, REGSAM access) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(parent, path, 0, access, &key);
  if (rc == ERROR_SUCCESS)
    RegCloseKey(key);
  return rc;
}

}  // namespace

int main() {
  // The group goes first, because once setuid has given up root the process may no longer change
  // its group. Exit code 3 lets the caller tell this failure from a registry result.
  if (setgid(65534) != 0 || setuid(65534) != 0)
    return 3;
  DWORD one = 1;
  const BYTE* data = reinterpret_cast<const BYTE*>(&one);
  Report("hklm-open-read", OpenAndClose(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", KEY_READ));
  Report("hklm-open-write", OpenAndClose(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", KEY_WRITE));
  Report("hklm-create", CreateAndClose(HKEY_LOCAL_MACHINE, "SOFTWARE\\New", KEY_READ));
  Report("hklm-set", RegSetValueExA(HKEY_LOCAL_MACHINE, "v", 0, REG_DWORD, data, 4));
  Report("hklm-delete", RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe"));
  Report("hkcr-create", CreateAndClose(HKEY_CLASSES_ROOT, ".probe", KEY_READ));
  Report("hku-other-create", CreateAndClose(HKEY_USERS, "0\\Software\\X", KEY_READ));
  Report("hku-own-create", CreateAndClose(HKEY_USERS, "65534\\Software\\Y", KEY_ALL_ACCESS));
  Report("hkcu-create", CreateAndClose(HKEY_CURRENT_USER, "Software\\Mine", KEY_ALL_ACCESS));
  Report("hkcu-set", RegSetValueExA(HKEY_CURRENT_USER, "v", 0, REG_DWORD, data, 4));
  return 0;
}
