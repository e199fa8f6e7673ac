// Socket helpers of the pipe area: socket paths of any length, peer credentials, bounded waits
// on a descriptor, and the small records of the connection set-up.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/owned_fd.h"
#include "platform/pipe.h"

namespace platform::pipe::detail {

// Every data message starts with this byte, so that an empty message is not mistaken for the
// end of the connection (recv gives 0 for both).
inline constexpr unsigned char kDataMessage = 0x01;

// The server's first message on a connection, and its answer on the wait socket.
enum class Greeting : unsigned char {
  kAccepted = 'A',  // the connection is an instance's
  kBusy = 'B',      // no instance is free
  kDenied = 'D',    // the server refuses this user
  kFree = 'F',      // (wait socket) an instance is free now
};

struct GreetingRecord {
  Greeting kind = Greeting::kBusy;
  bool message_type = true;
  bool server_reads = true;
  bool server_writes = true;
  DWORD server_pid = 0;
  DWORD default_timeout_ms = 0;
};
inline constexpr std::size_t kGreetingSize = 12;
void EncodeGreeting(const GreetingRecord& record, unsigned char (&out)[kGreetingSize]);
std::optional<GreetingRecord> DecodeGreeting(const unsigned char* data, std::size_t size);

// The pipe folder of the current machine root, created (0755) when missing.
std::filesystem::path PipeFolder();

// The file names of one pipe's sockets and lock file inside the pipe folder.
std::string SocketFileName(std::string_view name);
std::string WaitSocketFileName(std::string_view name);
std::string LockFileName(std::string_view name);

// A SOCK_SEQPACKET socket, non-blocking and close-on-exec.
OwnedFd MakeSocket();

// Connects to `file` in `folder`; errno on failure (0 on success). Paths too long for a socket
// address are reached through the folder's descriptor.
int ConnectTo(int fd, const std::filesystem::path& folder, const std::string& file);

// Binds `fd` to a socket file `file` in the folder of `folder_fd` with the given mode. The
// socket is bound in a private folder and renamed into place, so that it never exists with a
// wider mode. errno on failure.
int BindAs(int fd, int folder_fd, const std::string& file, mode_t mode);

std::optional<PeerCredentials> CredentialsOf(int fd);

// A deadline from a time-out in milliseconds; INFINITE gives none.
class Deadline {
 public:
  explicit Deadline(DWORD timeout_ms);
  // Milliseconds left for poll: -1 without a deadline, 0 when passed.
  int PollTimeout() const;
  bool Passed() const;

 private:
  bool infinite_;
  std::chrono::steady_clock::time_point at_;
};

// Waits for `events` on fd: ERROR_SUCCESS, ERROR_SEM_TIMEOUT, or the error of poll.
DWORD WaitFor(int fd, short events, const Deadline& deadline);

}  // namespace platform::pipe::detail
