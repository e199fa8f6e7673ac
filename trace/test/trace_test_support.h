// Test support: reading a trace file back (the byte order mark, the UTF-16LE text as UTF-8 and
// its lines) and writing trace settings into the registry of the test's machine root.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.h"

namespace trace_test {

struct TraceFile {
  bool exists = false;
  std::string bytes;  // the file as it is
  bool has_bom = false;
  bool odd_size = false;           // a torn UTF-16 unit
  bool bare_line_feed = false;     // a LF without its CR
  std::string text;                // after the mark, as UTF-8, CR LF kept
  std::vector<std::string> lines;  // split at CR LF, without them; a last part without CR LF
                                   // is kept as a line
};

TraceFile ReadTraceFile(const std::filesystem::path& path);

// The tab-separated fields of a line.
std::vector<std::string> Fields(const std::string& line);

// A line's header is "dd.mm.yyyy hh:mm:ss.mmm".
bool IsTimeStamp(const std::string& field);

void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A registry value for the trace settings.
struct Value {
  const char* name;
  DWORD type;
  DWORD number;
  std::string text;
};
Value Dword(const char* name, DWORD number);
Value String(const char* name, std::string text, DWORD type = 1 /* REG_SZ */);

// Creates HKLM "Software\Norvane\Common\Tracing\" + sub_key with the values; false on failure.
bool WriteSettings(const std::string& sub_key, const std::vector<Value>& values);

}  // namespace trace_test
