// What a processor stress worker needs of the program around it: its single-test WMI record,
// the program's "Error.log" and the test handler's pause and stop. The dialog program implements
// these over the tool client framework; tests implement them as recorders.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"

namespace numbrel {

// Single-test states of the worker's record.
inline constexpr DWORD kStatePrepared = 1;
inline constexpr DWORD kStateRunning = 2;
inline constexpr DWORD kStatePaused = 3;
inline constexpr DWORD kStateStopped = 5;
inline constexpr DWORD kStateEnded = 6;

// One worker's single-test WMI record (the tool client's CThreadInfo). Texts arrive as UTF-8.
class IWorkerRecord {
 public:
  virtual ~IWorkerRecord() = default;
  virtual void SetId(DWORD id) = 0;
  virtual void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds) = 0;
  virtual void SetState(DWORD state) = 0;
  virtual void SetRound(DWORD round, DWORD subtest, const std::string& action) = 0;
  virtual void SetSubTest(DWORD subtest, const std::string& action) = 0;
  virtual void SetProgress(DWORD progress) = 0;
  virtual void ReportErrorEx(DWORD severity, DWORD code, DWORD sub_code,
                             const std::string& text) = 0;
  virtual void ReportWarning(DWORD severity, DWORD code, const std::string& text) = 0;
};

class IWorkerRecordFactory {
 public:
  virtual ~IWorkerRecordFactory() = default;
  virtual std::unique_ptr<IWorkerRecord> CreateRecord() = 0;
};

// "Error.log". Each call is one whole record; texts are written byte for byte.
class IWorkerErrorLog {
 public:
  virtual ~IWorkerErrorLog() = default;
  virtual void WriteToolError(DWORD tool_error, const std::string& text) = 0;
  virtual void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text) = 0;
};

// The test handler's commands as the pipe client sees them.
class IRunControl {
 public:
  virtual ~IRunControl() = default;
  virtual bool IsPaused() = 0;
  // True once STOP has been received.
  virtual bool IsStopped() = 0;
};

}  // namespace numbrel
