// String values read and written by path, for the hive tests and their probe.
#pragma once

#include <string>

#include "platform/registry.h"

namespace registry_test {

// Reads or writes one REG_SZ value per call, addressed by root and path, and returns the registry
// status. A read assigns out even on failure, so callers judge by the status.
inline LONG ReadString(HKEY root, const std::string& path, const char* name, std::string& out) {
  char text[256] = {};
  DWORD size = sizeof text;
  LONG rc = RegGetValueA(root, path.c_str(), name, RRF_RT_REG_SZ, nullptr, text, &size);
  out = text;
  return rc;
}

inline LONG WriteString(HKEY root, const std::string& path, const char* name,
                        const std::string& text) {
  HKEY key = nullptr;
  LONG rc =
      RegCreateKeyExA(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS)
    return rc;
  // The size includes the terminating NUL, so "ab" is stored as 3 bytes.
  rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                      static_cast<DWORD>(text.size() + 1));
  RegCloseKey(key);
  return rc;
}

}  // namespace registry_test
