// The history file of the server management software Keelwatch, which the service hides while
// tests run (so that the software starts a new one) and puts back afterwards. Its place comes
// from the registry: under HKLM, the value Keelwatch of the key
// "SYSTEM\CurrentControlSet\Control\UUID\C3681B60-0D26-11D3-8319-00A0C9B61E25" names a key K;
// the value DataRoot of K's sub-key Setup is the folder, FileMeHist of its sub-key DATA the file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "platform/types.h"

namespace runwarden {

class HistoryFile {
 public:
  // `sleep` makes the pauses between attempts.
  explicit HistoryFile(std::function<void(DWORD)> sleep);

  // The file's path; nothing when a key or value is missing, the folder is not an absolute
  // path without ".." components, or the file name is not a plain name.
  static std::optional<std::filesystem::path> BuildPath();
  static std::filesystem::path HiddenPath(const std::filesystem::path& file);

  // Renames a plain file to its hidden copy (path + ".tmp"). A hidden copy left from before is
  // the older history and is kept: nothing is hidden then. True when the file is hidden now.
  bool Hide();
  // When a hidden copy exists, is a plain file and can be opened for reading and writing:
  // deletes the file and renames the copy back. True when nothing is left hidden.
  bool Restore();

 private:
  // A first attempt and up to five more, 100 ms apart.
  bool Delete(const std::filesystem::path& file);
  bool Rename(const std::filesystem::path& from, const std::filesystem::path& to);

  std::function<void(DWORD)> sleep_;
};

}  // namespace runwarden
