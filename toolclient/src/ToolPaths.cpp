// Folders, version texts and the command line of the running test program.
#include "toolclient/ToolPaths.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/cmdline.h"
#include "platform/module.h"
#include "platform/version.h"
#include "toolclient/ToolProgram.h"

namespace {

// MAX_PATH is 260, so the version texts handed out through these buffers hold at most 259 bytes.
constexpr DWORD kTextBuffer = MAX_PATH;
// CopyVersionText recognises a missing text by comparing with this, so ReadVersionString must
// return exactly this value when it finds none.
constexpr const char* kNoText = "???";
constexpr const char* kNoVersionInfo =
    "\n\nERROR: cannot read version info from version resource!\n";

bool IsFolder(const std::filesystem::path& path) {
  // The overload with an error code reports a missing or unreadable path as false instead of
  // throwing.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// Copies everything or nothing: size counts the terminating null, so "/opt" needs 5 bytes, and
// with 4 the buffer stays untouched and FALSE comes back.
BOOL CopyOut(const std::string& text, LPSTR buffer, DWORD size) {
  if (buffer == nullptr || size == 0 || text.size() >= size)
    return FALSE;
  std::memcpy(buffer, text.c_str(), text.size() + 1);
  return TRUE;
}

std::string ProgramFolderText() {
  return toolclient::ToolProgram::Instance().ProgramFolder().string();
}

std::string CurrentFolder() {
  std::error_code ec;
  std::filesystem::path current = std::filesystem::current_path(ec);
  // An empty text means the folder could not be found out; GetLogfilesDir turns that into FALSE.
  return ec ? std::string() : current.string();
}

// The version record of the program file, or nothing.
std::optional<std::vector<BYTE>> ProgramVersionBlock() {
  std::string file = platform::ModuleFilePath(nullptr);
  DWORD handle = 0;
  // The size has to be asked for first, as the block must be large enough for the whole record; 0
  // means the file has none.
  DWORD size = GetFileVersionInfoSizeA(file.c_str(), &handle);
  if (size == 0)
    return std::nullopt;
  std::vector<BYTE> block(size);
  if (!GetFileVersionInfoA(file.c_str(), handle, size, block.data()))
    return std::nullopt;
  return block;
}

LPCSTR IntoThreadBuffer(char (&buffer)[kTextBuffer], const std::string& text) {
  std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
  return buffer;
}

int CopyVersionText(const char* name, LPSTR buffer, DWORD size) {
  std::string text = ReadVersionString(name);
  if (buffer != nullptr && size > 0)
    std::snprintf(buffer, std::min<DWORD>(size, kTextBuffer), "%s", text.c_str());
  return text == kNoText ? -1 : 0;
}

}  // namespace

namespace toolclient {

std::optional<std::filesystem::path> LogfilesFolder() {
  // The folder lies beside the program's folder, not in it: a program in /opt/tool/bin looks for
  // /opt/tool/Logfiles.
  std::filesystem::path folder = ToolProgram::Instance().ProgramFolder().parent_path() / "Logfiles";
  if (!IsFolder(folder))
    return std::nullopt;
  return folder;
}

std::string ProcessCommandLine() {
  // The kernel gives the arguments here with a null after each one. If the file cannot be read,
  // the text is empty and so is the result.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // Empty arguments are kept: for "prog", "" and "x" the nulls lie at 4, 5 and 7, giving three
  // pieces, and start reaches 8, the size, which ends the loop.
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    // The last piece may lack its null; it then runs to the end of the text.
    if (end == std::string::npos)
      end = raw.size();
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  std::string line;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i > 0)
      line += ' ';
    // Only the arguments after the program's name are quoted, so that one with spaces can be told
    // from several.
    line += i == 0 ? args[i] : platform::QuoteArgument(args[i]);
  }
  return line;
}

}  // namespace toolclient

