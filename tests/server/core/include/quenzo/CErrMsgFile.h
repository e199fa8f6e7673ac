// The product's folders from the registry and its message file "ERRMSG.INI", which turns the
// entries of a cabinet error log into texts.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quenzo {

// Each path is worked out once and kept; an empty text is a path that cannot be built.
class CKeelwatchPaths {
 public:
  std::string GetProductKey();
  std::string GetSetupKey();
  std::string GetDataKey();
  std::string GetBinRoot();
  std::string GetFileRoot();
  std::string GetDataRoot();
  std::string GetDataFile(const char* value_name);

 private:
  std::mutex m_Mutex;
  std::optional<std::string> m_ProductKey, m_BinRoot, m_FileRoot, m_DataRoot;
  std::string m_szLastDataFile;
};

class CErrMsgFile {
 public:
  // Finds the message file: beside the program, in the current folder, in the product's
  // program folder, or as the product's "FileErrMsg" data file.
  explicit CErrMsgFile(const std::string& program_folder);
  // An explicit file, for tests; unavailable when it cannot be read.
  static CErrMsgFile FromPath(const std::string& path);

  bool Available() const { return m_bAvailable; }
  const std::string& Path() const { return m_szPath; }

  // The text of the entry at `entry` (8 + 4 * n bytes, all present).
  std::string GetMessage(const unsigned char* entry, bool with_code_prefix) const;
  // "%02d.%02d.%04d %02d:%02d:%02d" of the stamp, or `no_time` for none.
  static std::string FormatEntryTime(std::uint32_t stamp, const char* no_time);

 private:
  CErrMsgFile() = default;
  std::optional<std::string> ReadTemplate(const char* section) const;

  std::string m_szPath;
  bool m_bAvailable = false;
};

// Replaces "%n" with the entry's argument n (hexadecimal after "0x"); a reference to an
// argument the entry does not have stays as written.
std::string ExpandTemplate(const std::string& pattern, const unsigned char* entry);

// The entry's arguments: n + 1 of them for n argument words (the first word holds two 16-bit
// arguments), at most 17.
int ArgumentCount(const unsigned char* entry);
std::uint32_t Argument(const unsigned char* entry, int number);

}  // namespace quenzo
