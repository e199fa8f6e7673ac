// The Windows-shaped registry entry points: argument and buffer rules over platform::registry::Key.
// The wide forms share the code of the 8-bit forms and convert at the edges: names, and the data
// of the string types, which are stored as UTF-8 and handed out as wchar_t text.
#include <cstring>
#include <string>
#include <vector>

#include "database.h"
#include "platform/environment.h"
#include "platform/text.h"

using platform::registry::Key;
using platform::registry::KeyInfo;
using platform::registry::KeyRef;
using platform::registry::Value;

namespace {

// Access requested by the entry points that have no access parameter, such as RegOpenKeyA.
constexpr REGSAM kMaximumAllowed = 0x02000000u;
// The access bit a key must have been granted before RegGetKeySecurity answers.
constexpr REGSAM kReadControl = 0x00020000u;
constexpr DWORD kSecurityDescriptorSize = 20;  // revision, control, four empty offsets

// These types are converted between UTF-8 and wchar_t and get terminators. Data of other types
// passes through byte for byte in both forms.
bool IsStringType(DWORD type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// A null name becomes the empty string here. Callers for which null and empty differ must test the
// pointer themselves, as DeleteKeyImpl does.
std::string Narrow(LPCSTR text) {
  return text == nullptr ? std::string() : std::string(text);
}
std::string Narrow(LPCWSTR text) {
  return text == nullptr ? std::string() : platform::WideToUtf8(text);
}

// The view covers all bytes, terminators included, and is valid only while the vector is neither
// changed nor destroyed.
std::string_view AsText(const std::vector<BYTE>& data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Stored (UTF-8) string data as the bytes of wchar_t text.
std::vector<BYTE> WideData(const std::vector<BYTE>& data) {
  // Terminators are inside the view, so they are converted along with the text and count in the
  // resulting size.
  std::wstring wide = platform::Utf8ToWide(AsText(data));
  std::vector<BYTE> out(wide.size() * sizeof(wchar_t));
  if (!out.empty())
    std::memcpy(out.data(), wide.data(), out.size());
  return out;
}

// The bytes of wchar_t text (any alignment) as stored UTF-8.
std::vector<BYTE> StoredFromWide(const BYTE* data, DWORD size) {
  // The size is in bytes and is rounded down to whole characters: with a two-byte wchar_t, 5 bytes
  // give 2 characters. Copying into the wstring's own storage is what makes unaligned input
  // acceptable.
  std::wstring wide(size / sizeof(wchar_t), L'\0');
  if (!wide.empty())
    std::memcpy(wide.data(), data, wide.size() * sizeof(wchar_t));
  std::string text = platform::WideToUtf8(wide);
  return {text.begin(), text.end()};
}

// Must run exactly once per value, after the last step that reads the data as UTF-8 and before any
// step that counts in the caller's characters.
void OutputForm(Value& value, bool wide) {
  if (wide && IsStringType(value.type))
    value.data = WideData(value.data);
}

// Copies value data to a caller's buffer by the RegQueryValueEx rules. `unit` is the size of a
// character of the caller's text, for the terminator added after unterminated string data.
LONG CopyData(const Value& value, LPBYTE data, LPDWORD size, std::size_t unit) {
  // The size is in bytes of the form handed out, so wide callers must have applied OutputForm
  // already.
  DWORD needed = static_cast<DWORD>(value.data.size());
  // Without a buffer this is a size query and succeeds, even when `size` is null too.
  if (data == nullptr) {
    if (size != nullptr)
      *size = needed;
    return ERROR_SUCCESS;
  }
  // `size` is read without a test here, so callers must reject a buffer without a size beforehand.
  // When the data does not fit, the buffer is left alone and only the needed size is reported.
  if (*size < needed) {
    *size = needed;
    return ERROR_MORE_DATA;
  }
  if (needed != 0)
    std::memcpy(data, value.data.data(), needed);
  // A terminator is added only if the buffer has room, and it is not counted. REG_SZ data "abc"
  // without a NUL in a 10-byte buffer gets a zero at index 3, while *size becomes 3.
  if (IsStringType(value.type) && *size >= needed + unit) {
    // Data shorter than one character counts as unterminated, which also keeps the index below
    // from going under zero.
    bool terminated = needed >= unit;
    for (std::size_t i = 0; terminated && i < unit; ++i)
      terminated = data[needed - 1 - i] == 0;
    if (!terminated)
      std::memset(data + needed, 0, unit);
  }
  *size = needed;
  return ERROR_SUCCESS;
}

// Copies a name by the enumeration rules: sizes in characters; in, the buffer with room for the
// NUL; out, the length without it (also the length needed when it does not fit).
template <class Char>
LONG CopyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD size) {
  // The NUL must fit as well: "Soft" needs *size to be at least 5, and 4 is reported back. If it
  // does not fit, the buffer is not written.
  bool fits = name.size() + 1 <= *size;
  if (fits) {
    std::memcpy(buffer, name.data(), name.size() * sizeof(Char));
    buffer[name.size()] = Char();
  }
  *size = static_cast<DWORD>(name.size());
  return fits ? ERROR_SUCCESS : ERROR_MORE_DATA;
}

template <class Char>
std::basic_string<Char> TextFor(const std::string& utf8) {
  // The branch must be chosen at compile time, because only one of the two return types matches
  // each instantiation.
  if constexpr (sizeof(Char) == 1) {
    return utf8;
  } else {
    return platform::Utf8ToWide(utf8);
  }
}

void StoreFileTime(FILETIME* out, ULONGLONG time) {
  if (out == nullptr)
    return;
  *out = platform::TicksToFileTime(time);
}

// Shared by the Ex and the plain open calls. *result is written only after the key has been
// opened, so a failed open leaves the caller's variable alone.
LONG OpenKeyImpl(HKEY key, const std::string& sub_key, REGSAM access, PHKEY result) {
  if (result == nullptr)
    return ERROR_INVALID_PARAMETER;
  // The KeyRef lives to the end of the function and so keeps the parent key valid during the open.
  KeyRef parent;
  LONG rc = parent.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  Key opened;
  if ((rc = parent->Open(sub_key, access, opened)) != ERROR_SUCCESS)
    return rc;
  *result = platform::registry::HandleFromKey(std::move(opened));
  // A null handle means the opened key could not be entered in the handle table.
  return *result != nullptr ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

LONG CreateKeyImpl(HKEY key, const std::string& sub_key, const std::string& class_name,
                   DWORD options, REGSAM access, PHKEY result, LPDWORD disposition) {
  if (result == nullptr)
    return ERROR_INVALID_PARAMETER;
  // Link options are refused before the handle is resolved, so nothing is created for them.
  if (options & (REG_OPTION_CREATE_LINK | REG_OPTION_OPEN_LINK))
    return ERROR_NOT_SUPPORTED;
  KeyRef parent;
  LONG rc = parent.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  Key opened;
  bool created = false;
  if ((rc = parent->Create(sub_key, access, opened, &created, class_name)) != ERROR_SUCCESS)
    return rc;
  *result = platform::registry::HandleFromKey(std::move(opened));
  if (*result == nullptr)
    return ERROR_NOT_ENOUGH_MEMORY;
  // The disposition is written last, so it is set only when the caller also receives a usable
  // handle.
  if (disposition != nullptr)
    *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
  return ERROR_SUCCESS;
}

LONG QueryValueImpl(HKEY key, const std::string& name, LPDWORD type, LPBYTE data, LPDWORD size,
                    bool wide) {
  // Establishes what CopyData relies on: a buffer comes with a size.
  if (data != nullptr && size == nullptr)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  // For the 8-bit form the stored size is the answer, so the data need not be fetched. The wide
  // form cannot take this path, because the size of string data is known only after conversion.
  if (data == nullptr && !wide) {
    DWORD found_type = REG_NONE, found_size = 0;
    rc = ref->QueryValueType(name, found_type, found_size);
    if (rc != ERROR_SUCCESS)
      return rc;
    if (type != nullptr)
      *type = found_type;
    if (size != nullptr)
      *size = found_size;
    return ERROR_SUCCESS;
  }
  Value value;
  if ((rc = ref->QueryValue(name, value)) != ERROR_SUCCESS)
    return rc;
  OutputForm(value, wide);
  // The type is reported before the copy, so the caller gets it even when the result is
  // ERROR_MORE_DATA.
  if (type != nullptr)
    *type = value.type;
  return CopyData(value, data, size, wide ? sizeof(wchar_t) : 1);
}

LONG SetValueImpl(HKEY key, const std::string& name, DWORD type, const BYTE* data, DWORD size,
                  bool wide) {
  // A null pointer with size 0 is allowed and stores an empty value.
  if (data == nullptr && size != 0)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  // Only string types are converted. A REG_DWORD set through the wide form is stored exactly as
  // given.
  if (wide && IsStringType(type))
    return ref->SetValue(name, type, StoredFromWide(data, size));
  return ref->SetValue(name, type, std::span<const BYTE>(data, data == nullptr ? 0 : size));
}

// Each known type has one bit in the RRF_RT_ mask, which lets TypeAllowed check several permitted
// types with a single AND.
DWORD TypeFlag(DWORD type) {
  switch (type) {
    case REG_NONE:
      return RRF_RT_REG_NONE;
    case REG_SZ:
      return RRF_RT_REG_SZ;
    case REG_EXPAND_SZ:
      return RRF_RT_REG_EXPAND_SZ;
    case REG_BINARY:
      return RRF_RT_REG_BINARY;
    case REG_DWORD:
      return RRF_RT_REG_DWORD;
    case REG_MULTI_SZ:
      return RRF_RT_REG_MULTI_SZ;
    case REG_QWORD:
      return RRF_RT_REG_QWORD;
    default:
      return 0;  // only RRF_RT_ANY admits the other types
  }
}

LONG TypeAllowed(const Value& value, DWORD flags) {
  DWORD restriction = flags & RRF_RT_ANY;
  // Tested for equality, because only the full mask admits types for which TypeFlag returns 0.
  if (restriction == RRF_RT_ANY)
    return ERROR_SUCCESS;
  if ((TypeFlag(value.type) & restriction) == 0)
    return ERROR_INVALID_DATA;
  // Binary data passes a DWORD or QWORD restriction only with the size of that number.
  if (value.type == REG_BINARY && (restriction & (RRF_RT_REG_DWORD | RRF_RT_REG_QWORD))) {
    std::size_t n = value.data.size();
    // With RRF_RT_DWORD, which combines the binary and DWORD bits, 4 bytes of REG_BINARY pass and
    // 8 bytes fail. If both number bits are set, either size passes.
    bool dword_ok = (restriction & RRF_RT_REG_DWORD) && n == 4;
    bool qword_ok = (restriction & RRF_RT_REG_QWORD) && n == 8;
    if (!dword_ok && !qword_ok)
      return ERROR_INVALID_DATA;
  }
  return ERROR_SUCCESS;
}

// Makes string data end as its type requires, with `unit` as the size of one character. It must
// run after OutputForm, when the data is already in the caller's character size.
void Terminate(Value& value, std::size_t unit) {
  // Checks the last `count` characters byte by byte; data shorter than that does not qualify.
  auto ends_with_zeros = [&](std::size_t count) {
    if (value.data.size() < count * unit)
      return false;
    for (std::size_t i = 0; i < count * unit; ++i)
      if (value.data[value.data.size() - 1 - i] != 0)
        return false;
    return true;
  };
  if (value.type == REG_SZ || value.type == REG_EXPAND_SZ) {
    if (!ends_with_zeros(1))
      value.data.insert(value.data.end(), unit, 0);
  } else if (value.type == REG_MULTI_SZ) {
    // A multi-string ends with two NULs, one for the last text and one for the list. With 1-byte
    // characters, empty data becomes "\0\0", "a" and "a\0" both become "a\0\0", and "a\0\0" stays
    // as it is.
    if (value.data.empty()) {
      value.data.assign(2 * unit, 0);
    } else if (!ends_with_zeros(1)) {
      value.data.insert(value.data.end(), 2 * unit, 0);
    } else if (!ends_with_zeros(2)) {
      value.data.insert(value.data.end(), unit, 0);
    }
  }
}

// Order matters here: find the value, expand it, check its type, convert it, terminate it, copy
// it. Expansion works on the stored UTF-8, and the type check sees the type that results from it.
LONG GetValueImpl(HKEY key, const std::string* sub_key, const std::string& name, DWORD flags,
                  LPDWORD type, PVOID data, LPDWORD size, bool wide) {
  if (data != nullptr && size == nullptr)
    return ERROR_INVALID_PARAMETER;
  // At least one type bit is required, as otherwise no value could pass the type check.
  if ((flags & RRF_RT_ANY) == 0)
    return ERROR_INVALID_PARAMETER;
  // The buffer size must be saved now, because CopyData overwrites *size with the needed size. For
  // a 4-byte buffer and 10 bytes of data, clearing by the later value would write past the buffer.
  DWORD original_size = size != nullptr ? *size : 0;
  // Errors from here on go through this helper so that RRF_ZEROONFAILURE is honoured. The argument
  // errors above return directly and leave the buffer as it was.
  auto fail = [&](LONG rc) {
    if ((flags & RRF_ZEROONFAILURE) && data != nullptr)
      std::memset(data, 0, original_size);
    return rc;
  };
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return fail(rc);
  // Declared outside the branch because `target` may point to it until the value has been read.
  Key sub;
  const Key* target = &*ref;
  // A null and an empty sub key both mean the key itself, which is then queried with the access it
  // was opened with.
  if (sub_key != nullptr && !sub_key->empty()) {
    if ((rc = ref->Open(*sub_key, KEY_QUERY_VALUE, sub)) != ERROR_SUCCESS)
      return fail(rc);
    target = &sub;
  }
  Value value;
  if ((rc = target->QueryValue(name, value)) != ERROR_SUCCESS)
    return fail(rc);
  // An expanded value counts as REG_SZ from here on. A caller that permits only REG_EXPAND_SZ must
  // therefore pass RRF_NOEXPAND, or the type check fails.
  if (value.type == REG_EXPAND_SZ && !(flags & RRF_NOEXPAND)) {
    std::string_view text = AsText(value.data);
    // The text is cut at its first NUL so that terminators do not go through expansion; one is
    // added again below.
    std::string expanded = platform::ExpandEnvironment(text.substr(0, text.find('\0')));
    value.data.assign(expanded.begin(), expanded.end());
    value.data.push_back(0);
    value.type = REG_SZ;
  }
  if ((rc = TypeAllowed(value, flags)) != ERROR_SUCCESS)
    return fail(rc);
  OutputForm(value, wide);
  std::size_t unit = wide ? sizeof(wchar_t) : 1;
  // Terminating before the copy makes the reported size include the terminator. In
  // RegQueryValueEx, by contrast, an added terminator is not counted.
  Terminate(value, unit);
  if (type != nullptr)
    *type = value.type;
  rc = CopyData(value, static_cast<LPBYTE>(data), size, unit);
  // A buffer that is too small is a failure as well, so it is cleared on request while *size keeps
  // the needed size.
  return rc == ERROR_SUCCESS ? rc : fail(rc);
}

LONG DeleteValueImpl(HKEY key, const std::string& value_name) {
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  return rc != ERROR_SUCCESS ? rc : ref->DeleteValue(value_name);
}

// Each caller passes its name in one pointer and null in the other. Both are null only if the
// caller's own name was null, which is an error for a single key but allowed for a tree.
LONG DeleteKeyImpl(HKEY key, LPCSTR sub_key_a, LPCWSTR sub_key_w, bool tree) {
  bool given = sub_key_a != nullptr || sub_key_w != nullptr;
  if (!tree && !given)
    return ERROR_INVALID_PARAMETER;
  // For a tree without a name this yields the empty string, so DeleteTree is applied to the
  // resolved key itself.
  std::string sub_key = sub_key_a != nullptr ? Narrow(sub_key_a) : Narrow(sub_key_w);
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  return tree ? ref->DeleteTree(sub_key) : ref->DeleteKey(sub_key);
}

template <class Char>
LONG EnumKeyImpl(HKEY key, DWORD index, Char* name, LPDWORD name_size, Char* class_name,
                 LPDWORD class_size, FILETIME* last_write_time) {
  if (name == nullptr || name_size == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (class_name != nullptr && class_size == nullptr)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  std::string found, found_class;
  ULONGLONG time = 0;
  if ((rc = ref->EnumKey(index, found, &found_class, &time)) != ERROR_SUCCESS)
    return rc;
  // A name that does not fit does not end the call: the class and the time are still delivered, so
  // the caller learns both sizes at once.
  rc = CopyName(TextFor<Char>(found), name, name_size);
  if (class_size != nullptr) {
    std::basic_string<Char> cls = TextFor<Char>(found_class);
    if (class_name != nullptr) {
      LONG class_rc = CopyName(cls, class_name, class_size);
      // The first error is kept, so a class that fits cannot hide a name that did not.
      if (rc == ERROR_SUCCESS)
        rc = class_rc;
    } else {
      *class_size = static_cast<DWORD>(cls.size());
    }
  }
  StoreFileTime(last_write_time, time);
  return rc;
}

template <class Char>
LONG EnumValueImpl(HKEY key, DWORD index, Char* name, LPDWORD name_size, LPDWORD type, LPBYTE data,
                   LPDWORD data_size) {
  if (name == nullptr || name_size == nullptr)
    return ERROR_INVALID_PARAMETER;
  if (data != nullptr && data_size == nullptr)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  Value value;
  if ((rc = ref->EnumValue(index, value)) != ERROR_SUCCESS)
    return rc;
  rc = CopyName(TextFor<Char>(value.name), name, name_size);
  if (type != nullptr)
    *type = value.type;
  OutputForm(value, sizeof(Char) != 1);
  if (data_size != nullptr) {
    LONG data_rc = CopyData(value, data, data_size, sizeof(Char));
    if (rc == ERROR_SUCCESS)
      rc = data_rc;
  }
  return rc;
}

template <class Char>
LONG QueryInfoImpl(HKEY key, Char* class_name, LPDWORD class_size, LPDWORD sub_keys,
                   LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                   LPDWORD max_value_name_len, LPDWORD max_value_len,
                   LPDWORD security_descriptor_size, FILETIME* last_write_time) {
  if (class_name != nullptr && class_size == nullptr)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  KeyInfo info;
  if ((rc = ref->QueryInfo(info)) != ERROR_SUCCESS)
    return rc;
  if (class_size != nullptr) {
    std::basic_string<Char> cls = TextFor<Char>(info.class_name);
    if (class_name != nullptr) {
      rc = CopyName(cls, class_name, class_size);
    } else {
      *class_size = static_cast<DWORD>(cls.size());
    }
  }
  // Lengths are counted in UTF-8 bytes, which is never less than the wide characters; wide
  // string data takes at most sizeof(wchar_t) bytes per stored byte.
  DWORD data_scale = sizeof(Char) == 1 ? 1 : static_cast<DWORD>(sizeof(wchar_t));
  if (sub_keys != nullptr)
    *sub_keys = info.sub_keys;
  if (max_sub_key_len != nullptr)
    *max_sub_key_len = info.max_sub_key_len;
  if (max_class_len != nullptr)
    *max_class_len = info.max_class_len;
  if (values != nullptr)
    *values = info.values;
  if (max_value_name_len != nullptr)
    *max_value_name_len = info.max_value_name_len;
  if (max_value_len != nullptr)
    *max_value_len = info.max_value_len * data_scale;
  if (security_descriptor_size != nullptr)
    *security_descriptor_size = kSecurityDescriptorSize;
  StoreFileTime(last_write_time, info.last_write_time);
  return rc;
}

}  // namespace

LONG RegOpenKeyExA(HKEY key, LPCSTR sub_key, DWORD, REGSAM access, PHKEY result) {
  return OpenKeyImpl(key, Narrow(sub_key), access, result);
}
LONG RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD, REGSAM access, PHKEY result) {
  return OpenKeyImpl(key, Narrow(sub_key), access, result);
}
LONG RegOpenKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  return OpenKeyImpl(key, Narrow(sub_key), kMaximumAllowed, result);
}
LONG RegOpenKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  return OpenKeyImpl(key, Narrow(sub_key), kMaximumAllowed, result);
}

