// The installation's suite folder and the private working copies of each user.
#include "handlers/SuiteFolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "handlers/HandlerSupport.h"
#include "handlers/QueryText.h"
#include "handlers/XmlDom.h"
#include "platform/checked_dir.h"
#include "platform/com/security.h"
#include "platform/machine.h"
#include "platform/token.h"

namespace fs = std::filesystem;
using handlers::ComPtr;

namespace {

// Gives each user a private working copy of the installation's suite XML files and answers
// questions about those copies. GetConfigRoot picks the user, finds or makes the private folder,
// fills it through SyncTempConfigRoot and remembers its path by uid. The listing, checking and
// refresh methods get their folder from it and take an empty string to mean that there is none. It
// also sets m_sSuiteFolder, which the refresh methods read as their copy source, so they call it
// first.
constexpr const char* kFn = "CCKwo_TestSuite::GetConfigRoot";

// The extension matches in any case, so "a.Xml" counts. An entry whose type cannot be read counts
// as no XML file.
bool IsXmlFile(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_regular_file(ec) &&
         handlers::UpperAscii(entry.path().extension().string()) == ".XML";
}

}  // namespace

// The thread's identity comes before the COM caller's; with neither, the effective uid of the
// process answers, so there is a result in every case.
uid_t handlers::CallingUser() {
  if (std::optional<platform::Identity> client = platform::ThreadIdentity())
    return client->uid;
  if (const platform::com::CallerIdentity* caller = platform::com::CurrentCaller())
    return caller->uid;
  return ::geteuid();
}

