// What the optical drive engine needs of the program around it: the drives' single-test
// records, "Error.log", the test handler's pause and stop, and what WMI knows of each drive. The
// dialog program implements these over the tool client framework; tests implement them as
// recorders.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/types.h"

namespace rotavo {

// One drive's single-test WMI record (the tool client's CThreadInfo), keyed by its id.
class IRunRecord {
 public:
  virtual ~IRunRecord() = default;
  virtual void Init(LONG maxProgress, LONG maxSubTests, LONG maxRounds) = 0;
  virtual void SetState(SHORT state) = 0;
  virtual void SetRound(LONG round, LONG subtest, const std::string& action) = 0;
  virtual void SetSubTest(LONG subtest, const std::string& action) = 0;
  virtual void SetProgress(LONG progress) = 0;
  virtual void ReportError(SHORT severity, DWORD code, const std::string& text) = 0;
  // Severity 1.
  virtual void ReportWarning(DWORD code, const std::string& text) = 0;
  // Writes the final CurrentAction and EndTime; nothing is written after it.
  virtual void Finish() = 0;
};

class IRunRecordFactory {
 public:
  virtual ~IRunRecordFactory() = default;
  virtual std::unique_ptr<IRunRecord> CreateRecord(DWORD id) = 0;
};

// "Error.log" (the tool client's CErrorLog). Each call is one whole record, so that workers
// writing at the same time never mix their codes and texts.
class IErrorLog {
 public:
  virtual ~IErrorLog() = default;
  // SetToolError, then Write.
  virtual void WriteToolError(DWORD toolError, const std::string& text) = 0;
  // SetError, then Write.
  virtual void WriteSystemError(DWORD systemError, DWORD toolError, const std::string& text) = 0;
};

// The test handler's commands as the pipe client sees them (CRunwardenClient).
class IRunControl {
 public:
  virtual ~IRunControl() = default;
  virtual bool IsPaused() = 0;
  // True once STOP has been received.
  virtual bool IsStopped() = 0;
  // Returns at once when not paused, else waits until RESUME or STOP.
  virtual void WaitWhilePaused() = 0;
};

// What root\cimv2 Win32_CDROMDrive tells of a drive.
struct DriveInfo {
  std::string caption;
  std::string media_type;
  std::string volume_name;
  std::string volume_serial;
  std::string relpath;
};

class IDriveInfoSource {
 public:
  virtual ~IDriveInfoSource() = default;
  // The Win32_CDROMDrive rows, by device path.
  virtual std::optional<DriveInfo> Lookup(const std::string& device) = 0;
};

struct RotavoContext {
  DWORD test_id = 0x900;
  IErrorLog* errors = nullptr;
  IRunControl* control = nullptr;
  IRunRecordFactory* records = nullptr;
  IDriveInfoSource* info = nullptr;
  // A worker's close request to the program (automatic mode, a protected medium); called on the
  // worker's thread, so it only posts the request.
  std::function<void()> request_close;
};

}  // namespace rotavo
