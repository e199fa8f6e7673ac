// Server and client ends of named pipes.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "connection.h"
#include "listener.h"
#include "platform/pipe.h"
#include "socket_util.h"

namespace platform::pipe {
namespace {

// How long a client waits for the server's greeting, and a probe for its answer.
constexpr DWORD kGreetingWaitMs = 5000;
constexpr DWORD kProbeWaitMs = 2000;
// FlushFileBuffers without a time-out of its own still ends: a peer that stops reading must
// not hold the server's only thread for ever.
constexpr DWORD kDefaultFlushMs = 10000;
// Byte pipes carry long writes in chunks that always fit one socket message.
constexpr DWORD kByteChunk = 65536;

// A refused connection means that the socket file exists but nobody listens on it, so it counts as
// no pipe at all. EAGAIN is what a non-blocking Unix socket gives when the server's queue is full,
// hence busy.
DWORD ConnectError(int err) {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EAGAIN:
      return ERROR_PIPE_BUSY;
    default:
      return Win32ErrorFromErrno(err);
  }
}

// Connects to one of the pipe's sockets and reads the server's first message.
DWORD Greet(const std::string& file, DWORD wait_ms, OwnedFd& fd, detail::GreetingRecord& greeting) {
  fd = detail::MakeSocket();
  if (!fd.valid())
    return Win32ErrorFromErrno(errno);
  int failed = detail::ConnectTo(fd.get(), detail::PipeFolder(), file);
  if (failed != 0)
    return ConnectError(failed);
  // Being connected only means that the kernel queued the client. The server's thread has still to
  // accept it and answer, and running out of time for that is reported as a busy pipe.
  if (detail::WaitFor(fd.get(), POLLIN, detail::Deadline(wait_ms)) != ERROR_SUCCESS) {
    return ERROR_PIPE_BUSY;
  }
  // One byte more than a greeting, because recv cuts a longer packet to the buffer. An oversized
  // message thus arrives as kGreetingSize + 1 bytes instead of passing for one of the right
  // length.
  unsigned char bytes[detail::kGreetingSize + 1];
  ssize_t got;
  do {
    got = ::recv(fd.get(), bytes, sizeof bytes, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got <= 0)
    return ERROR_PIPE_BUSY;  // the server closed it without a word
  std::optional<detail::GreetingRecord> decoded =
      detail::DecodeGreeting(bytes, static_cast<std::size_t>(got));
  if (!decoded)
    return ERROR_BAD_PIPE;
  greeting = *decoded;
  return ERROR_SUCCESS;
}

// A server is trusted when it runs as root, as this user, or as the owner of the pipe folder
// (who could have put any socket there anyway).
bool TrustedServer(DWORD uid) {
  if (uid == 0 || uid == ::geteuid())
    return true;
  // If stat fails, the server is refused.
  struct stat folder {};
  return ::stat(detail::PipeFolder().c_str(), &folder) == 0 && folder.st_uid == uid;
}

}  // namespace

// ---- PipeEnd ----

PipeEnd::PipeEnd(bool message_type, ReadMode mode, bool can_read, bool can_write)
    : message_type_(message_type),
      read_mode_(static_cast<int>(mode)),
      can_read_(can_read),
      can_write_(can_write) {}

ReadMode PipeEnd::read_mode() const {
  return static_cast<ReadMode>(read_mode_.load());
}

// Only the combination of message reads on a byte pipe is refused; byte reads on a message pipe
// are allowed. ServerPipe::Create makes the same check, since the constructor takes its mode
// unchecked.
DWORD PipeEnd::SetReadMode(ReadMode mode) {
  if (mode == ReadMode::Message && !message_type_)
    return ERROR_INVALID_PARAMETER;
  read_mode_.store(static_cast<int>(mode));
  return ERROR_SUCCESS;
}

DWORD PipeEnd::Read(void* buffer, DWORD size, DWORD& done) {
  return ReadFor(buffer, size, done, INFINITE);
}

DWORD PipeEnd::Write(const void* data, DWORD size, DWORD& done) {
  return WriteFor(data, size, done, INFINITE);
}

DWORD PipeEnd::Flush() {
  return FlushFor(kDefaultFlushMs);
}

// The connection is looked up on each call, so after Disconnect and a new Connect a server end
// reads from the new client. A null buffer is accepted only with size 0, and done is 0 on the
// early failures.
DWORD PipeEnd::ReadFor(void* buffer, DWORD size, DWORD& done, DWORD timeout_ms) {
  done = 0;
  if (!can_read_)
    return ERROR_ACCESS_DENIED;
  if (buffer == nullptr && size > 0)
    return ERROR_INVALID_PARAMETER;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<detail::Connection> connection = CurrentConnection(error);
  if (!connection)
    return error;
  return connection->Read(buffer, size, done, read_mode(), timeout_ms);
}

DWORD PipeEnd::WriteFor(const void* data, DWORD size, DWORD& done, DWORD timeout_ms) {
  done = 0;
  if (!can_write_)
    return ERROR_ACCESS_DENIED;
  if (data == nullptr && size > 0)
    return ERROR_INVALID_PARAMETER;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<detail::Connection> connection = CurrentConnection(error);
  if (!connection)
    return error;
  // A message has to go out in one call, since splitting it would give the reader several
  // messages.
  if (message_type_)
    return connection->Write(data, size, done, timeout_ms);
  const auto* bytes = static_cast<const unsigned char*>(data);
  detail::Deadline deadline(timeout_ms);
  // A write of 150000 bytes goes out as 65536, 65536 and 18928. The loop tests at the end, so a
  // write of size 0 still reaches Connection::Write once and reports a broken connection, if there
  // is one.
  do {
    DWORD chunk = std::min(size - done, kByteChunk);
    DWORD sent = 0;
    // The chunks share one time limit: if the first takes 300 ms of 1000, the next gets about 700.
    // INFINITE is passed on as it is.
    DWORD left_ms = timeout_ms == INFINITE ? INFINITE : static_cast<DWORD>(deadline.PollTimeout());
    error = connection->Write(bytes + done, chunk, sent, left_ms);
    // Added before the error test, so that a failed write still tells the caller how much was
    // sent.
    done += sent;
    if (error != ERROR_SUCCESS)
      return error;
  } while (done < size);
  return ERROR_SUCCESS;
}

DWORD PipeEnd::FlushFor(DWORD timeout_ms) {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<detail::Connection> connection = CurrentConnection(error);
  if (!connection)
    return error;
  return connection->Flush(timeout_ms);
}

// Needs read access like ReadFor, but there is no check of buffer here; the pointers go to
// Connection::Peek as given.
DWORD PipeEnd::Peek(void* buffer, DWORD size, DWORD* copied, DWORD* available,
                    DWORD* message_left) {
  if (!can_read_)
    return ERROR_ACCESS_DENIED;
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<detail::Connection> connection = CurrentConnection(error);
  if (!connection)
    return error;
  return connection->Peek(buffer, size, copied, available, message_left);
}

// The reason for a failure is dropped: a server end that is listening or disconnected gives
// nullopt.
std::optional<PeerCredentials> PipeEnd::Peer() const {
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<detail::Connection> connection = CurrentConnection(error);
  if (!connection)
    return std::nullopt;
  return connection->peer();
}

// ---- ServerPipe ----

std::shared_ptr<ServerPipe> ServerPipe::Create(std::string_view name, const ServerOptions& options,
                                               DWORD& error) {
  if (name.empty() || name.size() > 256) {
    error = ERROR_INVALID_NAME;
    return nullptr;
  }
  // The direction constants are 1, 2 and 3, so this range test refuses 0 and anything with further
  // bits.
  bool valid_direction =
      options.direction >= PIPE_ACCESS_INBOUND && options.direction <= PIPE_ACCESS_DUPLEX;
  // PIPE_UNLIMITED_INSTANCES is 255 and also the highest value accepted, so 0 and 256 both fail.
  if (!valid_direction || options.max_instances == 0 ||
      options.max_instances > PIPE_UNLIMITED_INSTANCES ||
      (!options.message_type && options.read_mode == ReadMode::Message)) {
    error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  std::shared_ptr<detail::Instance> instance;
  std::shared_ptr<detail::Listener> listener =
      detail::Listener::Join(name, options, error, instance);
  if (!listener)
    return nullptr;
  error = ERROR_SUCCESS;
  return std::make_shared<ServerPipe>(std::move(listener), std::move(instance), options);
}

// Directions are named from the server's side: inbound data flows from client to server, so it is
// what this end may read.
ServerPipe::ServerPipe(std::shared_ptr<detail::Listener> listener,
                       std::shared_ptr<detail::Instance> instance, const ServerOptions& options)
    : PipeEnd(options.message_type, options.read_mode,
              (options.direction & PIPE_ACCESS_INBOUND) != 0,
              (options.direction & PIPE_ACCESS_OUTBOUND) != 0),
      listener_(std::move(listener)),
      instance_(std::move(instance)) {}

// Remove must come first, while both members are alive. Releasing listener_ afterwards destroys
// the Listener if this was its last user, which joins the thread and deletes the socket files.
ServerPipe::~ServerPipe() {
  listener_->Remove(instance_);
}

DWORD ServerPipe::Connect(DWORD timeout_ms) {
  return listener_->Connect(*instance_, timeout_ms);
}

DWORD ServerPipe::Disconnect() {
  return listener_->Disconnect(*instance_);
}

const std::string& ServerPipe::name() const {
  return listener_->name();
}

// The phase decides the error here: ERROR_PIPE_LISTENING before a client arrives,
// ERROR_PIPE_NOT_CONNECTED after Disconnect.
std::shared_ptr<detail::Connection> ServerPipe::CurrentConnection(DWORD& error) const {
  return listener_->ConnectionOf(*instance_, error);
}

// ---- ClientPipe ----

std::shared_ptr<ClientPipe> ClientPipe::Open(std::string_view name, bool read, bool write,
                                             DWORD& error) {
  if (name.empty() || name.size() > 256) {
    error = ERROR_INVALID_NAME;
    return nullptr;
  }
  OwnedFd fd;
  detail::GreetingRecord greeting;
  error = Greet(detail::SocketFileName(name), kGreetingWaitMs, fd, greeting);
  if (error != ERROR_SUCCESS)
    return nullptr;
  switch (greeting.kind) {
    case detail::Greeting::kAccepted:
      break;
    case detail::Greeting::kBusy:
      error = ERROR_PIPE_BUSY;
      return nullptr;
    case detail::Greeting::kDenied:
      error = ERROR_ACCESS_DENIED;
      return nullptr;
    // kFree is an answer of the wait socket, so on the main socket it breaks the protocol.
    case detail::Greeting::kFree:
      error = ERROR_BAD_PIPE;
      return nullptr;
  }
  std::optional<PeerCredentials> server = detail::CredentialsOf(fd.get());
  // The directions cross over: this end can read only what the server writes, and write only what
  // the server reads. Asking for more than the pipe offers is ERROR_ACCESS_DENIED.
  if (!server || !TrustedServer(server->uid) || (read && !greeting.server_writes) ||
      (write && !greeting.server_reads)) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  auto connection = std::make_shared<detail::Connection>(std::move(fd), *server);
  error = ERROR_SUCCESS;
  return std::make_shared<ClientPipe>(std::move(connection), greeting.message_type, read, write);
}

// A client starts with byte reads even on a message pipe; it has to call SetReadMode to read
// message by message.
ClientPipe::ClientPipe(std::shared_ptr<detail::Connection> connection, bool message_type, bool read,
                       bool write)
    : PipeEnd(message_type, ReadMode::Byte, read, write), connection_(std::move(connection)) {}

ClientPipe::~ClientPipe() = default;

// The connection is fixed for the life of the client, so this lookup cannot fail; a closed pipe
// shows up as an error from the Connection itself.
std::shared_ptr<detail::Connection> ClientPipe::CurrentConnection(DWORD& error) const {
  error = ERROR_SUCCESS;
  return connection_;
}

// ---- waiting for an instance ----

DWORD WaitForInstance(std::string_view name, DWORD timeout_ms) {
  if (name.empty() || name.size() > 256)
    return ERROR_INVALID_NAME;
  std::string file = detail::WaitSocketFileName(name);
  // Left empty for NMPWAIT_USE_DEFAULT_WAIT, because the default is known only once the server has
  // answered a probe.
  std::optional<detail::Deadline> deadline;
  if (timeout_ms != NMPWAIT_USE_DEFAULT_WAIT)
    deadline.emplace(timeout_ms);
  for (unsigned round = 0;; ++round) {
    OwnedFd fd;
    detail::GreetingRecord answer;
    DWORD error = Greet(file, kProbeWaitMs, fd, answer);
    // These two end the wait at once, as there is no pipe or no right to use it. Other failures,
    // such as a busy server, are tried again.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_ACCESS_DENIED)
      return error;
    if (error == ERROR_SUCCESS && answer.kind == detail::Greeting::kFree)
      return ERROR_SUCCESS;
    if (!deadline) {
      // Set once, after the first probe: the server's own default if it answered, otherwise 50 ms.
      // Later answers do not extend it.
      deadline.emplace(error == ERROR_SUCCESS ? answer.default_timeout_ms : 50);
    }
    // Tested after the probe, so even a very short time-out gets one real attempt.
    if (deadline->Passed())
      return ERROR_SEM_TIMEOUT;
    // Each probe costs the server an accept: 1 ms doubling to 20 ms between them.
    int pause_ms = std::min(1 << std::min(round, 5u), 20);
    // With 7 ms left, a pause of 20 is cut to 7, so the wait does not overshoot the deadline. The
    // floor of 1 ms keeps the loop from spinning.
    pause_ms = std::min(pause_ms, std::max(deadline->PollTimeout(), 1));
    ::poll(nullptr, 0, pause_ms);
  }
}

}  // namespace platform::pipe
