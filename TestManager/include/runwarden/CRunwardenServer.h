// The server end of the test handler pipe: one pipe instance per started program, the first
// exchange with it, the periodic poll that carries pause, resume and stop, and the removal of a
// program that has answered stopped or ended, or has gone without an answer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "platform/sync.h"
#include "platform/types.h"
#include "runwarden/CommData.h"

namespace runwarden {
// The time a program that said it ended gets to end, on a machine of `physical_bytes`: the memory
// test's own bounds on its end (its workers, its status client) and the freeing of every page
// at a rate far below this platform's.
DWORD EndGraceForMemory(std::uint64_t physical_bytes);
// That time for this machine.
DWORD DefaultEndGraceMs();
}  // namespace runwarden

class CRunwardenServer {
 public:
  struct Options {
    // Where the programs are; empty: the Tests folder beside the service's folder.
    std::filesystem::path tests_folder;
    // The service's only thread waits for these, so each is bounded; each wait also ends when
    // the program ends.
    DWORD connect_timeout_ms = 30000;
    // How long an exchange waits for the program's answer to the record it wrote. An answer that
    // comes later is taken by a later poll (the program answers its records in turn), and no
    // record is written to a program while one waits for its answer: a program that stops
    // answering holds the thread this long once, not at every poll. A sound program answers at
    // once from its pipe thread.
    DWORD exchange_timeout_ms = 500;
    // Bound of the waits for the list's named mutex, which only another service could hold.
    DWORD mutex_timeout_ms = 10000;
    // A program that was sent STOP and gives no final answer has this long to end.
    DWORD stop_grace_ms = 10000;
    // A program that has left the list (it said stopped or ended, or its pipe broke) but runs
    // on has this long to write its last records and free its memory: enough for a memory
    // test of all of this machine's memory.
    DWORD end_grace_ms = runwarden::DefaultEndGraceMs();
    // Past its grace a program is sent SIGTERM, and SIGKILL when it is still there
    // `terminate_grace_ms` later. While the service stops, the shorter
    // `shutdown_stop_grace_ms` holds for both graces.
    DWORD shutdown_stop_grace_ms = 5000;
    DWORD terminate_grace_ms = 3000;
    // After a program's final answer the poll waits this long for its end before it goes on.
    DWORD end_wait_ms = 250;
    // A program that has left a record unanswered for this long, over as many polls as that
    // takes, has stopped answering for good (it hangs, or was stopped): it is ended and leaves
    // as ended by the service. A sound program
    // answers every poll at once from its pipe thread; the longest a sound one was seen to
    // keep its answers waiting is the memory test while the kernel locks its buffers on a busy
    // machine, a few seconds, far below this. The service takes it from its setting
    // `SilenceBoundMs` when one is set (ServiceSettings.h).
    DWORD silence_bound_ms = 60000;
  };

  // How a program left. It is reported once its process has ended.
  enum class Departure {
    kAnswered,       // it said stopped or ended, and then ended
    kGone,           // it went without a word: it crashed or was killed
    kEndedByServer,  // it did not end in time: the service ended it
  };
  struct DepartureInfo {
    DWORD client_id = 0;
    Departure how = Departure::kAnswered;
    // It had been sent STOP.
    bool stop_sent = false;
  };
  using StoppedHandler = std::function<void(const DepartureInfo& departure)>;

  // Why a start failed, for the record of the run.
  struct StartFailure {
    // The program's process ran (it ended or was ended before it connected).
    bool ran = false;
    std::string cause;
  };

  CRunwardenServer();
  explicit CRunwardenServer(Options options);
  // Closes the pipe instances still in the list; their programs see the pipe break.
  ~CRunwardenServer();
  CRunwardenServer(const CRunwardenServer&) = delete;
  CRunwardenServer& operator=(const CRunwardenServer&) = delete;

  void SetStoppedHandler(StoppedHandler handler);
  // What the service does while AddClient waits for a program's connect: its other work (calls,
  // polls, timers) for up to `ms`; false when the service is stopping, which ends the wait. A
  // start that comes meanwhile waits for its own program beside the first. Without it the wait
  // holds the thread.
  using WaitWork = std::function<bool(DWORD ms)>;
  void SetWaitWork(WaitWork work);

  // Creates a pipe instance, starts the program `test_name` of the Tests folder with the
  // command line "<cmd_line> -id=0x<id>", waits for it to connect (a connection from any other
  // process is refused), makes the first exchange and adds it to the list. S_OK; E_HANDLE when
  // no pipe instance can be made; E_INVALIDARG for no Tests folder, a command line or path too
  // long, a name that leads out of the folder, or a program that cannot be started; E_FAIL
  // when the program does not connect in time (it is then ended: nothing could stop it) or ends
  // first.
  // The program's argv starts with its own path. `failure`, when given, tells why a start failed.
  HRESULT AddClient(const wchar_t* test_name, const wchar_t* cmd_line, DWORD client_id,
                    StartFailure* failure = nullptr);

