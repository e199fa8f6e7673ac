// One connected pipe: a SOCK_SEQPACKET socket carrying one message per packet, with the rest of
// a message that did not fit the reader's buffer kept for the next read.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/pipe.h"
#include "socket_util.h"

namespace platform::pipe::detail {

class Connection {
 public:
  Connection(OwnedFd fd, PeerCredentials peer);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  DWORD Read(void* buffer, DWORD size, DWORD& done, ReadMode mode, DWORD timeout_ms);
  DWORD Write(const void* data, DWORD size, DWORD& done, DWORD timeout_ms);
  DWORD Flush(DWORD timeout_ms);
  DWORD Peek(void* buffer, DWORD size, DWORD* copied, DWORD* available, DWORD* message_left);

  // Ends the connection for both sides: blocked calls return, later ones fail with
  // ERROR_PIPE_NOT_CONNECTED, and the peer reads the end of the pipe.
  void Shutdown();
  // True when the peer has closed its end (whatever it sent may still be unread).
  bool PeerClosed() const;

  const PeerCredentials& peer() const { return peer_; }
  int descriptor() const { return fd_.get(); }

 private:
  // Takes the next whole message into pending_; ERROR_SUCCESS, ERROR_SEM_TIMEOUT,
  // ERROR_BROKEN_PIPE, ERROR_NO_DATA (nothing there without waiting, when `wait` is false).
  DWORD Receive(const Deadline& deadline, bool wait);
  DWORD Ended() const;

  OwnedFd fd_;
  PeerCredentials peer_;
  std::atomic<bool> shut_{false};
  std::mutex read_mutex_;
  std::vector<unsigned char> pending_;  // the unread part of the current message
  std::size_t pending_at_ = 0;
  bool have_pending_ = false;  // a message (perhaps empty) is waiting in pending_
  std::mutex write_mutex_;
};

}  // namespace platform::pipe::detail
