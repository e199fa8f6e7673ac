// Resource strings of a test program: its string table (a Qt resource text file of lines
// "<id>=<text>", "\t" a tab, "\\" a backslash, '#' a comment) and the formatting of resource
// strings that carry printf-style conversions. Resource strings are data, not code: their
// conversions take typed arguments one by one, and a conversion that does not fit its argument
// is shown as written instead of reading a wrong one.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "platform/types.h"

namespace testprog {

using StringTable = std::map<UINT, std::string>;

// The table of a string table text.
StringTable ParseStringTable(const std::string& text);
// The table of the Qt resource file `resource_path` (such as ":/dravik/strings_ENU.txt"); empty
// when it cannot be read. The program registers its resources first (Q_INIT_RESOURCE).
StringTable LoadStringTable(const char* resource_path);

using FormatArgument = std::variant<std::int64_t, std::uint64_t, std::string>;

// Formats `pattern` with `arguments` in order. Understood: "%%" and conversions d, i, u, x, X, c
// and s with flags, width, precision and the length modifiers h, l, ll, I64 and z. Integers go
// to the integer conversions (converted to the conversion's signedness), texts to "%s".
std::string FormatResource(const std::string& pattern,
                           const std::vector<FormatArgument>& arguments);

}  // namespace testprog
