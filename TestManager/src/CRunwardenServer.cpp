// The pipe server of the test handler service.
#include "runwarden/CRunwardenServer.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cwchar>
#include <deque>
#include <string>
#include <thread>

#include "cclib/CCHandle.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/message.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/text.h"
#include "trace/CCVeskTrace.h"
#include "trace_scope.h"

using runwarden::detail::Narrow;
using runwarden::detail::TraceScope;

namespace {

constexpr const char* kAddClient = "CRunwardenServer::AddClient";
constexpr const char* kHandleClients = "CRunwardenServer::HandleClients";
constexpr const char* kGetClientResponse = "CRunwardenServer::GetClientResponse";

// The command line buffer and the path limit of the programs.
constexpr size_t kMaxCommandLine = MAX_PATH;
constexpr size_t kMaxPath = MAX_PATH;

// Waits are cut into slices so that the end of the program is noticed between them.
constexpr DWORD kWaitSliceMs = 100;
// While the service's other work goes on, a program's connection is looked for this often.
constexpr DWORD kConnectPollMs = 20;
// The largest message read back; anything but 20 bytes is no answer.
constexpr DWORD kReadBufferSize = 512;
constexpr DWORD kRemovalFlushMs = 1000;

DWORD Remaining(ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
}

// The system's text of an error, without its line end.
std::string SystemText(DWORD code) {
  std::optional<std::string_view> message = platform::SystemMessage(code);
  std::string text = message ? std::string(*message) : "Error " + std::to_string(code) + ".";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// The pipe end is gone for good: the program closed its end or the instance is shut.
bool PeerGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

// One program of the list: the record the poll sends and stores, the id it was given, the server
// end of its pipe (owned, and registered as a handle so that the record can carry its value) and
// the process, which bounds every wait on it.
struct CRunwardenServer::Client {
  CommData data{};
  DWORD client_id = 0;
  std::shared_ptr<platform::pipe::ServerPipe> pipe;
  CCHandle handle;
  platform::Process process;
  // Set once STOP has been sent: from then on the program's end is watched.
  bool stop_sent = false;
  // The commands of the records written and not answered yet, oldest first: the program answers
  // each in turn, and an answer that comes late belongs to the oldest.
  std::deque<DWORD> unanswered;
  // Since when the oldest of them waits for its answer (or, after an answer, since that answer).
  ULONGLONG waiting_since = 0;
  Ending ending;
};

// The list's named mutex for one scope. A wait that runs out goes on without it: every access
// to the list comes from the service's one thread, so the mutex only keeps out another service.
class CRunwardenServer::ListLock {
 public:
  ListLock(platform::sync::Mutex* mutex, DWORD timeout_ms) : mutex_(mutex) {
    if (mutex_ == nullptr)
      return;
    DWORD waited = mutex_->Wait(timeout_ms);
    held_ = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    if (!held_) {
      gg_trace.Trace(2, "CRunwardenServer::ListLock", "Internal",
                     "KWORunwardenMutex not taken: ", "0x%08X", waited);
    }
  }
  ~ListLock() {
    if (held_)
      mutex_->Release();
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  platform::sync::Mutex* mutex_;
  bool held_ = false;
};

namespace runwarden {

DWORD EndGraceForMemory(std::uint64_t physical_bytes) {
  // The memory test gives its workers 120 s and its status client 10 s to end before it writes
  // its last records; then it frees its pages, which this platform does at several GB/s. A
  // second per GiB leaves ten times that and more on a loaded machine.
  constexpr std::uint64_t kOwnBoundsMs = 150000;
  constexpr std::uint64_t kPerGibMs = 1000;
  constexpr std::uint64_t kLongest = 0x7FFFFFFF;
  // A part of a GiB counts whole.
  const std::uint64_t gib =
      (physical_bytes >> 30) + ((physical_bytes & ((std::uint64_t{1} << 30) - 1)) != 0 ? 1 : 0);
  return static_cast<DWORD>(std::min(kLongest, kOwnBoundsMs + gib * kPerGibMs));
}

DWORD DefaultEndGraceMs() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t bytes = pages > 0 && page_size > 0
                                  ? static_cast<std::uint64_t>(pages) *
                                        static_cast<std::uint64_t>(page_size)
                                  : 0;
  return EndGraceForMemory(bytes);
}

}  // namespace runwarden

CRunwardenServer::CRunwardenServer() : CRunwardenServer(Options{}) {}

CRunwardenServer::CRunwardenServer(Options options) : options_(std::move(options)) {
  platform::sync::Opened<platform::sync::Mutex> opened =
      platform::sync::Mutex::Create("KWORunwardenMutex", false);
  m_hMutex = opened.object;
  if (!m_hMutex) {
    gg_trace.Trace(1, "CRunwardenServer::CRunwardenServer", "Internal",
                   "CreateMutex(KWORunwardenMutex) failed: ", "%u", opened.error);
  }
}

CRunwardenServer::~CRunwardenServer() = default;

void CRunwardenServer::SetStoppedHandler(StoppedHandler handler) {
  stopped_ = std::move(handler);
}

bool CRunwardenServer::IsValidTestName(std::wstring_view name) {
  if (name.empty() || name.find(L'\0') != std::wstring_view::npos)
    return false;
  if (name.front() == L'/' || name.front() == L'\\')
    return false;
  if (name.size() >= 2 && name[1] == L':')
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of(L"/\\", start);
    if (end == std::wstring_view::npos)
      end = name.size();
    if (name.substr(start, end - start) == L"..")
      return false;
    start = end + 1;
  }
  return true;
}

std::optional<std::filesystem::path> CRunwardenServer::TestsFolder() const {
  if (!options_.tests_folder.empty())
    return options_.tests_folder;
  wchar_t buffer[kMaxPath];
  if (GetTestsFolder(buffer, kMaxPath))
    return std::filesystem::path(platform::WideToUtf8(buffer));
  return std::nullopt;
}

HRESULT CRunwardenServer::AddClient(const wchar_t* test_name, const wchar_t* cmd_line,
                                    DWORD client_id, StartFailure* failure) {
  TraceScope scope(4, kAddClient);
  HRESULT hr = E_FAIL;
  StartFailure why;
  DWORD queued = PING;
  const std::wstring name = test_name == nullptr ? std::wstring() : std::wstring(test_name);

  // The program's account is the service's: only it may open the pipe.
  platform::pipe::ServerOptions pipe_options;
  pipe_options.direction = PIPE_ACCESS_DUPLEX;
  pipe_options.message_type = true;
  pipe_options.read_mode = platform::pipe::ReadMode::Message;
  pipe_options.max_instances = PIPE_UNLIMITED_INSTANCES;
  pipe_options.default_timeout_ms = 20;
  pipe_options.access = platform::pipe::FileAccess::Owner;
  pipe_options.same_user_only = true;
  DWORD error = ERROR_SUCCESS;
  Client client;
  client.client_id = client_id;
  client.pipe = platform::pipe::ServerPipe::Create(
      *platform::pipe::ParsePipePath(runwarden::kPipeName), pipe_options, error);
  if (!client.pipe) {
    gg_trace.Trace(1, kAddClient, "Internal", "CreateNamedPipe failed: ", "%u", error);
    if (failure != nullptr)
      failure->cause = "The test handler's pipe could not be made (error " +
                       std::to_string(error) + ").";
    scope.Hresult(E_HANDLE);
    return E_HANDLE;
  }
  client.handle.Reset(platform::InsertHandle(client.pipe));

  std::optional<std::filesystem::path> folder = TestsFolder();
  wchar_t full_cmd_line[kMaxCommandLine];
  int formatted = std::swprintf(full_cmd_line, kMaxCommandLine, L"%ls -id=0x%4.4x",
                                cmd_line == nullptr ? L"" : cmd_line, client_id);
  const std::wstring folder_text = folder ? platform::Utf8ToWide(folder->string()) : L"";
  if (!folder) {
    gg_trace.Trace(1, kAddClient, "Internal", "GetTestsFolder failed", "");
    why.cause = "The Tests folder was not found.";
    hr = E_INVALIDARG;
  } else if (formatted < 0) {
    gg_trace.Trace(1, kAddClient, "Internal", "command line too long", "");
    why.cause = "Its command line is too long.";
    hr = E_INVALIDARG;
  } else if (!IsValidTestName(name) || folder_text.size() + name.size() >= kMaxPath) {
    gg_trace.Trace(1, kAddClient, "Internal", "test name refused: ", "%s",
                   Narrow(name.c_str()).c_str());
    why.cause = "Its name does not name a program of the Tests folder.";
    hr = E_INVALIDARG;
  } else {
    std::wstring relative = name;
    for (wchar_t& c : relative) {
      if (c == L'\\')
        c = L'/';
    }
    std::wstring full_path = folder_text + L"/" + relative;
    gg_trace.Trace(4, kAddClient, "Internal", "", "CreateProcess: FullExecPath=%s, FullCmdLine=%s",
                   Narrow(full_path.c_str()).c_str(), Narrow(full_cmd_line).c_str());
    // The program sees its own path first, as a program started by hand does, and then the
    // test's command line with the id.
    std::wstring process_line =
        platform::Utf8ToWide(platform::QuoteArgument(platform::WideToUtf8(full_path))) + L" " +
        full_cmd_line;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(full_path.c_str(), process_line.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
      const DWORD start_error = GetLastError();
      gg_trace.Trace(1, kAddClient, "Internal", "CreateProcess failed: ", "%u", start_error);
      why.cause = Narrow(relative.c_str()) + ": " + SystemText(start_error);
      hr = E_INVALIDARG;
    } else {
      // Only the process descriptor is kept, to bound the waits on the program; the handles
      // go at once.
      std::optional<platform::Process> process = platform::ProcessOfHandle(info.hProcess);
      CloseHandle(info.hThread);
      CloseHandle(info.hProcess);
      why.ran = true;
      if (!process) {
        why.cause = "Its process could not be watched.";
      } else {
        client.process = *process;
        gg_trace.Trace(4, kAddClient, "Internal", "ConnectNamedPipe(hPipe, NULL)", "");
        m_Starting[client_id] = Starting{&client};
        const Connection connection = WaitForConnection(client);
        queued = m_Starting[client_id].command;
        m_Starting.erase(client_id);
        const bool connected = connection == Connection::kConnected;
        gg_trace.Trace(4, kAddClient, "Internal", "fConnected: ", "%d", connected ? 1 : 0);
        if (!connected && !client.process.HasEnded()) {
          // Nothing could stop, pause or watch it: a program the service started does not run
          // on unmanaged.
          EndUnconnected(client.process);
          why.ran = false;
          why.cause = connection == Connection::kStopping
                          ? std::string("The test handler service stopped before it connected.")
                          : "It did not connect to the test handler within " +
                                std::to_string(options_.connect_timeout_ms / 1000) + " s.";
        } else if (!connected) {
          why.cause = "It ended before it connected to the test handler.";
        }
        if (connected) {
          CommData record{};
          record.hndPipe =
              static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(client.handle.Get()));
          record.Command = PROGIDREQUEST;
          // A failed first exchange still adds the program: the poll finds out what became of it,
          // and takes an answer that comes late.
          if (GetClientResponse(client, record) == Exchange::kAnswered &&
              record.UniqueID != client_id) {
            gg_trace.Trace(2, kAddClient, "Internal",
                           "program answered another id: ", "0x%08X instead of 0x%08X",
                           record.UniqueID, client_id);
          }
          // The program is known by the id it was given, whatever it answered.
          record.UniqueID = client_id;
          // A command given while it started goes first.
          record.Command = queued;
          client.data = record;
          ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
          m_ClientList.push_back(std::move(client));
          hr = S_OK;
        }
      }
    }
  }
  if (FAILED(hr) && failure != nullptr)
    *failure = why;
  // A stop given while it started reaches it now, as a stop of a running program does.
  if (SUCCEEDED(hr) && queued != PING)
    SendQueued(client_id);
  scope.Hresult(hr);
  return hr;
}

