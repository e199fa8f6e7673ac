// INI files: an in-memory model that keeps every line as written (IniFile), the file store that
// loads and writes it atomically under a lock, and the profile functions the system calls
// (GetPrivateProfileString, WritePrivateProfileString, ...) as adapters over both.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/types.h"

namespace platform {

// How a file's bytes encode its text. Text in memory is always UTF-8.
enum class IniEncoding {
  kUtf8,     // no byte order mark (also the form of new files)
  kUtf8Bom,  // EF BB BF
  kUtf16Le,  // FF FE
  kUtf16Be,  // FE FF
};

// One INI file in memory. Lines are `[section]`, `key=value`, comments starting with ';',
// blank lines and other text; every line keeps its text and its line end, so that a change
// touches only the lines it must. Section and key names compare without case (ASCII) and
// are trimmed of blanks. A section that occurs more than once reads as one section: the first
// occurrence of a key wins.
class IniFile {
 public:
  IniFile() = default;

  // Decodes file bytes: a byte order mark selects UTF-8 or UTF-16; without one the bytes are
  // taken as UTF-8 (other 8-bit text passes through unchanged).
  static IniFile FromBytes(std::string_view bytes);
  // The file's bytes in its encoding.
  std::string ToBytes() const;

  // Reads a file. ERROR_FILE_NOT_FOUND when it does not exist, another Win32 code when it
  // cannot be read; the object is empty then.
  DWORD Load(const std::filesystem::path& path);
  // Replaces the file by this one, atomically and under the writers' lock (UpdateIniFile).
  // Changes another writer made since Load are lost: edits of a shared file go through
  // UpdateIniFile, which reads and writes under one lock.
  DWORD Save(const std::filesystem::path& path) const;

  IniEncoding encoding() const { return encoding_; }
  void set_encoding(IniEncoding encoding) { encoding_ = encoding; }

  // Section names in file order, each once, without empty names.
  std::vector<std::string> Sections() const;
  bool HasSection(std::string_view section) const;
  // Key names of a section in file order, each once; a line without '=' counts as a key name.
  std::vector<std::string> Keys(std::string_view section) const;
  // The value of a key: trimmed of blanks, one pair of surrounding double or single quotes
  // removed. Lines without '=' have no value.
  std::optional<std::string> Value(std::string_view section, std::string_view key) const;
  // The lines of a section as "key=value" (value trimmed, quotes kept) or the bare line.
  std::vector<std::string> Entries(std::string_view section) const;

  // Changes. Names must pass CheckSectionName / CheckKeyName and values CheckValue; the
  // profile adapters check them before they get here.
  // Replaces the value of the key's first line, or adds the key at the end of the section,
  // adding the section at the end of the file when it is missing.
  void Set(std::string_view section, std::string_view key, std::string_view value);
  // Removes every line of the key in the section; false when there was none.
  bool RemoveKey(std::string_view section, std::string_view key);
  // Removes every occurrence of the section with its lines; false when there was none.
  bool RemoveSection(std::string_view section);
  // Replaces the key lines of the section by `entries` (each "key=value" or a bare line);
  // comments in the section stay. Adds the section when missing.
  void ReplaceSection(std::string_view section, const std::vector<std::string>& entries);

  // Rules for text that goes into a file, so that it reads back as the same name or value
  // and never adds lines: no line breaks anywhere; a section name without ']'; a key name
  // neither empty nor holding '=' nor starting with '[' or ';'.
  static bool CheckSectionName(std::string_view name);
  static bool CheckKeyName(std::string_view name);
  static bool CheckValue(std::string_view value);
  static bool CheckEntry(std::string_view entry);

 private:
  enum class Kind { kBlank, kComment, kSection, kKey, kBare };
  struct Line {
    std::string text;  // without its line end
    std::string eol;   // "\n", "\r\n" or "" for a last line without one
    Kind kind = Kind::kBlank;
    std::string name;   // section name or key name, trimmed
    std::string value;  // the text after '=', trimmed (kKey only)
  };

