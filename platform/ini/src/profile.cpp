// The profile functions over IniFile: argument forms, defaults, number parsing and the
// buffer rules of the Win32 profile API (values cut to size - 1, lists to size - 2).
#include <algorithm>
#include <cstdint>
#include <cwchar>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ini_text.h"
#include "platform/ini.h"
#include "platform/text.h"

namespace {

using platform::IniFile;

// Implements the Win32 profile calls, each of which works on the file afresh and keeps nothing in
// memory between calls. Reads load the file through ReadProfile, look up in the resulting IniFile
// and pass the result to CopyValue, CopyList or ParseProfileInt. Writes check their arguments
// first and then hand a change to Update, which runs it inside UpdateIniFile's locked
// read-change-write cycle. The W functions convert their strings to UTF-8 and share the helpers of
// the A functions, widening text results before they are cut to the buffer. A null file name
// stands for win.ini.
std::string FileNameOf(const char* file_name) {
  return file_name != nullptr ? std::string(file_name) : std::string("win.ini");
}

// A missing or unreadable file reads as an empty one; only the last error tells.
IniFile ReadProfile(const char* file_name) {
  IniFile file;
  // Load empties the object first and fills it only after the whole file was read, so a failure
  // leaves no partial content. Success does not reset the last error.
  DWORD err = file.Load(platform::ResolveIniPath(FileNameOf(file_name)));
  if (err != ERROR_SUCCESS)
    SetLastError(err);
  return file;
}

// The size counts characters, with the closing zero included. "hello" fits a size of 6 and returns
// 5; a size of 4 gives "hel" and returns 3. A null buffer or zero size returns 0 and leaves the
// last error alone.
template <class Char>
DWORD CopyValue(std::basic_string_view<Char> value, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0)
    return 0;
  // Strictly less, because the closing zero needs a place of its own.
  if (value.size() < size) {
    value.copy(buffer, value.size());
    buffer[value.size()] = Char(0);
    return static_cast<DWORD>(value.size());
  }
  value.copy(buffer, size - 1);
  buffer[size - 1] = Char(0);
  SetLastError(ERROR_MORE_DATA);
  return size - 1;
}

// Each name ends in a zero and one more closes the list. "ab" and "c" make 5 characters: a size of
// 6 takes them and returns 5, while a size of 5 copies "ab" with its zero, closes with two zeros
// and returns 3.
template <class Char>
DWORD CopyList(const std::vector<std::basic_string<Char>>& names, Char* buffer, DWORD size) {
  if (buffer == nullptr || size == 0)
    return 0;
  std::basic_string<Char> list;
  for (const auto& name : names) {
    list += name;
    list.push_back(Char(0));
  }
  if (list.size() < size) {
    list.copy(buffer, list.size());
    buffer[list.size()] = Char(0);
    // An empty list reads as two zeros too, for callers that look for an empty name.
    if (list.empty() && size >= 2)
      buffer[1] = Char(0);
    return static_cast<DWORD>(list.size());
  }
  SetLastError(ERROR_MORE_DATA);
  // Here size is 1, and size - 2 would wrap around to a huge unsigned number.
  if (size < 2) {
    buffer[0] = Char(0);
    return 0;
  }
  list.copy(buffer, size - 2);
  buffer[size - 2] = Char(0);
  buffer[size - 1] = Char(0);
  return size - 2;
}

// What a GetPrivateProfileString call asks for: a value or a list of names.
struct StringResult {
  // Tells which of the two members below was filled; the other stays empty.
  bool is_list = false;
  std::string value;
  std::vector<std::string> list;
};

