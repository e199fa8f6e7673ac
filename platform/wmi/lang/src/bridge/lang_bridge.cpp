// The language seam (platform/wmi/src/lang_bridge.h) over the language library.
#include "lang_bridge.h"

#include "platform/wmi/lang/object_path.h"

namespace platform::wmi::lang_bridge {

std::optional<ObjectPath> ParsePath(std::string_view text) {
  return lang::ParseObjectPath(text);
}

}  // namespace platform::wmi::lang_bridge
