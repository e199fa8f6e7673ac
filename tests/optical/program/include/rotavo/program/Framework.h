// The services of the optical drive engine and the dialog over the tool client framework: the
// common "Error.log", the drives' single-test WMI records, the test handler pipe client, the
// event log reporter and what root\cimv2 knows of each drive.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rotavo/RotavoServices.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CReportEvent.h"
#include "toolclient/CRunwardenClient.h"

namespace rotavo::program {

// "Error.log" through the program's CErrorLog: codes and text of a record under one lock, the
// text written as it is.
class ErrorLogRecords final : public IErrorLog {
 public:
  explicit ErrorLogRecords(CErrorLog& log) : m_Log(log) {}
  void WriteToolError(DWORD toolError, const std::string& text) override;
  void WriteSystemError(DWORD systemError, DWORD toolError, const std::string& text) override;

 private:
  std::mutex m_Mutex;
  CErrorLog& m_Log;
};

// Single-test records as CThreadInfo instances in root\QEVV1.
std::unique_ptr<IRunRecordFactory> MakeThreadInfoRecords();

// The test handler as the dialog and the application see it.
class IHandlerLink : public IRunControl {
 public:
  virtual void Start(DWORD test_id) = 0;
  // Tells the service that the program has ended and waits, bounded, for it to take that.
  virtual void WaitForEnd() = 0;
};

class RunwardenLink final : public IHandlerLink {
 public:
  void Start(DWORD test_id) override { m_Client.StartThread(test_id); }
  void WaitForEnd() override { m_Client.WaitForEnd(); }
  bool IsPaused() override { return m_Client.IsPaused() != FALSE; }
  bool IsStopped() override { return m_Client.IsStopped() != FALSE; }
  void WaitWhilePaused() override { m_Client.WaitWhilePaused(); }

 private:
  CRunwardenClient m_Client;
};

// The event log entries of a run.
class IEventReporter {
 public:
  virtual ~IEventReporter() = default;
  virtual void SetText(const std::string& text) = 0;
  virtual void ReportStart() = 0;
  virtual void ReportStop() = 0;
  virtual void ReportEnd() = 0;
  virtual void ReportEndWithErrors() = 0;
};

class EventLogReporter final : public IEventReporter {
 public:
  void SetText(const std::string& text) override { m_Events.SetText(text.c_str()); }
  void ReportStart() override { m_Events.ReportStart(); }
  void ReportStop() override { m_Events.ReportStop(); }
  void ReportEnd() override { m_Events.ReportEnd(); }
  void ReportEndWithErrors() override { m_Events.ReportEndWithErrors(); }

 private:
  CReportEvent m_Events;
};

// Win32_CDROMDrive of root\cimv2, read once; its Drive is the device node or the mount point.
class WmiDriveInfo final : public IDriveInfoSource {
 public:
  std::optional<DriveInfo> Lookup(const std::string& device) override;

 private:
  bool m_bRead = false;
  std::vector<std::pair<std::string, DriveInfo>> m_Rows;
};

}  // namespace rotavo::program
