// Reads trace files back for the tests.
#include "trace_test_support.h"

#include <fstream>
#include <iterator>
#include <regex>

#include "platform/registry.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"

namespace trace_test {

// Decodes a trace file by hand into raw bytes, UTF-8 text and lines, and records encoding defects
// as flags instead of failing, so a test can assert on each one. A file that cannot be opened
// comes back with exists false and everything else empty. Fields and IsTimeStamp then work on
// single lines of that result. The remaining functions prepare input: WriteFile replaces a file's
// content, while Dword and String build the values that WriteSettings stores below TRACE_BASE_KEY.
TraceFile ReadTraceFile(const std::filesystem::path& path) {
  TraceFile file;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return file;
  file.exists = true;
  file.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  if (file.bytes.size() >= 2 && static_cast<unsigned char>(file.bytes[0]) == 0xFF &&
      static_cast<unsigned char>(file.bytes[1]) == 0xFE) {
    file.has_bom = true;
    start = 2;
  }
  // An odd last byte is only flagged; the loop below drops it, so 5 bytes after the mark give two
  // units.
  file.odd_size = (file.bytes.size() - start) % 2 != 0;
  std::u16string units;
  for (std::size_t i = start; i + 1 < file.bytes.size(); i += 2) {
    // Low byte first: 0x41 0x00 becomes u'A'. Without the unsigned casts a byte from 0x80 up could
    // sign-extend and spoil the high half.
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(file.bytes[i]) |
                                          (static_cast<unsigned char>(file.bytes[i + 1]) << 8)));
  }
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (units[i] == u'\n' && (i == 0 || units[i - 1] != u'\r'))
      file.bare_line_feed = true;
  }
  file.text = platform::Utf16ToUtf8(units);
  std::size_t at = 0;
  while (at < file.text.size()) {
    std::size_t end = file.text.find("\r\n", at);
    if (end == std::string::npos) {
      file.lines.push_back(file.text.substr(at));
      break;
    }
    file.lines.push_back(file.text.substr(at, end - at));
    at = end + 2;
  }
  return file;
}

std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t at = 0;
  for (;;) {
    std::size_t tab = line.find('\t', at);
    // Empty fields are kept: "a\t\tb" gives three fields, and an empty line gives one empty field.
    fields.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
    if (tab == std::string::npos)
      break;
    at = tab + 1;
  }
  return fields;
}

bool IsTimeStamp(const std::string& field) {
  static const std::regex kStamp(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3})");
  return std::regex_match(field, kStamp);
}

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Value Dword(const char* name, DWORD number) {
  return {name, REG_DWORD, number, {}};
}

Value String(const char* name, std::string text, DWORD type) {
  return {name, type, 0, std::move(text)};
}

bool WriteSettings(const std::string& sub_key, const std::vector<Value>& values) {
  HKEY key = nullptr;
  std::string path = std::string(TRACE_BASE_KEY) + sub_key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                      &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = true;
  for (const Value& v : values) {
    // The text is stored with its terminating zero, hence size() + 1.
    LONG result =
        v.type == REG_DWORD
            ? RegSetValueExA(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number),
                             sizeof v.number)
            : RegSetValueExA(key, v.name, 0, v.type, reinterpret_cast<const BYTE*>(v.text.c_str()),
                             static_cast<DWORD>(v.text.size() + 1));
    // A failed value does not stop the later ones from being written, but the result stays false.
    ok = ok && result == ERROR_SUCCESS;
  }
  RegCloseKey(key);
  return ok;
}

}  // namespace trace_test
