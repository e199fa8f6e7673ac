// The seam between the client library and the language tools: object path parsing. wmid runs
// queries through the language library's engine itself.
#pragma once

#include <optional>
#include <string_view>

#include "platform/wmi/model.h"

namespace platform::wmi::lang_bridge {

// [\\server\namespace:]Class[.key=value[,key=value]|=@|=value]; nullopt when malformed.
std::optional<ObjectPath> ParsePath(std::string_view text);

}  // namespace platform::wmi::lang_bridge
