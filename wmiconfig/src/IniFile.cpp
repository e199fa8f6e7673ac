// INI files read once through the platform's INI model; the backup written through the
// profile functions.
#include "wmiconfig/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "platform/owned_fd.h"

namespace qantel {
namespace {

// A regular file the caller can read; a folder or a fifo is none (and is not waited on).
bool ReadableFile(const std::string& path) {
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool CIniFile::OpenIni(const char* path, bool mustExist) {
  m_path = path != nullptr ? path : "";
  m_loaded = false;
  m_file = platform::IniFile();
  m_keys.clear();
  m_cursor = 0;
  m_bOpen = !m_path.empty();
  if (m_bOpen && mustExist) {
    m_bOpen = ReadableFile(m_path) && m_file.Load(m_path) == 0;
    m_loaded = m_bOpen;
  }
  return m_bOpen;
}

const std::string& CIniFile::GetValue(const char* section, const char* key) {
  m_value.clear();
  if (!m_bOpen || !m_loaded || section == nullptr || key == nullptr)
    return m_value;
  m_value = m_file.Value(section, key).value_or("");
  if (m_value.size() >= kValueLimit)
    m_value.clear();
  return m_value;
}

const std::string& CIniFile::GetFirstKey(const char* section) {
  m_keys.clear();
  m_cursor = 0;
  if (!m_bOpen || !m_loaded || section == nullptr)
    return m_empty;
  m_keys = m_file.Keys(section);
  return m_keys.empty() ? m_empty : m_keys.front();
}

const std::string& CIniFile::GetNextKey() {
  if (m_cursor < m_keys.size())
    ++m_cursor;
  return m_cursor < m_keys.size() ? m_keys[m_cursor] : m_empty;
}

std::vector<std::string> CIniFile::Keys(const char* section) {
  std::vector<std::string> keys;
  for (std::string key = GetFirstKey(section); !key.empty(); key = GetNextKey())
    keys.push_back(key);
  return keys;
}

bool CIniFile::WriteQualifier(const char* key, const char* value) const {
  return m_bOpen && WritePrivateProfileStringA("Qualifier", key, value, m_path.c_str());
}

}  // namespace qantel
