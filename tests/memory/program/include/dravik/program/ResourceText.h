// The program's string and icon resources (Qt resources built into the program) and the
// formatting of resource strings that carry printf-style conversions. Resource strings are
// data, not code: their conversions take typed arguments one by one, and a conversion that
// does not fit its argument is shown as written instead of reading a wrong one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "platform/types.h"

class QIcon;

namespace dravik::program {

// String ids of the program's string table.
inline constexpr UINT IDS_ABOUTBOX = 101;        // "About Dravik.exe"
inline constexpr UINT IDS_PHYS_AVAILABLE = 103;  // "Physical Memory available:\t %lu KB"
inline constexpr UINT IDS_PHYS_USED = 107;       // "Physical Memory used:\t\t %lu KB"
inline constexpr UINT IDS_TESTAREA = 108;        // "size of Testarea = %I64u MByte, ..."

// The string, or an empty text when the table has none of that id.
std::string LoadResourceString(UINT id);

using FormatArgument = std::variant<std::int64_t, std::uint64_t, std::string>;

// Formats `pattern` with `arguments` in order. Understood: "%%" and conversions d, i, u, x, X, c
// and s with flags, width, precision and the length modifiers h, l, ll, I64 and z. Integers go
// to the integer conversions (converted to the conversion's signedness), texts to "%s".
std::string FormatResource(const std::string& pattern,
                           const std::vector<FormatArgument>& arguments);

// The program's icon (resource 133).
QIcon ProgramIcon();

}  // namespace dravik::program
