/*
 * Accepts one connection per call and keeps a descriptor on /dev/null in reserve from
 * construction, so that a full descriptor table can still be handled: the reserve is given up, the
 * waiting connection accepted and closed, and the reserve opened again.
 */
#include "platform/acceptor.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace platform {
namespace {

OwnedFd OpenSpare() {
  return OwnedFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

}  // namespace

Acceptor::Acceptor() : spare_(OpenSpare()) {}

Acceptor::Result Acceptor::Accept(int listener, int flags, OwnedFd* client) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, flags);
    if (fd >= 0) {
      client->Reset(fd);
      return Result::kAccepted;
    }
    if (errno == EINTR)
      continue;
    // Only a lack of descriptors goes on to the spare; EAGAIN and the rest give kNone.
    if (errno != EMFILE && errno != ENFILE)
      return Result::kNone;
    // Use the spare to take the pending connection off the queue, then take the spare back.
    spare_.Reset();
    int dropped = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (dropped >= 0)
      ::close(dropped);
    spare_ = OpenSpare();
    return Result::kExhausted;
  }
}

std::filesystem::path OwnSocketPath(const std::filesystem::path& socket) {
  std::filesystem::path own = socket;
  own += ".own";
  return own;
}

}  // namespace platform