LONG RegCreateKeyExA(HKEY key, LPCSTR sub_key, DWORD, LPCSTR class_name, DWORD options,
                     REGSAM access, const void*, PHKEY result, LPDWORD disposition) {
  return CreateKeyImpl(key, Narrow(sub_key), Narrow(class_name), options, access, result,
                       disposition);
}
LONG RegCreateKeyExW(HKEY key, LPCWSTR sub_key, DWORD, LPCWSTR class_name, DWORD options,
                     REGSAM access, const void*, PHKEY result, LPDWORD disposition) {
  return CreateKeyImpl(key, Narrow(sub_key), Narrow(class_name), options, access, result,
                       disposition);
}
LONG RegCreateKeyA(HKEY key, LPCSTR sub_key, PHKEY result) {
  return CreateKeyImpl(key, Narrow(sub_key), {}, 0, kMaximumAllowed, result, nullptr);
}
LONG RegCreateKeyW(HKEY key, LPCWSTR sub_key, PHKEY result) {
  return CreateKeyImpl(key, Narrow(sub_key), {}, 0, kMaximumAllowed, result, nullptr);
}

LONG RegCloseKey(HKEY key) {
  return platform::registry::CloseKeyHandle(key);
}

LONG RegQueryValueExA(HKEY key, LPCSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD data_size) {
  return QueryValueImpl(key, Narrow(value_name), type, data, data_size, false);
}
LONG RegQueryValueExW(HKEY key, LPCWSTR value_name, LPDWORD, LPDWORD type, LPBYTE data,
                      LPDWORD data_size) {
  return QueryValueImpl(key, Narrow(value_name), type, data, data_size, true);
}

