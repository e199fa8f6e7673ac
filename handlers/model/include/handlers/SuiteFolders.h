// Where the suite files live: the installation's folder (the installation root followed by
// "Config/TestSuites") and the working copies that the handlers read, number and select, one
// set for each user the handler works for: in a folder of the process's user that no other
// user can enter, or, where a handler of root's works for another user, in root's folder
// "Users/<uid>" of that user, which only root can change.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace handlers {

// The user the calling thread works for: the client it impersonates, else the caller of the
// COM call it serves (as the COM layer knows it: from the peer's socket, or named by a peer of
// root's that speaks for its client), else the process's own user.
uid_t CallingUser();

}  // namespace handlers

class CSuiteFolders {
 public:
  // The working folder of the calling user (handlers::CallingUser). The first call for a user
  // that can read the installation root makes that user's fresh working copies; later calls
  // give the folder at once. Empty while the root cannot be read or the working folder cannot
  // be made; the next call then tries again.
  std::string GetConfigRoot();
  const std::string& GetSuiteFolder() const { return m_sSuiteFolder; }

  // The names of the suite files in the working folder, sorted.
  std::vector<std::string> ListConfigFiles();
  // True for a plain suite file name that names a file of the working folder.
  bool IsConfigFile(std::string_view name);
  // Copies the installation's suite file `name` (a plain suite file name) over its working copy
  // when that copy cannot be read (it is missing, or no XML document: one made of a file that
  // was cut short); true when it did. A copy that can be read is kept, with its numbering and
  // the selections made in it, however the installation's file changed.
  bool RefreshUnreadable(std::string_view name);
  // RefreshUnreadable for every suite file of the installation; the number replaced.
  int RefreshAllUnreadable();

  // Replaces the "*.xml" files of `target` by copies of those of `source`; the target is made
  // when missing. False at the first step that fails.
  static bool SyncTempConfigRoot(const std::string& source, const std::string& target);

  // "Users/<uid>" below the machine root, made with mode 0700 when missing. Nothing when it is
  // not a folder of this user that only this user may enter.
  static std::optional<std::filesystem::path> PrivateFolder();
  // For root: "Users/<uid>" of another user, root's with mode 0700, in a "Users" that nobody
  // else may write. Whatever else is found under that name (a folder the user made, a link) is
  // moved aside. Nothing when that cannot be had.
  static std::optional<std::filesystem::path> FolderKeptFor(uid_t uid);

 private:
  std::string m_sSuiteFolder;
  // By the user the copies are for.
  std::map<uid_t, std::string> m_WorkingFolders;
};
