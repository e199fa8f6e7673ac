// The supervisor's event loop: one thread, one poll over the signal descriptor, the listening
// socket, the service's channel and process descriptor, and the connected clients.
#include "supervisor.h"

#include "adopted.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "database.h"
#include "platform/clock.h"
#include "platform/cmdline.h"
#include "platform/environment.h"
#include "platform/machine.h"

extern char** environ;

namespace platform::scm {
namespace {

constexpr DWORD kLockWaitMs = 10000;
constexpr DWORD kClientReadMs = 5000;
// Clients waiting for their request to arrive: few per user and few in all, so one local user
// holding connections open keeps no one else out; root and the service's own account keep a
// share of their own that nobody else reaches.
constexpr std::size_t kMaxClients = 64;
constexpr std::size_t kMaxClientsPerUser = 8;
constexpr std::size_t kReservedForTrusted = 32;
constexpr DWORD kSocketCheckMs = 1000;
// Connections taken from the socket every user reaches before the loop looks at its other
// descriptors again: a user who connects and closes without pause keeps it busy, never away
// from root's socket and the clients already in.
constexpr int kAcceptsPerTurn = 32;
constexpr DWORD kInitialWaitHint = 2000;
// How long the end of a service waits for the processes it left to be gone.
constexpr unsigned kAdoptedEndBoundMs = 5000;

// Room held on the log's disk for the supervisor's own lines (an unnamed file): on a full disk
// the line that tells how the service ended takes it, so that it still reaches the log.
constexpr off_t kLogSpareBytes = 64 * 1024;
int g_log_spare = -1;

void KeepLogSpare(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0 && ::posix_fallocate(fd, 0, kLogSpareBytes) != 0) {
    ::close(fd);
    fd = -1;
  }
  g_log_spare = fd;
}

void Log(const std::string& name, const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write for the line, as the service's own lines go into the same file beside ours.
  const std::string line = "wsvc[" + name + "]: " + text + "\n";
  for (std::size_t done = 0; done < line.size();) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == ENOSPC && g_log_spare >= 0) {
      ::close(g_log_spare);
      g_log_spare = -1;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

// "SIGBUS" for 7.
std::string SignalName(int signal) {
  const char* abbreviation = ::sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signal);
}

// Root and the account the service runs as.
bool Trusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

bool IsStopLike(DWORD code) {
  return code == SERVICE_CONTROL_STOP;
}

// The controls that need the service to have said it accepts them.
DWORD RequiredAcceptance(DWORD code) {
  switch (code) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE:
      return SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_NETBINDADD:
    case SERVICE_CONTROL_NETBINDREMOVE:
    case SERVICE_CONTROL_NETBINDENABLE:
    case SERVICE_CONTROL_NETBINDDISABLE:
      return SERVICE_ACCEPT_NETBINDCHANGE;
    default:
      return 0;
  }
}

bool WantedInServiceEnvironment(std::string_view entry) {
  static constexpr std::string_view kPrefixes[] = {
      "WENDREL_",      "LANG=",          "LC_",          "TZ=", "HOME=", "TMPDIR=",
      "ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="};
  if (entry.starts_with("WENDREL_SCM_CHANNEL=") || entry.starts_with("WENDREL_SCM_LOCK="))
    return false;
  for (std::string_view prefix : kPrefixes) {
    if (entry.starts_with(prefix))
      return true;
  }
  return false;
}

}  // namespace

Supervisor::Supervisor(Options options)
    : options_(std::move(options)), files_(detail::FilesOf(options_.name)) {}

int Supervisor::Run() {
  DWORD rc = Prepare();
  if (rc == ERROR_SUCCESS)
    rc = Launch();
  if (rc != ERROR_SUCCESS) {
    ReportOutcome(rc);
    if (listener_.valid())
      ::unlink(files_.socket.c_str());
    if (own_listener_.valid())
      ::unlink(files_.own_socket.c_str());
    // A service deleted while this supervisor was starting is removed by it now.
    if (lock_)
      detail::ReleaseService(options_.name, lock_);
    return 1;
  }
  Serve();
  Finish();
  return 0;
}

