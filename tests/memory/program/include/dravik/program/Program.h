// The program-wide state of the memory test: its options, the framework's objects (the error
// log, the event log reporter, the link to the test handler), the stop event every thread
// polls and the services the engine uses. One object per program, shared by the application
// object, the dialog, the workers and the pipe clients.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dravik/CStopEvent.h"
#include "dravik/MemTestServices.h"
#include "dravik/MemTestTypes.h"
#include "dravik/program/Options.h"
#include "dravik/program/Privilege.h"
#include "dravik/program/Records.h"
#include "testprog/Clock.h"
#include "testprog/HandlerLink.h"
#include "testprog/MessagePresenter.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CReportEvent.h"

namespace dravik::program {

// The test handler link as the engine's workers see it: the pause wait also ends on the
// program's stop event.
class HandlerRunControl final : public dravik::IRunControl {
 public:
  explicit HandlerRunControl(testprog::IHandlerLink& link) : m_Link(link) {}
  bool IsPaused() override { return m_Link.IsPaused(); }
  bool IsStopped() override { return m_Link.IsStopped(); }
  bool WaitWhilePaused(const dravik::CStopEvent& stop_event) override;

 private:
  testprog::IHandlerLink& m_Link;
};

// What the program is run with. Empty members take the real thing; tests put their own in.
struct DravikEnvironment {
  std::vector<std::string> arguments;                // argv, the program path first
  testprog::IHandlerLink* handler = nullptr;         // the test handler pipe client
  testprog::ITimerHost* timers = nullptr;            // Qt timers of the dialog
  testprog::IWallClock* clock = nullptr;             // the system's local time
  dravik::IMemTestRecordFactory* records = nullptr;  // single-test WMI records
  std::function<PrivilegeCalls()> privilege_calls;   // the process token
  dravik::MemoryFigureSource memory_figures;         // the machine's memory
  std::function<ULONGLONG()> ticks;                  // milliseconds since boot (GetTickCount64)
  testprog::MessagePresenter::Sink message_sink;     // message boxes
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
  testprog::IHandlerLink& Handler() { return *m_pHandler; }
  dravik::IRunControl& RunControl() { return *m_pRunControl; }
  dravik::IMemTestRecordFactory& Records() { return *m_pRecords; }
  dravik::CStopEvent& StopEvent() { return m_StopEvent; }
  testprog::IWallClock& Clock() { return *m_pClock; }
  testprog::ITimerHost* Timers() const { return m_pTimers; }
  testprog::MessagePresenter& Messages() { return m_Messages; }
  PrivilegeCalls TokenCalls() const;
  const dravik::MemoryFigureSource& MemoryFigures() const { return m_MemoryFigures; }
  // Milliseconds of a clock that only moves forward: when the test-time timer is due while the
  // dialog's thread cannot take its message.
  ULONGLONG Ticks() const;

  // The stop event, and with it the framework's quit event, so that the pipe clients' waits end
  // with the workers'. Set once, at the end of the test.
  void SetStopEvent();

  // The program-wide end reason (1 to 5) and error-seen flag, kept by the framework's program
  // state that the status pipe client also reads and writes.
  void SetEndReason(DWORD reason);
  DWORD EndReason() const;
  bool ErrorSeen() const;

  // A close of the main dialog was asked for from another thread (the status server's quit);
  // the dialog's thread may still be busy with the allocation, which polls this.
  void NoteCloseRequest() { m_bCloseRequested.store(true); }
  bool CloseRequested() const { return m_bCloseRequested.load(); }

  // The start text of step S6 and the text log's path.
  std::string start_text;
  std::string log_path;

 private:
  std::vector<std::string> m_Arguments;
  DravikOptions m_Options;
  CErrorLog m_ErrorLog;
  ErrorLogWriter m_Errors{m_ErrorLog};
  CReportEvent m_Events;
  std::unique_ptr<testprog::IHandlerLink> m_pOwnHandler;
  testprog::IHandlerLink* m_pHandler = nullptr;
  std::unique_ptr<HandlerRunControl> m_pRunControl;
  std::unique_ptr<dravik::IMemTestRecordFactory> m_pOwnRecords;
  dravik::IMemTestRecordFactory* m_pRecords = nullptr;
  testprog::SystemWallClock m_SystemClock;
  testprog::IWallClock* m_pClock = nullptr;
  testprog::ITimerHost* m_pTimers = nullptr;
  std::function<PrivilegeCalls()> m_PrivilegeCalls;
  dravik::MemoryFigureSource m_MemoryFigures;
  std::function<ULONGLONG()> m_Ticks;
  testprog::MessagePresenter m_Messages;
  dravik::CStopEvent m_StopEvent;
  std::atomic<bool> m_bCloseRequested{false};
};

}  // namespace dravik::program
