// The test program's end of the test handler pipe "\\.\pipe\KWORunwarden": a thread of its own
// answers every record of the service with the program's state and turns PAUSE, RESUME and
// STOP into events that the program's workers poll.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "cclib/CCHandle.h"
#include "platform/types.h"

// The pipe record: five little-endian 32-bit words, one pipe message each way.
struct CommData {
  DWORD hndPipe;   // the server's handle value; returned unchanged
  DWORD reserved;  // returned unchanged
  DWORD UniqueID;  // the client id; filled in by the answer to PROGIDREQUEST
  DWORD Command;   // PipeCommand; returned unchanged
  DWORD eState;    // ClientState of the answer
};
static_assert(sizeof(CommData) == 20);

enum PipeCommand : DWORD {
  PROGIDREQUEST = 0,
  PAUSE = 1,
  RESUME = 2,
  STOP = 3,
  PING = 4,
};

enum ClientState : DWORD {
  CLIENT_NOT_STARTED = 0,
  CLIENT_RUNNING = 1,
  CLIENT_PAUSED = 2,
  CLIENT_RESUMED = 3,  // defined, never answered
  CLIENT_STOPPED = 4,  // final
  CLIENT_ENDED = 5,    // final
};

inline constexpr const char* RUNWARDEN_PIPE_NAME = "\\\\.\\pipe\\KWORunwarden";

class CRunwardenClient {
 public:
  // How long the pipe thread waits for a free pipe instance before each new attempt.
  static constexpr DWORD kBusyWaitMs = 20000;
  // How long WaitForEnd waits for the service to take the final answer; the service polls
  // every 5 seconds.
  static constexpr DWORD kDefaultEndWaitMs = 60000;

  CRunwardenClient();
  // Ends the pipe thread (within a short, bounded time) and closes the events.
  ~CRunwardenClient();
  CRunwardenClient(const CRunwardenClient&) = delete;
  CRunwardenClient& operator=(const CRunwardenClient&) = delete;

  // Stores the id to answer and starts the pipe thread; false when it cannot be started (also
  // on a second call: the client is started once).
  BOOL StartThread(DWORD client_id);

  // True once STOP has been received.
  BOOL IsStopped() const;
  // True while PAUSE holds (no RESUME yet, and the service is still there).
  BOOL IsPaused() const;
  // 1 at once when not connected or not paused. Otherwise waits until RESUME (1), STOP (0),
  // the program's quit event (0) or the loss of the service (1: the program goes on alone).
  int WaitWhilePaused();
  // Marks the run ended, so that the next answer says 5; when connected, waits until that
  // answer has been written, at most the end wait (see SetEndWaitLimit). Returns 1.
  int WaitForEnd();

  // The limit of WaitForEnd's wait, in milliseconds.
  void SetEndWaitLimit(DWORD milliseconds) { end_wait_ms_.store(milliseconds); }

  BOOL IsConnected() const { return m_bConnected.load(); }
  DWORD GetState() const { return m_eState.load(); }
  DWORD GetClientId() const { return m_dwClientId.load(); }
  // Set when the pipe thread has ended after it had connected.
  BOOL HasEnded() const;

  // The trace names of the codes ("unknown" for any other value).
  static const char* CommandName(DWORD command);
  static const char* StateName(DWORD state);

 private:
  DWORD Run();
  void Disconnected();
  bool ShuttingDown() const { return shutdown_.load(); }

  std::atomic<DWORD> m_dwClientId{0};
  std::atomic<BOOL> m_bEnded{FALSE};
  CCHandle m_hEndedEvent;
  CCHandle m_hPauseEvent;
  CCHandle m_hStopEvent;
  CCHandle m_hResumeEvent;
  std::atomic<DWORD> m_eState{CLIENT_NOT_STARTED};
  std::atomic<BOOL> m_bConnected{FALSE};

  std::atomic<DWORD> end_wait_ms_{kDefaultEndWaitMs};
  std::atomic<bool> shutdown_{false};
  std::mutex start_mutex_;
  std::thread thread_;
};
