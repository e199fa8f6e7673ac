// The services of the optical drive engine and the dialog over the tool client framework: the
// common "Error.log", the drives' single-test WMI records, the test handler pipe client, the
// event log reporter and what root\cimv2 knows of each drive.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rotavo/RotavoServices.h"
#include "testprog/HandlerLink.h"
#include "testprog/SharedErrorLog.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CReportEvent.h"

namespace rotavo::program {

// "Error.log" shared by the dialog and the workers.
class ErrorLogRecords final : public IErrorLog {
 public:
  explicit ErrorLogRecords(CErrorLog& log) : m_Log(log) {}
  void WriteToolError(DWORD toolError, const std::string& text) override {
    m_Log.WriteToolError(toolError, text);
  }
  void WriteSystemError(DWORD systemError, DWORD toolError, const std::string& text) override {
    m_Log.WriteSystemError(systemError, toolError, text);
  }

 private:
  testprog::SharedErrorLog m_Log;
};

// Single-test records as CThreadInfo instances in root\QEVV1.
std::unique_ptr<IRunRecordFactory> MakeThreadInfoRecords();

// The test handler's pause and stop as the workers see them; a pause ends with the program's
// quit event, so that it never holds the program's end.
class HandlerRunControl final : public IRunControl {
 public:
  explicit HandlerRunControl(testprog::IHandlerLink* handler) : m_pHandler(handler) {}
  bool IsPaused() override { return m_pHandler->IsPaused(); }
  bool IsStopped() override { return m_pHandler->IsStopped(); }
  void WaitWhilePaused() override;

 private:
  testprog::IHandlerLink* m_pHandler;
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
