// File operations of the trace library: UTF-16LE appends, new files with a byte order mark and
// the move to a history file. A trace file may be named by the registry and written by a
// privileged process, so no operation follows a symbolic link or writes into anything but a
// regular file.
#pragma once

#include <cstddef>
#include <string>

#include "platform/types.h"

namespace vesktrace {

// Converts UTF-8 text into UTF-16LE units with CR before every LF, appending to `out`; returns
// the number of units the text itself gave (the added CRs not counted).
std::size_t AppendUtf16WithCrLf(const char* text, std::size_t size, std::u16string& out);

// Appends the units to the file, creating it when missing; false when it cannot be written.
bool AppendUnits(const std::string& path, const std::u16string& units);

// Creates the file anew (truncated) holding only the byte order mark.
bool CreateWithByteOrderMark(const std::string& path);

// True when a directory entry of that name exists (a dangling symbolic link counts).
bool EntryExists(const std::string& path);

// Moves `from` to `to`, replacing `to`, copying across file systems and syncing the result.
// Returns 0 or the Win32 error of the failure.
DWORD MoveReplacing(const std::string& from, const std::string& to);

}  // namespace vesktrace