DWORD Supervisor::Prepare() {
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGHUP);
  signals_.Reset(::signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK));

  timeouts_ = ReadTimeouts();
  // What the service starts and leaves behind when it ends comes to us, not to init: no test
  // program runs on after its service.
  if (!detail::BecomeSubreaper())
    Log(options_.name, "cannot adopt what the service leaves: %s", std::strerror(errno));
  // The previous run's supervisor may still be writing its record: it lets go within moments.
  // One that answers as running is a service that is running.
  ULONGLONG start = GetTickCount64();
  for (unsigned round = 0; !lock_; ++round) {
    lock_ = detail::FileLock::TryAcquire(files_.lock);
    if (lock_)
      break;
    ServiceStatus status;
    if (QueryStatus(options_.name, status) == ERROR_SUCCESS && status.state != SERVICE_STOPPED)
      return ERROR_SERVICE_ALREADY_RUNNING;
    if (GetTickCount64() - start >= kLockWaitMs)
      return ERROR_SERVICE_ALREADY_RUNNING;
    Sleep(round < 20 ? 10 : 50);
  }

  if (options_.outcome_fd >= 0) {
    // The starter's run: our standard error and the service's go to the service's log.
    log_.Reset(
        ::open(files_.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
    if (log_.valid()) {
      ::dup2(log_.get(), STDERR_FILENO);
      KeepLogSpare(files_.log.parent_path());
    }
  }

  if (DWORD rc = ServiceDatabase::Read(options_.name, config_); rc != ERROR_SUCCESS)
    return rc;
  if (config_.marked_for_delete)
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config_.start_type == SERVICE_DISABLED)
    return ERROR_SERVICE_DISABLED;

  listener_ = detail::ListenAt(files_.socket);
  if (!listener_.valid()) {
    Log(options_.name, "cannot listen at %s: %s", files_.socket.c_str(), std::strerror(errno));
    return Win32ErrorFromErrno(errno);
  }
  struct stat st {};
  if (::stat(files_.socket.c_str(), &st) == 0)
    socket_inode_ = st.st_ino;
  // Without it root is served on the other socket, as everyone else.
  own_listener_ = detail::ListenAt(files_.own_socket, 0600);
  if (!own_listener_.valid())
    Log(options_.name, "cannot listen at %s: %s", files_.own_socket.c_str(), std::strerror(errno));
  else if (::stat(files_.own_socket.c_str(), &st) == 0)
    own_socket_inode_ = st.st_ino;
  status_ = ServiceStatus{};
  status_.type = config_.type;
  status_.state = SERVICE_START_PENDING;
  status_.win32_exit_code = ERROR_SUCCESS;
  status_.wait_hint = kInitialWaitHint;
  return ERROR_SUCCESS;
}

std::vector<std::string> Supervisor::ServiceEnvironment(int channel_fd) const {
  std::vector<std::string> environment = {
      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
      "WENDREL_SCM_CHANNEL=" + std::to_string(channel_fd)};
  if (lock_)
    environment.push_back("WENDREL_SCM_LOCK=" + std::to_string(lock_->fd()));
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (WantedInServiceEnvironment(*entry))
      environment.emplace_back(*entry);
  }
  return environment;
}

DWORD Supervisor::Launch() {
  std::vector<std::string> argv = SplitCommandLine(ExpandEnvironment(config_.image_path));
  if (argv.empty() || argv[0].empty())
    return ERROR_FILE_NOT_FOUND;
  std::filesystem::path program = HostPath(argv[0]);
  if (!program.is_absolute()) {
    std::optional<std::filesystem::path> found = ResolveProgram(argv[0], true);
    if (!found)
      return GetLastError();
    program = *found;
  }
  argv[0] = program.string();

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    return Win32ErrorFromErrno(errno);
  channel_.Reset(pair[0]);
  OwnedFd theirs(pair[1]);
  // The descriptors the service inherits besides its standard streams: the channel, and the
  // service's lock, which it holds with us, so that a service that outlives us (we were killed)
  // keeps the next supervisor from starting the service again before it has ended.
  ::fcntl(theirs.get(), F_SETFD, 0);
  if (lock_)
    ::fcntl(lock_->fd(), F_SETFD, 0);

  SpawnOptions spawn;
  spawn.program = program;
  spawn.argv = argv;
  spawn.working_directory = MachineWindowsDir();
  spawn.environment = ServiceEnvironment(theirs.get());
  spawn.std_input = ChildStream::Null();
  spawn.std_output = ChildStream::Null();
  spawn.std_error = log_.valid() ? ChildStream::Fd(log_.get()) : ChildStream::Inherit();
  spawn.inherit_handles = true;
  service_ = Spawn(spawn);
  if (lock_)
    ::fcntl(lock_->fd(), F_SETFD, FD_CLOEXEC);
  if (!service_) {
    DWORD error = GetLastError();
    Log(options_.name, "cannot start %s: error %u", program.c_str(), error);
    channel_.Reset();
    return error;
  }
  theirs.Reset();
  status_.process_id = static_cast<DWORD>(service_->pid());
  hello_deadline_ = GetTickCount64() + timeouts_.start_ms;
  next_socket_check_ = GetTickCount64() + kSocketCheckMs;
  Log(options_.name, "started %s as process %d", program.c_str(), service_->pid());
  return ERROR_SUCCESS;
}