void CRunwardenServer::EndUnconnected(platform::Process& process) {
  gg_trace.Trace(2, "CRunwardenServer::EndUnconnected", "Internal",
                 "program did not connect: SIGTERM ", "pid %d", static_cast<int>(process.pid()));
  ::syscall(SYS_pidfd_send_signal, process.descriptor(), SIGTERM, nullptr, 0);
  if (!process.Wait(options_.terminate_grace_ms)) {
    process.Terminate(static_cast<DWORD>(128 + SIGKILL));
    process.Wait(options_.terminate_grace_ms);
  }
}

void CRunwardenServer::SetWaitWork(WaitWork work) {
  wait_work_ = std::move(work);
}

std::vector<DWORD> CRunwardenServer::GetStartingIds() const {
  std::vector<DWORD> ids;
  for (const auto& [id, starting] : m_Starting)
    ids.push_back(id);
  return ids;
}

void CRunwardenServer::SortConnections() {
  constexpr const char* kName = "CRunwardenServer::WaitForConnection";
  for (auto& [id, starting] : m_Starting) {
    Client& client = *starting.client;
    if (starting.connected)
      continue;
    const DWORD rc = client.pipe->Connect(0);
    if (rc == ERROR_NO_DATA) {
      client.pipe->Disconnect();  // connected and gone again
      continue;
    }
    if (rc != ERROR_SUCCESS && rc != ERROR_PIPE_CONNECTED)
      continue;
    std::optional<platform::pipe::PeerCredentials> peer = client.pipe->Peer();
    const pid_t pid = peer ? static_cast<pid_t>(peer->pid) : 0;
    auto owner = std::find_if(m_Starting.begin(), m_Starting.end(), [pid](const auto& other) {
      return !other.second.connected && other.second.client->process.pid() == pid;
    });
    if (owner == m_Starting.end() || pid == 0) {
      gg_trace.Trace(2, kName, "Internal", "connection refused from process ", "%d (started %d)",
                     static_cast<int>(pid), static_cast<int>(client.process.pid()));
      client.pipe->Disconnect();
      continue;
    }
    // The instances are alike: the one the program took becomes its own, and its own, still
    // free, waits for the program this one was made for.
    Client& taker = *owner->second.client;
    if (&taker != &client) {
      std::swap(taker.pipe, client.pipe);
      std::swap(taker.handle, client.handle);
    }
    owner->second.connected = true;
  }
}

