// The program-wide state.
#include "dravik/program/Program.h"

#include "platform/clock.h"
#include "toolclient/ToolProgram.h"

namespace dravik::program {

bool HandlerRunControl::WaitWhilePaused(const dravik::CStopEvent& stop_event) {
  return m_Link.WaitWhilePaused(stop_event.handle());
}

// Takes each service from the environment where one is given and otherwise falls back to its own.
// Services passed as pointers are not owned and must outlive this object.
DravikProgram::DravikProgram(const DravikEnvironment& environment)
    : m_Arguments(environment.arguments),
      m_pTimers(environment.timers),
      m_PrivilegeCalls(environment.privilege_calls),
      m_MemoryFigures(environment.memory_figures),
      m_Ticks(environment.ticks),
      m_Messages(environment.message_sink) {
  toolclient::ToolProgram& tool = toolclient::ToolProgram::Instance();
  tool.SetTestName(kTestName);
  m_ErrorLog.Init(kErrorSection, TRUE);
  m_Events.SetText(kEventText);

  if (environment.handler != nullptr) {
    m_pHandler = environment.handler;
  } else {
    m_pOwnHandler = std::make_unique<testprog::RunwardenLink>();
    m_pHandler = m_pOwnHandler.get();
  }
  // Has to follow the choice of handler, since it dereferences m_pHandler.
  m_pRunControl = std::make_unique<HandlerRunControl>(*m_pHandler);
  if (environment.records != nullptr) {
    m_pRecords = environment.records;
  } else {
    m_pOwnRecords = MakeWmiRecordFactory();
    m_pRecords = m_pOwnRecords.get();
  }
  m_pClock = environment.clock != nullptr ? environment.clock : &m_SystemClock;
}

// Destruction also signals the stop, so code waiting on the event or on the tool program is told
// that the run is over.
DravikProgram::~DravikProgram() {
  SetStopEvent();
}

// An injected tick source takes precedence over the system's milliseconds since start.
ULONGLONG DravikProgram::Ticks() const {
  return m_Ticks ? m_Ticks() : GetTickCount64();
}

PrivilegeCalls DravikProgram::TokenCalls() const {
  return m_PrivilegeCalls ? m_PrivilegeCalls() : PrivilegeCalls::Platform();
}

// Sets the program's own stop event first and then tells the shared ToolProgram to quit.
void DravikProgram::SetStopEvent() {
  m_StopEvent.Set();
  toolclient::ToolProgram::Instance().Quit();
}

// The reason is kept in the ToolProgram singleton, not in this object, and EndReason() reads it
// back from there.
void DravikProgram::SetEndReason(DWORD reason) {
  toolclient::ToolProgram::Instance().SetEndReason(static_cast<int>(reason));
}

DWORD DravikProgram::EndReason() const {
  return static_cast<DWORD>(toolclient::ToolProgram::Instance().EndReason());
}

bool DravikProgram::ErrorSeen() const {
  return toolclient::ToolProgram::Instance().ErrorSeen();
}

}  // namespace dravik::program