void Supervisor::ReportOutcome(DWORD code) {
  if (options_.outcome_fd < 0) {
    if (code != ERROR_SUCCESS)
      Log(options_.name, "start failed: error %u", code);
    return;
  }
  std::string line = std::to_string(code) + "\n";
  ssize_t ignored = ::write(options_.outcome_fd, line.data(), line.size());
  (void)ignored;
  // The starter reads to our line's end; nothing more goes down that pipe.
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, options_.outcome_fd);
    ::close(null);
  }
  options_.outcome_fd = -1;
}

int Supervisor::PollTimeout() const {
  ULONGLONG now = GetTickCount64();
  ULONGLONG next = next_socket_check_;
  if (!connected_)
    next = std::min(next, hello_deadline_);
  if (kill_deadline_)
    next = std::min(next, *kill_deadline_);
  for (const PendingControl& control : controls_)
    next = std::min(next, control.deadline);
  for (const Client& client : clients_)
    next = std::min(next, client.deadline);
  if (listen_again_)
    next = std::min(next, listen_again_);
  return next <= now ? 0 : static_cast<int>(next - now);
}

void Supervisor::Serve() {
  enum { kSignals, kListener, kOwnListener, kProcess, kChannel, kFirstClient };
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({signals_.get(), POLLIN, 0});
    if (listen_again_ && GetTickCount64() >= listen_again_)
      listen_again_ = 0;
    fds.push_back({listen_again_ ? -1 : listener_.get(), POLLIN, 0});
    fds.push_back({listen_again_ ? -1 : own_listener_.get(), POLLIN, 0});
    fds.push_back({service_->descriptor(), POLLIN, 0});
    fds.push_back({channel_.get(), POLLIN, 0});  // -1 once closed: poll skips it
    for (const Client& client : clients_)
      fds.push_back({client.fd.get(), POLLIN, 0});
    int ready = ::poll(fds.data(), fds.size(), PollTimeout());
    if (ready < 0 && errno != EINTR) {
      Log(options_.name, "poll failed: %s", std::strerror(errno));
      Sleep(10);
    }
    if (ready > 0) {
      if (fds[kSignals].revents)
        OnSignal();
      if (fds[kChannel].revents)
        OnChannel();
      if (fds[kProcess].revents && service_->HasEnded()) {
        // What the service said before it ended is still in the channel.
        while (channel_.valid()) {
          pollfd entry{channel_.get(), POLLIN, 0};
          if (::poll(&entry, 1, 0) <= 0)
            break;
          OnChannel();
        }
        return;
      }
      // The clients already in first, then root's socket, then everyone's.
      std::size_t index = kFirstClient;
      for (auto it = clients_.begin(); it != clients_.end(); ++index) {
        auto current = it++;
        if (index < fds.size() && fds[index].revents)
          OnClient(*current);
        if (!current->fd.valid())
          clients_.erase(current);
      }
      if (fds[kOwnListener].revents)
        OnListener(own_listener_.get(), true);
      if (fds[kListener].revents)
        OnListener(listener_.get(), false);
    }
    CheckDeadlines();
    CheckSocketStillOurs();
  }
}