CRunwardenServer::Connection CRunwardenServer::WaitForConnection(Client& client) {
  constexpr const char* kName = "CRunwardenServer::WaitForConnection";
  const ULONGLONG deadline = GetTickCount64() + options_.connect_timeout_ms;
  for (;;) {
    if (wait_work_) {
      SortConnections();
      if (m_Starting[client.client_id].connected)
        return Connection::kConnected;
    } else {
      DWORD slice = std::min(Remaining(deadline), kWaitSliceMs);
      DWORD rc = client.pipe->Connect(slice);
      if (rc == ERROR_SUCCESS || rc == ERROR_PIPE_CONNECTED) {
        std::optional<platform::pipe::PeerCredentials> peer = client.pipe->Peer();
        if (peer && static_cast<pid_t>(peer->pid) == client.process.pid())
          return Connection::kConnected;
        gg_trace.Trace(2, kName, "Internal", "connection refused from process ", "%u (started %d)",
                       peer ? peer->pid : 0u, static_cast<int>(client.process.pid()));
        client.pipe->Disconnect();
      } else if (rc == ERROR_NO_DATA) {
        client.pipe->Disconnect();  // connected and gone again
      } else if (rc != ERROR_SEM_TIMEOUT) {
        return Connection::kTimedOut;
      }
    }
    if (client.process.HasEnded()) {
      gg_trace.Trace(2, kName, "Internal", "program ended without connecting", "");
      return Connection::kEnded;
    }
    if (Remaining(deadline) == 0)
      return Connection::kTimedOut;
    // The service's other clients and programs are served while this one is awaited.
    if (wait_work_ && !wait_work_(std::min(Remaining(deadline), kConnectPollMs)))
      return Connection::kStopping;
  }
}

