// The program's string and icon resources (Qt resources built into the program); their
// strings are formatted with testprog::FormatResource.
#pragma once

#include <string>

#include "platform/types.h"
#include "testprog/ResourceText.h"

class QIcon;

namespace dravik::program {

// String ids of the program's string table.
inline constexpr UINT IDS_ABOUTBOX = 101;        // "About Dravik.exe"
inline constexpr UINT IDS_PHYS_AVAILABLE = 103;  // "Physical Memory available:\t %lu KB"
inline constexpr UINT IDS_PHYS_USED = 107;       // "Physical Memory used:\t\t %lu KB"
inline constexpr UINT IDS_TESTAREA = 108;        // "size of Testarea = %I64u MByte, ..."

// The string, or an empty text when the table has none of that id.
std::string LoadResourceString(UINT id);

using testprog::FormatArgument;
using testprog::FormatResource;

// The program's icon (resource 133).
QIcon ProgramIcon();

}  // namespace dravik::program
