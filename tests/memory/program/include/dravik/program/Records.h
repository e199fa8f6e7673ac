// The services the memory engine needs of the program, over the tool client framework: the
// common "Error.log" and the workers' single-test WMI records.
#pragma once

#include <memory>
#include <string>

#include "dravik/MemTestServices.h"
#include "testprog/SharedErrorLog.h"
#include "toolclient/CErrorLog.h"

namespace dravik::program {

// "Error.log" through the program's CErrorLog, one whole record under one lock
// (testprog::SharedErrorLog).
class ErrorLogWriter final : public dravik::IMemTestErrorLog {
 public:
  explicit ErrorLogWriter(CErrorLog& log) : m_Log(log) {}

  void WriteToolError(DWORD tool_error, const std::string& text) override {
    m_Log.WriteToolError(tool_error, text);
  }
  void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text) override {
    m_Log.WriteSystemError(system_error, tool_error, text);
  }
  void WriteMessage(const std::string& text) override { m_Log.WriteMessage(text); }

 private:
  testprog::SharedErrorLog m_Log;
};

// The workers' records as single-test WMI instances (CThreadInfo), when the framework carries
// them; otherwise records that keep nothing.
std::unique_ptr<dravik::IMemTestRecordFactory> MakeWmiRecordFactory();
// Whether MakeWmiRecordFactory writes WMI instances.
bool WmiRecordsAvailable();

}  // namespace dravik::program
