// Encoding and carrying the service control manager's messages.
#include "wire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/machine.h"
#include "platform/trust.h"

namespace platform::scm::detail {
namespace {

// First word of a packet. Decode refuses a packet that starts with another value, so a change to
// the word order below needs a new value here.
constexpr std::uint32_t kMagic = 0x57534331;  // "WSC1": the protocol's version
constexpr std::size_t kWords = 12;
// 12 words of 4 bytes, so a packet without a payload is 48 bytes long.
constexpr std::size_t kHeaderSize = kWords * sizeof(std::uint32_t);

// The order here must match the indexes in Decode. Words go out in host byte order, which works
// because an AF_UNIX peer runs on the same machine. The status flags are not sent.
void Encode(const Message& m, std::uint32_t* words) {
  const ServiceStatus& s = m.status;
  std::uint32_t values[kWords] = {kMagic,
                                  static_cast<std::uint32_t>(m.kind),
                                  m.code,
                                  m.seq,
                                  s.type,
                                  s.state,
                                  s.controls_accepted,
                                  s.win32_exit_code,
                                  s.service_exit_code,
                                  s.checkpoint,
                                  s.wait_hint,
                                  s.process_id};
  std::memcpy(words, values, sizeof values);
}

// Leaves `m` untouched when the magic differs; the payload is ReceiveMessage's to fill.
bool Decode(const std::uint32_t* words, Message& m) {
  if (words[0] != kMagic)
    return false;
  m.kind = static_cast<Kind>(words[1]);
  m.code = words[2];
  m.seq = words[3];
  m.status.type = words[4];
  m.status.state = words[5];
  m.status.controls_accepted = words[6];
  m.status.win32_exit_code = words[7];
  m.status.service_exit_code = words[8];
  m.status.checkpoint = words[9];
  m.status.wait_hint = words[10];
  m.status.process_id = words[11];
  // The flags do not travel, so clear what a reused Message may still hold.
  m.status.flags = 0;
  return true;
}

// The path needs room for its closing NUL, which the memset supplies: with Linux's 108-byte
// sun_path, 107 bytes fit and 108 give ENAMETOOLONG.
bool FillAddress(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  return true;
}

}  // namespace

// Header and payload go into one buffer and one send, because on a SOCK_SEQPACKET socket each send
// makes its own packet.
bool SendMessage(int fd, const Message& message) {
  if (message.payload.size() > kMaxPayload) {
    errno = EMSGSIZE;
    return false;
  }
  std::string packet(kHeaderSize + message.payload.size(), '\0');
  std::uint32_t words[kWords];
  Encode(message, words);
  std::memcpy(packet.data(), words, kHeaderSize);
  std::memcpy(packet.data() + kHeaderSize, message.payload.data(), message.payload.size());
  for (;;) {
    // Without MSG_NOSIGNAL a peer that has gone would kill this process with SIGPIPE instead of
    // giving EPIPE.
    ssize_t n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(packet.size()))
      return true;
    if (n < 0 && errno == EINTR)
      continue;
    return false;
  }
}

// Polls for the time limit, then takes one packet without blocking. `message` is changed only when
// the result is kMessage.
Received ReceiveMessage(int fd, Message& message, int milliseconds) {
  pollfd entry{fd, POLLIN, 0};
  for (;;) {
    int ready = ::poll(&entry, 1, milliseconds);
    if (ready > 0)
      break;
    if (ready == 0)
      return Received::kTimeout;
    if (errno != EINTR)
      return Received::kBad;
  }
  std::string packet(kHeaderSize + kMaxPayload, '\0');
  ssize_t n;
  do {
    // MSG_TRUNC makes recv return the packet's real length even when the buffer was too small,
    // which the size check below relies on. MSG_DONTWAIT keeps a packet that is gone since the
    // poll from blocking past the limit; that case ends as kTimeout.
    n = ::recv(fd, packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A peer that closed with our request unread is reported once as a reset, ahead of what it
  // sent before the close (a supervisor's refusal, for one).
  if (n < 0 && errno == ECONNRESET)
    n = ::recv(fd, packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT);
  // A packet from SendMessage has at least its 48 header bytes, so zero means the peer closed.
  if (n == 0)
    return Received::kClosed;
  if (n < 0)
    return errno == EAGAIN ? Received::kTimeout : Received::kClosed;
  // The buffer holds 48 + 65536 = 65584 bytes; a larger `n` means the tail was cut off.
  if (static_cast<std::size_t>(n) < kHeaderSize || static_cast<std::size_t>(n) > packet.size())
    return Received::kBad;
  std::uint32_t words[kWords];
  std::memcpy(words, packet.data(), kHeaderSize);
  if (!Decode(words, message))
    return Received::kBad;
  // The payload's length is not in the header: it is whatever follows the first 48 bytes.
  message.payload.assign(packet.data() + kHeaderSize, static_cast<std::size_t>(n) - kHeaderSize);
  return Received::kMessage;
}

// A NUL ends each argument rather than standing between them, so empty ones survive: {"a", ""}
// becomes "a\0\0" and splits back into two. An argument must not contain a NUL itself.
std::string JoinArguments(const std::vector<std::string>& args) {
  std::string payload;
  for (const std::string& arg : args) {
    payload += arg;
    payload += '\0';
  }
  return payload;
}

// An empty payload gives no arguments; a last piece without its NUL still counts as one.
std::vector<std::string> SplitArguments(const std::string& payload) {
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < payload.size()) {
    std::size_t end = payload.find('\0', start);
    if (end == std::string::npos)
      end = payload.size();
    args.emplace_back(payload, start, end - start);
    start = end + 1;
  }
  return args;
}

// The socket is non-blocking, so an accept with nobody waiting returns at once.
OwnedFd ListenAt(const std::filesystem::path& path, mode_t mode) {
  sockaddr_un address;
  if (!FillAddress(path, address))
    return OwnedFd();
  OwnedFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid())
    return fd;
  ::unlink(path.c_str());
  // The umask trims the mode that bind gives the file, hence the chmod. Listening comes last, so
  // nobody can connect before the mode is set.
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
    // The unlink may overwrite errno, and the caller needs the first failure.
    int err = errno;
    ::unlink(path.c_str());
    errno = err;
    return OwnedFd();
  }
  return fd;
}

// The time-out set here stays on the returned socket and bounds later sends too.
OwnedFd ConnectTo(const std::filesystem::path& path, int milliseconds) {
  sockaddr_un address;
  if (!FillAddress(path, address))
    return OwnedFd();
  OwnedFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return fd;
  // A connect waits while the listener's backlog is full; the send time-out bounds that wait.
  timeval limit{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Reset closes the socket and may change errno, so keep connect's error across it.
    int err = errno;
    fd.Reset();
    errno = err;
  }
  return fd;
}

// The kernel recorded these credentials when the connection was made, so the peer cannot choose
// them in a message. `out` is unchanged on failure.
bool PeerOf(int fd, Peer& out) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
    return false;
  out.pid = credentials.pid;
  out.uid = credentials.uid;
  out.gid = credentials.gid;
  return true;
}

// If the machine root cannot be read, its owner is unknown and the answer is no.
bool MayManage(uid_t uid) {
  if (uid == 0 || uid == ::geteuid())
    return true;
  struct stat st {};
  return ::stat(MachineRoot().c_str(), &st) == 0 && st.st_uid == uid;
}

bool MayControl(uid_t uid, gid_t gid) {
  return MayManage(uid) || InAdminGroup(uid, gid);
}

}  // namespace platform::scm::detail
