// The pipe thread of a test program: connect, then answer each record of the service until a
// final answer (stopped or ended) or the loss of the service.
#include "toolclient/CRunwardenClient.h"

#include <cstdio>
#include <system_error>

#include "framework_trace.h"
#include "pipe_session.h"
#include "platform/pipe.h"
#include "platform/sync.h"
#include "toolclient/ToolProgram.h"

namespace {

using toolclient::ToolProgram;

HANDLE NewManualResetEvent() {
  return CreateEventA(nullptr, TRUE, FALSE, nullptr);
}

bool IsSet(const CCHandle& event) {
  return event && WaitForSingleObject(event.Get(), 0) == WAIT_OBJECT_0;
}

bool ConsoleLines() {
  return ToolProgram::Instance().Profile().pipe_console_lines;
}

void ConsoleLine(const char* text) {
  if (!ConsoleLines())
    return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

CRunwardenClient::CRunwardenClient()
    : m_hEndedEvent(NewManualResetEvent()),
      m_hPauseEvent(NewManualResetEvent()),
      m_hStopEvent(NewManualResetEvent()),
      m_hResumeEvent(NewManualResetEvent()) {
  // The program object must outlive a client made as a global of the program.
  ToolProgram::Instance();
}

CRunwardenClient::~CRunwardenClient() {
  // Every wait of the thread is cut into short slices that look at this flag.
  shutdown_.store(true);
  if (thread_.joinable())
    thread_.join();
}

BOOL CRunwardenClient::StartThread(DWORD client_id) {
  std::lock_guard<std::mutex> lock(start_mutex_);
  if (thread_.joinable() || !m_hEndedEvent || !m_hPauseEvent || !m_hStopEvent || !m_hResumeEvent)
    return FALSE;
  m_dwClientId.store(client_id);
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return FALSE;
  }
  return TRUE;
}

BOOL CRunwardenClient::IsStopped() const {
  return IsSet(m_hStopEvent) ? TRUE : FALSE;
}

BOOL CRunwardenClient::IsPaused() const {
  return IsSet(m_hPauseEvent) ? TRUE : FALSE;
}

BOOL CRunwardenClient::HasEnded() const {
  return IsSet(m_hEndedEvent) ? TRUE : FALSE;
}

int CRunwardenClient::WaitWhilePaused() {
  // After STOP the work is to end, also once the thread has answered and gone.
  if (IsStopped())
    return 0;
  if (!m_bConnected.load() || !IsPaused())
    return 1;
  ConsoleLine("got pause command - waiting for resume ...\n");
  HANDLE handles[4] = {m_hStopEvent.Get(), m_hResumeEvent.Get(), m_hEndedEvent.Get(), nullptr};
  DWORD count = 3;
  if (HANDLE quit = ToolProgram::Instance().QuitEvent())
    handles[count++] = quit;
  DWORD result = WaitForMultipleObjects(count, handles, FALSE, INFINITE);
  if (result == WAIT_OBJECT_0 + 1 || result == WAIT_OBJECT_0 + 2) {
    // The thread also releases the pause when the service goes away; the program then goes on
    // without it.
    ConsoleLine("resumed from pause state\n");
    return 1;
  }
  return 0;
}

int CRunwardenClient::WaitForEnd() {
  m_bEnded.store(TRUE);
  if (m_bConnected.load())
    WaitForSingleObject(m_hEndedEvent.Get(), end_wait_ms_.load());
  return 1;
}

const char* CRunwardenClient::CommandName(DWORD command) {
  switch (command) {
    case PROGIDREQUEST:
      return "PROGIDREQUEST";
    case PAUSE:
      return "PAUSE";
    case RESUME:
      return "RESUME";
    case STOP:
      return "STOP";
    case PING:
      return "PING";
    default:
      return "unknown";
  }
}

const char* CRunwardenClient::StateName(DWORD state) {
  switch (state) {
    case CLIENT_NOT_STARTED:
      return "not started";
    case CLIENT_RUNNING:
      return "running";
    case CLIENT_PAUSED:
      return "paused";
    case CLIENT_RESUMED:
      return "resumed";
    case CLIENT_STOPPED:
      return "stopped";
    case CLIENT_ENDED:
      return "ended";
    default:
      return "unknown";
  }
}

DWORD CRunwardenClient::Run() {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::pipe::ClientPipe> pipe = toolclient::detail::ConnectToPipe(
      RUNWARDEN_PIPE_NAME, kBusyWaitMs, [this] { return ShuttingDown(); }, error);
  if (!pipe) {
    m_bConnected.store(FALSE);
    return 255;
  }
  m_bConnected.store(TRUE);
  if (pipe->SetReadMode(platform::pipe::ReadMode::Message) != ERROR_SUCCESS) {
    ConsoleLine("SetNamedPipeHandleState failed\n");
    pipe.reset();
    Disconnected();
    return 255;
  }

  static constexpr const char* kFn = "CRunwardenClient::Run";
  for (;;) {
    CommData answer{};
    error = toolclient::detail::ReadOneMessage(*pipe, &answer, sizeof answer,
                                               [this] { return ShuttingDown(); });
    if (error != ERROR_SUCCESS)
      break;
    if (ConsoleLines()) {
      std::printf("received server command: 0x%08lX\n", static_cast<unsigned long>(answer.Command));
      std::fflush(stdout);
    }
    toolclient::detail::Trace(6, kFn, "Internal", "received server command:", "0x%08lX - %s",
                              static_cast<unsigned long>(answer.Command),
                              CommandName(answer.Command));
    switch (answer.Command) {
      case PROGIDREQUEST:
        answer.UniqueID = m_dwClientId.load();
        m_eState.store(CLIENT_RUNNING);
        break;
      case PAUSE:
        SetEvent(m_hPauseEvent.Get());
        ResetEvent(m_hResumeEvent.Get());
        m_eState.store(CLIENT_PAUSED);
        break;
      case RESUME:
        m_eState.store(CLIENT_RUNNING);
        ResetEvent(m_hPauseEvent.Get());
        SetEvent(m_hResumeEvent.Get());
        break;
      case STOP:
        SetEvent(m_hStopEvent.Get());
        m_eState.store(CLIENT_STOPPED);
        break;
      default:
        break;
    }
    answer.eState = m_bEnded.load() ? static_cast<DWORD>(CLIENT_ENDED) : m_eState.load();
    error = toolclient::detail::WriteOneMessage(*pipe, &answer, sizeof answer);
    if (error != ERROR_SUCCESS)
      break;
    toolclient::detail::Trace(6, kFn, "Internal", "Client answer is", "0x%08lX - %s",
                              static_cast<unsigned long>(answer.eState), StateName(answer.eState));
    if (answer.eState == CLIENT_STOPPED || answer.eState == CLIENT_ENDED) {
      // The answer stays readable for the service after our end is closed.
      pipe.reset();
      m_bConnected.store(FALSE);
      SetEvent(m_hEndedEvent.Get());
      return 0;
    }
  }
  pipe.reset();
  Disconnected();
  return 255;
}

void CRunwardenClient::Disconnected() {
  m_bConnected.store(FALSE);
  // Nobody is left to resume a paused program: let its workers go on.
  ResetEvent(m_hPauseEvent.Get());
  SetEvent(m_hResumeEvent.Get());
  SetEvent(m_hEndedEvent.Get());
}
