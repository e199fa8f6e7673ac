// The installation's suite folder and the private working copies.
#include "handlers/SuiteFolders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"
#include "platform/machine.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kFn = "CCKwo_TestSuite::GetConfigRoot";

bool IsXmlFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) &&
         handlers::UpperAscii(entry.path().extension().string()) == ".XML";
}

}  // namespace

std::optional<fs::path> CSuiteFolders::PrivateFolder() {
  const uid_t uid = ::geteuid();
  const fs::path users = platform::MachineRoot() / "Users";
  std::error_code ec;
  fs::create_directories(users, ec);
  const fs::path own = users / std::to_string(uid);
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
    return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(own.c_str(), 0700) != 0)
    return std::nullopt;
  return own;
}

std::string CSuiteFolders::GetConfigRoot() {
  if (!m_sWorkingFolder.empty())
    return m_sWorkingFolder;
  std::string root;
  if (!RegReadVelkorRoot(&root)) {
    gg_trace.Trace(1, kFn, "Internal", "RegReadVelkorRoot(szVelkorRoot) failed", "");
    return {};
  }
  gg_trace.Trace(4, kFn, "Internal", "RegReadVelkorRoot(szVelkorRoot) success: ", "%s",
                 root.c_str());
  std::optional<fs::path> own = PrivateFolder();
  if (!own) {
    gg_trace.Trace(1, kFn, "Internal", "private folder not usable: ", "%s",
                   (platform::MachineRoot() / "Users").c_str());
    return {};
  }
  m_sSuiteFolder = (fs::path(root) / "Config" / "TestSuites").string();
  const std::string working = (*own / "Wendrel" / "Config" / "TestSuites").string();
  // Before the copies: a change while they are made shows at the next refresh.
  RememberStamps();
  SyncTempConfigRoot(m_sSuiteFolder, working);
  m_sWorkingFolder = working;
  return m_sWorkingFolder;
}

bool CSuiteFolders::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

std::optional<CSuiteFolders::Stamp> CSuiteFolders::StampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void CSuiteFolders::RememberStamps() {
  m_Copied.clear();
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(m_sSuiteFolder, ec)) {
    if (!IsXmlFile(entry))
      continue;
    if (std::optional<Stamp> stamp = StampOf(entry.path()))
      m_Copied[entry.path().filename().string()] = *stamp;
  }
}

bool CSuiteFolders::RefreshChanged(std::string_view name) {
  if (!handlers::IsSuiteFileName(name) || GetConfigRoot().empty())
    return false;
  const std::string file(name);
  const fs::path source = fs::path(m_sSuiteFolder) / file;
  std::optional<Stamp> stamp = StampOf(source);
  if (!stamp)
    return false;
  auto known = m_Copied.find(file);
  if (known != m_Copied.end() && known->second == *stamp)
    return false;
  std::error_code ec;
  fs::copy_file(source, fs::path(m_sWorkingFolder) / file, fs::copy_options::overwrite_existing,
                ec);
  if (ec)
    return false;
  m_Copied[file] = *stamp;
  gg_trace.Trace(3, "CCKwo_TestSuite::RefreshChanged", "Internal", "changed on disk: ", "%s",
                 source.c_str());
  return true;
}

int CSuiteFolders::RefreshAllChanged() {
  if (GetConfigRoot().empty())
    return 0;
  int refreshed = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(m_sSuiteFolder, ec)) {
    if (IsXmlFile(entry) && RefreshChanged(entry.path().filename().string()))
      ++refreshed;
  }
  return refreshed;
}

std::vector<std::string> CSuiteFolders::ListConfigFiles() {
  std::vector<std::string> names;
  const std::string folder = GetConfigRoot();
  if (folder.empty())
    return names;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (IsXmlFile(entry) && handlers::IsSuiteFileName(name))
      names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool CSuiteFolders::IsConfigFile(std::string_view name) {
  if (!handlers::IsSuiteFileName(name))
    return false;
  const std::string folder = GetConfigRoot();
  if (folder.empty())
    return false;
  struct stat st {};
  const fs::path path = fs::path(folder) / std::string(name);
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool CSuiteFolders::SyncTempConfigRoot(const std::string& source, const std::string& target) {
  handlers::CMethodTrace trace(3, "CCKwo_TestSuite::SyncTempConfigRoot");
  trace.Enter("%s, %s", source.c_str(), target.c_str());
  if (source.empty() || target.empty())
    return trace.LeaveBool(false);
  std::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::create_directories(target, ec);
    if (ec) {
      gg_trace.Trace(4, trace.function(), "Internal", "SHCreateDirectory(", "%s) failed: %d",
                     target.c_str(), ec.value());
      return trace.LeaveBool(false);
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(target, ec)) {
    if (IsXmlFile(entry)) {
      std::error_code removed;
      fs::remove(entry.path(), removed);
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(source, ec)) {
    if (!IsXmlFile(entry))
      continue;
    const fs::path copy = fs::path(target) / entry.path().filename();
    std::error_code copied;
    fs::copy_file(entry.path(), copy, fs::copy_options::overwrite_existing, copied);
    if (copied) {
      gg_trace.Trace(4, trace.function(), "Internal", "CopyFile(", "%s, %s) failed",
                     entry.path().c_str(), copy.c_str());
      return trace.LeaveBool(false);
    }
  }
  return trace.LeaveBool(!ec);
}
