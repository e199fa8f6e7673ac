// What the memory engine needs of the program around it: the worker's single-test record, the
// common error log, the test handler's pause and stop, the text log and the dialog. The dialog
// program implements these over the tool client framework; tests implement them as recorders.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/types.h"

namespace dravik {

class CStopEvent;

// One worker's single-test WMI record (the tool client's CThreadInfo).
class IMemTestRecord {
 public:
  virtual ~IMemTestRecord() = default;
  virtual void SetId(DWORD id) = 0;
  virtual void Init(DWORD maxProgress, DWORD maxSubTests, DWORD maxRounds) = 0;
  virtual void SetState(DWORD state) = 0;
  virtual void SetRound(DWORD round, DWORD subtest, const std::string& action) = 0;
  virtual void SetProgress(DWORD progress) = 0;
  virtual void ReportError(DWORD severity, DWORD code, const std::string& text) = 0;
  virtual void ReportWarning(DWORD severity, DWORD code, const std::string& text) = 0;
  // Writes the record's final state; nothing is written after it.
  virtual void Finish() = 0;
};

class IMemTestRecordFactory {
 public:
  virtual ~IMemTestRecordFactory() = default;
  virtual std::unique_ptr<IMemTestRecord> CreateRecord() = 0;
};

// "Error.log" (the tool client's CErrorLog). Each call is one whole record, so that workers
// writing at the same time never mix their codes and texts.
class IMemTestErrorLog {
 public:
  virtual ~IMemTestErrorLog() = default;
  // A record without a system error (CErrorLog::SetToolError, then Write).
  virtual void WriteToolError(DWORD toolError, const std::string& text) = 0;
  // A record with the error the platform reported (CErrorLog::SetError, then Write).
  virtual void WriteSystemError(DWORD systemError, DWORD toolError, const std::string& text) = 0;
  // A record with the codes as they stand (CErrorLog::Write alone).
  virtual void WriteMessage(const std::string& text) = 0;
};

// The test handler's commands as the pipe client sees them (CRunwardenClient).
class IRunControl {
 public:
  virtual ~IRunControl() = default;
  virtual bool IsPaused() = 0;
  // True once STOP has been received.
  virtual bool IsStopped() = 0;
  // Returns true at once when not paused, else waits until resumed (true), STOP arrives or
  // `stopEvent` is set (false). The end of the test sets `stopEvent`; a pause must not hold it.
  virtual bool WaitWhilePaused(const CStopEvent& stopEvent) = 0;
};

// The text log "MemTest.log" (CViewDlg::LogPrintf).
class ITextLog {
 public:
  virtual ~ITextLog() = default;
  virtual void Write(bool flush, std::string_view text) = 0;
};

// The dialog, as the engine's threads reach it.
class IMemTestOwner {
 public:
  virtual ~IMemTestOwner() = default;
  // Sets the program-wide end reason (EndReason).
  virtual void SetEndReason(DWORD reason) = 0;
  // Asks the dialog to close (posts WM_CLOSE); the dialog then ends the test.
  virtual void PostClose() = 0;
  // Starts the dialog's 1-second status timer (id 1).
  virtual void StartStatusTimer() = 0;
  // Whether a close of the dialog has been asked for (the status server's quit) or is due (the
  // end of the test time) that the dialog's thread has not yet taken: the allocation, which runs
  // on that thread, ends early.
  virtual bool CloseRequested() = 0;
};

struct MemTestContext {
  ITextLog& log;
  IMemTestErrorLog& errors;
  IRunControl& control;
  IMemTestOwner& owner;
  IMemTestRecordFactory& records;
  CStopEvent& stop;
};

}  // namespace dravik
