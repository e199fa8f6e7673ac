// Host paths from the system's paths.
#include "platform/host_path.h"

#include <string>
#include <system_error>

namespace platform {

std::filesystem::path HostPath(std::string_view path) {
  std::string text(path);
  if (text.find('\\') == std::string::npos)
    return text;
  // The name itself counts, so a link whose target is missing still keeps its name.
  std::error_code ignored;
  if (std::filesystem::exists(std::filesystem::symlink_status(text, ignored)))
    return text;
  for (char& c : text) {
    if (c == '\\')
      c = '/';
  }
  return text;
}

}  // namespace platform
