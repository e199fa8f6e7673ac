// The registry: keys and typed values in one database under the machine root, shared by every
// process of the machine. platform::registry::Key is the C++ interface; the Reg* functions
// below are the Windows-shaped entry points over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/time.h"
#include "platform/types.h"

// Key handles. Predefined keys have fixed values; opened keys are process-local handles of the
// platform's handle table, so DuplicateHandleInProcess gives a second handle to the same key.
struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;
using LSTATUS = LONG;
using SECURITY_INFORMATION = DWORD;
using PSECURITY_DESCRIPTOR = void*;

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))
#define HKEY_PERFORMANCE_DATA (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000004u)))
#define HKEY_CURRENT_CONFIG (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000005u)))

// Value types. Any other type number is stored and returned as raw bytes.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_LITTLE_ENDIAN = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;
inline constexpr DWORD REG_QWORD_LITTLE_ENDIAN = 11;

// Access rights of a key handle.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_WOW64_RES = 0x0300;
inline constexpr REGSAM KEY_READ = 0x20019;  // read control, query, enumerate, notify
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;  // read control, set value, create sub-key
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// RegCreateKeyEx options and dispositions. Volatile keys are kept like any other key.
inline constexpr DWORD REG_OPTION_RESERVED = 0x0;
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0x0;
inline constexpr DWORD REG_OPTION_VOLATILE = 0x1;
inline constexpr DWORD REG_OPTION_CREATE_LINK = 0x2;
inline constexpr DWORD REG_OPTION_BACKUP_RESTORE = 0x4;
inline constexpr DWORD REG_OPTION_OPEN_LINK = 0x8;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValue type restrictions and flags.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

// Longest key name part and value name, in characters (UTF-8 bytes for the 8-bit forms).
inline constexpr DWORD REG_MAX_KEY_NAME = 255;
inline constexpr DWORD REG_MAX_VALUE_NAME = 16383;

namespace platform::registry {

class Database;

// The predefined keys. ClassesRoot is HKLM\SOFTWARE\Classes and CurrentUser is
// HKEY_USERS\<uid of the process>.
enum class Root { ClassesRoot, CurrentUser, LocalMachine, Users, CurrentConfig };

struct Value {
  std::string name;  // as first written; empty for the default value
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct KeyInfo {
  std::string class_name;
  DWORD sub_keys = 0;
  DWORD max_sub_key_len = 0;  // longest sub-key name, bytes without the NUL
  DWORD max_class_len = 0;
  DWORD values = 0;
  DWORD max_value_name_len = 0;   // bytes without the NUL
  DWORD max_value_len = 0;        // bytes of the largest data
  ULONGLONG last_write_time = 0;  // 100 ns units since 1601-01-01 UTC
};

// An open key: a cheap value that names one key of the database with the rights it was opened
// with. Every operation returns a Win32 code: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND (2) for a
// missing key or value, ERROR_ACCESS_DENIED (5), ERROR_INVALID_HANDLE (6) for a Key that names
// nothing, ERROR_INVALID_PARAMETER (87) for a bad name, ERROR_KEY_DELETED (1018) when the key
// was deleted since it was opened, ERROR_NO_MORE_ITEMS (259) past the end of an enumeration;
// when the database itself fails, ERROR_CANTREAD (1012), ERROR_CANTWRITE (1013),
// ERROR_REGISTRY_CORRUPT (1015), ERROR_DISK_FULL (112) or ERROR_NOT_ENOUGH_MEMORY (8).
// Sub-keys and values enumerate in creation order.
class Key {
 public:
  Key() = default;

  // A predefined key of the current machine root's registry (WENDREL_MACHINE). It carries
  // KEY_ALL_ACCESS; a write is still refused (ERROR_ACCESS_DENIED) where writable() is false.
  static LONG OpenRoot(Root root, Key& out);

  bool IsValid() const { return db_ != nullptr; }
  REGSAM access() const { return access_; }
  // The full path, such as "HKEY_LOCAL_MACHINE\SOFTWARE\X" (aliases shown as their targets).
  const std::string& path() const { return path_; }
  // True when the caller may write below this key (its own HKEY_USERS\<uid>, or any key when it
  // runs as root or owns the machine root).
  bool writable() const { return writable_; }

  // `sub_key` is a relative path with '\' separators; empty opens the key itself again.
  // A request for write rights the caller does not have fails with ERROR_ACCESS_DENIED.
  LONG Open(std::string_view sub_key, REGSAM access, Key& out) const;
  // Opens or creates every missing part; `created` tells whether the last part was new.
  LONG Create(std::string_view sub_key, REGSAM access, Key& out, bool* created = nullptr,
              std::string_view class_name = {}) const;

  LONG QueryValue(std::string_view name, Value& out) const;
  LONG QueryValueType(std::string_view name, DWORD& type, DWORD& size) const;
  LONG SetValue(std::string_view name, DWORD type, std::span<const BYTE> data) const;
  LONG DeleteValue(std::string_view name) const;