CRunwardenServer::Exchange CRunwardenServer::GetClientResponse(Client& client, CommData& record) {
  TraceScope scope(3, kGetClientResponse);
  Exchange written = WriteRecord(client, record);
  if (written != Exchange::kPending)
    return written;
  return ReadAnswer(client, record, options_.exchange_timeout_ms);
}

CRunwardenServer::Exchange CRunwardenServer::WriteRecord(Client& client, const CommData& record) {
  DebugCommData(record);
  std::array<BYTE, runwarden::kCommDataSize> out = runwarden::EncodeCommData(record);
  DWORD done = 0;
  // Twenty bytes go into the socket's buffer at once, also to a program that reads nothing.
  const DWORD rc = client.pipe->WriteFor(out.data(), static_cast<DWORD>(out.size()), done,
                                         options_.exchange_timeout_ms);
  if (rc != ERROR_SUCCESS) {
    gg_trace.Trace(3, kGetClientResponse, "Internal", "pipe error: ", "%u", rc);
    return PeerGone(rc) || client.process.HasEnded() ? Exchange::kGone : Exchange::kFailed;
  }
  if (client.unanswered.empty())
    client.waiting_since = GetTickCount64();
  client.unanswered.push_back(record.Command);
  return Exchange::kPending;
}

CRunwardenServer::Exchange CRunwardenServer::ReadAnswer(Client& client, CommData& answer,
                                                        DWORD wait_ms) {
  platform::pipe::ServerPipe& pipe = *client.pipe;
  auto classify = [&](DWORD error) {
    gg_trace.Trace(3, kGetClientResponse, "Internal", "pipe error: ", "%u", error);
    return PeerGone(error) || client.process.HasEnded() ? Exchange::kGone : Exchange::kFailed;
  };
  // The answer to the oldest record: the message pipe keeps the program's answers in order.
  auto taken = [&](const BYTE* bytes) {
    answer = runwarden::DecodeCommData(bytes);
    answer.Command = client.unanswered.front();
    client.unanswered.pop_front();
    client.waiting_since = GetTickCount64();
    DebugCommData(answer);
    return Exchange::kAnswered;
  };
  auto malformed = [&] {
    // An answer all the same: its record has been answered, if wrongly.
    client.unanswered.pop_front();
    client.waiting_since = GetTickCount64();
    return Exchange::kFailed;
  };
  if (client.unanswered.empty())
    return Exchange::kPending;
  BYTE buffer[kReadBufferSize];
  DWORD done = 0;
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  for (;;) {
    DWORD slice = std::min(Remaining(deadline), kWaitSliceMs);
    DWORD rc = pipe.ReadFor(buffer, sizeof buffer, done, slice);
    if (rc == ERROR_SUCCESS) {
      if (done != runwarden::kCommDataSize) {
        gg_trace.Trace(2, kGetClientResponse, "Internal", "answer of wrong size: ", "%u", done);
        return malformed();
      }
      return taken(buffer);
    }
    if (rc == ERROR_MORE_DATA) {
      while (pipe.ReadFor(buffer, sizeof buffer, done, 0) == ERROR_MORE_DATA) {
      }
      gg_trace.Trace(2, kGetClientResponse, "Internal", "answer too long", "");
      return malformed();
    }
    if (rc != ERROR_SEM_TIMEOUT)
      return classify(rc);
    if (client.process.HasEnded()) {
      // What it wrote before it ended is still there to read.
      rc = pipe.ReadFor(buffer, sizeof buffer, done, 0);
      if (rc == ERROR_SUCCESS && done == runwarden::kCommDataSize)
        return taken(buffer);
      return Exchange::kGone;
    }
    if (Remaining(deadline) == 0) {
      if (wait_ms > 0)
        gg_trace.Trace(2, kGetClientResponse, "Internal", "no answer in time", "");
      return Exchange::kPending;
    }
  }
}

