// Pure text rules of the trace library.
#include "trace_text.h"

#include <cstdio>

#include "platform/text.h"

namespace vesktrace {
namespace {

// Works out names, placeholders and dump lines from the arguments alone, keeping no state between
// calls and touching no file or registry. The views that SplitFunctionName returns point into the
// caller's text, so that text must outlive them; the functions that build new text return strings
// of their own.
constexpr std::size_t kMaxName = 259;
constexpr std::string_view kTraceTxt = ".trace.txt";

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         platform::EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string ReplaceFirst(std::string text, std::string_view what, std::string_view with) {
  std::size_t at = text.find(what);
  if (at != std::string::npos)
    text.replace(at, what.size(), with);
  return text;
}

}  // namespace

std::pair<std::string_view, std::string_view> SplitFunctionName(std::string_view function) {
  // The first "::" splits, so "A::B::C" gives "A" and "B::C".
  std::size_t colons = function.find("::");
  if (colons == std::string_view::npos)
    return {"<global>", function};
  std::string_view class_name = function.substr(0, colons);
  if (class_name.size() > kMaxName)
    class_name = class_name.substr(0, kMaxName);
  return {class_name, function.substr(colons + 2)};
}

const char* LevelName(DWORD level) {
  static constexpr const char* kNames[] = {"Error",   "Warning", "Info",
                                           "Verbose", "InfoCC",  "VerboseCC"};
  if (level < 1 || level > 6)
    return nullptr;
  return kNames[level - 1];
}

std::string ExpandKeyPlaceholders(std::string_view path, std::string_view module_name,
                                  unsigned version_major, unsigned version_minor) {
  std::string out;
  std::size_t i = 0;
  while (i < path.size()) {
    char c = path[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    std::size_t close = path.find('%', i + 1);
    if (close == std::string_view::npos) {
      // With no closing percent sign the rest is copied as it stands, the sign included.
      out.append(path.substr(i));
      break;
    }
    std::string_view name = path.substr(i + 1, close - i - 1);
    if (name.empty()) {
      out += '%';
    } else if (platform::EqualsNoCase(name, "ModuleName")) {
      out.append(module_name);
    } else if (platform::EqualsNoCase(name, "ModuleVersion")) {
      char version[32];
      // The minor part has at least two digits: 1 and 0 give "1.00", 2 and 15 give "2.15".
      std::snprintf(version, sizeof version, "%u.%2.2u", version_major, version_minor);
      out += version;
    }
    // Goes on behind the closing sign, so inserted text is never scanned for placeholders again.
    i = close + 1;
  }
  return out;
}

std::string ReplaceIdPlaceholders(std::string_view name, DWORD pid, DWORD tid) {
  char pid_text[16];
  char tid_text[16];
  std::snprintf(pid_text, sizeof pid_text, "%04u", pid);
  std::snprintf(tid_text, sizeof tid_text, "%04u", tid);
  // The width is a minimum: 42 becomes "0042", while 123456 keeps all six digits. The inserted
  // digits cannot form a new placeholder for the second replacement.
  return ReplaceFirst(ReplaceFirst(std::string(name), "%PID%", pid_text), "%TID%", tid_text);
}

std::string SemaphoreName(DWORD pid, std::string_view file_name) {
  char head[48];
  std::snprintf(head, sizeof head, "CCVeskTrace_PID_%8.8lx_", static_cast<unsigned long>(pid));
  std::string name = head;
  for (char c : file_name) {
    if (std::string_view("<>:\"/\\|").find(c) == std::string_view::npos)
      name += c;
  }
  if (name.size() > kMaxName)
    name.resize(kMaxName);
  return name;
}

std::string HistoryName(std::string_view file_name, int number) {
  std::string_view base = file_name;
  std::string_view extension;
  if (EndsWithNoCase(file_name, kTraceTxt)) {
    base = file_name.substr(0, file_name.size() - kTraceTxt.size());
    // Taken from the name itself, so its upper and lower case is kept: "run.TRACE.TXT" with 5
    // gives "run_005.TRACE.TXT".
    extension = file_name.substr(base.size());
  } else {
    std::size_t slash = file_name.find_last_of("/\\");
    std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    std::size_t dot = file_name.rfind('.');
    // A dot before the last separator belongs to a folder: "logs.d/run" has no extension and
    // becomes "logs.d/run_005".
    if (dot != std::string_view::npos && dot >= start) {
      base = file_name.substr(0, dot);
      extension = file_name.substr(dot);
    }
  }
  std::string out(base);
  if (number >= 0 && number <= 999) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "_%3.3d", number);
    out += suffix;
    out.append(extension);
  } else {
    // This form drops the file's own extension: "run.trc" with -1 becomes "run_aaa.trace.txt".
    out += "_aaa";
    out.append(kTraceTxt);
  }
  return out;
}

