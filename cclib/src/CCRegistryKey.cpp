// The registry key wrapper over the platform registry.
#include "cclib/CCRegistryKey.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "trace/CCVeskTrace.h"

namespace {

// Traces a method's entry and its result on the way out.
class KeyMethodTrace {
 public:
  // Builds the text only while tracing is on. name is kept as a pointer and must outlive the
  // object; the callers pass literals.
  KeyMethodTrace(const char* name, const char* method) : name_(name), method_(method) {
    if (gg_trace.IsEnabled()) {
      gg_trace.Trace(5, name_, "Enter", ("Method " + method_ + " has been entered.").c_str(), "");
    }
  }
  ~KeyMethodTrace() {
    if (gg_trace.IsEnabled()) {
      gg_trace.Trace(5, name_, "Leave", ("Method " + method_ + " has been left.").c_str(),
                     "lReturn: %ld", static_cast<long>(result_));
    }
  }
  KeyMethodTrace(const KeyMethodTrace&) = delete;
  KeyMethodTrace& operator=(const KeyMethodTrace&) = delete;

  // Passes the result through so that a method can end in return trace.Return(x): the value is
  // stored before the destructor writes the leave line. Without a call that line shows 0.
  LONG Return(LONG result) {
    result_ = result;
    return result;
  }

 private:
  const char* name_;
  std::string method_;
  LONG result_ = 0;
};

// The type and size of a value, without its data.
LONG QueryTypeAndSize(HKEY key, LPCSTR value_name, DWORD& type, DWORD& size) {
  type = REG_NONE;
  size = 0;
  return RegQueryValueExA(key, value_name, nullptr, &type, nullptr, &size);
}

// Null when memory runs out. Callers ask for one byte more than the stored size, and the zero fill
// then ends text that was stored without a terminator.
std::unique_ptr<char[]> ZeroedBuffer(std::size_t size) {
  return std::unique_ptr<char[]>(new (std::nothrow) char[size]());
}

}  // namespace

// Folds each failure into CC_NO_KEY and drops the error code; the other RegKey functions refuse
// such a key with ERROR_INVALID_HANDLE.
HKEY RegKeyOpen(HKEY parent, LPCSTR sub_key, REGSAM access) {
  if (parent == CC_NO_KEY)
    return CC_NO_KEY;
  HKEY key = nullptr;
  if (RegOpenKeyExA(parent, sub_key, 0, access, &key) != ERROR_SUCCESS)
    return CC_NO_KEY;
  return key;
}

