// A test's writer process: creates COUNT sub-keys and values named PREFIX<n> under HKCU\KEY, so
// that several writers at once show whether any write is lost.
//   registry_writer KEY PREFIX COUNT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: registry_writer KEY PREFIX COUNT\n");
    return 2;
  }
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, argv[1], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    std::fprintf(stderr, "create %s: %ld\n", argv[1], static_cast<long>(rc));
    return 1;
  }
  int count = std::atoi(argv[3]);
  for (int i = 0; i < count; ++i) {
    std::string name = std::string(argv[2]) + std::to_string(i);
    DWORD value = static_cast<DWORD>(i);
    rc = RegSetValueExA(key, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof(value));
    HKEY sub = nullptr;
    if (rc == ERROR_SUCCESS)
      rc = RegCreateKeyA(key, name.c_str(), &sub);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "write %s: %ld\n", name.c_str(), static_cast<long>(rc));
      return 1;
    }
    RegCloseKey(sub);
  }
  RegCloseKey(key);
  return 0;
}
