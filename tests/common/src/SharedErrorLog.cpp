// "Error.log" records under one lock.
#include "testprog/SharedErrorLog.h"

namespace testprog {

// Puts one mutex around a shared log object. Setting the error code and writing the text are two
// calls, so both run under one lock; otherwise another thread could change the code in between.
void SharedErrorLog::WriteToolError(DWORD tool_error, const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Log.SetToolError(tool_error);
  m_Log.WriteText(text.c_str());
}

void SharedErrorLog::WriteSystemError(DWORD system_error, DWORD tool_error,
                                      const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Log.SetError(system_error, tool_error);
  m_Log.WriteText(text.c_str());
}

void SharedErrorLog::WriteMessage(const std::string& text) {
  std::lock_guard lock(m_Mutex);
  m_Log.WriteText(text.c_str());
}

}  // namespace testprog
