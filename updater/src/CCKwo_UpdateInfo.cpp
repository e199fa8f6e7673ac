/*
 * Decides whether the update server offers something newer, and which package location may be used
 * for it. One description object stands for the installation and a second for the copy of the
 * server's description that a check leaves behind. Initialize must come first, because the other
 * steps load the local description by the name it stores. IsUpToDate downloads and compares
 * versions; GetEntireDownloadPath downloads nothing and judges the copy already there by
 * signature, version and location. Causes of failure go to NoteRefusal, which keeps the first one.
 */
#include "updater/CCKwo_UpdateInfo.h"

#include <cctype>
#include <filesystem>

#include "trace/CCVeskTrace.h"
#include "updater/Program.h"
#include "updater/StagedFile.h"
#include "updater/signature.h"
#include "updater/version.h"

namespace novrel {

namespace {

// Names the resolved path rather than the bare name, so the message shows where the description
// was looked for.
void NoteLocalDescriptionRefused(const std::string& name) {
  NoteRefusal("the installed description " + LocateDescription(name) +
              " cannot be read as an update description");
}

}  // namespace

CCKwo_UpdateInfo::CCKwo_UpdateInfo()
    : m_LocalUpdateFile(std::make_unique<CCKwo_UpdateConfigFile>()),
      m_ServerUpdateFile(std::make_unique<CCKwo_UpdateConfigFile>()) {}

CCKwo_UpdateInfo::~CCKwo_UpdateInfo() = default;

// Reads nothing and returns true whatever the name is. An unreadable file shows up later, as 2
// from IsUpToDate or an empty string from GetEntireDownloadPath.
bool CCKwo_UpdateInfo::Initialize(const std::string& par_LocalConfigXmlFileName) {
  m_LocalConfigXmlFileName = par_LocalConfigXmlFileName;
  return true;
}

// The path of the copy comes from the local description, so m_LocalUpdateFile must have been
// initialized successfully before this call. After true, m_ServerUpdateFile is ready to be asked
// for its version, trust and variables.
bool CCKwo_UpdateInfo::OpenServerCopy() {
  static constexpr const char* kFn = "CCKwo_UpdateInfo::OpenServerCopy";
  std::string copy;
  if (!m_LocalUpdateFile->GetNextFile() || !m_LocalUpdateFile->GetTempFileNameW(copy))
    return false;
  if (m_ServerUpdateFile->Initialize(copy) != 1) {
    gg_trace.Trace(1, kFn, "Internal", "m_ServerUpdateFile->Initialize(server copy) failed", "%s",
                   copy.c_str());
    NoteRefusal("no copy of the server's description that a check left can be read: " + copy);
    return false;
  }
  return m_ServerUpdateFile->GetNextFile();
}

// Returns 0 when the server's version is newer, 1 when there is nothing newer and 2 when no
// verdict could be reached.
int CCKwo_UpdateInfo::IsUpToDate() {
  static constexpr const char* kFn = "CCKwo_UpdateInfo::IsUpToDate";
  gg_trace.Trace(3, kFn, "Enter", "", "");
  // Starts as "no verdict", so a branch that fails, OpenServerCopy included, needs no assignment
  // of its own.
  int result = 2;
  if (m_LocalUpdateFile->Initialize(m_LocalConfigXmlFileName) != 1) {
    gg_trace.Trace(1, kFn, "Internal",
                   "m_LocalUpdateFile->Initialize(m_LocalConfigXmlFileName) failed", "%s",
                   m_LocalConfigXmlFileName.c_str());
    NoteLocalDescriptionRefused(m_LocalConfigXmlFileName);
  } else if (!m_LocalUpdateFile->Download()) {
    if (m_LocalUpdateFile->WasOlder()) {
      // A replayed older description: nothing newer is there, and the kept copy stays.
      result = 1;
    } else {
      // The copy an earlier check left must not answer for a server that failed now.
      gg_trace.Trace(1, kFn, "Internal", "the server's description could not be downloaded", "");
      NoteRefusal("the server's description could not be downloaded");
    }
  } else if (OpenServerCopy()) {
    std::string local = m_LocalUpdateFile->GetFileVersion();
    std::string server = m_ServerUpdateFile->GetFileVersion();
    gg_trace.Trace(4, kFn, "Internal", "versions", "local %s, server %s", local.c_str(),
                   server.c_str());
    // Equal versions compare as 0 and count as up to date, so the result is 1; only a server
    // version above the local one gives 0.
    result = CompareVersions(server, local) <= 0 ? 1 : 0;
  }
  gg_trace.Trace(3, kFn, "Leave", "", "%d", result);
  return result;
}

// Returns the empty string for every refusal. It works on the copy that an earlier check left,
// which may be stale by now, so the copy has to pass each test here before its location is handed
// out.
std::string CCKwo_UpdateInfo::GetEntireDownloadPath() {
  static constexpr const char* kFn = "CCKwo_UpdateInfo::GetEntireDownloadPath";
  gg_trace.Trace(3, kFn, "Enter", "", "");
  std::string location, folder, error;
  if (m_LocalUpdateFile->Initialize(m_LocalConfigXmlFileName) != 1) {
    gg_trace.Trace(1, kFn, "Internal",
                   "m_LocalUpdateFile->Initialize(m_LocalConfigXmlFileName) failed", "%s",
                   m_LocalConfigXmlFileName.c_str());
    NoteLocalDescriptionRefused(m_LocalConfigXmlFileName);
  } else if (OpenServerCopy()) {
    // The signature is judged before the version or the location is read from the copy, so
    // unsigned content decides nothing. The two messages only tell a missing key from a signature
    // that does not match; both refuse.
    if (m_ServerUpdateFile->GetTrust() != Trust::kAuthentic) {
      gg_trace.Trace(1, kFn, "Internal", "the server's copy is not signed by the installed key",
                     "");
      NoteRefusal(m_ServerUpdateFile->GetTrust() == Trust::kNoKey
                      ? std::string("no ") + kKeyRegistryValue +
                            " is set: nothing from the update server can be trusted"
                      : "the server's copy is not signed by the installed key");
    } else if (CompareVersions(m_ServerUpdateFile->GetFileVersion(),
                               m_LocalUpdateFile->GetFileVersion()) < 0) {
      // A copy older than the installation (left from before it was updated) opens nothing.
      gg_trace.Trace(1, kFn, "Internal", "the server's copy is older than the installed one", "%s",
                     m_ServerUpdateFile->GetFileVersion().c_str());
      NoteRefusal("the server's copy that the last check left is older than the installation");
    } else {
      location = m_ServerUpdateFile->GetVariables().GetValueByName("EntireDownloadPath");
      if (location.empty()) {
        gg_trace.Trace(1, kFn, "Internal", "the server's copy names no package", "");
        // PrivateDownloadFolder has to run first because it fills the folder that the location is
        // compared with. It runs for https locations too, so a failure there refuses those as
        // well.
        NoteRefusal("the server's description names no package (its variable EntireDownloadPath)");
      } else if (!PrivateDownloadFolder(folder, error) ||
                 !IsAllowedPackageLocation(location, folder)) {
        gg_trace.Trace(1, kFn, "Internal", "the package location is refused", "%s %s",
                       location.c_str(), error.c_str());
        // An empty error means the folder was found and the location itself was refused; otherwise
        // the folder's own error is the cause to report.
        NoteRefusal(error.empty() ? "the package location " + location +
                                        " is neither an https address nor a file in the "
                                        "download folder"
                                  : error);
        // The refused location must not reach the caller, for whom a non-empty result means an
        // accepted one.
        location.clear();
      }
    }
  }
  gg_trace.Trace(3, kFn, "Leave", "", "%s", location.c_str());
  return location;
}

// Accepts an https address, or an existing regular file lying directly in the download folder.
bool IsAllowedPackageLocation(const std::string& location, const std::string& download_folder) {
  if (location.size() > 8) {
    std::string scheme = location.substr(0, 8);
    for (char& c : scheme)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme == "https://")
      return location.find_first_of(" \t\r\n") == std::string::npos;
  }
  std::error_code ec;
  // Resolving links and ".." first means a link in the download folder is judged by where its
  // target lies. A path that does not exist sets ec and is refused.
  std::filesystem::path file = std::filesystem::canonical(location, ec);
  if (ec || !std::filesystem::is_regular_file(file, ec))
    return false;
  // Both sides are in canonical form, so the comparison holds even if the folder was named through
  // a link. Only the direct parent counts: with folder /tmp/d, /tmp/d/a.zip is accepted and
  // /tmp/d/sub/a.zip is not.
  std::filesystem::path folder = std::filesystem::canonical(download_folder, ec);
  return !ec && file.parent_path() == folder;
}

}  // namespace novrel