void Supervisor::OnSignal() {
  signalfd_siginfo info;
  while (::read(signals_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    Log(options_.name, "signal %u: stopping the service", info.ssi_signo);
    RequestStop();
  }
}

void Supervisor::OnChannel() {
  detail::Message message;
  switch (detail::ReceiveMessage(channel_.get(), message, 0)) {
    case detail::Received::kTimeout:
      return;
    case detail::Received::kClosed:
    case detail::Received::kBad:
      CloseChannel();
      return;
    case detail::Received::kMessage:
      break;
  }
  switch (message.kind) {
    case detail::Kind::kHello: {
      if (connected_)
        return;
      connected_ = true;
      detail::Message start;
      start.kind = detail::Kind::kStart;
      std::vector<std::string> args = {config_.name};
      args.insert(args.end(), options_.args.begin(), options_.args.end());
      start.payload = detail::JoinArguments(args);
      if (!detail::SendMessage(channel_.get(), start)) {
        CloseChannel();
        return;
      }
      ReportOutcome(ERROR_SUCCESS);
      if (stop_requested_)
        RequestStop();
      return;
    }
    case detail::Kind::kStatus: {
      const ServiceStatus& reported = message.status;
      if (reported.state < SERVICE_STOPPED || reported.state > SERVICE_PAUSED)
        return;
      DWORD process_id = status_.process_id;
      status_ = reported;
      status_.process_id = process_id;
      status_.flags = 0;
      if (status_.type == 0)
        status_.type = config_.type;
      if (status_.state == SERVICE_STOPPED) {
        reported_stopped_ = true;
        status_.controls_accepted = 0;
        // It said it stopped: its process has the stop bound to end.
        if (!kill_deadline_)
          kill_deadline_ = GetTickCount64() + timeouts_.stop_ms;
      }
      return;
    }
    case detail::Kind::kHandlerDone: {
      if (controls_.empty() || !controls_.front().sent || controls_.front().seq != message.seq)
        return;  // an answer that came after its time-out
      PendingControl control = std::move(controls_.front());
      controls_.pop_front();
      if (IsStopLike(control.code) && message.code != ERROR_SUCCESS && !stop_requested_)
        kill_deadline_.reset();
      Answer(control, message.code);
      SendNextControl();
      return;
    }
    default:
      return;
  }
}

void Supervisor::CloseChannel() {
  channel_.Reset();
  // Without its channel the service can be told nothing more: it has the stop bound to end.
  if (!kill_deadline_)
    kill_deadline_ = GetTickCount64() + timeouts_.stop_ms;
  while (!controls_.empty()) {
    Answer(controls_.front(), ERROR_SERVICE_NOT_ACTIVE);
    controls_.pop_front();
  }
}

void Supervisor::OnListener(int listener, bool own) {
  for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
    OwnedFd fd;
    Acceptor::Result result = acceptor_.Accept(listener, SOCK_CLOEXEC | SOCK_NONBLOCK, &fd);
    if (result == Acceptor::Result::kExhausted) {
      Log(options_.name, "out of file descriptors; a client was refused");
      listen_again_ = GetTickCount64() + Acceptor::kBackOffMs;
      return;
    }
    if (result != Acceptor::Result::kAccepted)
      return;
    detail::Peer peer;
    if (!detail::PeerOf(fd.get(), peer))
      continue;
    bool trusted = Trusted(peer.uid);
    if (own && !trusted)
      continue;  // reached it in the moment before its mode was set
    std::size_t mine = 0, in_share = 0;
    for (const Client& client : clients_) {
      mine += client.uid == peer.uid ? 1 : 0;
      in_share += Trusted(client.uid) == trusted ? 1 : 0;
    }
    // Root and the service's account are bounded by their reserve alone.
    bool admitted = trusted ? in_share < kReservedForTrusted
                            : in_share < kMaxClients && mine < kMaxClientsPerUser;
    if (!admitted) {
      // Told so, never left to read a closed connection as a service that is not running.
      detail::Message busy;
      busy.kind = detail::Kind::kReply;
      busy.code = ERROR_BUSY;
      detail::SendMessage(fd.get(), busy);
      // A request left unread would make the close a reset, which the client sees before the
      // answer.
      char request[64];
      while (::recv(fd.get(), request, sizeof request, MSG_DONTWAIT | MSG_TRUNC) > 0) {
      }
      continue;
    }
    clients_.push_back({std::move(fd), GetTickCount64() + kClientReadMs, peer.uid});
  }
}

void Supervisor::OnClient(Client& client) {
  detail::Message request;
  detail::Received received = detail::ReceiveMessage(client.fd.get(), request, 0);
  if (received == detail::Received::kTimeout)
    return;
  OwnedFd fd = std::move(client.fd);
  if (received != detail::Received::kMessage)
    return;
  detail::Peer peer;
  if (!detail::PeerOf(fd.get(), peer))
    return;
  if (request.kind == detail::Kind::kQuery) {
    detail::Message reply;
    reply.kind = detail::Kind::kReply;
    reply.status = status_;
    detail::SendMessage(fd.get(), reply);
  } else if (request.kind == detail::Kind::kControl) {
    HandleControl(std::move(fd), request.code, peer);
  }
}

