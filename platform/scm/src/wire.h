// The messages between the service control manager's parts, over AF_UNIX SOCK_SEQPACKET
// sockets (one message per packet): a client and a supervisor (query, control, reply), and a
// supervisor and the dispatcher in its service (hello, start, status, control, control done).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/owned_fd.h"
#include "platform/scm.h"

namespace platform::scm::detail {

enum class Kind : std::uint32_t {
  kQuery = 1,         // client -> supervisor
  kControl = 2,       // client -> supervisor: code
  kReply = 3,         // supervisor -> client: code is the Win32 result, status
  kHello = 10,        // service -> supervisor: code is the process id
  kStart = 11,        // supervisor -> service: payload holds the service's arguments
  kStatus = 12,       // service -> supervisor: status
  kHandlerCall = 13,  // supervisor -> service: code, seq
  kHandlerDone = 14,  // service -> supervisor: code is the handler's result, seq
};

struct Message {
  Kind kind = Kind::kQuery;
  std::uint32_t code = 0;
  std::uint32_t seq = 0;
  ServiceStatus status;
  std::string payload;
};

// The largest payload: the start arguments, as long as a Windows command line may be.
inline constexpr std::size_t kMaxPayload = 64 * 1024;

// False (errno set) when the peer is gone or the message is too big.
bool SendMessage(int fd, const Message& message);

enum class Received { kMessage, kClosed, kTimeout, kBad };
// Waits up to `milliseconds` (-1: no limit) for one message. A malformed packet is kBad.
Received ReceiveMessage(int fd, Message& message, int milliseconds);

// NUL-separated arguments.
std::string JoinArguments(const std::vector<std::string>& args);
std::vector<std::string> SplitArguments(const std::string& payload);

// A listening socket at `path` (a stale file there is replaced) with `mode`: 0666 lets anyone
// connect, and the supervisor checks each peer.
OwnedFd ListenAt(const std::filesystem::path& path, mode_t mode = 0666);

// Connects to `path`, waiting at most `milliseconds`. Invalid with errno set on failure:
// ENOENT or ECONNREFUSED when nobody listens there.
OwnedFd ConnectTo(const std::filesystem::path& path, int milliseconds);

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
bool PeerOf(int fd, Peer& out);

// True for root, for our own uid and for the owner of the machine root: the identities that may
// change the machine's services.
bool MayManage(uid_t uid);

// Those, and the members of the admin group: the identities that may send a running service
// its controls (stop, pause, continue, its own controls).
bool MayControl(uid_t uid, gid_t gid);

}  // namespace platform::scm::detail
