// "Error.log" shared by every thread of a test program: the codes of a record and its text are
// set and written under one lock, so that records of several workers never mix their codes.
// Texts are written as they are, never read as a format.
#pragma once

#include <mutex>
#include <string>

#include "platform/types.h"
#include "toolclient/CErrorLog.h"

namespace testprog {

class SharedErrorLog {
 public:
  explicit SharedErrorLog(CErrorLog& log) : m_Log(log) {}
  SharedErrorLog(const SharedErrorLog&) = delete;
  SharedErrorLog& operator=(const SharedErrorLog&) = delete;

  // A record without a system error (CErrorLog::SetToolError, then Write).
  void WriteToolError(DWORD tool_error, const std::string& text);
  // A record with the error the platform reported (CErrorLog::SetError, then Write).
  void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text);
  // A record with the codes as they stand (CErrorLog::Write alone).
  void WriteMessage(const std::string& text);

 private:
  std::mutex m_Mutex;
  CErrorLog& m_Log;
};

}  // namespace testprog