LONG RegSetValueExA(HKEY key, LPCSTR value_name, DWORD, DWORD type, const BYTE* data,
                    DWORD data_size) {
  return SetValueImpl(key, Narrow(value_name), type, data, data_size, false);
}
LONG RegSetValueExW(HKEY key, LPCWSTR value_name, DWORD, DWORD type, const BYTE* data,
                    DWORD data_size) {
  return SetValueImpl(key, Narrow(value_name), type, data, data_size, true);
}

LONG RegGetValueA(HKEY key, LPCSTR sub_key, LPCSTR value_name, DWORD flags, LPDWORD type,
                  PVOID data, LPDWORD data_size) {
  std::string sub = Narrow(sub_key);
  return GetValueImpl(key, sub_key != nullptr ? &sub : nullptr, Narrow(value_name), flags, type,
                      data, data_size, false);
}
LONG RegGetValueW(HKEY key, LPCWSTR sub_key, LPCWSTR value_name, DWORD flags, LPDWORD type,
                  PVOID data, LPDWORD data_size) {
  std::string sub = Narrow(sub_key);
  return GetValueImpl(key, sub_key != nullptr ? &sub : nullptr, Narrow(value_name), flags, type,
                      data, data_size, true);
}

LONG RegDeleteValueA(HKEY key, LPCSTR value_name) {
  return DeleteValueImpl(key, Narrow(value_name));
}
LONG RegDeleteValueW(HKEY key, LPCWSTR value_name) {
  return DeleteValueImpl(key, Narrow(value_name));
}