  static Line ParseLine(std::string text, std::string eol);
  // [header, end) of each occurrence of the section, in file order.
  std::vector<std::pair<std::size_t, std::size_t>> SectionRanges(std::string_view section) const;
  // One past the last key line of the section at [begin, end), or past its header.
  std::size_t AfterLastEntry(std::size_t begin, std::size_t end) const;
  void InsertLines(std::size_t at, const std::vector<std::string>& texts);
  std::string NewLineEnd() const;

  std::vector<Line> lines_;
  IniEncoding encoding_ = IniEncoding::kUtf8;
};

// The path of an INI file name: '\' becomes '/'; a name without a folder lives in the Windows
// folder of the machine root (MachineWindowsDir); a relative name with a folder is relative to
// the current folder; an absolute name stays. When no file of that exact name exists, a file
// whose name differs only in case is taken, as on a file system without case.
std::filesystem::path ResolveIniPath(std::string_view name);

// Longest time UpdateIniFile waits for another writer in the same folder.
inline constexpr DWORD kIniLockTimeoutMs = 10000;

// Reads the file (empty when missing), lets `change` edit it and, when `change` returns true,
// writes it back through a temporary file in the same folder that replaces the file in one
// rename. The caller's writers take turns under an exclusive lock of the file's folder, so none
// of their writes is lost; the lock is a file that only the caller can open (in run/ini for
// root, run/users/<uid> for other users), so no other user can make a write wait or fail.
// The folder is opened once, as CheckedDir::Open reaches it (no folder on the way that someone
// else can change, no link that someone else could have placed), and worked in through its
// descriptor. It must belong to the caller or root and let others write only with the sticky
// bit; there, a link as the file, or a file of another owner, is refused (a link is followed,
// and the owner kept, only in a folder nobody but the caller and root may write).
// Returns ERROR_SUCCESS or the Win32 code of the failure (ERROR_PATH_NOT_FOUND for a missing
// folder, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION when the lock was not had in time).
DWORD UpdateIniFile(const std::filesystem::path& path, const std::function<bool(IniFile&)>& change,
                    DWORD lock_timeout_ms = kIniLockTimeoutMs);

}  // namespace platform

// The profile functions. A null file name means "win.ini" in the Windows folder. Reads change
// the last error only when the file cannot be read or a result is cut (ERROR_MORE_DATA).

// With section and key: the value, or the default (trailing blanks removed; null is "");
// returns its length, or size - 1 when it was cut. With a null key: the section's key names,
// with a null section: the section names, each ended by a zero and the list by one more;
// returns the list's length without the last zero, or size - 2 when it was cut (the buffer
// then ends with two zeros).
DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR buffer,
                               DWORD size, LPCSTR fileName);
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR defaultValue, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName);

// The value as a number: leading blanks, an optional '-', decimal digits or "0x" and hex
// digits, ended by any other character. A missing key or a value that is not a number gives
// the default.
UINT GetPrivateProfileIntA(LPCSTR section, LPCSTR key, INT defaultValue, LPCSTR fileName);
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT defaultValue, LPCWSTR fileName);

// The section as "key=value" texts, each ended by a zero and the list by one more; returns
// the length without the last zero, or size - 2 when it was cut.
DWORD GetPrivateProfileSectionA(LPCSTR section, LPSTR buffer, DWORD size, LPCSTR fileName);
DWORD GetPrivateProfileSectionW(LPCWSTR section, LPWSTR buffer, DWORD size, LPCWSTR fileName);
DWORD GetPrivateProfileSectionNamesA(LPSTR buffer, DWORD size, LPCSTR fileName);
DWORD GetPrivateProfileSectionNamesW(LPWSTR buffer, DWORD size, LPCWSTR fileName);

// Sets a value, creating file and section when missing; a null value deletes the key, a null
// key the whole section. FALSE with the last error when the file cannot be written or a name
// or value would not read back as written (ERROR_INVALID_PARAMETER).
BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR fileName);
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName);

// Replaces the keys of a section by "key=value" texts, each ended by a zero and the list by
// one more; a null list deletes the section.
BOOL WritePrivateProfileSectionA(LPCSTR section, LPCSTR entries, LPCSTR fileName);
BOOL WritePrivateProfileSectionW(LPCWSTR section, LPCWSTR entries, LPCWSTR fileName);
