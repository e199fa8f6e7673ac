// The registry key wrapper: free functions on an open key and the key holder CCRegistryKey, with
// fixed rules for buffer sizes and value types. Results are the system's error codes; the wrapper
// adds 1 (another type than asked for), 6 (no key), 8 (no memory) and 234 (larger than the
// buffer).
#pragma once

#include <string>

#include "platform/registry.h"
#include "platform/types.h"

// The key handle value that stands for "no key".
inline HKEY const CC_NO_KEY = reinterpret_cast<HKEY>(static_cast<INT_PTR>(-1));

// Opens the sub-key; the key, or CC_NO_KEY when the open fails.
HKEY RegKeyOpen(HKEY parent, LPCSTR sub_key, REGSAM access);
// Reads the value whatever its type into `buffer`; `size` is the buffer's size in bytes on the
// way in and the value's on the way out. The text read is always terminated: a value that
// leaves no room for the terminator gives ERROR_MORE_DATA.
LONG RegKeyQueryString(HKEY key, LPCSTR value_name, LPSTR buffer, LPDWORD size);
// Writes REG_EXPAND_SZ, the terminator included.
LONG RegKeySetExpandString(HKEY key, LPCSTR value_name, LPCSTR text);
// Reads at most 4 bytes whatever the type; `value` changes only on success.
LONG RegKeyQueryDword(HKEY key, LPCSTR value_name, LPDWORD value);
LONG RegKeySetDword(HKEY key, LPCSTR value_name, DWORD value);
LONG RegKeyClose(HKEY key);
LONG RegKeyDeleteValue(HKEY key, LPCSTR value_name);

class CCRegistryKey {
 public:
  CCRegistryKey() = default;
  // Opens the sub-key; `result`, when given, receives the result of the open (6 when the parent
  // is CC_NO_KEY).
  CCRegistryKey(HKEY parent, LPCSTR sub_key, REGSAM access, LONG* result = nullptr);
  // A key still held is flushed and closed.
  ~CCRegistryKey();

  CCRegistryKey(CCRegistryKey&& other) noexcept;
  CCRegistryKey& operator=(CCRegistryKey&& other) noexcept;
  CCRegistryKey(const CCRegistryKey&) = delete;
  CCRegistryKey& operator=(const CCRegistryKey&) = delete;

  // Releases a key held before, then opens; 0 when a key is held afterwards, else 6.
  LONG Open(HKEY parent, LPCSTR sub_key, REGSAM access);
  // Flushes and closes a held key; 0 when none is held.
  LONG Close();

  // A REG_SZ value into `buffer` of `size` bytes; the buffer changes only on success.
  LONG QueryString(LPCSTR value_name, LPSTR buffer, DWORD size);
  // A REG_SZ value into `value` (emptied first).
  LONG QueryString(LPCSTR value_name, std::string& value);
  // A REG_DWORD value; `value` changes only on success.
  LONG QueryDword(LPCSTR value_name, LPDWORD value);

  bool IsOpen() const { return m_hKey != CC_NO_KEY; }
  HKEY GetHandle() const { return m_hKey; }

 private:
  HKEY m_hKey = CC_NO_KEY;
};
