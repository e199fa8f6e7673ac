// Where the suite files live: the installation's folder (the installation root followed by
// "Config/TestSuites") and the working copies that the handlers read, number and select, in a
// folder of the process's user that no other user can enter.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class CSuiteFolders {
 public:
  // The working folder. The first call that can read the installation root builds both folders
  // and makes fresh working copies; later calls give the folder at once. Empty while the root
  // cannot be read or the working folder cannot be made; the next call then tries again.
  std::string GetConfigRoot();
  const std::string& GetSuiteFolder() const { return m_sSuiteFolder; }

  // The names of the suite files in the working folder, sorted.
  std::vector<std::string> ListConfigFiles();
  // True for a plain suite file name that names a file of the working folder.
  bool IsConfigFile(std::string_view name);
  // Copies the installation's suite file `name` (a plain suite file name) over its working copy
  // when it changed on disk since it was copied, or is new; true when it did. The copy's
  // numbering and selections go with the old copy.
  bool RefreshChanged(std::string_view name);
  // RefreshChanged for every suite file of the installation; the number refreshed.
  int RefreshAllChanged();

  // Replaces the "*.xml" files of `target` by copies of those of `source`; the target is made
  // when missing. False at the first step that fails.
  static bool SyncTempConfigRoot(const std::string& source, const std::string& target);

  // "Users/<uid>" below the machine root, made with mode 0700 when missing. Nothing when it is
  // not a folder of this user that only this user may enter.
  static std::optional<std::filesystem::path> PrivateFolder();

 private:
  // What a file of the installation looked like when it was copied.
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    bool operator==(const Stamp& other) const;
  };
  static std::optional<Stamp> StampOf(const std::filesystem::path& file);
  void RememberStamps();

  std::string m_sSuiteFolder;
  std::string m_sWorkingFolder;
  std::map<std::string, Stamp> m_Copied;
};