bool IsSwitchArgument(std::string_view arg) {
  // The search starts behind the leading slash: "/Trace" passes, "/var/run.trc" does not.
  return !arg.empty() && arg[0] == '/' && arg.find('/', 1) == std::string_view::npos;
}

bool StartsWithNoCase(std::string_view arg, std::string_view prefix) {
  return arg.size() >= prefix.size() &&
         platform::EqualsNoCase(arg.substr(0, prefix.size()), prefix);
}

int DumpSkippedLines(const unsigned char* bytes, int count, int bytes_per_line) {
  if (bytes == nullptr || count <= 0 || bytes_per_line <= 0)
    return 0;
  // The first byte is never tested: a dump shows at least one line.
  int last = 0;
  for (int i = count - 1; i > 0; --i) {
    if (bytes[i] != 0) {
      last = i;
      break;
    }
  }
  int zeros = count - 1 - last;
  if (zeros < bytes_per_line)
    return 0;
  // When the first line holds the last nonzero byte, or all bytes are zero, only bytes behind that
  // line count. For 47 bytes at 16 a line with the last nonzero at 5, this gives (47 - 16) / 16 =
  // 1, where 41 / 16 would give 2.
  if (last < bytes_per_line)
    return (count - bytes_per_line) / bytes_per_line;
  return zeros / bytes_per_line;
}

std::string DumpLine(const unsigned char* bytes, int count, int bytes_per_line, int group_size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Groups are rounded up, so that a line whose width is not a multiple of the group size still
  // keeps every byte apart from the line end.
  const int groups = (bytes_per_line + group_size - 1) / group_size;
  // Each byte takes two digits and a blank, and each group one blank more. For 16 bytes in groups
  // of 8 that is 48 + 2 = 50 columns, followed by 16 characters and 2 blanks, 68 in all.
  const int hex_width = bytes_per_line * 3 + groups;
  std::string line(static_cast<std::size_t>(hex_width + bytes_per_line + groups), ' ');
  for (int k = 0; k < count; ++k) {
    unsigned char b = bytes[k];
    // In that layout byte 8 starts the second group, with its digits at 25 and its character at
    // 59. The last character lands at 66, which leaves 67 for the line feed.
    std::size_t hex_at = static_cast<std::size_t>(3 * k + k / group_size);
    line[hex_at] = kHex[b >> 4];
    line[hex_at + 1] = kHex[b & 0x0F];
    std::size_t ascii_at = static_cast<std::size_t>(hex_width + k + k / group_size);
    line[ascii_at] = (b >= 0x20 && b <= 0x7F) ? static_cast<char>(b) : '.';
  }
  line.back() = '\n';
  return line;
}

std::size_t Utf8Prefix(const char* text, std::size_t size) {
  std::size_t lead = size;
  // Steps back over at most three continuation bytes, the most a UTF-8 character can have, to
  // reach its first byte.
  while (lead > 0 && size - lead < 3 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
    --lead;
  if (lead == 0)
    return size;
  const unsigned char first = static_cast<unsigned char>(text[lead - 1]);
  const std::size_t length = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  // Cuts only when the last character needs more bytes than there are. For 61 E2 82 the first byte
  // E2 asks for three from index 1, which passes the size of 3, so the prefix is 1.
  return lead - 1 + length > size ? lead - 1 : size;
}

DWORD KeyForDate(int month, int day) {
  return static_cast<DWORD>(month * 100 + day);
}

}  // namespace vesktrace