std::list<CRunwardenServer::Client>::iterator CRunwardenServer::Find(DWORD client_id) {
  for (auto it = m_ClientList.begin(); it != m_ClientList.end(); ++it) {
    if (it->client_id == client_id)
      return it;
  }
  return m_ClientList.end();
}

BOOL CRunwardenServer::SetCmd(DWORD client_id, DWORD command) {
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  auto it = Find(client_id);
  if (it == m_ClientList.end()) {
    auto starting = m_Starting.find(client_id);
    if (starting == m_Starting.end())
      return FALSE;
    starting->second.command = command;
    return TRUE;
  }
  it->data.Command = command;
  m_ClientList.splice(m_ClientList.end(), m_ClientList, it);
  return TRUE;
}

BOOL CRunwardenServer::SetStopCmd(DWORD client_id) {
  return SetCmd(client_id, STOP);
}

BOOL CRunwardenServer::SetPauseCmd(DWORD client_id) {
  return SetCmd(client_id, PAUSE);
}

BOOL CRunwardenServer::SetResumeCmd(DWORD client_id) {
  return SetCmd(client_id, RESUME);
}

void CRunwardenServer::RemoveClient(std::list<Client>::iterator client, bool answered) {
  // Only a program that gave its final answer is still there to read what was written.
  if (answered)
    client->pipe->FlushFor(kRemovalFlushMs);
  client->pipe->Disconnect();
  gg_trace.Trace(3, kHandleClients, "Internal", "remove Client from pipelist ", "ID: %d",
                 client->client_id);
  m_ClientList.erase(client);
}

