// The program-wide state of the memory test: its options, the framework's objects (the error
// log, the event log reporter, the link to the test handler), the stop event every thread
// polls and the services the engine uses. One object per program, shared by the application
// object, the dialog, the workers and the pipe clients.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dravik/CStopEvent.h"
#include "dravik/MemTestServices.h"
#include "dravik/MemTestTypes.h"
#include "dravik/program/Clock.h"
#include "dravik/program/HandlerLink.h"
#include "dravik/program/MessagePresenter.h"
#include "dravik/program/Options.h"
#include "dravik/program/Privilege.h"
#include "dravik/program/Records.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CReportEvent.h"

namespace dravik::program {

// What the program is run with. Empty members take the real thing; tests put their own in.
struct DravikEnvironment {
  std::vector<std::string> arguments;                // argv, the program path first
  IHandlerLink* handler = nullptr;                   // the test handler pipe client
  ITimerHost* timers = nullptr;                      // Qt timers of the dialog
  IWallClock* clock = nullptr;                       // the system's local time
  dravik::IMemTestRecordFactory* records = nullptr;  // single-test WMI records
  std::function<PrivilegeCalls()> privilege_calls;   // the process token
  dravik::MemoryFigureSource memory_figures;         // the machine's memory
  MessagePresenter::Sink message_sink;               // message boxes
};

class DravikProgram {
 public:
  // The section name of "Error.log" and the insertion text of the event log entries.
  static constexpr const char* kErrorSection = "DRAVIK";
  static constexpr const char* kEventText = "Memory Test";
  // The test name of the single-test records.
  static constexpr const char* kTestName = "MemTest";

  explicit DravikProgram(const DravikEnvironment& environment);
  ~DravikProgram();
  DravikProgram(const DravikProgram&) = delete;
  DravikProgram& operator=(const DravikProgram&) = delete;

  const std::vector<std::string>& RawArguments() const { return m_Arguments; }
  DravikOptions& Options() { return m_Options; }

  CErrorLog& ErrorLog() { return m_ErrorLog; }
  dravik::IMemTestErrorLog& Errors() { return m_Errors; }
  CReportEvent& Events() { return m_Events; }
  IHandlerLink& Handler() { return *m_pHandler; }
  dravik::IMemTestRecordFactory& Records() { return *m_pRecords; }
  dravik::CStopEvent& StopEvent() { return m_StopEvent; }
  IWallClock& Clock() { return *m_pClock; }
  ITimerHost* Timers() const { return m_pTimers; }
  MessagePresenter& Messages() { return m_Messages; }
  PrivilegeCalls TokenCalls() const;
  const dravik::MemoryFigureSource& MemoryFigures() const { return m_MemoryFigures; }

  // The stop event, and with it the framework's quit event, so that the pipe clients' waits end
  // with the workers'. Set once, at the end of the test.
  void SetStopEvent();

  // The program-wide end reason (1 to 5) and error-seen flag, kept by the framework's program
  // state that the status pipe client also reads and writes.
  void SetEndReason(DWORD reason);
  DWORD EndReason() const;
  bool ErrorSeen() const;

  // The start text of step S6 and the text log's path.
  std::string start_text;
  std::string log_path;

 private:
  std::vector<std::string> m_Arguments;
  DravikOptions m_Options;
  CErrorLog m_ErrorLog;
  ErrorLogWriter m_Errors{m_ErrorLog};
  CReportEvent m_Events;
  std::unique_ptr<IHandlerLink> m_pOwnHandler;
  IHandlerLink* m_pHandler = nullptr;
  std::unique_ptr<dravik::IMemTestRecordFactory> m_pOwnRecords;
  dravik::IMemTestRecordFactory* m_pRecords = nullptr;
  SystemWallClock m_SystemClock;
  IWallClock* m_pClock = nullptr;
  ITimerHost* m_pTimers = nullptr;
  std::function<PrivilegeCalls()> m_PrivilegeCalls;
  dravik::MemoryFigureSource m_MemoryFigures;
  MessagePresenter m_Messages;
  dravik::CStopEvent m_StopEvent;
};

}  // namespace dravik::program
