// The utility's registry key: named by a parent and a sub-key path or by a full path that begins
// with a root key's name, opened on demand with the rights it was given, with typed values,
// enumeration, creation and deletion (whole trees too), key security and the result of its last
// registry call.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/guid.h"
#include "platform/registry.h"
#include "platform/types.h"

namespace qantel {

// What RegQueryInfoKey reports about a key.
struct CCRegKeyInfo {
  std::string className;
  DWORD classNameLength = 0;
  DWORD reserved = 0;
  DWORD subKeys = 0;
  DWORD maxSubKeyLength = 0;
  DWORD maxClassLength = 0;
  DWORD values = 0;
  DWORD maxValueNameLength = 0;
  DWORD maxValueLength = 0;
  DWORD securityDescriptorSize = 0;
  FILETIME lastWriteTime{};

  // Both calls of RegQueryInfoKey: the class name's length first, then everything.
  LONG Read(HKEY key);
};

// One value: name, type and data.
class CCRegKeyValue {
 public:
  void Clear();
  void Fill(const char* name, DWORD type, DWORD size, const BYTE* data);
  void SetName(const char* name);
  // A new buffer only when the size changes.
  void Resize(DWORD size);
  void SetDword(DWORD value);
  void SetString(const char* text);
  void SetQword(ULONGLONG value);
  // -1 for another type.
  DWORD GetDword() const;
  // Null for another type or data without its zero.
  const char* GetString() const;
  // The 8 data bytes, or null for another type.
  const BYTE* GetQword() const;

  DWORD nameSize() const { return m_dwNameSize; }
  DWORD dataSize() const { return m_dwDataSize; }
  BYTE* data() { return m_data.data(); }
  const BYTE* data() const { return m_data.data(); }
  const std::string& name() const { return m_name; }
  DWORD type() const { return m_dwType; }
  void setType(DWORD type) { m_dwType = type; }

 private:
  DWORD m_dwNameSize = 0;
  DWORD m_dwDataSize = 0;
  std::vector<BYTE> m_data;
  std::string m_name;
  DWORD m_dwType = REG_NONE;
};

class CCRegKey {
 public:
  static constexpr REGSAM kDefaultRights = KEY_READ | KEY_WRITE;

  CCRegKey();
  CCRegKey(HKEY parent, const char* name);
  CCRegKey(const char* fullPath, REGSAM rights);
  ~CCRegKey();
  CCRegKey(const CCRegKey&) = delete;
  CCRegKey& operator=(const CCRegKey& other);

  void NameCopy(const char* name);
  void PathSplit(const char* path);
  static bool IsRootKey(HKEY key);
  HKEY HandleDuplicate(HKEY key);
  void KeyAttach(HKEY key);
  bool KeyAttachOwned(HKEY key);
  HKEY KeyDetach();

  bool Open(REGSAM rights);
  bool Create(DWORD* disposition, const char* className, DWORD options, REGSAM rights,
              const void* securityAttributes);
  bool Close();
  bool PrepareOpen(REGSAM required, bool& openedHere);
  bool KeyFlush();

  bool ValueQuery(const char* name, DWORD* type, BYTE* buffer, DWORD* size);
  bool ValueRecordGet(CCRegKeyValue& value, const char* name);
  bool ValueGetDword(const char* name, DWORD& value);
  bool ValueGetBool(const char* name, bool& value);
  bool ValueGetQword(const char* name, ULONGLONG& value);
  bool ValueGetBinary(const char* name, BYTE* buffer, DWORD* size);
  bool ValueGetString(const char* name, char* buffer, DWORD* size);
  bool ValueGetMultiString(const char* name, char* buffer, DWORD* size);
  bool ValueGetGuid(const char* name, GUID& guid);
  bool ValueSet(const char* name, DWORD type, const BYTE* data, DWORD size);
  bool ValueSetString(const char* name, const char* text);
  // A run of zero-terminated texts ended by an empty one.
  bool ValueSetMultiString(const char* name, const char* list);
  bool ValueSetGuid(const char* name, const GUID& guid);
  bool ValueDelete(const char* name);

  bool SubKeyEnum(DWORD index, char* name, DWORD* size);
  bool SubKeyFirstGet(CCRegKey& holder);
  CCRegKey* SubKeyGet(const char* name);
  CCRegKey* SubKeyCreate(const char* name, const char* className, DWORD options, REGSAM rights,
                         const void* securityAttributes, DWORD* disposition);
  bool ValueEnum(DWORD index, char* name, DWORD* size, DWORD* type);
  bool ValueRecordEnum(CCRegKeyValue& value, DWORD index);
  bool KeyInfoGet(CCRegKeyInfo& info);
  bool SubKeyCountGet(DWORD& count);

  bool KeySecurityGet(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                      DWORD* size);
  bool KeySecuritySet(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);
  bool SubKeyDelete(const char* name);
  bool KeyDelete();
  bool KeyTreeDelete();
  bool SubKeyTreeDelete(const char* name);

  LONG lastError() const { return m_lLastError; }
  HKEY handle() const { return m_hKey; }
  HKEY parent() const { return m_hKeyParent; }
  const std::string& name() const { return m_lpszKeyName; }
  REGSAM rights() const { return m_samCurrent; }

 private:
  // Forgets everything: the open key, the parent (unless a root key) and the name.
  void Release();
  // Names `child` after the sub-key `name` of this key.
  void NameSubKey(CCRegKey& child, const char* name);
  bool Result(LONG result);
  bool TypedQuery(const char* name, DWORD wanted, BYTE* buffer, DWORD* size, DWORD* type = nullptr);

  HKEY m_hKey = nullptr;
  HKEY m_hKeyParent = nullptr;
  std::string m_lpszKeyName;
  bool m_named = false;
  REGSAM m_samCurrent = kDefaultRights;
  std::unique_ptr<CCRegKeyInfo> m_pInfo;
  std::unique_ptr<CCRegKey> m_pSubKey;
  LONG m_lLastError = 0;
};

}  // namespace qantel
