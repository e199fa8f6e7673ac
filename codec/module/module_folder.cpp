// The module-wide data-file folder, anchored at this module's own file.
#include "module_folder.h"

#include <filesystem>
#include <new>
#include <string>

#include "platform/com/registration.h"
#include "platform/sysinfo.h"

namespace glyphor::module {

XmlFolder* ModuleXmlFolder() noexcept {
  try {
    // ThisModulePath is compiled into this module, so it names this module's file, not the
    // program's.
    static XmlFolder folder(std::filesystem::path(platform::com::ThisModulePath()).parent_path());
    return &folder;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

bool MoveToSystemDirectory(XmlFolder& folder) noexcept {
  try {
    std::string text(MAX_PATH, '\0');
    UINT length = GetSystemDirectoryA(text.data(), static_cast<UINT>(text.size()));
    if (length >= text.size()) {
      // The result is the size needed, NUL included.
      text.resize(length);
      length = GetSystemDirectoryA(text.data(), static_cast<UINT>(text.size()));
      if (length >= text.size())
        return true;
    }
    if (length == 0)
      return true;
    text.resize(length);
    folder.Set(std::move(text));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace glyphor::module
