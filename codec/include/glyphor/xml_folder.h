// The module-wide folder of the result code objects' data files ("Versions.xml", "ExtEcs.xml"):
// one text shared by every object of the module, changed by the decoder and the folder search.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace glyphor {

inline constexpr std::string_view kVersionsFile = "Versions.xml";
inline constexpr std::string_view kExtEcsFile = "ExtEcs.xml";

class XmlFolder {
 public:
  static constexpr std::string_view kInitialFolder = "config";

  // Results of the folder search.
  static constexpr int kFolderKept = 1;
  static constexpr int kFolderIsCurrentDirectory = 2;
  static constexpr int kFolderIsModuleFolder = 3;
  static constexpr int kNotFound = 255;

  // `module_folder` is the folder of the module's own file. A relative folder text is taken
  // relative to it, never to the current directory; without an absolute module folder a
  // relative folder names no file.
  explicit XmlFolder(std::filesystem::path module_folder);
  XmlFolder(const XmlFolder&) = delete;
  XmlFolder& operator=(const XmlFolder&) = delete;

  std::string Get() const;
  void Set(std::string folder);
  const std::filesystem::path& module_folder() const { return module_folder_; }

  // The path of a data file in the folder as it is now.
  std::filesystem::path PathOf(std::string_view file_name) const;

  struct Resolution {
    int result;
    std::filesystem::path file;  // the data file in the folder after the search
  };

  // The folder search: keeps the folder when the file can be opened there (kFolderKept), else
  // moves to the current directory when the file lies there and nobody but the caller and root
  // can change it or the folders on its way (kFolderIsCurrentDirectory), else to the module's
  // folder when the file lies there (kFolderIsModuleFolder), else leaves the folder as it is
  // (kNotFound).
  Resolution Resolve(std::string_view file_name);

 private:
  std::filesystem::path PathOfLocked(std::string_view file_name) const;

  const std::filesystem::path module_folder_;
  mutable std::mutex mutex_;
  std::string folder_;
};

}  // namespace glyphor
