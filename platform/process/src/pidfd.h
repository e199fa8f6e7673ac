// Process descriptors through their system calls: the C library's header of this version
// declares them without C linkage.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::detail {

inline int PidfdOpen(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
}

inline int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0u));
}

}  // namespace platform::detail
