// The utility's registry key class over the platform registry.
#include "wmiconfig/RegKey.h"

#include <strings.h>

#include <cstring>

#include "platform/handle.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace qantel {
namespace {

struct RootName {
  const char* name;
  HKEY key;
};

// Searched in both directions: PathSplit goes from name to handle, IsRootKey from handle to a yes
// or no. A root added here is known to both.
const RootName kRoots[] = {
    {"HKEY_CLASSES_ROOT", HKEY_CLASSES_ROOT},         {"HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG},
    {"HKEY_CURRENT_USER", HKEY_CURRENT_USER},         {"HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
    {"HKEY_PERFORMANCE_DATA", HKEY_PERFORMANCE_DATA}, {"HKEY_USERS", HKEY_USERS},
};

// KeyTreeDelete demands all of these together at each level, before it deletes anything there.
constexpr REGSAM kTreeRights = 0x2000E;
// The registry's limits for key and value names, without the terminating zero; buffers sized from
// them add one.
constexpr DWORD kLongestKeyName = 255;
constexpr DWORD kLongestValueName = 16383;
constexpr DWORD kLongestGuidText = 64;

// True only if all required bits are present, not just some: have 0x3 and required 0x5 share 0x1,
// which is not 0x5, so the answer is false.
bool Includes(REGSAM have, REGSAM required) {
  return (have & required) == required;
}

// Closes a key handle when it goes, unless it was kept.
class OpenedHere {
 public:
  // Takes the flag PrepareOpen filled in. With false, the handle was open before the call and
  // stays open for whoever opened it.
  OpenedHere(CCRegKey& key, bool opened) : key_(key), opened_(opened) {}
  ~OpenedHere() {
    if (opened_)
      key_.Close();
  }
  // A copy would close the same key a second time.
  OpenedHere(const OpenedHere&) = delete;
  OpenedHere& operator=(const OpenedHere&) = delete;

 private:
  CCRegKey& key_;
  bool opened_;
};

}  // namespace

// Asks twice: first for the length of the class name alone, then for everything with a buffer of
// that size. The result is the raw registry error, which the caller has to record.
LONG CCRegKeyInfo::Read(HKEY key) {
  DWORD length = 0;
  LONG rc = RegQueryInfoKeyA(key, nullptr, &length, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
  if (rc != 0)
    return rc;
  std::vector<char> name(length + 1, '\0');
  // On input the size counts the terminating zero, on output it does not: a class name of 3
  // characters goes in as 4 and comes back as 3. The minimum below keeps the copy within the
  // length first reported.
  classNameLength = length + 1;
  rc = RegQueryInfoKeyA(key, name.data(), &classNameLength, &reserved, &subKeys, &maxSubKeyLength,
                        &maxClassLength, &values, &maxValueNameLength, &maxValueLength,
                        &securityDescriptorSize, &lastWriteTime);
  if (rc == 0)
    className.assign(name.data(), std::min<std::size_t>(classNameLength, length));
  return rc;
}

void CCRegKeyValue::Clear() {
  m_name.clear();
  m_data.clear();
  m_dwNameSize = m_dwDataSize = 0;
  m_dwType = REG_NONE;
}

void CCRegKeyValue::Fill(const char* name, DWORD type, DWORD size, const BYTE* data) {
  SetName(name);
  m_dwType = type;
  Resize(size);
  if (data != nullptr && size > 0)
    std::memcpy(m_data.data(), data, size);
}

// The stored size counts the terminating zero, so "abc" gives 4 and a null name, kept as empty,
// gives 1.
void CCRegKeyValue::SetName(const char* name) {
  m_name = name != nullptr ? name : "";
  m_dwNameSize = static_cast<DWORD>(m_name.size() + 1);
}

// A new size replaces the buffer with zeros and keeps none of the old bytes. The same size leaves
// the contents as they are, so callers overwrite them afterwards.
void CCRegKeyValue::Resize(DWORD size) {
  if (size != m_dwDataSize)
    m_data.assign(size, 0);
  m_dwDataSize = size;
}

void CCRegKeyValue::SetDword(DWORD value) {
  m_dwType = REG_DWORD;
  Resize(sizeof value);
  std::memcpy(m_data.data(), &value, sizeof value);
}

void CCRegKeyValue::SetString(const char* text) {
  // Copied before Resize, since the text may point into this value's own data, as the result of
  // GetString does, and Resize may free that.
  std::string copy = text != nullptr ? text : "";
  m_dwType = REG_SZ;
  Resize(static_cast<DWORD>(copy.size() + 1));
  std::memcpy(m_data.data(), copy.c_str(), copy.size() + 1);
}

void CCRegKeyValue::SetQword(ULONGLONG value) {
  m_dwType = REG_QWORD;
  Resize(sizeof value);
  std::memcpy(m_data.data(), &value, sizeof value);
}

// Returns 0xFFFFFFFF for another type or too few bytes. A stored 0xFFFFFFFF looks the same, so a
// caller that must tell them apart has to check the type.
DWORD CCRegKeyValue::GetDword() const {
  DWORD value = static_cast<DWORD>(-1);
  if (m_dwType == REG_DWORD && m_dwDataSize >= sizeof value)
    std::memcpy(&value, m_data.data(), sizeof value);
  return value;
}

// Returns a pointer into the value's own buffer, good until the value changes. Data without a
// final zero byte gives null, because a reader would run past its end; so does REG_EXPAND_SZ.
const char* CCRegKeyValue::GetString() const {
  if (m_dwType != REG_SZ || m_dwDataSize == 0 || m_data[m_dwDataSize - 1] != 0)
    return nullptr;
  return reinterpret_cast<const char*>(m_data.data());
}

// Gives the address of the eight bytes instead of a number, so null can mark a wrong type or short
// data.
const BYTE* CCRegKeyValue::GetQword() const {
  return m_dwType == REG_QWORD && m_dwDataSize >= 8 ? m_data.data() : nullptr;
}

CCRegKey::CCRegKey() = default;

// Stores a duplicate of the parent, so the caller keeps its own handle and may close it. The key
// itself is not opened here.
CCRegKey::CCRegKey(HKEY parent, const char* name) {
  gg_trace.Trace(6, "CCRegKey::CCRegKey", "Enter", "", "parent=0x%8.8lx, name='%s'",
                 static_cast<unsigned long>(reinterpret_cast<ULONG_PTR>(parent)),
                 name != nullptr ? name : "");
  m_hKeyParent = HandleDuplicate(parent);
  NameCopy(name);
  gg_trace.Trace(6, "CCRegKey::CCRegKey", "Leave", "", "");
}

// Only splits the path and remembers the rights; PrepareOpen uses them when the first operation
// opens the key.
CCRegKey::CCRegKey(const char* fullPath, REGSAM rights) : m_samCurrent(rights) {
  gg_trace.Trace(6, "CCRegKey::CCRegKey", "Enter", "", "name='%s'",
                 fullPath != nullptr ? fullPath : "");
  PathSplit(fullPath);
  gg_trace.Trace(6, "CCRegKey::CCRegKey", "Leave", "", "");
}

CCRegKey::~CCRegKey() {
  gg_trace.Trace(6, "CCRegKey::~CCRegKey", "Enter", "", "");
  Release();
  gg_trace.Trace(6, "CCRegKey::~CCRegKey", "Leave", "", "");
}

// Returns the object to having no key, parent, name or cached information, but leaves the rights
// in place. Root keys are skipped because they are predefined constants, not handles this object
// opened.
void CCRegKey::Release() {
  Close();
  if (m_hKeyParent != nullptr && !IsRootKey(m_hKeyParent))
    RegCloseKey(m_hKeyParent);
  m_hKeyParent = nullptr;
  m_lpszKeyName.clear();
  m_named = false;
  m_pInfo.reset();
}

// Duplicates both handles, so each object closes its own. The self test has to come first, as
// Release would wipe the source. The cached key information is not copied; it is read again on
// demand.
CCRegKey& CCRegKey::operator=(const CCRegKey& other) {
  if (this == &other)
    return *this;
  Release();
  m_samCurrent = other.m_samCurrent;
  m_hKeyParent = other.m_hKeyParent != nullptr ? HandleDuplicate(other.m_hKeyParent) : nullptr;
  m_hKey = other.m_hKey != nullptr ? HandleDuplicate(other.m_hKey) : nullptr;
  if (other.m_named)
    NameCopy(other.m_lpszKeyName.c_str());
  return *this;
}

// An empty name is still a name: it stands for the parent key itself. m_named tells that apart
// from no name at all.
void CCRegKey::NameCopy(const char* name) {
  if (name == nullptr) {
    gg_trace.Trace(1, "CCRegKey::NameCopy", "Internal", "lpszKeyName is null", "");
    return;
  }
  m_lpszKeyName = name;
  m_named = true;
}

// Splits a full path into a root handle and the rest, ignoring the case of the root.
// "HKEY_USERS\Abc" matches 10 characters, finds the separator at index 10 and keeps "Abc". A bare
// root gives an empty name. With no known root the whole text becomes the name and no parent is
// set, so Open fails with ERROR_INVALID_HANDLE.
void CCRegKey::PathSplit(const char* path) {
  std::string text = path != nullptr ? path : "";
  for (const RootName& root : kRoots) {
    std::size_t length = std::strlen(root.name);
    if (strncasecmp(text.c_str(), root.name, length) != 0)
      continue;
    // The name must end at a separator (HKEY_USERS is no prefix of HKEY_USERSX).
    if (text.size() > length && text[length] != '\\')
      continue;
    m_hKeyParent = root.key;
    NameCopy(text.size() > length ? text.c_str() + length + 1 : "");
    return;
  }
  NameCopy(text.c_str());
}

// Null counts as a root key, meaning there is nothing to close.
bool CCRegKey::IsRootKey(HKEY key) {
  if (key == nullptr)
    return true;
  for (const RootName& root : kRoots)
    if (root.key == key)
      return true;
  return false;
}

HKEY CCRegKey::HandleDuplicate(HKEY key) {
  if (key == nullptr)
    return nullptr;
  HANDLE copy = nullptr;
  if (DuplicateHandleInProcess(reinterpret_cast<HANDLE>(key), &copy) != FALSE)
    return reinterpret_cast<HKEY>(copy);
  m_lLastError = static_cast<LONG>(GetLastError());
  // A root key has no handle of its own to duplicate: it stands for itself.
  return IsRootKey(key) ? key : nullptr;
}

// The caller keeps its handle and this object works on a duplicate. Release drops parent and name,
// so once closed, an attached key cannot be reopened from here. It also runs first, so the key
// passed in must not be this object's own handle.
void CCRegKey::KeyAttach(HKEY key) {
  Release();
  m_hKey = HandleDuplicate(key);
}

// Takes the handle itself, without a duplicate: from here on Close or Release closes it, and the
// caller must not.
bool CCRegKey::KeyAttachOwned(HKEY key) {
  Release();
  m_hKey = key;
  return true;
}

// Hands ownership to the caller, who must close the handle. Parent and name stay, so the object
// can open the key anew.
HKEY CCRegKey::KeyDetach() {
  HKEY key = m_hKey;
  m_hKey = nullptr;
  return key;
}

// Records the code for lastError and turns it into true or false in one step, so failures can be
// written as "return Result(code)".
bool CCRegKey::Result(LONG result) {
  m_lLastError = result;
  return result == 0;
}

bool CCRegKey::Open(REGSAM rights) {
  gg_trace.Trace(5, "CCRegKey::Open", "Enter", "", "name='%s', sam=0x%X", m_lpszKeyName.c_str(),
                 static_cast<unsigned>(rights));
  HKEY opened = nullptr;
  bool ok = Result(m_hKeyParent == nullptr
                       ? ERROR_INVALID_HANDLE
                       : RegOpenKeyExA(m_hKeyParent, m_lpszKeyName.c_str(), 0, rights, &opened));
  // The old handle is closed only after the new one is open, so a failed Open leaves the previous
  // key and its rights usable.
  if (ok) {
    Close();
    m_hKey = opened;
    m_samCurrent = rights;
  }
  gg_trace.Trace(5, "CCRegKey::Open", "Leave", "", "ret=%s, err=%ld", ok ? "true" : "false",
                 static_cast<long>(m_lLastError));
  return ok;
}

// Creates the key under the parent or opens it if it exists; disposition tells which. As in Open,
// the old handle is replaced only on success.
bool CCRegKey::Create(DWORD* disposition, const char* className, DWORD options, REGSAM rights,
                      const void* securityAttributes) {
  if (m_hKeyParent == nullptr || !m_named) {
    gg_trace.Trace(1, "CCRegKey::Create", "Internal", "m_hKeyParent or m_lpszKeyName is null!", "");
    return false;
  }
  HKEY created = nullptr;
  DWORD how = 0;
  if (!Result(RegCreateKeyExA(m_hKeyParent, m_lpszKeyName.c_str(), 0, className, options, rights,
                              securityAttributes, &created, &how)))
    return false;
  if (disposition != nullptr)
    *disposition = how;
  Close();
  m_hKey = created;
  m_samCurrent = rights;
  return true;
}

// Closes the open key only: the parent stays, so the key can be opened again (and deleted
// through it) whatever handle it came from.
bool CCRegKey::Close() {
  if (m_hKey == nullptr)
    return true;
  LONG rc = RegCloseKey(m_hKey);
  // Forgotten even if the close failed, so the handle is not closed twice.
  m_hKey = nullptr;
  return rc == 0;
}

// The gate in front of the registry operations. An open key must already hold the required rights.
// A closed one is opened with its remembered rights, which must include them: a key set up for
// KEY_QUERY_VALUE refuses ValueSet with ERROR_ACCESS_DENIED before the registry is asked.
// openedHere tells the caller whether to close the key again.
bool CCRegKey::PrepareOpen(REGSAM required, bool& openedHere) {
  openedHere = false;
  if (m_hKey != nullptr) {
    if (Includes(m_samCurrent, required))
      return true;
    gg_trace.Trace(1, "CCRegKey::PrepareOpen", "Internal", "Missing required access right",
                   "samRequired=0x%X, m_samCurrent=0x%X", static_cast<unsigned>(required),
                   static_cast<unsigned>(m_samCurrent));
    m_lLastError = ERROR_ACCESS_DENIED;
    return false;
  }
  if (!Includes(m_samCurrent, required)) {
    gg_trace.Trace(1, "CCRegKey::PrepareOpen", "Internal", "Missing required access rights #2",
                   "samRequired=0x%X, m_samCurrent=0x%X", static_cast<unsigned>(required),
                   static_cast<unsigned>(m_samCurrent));
    m_lLastError = ERROR_ACCESS_DENIED;
    return false;
  }
  // Set before the result of Open is known. Callers return on false before they build OpenedHere,
  // so a failed open closes nothing.
  openedHere = m_named;
  return Open(m_samCurrent);
}

bool CCRegKey::KeyFlush() {
  return m_hKey == nullptr || Result(RegFlushKey(m_hKey));
}

// size is the buffer's capacity on input and the data's length on output. With a null buffer only
// type and length are fetched.
bool CCRegKey::ValueQuery(const char* name, DWORD* type, BYTE* buffer, DWORD* size) {
  bool opened = false;
  if (!PrepareOpen(KEY_QUERY_VALUE, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegQueryValueExA(m_hKey, name, nullptr, type, buffer, size));
}

// The type is checked after the read, so on a mismatch the buffer and size may already be
// overwritten. type is filled in before the check, letting the caller see what was found.
bool CCRegKey::TypedQuery(const char* name, DWORD wanted, BYTE* buffer, DWORD* size, DWORD* type) {
  DWORD found = REG_NONE;
  if (!ValueQuery(name, &found, buffer, size))
    return false;
  if (type != nullptr)
    *type = found;
  if (found != wanted)
    return Result(ERROR_INVALID_DATA);
  return true;
}

// Queries twice, first for type and length, then for the data. If the value grows in between, the
// second query fails with ERROR_MORE_DATA and the record holds no usable data.
bool CCRegKey::ValueRecordGet(CCRegKeyValue& value, const char* name) {
  value.Clear();
  value.SetName(name);
  DWORD type = REG_NONE, size = 0;
  if (!ValueQuery(name, &type, nullptr, &size))
    return false;
  value.setType(type);
  value.Resize(size);
  return ValueQuery(name, &type, value.data(), &size);
}

bool CCRegKey::ValueGetDword(const char* name, DWORD& value) {
  DWORD size = sizeof value;
  return TypedQuery(name, REG_DWORD, reinterpret_cast<BYTE*>(&value), &size);
}

// Any nonzero number is true. On failure value keeps what it had.
bool CCRegKey::ValueGetBool(const char* name, bool& value) {
  DWORD number = 0;
  if (!ValueGetDword(name, number))
    return false;
  value = number != 0;
  return true;
}

bool CCRegKey::ValueGetQword(const char* name, ULONGLONG& value) {
  DWORD size = sizeof value;
  return TypedQuery(name, REG_QWORD, reinterpret_cast<BYTE*>(&value), &size);
}

bool CCRegKey::ValueGetBinary(const char* name, BYTE* buffer, DWORD* size) {
  return TypedQuery(name, REG_BINARY, buffer, size);
}

// With a null buffer only the length is returned and the type is not checked. REG_EXPAND_SZ is
// accepted but its variables are not expanded.
bool CCRegKey::ValueGetString(const char* name, char* buffer, DWORD* size) {
  if (buffer == nullptr)
    return ValueQuery(name, nullptr, nullptr, size);
  DWORD type = REG_NONE;
  if (!ValueQuery(name, &type, reinterpret_cast<BYTE*>(buffer), size))
    return false;
  // The registry stores strings as they were written, perhaps without a zero at the end: "ab"
  // stored as 2 bytes ends in 'b' and is refused. The size is tested for 0 first, or the index
  // would wrap around.
  if ((type != REG_SZ && type != REG_EXPAND_SZ) || *size == 0 || buffer[*size - 1] != '\0')
    return Result(ERROR_INVALID_DATA);
  return true;
}

bool CCRegKey::ValueGetMultiString(const char* name, char* buffer, DWORD* size) {
  if (buffer != nullptr && (size == nullptr || *size < 2))
    return Result(ERROR_INSUFFICIENT_BUFFER);
  DWORD type = REG_NONE;
  if (!ValueQuery(name, &type, reinterpret_cast<BYTE*>(buffer), size))
    return false;
  if (type != REG_MULTI_SZ)
    return Result(ERROR_INVALID_DATA);
  // A list ends with the zero of its last text and one more: "a" and "b" take 5 bytes, of which
  // the last two are zero.
  if (buffer != nullptr && (*size < 2 || buffer[*size - 1] != '\0' || buffer[*size - 2] != '\0'))
    return Result(ERROR_INVALID_DATA);
  return true;
}

bool CCRegKey::ValueGetGuid(const char* name, GUID& guid) {
  char text[kLongestGuidText + 1] = {};
  // One less than the array, whose last byte stays zero. A GUID in braces takes 38 characters and
  // its zero, so it fits.
  DWORD size = kLongestGuidText;
  if (!ValueGetString(name, text, &size))
    return false;
  // CLSIDFromString also accepts a ProgID, so the brace is checked first to let in GUID text
  // alone.
  if (text[0] != '{')
    return Result(ERROR_INVALID_DATA);
  std::wstring wide = platform::Utf8ToWide(text);
  if (FAILED(CLSIDFromString(wide.c_str(), &guid)))
    return Result(ERROR_INVALID_DATA);
  return true;
}

bool CCRegKey::ValueSet(const char* name, DWORD type, const BYTE* data, DWORD size) {
  bool opened = false;
  if (!PrepareOpen(KEY_SET_VALUE, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegSetValueExA(m_hKey, name, 0, type, data, size));
}

// Stores the terminating zero too, which ValueGetString requires when it reads the value back.
bool CCRegKey::ValueSetString(const char* name, const char* text) {
  if (text == nullptr)
    return false;
  return ValueSet(name, REG_SZ, reinterpret_cast<const BYTE*>(text),
                  static_cast<DWORD>(std::strlen(text) + 1));
}

bool CCRegKey::ValueSetMultiString(const char* name, const char* list) {
  if (list == nullptr) {
    gg_trace.Trace(1, "CCRegKey::ValueSetMultiString", "Internal", "pszValue is null!", "");
    return false;
  }
  std::size_t size = 0;
  // Steps from text to text until it meets an empty one. For "a" and "bc", size goes to 2, then 5,
  // and the increment below makes it 6. A list without the final empty text would be read past its
  // end.
  while (list[size] != '\0')
    size += std::strlen(list + size) + 1;
  ++size;  // the empty text that ends the list
  return ValueSet(name, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(list),
                  static_cast<DWORD>(size));
}

bool CCRegKey::ValueSetGuid(const char* name, const GUID& guid) {
  wchar_t text[40] = {};
  // The text needs 39 characters with its zero, so 40 are enough; 0 is the function's sign of a
  // buffer too small.
  if (StringFromGUID2(guid, text, 40) == 0)
    return Result(static_cast<LONG>(E_OUTOFMEMORY));
  return ValueSetString(name, platform::WideToUtf8(text).c_str());
}

bool CCRegKey::ValueDelete(const char* name) {
  bool opened = false;
  if (!PrepareOpen(KEY_SET_VALUE | KEY_CREATE_SUB_KEY, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegDeleteValueA(m_hKey, name));
}

// ERROR_MORE_DATA also returns true, as there is a key at this index although its name did not
// fit. Callers that pass a short buffer must look at lastError. The end of the list returns false.
bool CCRegKey::SubKeyEnum(DWORD index, char* name, DWORD* size) {
  bool opened = false;
  if (!PrepareOpen(KEY_ENUMERATE_SUB_KEYS, opened))
    return false;
  OpenedHere closer(*this, opened);
  LONG rc = RegEnumKeyExA(m_hKey, index, name, size, nullptr, nullptr, nullptr, nullptr);
  m_lLastError = rc;
  return rc == 0 || rc == ERROR_MORE_DATA;
}

// Points child at a subkey without opening it. With a parent and a name, the child hangs off the
// same parent by a longer path: "Software" and "Abc" give "Software\Abc", and this key need not
// stay open. Otherwise, as for an attached key, it hangs off a duplicate of the open handle. The
// child inherits the rights.
void CCRegKey::NameSubKey(CCRegKey& child, const char* name) {
  child.Release();
  child.m_samCurrent = m_samCurrent;
  std::string sub = name != nullptr ? name : "";
  if (m_hKeyParent != nullptr && m_named) {
    child.m_hKeyParent = child.HandleDuplicate(m_hKeyParent);
    child.NameCopy((m_lpszKeyName.empty() ? sub : m_lpszKeyName + "\\" + sub).c_str());
  } else {
    child.m_hKeyParent = child.HandleDuplicate(m_hKey);
    child.NameCopy(sub.c_str());
  }
}

// Names the subkey at index 0 but does not open it. The buffer holds the longest key name and its
// zero, so the name is not cut.
bool CCRegKey::SubKeyFirstGet(CCRegKey& holder) {
  char name[kLongestKeyName + 1] = {};
  DWORD size = sizeof name;
  if (!SubKeyEnum(0, name, &size))
    return false;
  NameSubKey(holder, name);
  return true;
}

// This object owns one child and uses it again: a second call renames it, so a pointer from an
// earlier call then means the new subkey. Callers must not delete it.
CCRegKey* CCRegKey::SubKeyGet(const char* name) {
  if (!m_pSubKey)
    m_pSubKey = std::make_unique<CCRegKey>();
  NameSubKey(*m_pSubKey, name);
  return m_pSubKey.get();
}

// Returns the child even if creation failed, so the result is not null in either case; success has
// to be read from this key's lastError.
CCRegKey* CCRegKey::SubKeyCreate(const char* name, const char* className, DWORD options,
                                 REGSAM rights, const void* securityAttributes,
                                 DWORD* disposition) {
  CCRegKey* child = SubKeyGet(name);
  HKEY created = nullptr;
  DWORD how = 0;
  LONG rc = child->m_hKeyParent == nullptr
                ? ERROR_INVALID_HANDLE
                : RegCreateKeyExA(child->m_hKeyParent, child->m_lpszKeyName.c_str(), 0, className,
                                  options, rights, securityAttributes, &created, &how);
  m_lLastError = rc;
  if (rc == 0) {
    child->m_hKey = created;
    child->m_samCurrent = rights;
    if (disposition != nullptr)
      *disposition = how;
  }
  return child;
}

bool CCRegKey::ValueEnum(DWORD index, char* name, DWORD* size, DWORD* type) {
  bool opened = false;
  if (!PrepareOpen(KEY_ENUMERATE_SUB_KEYS, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegEnumValueA(m_hKey, index, name, size, nullptr, type, nullptr, nullptr));
}

bool CCRegKey::ValueRecordEnum(CCRegKeyValue& value, DWORD index) {
  value.Clear();
  bool opened = false;
  if (!PrepareOpen(KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, opened))
    return false;
  OpenedHere closer(*this, opened);
  std::vector<char> name(kLongestValueName + 1, '\0');
  DWORD name_size = static_cast<DWORD>(name.size());
  DWORD data_size = 0;
  if (!Result(RegEnumValueA(m_hKey, index, name.data(), &name_size, nullptr, nullptr, nullptr,
                            &data_size)))
    return false;
  value.Resize(data_size);
  // The first call overwrote the size with the length of the name, so it is set back to the full
  // capacity before the second.
  name_size = static_cast<DWORD>(name.size());
  DWORD type = REG_NONE;
  LONG rc = RegEnumValueA(m_hKey, index, name.data(), &name_size, nullptr, &type, value.data(),
                          &data_size);
  if (rc == ERROR_MORE_DATA)
    rc = 0;
  if (!Result(rc))
    return false;
  value.SetName(name.data());
  value.setType(type);
  return true;
}

// Reads the information once and serves later calls from the copy until Release drops it. The read
// goes into a separate object first, so a failed one is not cached.
bool CCRegKey::KeyInfoGet(CCRegKeyInfo& info) {
  if (!m_pInfo) {
    bool opened = false;
    if (!PrepareOpen(KEY_QUERY_VALUE, opened))
      return false;
    OpenedHere closer(*this, opened);
    auto read = std::make_unique<CCRegKeyInfo>();
    if (!Result(read->Read(m_hKey)))
      return false;
    m_pInfo = std::move(read);
  }
  info = *m_pInfo;
  return true;
}

// The count comes from the information KeyInfoGet caches, so it does not follow subkeys added or
// removed after the first read.
bool CCRegKey::SubKeyCountGet(DWORD& count) {
  CCRegKeyInfo info;
  if (!KeyInfoGet(info))
    return false;
  count = info.subKeys;
  return true;
}

// size is the capacity on input and the needed length on output. KEY_READ contains READ_CONTROL,
// which reading the descriptor requires.
bool CCRegKey::KeySecurityGet(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                              DWORD* size) {
  if (descriptor == nullptr || size == nullptr) {
    gg_trace.Trace(1, "CCRegKey::KeySecurityGet", "Internal", "psd is null", "");
    return false;
  }
  bool opened = false;
  if (!PrepareOpen(KEY_READ, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegGetKeySecurity(m_hKey, information, descriptor, size));
}

bool CCRegKey::KeySecuritySet(SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr) {
    gg_trace.Trace(1, "CCRegKey::KeySecuritySet", "Internal", "psd is null", "");
    return false;
  }
  bool opened = false;
  if (!PrepareOpen(KEY_WRITE, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegSetKeySecurity(m_hKey, information, descriptor));
}

// Removes one key that has no subkeys of its own; the registry refuses others, which is why the
// two tree deletions work from the bottom up.
bool CCRegKey::SubKeyDelete(const char* name) {
  bool opened = false;
  if (!PrepareOpen(KEY_SET_VALUE | KEY_CREATE_SUB_KEY, opened))
    return false;
  OpenedHere closer(*this, opened);
  return Result(RegDeleteKeyA(m_hKey, name));
}

// Deletes by name through the parent, after closing its own handle. An empty name is refused,
// since it would stand for the parent itself.
bool CCRegKey::KeyDelete() {
  if (m_hKeyParent == nullptr || !m_named || m_lpszKeyName.empty())
    return false;
  Close();
  return Result(RegDeleteKeyA(m_hKeyParent, m_lpszKeyName.c_str()));
}

// Deletes the subkeys depth first, then the key. It needs a parent and a name for the last step,
// so a key that was only attached loses its subkeys but stays itself.
bool CCRegKey::KeyTreeDelete() {
  bool opened = false;
  if (!PrepareOpen(kTreeRights, opened))
    return false;
  bool deleted = true;
  {
    OpenedHere closer(*this, opened);
    CCRegKey holder;
    // Asks for the first subkey each time because every deletion moves the others down. A failed
    // deletion must end the loop, or the same subkey would come up forever.
    while (deleted && SubKeyFirstGet(holder))
      deleted = holder.KeyTreeDelete();
  }
  // Comes after the inner block so that a handle opened here is closed before the key is deleted.
  return deleted && KeyDelete();
}

// Does the same from an open handle and a name, with the default rights instead of this key's own.
// Errors from deeper levels are copied up, so lastError on the outermost key tells the cause.
bool CCRegKey::SubKeyTreeDelete(const char* name) {
  if (m_hKey == nullptr)
    return Result(ERROR_INVALID_HANDLE);
  CCRegKey holder(m_hKey, name);
  if (!holder.Open(kDefaultRights))
    return Result(holder.lastError());
  char sub[kLongestKeyName + 1] = {};
  DWORD size = sizeof sub;
  while (holder.SubKeyEnum(0, sub, &size)) {
    if (!holder.SubKeyTreeDelete(sub))
      return Result(holder.lastError());
    // The call left the length of the last name here. After "abc" it would be 3, too small for a
    // longer name next.
    size = sizeof sub;
  }
  holder.Close();
  return SubKeyDelete(name);
}

}  // namespace qantel
