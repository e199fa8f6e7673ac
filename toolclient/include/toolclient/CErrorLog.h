// The writer of the common "Error.log": one record per error, with the program's section name,
// the time, the codes set before and the message. All test programs append to the same file;
// each record reaches it in one locked write, so records of several processes never mix.
#pragma once

#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/time.h"
#include "platform/types.h"

#define ERRORLOG_PRINTF(format_index, first_arg) \
  __attribute__((format(printf, format_index, first_arg)))

class CErrorLog {
 public:
  // The system error code that means "none": no SystemErrCode and SystemErrMsg lines.
  static constexpr DWORD kNoSystemError = 255;
  // Longest message text, in bytes.
  static constexpr std::size_t kMaxMessage = 4095;

  CErrorLog();
  CErrorLog(const CErrorLog&) = delete;
  CErrorLog& operator=(const CErrorLog&) = delete;

  // Sets the file ("Error.log" in the "Logfiles" folder beside the program folder when that
  // exists, else in the current folder) and the section name (at most 259 characters, used as
  // given); `hexadecimal` writes ErrCode as "0x%lX", else as "%ld".
  void Init(LPCSTR section_name, BOOL hexadecimal);
  LPCSTR GetFileName() const { return m_szFilePath.c_str(); }
  // Whether "Logfiles" exists beside the program folder; `buffer` receives that folder.
  static BOOL GetLogfilesPath(LPSTR buffer, DWORD size);

  // The codes of the next record; a source (at most 259 characters) adds ErrSrc. The date of
  // the record is the moment of writing.
  void SetError(DWORD system_error, DWORD tool_error, LPCSTR source = nullptr);
  // As SetError, with ErrDate the given text (at most 39 characters) instead of now.
  void SetErrorAndDate(DWORD system_error, DWORD tool_error, LPCSTR source, LPCSTR date);
  // The tool error code alone: no system error, no source.
  void SetToolError(DWORD tool_error);

  // Appends one record whose ErrMsg is the formatted text (cut at kMaxMessage bytes) and sets
  // the program-wide error-seen flag. 0 on success and when the file cannot be opened (the
  // record is lost then and the flag unchanged); -1 when the record could not be written whole
  // (the flag is set all the same).
  int Write(LPCSTR format, ...) ERRORLOG_PRINTF(2, 3);
  int VWrite(LPCSTR format, va_list args);
  // The same with a text that is written as it is: the form for texts from outside the
  // program, which must never be read as a format.
  int WriteText(LPCSTR text);

  // The bytes of the record for `message` written at `now` (local time), CR LF line ends
  // included: what Write appends.
  std::string FormatRecord(const std::string& message, const SYSTEMTIME& now) const;

 private:
  int Append(const std::string& message);

  mutable std::mutex m_mutex;
  std::string m_szFilePath;
  std::string m_szSection;
  std::string m_szErrSrc;
  bool m_bErrSrcSet = false;
  std::string m_szErrDate;
  bool m_bErrDateSet = false;
  DWORD m_dwSystemError = kNoSystemError;
  DWORD m_dwToolError = 0;
  BOOL m_bHexadecimal = FALSE;
};