// A null section asks for the section names, whatever the key is; a null key asks for the keys of
// the section. Only a key that is not found brings in the default: one with an empty value returns
// the empty value.
StringResult ReadString(const char* section, const char* key, const char* default_value,
                        const char* file_name) {
  IniFile file = ReadProfile(file_name);
  StringResult result;
  if (section == nullptr) {
    result.is_list = true;
    result.list = file.Sections();
  } else if (key == nullptr) {
    result.is_list = true;
    result.list = file.Keys(section);
  } else if (std::optional<std::string> value = file.Value(section, key)) {
    result.value = std::move(*value);
  } else {
    // The default loses its trailing blanks only; leading ones stay. A null default counts as
    // empty.
    result.value = platform::TrimRightBlanks(default_value != nullptr ? default_value : "");
  }
  return result;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexDigit(char c) {
  if (IsDigit(c))
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  // Cannot be a digit's value, so ParseProfileInt can use it to find the end of the number.
  return -1;
}

// Digits beyond 32 bits saturate instead of wrapping into an unrelated number.
UINT ParseProfileInt(std::string_view text, INT default_value) {
  // Reads blanks, an optional '-', then hex digits after 0x or decimal digits, and stops at the
  // first other character. "0x1F" gives 31 and "-12abc" gives -12 as a UINT, 4294967284.
  std::size_t i = 0;
  while (i < text.size() && platform::IsIniBlank(text[i]))
    ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (negative)
    ++i;
  constexpr std::uint64_t kLimit = 0xFFFFFFFFu;
  std::uint64_t magnitude = 0;
  // The prefix counts only with a hex digit behind it. "0xg" therefore takes the decimal branch
  // and gives 0, from the digit before the x.
  if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      HexDigit(text[i + 2]) >= 0) {
    for (i += 2; i < text.size() && HexDigit(text[i]) >= 0; ++i) {
      // Capped at one above the 32-bit limit in each round, so the next multiplication cannot
      // overflow 64 bits however many digits follow.
      magnitude = std::min(kLimit + 1, magnitude * 16 + static_cast<unsigned>(HexDigit(text[i])));
    }
  } else if (i < text.size() && IsDigit(text[i])) {
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      magnitude = std::min(kLimit + 1, magnitude * 10 + static_cast<unsigned>(text[i] - '0'));
    }
  } else {
    // No digit at the expected place, as in an empty text, "-" or "+5".
    return static_cast<UINT>(default_value);
  }
  if (!negative)
    return static_cast<UINT>(std::min(magnitude, kLimit));
  constexpr std::uint64_t kMostNegative = 0x80000000u;
  // Negative numbers stop at -2147483648, so "-4294967295" gives 0x80000000, while positive ones
  // may use all 32 bits.
  return static_cast<UINT>(-static_cast<std::int64_t>(std::min(magnitude, kMostNegative)));
}

// The default serves for a missing key and also for a value that does not start with a number.
// With a null section or key the file is not read at all.
UINT ReadInt(const char* section, const char* key, INT default_value, const char* file_name) {
  if (section == nullptr || key == nullptr)
    return static_cast<UINT>(default_value);
  std::optional<std::string> value = ReadProfile(file_name).Value(section, key);
  return value ? ParseProfileInt(*value, default_value) : static_cast<UINT>(default_value);
}

BOOL Fail(DWORD err) {
  SetLastError(err);
  return FALSE;
}

// A change that returns false makes UpdateIniFile succeed without writing. Removing a key that is
// not there thus returns TRUE and leaves the file as it is, or creates none.
BOOL Update(const char* file_name, const std::function<bool(IniFile&)>& change) {
  DWORD err = platform::UpdateIniFile(platform::ResolveIniPath(FileNameOf(file_name)), change);
  return err == ERROR_SUCCESS ? TRUE : Fail(err);
}

BOOL WriteString(const char* section, const char* key, const char* value, const char* file_name) {
  if (section == nullptr) {
    // The Win32 form that flushes a cache: there is none, everything is on disk already.
    return key == nullptr && value == nullptr ? TRUE : Fail(ERROR_INVALID_PARAMETER);
  }
  // Checked before the file is opened, since a line break in a value would otherwise add lines of
  // its own to the file.
  if (!IniFile::CheckSectionName(section) || (key != nullptr && !IniFile::CheckKeyName(key)) ||
      (value != nullptr && !IniFile::CheckValue(value))) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  return Update(file_name, [&](IniFile& file) {
    // A null key removes the whole section, even when a value is given; a null value removes only
    // the key.
    if (key == nullptr)
      return file.RemoveSection(section);
    if (value == nullptr)
      return file.RemoveKey(section, key);
    file.Set(section, key, value);
    return true;
  });
}

// A zero-separated list ended by an empty entry.
std::vector<std::string> SplitList(const char* list) {
  std::vector<std::string> entries;
  // Each step skips an entry and its zero: for "a=1" and "b" the pointer moves by 4, then by 2,
  // and lands on the closing zero. A list that starts with a zero gives no entries.
  for (const char* p = list; *p != '\0'; p += entries.back().size() + 1)
    entries.emplace_back(p);
  return entries;
}

