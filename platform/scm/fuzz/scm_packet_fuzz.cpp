// One packet on a service control manager socket, as a client, a supervisor or a service
// would send it: received and decoded, its start arguments split, and the message sent and
// received again, which must give the same message back.
#include <sys/socket.h>

#include <cstdlib>

#include "fuzz_target.h"
#include "wire.h"

namespace {

namespace detail = platform::scm::detail;

// The two ends of one packet socket, for the life of the process.
struct SocketPair {
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      std::abort();
    sender = platform::OwnedFd(fds[0]);
    receiver = platform::OwnedFd(fds[1]);
    // Room for the largest packet the receiver reads, and more.
    int size = 1 << 20;
    ::setsockopt(sender.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  platform::OwnedFd sender;
  platform::OwnedFd receiver;
};

SocketPair& Sockets() {
  static SocketPair pair;
  return pair;
}

bool SameMessage(const detail::Message& a, const detail::Message& b) {
  const auto& s = a.status;
  const auto& t = b.status;
  return a.kind == b.kind && a.code == b.code && a.seq == b.seq && a.payload == b.payload &&
         s.type == t.type && s.state == t.state && s.controls_accepted == t.controls_accepted &&
         s.win32_exit_code == t.win32_exit_code && s.service_exit_code == t.service_exit_code &&
         s.checkpoint == t.checkpoint && s.wait_hint == t.wait_hint && s.process_id == t.process_id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A packet past the reader's buffer is cut by the socket layer, which is not the parser.
  if (size > 2 * (48 + detail::kMaxPayload))
    return 0;
  SocketPair& sockets = Sockets();
  if (::send(sockets.sender.get(), data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size))
    return 0;
  detail::Message message;
  if (detail::ReceiveMessage(sockets.receiver.get(), message, 1000) != detail::Received::kMessage)
    return 0;
  if (message.kind == detail::Kind::kStart) {
    auto args = detail::SplitArguments(message.payload);
    if (detail::SplitArguments(detail::JoinArguments(args)) != args)
      std::abort();
  }
  if (!detail::SendMessage(sockets.sender.get(), message))
    return 0;  // a payload above the bound, refused as it should be
  detail::Message again;
  if (detail::ReceiveMessage(sockets.receiver.get(), again, 1000) != detail::Received::kMessage ||
      !SameMessage(message, again)) {
    std::abort();
  }
  return 0;
}
