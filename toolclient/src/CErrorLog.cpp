// "Error.log" records: composed in memory with CR LF line ends (the file's text form), then
// appended in one write under an exclusive lock of the file.
#include "toolclient/CErrorLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/message.h"
#include "text_util.h"
#include "toolclient/ToolPaths.h"
#include "toolclient/ToolProgram.h"

namespace {

// Turns each message into a section of key=value lines, using the section name and error values
// held in the object. Write, VWrite and WriteText end in Append, which has FormatRecord build the
// text and then appends it to the file. Init sets the path, and with an empty path Append drops
// the record. Values given to the SetError calls stay in force for later records until the next
// such call. One mutex guards these fields and is not held during file work.
constexpr std::size_t kMaxName = MAX_PATH - 1;
constexpr std::size_t kMaxDate = 39;
// Other writers hold the lock only for one record's write.
constexpr DWORD kLockWaitMs = 5000;

// Append reads the two failures differently: kNotOpened gives 0, kFailed gives -1.
enum class AppendResult { kWritten, kNotOpened, kFailed };

// One exclusive flock per record: appends of all programs go through it.
AppendResult AppendLocked(const std::string& path, const std::string& bytes) {
  // O_NOFOLLOW makes the open fail if the file name itself is a symbolic link.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0)
    return AppendResult::kNotOpened;
  ULONGLONG start = GetTickCount64();
  // After the bound the record is still appended: one write to an O_APPEND file is not split.
  for (unsigned round = 0; ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++round) {
    // EWOULDBLOCK means another holder and EINTR a signal, so both are tried again. With other
    // errors waiting would not help, and the record is written without the lock.
    if (errno != EWOULDBLOCK && errno != EINTR)
      break;
    if (GetTickCount64() - start >= kLockWaitMs)
      break;
    // The first ten rounds sleep 1 ms for a quick hand-over, later ones 10 ms to spare the
    // processor.
    Sleep(round < 10 ? 1 : 10);
  }
  bool ok = true;
  std::size_t done = 0;
  // A short write is continued from where it stopped: if 200 of 300 bytes went out, the next call
  // starts at offset 200.
  while (done < bytes.size()) {
    ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR)
      continue;
    // A return of 0 counts as failure too, or the loop could spin without progress.
    if (wrote <= 0) {
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Closing gives up the lock and may be where a delayed write error first shows, so its result
  // counts.
  if (::close(fd) != 0)
    ok = false;
  return ok ? AppendResult::kWritten : AppendResult::kFailed;
}

std::string DateText(const SYSTEMTIME& t) {
  return toolclient::detail::Format("%02d.%02d.%04d", t.wDay, t.wMonth, t.wYear);
}

// The trailing blank is part of the text, so 14:07:09 is followed by a blank before the line end.
std::string TimeText(const SYSTEMTIME& t) {
  return toolclient::detail::Format("%02d:%02d:%02d ", t.wHour, t.wMinute, t.wSecond);
}

// Returns an empty string when the system has no text for the code; FormatRecord then leaves out
// the SystemErrMsg line.
std::string SystemErrorText(DWORD code) {
  char text[1024] = {};
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                     MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), text, sizeof text, nullptr);
  return length > 0 ? std::string(text, length) : std::string();
}

}  // namespace

CErrorLog::CErrorLog() {
  // The program object must outlive a writer made as a global of the program.
  toolclient::ToolProgram::Instance();
}

void CErrorLog::Init(LPCSTR section_name, BOOL hexadecimal) {
  std::optional<std::filesystem::path> logfiles = toolclient::LogfilesFolder();
  std::filesystem::path folder;
  if (logfiles) {
    folder = *logfiles;
  } else {
    std::error_code ec;
    // If this fails the folder is empty and the path becomes the relative name Error.log.
    folder = std::filesystem::current_path(ec);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_szFilePath = (folder / "Error.log").string();
  m_szSection = toolclient::detail::CutUtf8(section_name != nullptr ? section_name : "", kMaxName);
  m_bHexadecimal = hexadecimal;
}

// TRUE means the folder was found. The copy is cut to the buffer size and terminated, and a null
// buffer or size 0 just asks whether there is a folder.
BOOL CErrorLog::GetLogfilesPath(LPSTR buffer, DWORD size) {
  std::optional<std::filesystem::path> logfiles = toolclient::LogfilesFolder();
  if (!logfiles)
    return FALSE;
  std::string text = logfiles->string();
  if (buffer != nullptr && size > 0)
    std::snprintf(buffer, size, "%s", text.c_str());
  return TRUE;
}

void CErrorLog::SetError(DWORD system_error, DWORD tool_error, LPCSTR source) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_dwSystemError = system_error;
  m_dwToolError = tool_error;
  // The flag is kept apart from the text so that an empty source still gives an ErrSrc line, while
  // a null one gives none.
  m_bErrSrcSet = source != nullptr;
  m_szErrSrc = source != nullptr ? toolclient::detail::CutUtf8(source, kMaxName) : std::string();
  m_bErrDateSet = false;
  m_szErrDate.clear();
}