// On entry *size is the buffer's capacity; on success it is the stored byte count, which leaves
// out a terminator added here. The value's type is not checked.
LONG RegKeyQueryString(HKEY key, LPCSTR value_name, LPSTR buffer, LPDWORD size) {
  if (buffer == nullptr || size == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (key == CC_NO_KEY)
    return ERROR_INVALID_HANDLE;
  const DWORD capacity = *size;
  LONG result =
      RegQueryValueExA(key, value_name, nullptr, nullptr, reinterpret_cast<LPBYTE>(buffer), size);
  if (result != ERROR_SUCCESS)
    return result;
  // A value stored without its terminator must not leave the caller's text open.
  if (*size == 0 || buffer[*size - 1] != '\0') {
    // With capacity 4 and "abcd" stored bare there is no room for the terminator, so *size becomes
    // 5 for a retry. A bare "abc" fits, and buffer[3] gets the zero.
    if (*size >= capacity) {
      *size = capacity + 1;
      return ERROR_MORE_DATA;
    }
    buffer[*size] = '\0';
  }
  return ERROR_SUCCESS;
}

LONG RegKeySetExpandString(HKEY key, LPCSTR value_name, LPCSTR text) {
  if (key == CC_NO_KEY)
    return ERROR_INVALID_HANDLE;
  if (text == nullptr)
    text = "";
  // The size counts the terminator: "abc" is stored as 4 bytes, and a null text as the single byte
  // of an empty string.
  return RegSetValueExA(key, value_name, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(text),
                        static_cast<DWORD>(std::strlen(text) + 1));
}

// Accepts any type of up to four bytes, unlike CCRegistryKey::QueryDword. *value changes only on
// success.
LONG RegKeyQueryDword(HKEY key, LPCSTR value_name, LPDWORD value) {
  if (value == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (key == CC_NO_KEY)
    return ERROR_INVALID_HANDLE;
  DWORD read = 0;
  DWORD size = sizeof read;
  LONG result =
      RegQueryValueExA(key, value_name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &size);
  if (result == ERROR_SUCCESS)
    *value = read;
  return result;
}

LONG RegKeySetDword(HKEY key, LPCSTR value_name, DWORD value) {
  if (key == CC_NO_KEY)
    return ERROR_INVALID_HANDLE;
  return RegSetValueExA(key, value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                        sizeof value);
}

LONG RegKeyClose(HKEY key) {
  if (key == CC_NO_KEY)
    return ERROR_INVALID_HANDLE;
  return RegCloseKey(key);
}

LONG RegKeyDeleteValue(HKEY key, LPCSTR value_name) {
  if (key == CC_NO_KEY)
    return ERROR_INVALID_HANDLE;
  return RegDeleteValueA(key, value_name);
}

// The registry's own error code goes to result, which may be null; a CC_NO_KEY parent gives
// ERROR_INVALID_HANDLE.
CCRegistryKey::CCRegistryKey(HKEY parent, LPCSTR sub_key, REGSAM access, LONG* result) {
  KeyMethodTrace trace("CCRegistryKey::CCRegistryKey", "CCRegistryKey");
  LONG opened = ERROR_INVALID_HANDLE;
  if (parent != CC_NO_KEY) {
    HKEY key = nullptr;
    opened = RegOpenKeyExA(parent, sub_key, 0, access, &key);
    if (opened == ERROR_SUCCESS)
      m_hKey = key;
  }
  if (result != nullptr)
    *result = opened;
  trace.Return(opened);
}

CCRegistryKey::~CCRegistryKey() {
  Close();
}

// Clearing the source leaves a single owner, so the key is closed once.
CCRegistryKey::CCRegistryKey(CCRegistryKey&& other) noexcept : m_hKey(other.m_hKey) {
  other.m_hKey = CC_NO_KEY;
}

CCRegistryKey& CCRegistryKey::operator=(CCRegistryKey&& other) noexcept {
  // Without this test a self-assignment would close the key and then lose it.
  if (this != &other) {
    Close();
    m_hKey = other.m_hKey;
    other.m_hKey = CC_NO_KEY;
  }
  return *this;
}

// The held key is closed first, so it must not be the parent, and a failed open leaves the object
// closed. Each failure is reported as ERROR_INVALID_HANDLE; only the constructor gives the
// registry's own code.
LONG CCRegistryKey::Open(HKEY parent, LPCSTR sub_key, REGSAM access) {
  KeyMethodTrace trace("CCRegistryKey::Open", "Open");
  Close();
  if (parent != CC_NO_KEY) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(parent, sub_key, 0, access, &key) == ERROR_SUCCESS)
      m_hKey = key;
  }
  return trace.Return(IsOpen() ? ERROR_SUCCESS : ERROR_INVALID_HANDLE);
}

// Closing a closed key succeeds without a trace, which covers repeated calls and moved-from
// objects. The handle is forgotten whatever RegCloseKey returns, so it is not closed twice.
LONG CCRegistryKey::Close() {
  if (!IsOpen())
    return ERROR_SUCCESS;
  KeyMethodTrace trace("CCRegistryKey::Close", "Close");
  RegFlushKey(m_hKey);
  LONG result = RegCloseKey(m_hKey);
  m_hKey = CC_NO_KEY;
  return trace.Return(result);
}

