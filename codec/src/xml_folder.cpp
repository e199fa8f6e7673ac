// The module-wide data-file folder and its search.
#include "glyphor/xml_folder.h"

#include <unistd.h>

#include <system_error>

#include "data_file.h"
#include "platform/trust.h"

namespace glyphor {

XmlFolder::XmlFolder(std::filesystem::path module_folder)
    : module_folder_(std::move(module_folder)), folder_(kInitialFolder) {}

std::string XmlFolder::Get() const {
  std::lock_guard lock(mutex_);
  return folder_;
}

void XmlFolder::Set(std::string folder) {
  std::lock_guard lock(mutex_);
  folder_ = std::move(folder);
}

std::filesystem::path XmlFolder::PathOf(std::string_view file_name) const {
  std::lock_guard lock(mutex_);
  return PathOfLocked(file_name);
}

std::filesystem::path XmlFolder::PathOfLocked(std::string_view file_name) const {
  std::filesystem::path folder(folder_);
  if (folder.is_relative()) {
    if (!module_folder_.is_absolute())
      return {};
    folder = module_folder_ / folder;
  }
  return folder / file_name;
}

XmlFolder::Resolution XmlFolder::Resolve(std::string_view file_name) {
  std::lock_guard lock(mutex_);
  std::filesystem::path in_folder = PathOfLocked(file_name);
  if (!in_folder.empty() && CanOpenForReading(in_folder))
    return {kFolderKept, in_folder};
  // The current directory is whatever folder the process was started in: a file there is taken
  // only where nobody but the caller and root can have put it, never one that another user could
  // have placed in a folder open to others (/tmp, a shared folder).
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (!error && current.is_absolute()) {
    std::filesystem::path in_current = current / file_name;
    if (platform::WritableOnlyBy(in_current, ::geteuid()) && CanOpenForReading(in_current)) {
      folder_ = current.string();
      return {kFolderIsCurrentDirectory, in_current};
    }
  }
  if (module_folder_.is_absolute()) {
    std::filesystem::path beside_module = module_folder_ / file_name;
    if (CanOpenForReading(beside_module)) {
      folder_ = module_folder_.string();
      return {kFolderIsModuleFolder, beside_module};
    }
  }
  return {kNotFound, in_folder};
}

}  // namespace glyphor
