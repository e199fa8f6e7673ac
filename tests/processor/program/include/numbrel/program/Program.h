// The program-wide state of the processor stress test: its options, the framework's objects
// (the error log, the event log reporter, the link to the test handler), the quit event every
// worker waits on and the services the workers use. One object per program, shared by the
// application object, the dialog, the workers and the pipe clients.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "numbrel/PhaseTimers.h"
#include "numbrel/WorkerServices.h"
#include "numbrel/program/Options.h"
#include "testprog/Clock.h"
#include "testprog/HandlerLink.h"
#include "testprog/MessagePresenter.h"
#include "testprog/SharedErrorLog.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/CReportEvent.h"

namespace numbrel::program {

// What the program is run with. Empty members take the real thing; tests put their own in.
struct NumbrelEnvironment {
  std::vector<std::string> arguments;                // argv, the program path first
  testprog::IHandlerLink* handler = nullptr;         // the test handler pipe client
  testprog::ITimerHost* timers = nullptr;            // Qt timers of the dialog
  testprog::IWallClock* clock = nullptr;             // the system's local time
  numbrel::IWorkerRecordFactory* records = nullptr;  // single-test WMI records
  testprog::MessagePresenter::Sink message_sink;     // message boxes
  DWORD process_mask = 0;                            // 0: the process's processors
  int processors = 0;                                // 0: the machine's processor count
};

// "Error.log" as the workers write it.
class ErrorLogWriter final : public numbrel::IWorkerErrorLog {
 public:
  explicit ErrorLogWriter(CErrorLog& log) : m_Log(log) {}
  void WriteToolError(DWORD tool_error, const std::string& text) override {
    m_Log.WriteToolError(tool_error, text);
  }
  void WriteSystemError(DWORD system_error, DWORD tool_error, const std::string& text) override {
    m_Log.WriteSystemError(system_error, tool_error, text);
  }

 private:
  testprog::SharedErrorLog m_Log;
};

// The test handler link as the workers see it.
class HandlerRunControl final : public numbrel::IRunControl {
 public:
  explicit HandlerRunControl(testprog::IHandlerLink& link) : m_Link(link) {}
  bool IsPaused() override { return m_Link.IsPaused(); }
  bool IsStopped() override { return m_Link.IsStopped(); }

 private:
  testprog::IHandlerLink& m_Link;
};

// The workers' records as single-test WMI instances (CThreadInfo).
std::unique_ptr<numbrel::IWorkerRecordFactory> MakeWmiRecordFactory();

class NumbrelProgram {
 public:
  static constexpr const char* kErrorSection = "Numbrel";
  static constexpr const char* kEventText = "CPU Stress Test";
  static constexpr const char* kTestName = "CpuTest";

  explicit NumbrelProgram(const NumbrelEnvironment& environment);
  ~NumbrelProgram();
  NumbrelProgram(const NumbrelProgram&) = delete;
  NumbrelProgram& operator=(const NumbrelProgram&) = delete;

  const std::vector<std::string>& RawArguments() const { return m_Arguments; }
  NumbrelOptions& Options() { return m_Options; }
  CErrorLog& ErrorLog() { return m_ErrorLog; }
  ErrorLogWriter& Errors() { return m_Errors; }
  CReportEvent& Events() { return m_Events; }
  testprog::IHandlerLink& Handler() { return *m_pHandler; }
  HandlerRunControl& RunControl() { return m_RunControl; }
  numbrel::IWorkerRecordFactory& Records() { return *m_pRecords; }
  testprog::IWallClock& Clock() { return *m_pClock; }
  testprog::ITimerHost* Timers() const { return m_pTimers; }
  testprog::MessagePresenter& Messages() { return m_Messages; }
  const numbrel::QuitEvent& Quit() const { return m_Quit; }
  // The workers' quit event; the framework's quit follows at the program's end.
  void SetQuit() { m_Quit.Set(); }
  DWORD ProcessMask() const;
  int Processors() const;

  // The status server's quit request reaches the dialog's end routine through this; the dialog
  // sets it while it lives (null: none).
  void SetEndRequest(std::function<void()> request);
  void RequestEnd();

  std::string start_text;
  std::string run_log_path;
  std::string result_path;

 private:
  std::vector<std::string> m_Arguments;
  NumbrelOptions m_Options;
  CErrorLog m_ErrorLog;
  ErrorLogWriter m_Errors{m_ErrorLog};
  CReportEvent m_Events;
  std::unique_ptr<testprog::IHandlerLink> m_pOwnHandler;
  testprog::IHandlerLink* m_pHandler = nullptr;
  HandlerRunControl m_RunControl;
  std::unique_ptr<numbrel::IWorkerRecordFactory> m_pOwnRecords;
  numbrel::IWorkerRecordFactory* m_pRecords = nullptr;
  testprog::SystemWallClock m_SystemClock;
  testprog::IWallClock* m_pClock = nullptr;
  testprog::ITimerHost* m_pTimers = nullptr;
  testprog::MessagePresenter m_Messages;
  DWORD m_dwProcessMask = 0;
  int m_nProcessors = 0;
  numbrel::QuitEvent m_Quit;
  std::mutex m_EndRequestMutex;
  std::function<void()> m_EndRequest;
};

}  // namespace numbrel::program