  // Deletes a sub-key without sub-keys of its own (ERROR_ACCESS_DENIED when it has some).
  LONG DeleteKey(std::string_view sub_key) const;
  // Deletes a sub-key and everything below; an empty name deletes all sub-keys and values of
  // this key and keeps the key.
  LONG DeleteTree(std::string_view sub_key) const;

  LONG EnumKey(DWORD index, std::string& name, std::string* class_name = nullptr,
               ULONGLONG* last_write_time = nullptr) const;
  LONG EnumValue(DWORD index, Value& out) const;
  LONG SubKeyNames(std::vector<std::string>& out) const;
  LONG Values(std::vector<Value>& out) const;
  LONG QueryInfo(KeyInfo& out) const;

  // Makes committed changes durable on disk.
  LONG Flush() const;

  // Convenience forms over QueryValue/SetValue.
  LONG GetDword(std::string_view name, DWORD& out) const;         // REG_DWORD only, else 13
  LONG GetString(std::string_view name, std::string& out) const;  // REG_SZ/EXPAND_SZ, else 13
  LONG SetDword(std::string_view name, DWORD value) const;
  LONG SetString(std::string_view name, std::string_view text, DWORD type = REG_SZ) const;

 private:
  friend class Database;
  std::shared_ptr<Database> db_;
  std::int64_t id_ = 0;
  REGSAM access_ = 0;
  bool writable_ = false;
  bool user_owned_ = false;  // inside HKEY_USERS\<own uid>
  bool users_root_ = false;  // is HKEY_USERS itself
  std::string path_;
};

// Parses "HKLM\SOFTWARE\X", "HKEY_LOCAL_MACHINE\...", "HKCU", "HKCR", "HKU", "HKCC" into a root
// and the path below it; false for any other first part.
bool ParseKeyPath(std::string_view full_path, Root& root, std::string& sub_key);

// The texts of REG_MULTI_SZ data, in order, up to the first empty one.
std::vector<std::string> SplitMultiString(const std::vector<BYTE>& data);

// The long name of a root ("HKEY_LOCAL_MACHINE").
std::string_view RootName(Root root);

// The key and access rights of a handle (predefined or opened); ERROR_INVALID_HANDLE otherwise.
LONG KeyFromHandle(HKEY handle, Key& out);

// A new handle for an open key (null when the handle table refuses it).
HKEY HandleFromKey(Key key);

// For a process of root's (or the machine root's owner's) that runs anyway, such as wmid or a
// service's supervisor: keeps the view of HKLM that other users read current, making it anew
// within moments when a write could not add to it (a full disk) or a writer went away in the
// middle of one, so that readers are not left with ERROR_CANTREAD until root's next write.
// Starts one thread of its own on the first call; later calls do nothing.
void KeepViewPublished();

// What a user other than root and the machine root's owner may keep on the machine root's disk,
// and the room that such a user's writes leave free there, so that root's records always find
// some. Settings (REG_DWORD, in MiB) under HKLM\SYSTEM\CurrentControlSet\Control\UserStore:
// "RepositoryLimitMB" (1 to 65536, 32) what one user keeps in the WMI repository,
// "HiveLimitMB" (1 to 4096, 16) the size of one user's hive, "RootReserveMB" (1 to 65536, 64)
// the room kept free. A value that is missing leaves its default; one of another type or
// outside its range is told on standard error (once) and its default holds.
struct UserStoreBounds {
  std::uint64_t repositoryBytes = std::uint64_t{32} << 20;
  std::uint64_t hiveBytes = std::uint64_t{16} << 20;
  std::uint64_t rootReserveBytes = std::uint64_t{64} << 20;
};
inline constexpr const char* kUserStoreKey = "SYSTEM\\CurrentControlSet\\Control\\UserStore";
UserStoreBounds ReadUserStoreBounds();
// The same from the HKEY_LOCAL_MACHINE key of a database of its own.
UserStoreBounds ReadUserStoreBounds(const Key& localMachine);
// Whether what `uid` stores is bounded: a user other than root and the machine root's owner.
bool StoreBounded(uid_t uid);

}  // namespace platform::registry

// Windows-shaped entry points. Each returns the Win32 code of the Key operation it adapts.
// The 8-bit forms take and give UTF-8; the wide forms convert names and the data of REG_SZ,
// REG_EXPAND_SZ and REG_MULTI_SZ between wchar_t and UTF-8, with sizes in bytes of wchar_t text.
// Security attributes are accepted as an opaque pointer and ignored: keys carry no ACL of
// their own; the machine-wide rule (who may write where) applies instead.
LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD options, REGSAM access, PHKEY result);
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM access, PHKEY result);
LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
LONG RegOpenKeyW(HKEY key, LPCWSTR sub_key, PHKEY result);
LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD reserved, LPCSTR class_name, DWORD options,
                     REGSAM access, const void* security_attributes, PHKEY result,
                     LPDWORD disposition);
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD reserved, LPCWSTR class_name, DWORD options,
                     REGSAM access, const void* security_attributes, PHKEY result,
                     LPDWORD disposition);
LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result);
LONG RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result);
// Closing a predefined key succeeds and does nothing.
LONG RegCloseKey(HKEY key);

