// Pure text rules of the trace library: function name splitting, level names, placeholders,
// the line lock's name, history file names, switch recognition and hex dump lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/types.h"

namespace vesktrace {

// "Class::Method" -> {"Class", "Method"}; a name without "::" -> {"<global>", name}. The class
// part keeps at most 259 characters.
std::pair<std::string_view, std::string_view> SplitFunctionName(std::string_view function);

// "Error" ... "VerboseCC" for levels 1 to 6, null for any other level.
const char* LevelName(DWORD level);

// Key path placeholders: "%ModuleName%", "%ModuleVersion%" ("%d.%2.2d"), "%%"; any other name
// between percent signs is dropped, a "%" without a closing one stays.
std::string ExpandKeyPlaceholders(std::string_view path, std::string_view module_name,
                                  unsigned version_major, unsigned version_minor);

// The first "%PID%" and the first "%TID%" become the ids in "%04u" form.
std::string ReplaceIdPlaceholders(std::string_view name, DWORD pid, DWORD tid);

// "CCVeskTrace_PID_" + pid as "%8.8lx_" + the file name without < > : " / \ |, cut at 259.
std::string SemaphoreName(DWORD pid, std::string_view file_name);

// The history name of `file_name` for `number` (0 to 999), or the "_aaa" name for any other.
// The extension is ".trace.txt" when the name ends with it, else the final component's part
// from its last "."; a folder's dots never count.
std::string HistoryName(std::string_view file_name, int number);

// An argument is a switch when it starts with "/" and holds no other "/": an absolute path that
// follows "/Trace" or a numeric switch is taken as its value.
bool IsSwitchArgument(std::string_view arg);

// Case-insensitive: does `arg` begin with `prefix`?
bool StartsWithNoCase(std::string_view arg, std::string_view prefix);

// The number of trailing zero lines a dump of `count` bytes skips (0 when none).
int DumpSkippedLines(const unsigned char* bytes, int count, int bytes_per_line);

// One dump line of `count` (1 to bytes_per_line) bytes, padded with blanks, ending with "\n".
std::string DumpLine(const unsigned char* bytes, int count, int bytes_per_line, int group_size);

// The length of the longest prefix of `text` within `size` bytes that ends with a whole UTF-8
// character.
std::size_t Utf8Prefix(const char* text, std::size_t size);

// The check value of `Key`: the local date as month * 100 + day (such as 1215 on 15 December).
DWORD KeyForDate(int month, int day);

}  // namespace vesktrace