BOOL GetModuleDir(LPSTR buffer, DWORD size) {
  return CopyOut(ProgramFolderText(), buffer, size);
}

BOOL GetIniFilePath(LPSTR buffer, DWORD size) {
  return CopyOut(ProgramFolderText() + "/Crondel.ini", buffer, size);
}

BOOL GetLogfilesDir(LPSTR buffer, DWORD size) {
  std::optional<std::filesystem::path> logfiles = toolclient::LogfilesFolder();
  // Without a Logfiles folder the current folder is used. The result has no slash added at its
  // end, unlike that of GetMediaDir.
  std::string folder = logfiles ? logfiles->string() : CurrentFolder();
  return !folder.empty() && CopyOut(folder, buffer, size);
}

BOOL GetMediaDir(LPSTR buffer, DWORD size) {
  std::filesystem::path program = toolclient::ToolProgram::Instance().ProgramFolder();
  // The program's own folder is tried before its parent. The first Media folder found decides: if
  // its path does not fit the buffer, the result is FALSE and the parent is not tried.
  for (const std::filesystem::path& base : {program, program.parent_path()}) {
    if (IsFolder(base / "Media"))
      return CopyOut((base / "Media").string() + "/", buffer, size);
  }
  return FALSE;
}

std::string ReadVersionString(LPCSTR sub_block) {
  std::optional<std::vector<BYTE>> block = ProgramVersionBlock();
  if (!block) {
    std::fputs(kNoVersionInfo, stdout);
    std::fflush(stdout);
    return kNoText;
  }
  std::string query = sub_block != nullptr ? sub_block : "";
  // A plain name such as "FileVersion" is looked up under kVersionBlock, while one starting with a
  // backslash is taken as a full path within the record.
  if (query.empty() || query[0] != '\\')
    query = std::string(toolclient::kVersionBlock) + query;
  LPVOID value = nullptr;
  UINT length = 0;
  if (!VerQueryValueA(block->data(), query.c_str(), &value, &length) || value == nullptr ||
      length == 0) {
    return kNoText;
  }
  // value points into block, which ends with this function, so the text is copied out up to its
  // first null.
  return std::string(static_cast<const char*>(value));
}

LPCSTR GetFileVersionString() {
  // Each of these three functions has a buffer of its own per thread, so the pointer stays good
  // until the same function is called again on that thread.
  thread_local char buffer[kTextBuffer];
  return IntoThreadBuffer(buffer, ReadVersionString("FileVersion"));
}

LPCSTR GetFileDescriptionString() {
  thread_local char buffer[kTextBuffer];
  return IntoThreadBuffer(buffer, ReadVersionString("FileDescription"));
}

LPCSTR GetLegalCopyrightString() {
  thread_local char buffer[kTextBuffer];
  return IntoThreadBuffer(buffer, ReadVersionString("LegalCopyright"));
}

int GetFileVersion(LPSTR buffer, DWORD size) {
  return CopyVersionText("FileVersion", buffer, size);
}

int GetFileDescription(LPSTR buffer, DWORD size) {
  return CopyVersionText("FileDescription", buffer, size);
}

int GetLegalCopyright(LPSTR buffer, DWORD size) {
  return CopyVersionText("LegalCopyright", buffer, size);
}

ULONGLONG GetFileVersionNumber() {
  std::optional<std::vector<BYTE>> block = ProgramVersionBlock();
  LPVOID value = nullptr;
  UINT length = 0;
  // The query "\" gives the fixed part of the record; the length is checked before it is read as a
  // VS_FIXEDFILEINFO. A return of 0 means there was no such part.
  if (!block || !VerQueryValueA(block->data(), "\\", &value, &length) || value == nullptr ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    std::fputs(kNoVersionInfo, stderr);
    return 0;
  }
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  return (static_cast<ULONGLONG>(fixed->dwFileVersionMS) << 32) | fixed->dwFileVersionLS;
}