bool CRunwardenServer::EndOverdue(Ending& ending, DWORD grace_ms) {
  constexpr const char* kName = "CRunwardenServer::EndOverdue";
  if (!ending.process || ending.process.HasEnded())
    return true;
  const ULONGLONG now = GetTickCount64();
  if (!ending.terminated) {
    if (now - ending.asked_at < grace_ms)
      return false;
    // Through the process descriptor: the id cannot have been given to another process.
    const int sent = static_cast<int>(
        ::syscall(SYS_pidfd_send_signal, ending.process.descriptor(), SIGTERM, nullptr, 0));
    gg_trace.Trace(2, kName, "Internal", "program did not end in time: SIGTERM ", "pid %d (%d)",
                   static_cast<int>(ending.process.pid()), sent);
    ending.terminated = true;
    ending.forced = true;
    ending.terminated_at = now;
    return false;
  }
  if (now - ending.terminated_at < options_.terminate_grace_ms)
    return false;
  gg_trace.Trace(2, kName, "Internal", "program did not end after SIGTERM: SIGKILL ", "pid %d",
                 static_cast<int>(ending.process.pid()));
  ending.process.Terminate(static_cast<DWORD>(128 + SIGKILL));
  return ending.process.Wait(kWaitSliceMs);
}

void CRunwardenServer::Report(const DepartureInfo& departure) {
  gg_trace.Trace(3, kHandleClients, "Internal", "program has ended: ", "ID: %d - how: %d - stop: %d",
                 departure.client_id, static_cast<int>(departure.how),
                 departure.stop_sent ? 1 : 0);
  if (stopped_)
    stopped_(departure);
}

void CRunwardenServer::WatchLeaving() {
  WatchLeaving(options_.end_grace_ms);
}

void CRunwardenServer::WatchLeaving(DWORD end_grace_ms) {
  for (auto it = m_Leaving.begin(); it != m_Leaving.end();) {
    if (!EndOverdue(it->ending, end_grace_ms)) {
      ++it;
      continue;
    }
    DepartureInfo departure = it->departure;
    if (it->ending.forced)
      departure.how = Departure::kEndedByServer;
    it = m_Leaving.erase(it);
    Report(departure);
  }
}

BOOL CRunwardenServer::HandleClients() {
  return Poll(options_.stop_grace_ms, options_.end_grace_ms);
}

void CRunwardenServer::StopAllClients(DWORD bound_ms) {
  TraceScope scope(4, "CRunwardenServer::StopAllClients");
  for (DWORD client_id : GetClientIds())
    SetStopCmd(client_id);
  // A program that has left the list runs on the shorter grace from now.
  const ULONGLONG now = GetTickCount64();
  for (Leaving& leaving : m_Leaving) {
    leaving.departure.stop_sent = true;
    if (!leaving.ending.terminated)
      leaving.ending.asked_at = std::min(leaving.ending.asked_at, now);
  }
  const ULONGLONG deadline = now + bound_ms;
  const DWORD grace = options_.shutdown_stop_grace_ms;
  while ((!m_ClientList.empty() || !m_Leaving.empty()) && Remaining(deadline) > 0) {
    Poll(grace, grace);
    if (!m_ClientList.empty() || !m_Leaving.empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(kWaitSliceMs));
  }
  // Past the bound nothing the service started may run on.
  for (Client& client : m_ClientList) {
    client.ending.forced = true;
    if (client.process)
      client.process.Terminate(static_cast<DWORD>(128 + SIGKILL));
  }
  for (Leaving& leaving : m_Leaving) {
    leaving.ending.forced = true;
    if (leaving.ending.process)
      leaving.ending.process.Terminate(static_cast<DWORD>(128 + SIGKILL));
  }
  // The last poll finds them gone once their ends have come, which takes moments after SIGKILL.
  for (Client& client : m_ClientList) {
    if (client.process)
      client.process.Wait(options_.terminate_grace_ms);
  }
  if (!m_ClientList.empty() || !m_Leaving.empty()) {
    gg_trace.Trace(2, "CRunwardenServer::StopAllClients", "Internal",
                   "programs ended at the bound: ", "%d",
                   static_cast<int>(m_ClientList.size() + m_Leaving.size()));
    Poll(0, 0);
  }
}

