// The utility's INI reader: values and key lists of one file, and the writer of the "/SQ"
// backup.
#pragma once

#include <string>
#include <vector>

namespace qantel {

class CIniFile {
 public:
  // With `mustExist` the file must be readable; without it only a path is needed.
  bool OpenIni(const char* path, bool mustExist);
  // The value, or an empty text when the key is missing or the file is not open.
  std::string GetValue(const char* section, const char* key) const;
  // The keys of a section in file order; empty when it has none.
  std::vector<std::string> Keys(const char* section) const;
  // Writes key=value into section "Qualifier".
  bool WriteQualifier(const char* key, const char* value) const;

 private:
  bool m_bOpen = false;
  std::string m_path;
};

}  // namespace qantel
