// Accepts connections on a listening socket without spinning when descriptors run out.
//
// With the process (EMFILE) or the system (ENFILE) out of descriptors a pending connection
// stays readable on the listener and a plain accept loop retries at once. The acceptor keeps
// one spare descriptor: it gives it up to take the pending connection and close it, so the
// caller sees it refused instead of hanging, and tells the caller to back off a little.
#pragma once

#include <filesystem>

#include "platform/owned_fd.h"

namespace platform {

class Acceptor {
 public:
  // How long a caller should keep the listener out of its poll set after running out.
  static constexpr int kBackOffMs = 100;

  Acceptor();

  enum class Result { kAccepted, kNone, kExhausted };

  // One accept4 with the given flags. kNone: nothing pending (or a transient error);
  // kExhausted: out of descriptors, the pending connection was dropped.
  Result Accept(int listener, int flags, OwnedFd* client);

 private:
  OwnedFd spare_;
};

// Where a server of root's or of the machine root's owner listens beside `socket`, the socket
// every local user may connect to: mode 0600, so that only its own user and root reach it and
// their connections never wait in a queue that another user's flood of connections fills. Such
// clients try it first; the server still checks each peer there.
std::filesystem::path OwnSocketPath(const std::filesystem::path& socket);

}  // namespace platform