CRunwardenServer::Polled CRunwardenServer::PollEntry(std::list<Client>::iterator it,
                                                     DWORD stop_grace_ms, BOOL* result) {
  // A program that was sent STOP and has not ended within its grace is ended; the exchange
  // then finds it gone.
  if (it->stop_sent)
    EndOverdue(it->ending, stop_grace_ms);
  const DWORD queued = it->data.Command;
  Exchange exchange = Exchange::kAnswered;
  CommData answer{};
  bool final_answer = false;
  bool failed = false;
  // Takes the answers that have come, waiting up to `wait_ms` for those still owed; false when
  // the program has left (its final answer, or its end).
  auto take_answers = [&](DWORD wait_ms) {
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    while (!it->unanswered.empty()) {
      const size_t owed = it->unanswered.size();
      exchange = ReadAnswer(*it, answer, Remaining(deadline));
      if (exchange == Exchange::kFailed) {
        failed = true;
        // A wrong answer still answered its record; a pipe that fails gives no more today.
        if (it->unanswered.size() < owed)
          continue;
        break;
      }
      if (exchange != Exchange::kAnswered)
        break;
      gg_trace.Trace(3, kHandleClients, "Internal",
                     "ClientAnswer: ", "ID: %d - Cmd: %d - State: %d", answer.UniqueID,
                     answer.Command, answer.eState);
      if (answer.UniqueID != it->client_id) {
        gg_trace.Trace(2, kHandleClients, "Internal", "answer with another id: ", "0x%08X",
                       answer.UniqueID);
      }
      if (runwarden::IsFinalState(answer.eState)) {
        final_answer = true;
        break;
      }
      // The answer to a command is stored; the answer to a PING is not.
      if (answer.Command != PING)
        it->data.eState = answer.eState;
    }
    return !final_answer && exchange != Exchange::kGone;
  };

  // What came since the last poll, without waiting: a program that is slow to answer is not
  // sent a record before it has answered the last one.
  bool present = take_answers(0);
  bool written = false;
  if (present && (queued != PING || it->unanswered.empty())) {
    // One exchange, as the first one is: the record written, its answer read.
    TraceScope exchange_scope(3, kGetClientResponse);
    CommData record = it->data;
    record.Command = queued;
    gg_trace.Trace(3, kHandleClients, "Internal", "ClientData: ", "ID: %d - Cmd: %d - State: %d",
                   record.UniqueID, record.Command, record.eState);
    exchange = WriteRecord(*it, record);
    written = exchange == Exchange::kPending;
    failed = failed || exchange == Exchange::kFailed;
    if (queued == STOP && !it->stop_sent) {
      it->stop_sent = true;
      it->ending.process = it->process;
      it->ending.asked_at = GetTickCount64();
    }
    present = exchange != Exchange::kGone;
    if (written)
      present = take_answers(options_.exchange_timeout_ms);
    exchange_scope.Bool(written && !failed && it->unanswered.empty() ? TRUE : FALSE);
  }

  bool silenced = false;
  if (present && (!it->unanswered.empty() || failed)) {
    *result = FALSE;
    gg_trace.Trace(3, kHandleClients, "Internal", "GetClientResponse failed - ", "ID: %d",
                   it->client_id);
    // A program that answers nothing any more would hold its suite for ever: it is ended (it
    // may be stopped, which only SIGKILL ends) and leaves as ended by the service.
    if (!it->unanswered.empty() &&
        GetTickCount64() - it->waiting_since >= options_.silence_bound_ms) {
      gg_trace.Trace(1, kHandleClients, "Internal", "program answers no more: SIGKILL ",
                     "ID: %d - pid %d", it->client_id, static_cast<int>(it->process.pid()));
      it->process.Terminate(static_cast<DWORD>(128 + SIGKILL));
      silenced = true;
    }
  } else if (exchange == Exchange::kGone) {
    *result = FALSE;
    gg_trace.Trace(3, kHandleClients, "Internal", "GetClientResponse failed - ", "ID: %d",
                   it->client_id);
  }
  // A program that has gone without its final answer leaves as if it had ended.
  if (!present || silenced) {
    Leaving leaving;
    leaving.departure.client_id = it->client_id;
    leaving.departure.how = final_answer ? Departure::kAnswered : Departure::kGone;
    leaving.departure.stop_sent = it->stop_sent;
    // A program the poll was ending already goes on being ended; any other has its grace from
    // now to write its last records and free its memory.
    leaving.ending = it->ending;
    leaving.ending.process = it->process;
    if (!leaving.ending.terminated)
      leaving.ending.asked_at = GetTickCount64();
    if (silenced) {
      leaving.ending.terminated = true;
      leaving.ending.forced = true;
      leaving.ending.terminated_at = GetTickCount64();
    }
    RemoveClient(it, final_answer);
    // Its word, or a broken pipe, is not its end: it is reported once its process has gone,
    // which for a program that only writes its last records follows at once.
    if (leaving.ending.process && !leaving.ending.process.Wait(options_.end_wait_ms)) {
      m_Leaving.push_back(std::move(leaving));
    } else {
      if (leaving.ending.forced)
        leaving.departure.how = Departure::kEndedByServer;
      Report(leaving.departure);
    }
    return Polled::kRemoved;
  }
  if (queued != PING) {
    // The command has been sent, whether or not its exchange succeeded; its answer is stored
    // when it comes, and the entry goes to the back.
    it->data.Command = PING;
    m_ClientList.splice(m_ClientList.end(), m_ClientList, it);
    return Polled::kMoved;
  }
  return Polled::kKept;
}

