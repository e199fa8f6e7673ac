/*
 * Records how the processes of one machine root end, from the kernel's process events. The
 * constructor subscribes, notes what already runs and then starts a thread; Run reads the events
 * there and Handle keeps the watched processes and the list of ends up to date. The mutex guards
 * both, and the error text, against callers on other threads. The destructor wakes the thread
 * through a pipe and joins it.
 */
#include "systemtest/ProcessEndWatch.h"

#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/wmi_testing.h"

namespace systemtest {

namespace {

std::string CommOf(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

ProcessEndWatch::ProcessEndWatch(const std::filesystem::path& root) : root_(root.string()) {
  socket_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = CN_IDX_PROC;
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error_ = "process events connector: " + std::string(std::strerror(errno));
    return;
  }
  // Events come by the burst when a suite starts its programs: room for them.
  int buffer = 8 << 20;
  ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
  // A netlink header, the connector's message and the operation, one after the other.
  char listen[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(listen);
  header->nlmsg_len = sizeof listen;
  header->nlmsg_type = NLMSG_DONE;
  header->nlmsg_pid = static_cast<__u32>(::getpid());
  auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
  message->id.idx = CN_IDX_PROC;
  message->id.val = CN_VAL_PROC;
  message->len = sizeof(proc_cn_mcast_op);
  const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
  std::memcpy(message->data, &op, sizeof op);
  // Listening begins before the running processes are listed: one forked in between waits as an
  // event in the socket's buffer, whereas the other order could miss it.
  if (::send(socket_, listen, sizeof listen, 0) != static_cast<ssize_t>(sizeof listen) ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    error_ = "process events: " + std::string(std::strerror(errno));
    return;
  }
  // What runs already; the events from here on add what they start.
  {
    std::lock_guard lock(mutex_);
    for (pid_t pid : platform::testing::ProcessesOfMachine(root))
      watched_[pid] = CommOf(pid);
  }
  // Started last, since Run uses the socket, the pipe and the watched processes at once.
  thread_ = std::thread(&ProcessEndWatch::Run, this);
}

ProcessEndWatch::~ProcessEndWatch() {
  // Not joinable when the constructor gave up early; then there is no thread to wake. The join
  // must come before the descriptors are closed, as the thread polls them.
  if (thread_.joinable()) {
    char stop = 0;
    if (::write(wake_[1], &stop, 1) != 1) {
    }
    thread_.join();
  }
  for (int fd : {socket_, wake_[0], wake_[1]}) {
    if (fd >= 0)
      ::close(fd);
  }
}

// Can turn false long after construction, when Run finds that events were lost, so ask again
// before relying on the ends.
bool ProcessEndWatch::ok() const {
  std::lock_guard lock(mutex_);
  return error_.empty();
}

std::string ProcessEndWatch::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

// Compares whole NUL-separated entries, so a root /tmp/m1 does not match a process of /tmp/m10. An
// environment that cannot be read counts as not ours.
bool ProcessEndWatch::Ours(pid_t pid) const {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string environment((std::istreambuf_iterator<char>(in)), {});
  const std::string entry = std::string("WENDREL_MACHINE=") + root_;
  for (std::size_t at = 0; at < environment.size();) {
    const std::size_t end = environment.find('\0', at);
    if (environment.compare(at, (end == std::string::npos ? environment.size() : end) - at,
                            entry) == 0)
      return true;
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return false;
}

void ProcessEndWatch::Run() {
  std::vector<char> buffer(1 << 16);
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // After an interrupted poll both revents are still 0, so the loop simply goes round again.
    if (::poll(fds, 2, -1) < 0 && errno != EINTR)
      return;
    // Checked before the socket, so a stop wins over events still queued, which are then dropped.
    if (fds[1].revents != 0)
      return;
    if (fds[0].revents == 0)
      continue;
    ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
      // The kernel had no room left for an event. Reading goes on, but the list of ends may now
      // have gaps, which the error reports.
      if (errno == ENOBUFS) {
        std::lock_guard lock(mutex_);
        error_ = "process events were lost";
      }
      continue;
    }
    auto* header = reinterpret_cast<nlmsghdr*>(buffer.data());
    // The netlink macros compare the unsigned message length with the int that is left.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (int left = static_cast<int>(got); NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
      const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
      if (message->id.idx == CN_IDX_PROC && message->id.val == CN_VAL_PROC)
        Handle(message->data);
    }
#pragma GCC diagnostic pop
  }
}

void ProcessEndWatch::Handle(const void* data) {
  proc_event event;
  // Copied out because the payload starts 36 bytes into the message, which does not meet the
  // 8-byte alignment of proc_event.
  std::memcpy(&event, data, sizeof event);
  switch (event.what) {
    case proc_event::PROC_EVENT_FORK: {
      const pid_t parent = event.event_data.fork.parent_tgid;
      const pid_t child = event.event_data.fork.child_tgid;
      if (event.event_data.fork.child_pid != child)
        return;  // a thread
      std::lock_guard lock(mutex_);
      // A child carries its parent's name until it executes a program of its own; children of
      // unwatched processes are ignored.
      if (auto it = watched_.find(parent); it != watched_.end())
        watched_[child] = it->second;
      return;
    }
    case proc_event::PROC_EVENT_EXEC: {
      const pid_t pid = event.event_data.exec.process_tgid;
      // The /proc reads happen before the lock is taken, so they do not hold up callers.
      const bool ours = Ours(pid);
      const std::string name = CommOf(pid);
      std::lock_guard lock(mutex_);
      // A process already watched stays so even if its new program was given an environment
      // without the machine's entry.
      if (ours || watched_.count(pid) != 0)
        watched_[pid] = name;
      return;
    }
    case proc_event::PROC_EVENT_EXIT: {
      const pid_t pid = event.event_data.exit.process_pid;
      if (pid != event.event_data.exit.process_tgid)
        return;  // a thread
      std::lock_guard lock(mutex_);
      auto it = watched_.find(pid);
      if (it == watched_.end())
        return;
      // The exit code has the layout of a wait status: 256 is exit code 1, 11 is a death by signal
      // 11, and 139 the same with a core dump.
      ends_.push_back({pid, it->second, static_cast<int>(event.event_data.exit.exit_code)});
      // The kernel may reuse the number, and a stranger's end must not be taken for ours.
      watched_.erase(it);
      return;
    }
    default:
      return;
  }
}

std::vector<ProcessEndWatch::End> ProcessEndWatch::Ends() const {
  std::lock_guard lock(mutex_);
  return ends_;
}

// Leaves out the signals the caller expects: with SIGKILL in the set, status 9 is dropped while
// 139 is still reported as signal 11.
std::vector<std::string> ProcessEndWatch::SignalDeaths(const std::set<int>& by_design) const {
  std::vector<std::string> deaths;
  for (const End& end : Ends()) {
    if (WIFSIGNALED(end.status) && by_design.count(WTERMSIG(end.status)) == 0) {
      deaths.push_back(end.name + " (" + std::to_string(end.pid) +
                       "): signal " + std::to_string(WTERMSIG(end.status)) + " " +
                       strsignal(WTERMSIG(end.status)));
    }
  }
  return deaths;
}

// AddressSanitizer would otherwise catch these signals and end the process with an exit code,
// which SignalDeaths does not count. Call it before starting the programs, which inherit the
// variable. The additions go last, since a later option overrides an earlier one.
void ProcessEndWatch::LeaveCrashSignalsToTheProcess() {
  const char* options = std::getenv("ASAN_OPTIONS");
  std::string more = options != nullptr ? std::string(options) + ":" : std::string();
  more += "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigfpe=0:handle_sigill=0";
  ::setenv("ASAN_OPTIONS", more.c_str(), 1);
}

}  // namespace systemtest
