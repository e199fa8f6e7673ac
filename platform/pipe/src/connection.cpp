// Message transfer on a connected pipe socket.
#include "connection.h"

#include <errno.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace platform::pipe::detail {

Connection::Connection(OwnedFd fd, PeerCredentials peer) : fd_(std::move(fd)), peer_(peer) {}

// Tells the two ends of a connection apart: closed by our own Shutdown, or by the peer.
DWORD Connection::Ended() const {
  return shut_.load() ? ERROR_PIPE_NOT_CONNECTED : ERROR_BROKEN_PIPE;
}

// Moves the next data message from the socket into pending_, without its leading type byte. Read
// calls it with read_mutex_ held, so no other Read or Peek comes between the probe and the real
// receive. With `wait` false an empty socket gives ERROR_NO_DATA at once.
DWORD Connection::Receive(const Deadline& deadline, bool wait) {
  for (;;) {
    if (wait) {
      DWORD waited = WaitFor(fd_.get(), POLLIN, deadline);
      if (waited != ERROR_SUCCESS)
        return waited;
    }
    unsigned char probe = 0;
    // MSG_TRUNC makes recv return the whole message's length despite the one-byte buffer, and
    // MSG_PEEK leaves the message queued. A 5-byte payload gives 6, the type byte included.
    ssize_t length = ::recv(fd_.get(), &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
    if (length < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait)
          return ERROR_NO_DATA;
        continue;
      }
      // A peer that closed with our messages unread leaves one ECONNRESET; what it sent
      // before closing still follows.
      if (errno == EINTR || errno == ECONNRESET)
        continue;
      return Win32ErrorFromErrno(errno);
    }
    // Write puts a type byte before even an empty payload, so a length of 0 stands for the end of
    // the connection and not for an empty message.
    if (length == 0)
      return Ended();
    std::vector<unsigned char> message(static_cast<std::size_t>(length));
    ssize_t got = ::recv(fd_.get(), message.data(), message.size(), MSG_DONTWAIT);
    if (got != length) {
      if (got == 0)
        return Ended();
      return ERROR_INVALID_DATA;
    }
    if (message[0] != kDataMessage)
      continue;  // not ours to deliver
    pending_.assign(message.begin() + 1, message.end());
    pending_at_ = 0;
    // A flag is needed because an empty message is also pending: pending_ alone could not tell it
    // from no message.
    have_pending_ = true;
    return ERROR_SUCCESS;
  }
}

// Serves pending_ first and refills it through Receive. A 10-byte message read with a 4-byte
// buffer in message mode gives 4 and 4 bytes with ERROR_MORE_DATA, then 2 with ERROR_SUCCESS. In
// byte mode, messages of 4 and 8 bytes fill a 10-byte buffer in one call and leave 2 bytes
// pending.
DWORD Connection::Read(void* buffer, DWORD size, DWORD& done, ReadMode mode, DWORD timeout_ms) {
  done = 0;
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (shut_.load())
    return ERROR_PIPE_NOT_CONNECTED;
  Deadline deadline(timeout_ms);
  auto* out = static_cast<unsigned char*>(buffer);
  for (bool first = true;; first = false) {
    if (!have_pending_) {
      // Only the first round may block. Later ones take what is already queued, and an error there
      // is not reported, since this call has already taken a message; a lasting one shows on the
      // next read.
      DWORD received = Receive(deadline, first);
      if (received != ERROR_SUCCESS)
        return first ? received : ERROR_SUCCESS;
    }
    std::size_t available = pending_.size() - pending_at_;
    std::size_t count = std::min<std::size_t>(size - done, available);
    if (count > 0)
      std::memcpy(out + done, pending_.data() + pending_at_, count);
    pending_at_ += count;
    done += static_cast<DWORD>(count);
    if (pending_at_ < pending_.size()) {
      return mode == ReadMode::Message ? ERROR_MORE_DATA : ERROR_SUCCESS;
    }
    have_pending_ = false;
    pending_.clear();
    pending_at_ = 0;
    // A message read ends with its message; a byte read takes what else is there already.
    if (mode == ReadMode::Message || done == size)
      return ERROR_SUCCESS;
  }
}

