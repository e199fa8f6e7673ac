// Registration files (".reg" text): writing a key tree out and applying a file's keys and values.
// Files are written as UTF-8 with the "Windows Registry Editor Version 5.00" header, and read as
// UTF-8 or UTF-16LE with a byte-order mark, with that header or "REGEDIT4".
#pragma once

#include <string>
#include <string_view>

#include "platform/registry.h"

namespace platform::registry {

// The text of `key` and every key below it. `path` is the name written for `key` itself, such as
// "HKEY_CURRENT_USER\Software\X"; sub-keys follow in creation order, each after its parent.
LONG ExportRegText(const Key& key, std::string_view path, std::string& out);

// Reads a whole file and applies it: [KEY] creates a key, [-KEY] deletes a tree, "name"="text",
// @=..., dword:, hex:, hex(N): set values, "name"=- deletes one. Nothing is applied unless the
// whole text parses; `error` then names the line ("line 4: ..."). A failure while applying
// (access denied, say) stops there, with the Win32 code returned and the key named in `error`.
LONG ImportRegText(std::string_view bytes, std::string& error);

}  // namespace platform::registry
