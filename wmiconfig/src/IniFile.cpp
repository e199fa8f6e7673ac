// INI files read once through the platform's INI model; the backup written through the
// profile functions.
#include "wmiconfig/IniFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>

#include "platform/checked_dir.h"
#include "platform/error.h"
#include "platform/owned_fd.h"

namespace qantel {
namespace {

// A regular file the caller can read; a folder or a fifo is none (and is not waited on).
bool ReadableFile(const std::string& path) {
  platform::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat st {};
  return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode);
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return ::fsync(fd) == 0;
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
  m_tooLong = false;
  if (!m_bOpen || !m_loaded || section == nullptr || key == nullptr)
    return m_value;
  m_value = m_file.Value(section, key).value_or("");
  if (m_value.size() >= kValueLimit) {
    m_value.clear();
    m_tooLong = true;
  }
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

bool CIniFile::ReadsBack(const std::string& key, const std::string& value) {
  if (value.size() >= kValueLimit || !platform::IniFile::CheckKeyName(key) ||
      !platform::IniFile::CheckValue(value))
    return false;
  platform::IniFile file = platform::IniFile::FromBytes("[Qualifier]\n" + key + "=" + value + "\n");
  return file.Value("Qualifier", key) == value;
}

bool CIniFile::StartBackup() {
  namespace fs = std::filesystem;
  fs::path path(m_path);
  fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  // The folder is looked up once, without following a link, and checked: the caller's own or
  // root's, and where others may write, one whose sticky bit keeps their hands off our entries.
  // The new file is made and put in place relative to that descriptor alone, so no folder
  // swapped in meanwhile (a link to one of root's) can receive it, and no temporary file is
  // left anywhere but in it, where it is removed again.
  const platform::OwnerRule mine = platform::CallerOrRoot();
  platform::CheckedDir dir =
      platform::CheckedDir::Open(folder, mine, platform::OthersWrite::kWithSticky);
  if (!dir.valid() || name.empty() || name == "." || name == "..") {
    m_refusal = dir.refusal();
    platform::SetLastErrorFromErrno(dir.valid() ? EINVAL : errno);
    return false;
  }
  static thread_local std::mt19937 random{std::random_device{}()};
  platform::OwnedFd fd;
  std::string temp;
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    temp = "." + name + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(random());
    fd = dir.OpenFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0644, mine, &m_refusal);
    if (!fd.valid() && errno != EEXIST)
      break;
  }
  if (!fd.valid()) {
    platform::SetLastErrorFromErrno(errno);
    return false;
  }
  if (!WriteAll(fd.get(), "[Qualifier]\n") ||
      ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    int error = errno;
    ::unlinkat(dir.fd(), temp.c_str(), 0);
    platform::SetLastErrorFromErrno(error);
    return false;
  }
  m_backup = std::move(fd);
  return true;
}

bool CIniFile::WriteQualifier(const char* key, const char* value) {
  if (!m_bOpen || m_path.empty() || key == nullptr || value == nullptr)
    return false;
  if (!ReadsBack(key, value)) {
    SetLastError(ERROR_INVALID_DATA);
    return false;
  }
  if (!m_backup.valid() && !StartBackup())
    return false;
  if (!WriteAll(m_backup.get(), std::string(key) + "=" + value + "\n")) {
    platform::SetLastErrorFromErrno(errno);
    return false;
  }
  return true;
}

}  // namespace qantel
