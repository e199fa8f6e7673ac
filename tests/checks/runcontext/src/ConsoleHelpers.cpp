// Command-line normalisation and the small console helpers of the check tools.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "checks/Helper.h"
#include "platform/error.h"
#include "platform/sysinfo.h"
#include "platform/text.h"
#include "platform/winver.h"

namespace Helper {

// Removes one leading mark only, so "--x" becomes "-x"; a null argument gives an empty string.
std::string NormalizeArgument(const char* argument) {
  if (argument == nullptr)
    return std::string();
  if (*argument == '-' || *argument == '/')
    ++argument;
  // The limit is counted after the mark is gone: "-" and 300 letters give 260 letters.
  std::string text(argument, ::strnlen(argument, kMaxArgument));
  // tolower is undefined for negative values, so each character goes through unsigned char.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::vector<std::string> NormalizedArguments(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 0; i < argc && argv != nullptr; ++i)
    arguments.push_back(NormalizeArgument(argv[i]));
  return arguments;
}

// `value` is written only for kTaken, so a default set by the caller survives both other answers.
OptionValue ReadNumberOption(const std::string& argument, const char* name, int base, DWORD lowest,
                             DWORD highest, DWORD& value) {
  const std::size_t length = std::strlen(name);
  if (argument.compare(0, length, name) != 0)
    return OptionValue::kOther;
  const char* first = argument.c_str() + length;
  const char* last = argument.c_str() + argument.size();
  // Wider than DWORD, so that 0x100000000 is seen as above `highest` and not wrapped to 0.
  unsigned long long number = 0;
  // from_chars takes no sign, blank or base prefix: "-1" and "1 " are not numbers here.
  auto [end, error] = std::from_chars(first, last, number, base);
  // `end` must reach the end of the argument: for "7g0" in base 16 it stops at the "g", which
  // makes the option bad.
  if (first == last || error != std::errc() || end != last || number < lowest || number > highest)
    return OptionValue::kBad;
  value = static_cast<DWORD>(number);
  return OptionValue::kTaken;
}

DWORD GetOSVersion() {
  OSVERSIONINFOEXA info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExA(&info))
    return 0xFFFF;
  // Each part is masked to its field so that it cannot spill into the next: 5.1.2600 gives
  // 0x05010A28.
  return (info.dwMajorVersion & 0xFF) << 24 | (info.dwMinorVersion & 0xFF) << 16 |
         (info.dwBuildNumber & 0xFFFF);
}

int GuidToString(REFGUID guid, LPSTR text, int size) {
  if (text == nullptr || size <= 0)
    return 0;
  size = std::min(size, 100);
  // Zeroed and one longer than `size`, so the text is terminated even when StringFromGUID2 writes
  // nothing.
  std::vector<wchar_t> wide(static_cast<std::size_t>(size) + 1, L'\0');
  int written = StringFromGUID2(guid, wide.data(), size);
  std::string narrow = platform::WideToUtf8(wide.data());
  std::snprintf(text, static_cast<std::size_t>(size), "%s", narrow.c_str());
  return written;
}

HRESULT StringToGuid(LPCSTR text, GUID* guid) {
  if (text == nullptr || guid == nullptr)
    return kNullArgument;
  std::wstring wide = platform::Utf8ToWide(std::string(text, ::strnlen(text, 100)));
  return CLSIDFromString(wide.c_str(), guid);
}

HRESULT GetTempFilePath(LPCSTR name, LPSTR path) {
  if (name == nullptr || path == nullptr)
    return kNullArgument;
  std::size_t length = std::strlen(name);
  if (length == 0)
    return kEmptyText;
  if (length > 16)
    return kTextTooLong;
  // The longest folder, 242 characters, and the longest name, 16, make 258; with the terminator
  // that is the 259 the caller's buffer must hold.
  char folder[243] = {};
  DWORD got = GetTempPathA(242, folder);
  if (got == 0)
    return HRESULT_FROM_WIN32(GetLastError());
  // A folder too long for the buffer gives its size and no error of its own.
  if (got > 242)
    return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
  // GetTempPathA ends the folder with a separator, so the name is simply appended.
  std::string full = std::string(folder) + name;
  if (full.size() > 258)
    return -1;
  // The only write to `path`: after a failure the caller's buffer is unchanged.
  std::memcpy(path, full.c_str(), full.size() + 1);
  return S_OK;
}

HRESULT WriteTextFile(LPCSTR path, LPCSTR text) {
  if (path == nullptr || text == nullptr)
    return kNullArgument;
  std::size_t length = std::strlen(path);
  if (length == 0)
    return kEmptyText;
  if (length > 260)
    return kTextTooLong;
  // O_TRUNC empties an existing file, so a shorter text leaves no tail of the old one.
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
  std::size_t size = std::strlen(text);
  std::size_t done = 0;
  // write may take only part of the text; the loop goes on from `done`, and a call interrupted by
  // a signal is repeated from the same place.
  while (done < size) {
    ssize_t wrote = ::write(fd, text + done, size - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0) {
      // Taken before close, which may change errno.
      DWORD error = platform::Win32ErrorFromErrno(errno);
      ::close(fd);
      return HRESULT_FROM_WIN32(error);
    }
    done += static_cast<std::size_t>(wrote);
  }
  // close can be the first to report that earlier data could not be stored, so its result counts
  // too.
  if (::close(fd) != 0)
    return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
  return S_OK;
}

namespace {

bool IsStandardPath(LPCSTR path) {
  return path == nullptr || *path == '\0' || std::strcmp(path, "-") == 0;
}

bool IsStandardStream(FILE* stream) {
  return stream == stdin || stream == stdout || stream == stderr;
}

}  // namespace

// The result of Open is dropped here; a file that could not be opened shows as a null In() or
// Out().
_FilePair::_FilePair(LPCSTR input, LPCSTR output) {
  Open(input, output);
}

// A stream that is already open is kept and its path ignored, so a second call tries only what is
// still missing.
bool _FilePair::Open(LPCSTR input, LPCSTR output) {
  if (m_pOut == nullptr)
    m_pOut = IsStandardPath(output) ? stdout : std::fopen(output, "wt");
  if (m_pIn == nullptr)
    m_pIn = IsStandardPath(input) ? stdin : std::fopen(input, "rt");
  return m_pIn != nullptr && m_pOut != nullptr;
}

// Nulls each pointer, so the destructor can follow an explicit Close and Open can be used again.
void _FilePair::Close() {
  for (FILE** stream : {&m_pIn, &m_pOut}) {
    if (*stream == nullptr)
      continue;
    std::fflush(*stream);
    if (!IsStandardStream(*stream))
      std::fclose(*stream);
    *stream = nullptr;
  }
}

bool FreeAndNull(void*& pointer) {
  if (pointer == nullptr)
    return true;
  // free returns nothing, and an errno left from earlier would look like its failure.
  errno = 0;
  std::free(pointer);
  pointer = nullptr;
  return errno == 0;
}

}  // namespace Helper