LONG RegDeleteKeyA(HKEY key, LPCSTR sub_key) {
  return DeleteKeyImpl(key, sub_key, nullptr, false);
}
LONG RegDeleteKeyW(HKEY key, LPCWSTR sub_key) {
  return DeleteKeyImpl(key, nullptr, sub_key, false);
}
LONG RegDeleteKeyExA(HKEY key, LPCSTR sub_key, REGSAM, DWORD) {
  return DeleteKeyImpl(key, sub_key, nullptr, false);
}
LONG RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM, DWORD) {
  return DeleteKeyImpl(key, nullptr, sub_key, false);
}
LONG RegDeleteTreeA(HKEY key, LPCSTR sub_key) {
  return DeleteKeyImpl(key, sub_key, nullptr, true);
}
LONG RegDeleteTreeW(HKEY key, LPCWSTR sub_key) {
  return DeleteKeyImpl(key, nullptr, sub_key, true);
}

LONG RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPSTR class_name,
                   LPDWORD class_size, FILETIME* last_write_time) {
  return EnumKeyImpl(key, index, name, name_size, class_name, class_size, last_write_time);
}
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD,
                   LPWSTR class_name, LPDWORD class_size, FILETIME* last_write_time) {
  return EnumKeyImpl(key, index, name, name_size, class_name, class_size, last_write_time);
}

