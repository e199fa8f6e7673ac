// The utility's INI reader: values and key lists of one file, read once and kept for the job,
// with a cursor over the keys of a section, and the writer of the "/SQ" backup.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/ini.h"

namespace qantel {

class CIniFile {
 public:
  // A value this long or longer cannot be read: it gives the empty text, never a cut one.
  static constexpr std::size_t kValueLimit = 64510;

  // With `mustExist` the file must be a regular file that can be read (it is read here, once);
  // without it only a path is needed (a backup file that may not exist yet).
  bool OpenIni(const char* path, bool mustExist);
  // The value, or an empty text when the key is missing, the value is too long or the file is
  // not open.
  const std::string& GetValue(const char* section, const char* key);
  // The first key name of the section, or an empty text; GetNextKey gives the following ones
  // in file order, and an empty text at the end.
  const std::string& GetFirstKey(const char* section);
  const std::string& GetNextKey();
  // The keys of a section in file order; empty when it has none.
  std::vector<std::string> Keys(const char* section);
  // Writes key=value into section "Qualifier".
  bool WriteQualifier(const char* key, const char* value) const;

 private:
  bool m_bOpen = false;
  bool m_loaded = false;
  std::string m_path;
  platform::IniFile m_file;
  std::string m_value;
  std::vector<std::string> m_keys;
  std::size_t m_cursor = 0;
  const std::string m_empty;
};

}  // namespace qantel