BOOL CRunwardenServer::Poll(DWORD stop_grace_ms, DWORD end_grace_ms) {
  TraceScope scope(4, kHandleClients);
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  gg_trace.Trace(3, kHandleClients, "Internal", "ClientListsize: ", " %d ",
                 static_cast<int>(m_ClientList.size()));
  BOOL result = TRUE;
  auto it = m_ClientList.begin();
  while (it != m_ClientList.end()) {
    // After a removal or a sent command the walk starts again at the front.
    if (PollEntry(it, stop_grace_ms, &result) == Polled::kKept)
      ++it;
    else
      it = m_ClientList.begin();
  }
  WatchLeaving(end_grace_ms);
  scope.Bool(result);
  return result;
}

BOOL CRunwardenServer::SendQueued(DWORD client_id) {
  TraceScope scope(4, "CRunwardenServer::SendQueued");
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  auto it = Find(client_id);
  BOOL result = TRUE;
  if (it != m_ClientList.end() && it->data.Command != PING)
    PollEntry(it, options_.stop_grace_ms, &result);
  else
    result = FALSE;
  scope.Bool(result);
  return result;
}

int CRunwardenServer::GetClientCount() {
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  return static_cast<int>(m_ClientList.size());
}

bool CRunwardenServer::IsClient(DWORD client_id) {
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  return Find(client_id) != m_ClientList.end();
}

std::vector<DWORD> CRunwardenServer::GetClientIds() {
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  std::vector<DWORD> ids;
  for (const Client& client : m_ClientList)
    ids.push_back(client.client_id);
  return ids;
}

std::optional<CommData> CRunwardenServer::GetClientRecord(DWORD client_id) {
  ListLock lock(m_hMutex.get(), options_.mutex_timeout_ms);
  auto it = Find(client_id);
  if (it == m_ClientList.end())
    return std::nullopt;
  return it->data;
}

void CRunwardenServer::DebugCommData(const CommData& record) {
  constexpr const char* kName = "CRunwardenServer::DebugCommData";
  if (!gg_trace.IsEnabled() || gg_trace.GetTraceLevel() < 3)
    return;
  gg_trace.Trace(3, kName, "Internal", "CRunwardenServer::DebugCommData()\n", "");
  gg_trace.Trace(3, kName, "Internal", "hndPipe :", "0x%08lX",
                 static_cast<unsigned long>(record.hndPipe));
  gg_trace.Trace(3, kName, "Internal", "UniqueID:", "0x%08lX",
                 static_cast<unsigned long>(record.UniqueID));
  gg_trace.Trace(3, kName, "Internal", "Command :", "0x%08lX - %s",
                 static_cast<unsigned long>(record.Command),
                 runwarden::CommandName(record.Command));
  gg_trace.Trace(3, kName, "Internal", "eState  :", "0x%08lX - %s",
                 static_cast<unsigned long>(record.eState), runwarden::StateName(record.eState));
}

std::optional<std::filesystem::path> TestsFolderOf(const std::filesystem::path& program) {
  std::filesystem::path folder = program.parent_path();
  if (folder.empty() || !folder.has_parent_path() || folder == folder.root_path())
    return std::nullopt;
  return folder.parent_path() / "Tests";
}

BOOL GetTestsFolder(wchar_t* buffer, DWORD size) {
  if (buffer == nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string program = platform::ModuleFilePath(nullptr);
  if (program.empty())
    return FALSE;
  std::optional<std::filesystem::path> folder = TestsFolderOf(program);
  if (!folder)
    return FALSE;
  std::wstring text = platform::Utf8ToWide(folder->string());
  if (text.size() + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::wmemcpy(buffer, text.c_str(), text.size() + 1);
  return TRUE;
}