LONG CCRegistryKey::QueryString(LPCSTR value_name, LPSTR buffer, DWORD size) {
  KeyMethodTrace trace("CCRegistryKey::QueryString", "QueryString");
  if (!IsOpen())
    return trace.Return(ERROR_INVALID_HANDLE);
  if (buffer == nullptr)
    return trace.Return(ERROR_INVALID_PARAMETER);
  DWORD type = REG_NONE;
  DWORD needed = 0;
  LONG result = QueryTypeAndSize(m_hKey, value_name, type, needed);
  if (result != ERROR_SUCCESS)
    return trace.Return(result);
  // Size is tested before type, so an oversized value of another type reports ERROR_MORE_DATA.
  if (needed > size)
    return trace.Return(ERROR_MORE_DATA);
  if (type != REG_SZ)
    return trace.Return(ERROR_INVALID_FUNCTION);
  // Read aside first, so that the caller's buffer changes only with a whole, terminated text.
  auto data = ZeroedBuffer(static_cast<std::size_t>(needed) + 1);
  if (!data)
    return trace.Return(ERROR_NOT_ENOUGH_MEMORY);
  DWORD got = needed;
  result = RegQueryValueExA(m_hKey, value_name, nullptr, &type,
                            reinterpret_cast<LPBYTE>(data.get()), &got);
  if (result != ERROR_SUCCESS)
    return trace.Return(result);
  // The value may have changed between the two reads, so its type is checked again.
  if (type != REG_SZ)
    return trace.Return(ERROR_INVALID_FUNCTION);
  std::size_t length = strnlen(data.get(), got);
  // Catches text stored bare: the 4 bytes of "abcd" pass the earlier test against size 4, but with
  // the terminator 5 are needed.
  if (length + 1 > size)
    return trace.Return(ERROR_MORE_DATA);
  std::memcpy(buffer, data.get(), length);
  buffer[length] = '\0';
  return trace.Return(ERROR_SUCCESS);
}

// Needs no size from the caller, as the string grows to fit. It is cleared before the first check,
// so a failure leaves it empty and not with old text.
LONG CCRegistryKey::QueryString(LPCSTR value_name, std::string& value) {
  KeyMethodTrace trace("CCRegistryKey::QueryString", "QueryString");
  value.clear();
  if (!IsOpen())
    return trace.Return(ERROR_INVALID_HANDLE);
  DWORD type = REG_NONE;
  DWORD needed = 0;
  LONG result = QueryTypeAndSize(m_hKey, value_name, type, needed);
  if (result != ERROR_SUCCESS)
    return trace.Return(result);
  if (type != REG_SZ)
    return trace.Return(ERROR_INVALID_FUNCTION);
  auto data = ZeroedBuffer(static_cast<std::size_t>(needed) + 1);
  if (!data)
    return trace.Return(ERROR_NOT_ENOUGH_MEMORY);
  DWORD got = needed;
  result = RegQueryValueExA(m_hKey, value_name, nullptr, &type,
                            reinterpret_cast<LPBYTE>(data.get()), &got);
  if (result == ERROR_SUCCESS)
    value.assign(data.get(), strnlen(data.get(), got));
  return trace.Return(result);
}

// Takes only a REG_DWORD, and writes *value only when the second read succeeds, so a default set
// by the caller survives a failure.
LONG CCRegistryKey::QueryDword(LPCSTR value_name, LPDWORD value) {
  KeyMethodTrace trace("CCRegistryKey::QueryDword", "QueryDword");
  if (!IsOpen())
    return trace.Return(ERROR_INVALID_HANDLE);
  if (value == nullptr)
    return trace.Return(ERROR_INVALID_PARAMETER);
  DWORD type = REG_NONE;
  DWORD needed = 0;
  LONG result = QueryTypeAndSize(m_hKey, value_name, type, needed);
  if (result != ERROR_SUCCESS)
    return trace.Return(result);
  if (needed > sizeof(DWORD))
    return trace.Return(ERROR_MORE_DATA);
  if (type != REG_DWORD)
    return trace.Return(ERROR_INVALID_FUNCTION);
  DWORD read = 0;
  DWORD got = sizeof read;
  result =
      RegQueryValueExA(m_hKey, value_name, nullptr, nullptr, reinterpret_cast<LPBYTE>(&read), &got);
  if (result == ERROR_SUCCESS)
    *value = read;
  return trace.Return(result);
}