void CErrorLog::SetErrorAndDate(DWORD system_error, DWORD tool_error, LPCSTR source, LPCSTR date) {
  // Must run before the date is stored, because it clears the date. It takes the mutex itself, so
  // the lock below may only follow it.
  SetError(system_error, tool_error, source);
  std::lock_guard<std::mutex> lock(m_mutex);
  m_bErrDateSet = date != nullptr;
  m_szErrDate = date != nullptr ? toolclient::detail::CutUtf8(date, kMaxDate) : std::string();
}

void CErrorLog::SetToolError(DWORD tool_error) {
  SetError(kNoSystemError, tool_error, nullptr);
}

int CErrorLog::Write(LPCSTR format, ...) {
  va_list args;
  va_start(args, format);
  int result = VWrite(format, args);
  va_end(args);
  return result;
}

int CErrorLog::VWrite(LPCSTR format, va_list args) {
  return Append(toolclient::detail::VFormatCut(format, args, kMaxMessage));
}

int CErrorLog::WriteText(LPCSTR text) {
  return Append(toolclient::detail::CutUtf8(text != nullptr ? text : "", kMaxMessage));
}

// Takes the mutex, so a caller must not hold it.
std::string CErrorLog::FormatRecord(const std::string& message, const SYSTEMTIME& now) const {
  using toolclient::detail::Format;
  std::lock_guard<std::mutex> lock(m_mutex);
  std::string date = DateText(now);
  std::string time = TimeText(now);
  std::string record = Format("[%s]\n", m_szSection.c_str());
  record += Format("%s=%s %s\n", "PrgDate", date.c_str(), time.c_str());
  if (m_bHexadecimal) {
    record += Format("%s=0x%lX\n", "ErrCode", static_cast<unsigned long>(m_dwToolError));
  } else {
    // Shown as signed: 0xFFFFFFFF is written as -1 here, but as 0xFFFFFFFF in the hexadecimal
    // form.
    record += Format("%s=%ld\n", "ErrCode", static_cast<long>(static_cast<LONG>(m_dwToolError)));
  }
  record += "ErrMsg=" + message + "\n";
  if (m_bErrSrcSet)
    record += "ErrSrc=" + m_szErrSrc + "\n";
  if (m_bErrDateSet) {
    record += "ErrDate=" + m_szErrDate + "\n";
  } else {
    record += Format("%s=%s %s\n", "ErrDate", date.c_str(), time.c_str());
  }
  if (m_dwSystemError != kNoSystemError) {
    record += Format("%s=0x%04X\n", "SystemErrCode", static_cast<unsigned>(m_dwSystemError));
    // The system's text brings its own line end.
    std::string text = SystemErrorText(m_dwSystemError);
    if (!text.empty())
      record += "SystemErrMsg=" + text;
  }
  record += "\n";
  return toolclient::detail::WithCrLf(record);
}

int CErrorLog::Append(const std::string& message) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::string record = FormatRecord(message, now);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Copied out so that other threads can set errors while this one waits for the file.
    path = m_szFilePath;
  }
  if (path.empty())
    return 0;
  const AppendResult appended = AppendLocked(path, record);
  if (appended == AppendResult::kNotOpened)
    return 0;
  // The error happened whether or not its record reached the disk (a full file system): the
  // program's end must not report a run without errors.
  toolclient::ToolProgram::Instance().SetErrorSeen();
  return appended == AppendResult::kFailed ? -1 : 0;
}
