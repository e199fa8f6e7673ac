// The services the memory engine needs of the program, over the tool client framework: the
// common "Error.log" and the workers' single-test WMI records.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "dravik/MemTestServices.h"
#include "toolclient/CErrorLog.h"

namespace dravik::program {

// "Error.log" through the program's CErrorLog. The codes of a record and its text are set and
// written under one lock, so that records of several threads never mix their codes. Texts are
// written as they are, never read as a format.
class ErrorLogWriter final : public dravik::IMemTestErrorLog {
 public:
  explicit ErrorLogWriter(CErrorLog& log) : m_Log(log) {}

  void WriteToolError(DWORD tool_error, const std::string& text) override;
  void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text) override;
  void WriteMessage(const std::string& text) override;

 private:
  std::mutex m_Mutex;
  CErrorLog& m_Log;
};

// The workers' records as single-test WMI instances (CThreadInfo), when the framework carries
// them; otherwise records that keep nothing.
std::unique_ptr<dravik::IMemTestRecordFactory> MakeWmiRecordFactory();
// Whether MakeWmiRecordFactory writes WMI instances.
bool WmiRecordsAvailable();

}  // namespace dravik::program
