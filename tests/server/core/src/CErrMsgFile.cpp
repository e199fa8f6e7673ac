// The product's folders and its message file.
#include "quenzo/CErrMsgFile.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <vector>

#include "keelwatch/Wire.h"
#include "platform/environment.h"
#include "platform/ini.h"
#include "platform/registry.h"
#include "quenzo/CEventFilter.h"

namespace quenzo {
namespace {

// Finds the product's folders and turns binary log entries into readable messages. CKeelwatchPaths
// reads each root from the registry once, falls back to the current or temporary folder, and keeps
// the result under its mutex. CErrMsgFile uses these roots to pick the first readable message
// file, and GetMessage then looks up a template by the entry's four-digit code and fills in the
// entry's arguments. Text entries carry their own message, and entries without a template get a
// plain listing of code and arguments.
constexpr const char* kFileName = "ERRMSG.INI";

// Any result other than ERROR_SUCCESS becomes nullopt, so callers apply their fallback to a
// missing value and to a failed read alike.
std::optional<std::string> RegistryText(const std::string& key, const char* value) {
  char buffer[260] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueA(HKEY_LOCAL_MACHINE, key.c_str(), value, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ,
                   nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::string(buffer);
}

// Removes one slash at most and keeps a lone "/", which would otherwise become an empty path.
std::string WithoutTrailingSlash(std::string path) {
  if (path.size() > 1 && (path.back() == '\\' || path.back() == '/'))
    path.pop_back();
  return path;
}

std::string CurrentFolder() {
  std::error_code error;
  auto folder = std::filesystem::current_path(error);
  return error ? std::string() : folder.string();
}

// An empty path is rejected first, which lets callers pass on GetDataFile's empty result. The
// regular file test is needed because a folder can pass the access check too.
bool Readable(const std::string& path) {
  return !path.empty() && ::access(path.c_str(), R_OK) == 0 &&
         std::filesystem::is_regular_file(path);
}

}  // namespace

std::string CKeelwatchPaths::GetProductKey() {
  std::lock_guard lock(m_Mutex);
  // The key is looked up once per object; a registry change after the first call is not seen.
  if (!m_ProductKey) {
    m_ProductKey = RegistryText(keelwatch::kUuidKey, "Keelwatch").value_or(keelwatch::kProductKey);
  }
  return *m_ProductKey;
}

std::string CKeelwatchPaths::GetSetupKey() {
  return GetProductKey() + "\\Setup";
}

std::string CKeelwatchPaths::GetDataKey() {
  return GetProductKey() + "\\DATA";
}

std::string CKeelwatchPaths::GetFileRoot() {
  // GetSetupKey locks m_Mutex itself through GetProductKey, so it has to run before this method
  // takes the lock.
  std::string setup = GetSetupKey();
  std::lock_guard lock(m_Mutex);
  if (!m_FileRoot) {
    auto root = RegistryText(setup, "FileRoot");
    m_FileRoot = root ? WithoutTrailingSlash(*root) : CurrentFolder();
  }
  return *m_FileRoot;
}

std::string CKeelwatchPaths::GetBinRoot() {
  std::string setup = GetSetupKey();
  std::string file_root = GetFileRoot();
  std::lock_guard lock(m_Mutex);
  if (!m_BinRoot) {
    auto root = RegistryText(setup, "BinRoot");
    // The order is BinRoot, FileRoot, the current folder, and "/Bin" below the file root only when
    // the current folder cannot be determined.
    if (!root)
      root = RegistryText(setup, "FileRoot");
    if (root) {
      m_BinRoot = WithoutTrailingSlash(*root);
    } else {
      std::string current = CurrentFolder();
      m_BinRoot = current.empty() ? file_root + "/Bin" : current;
    }
  }
  return *m_BinRoot;
}

std::string CKeelwatchPaths::GetDataRoot() {
  std::string data = GetDataKey();
  std::lock_guard lock(m_Mutex);
  if (!m_DataRoot) {
    auto root = RegistryText(data, "DataRoot");
    // Without a DataRoot value and without TMPDIR the default "/tmp/" is stored as "/tmp", so that
    // GetDataFile can add its own slash.
    m_DataRoot =
        WithoutTrailingSlash(root ? *root : platform::GetEnvironment("TMPDIR").value_or("/tmp/"));
  }
  return *m_DataRoot;
}

std::string CKeelwatchPaths::GetDataFile(const char* value_name) {
  std::string root = GetDataRoot();
  auto name = RegistryText(GetDataKey(), value_name);
  std::lock_guard lock(m_Mutex);
  // A missing registry value gives an empty string rather than the bare data folder.
  m_szLastDataFile = name ? root + "/" + *name : std::string();
  return m_szLastDataFile;
}

CErrMsgFile::CErrMsgFile(const std::string& program_folder) {
  CKeelwatchPaths paths;
  // The order is the priority: program folder, current folder, binary folder, then the file named
  // in the registry. The first readable one wins.
  std::vector<std::string> candidates = {program_folder + "/" + kFileName,
                                         CurrentFolder() + "/" + kFileName};
  candidates.push_back(paths.GetBinRoot() + "/" + kFileName);
  candidates.push_back(paths.GetDataFile("FileErrMsg"));
  for (const std::string& candidate : candidates) {
    if (Readable(candidate)) {
      m_szPath = candidate;
      m_bAvailable = true;
      return;
    }
  }
}

CErrMsgFile CErrMsgFile::FromPath(const std::string& path) {
  CErrMsgFile file;
  // The path is kept even when the file is unreadable; ReadTemplate then goes by m_bAvailable and
  // returns nothing.
  file.m_szPath = path;
  file.m_bAvailable = Readable(path);
  return file;
}

std::optional<std::string> CErrMsgFile::ReadTemplate(const char* section) const {
  if (!m_bAvailable)
    return std::nullopt;
  // The buffer grows while the value fills it, up to 64 KiB.
  for (std::size_t size = 1024; size <= 65536; size += 1024) {
    std::vector<char> buffer(size);
    // The default "\x01" tells a missing key from a key with an empty value, which is a valid
    // empty template.
    DWORD length = GetPrivateProfileStringA(section, "message", "\x01", buffer.data(),
                                            static_cast<DWORD>(size), m_szPath.c_str());
    // A length of size - 1 or size - 2 means the value may have been cut, so 1022 or 1023
    // characters in 1024 bytes lead to another try with 2048.
    if (length + 1 == size || length + 2 == size)
      continue;
    std::string value(buffer.data(), length);
    if (value == "\x01")
      return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// The first data word holds two 16-bit arguments and each further word holds one, so 3 words give
// 4 arguments. Counting stops at 16 words, or 17 arguments.
int ArgumentCount(const unsigned char* entry) {
  int words = entry[3];
  if (words == 0)
    return 0;
  return std::min(words, 16) + 1;
}

std::uint32_t Argument(const unsigned char* entry, int number) {
  if (number < 1 || number > ArgumentCount(entry))
    return 0;
  // Arguments 1 and 2 are little-endian 16-bit values at offsets 8 and 10; argument 3 starts at
  // offset 12 and argument 4 at 16.
  if (number <= 2)
    return static_cast<std::uint32_t>(entry[6 + 2 * number] | (entry[7 + 2 * number] << 8));
  const unsigned char* word = entry + 12 + 4 * (number - 3);
  return static_cast<std::uint32_t>(word[0] | (word[1] << 8) | (word[2] << 16)) |
         (static_cast<std::uint32_t>(word[3]) << 24);
}

// A "0x" in the pattern makes the next numbered argument hexadecimal: with argument 1 equal to
// 255, "0x%1" gives "0xFF" and "%1" gives "255". A '%' directly after a '0' is copied as it
// stands.
std::string ExpandTemplate(const std::string& pattern, const unsigned char* entry) {
  std::string out;
  bool hex = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if ((c == 'x' || c == 'X') && i > 0 && pattern[i - 1] == '0')
      hex = true;
    if (c != '%' || (i > 0 && pattern[i - 1] == '0')) {
      out += c;
      continue;
    }
    if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[end])))
      ++end;
    if (end == i + 1) {
      out += c;
      continue;
    }
    int number = std::atoi(pattern.substr(i + 1, end - i - 1).c_str());
    if (number < 1 || number > ArgumentCount(entry)) {
      out += pattern.substr(i, end - i);  // not an argument of this entry
    } else {
      char text[16];
      std::snprintf(text, sizeof text, hex ? "%X" : "%u", Argument(entry, number));
      out += text;
    }
    hex = false;
    // The loop's own increment then moves to the first character after the digits.
    i = end - 1;
  }
  return out;
}