// Sends type byte and payload as one record. The socket takes a record whole or not at all, so
// `done` is either 0 or `size`.
DWORD Connection::Write(const void* data, DWORD size, DWORD& done, DWORD timeout_ms) {
  done = 0;
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (shut_.load())
    return ERROR_PIPE_NOT_CONNECTED;
  Deadline deadline(timeout_ms);
  unsigned char header = kDataMessage;
  iovec parts[2] = {{&header, 1}, {const_cast<void*>(data), size}};
  msghdr message{};
  message.msg_iov = parts;
  // An empty write still sends the type byte and reaches the peer as an empty message.
  message.msg_iovlen = size > 0 ? 2 : 1;
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE could end the
    // process.
    ssize_t sent = ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent >= 0) {
      done = size;
      return ERROR_SUCCESS;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN: {
        DWORD waited = WaitFor(fd_.get(), POLLOUT, deadline);
        if (waited != ERROR_SUCCESS)
          return waited;
        continue;
      }
      case EPIPE:
      case ECONNRESET:
      case ENOTCONN:
        return shut_.load() ? ERROR_PIPE_NOT_CONNECTED : ERROR_NO_DATA;
      // The record is too long for the socket, so waiting for room would not help.
      case EMSGSIZE:
        return ERROR_INVALID_PARAMETER;
      default:
        return Win32ErrorFromErrno(errno);
    }
  }
}

DWORD Connection::Flush(DWORD timeout_ms) {
  Deadline deadline(timeout_ms);
  for (unsigned round = 0;; ++round) {
    if (shut_.load())
      return ERROR_PIPE_NOT_CONNECTED;
    // Our messages stay charged to this socket until the peer has read them.
    int queued = 0;
    if (::ioctl(fd_.get(), SIOCOUTQ, &queued) != 0)
      return Win32ErrorFromErrno(errno);
    // Checked before PeerClosed, so a peer that read everything and then closed still counts as a
    // successful flush.
    if (queued == 0)
      return ERROR_SUCCESS;
    if (PeerClosed())
      return ERROR_BROKEN_PIPE;
    if (deadline.Passed())
      return ERROR_SEM_TIMEOUT;
    PollPause(round);
  }
}

// Looks at the rest of a partly read message if there is one, else at the next message in the
// socket, and leaves both where they are. For a fresh 10-byte message and a size of 4 it reports 4
// copied, 10 available and 6 left; with a null buffer, 0 copied and the same other two.
DWORD Connection::Peek(void* buffer, DWORD size, DWORD* copied, DWORD* available,
                       DWORD* message_left) {
  std::lock_guard<std::mutex> lock(read_mutex_);
  if (shut_.load())
    return ERROR_PIPE_NOT_CONNECTED;
  std::vector<unsigned char> next;
  std::size_t offset = 0;
  if (have_pending_) {
    next.assign(pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_), pending_.end());
  } else {
    for (;;) {
      unsigned char probe = 0;
      ssize_t length = ::recv(fd_.get(), &probe, 1, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
      if (length < 0 && (errno == EINTR || errno == ECONNRESET))
        continue;
      if (length < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        break;
      if (length < 0)
        return Win32ErrorFromErrno(errno);
      if (length == 0)
        return Ended();
      next.resize(static_cast<std::size_t>(length));
      ssize_t got = ::recv(fd_.get(), next.data(), next.size(), MSG_PEEK | MSG_DONTWAIT);
      if (got != length)
        return ERROR_INVALID_DATA;
      // A message straight from the socket still has its type byte; pending_ has already lost it.
      offset = 1;
      break;
    }
  }
  std::size_t payload = next.size() > offset ? next.size() - offset : 0;
  std::size_t count = std::min<std::size_t>(size, payload);
  if (buffer != nullptr && count > 0)
    std::memcpy(buffer, next.data() + offset, count);
  if (copied != nullptr)
    *copied = buffer != nullptr ? static_cast<DWORD>(count) : 0;
  if (available != nullptr)
    *available = static_cast<DWORD>(payload);
  if (message_left != nullptr)
    *message_left = static_cast<DWORD>(payload - count);
  return ERROR_SUCCESS;
}

void Connection::Shutdown() {
  // Set before the socket is shut down, so that a thread woken by the shutdown finds the flag and
  // reports ERROR_PIPE_NOT_CONNECTED. No mutex is taken, because a waiting Read or Write holds its
  // own for the whole wait.
  shut_.store(true);
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool Connection::PeerClosed() const {
  // POLLRDHUP must be asked for, while poll reports POLLHUP unasked. The zero time-out makes this
  // a mere look.
  pollfd entry{fd_.get(), POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLHUP | POLLRDHUP)) != 0;
}

}  // namespace platform::pipe::detail