// A null `data` asks only for type and size. Too small a buffer: ERROR_MORE_DATA (234) with the
// size needed in *data_size; string data without its NUL gets one after it when there is room.
LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD data_size);
LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD reserved, LPDWORD type, LPBYTE data,
                      LPDWORD data_size);
LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD reserved, DWORD type, const BYTE* data,
                    DWORD data_size);
// RegGetValue: `sub_key` may be null; `flags` restrict the type (ERROR_INVALID_DATA (13) for
// another type); strings come back terminated; REG_EXPAND_SZ is expanded unless RRF_NOEXPAND.
LONG RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD flags, LPDWORD type,
                  PVOID data, LPDWORD data_size);
LONG RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD flags, LPDWORD type,
                  PVOID data, LPDWORD data_size);
LONG RegDeleteValueA(HKEY key, LPCSTR value_name);
LONG RegDeleteValueW(HKEY key, LPCWSTR value_name);

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key);
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
LONG RegDeleteKeyExA(HKEY key, LPCSTR sub_key, REGSAM access, DWORD reserved);
LONG RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM access, DWORD reserved);
LONG RegDeleteTreeA(HKEY key, LPCSTR sub_key);
LONG RegDeleteTreeW(HKEY key, LPCWSTR sub_key);

// Name sizes count characters: in, the buffer with room for the NUL; out, the name without it.
// A small name buffer gives ERROR_MORE_DATA with the length needed (without the NUL).
LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPSTR class_name, LPDWORD class_size, FILETIME* last_write_time);
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPWSTR class_name, LPDWORD class_size, FILETIME* last_write_time);
LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size);
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD reserved,
                   LPDWORD type, LPBYTE data, LPDWORD data_size);
LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD reserved,
                      LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                      LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security_descriptor_size, FILETIME* last_write_time);
LONG RegQueryInfoKeyW(HKEY key, LPWSTR class_name, LPDWORD class_size, LPDWORD reserved,
                      LPDWORD sub_keys, LPDWORD max_sub_key_len, LPDWORD max_class_len,
                      LPDWORD values, LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security_descriptor_size, FILETIME* last_write_time);
LONG RegFlushKey(HKEY key);

// Keys have no ACL of their own: the descriptor read back is an empty self-relative one, and
// setting one fails with ERROR_NOT_SUPPORTED rather than pretending to apply it.
LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                       LPDWORD descriptor_size);
LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);

// The unsuffixed names are the 8-bit forms: every deliverable is an 8-bit build.
inline LONG RegOpenKeyEx(HKEY k, LPCSTR s, DWORD o, REGSAM a, PHKEY r) {
  return RegOpenKeyExA(k, s, o, a, r);
}
inline LONG RegOpenKey(HKEY k, LPCSTR s, PHKEY r) {
  return RegOpenKeyA(k, s, r);
}
inline LONG RegCreateKeyEx(HKEY k, LPCSTR s, DWORD res, LPCSTR c, DWORD o, REGSAM a, const void* sa,
                           PHKEY r, LPDWORD d) {
  return RegCreateKeyExA(k, s, res, c, o, a, sa, r, d);
}
inline LONG RegCreateKey(HKEY k, LPCSTR s, PHKEY r) {
  return RegCreateKeyA(k, s, r);
}
inline LONG RegQueryValueEx(HKEY k, LPCSTR n, LPDWORD res, LPDWORD t, LPBYTE d, LPDWORD s) {
  return RegQueryValueExA(k, n, res, t, d, s);
}
inline LONG RegSetValueEx(HKEY k, LPCSTR n, DWORD res, DWORD t, const BYTE* d, DWORD s) {
  return RegSetValueExA(k, n, res, t, d, s);
}
inline LONG RegGetValue(HKEY k, LPCSTR s, LPCSTR n, DWORD f, LPDWORD t, PVOID d, LPDWORD c) {
  return RegGetValueA(k, s, n, f, t, d, c);
}
inline LONG RegDeleteValue(HKEY k, LPCSTR n) {
  return RegDeleteValueA(k, n);
}
inline LONG RegDeleteKey(HKEY k, LPCSTR s) {
  return RegDeleteKeyA(k, s);
}
inline LONG RegDeleteTree(HKEY k, LPCSTR s) {
  return RegDeleteTreeA(k, s);
}
inline LONG RegEnumKeyEx(HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD r, LPSTR c, LPDWORD cs,
                         FILETIME* t) {
  return RegEnumKeyExA(k, i, n, ns, r, c, cs, t);
}
inline LONG RegEnumValue(HKEY k, DWORD i, LPSTR n, LPDWORD ns, LPDWORD r, LPDWORD t, LPBYTE d,
                         LPDWORD ds) {
  return RegEnumValueA(k, i, n, ns, r, t, d, ds);
}
inline LONG RegQueryInfoKey(HKEY k, LPSTR c, LPDWORD cs, LPDWORD r, LPDWORD sk, LPDWORD msk,
                            LPDWORD mc, LPDWORD v, LPDWORD mvn, LPDWORD mv, LPDWORD sd,
                            FILETIME* t) {
  return RegQueryInfoKeyA(k, c, cs, r, sk, msk, mc, v, mvn, mv, sd, t);
}