LONG RegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD name_size, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD data_size) {
  return EnumValueImpl(key, index, name, name_size, type, data, data_size);
}
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR name, LPDWORD name_size, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD data_size) {
  return EnumValueImpl(key, index, name, name_size, type, data, data_size);
}

LONG RegQueryInfoKeyA(HKEY key, LPSTR class_name, LPDWORD class_size, LPDWORD, LPDWORD sub_keys,
                      LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                      LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security_descriptor_size, FILETIME* last_write_time) {
  return QueryInfoImpl(key, class_name, class_size, sub_keys, max_sub_key_len, max_class_len,
                       values, max_value_name_len, max_value_len, security_descriptor_size,
                       last_write_time);
}
LONG RegQueryInfoKeyW(HKEY key, LPWSTR class_name, LPDWORD class_size, LPDWORD, LPDWORD sub_keys,
                      LPDWORD max_sub_key_len, LPDWORD max_class_len, LPDWORD values,
                      LPDWORD max_value_name_len, LPDWORD max_value_len,
                      LPDWORD security_descriptor_size, FILETIME* last_write_time) {
  return QueryInfoImpl(key, class_name, class_size, sub_keys, max_sub_key_len, max_class_len,
                       values, max_value_name_len, max_value_len, security_descriptor_size,
                       last_write_time);
}