// Used when root works for another user. The folder is opened, moved and made relative to the
// descriptor of Users, so these steps act on the directory that was checked, even if its path
// changes meanwhile.
std::optional<fs::path> CSuiteFolders::FolderKeptFor(uid_t uid) {
  const fs::path users = platform::MachineRoot() / "Users";
  if (::mkdir(users.c_str(), 0755) != 0 && errno != EEXIST)
    return std::nullopt;
  // Root works below it by path: nobody but root (or the machine root's owner) may write it.
  platform::CheckedDir folder = platform::CheckedDir::Open(users);
  if (!folder.valid())
    return std::nullopt;
  const std::string name = std::to_string(uid);
  // The required owner is this process's own uid, not the uid that names the folder.
  const platform::OwnerRule roots{::geteuid(), false};
  platform::CheckedDir kept = platform::CheckedDir::OpenAt(folder, name, roots);
  // ENOENT means the name is free and can be created below. The test reads errno as OpenAt left
  // it, so no other call may come between them.
  if (!kept.valid() && errno != ENOENT) {
    // What the user (or anyone) made under that name is no copy of root's: it goes aside.
    gg_trace.Trace(1, kFn, "Internal", "not the handler's folder, moved aside: ", "%s",
                   (users / name).c_str());
    if (!folder.MoveAside(name))
      return std::nullopt;
  }
  if (!kept.valid()) {
    // EEXIST is tolerated because another process may have made the folder meanwhile; the second
    // OpenAt holds it to the same owner rule.
    if (::mkdirat(folder.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
      return std::nullopt;
    kept = platform::CheckedDir::OpenAt(folder, name, roots);
    if (!kept.valid())
      return std::nullopt;
  }
  // Bits for group or others are removed: mode 0750 leaves 050 under the mask and becomes 0700.
  if ((kept.status().st_mode & 077) != 0 && ::fchmod(kept.fd(), 0700) != 0)
    return std::nullopt;
  return users / name;
}

std::optional<fs::path> CSuiteFolders::PrivateFolder() {
  const uid_t uid = ::geteuid();
  const fs::path users = platform::MachineRoot() / "Users";
  std::error_code ec;
  // The error is not looked at here, since the mkdir below fails if Users is missing.
  fs::create_directories(users, ec);
  const fs::path own = users / std::to_string(uid);
  if (::mkdir(own.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link under this name is refused, as is a directory
  // of another owner.
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != uid)
    return std::nullopt;
  if ((st.st_mode & 077) != 0 && ::chmod(own.c_str(), 0700) != 0)
    return std::nullopt;
  return own;
}

std::string CSuiteFolders::GetConfigRoot() {
  // Root keeps a set of copies for each user it works for; any other process has its own only.
  const uid_t whose = ::geteuid() == 0 ? handlers::CallingUser() : ::geteuid();
  // A remembered folder is returned without another sync, which would replace the changes the user
  // made in the working copies.
  if (auto it = m_WorkingFolders.find(whose); it != m_WorkingFolders.end())
    return it->second;
  std::string root;
  if (!RegReadVelkorRoot(&root)) {
    gg_trace.Trace(1, kFn, "Internal", "RegReadVelkorRoot(szVelkorRoot) failed", "");
    return {};
  }
  gg_trace.Trace(4, kFn, "Internal", "RegReadVelkorRoot(szVelkorRoot) success: ", "%s",
                 root.c_str());
  // Root working for itself also takes PrivateFolder; FolderKeptFor is reached only when root acts
  // for a different uid.
  std::optional<fs::path> own = whose == ::geteuid() ? PrivateFolder() : FolderKeptFor(whose);
  if (!own) {
    gg_trace.Trace(1, kFn, "Internal", "private folder not usable: ", "%s",
                   (platform::MachineRoot() / "Users").c_str());
    return {};
  }
  m_sSuiteFolder = (fs::path(root) / "Config" / "TestSuites").string();
  const std::string working = (*own / "Wendrel" / "Config" / "TestSuites").string();
  SyncTempConfigRoot(m_sSuiteFolder, working);
  m_WorkingFolders[whose] = working;
  return working;
}

// Returns true only when the working copy was replaced. The name is checked before it is joined to
// either folder, and a name that fails the check gives false without calling GetConfigRoot.
bool CSuiteFolders::RefreshUnreadable(std::string_view name) {
  const std::string folder = handlers::IsSuiteFileName(name) ? GetConfigRoot() : std::string();
  if (folder.empty())
    return false;
  const std::string file(name);
  const fs::path copy = fs::path(folder) / file;
  const fs::path source = fs::path(m_sSuiteFolder) / file;
  ComPtr<IXMLDOMDocument> document;
  if (FAILED(handlers::CreateDomDocument(&document)))
    return false;
  // A copy that still loads is left alone, so the user's edits in it are kept.
  if (handlers::LoadDocument(document.Get(), copy.string()))
    return false;
  std::error_code ec;
  if (!fs::is_regular_file(source, ec))
    return false;
  fs::copy_file(source, copy, fs::copy_options::overwrite_existing, ec);
  if (ec)
    return false;
  gg_trace.Trace(3, "CCKwo_TestSuite::RefreshUnreadable", "Internal",
                 "working copy not readable, copied anew: ", "%s", source.c_str());
  return true;
}

// Walks the installation's folder, not the working one, so a suite whose working copy is missing
// is tried as well. The first call also makes sure that m_sSuiteFolder is set.
int CSuiteFolders::RefreshAllUnreadable() {
  if (GetConfigRoot().empty())
    return 0;
  int refreshed = 0;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(m_sSuiteFolder, ec)) {
    if (IsXmlFile(entry) && RefreshUnreadable(entry.path().filename().string()))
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
  // Directory order is unspecified. The sort compares bytes, so "B.xml" comes before "a.xml".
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
  // A symbolic link is not followed and therefore is no config file, whatever it points to.
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Makes the XML files of target match those of source; edits in target are lost, while its other
// files stay. Files already copied remain when a later copy fails.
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
  // The old copies go first, so that a suite removed from the installation does not linger in the
  // working folder.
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
  // Here ec holds the outcome of opening source, so an unreadable source folder yields false
  // although no copy failed.
  return trace.LeaveBool(!ec);
}