// No list at all removes the section; an empty list keeps or creates it without entries.
BOOL WriteSection(const char* section, const std::optional<std::vector<std::string>>& entries,
                  const char* file_name) {
  if (section == nullptr || !IniFile::CheckSectionName(section)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (entries) {
    // All entries are checked before the update starts, so a single bad one rejects the call and
    // leaves the file untouched.
    for (const std::string& entry : *entries) {
      if (!IniFile::CheckEntry(entry))
        return Fail(ERROR_INVALID_PARAMETER);
    }
  }
  return Update(file_name, [&](IniFile& file) {
    if (!entries)
      return file.RemoveSection(section);
    file.ReplaceSection(section, *entries);
    return true;
  });
}

// Wide arguments as UTF-8, keeping null as null.
class Narrow {
 public:
  explicit Narrow(const wchar_t* text) {
    if (text != nullptr)
      text_ = platform::WideToUtf8(text);
  }
  // The pointer is good only as long as this object lives. The callers create it as a temporary
  // inside the call that uses it, which keeps it alive until that call returns.
  const char* get() const { return text_ ? text_->c_str() : nullptr; }

 private:
  // Empty for a null argument, which differs from holding an empty string: a null key or value
  // selects another operation.
  std::optional<std::string> text_;
};

std::vector<std::wstring> Widen(const std::vector<std::string>& list) {
  std::vector<std::wstring> wide;
  wide.reserve(list.size());
  for (const std::string& item : list)
    wide.push_back(platform::Utf8ToWide(item));
  return wide;
}

}  // namespace

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName) {
  StringResult result = ReadString(section, key, defaultValue, fileName);
  return result.is_list ? CopyList(result.list, buffer, size)
                        : CopyValue(std::string_view(result.value), buffer, size);
}

DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) {
  StringResult result = ReadString(Narrow(section).get(), Narrow(key).get(),
                                   Narrow(defaultValue).get(), Narrow(fileName).get());
  if (result.is_list)
    return CopyList(Widen(result.list), buffer, size);
  // The widened string is a temporary that lasts until the end of this statement, so the view is
  // still valid inside CopyValue. As it is widened before the cut, size counts wchar_t units.
  return CopyValue(std::wstring_view(platform::Utf8ToWide(result.value)), buffer, size);
}

UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName) {
  return ReadInt(section, key, defaultValue, fileName);
}

UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName) {
  return ReadInt(Narrow(section).get(), Narrow(key).get(), defaultValue, Narrow(fileName).get());
}

DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName) {
  std::vector<std::string> entries;
  // A null section reads no file and gives an empty list, which CopyList still closes with zeros.
  if (section != nullptr)
    entries = ReadProfile(fileName).Entries(section);
  return CopyList(entries, buffer, size);
}

DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  std::vector<std::string> entries;
  if (section != nullptr) {
    entries = ReadProfile(Narrow(fileName).get()).Entries(Narrow(section).get());
  }
  return CopyList(Widen(entries), buffer, size);
}

DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName) {
  return CopyList(ReadProfile(fileName).Sections(), buffer, size);
}

DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName) {
  return CopyList(Widen(ReadProfile(Narrow(fileName).get()).Sections()), buffer, size);
}

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName) {
  return WriteString(section, key, value, fileName);
}

BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) {
  return WriteString(Narrow(section).get(), Narrow(key).get(), Narrow(value).get(),
                     Narrow(fileName).get());
}

BOOL WritePrivateProfileSectionA(LPCSTR section, LPCSTR entries, LPCSTR fileName) {
  std::optional<std::vector<std::string>> list;
  // A null pointer leaves the optional empty, which WriteSection takes as a request to remove the
  // section.
  if (entries != nullptr)
    list = SplitList(entries);
  return WriteSection(section, list, fileName);
}

BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR entries, LPCWSTR fileName) {
  std::optional<std::vector<std::string>> list;
  if (entries != nullptr) {
    // Makes an empty list rather than none, so that entries starting with a zero clear the section
    // instead of removing it.
    list.emplace();
    // Steps by the length of the wide text; the UTF-8 form stored in the list can have another
    // length, so it cannot serve here as it does in SplitList.
    for (const wchar_t* p = entries; *p != L'\0'; p += std::wcslen(p) + 1) {
      list->push_back(platform::WideToUtf8(p));
    }
  }
  return WriteSection(Narrow(section).get(), list, Narrow(fileName).get());
}