LONG RegFlushKey(HKEY key) {
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  return rc != ERROR_SUCCESS ? rc : ref->Flush();
}

LONG RegGetKeySecurity(HKEY key, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR descriptor,
                       LPDWORD descriptor_size) {
  if (descriptor_size == nullptr)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  if (rc != ERROR_SUCCESS)
    return rc;
  if ((ref->access() & kReadControl) == 0)
    return ERROR_ACCESS_DENIED;
  KeyInfo info;
  if ((rc = ref->QueryInfo(info)) == ERROR_KEY_DELETED)
    return rc;
  if (descriptor == nullptr || *descriptor_size < kSecurityDescriptorSize) {
    *descriptor_size = kSecurityDescriptorSize;
    return ERROR_INSUFFICIENT_BUFFER;
  }
  BYTE self_relative[kSecurityDescriptorSize] = {1, 0, 0x00, 0x80};  // revision 1, self-relative
  std::memcpy(descriptor, self_relative, sizeof(self_relative));
  *descriptor_size = kSecurityDescriptorSize;
  return ERROR_SUCCESS;
}

LONG RegSetKeySecurity(HKEY key, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR descriptor) {
  if (descriptor == nullptr)
    return ERROR_INVALID_PARAMETER;
  KeyRef ref;
  LONG rc = ref.Resolve(key);
  return rc != ERROR_SUCCESS ? rc : ERROR_NOT_SUPPORTED;
}
