// Pipes made with both ends owned.
#include "platform/owned_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/error.h"

namespace platform {

PipeEnds MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    SetLastErrorFromErrno();
    return {};
  }
  return {OwnedFd(fds[0]), OwnedFd(fds[1])};
}

}  // namespace platform
