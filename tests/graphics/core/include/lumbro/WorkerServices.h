// What the card test worker needs of the program around it: its single-test WMI record,
// "Error.log", the test handler's pause and stop, the Media folder and the dialog's message
// queue. The dialog program implements these over the tool client framework; tests record them.
#pragma once

#include <memory>
#include <string>

#include "platform/types.h"

namespace lumbro {

inline constexpr DWORD kStateRunning = 2;
inline constexpr DWORD kStatePaused = 3;
inline constexpr DWORD kStateStopped = 5;
inline constexpr DWORD kStateEnded = 6;

// Messages the worker posts to the dialog; the first parameter is always the row.
inline constexpr UINT kMsgWorkerEnded = 0x8100;
inline constexpr UINT kMsgDirect3DEnded = 0x8200;
inline constexpr UINT kMsgProgress = 0x8300;
inline constexpr UINT kMsgErrorCount = 0x8400;
inline constexpr UINT kMsgPauseTimer = 0x8500;
inline constexpr UINT kMsgRunEndMoved = 0x8600;
inline constexpr UINT kMsgHandOver = 0x8700;
// The row's first frame can be drawn: its time (the dialog's end timer) starts now.
inline constexpr UINT kMsgRowTimeStarts = 0x8800;

class IWorkerRecord {
 public:
  virtual ~IWorkerRecord() = default;
  virtual void Init(DWORD max_progress, DWORD max_subtests, DWORD max_rounds,
                    DWORD current_progress) = 0;
  virtual void SetState(DWORD state) = 0;
  virtual void SetRound(DWORD round, DWORD subtest, const std::string& action) = 0;
  virtual void SetProgress(DWORD progress) = 0;
  // A finding of the run. The graphics test writes every finding as a warning of severity 1
  // (kFindingSeverity): the run's result says the card could not be tested, and no extended
  // code is looked up.
  virtual void ReportWarning(DWORD severity, DWORD code, const std::string& text) = 0;
};

inline constexpr DWORD kFindingSeverity = 1;

class WorkerServices {
 public:
  virtual ~WorkerServices() = default;
  // The record of `id` (the test id plus the row, or plus the first selected row).
  virtual std::unique_ptr<IWorkerRecord> CreateRecord(DWORD id) = 0;
  virtual void WriteToolError(DWORD tool_error, const std::string& text) = 0;
  // A record with the system error the platform reported.
  virtual void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text) = 0;
  virtual bool IsPaused() = 0;
  virtual bool IsStopped() = 0;
  // Blocks until the handler resumes (or stops) the program.
  virtual void WaitWhilePaused() = 0;
  virtual std::string MediaDir() = 0;
  virtual void Post(UINT message, DWORD row, DWORD value) = 0;
  virtual DWORD TestId() = 0;
};

}  // namespace lumbro