  // Queue a command for the next poll (a command not sent yet is replaced); false when no
  // client has the id. A program still being started gets it once it has connected.
  BOOL SetStopCmd(DWORD client_id);
  BOOL SetPauseCmd(DWORD client_id);
  BOOL SetResumeCmd(DWORD client_id);
  BOOL SetCmd(DWORD client_id, DWORD command);

  // Sends the command queued for one client now, as the poll would, instead of at the next
  // poll; false when nothing was queued for it or its exchange failed.
  BOOL SendQueued(DWORD client_id);
  // One poll of every client; true when every exchange succeeded. A program that was asked to
  // stop and has not ended within its grace is ended.
  BOOL HandleClients();
  // The programs that have left the list: those that ended are reported, overdue ones ended.
  void WatchLeaving();

  // The end of the service: every program is sent STOP and polled until it has ended; what has
  // not ended within the shutdown grace is sent SIGTERM, then SIGKILL. Returns when no program
  // is left, or at `bound_ms`.
  void StopAllClients(DWORD bound_ms);
  // Programs that have left the list but not yet ended.
  int GetLeavingCount() const { return static_cast<int>(m_Leaving.size()); }
  // The Tests folder the programs are started from; nothing when it cannot be found.
  std::optional<std::filesystem::path> TestsFolder() const;

  int GetClientCount();
  bool IsClient(DWORD client_id);
  // A program that AddClient is starting and waits for (its id is taken).
  bool IsStarting(DWORD client_id) const { return m_Starting.count(client_id) != 0; }
  std::vector<DWORD> GetStartingIds() const;
  std::vector<DWORD> GetClientIds();
  // The stored record of a client (the command queued, the state of the last stored answer).
  std::optional<CommData> GetClientRecord(DWORD client_id);

  static void DebugCommData(const CommData& record);

  // Whether a test name stays inside the Tests folder: not empty, not absolute, no drive, no
  // ".." component, no NUL.
  static bool IsValidTestName(std::wstring_view name);

 private:
  struct Client;
  // kPending: the record is in the pipe and its answer has not come yet.
  enum class Exchange { kAnswered, kPending, kFailed, kGone };

  // A process that was asked to stop, or has left the list, and must still end: when it was
  // asked, and when it was sent SIGTERM.
  struct Ending {
    platform::Process process;
    ULONGLONG asked_at = 0;
    ULONGLONG terminated_at = 0;
    bool terminated = false;
    bool forced = false;
  };
  // Sends SIGTERM, then SIGKILL, to a process past its grace; true when it has ended.
  bool EndOverdue(Ending& ending, DWORD grace_ms);
  // Ends a started program that never became a client, bounded by the terminate grace.
  void EndUnconnected(platform::Process& process);
  void WatchLeaving(DWORD end_grace_ms);
  BOOL Poll(DWORD stop_grace_ms, DWORD end_grace_ms);
  // One exchange of the poll with one entry; how the list changed.
  enum class Polled { kKept, kMoved, kRemoved };
  Polled PollEntry(std::list<Client>::iterator it, DWORD stop_grace_ms, BOOL* result);
  void Report(const DepartureInfo& departure);

  // One exchange: the record written, its answer read into it when it comes within the
  // exchange bound; otherwise it is taken by a later poll.
  Exchange GetClientResponse(Client& client, CommData& record);
  // Writes one record (kPending: it is in the pipe); the program's answer to it joins the
  // unanswered ones.
  Exchange WriteRecord(Client& client, const CommData& record);
  // The program's answer to its oldest unanswered record, waited for at most `wait_ms`; the
  // command it answers is put in the answer's `Command`.
  Exchange ReadAnswer(Client& client, CommData& answer, DWORD wait_ms);
  enum class Connection { kConnected, kEnded, kTimedOut, kStopping };
  Connection WaitForConnection(Client& client);
  // The connections that have come to the instances of the programs being started: each goes to
  // the start of the program that made it (a program connects to any free instance); one from
  // any other process is refused.
  void SortConnections();
  void RemoveClient(std::list<Client>::iterator client, bool answered);
  std::list<Client>::iterator Find(DWORD client_id);

  class ListLock;

  Options options_;
  std::list<Client> m_ClientList;
  struct Leaving {
    DepartureInfo departure;
    Ending ending;
  };
  std::list<Leaving> m_Leaving;
  std::shared_ptr<platform::sync::Mutex> m_hMutex;
  StoppedHandler stopped_;
  WaitWork wait_work_;
  // The programs AddClient starts and waits for, by id; each lives in its AddClient call.
  struct Starting {
    Client* client = nullptr;
    DWORD command = PING;  // queued while it starts
    bool connected = false;
  };
  std::map<DWORD, Starting> m_Starting;
};

// The Tests folder: the full path of the running program without its last two components
// (the file and its folder), followed by "\Tests" (on this platform "/Tests").
BOOL GetTestsFolder(wchar_t* buffer, DWORD size);
std::optional<std::filesystem::path> TestsFolderOf(const std::filesystem::path& program);
