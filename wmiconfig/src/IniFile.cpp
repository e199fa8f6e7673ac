// INI files through the platform's profile functions.
#include "wmiconfig/IniFile.h"

#include <fstream>

#include "platform/ini.h"

namespace qantel {

bool CIniFile::OpenIni(const char* path, bool mustExist) {
  m_path = path != nullptr ? path : "";
  m_bOpen = !m_path.empty() && (!mustExist || std::ifstream(m_path).good());
  return m_bOpen;
}

std::string CIniFile::GetValue(const char* section, const char* key) const {
  if (!m_bOpen)
    return {};
  platform::IniFile file;
  if (file.Load(m_path) != 0)
    return {};
  return file.Value(section, key).value_or("");
}

std::vector<std::string> CIniFile::Keys(const char* section) const {
  platform::IniFile file;
  if (!m_bOpen || file.Load(m_path) != 0)
    return {};
  return file.Keys(section);
}

bool CIniFile::WriteQualifier(const char* key, const char* value) const {
  return m_bOpen && WritePrivateProfileStringA("Qualifier", key, value, m_path.c_str());
}

}  // namespace qantel