// Text longer than 1023 characters yields an empty string. The code prefix takes 7 characters, so
// a text of more than 1016 is returned without it.
std::string CErrMsgFile::GetMessage(const unsigned char* entry, bool with_code_prefix) const {
  constexpr std::size_t kMax = 1023;
  char code[8];
  std::snprintf(code, sizeof code, "%04X", EntryCode(entry));
  std::string text;
  if (CEventFilter::IsTextEntry(entry)) {
    const char* bytes = reinterpret_cast<const char*>(entry + 8);
    // The text ends at the first zero byte or at the end of the entry's data words, so it needs no
    // terminator.
    std::size_t size = 4u * entry[3];
    std::size_t length = 0;
    while (length < size && bytes[length] != '\0')
      ++length;
    text.assign(bytes, length);
  } else if (std::optional<std::string> pattern = ReadTemplate(code)) {
    text = ExpandTemplate(*pattern, entry);
  } else {
    // Code 0x0400 with arguments 1 and 2 gives "ERROR 0400 (0x1, 0x2)".
    text = std::string("ERROR ") + code + " (";
    for (int n = 1; n <= ArgumentCount(entry); ++n) {
      char item[16];
      std::snprintf(item, sizeof item, "%s0x%X", n == 1 ? "" : ", ", Argument(entry, n));
      text += item;
    }
    text += ")";
  }
  if (text.size() > kMax)
    return {};
  if (with_code_prefix) {
    std::string prefixed = std::string("[") + code + "] " + text;
    if (prefixed.size() <= kMax)
      return prefixed;
  }
  return text;
}

std::string CErrMsgFile::FormatEntryTime(std::uint32_t stamp, const char* no_time) {
  // Read as signed, stamps from 0x80000000 up count as negative and give the no_time text, as zero
  // does.
  const std::int32_t signed_stamp = static_cast<std::int32_t>(stamp);
  if (signed_stamp <= 0)
    return no_time;
  std::time_t time = signed_stamp;
  std::tm parts{};
  // The stamp is printed without any time zone shift: 86400 gives "02.01.1970 00:00:00".
  if (gmtime_r(&time, &parts) == nullptr)
    return no_time;
  char text[80];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d", parts.tm_mday, parts.tm_mon + 1,
                parts.tm_year + 1900, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

}  // namespace quenzo