void Supervisor::HandleControl(OwnedFd client, DWORD code, const detail::Peer& peer) {
  PendingControl control;
  control.client = std::move(client);
  control.code = code;
  bool user_control = code >= SERVICE_USER_CONTROL_FIRST && code <= SERVICE_USER_CONTROL_LAST;
  if (code != SERVICE_CONTROL_INTERROGATE && !detail::MayControl(peer.uid, peer.gid)) {
    Answer(control, ERROR_ACCESS_DENIED);
    return;
  }
  if (!user_control &&
      (code == 0 || code == SERVICE_CONTROL_SHUTDOWN || code > SERVICE_CONTROL_NETBINDDISABLE)) {
    Answer(control, ERROR_INVALID_PARAMETER);
    return;
  }
  if (reported_stopped_ || !channel_.valid()) {
    Answer(control, ERROR_SERVICE_NOT_ACTIVE);
    return;
  }
  if (code == SERVICE_CONTROL_INTERROGATE && !connected_) {
    Answer(control, ERROR_SUCCESS);
    return;
  }
  if (code != SERVICE_CONTROL_INTERROGATE &&
      (!connected_ || status_.state == SERVICE_START_PENDING ||
       status_.state == SERVICE_STOP_PENDING)) {
    Answer(control, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return;
  }
  if (DWORD needed = RequiredAcceptance(code); needed && !(status_.controls_accepted & needed)) {
    Answer(control, ERROR_INVALID_SERVICE_CONTROL);
    return;
  }
  control.seq = next_seq_++;
  control.deadline = GetTickCount64() + timeouts_.start_ms;
  controls_.push_back(std::move(control));
  SendNextControl();
}

void Supervisor::SendNextControl() {
  if (controls_.empty() || controls_.front().sent || !channel_.valid())
    return;
  PendingControl& control = controls_.front();
  detail::Message call;
  call.kind = detail::Kind::kHandlerCall;
  call.code = control.code;
  call.seq = control.seq;
  if (!detail::SendMessage(channel_.get(), call)) {
    CloseChannel();
    return;
  }
  control.sent = true;
  control.deadline = GetTickCount64() + timeouts_.start_ms;
  if (IsStopLike(control.code) && !kill_deadline_)
    kill_deadline_ = GetTickCount64() + timeouts_.stop_ms;
}

void Supervisor::Answer(PendingControl& control, DWORD code) {
  if (!control.client.valid())
    return;
  detail::Message reply;
  reply.kind = detail::Kind::kReply;
  reply.code = code;
  reply.status = status_;
  detail::SendMessage(control.client.get(), reply);
  control.client.Reset();
}

void Supervisor::RequestStop() {
  stop_requested_ = true;
  ULONGLONG now = GetTickCount64();
  if (!kill_deadline_)
    kill_deadline_ = now + timeouts_.stop_ms;
  if (!connected_ || reported_stopped_ || !channel_.valid())
    return;
  bool stop_queued = false;
  for (const PendingControl& control : controls_)
    stop_queued = stop_queued || IsStopLike(control.code);
  if (stop_queued || !(status_.controls_accepted & SERVICE_ACCEPT_STOP) ||
      status_.state == SERVICE_STOP_PENDING)
    return;
  PendingControl control;
  control.code = SERVICE_CONTROL_STOP;
  control.seq = next_seq_++;
  control.deadline = now + timeouts_.start_ms;
  controls_.push_back(std::move(control));
  SendNextControl();
}

void Supervisor::Kill() {
  if (killed_ || !service_)
    return;
  killed_ = true;
  service_->Terminate(ERROR_SERVICE_REQUEST_TIMEOUT);
}

void Supervisor::CheckDeadlines() {
  ULONGLONG now = GetTickCount64();
  if (!connected_ && now >= hello_deadline_ && !killed_) {
    Log(options_.name, "the program did not reach the dispatcher in %u ms", timeouts_.start_ms);
    ReportOutcome(ERROR_SERVICE_REQUEST_TIMEOUT);
    Kill();
  }
  if (kill_deadline_ && now >= *kill_deadline_ && !killed_) {
    Log(options_.name, "the service did not end within %u ms: killed", timeouts_.stop_ms);
    Kill();
  }
  // A handler that does not return in time, and the controls queued behind it, time out; a
  // late answer is recognised by its sequence number and dropped.
  bool expired = false;
  for (auto it = controls_.begin(); it != controls_.end();) {
    if (now >= it->deadline) {
      Answer(*it, ERROR_SERVICE_REQUEST_TIMEOUT);
      it = controls_.erase(it);
      expired = true;
    } else {
      ++it;
    }
  }
  if (expired)
    SendNextControl();
  for (Client& client : clients_) {
    if (now >= client.deadline)
      client.fd.Reset();
  }
  clients_.remove_if([](const Client& client) { return !client.fd.valid(); });
}

void Supervisor::CheckSocketStillOurs() {
  ULONGLONG now = GetTickCount64();
  if (now < next_socket_check_)
    return;
  next_socket_check_ = now + kSocketCheckMs;
  detail::ReapAdopted(service_ ? service_->pid() : 0);
  struct stat st {};
  if (stop_requested_)
    return;
  // Our socket gone (the machine root was removed, say): nobody can reach the service any more.
  if (::stat(files_.socket.c_str(), &st) != 0 || st.st_ino != socket_inode_) {
    Log(options_.name, "the service's socket is gone: stopping the service");
    RequestStop();
  }
}

void Supervisor::Finish() {
  std::optional<DWORD> exit_code = service_->ExitCode();
  std::optional<int> signal = service_->EndSignal();
  if (!reported_stopped_) {
    status_.win32_exit_code = killed_ ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_PROCESS_ABORTED;
    status_.service_exit_code = 0;
  }
  status_.state = SERVICE_STOPPED;
  status_.controls_accepted = 0;
  status_.checkpoint = 0;
  status_.wait_hint = 0;
  status_.process_id = 0;
  Log(options_.name, "the service ended (exit code %u): win32 exit code %u, service exit code %u",
      exit_code.value_or(0), status_.win32_exit_code, status_.service_exit_code);
  // An end that nobody asked for: how it came, and what follows from it.
  const bool crashed = !killed_ && (signal || !reported_stopped_);
  if (crashed && signal) {
    Log(options_.name, "the service died of %s (signal %d)%s", SignalName(*signal).c_str(),
        *signal, reported_stopped_ ? " after it reported stopped" : " while it ran");
  } else if (crashed) {
    Log(options_.name, "the service exited with status %u while it ran, without stopping",
        exit_code.value_or(0));
  }
  // The programs of a service that ended without ending them (it was killed) have nobody left
  // to stop, pause or watch them.
  if (int ended = detail::EndAdopted(service_->pid(), kAdoptedEndBoundMs); ended > 0)
    Log(options_.name, "ended %d processes the service left", ended);
  if (!reported_stopped_)
    Log(options_.name, "the service is not started again: it stays stopped until it is started");
  // A start that never reached the dispatcher tells its starter why.
  if (!connected_)
    ReportOutcome(killed_ ? ERROR_SERVICE_REQUEST_TIMEOUT : ERROR_PROCESS_ABORTED);
  channel_.Reset();
  while (!controls_.empty()) {
    Answer(controls_.front(), ERROR_SERVICE_NOT_ACTIVE);
    controls_.pop_front();
  }
  struct stat st {};
  bool socket_ours = ::stat(files_.socket.c_str(), &st) == 0 && st.st_ino == socket_inode_;
  // A machine root that was removed under us stays removed.
  std::error_code ec;
  if (socket_ours || std::filesystem::exists(files_.lock, ec)) {
    // The record first: a client that no longer reaches the socket reads it.
    detail::WriteLastRun(files_.status, {status_.win32_exit_code, status_.service_exit_code});
    if (socket_ours)
      ::unlink(files_.socket.c_str());
    if (own_listener_.valid() && ::stat(files_.own_socket.c_str(), &st) == 0 &&
        st.st_ino == own_socket_inode_)
      ::unlink(files_.own_socket.c_str());
    listener_.Reset();
    own_listener_.Reset();
    clients_.clear();
    detail::ReleaseService(options_.name, lock_);
  }
  listener_.Reset();
  own_listener_.Reset();
  clients_.clear();
  lock_.reset();
}

}  // namespace platform::scm
