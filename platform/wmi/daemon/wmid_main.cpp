// wmid: the WMI service of one machine root. Listens on run/wmi/wmid.sock, serves each
// connection on a thread of its own (calls re-enter through providers), and stops on SIGTERM
// or SIGINT after the requests under way are answered.
//
//   wmid [--foreground] [--provider-timeout=SECONDS] [--provider-idle=SECONDS]
//        [--reply-timeout=SECONDS]
//
// Providers get 60 seconds to complete a call and are released after 300 idle seconds, and a
// peer 60 seconds to take a whole reply, unless the options (or WENDREL_WMI_PROVIDER_TIMEOUT /
// WENDREL_WMI_PROVIDER_IDLE / WENDREL_WMI_REPLY_TIMEOUT, in milliseconds) say otherwise.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/acceptor.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/registry.h"
#include "platform/trust.h"
#include "platform/wmi/cimv2.h"
#include "platform/wmi/hosting/provider_host.h"
#include "platform/wmi/protocol.h"
#include "platform/wmi/repository.h"
#include "platform/wmi/status.h"
#include "service.h"

namespace {

using platform::OwnedFd;
namespace wmi = platform::wmi;
namespace protocol = platform::wmi::protocol;

constexpr auto kDrainWait = std::chrono::seconds(10);

// Each connection holds a thread. Root and wmid's own user keep a reserve that nobody else
// reaches; callers outside the admin group share a part of the rest, each user a small slice,
// and each member of the group has a cap of its own, so no local user (and no one member) can
// take the service from root or the others.
constexpr int kMaxConnections = 512;
constexpr int kReservedForTrusted = 64;
constexpr int kMaxUnprivileged = 256;
constexpr int kMaxPerUser = 32;
constexpr int kMaxPerMember = 64;

// What callers other than root and wmid's own user may make wmid hold: the requests it is
// reading and the replies it has not sent yet, each user up to a share, all together up to a
// total. A reply beyond them is answered with WBEM_E_OUT_OF_MEMORY; a request is refused
// before its payload is read.
constexpr std::size_t kMemoryPerUser = 64u << 20;
constexpr std::size_t kMemoryTotal = 256u << 20;

// A frame of a reply that its peer has not taken whole in this time (it reads nothing, or only
// a trickle) ends the connection, and the reply is dropped.
constexpr std::chrono::milliseconds kSendTimeout{30000};
// The same for a whole reply, by default: the time wmid waits for its peer to take the
// frames, all of them together. What the reply's objects hold is held that long at most.
constexpr std::chrono::milliseconds kDefaultReplyTimeout{60000};

bool Trusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// The bytes each untrusted caller holds in wmid, against their share and the total.
class MemoryShares {
 public:
  bool Take(uid_t uid, std::size_t bytes) {
    if (Trusted(uid) || bytes == 0)
      return true;
    std::lock_guard<std::mutex> guard(mutex_);
    std::size_t& mine = held_[uid];
    if (mine + bytes > kMemoryPerUser || total_ + bytes > kMemoryTotal) {
      if (mine == 0)
        held_.erase(uid);
      return false;
    }
    mine += bytes;
    total_ += bytes;
    return true;
  }
  void Give(uid_t uid, std::size_t bytes) {
    if (Trusted(uid) || bytes == 0)
      return;
    std::lock_guard<std::mutex> guard(mutex_);
    total_ -= bytes;
    if ((held_[uid] -= bytes) == 0)
      held_.erase(uid);
  }

 private:
  std::mutex mutex_;
  std::map<uid_t, std::size_t> held_;
  std::size_t total_ = 0;
};

// Bytes taken from the shares for as long as it lives.
class HeldBytes {
 public:
  HeldBytes(MemoryShares& shares, uid_t uid) : shares_(shares), uid_(uid) {}
  ~HeldBytes() { Release(); }
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;
  bool Take(std::size_t bytes) {
    Release();
    if (!shares_.Take(uid_, bytes))
      return false;
    bytes_ = bytes;
    return true;
  }
  void Release() {
    shares_.Give(uid_, bytes_);
    bytes_ = 0;
  }

 private:
  MemoryShares& shares_;
  uid_t uid_;
  std::size_t bytes_ = 0;
};

void Log(const char* format, ...) {
  char when[32];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::fprintf(stderr, "%s wmid[%d]: ", when, static_cast<int>(::getpid()));
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// Members of the admin group (the machine root's configuration names it), root and the user
// wmid runs as may change the repository.
class AccessPolicy {
 public:
  explicit AccessPolicy(std::optional<gid_t> admin) : admin_(admin) {}

  bool Privileged(uid_t uid, gid_t gid) const {
    if (uid == 0 || uid == ::geteuid())
      return true;
    return admin_ && platform::InGroup(uid, gid, *admin_);
  }

 private:
  std::optional<gid_t> admin_;
};

// Bytes taken from the shares as one request's objects are read, given back together when
// the request is answered: the request holds them until then.
class RequestHold : public wmi::MemoryBudget {
 public:
  RequestHold(MemoryShares& shares, const wmi::Caller& caller, protocol::Op op)
      : shares_(shares), caller_(caller), op_(op) {}
  ~RequestHold() { shares_.Give(caller_.uid, bytes_); }
  RequestHold(const RequestHold&) = delete;
  RequestHold& operator=(const RequestHold&) = delete;

  bool Take(std::size_t bytes) override {
    if (shares_.Take(caller_.uid, bytes)) {
      bytes_ += bytes;
      return true;
    }
    Log("the objects of a reply to uid %u (request %u) are over what the user may hold; "
        "answered WBEM_E_OUT_OF_MEMORY",
        static_cast<unsigned>(caller_.uid), static_cast<unsigned>(op_));
    return false;
  }

 private:
  MemoryShares& shares_;
  const wmi::Caller& caller_;
  protocol::Op op_;
  std::size_t bytes_ = 0;
};

// Sends the frames of one answer. Each frame is taken from the caller's share until it is
// sent, so a peer that stops reading holds one frame of wmid's memory beside the answer's
// objects; one it cannot take, or one over the frame limit, ends the answer with a frame of
// WBEM_E_OUT_OF_MEMORY or WBEM_E_TOO_MUCH_DATA. Each frame must be taken within the send
// timeout, and all of them within `replyTimeout`, or the connection ends.
class FrameSender : public wmi::ReplySink {
 public:
  FrameSender(int fd, protocol::Op op, const wmi::Caller& caller, HeldBytes& held,
              std::chrono::milliseconds replyTimeout)
      : fd_(fd), op_(op), caller_(caller), held_(held), left_(replyTimeout) {}

  bool Send(std::vector<std::uint8_t>& payload) override {
    if (broken_ || refused_)
      return false;
    if (payload.size() > protocol::kMaxPayload) {
      Log("a reply of %zu bytes to uid %u (request %u) is over the frame limit of %zu "
          "bytes; answered WBEM_E_TOO_MUCH_DATA",
          payload.size(), static_cast<unsigned>(caller_.uid), static_cast<unsigned>(op_),
          static_cast<std::size_t>(protocol::kMaxPayload));
      return Refuse(WBEM_E_TOO_MUCH_DATA);
    }
    if (!held_.Take(payload.size())) {
      Log("a reply of %zu bytes to uid %u (request %u) is over what the user may hold "
          "unsent; answered WBEM_E_OUT_OF_MEMORY",
          payload.size(), static_cast<unsigned>(caller_.uid), static_cast<unsigned>(op_));
      return Refuse(WBEM_E_OUT_OF_MEMORY);
    }
    broken_ = !SendWithin(payload);
    held_.Release();
    return !broken_;
  }
  // The peer is gone or took nothing for the send timeout: the connection ends.
  bool broken() const { return broken_; }

 private:
  bool Refuse(HRESULT hr) {
    refused_ = true;
    wmi::Writer w;
    w.I32(hr);
    broken_ = !SendWithin(w.bytes());
    return false;
  }

  // One frame, within what is left of the reply's time; what the peer took of it is spent.
  bool SendWithin(const std::vector<std::uint8_t>& payload) {
    using Clock = std::chrono::steady_clock;
    bool sent = false;
    if (left_ > std::chrono::milliseconds::zero()) {
      const Clock::time_point start = Clock::now();
      sent = protocol::SendFrameWithin(fd_, op_, payload, std::min(kSendTimeout, left_));
      left_ -= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    }
    if (!sent && left_ <= std::chrono::milliseconds::zero()) {
      Log("uid %u has not taken a reply (request %u) whole in its time; the connection is "
          "closed",
          static_cast<unsigned>(caller_.uid), static_cast<unsigned>(op_));
    }
    return sent;
  }

  int fd_;
  protocol::Op op_;
  const wmi::Caller& caller_;
  HeldBytes& held_;
  std::chrono::milliseconds left_;
  bool broken_ = false;
  bool refused_ = false;
};

class Server {
 public:
  Server(wmi::Service& service, const AccessPolicy& policy, std::chrono::milliseconds replyTimeout)
      : service_(service), policy_(policy), replyTimeout_(replyTimeout) {}

  void Serve(OwnedFd fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
      return;
    wmi::Caller caller;
    caller.uid = cred.uid;
    caller.gid = cred.gid;
    caller.pid = cred.pid;
    caller.privileged = policy_.Privileged(cred.uid, cred.gid);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (stopping_ || !Admit(caller))
        return;  // closing the connection refuses it
      open_.insert(fd.get());
      ++threads_;
      if (Trusted(caller.uid))
        ++trusted_threads_;
    }
    int raw = fd.get();
    try {
      std::thread([this, caller, fd = std::move(fd)]() mutable {
        Converse(fd.get(), caller);
        std::lock_guard<std::mutex> guard(mutex_);
        open_.erase(fd.get());
        fd.Reset();
        Leave(caller);
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: this connection is refused, the others go on.
      std::lock_guard<std::mutex> guard(mutex_);
      open_.erase(raw);
      Leave(caller);
    }
  }

  // Ends every connection after its current request and waits (bounded) for the threads.
  bool Drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    stopping_ = true;
    for (int fd : open_)
      ::shutdown(fd, SHUT_RD);
    return idle_.wait_for(lock, kDrainWait, [this] { return threads_ == 0; });
  }

 private:
  // A client that goes away mid-request, sends more than its rights allow, or asks for more
  // memory than there is ends only its own connection.
  void Converse(int fd, const wmi::Caller& caller) {
    try {
      protocol::Op op;
      std::vector<std::uint8_t> request;
      HeldBytes held(shares_, caller.uid);    // the request being read and answered
      HeldBytes frame(shares_, caller.uid);   // the answer's frame being sent
      auto admit = [&held](std::uint32_t size) { return held.Take(size); };
      while (protocol::ReceiveRequest(fd, caller.privileged, &op, &request, admit)) {
        FrameSender sender(fd, op, caller, frame, replyTimeout_);
        RequestHold objects(shares_, caller, op);
        service_.Handle(op, request, caller, sender, &objects);
        request = {};
        held.Release();
        if (sender.broken())
          break;
      }
    } catch (const std::bad_alloc&) {
      Log("out of memory serving uid %u; its connection is closed",
          static_cast<unsigned>(caller.uid));
    }
  }

  // Under mutex_.
  bool Admit(const wmi::Caller& caller) {
    if (threads_ >= kMaxConnections)
      return false;
    if (Trusted(caller.uid))
      return true;
    if (threads_ - trusted_threads_ >= kMaxConnections - kReservedForTrusted)
      return false;
    int& mine = per_user_[caller.uid];
    if (mine >= (caller.privileged ? kMaxPerMember : kMaxPerUser) ||
        (!caller.privileged && unprivileged_ >= kMaxUnprivileged)) {
      if (mine == 0)
        per_user_.erase(caller.uid);
      return false;
    }
    ++mine;
    if (!caller.privileged)
      ++unprivileged_;
    return true;
  }

  // Under mutex_; undoes Admit and counts the thread out.
  void Leave(const wmi::Caller& caller) {
    if (Trusted(caller.uid)) {
      --trusted_threads_;
    } else {
      if (!caller.privileged)
        --unprivileged_;
      if (--per_user_[caller.uid] == 0)
        per_user_.erase(caller.uid);
    }
    if (--threads_ == 0)
      idle_.notify_all();
  }

  wmi::Service& service_;
  const AccessPolicy& policy_;
  const std::chrono::milliseconds replyTimeout_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::set<int> open_;
  std::map<uid_t, int> per_user_;
  int unprivileged_ = 0;
  int threads_ = 0;
  int trusted_threads_ = 0;
  MemoryShares shares_;
  bool stopping_ = false;
};

OwnedFd Listen(const std::filesystem::path& path) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    Log("the socket path %s is %zu bytes long, over the %zu a socket path may have: choose a "
        "shorter machine root (WENDREL_MACHINE)",
        text.c_str(), text.size(), sizeof addr.sun_path - 1);
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  ::unlink(text.c_str());  // a stale socket of a wmid that died; the lock says none runs
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return {};
  // Every local user may connect; each request is checked against the caller's credentials.
  ::chmod(text.c_str(), 0666);
  if (::listen(fd.get(), 128) != 0)
    return {};
  return fd;
}

void CloseInheritedFds() {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536)
    max = 65536;
  for (int fd = 3; fd < max; ++fd)
    ::close(fd);
}

// Runs in the background: detached from the starter's session and its terminal and pipes, so
// a starter waiting for its own children's output is not held up by wmid.
bool Daemonize() {
  pid_t pid = ::fork();
  if (pid < 0)
    return false;
  if (pid > 0)
    ::_exit(0);
  ::setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  std::string log = platform::MachinePath("wmi/wmid.log").string();
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (null_fd >= 0)
    ::dup2(null_fd, 0);
  if (log_fd >= 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
  } else if (null_fd >= 0) {
    ::dup2(null_fd, 1);
    ::dup2(null_fd, 2);
  }
  if (null_fd > 2)
    ::close(null_fd);
  if (log_fd > 2)
    ::close(log_fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool foreground = false;
  wmi::hosting::HostOptions host_options = wmi::hosting::HostOptions::FromEnvironment();
  DWORD reply_timeout_ms = static_cast<DWORD>(kDefaultReplyTimeout.count());
  if (const char* text = std::getenv("WENDREL_WMI_REPLY_TIMEOUT"); text != nullptr && *text) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != 0 || value == 0 || value > 86400000ul) {
      std::fprintf(stderr, "wmid: WENDREL_WMI_REPLY_TIMEOUT must be 1 to 86400000 ms\n");
      return 2;
    }
    reply_timeout_ms = static_cast<DWORD>(value);
  }
  auto seconds = [](const std::string& text, DWORD* out) {
    char* end = nullptr;
    unsigned long value = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || value == 0 || value > 86400)
      return false;
    *out = static_cast<DWORD>(value * 1000);
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    bool valid = true;
    if (arg == "--foreground") {
      foreground = true;
    } else if (arg.rfind("--provider-timeout=", 0) == 0) {
      valid = seconds(arg.substr(19), &host_options.call_timeout_ms);
    } else if (arg.rfind("--provider-idle=", 0) == 0) {
      valid = seconds(arg.substr(16), &host_options.idle_release_ms);
    } else if (arg.rfind("--reply-timeout=", 0) == 0) {
      valid = seconds(arg.substr(16), &reply_timeout_ms);
    } else {
      valid = false;
    }
    if (!valid) {
      std::fprintf(stderr,
                   "usage: wmid [--foreground] [--provider-timeout=SECONDS] "
                   "[--provider-idle=SECONDS] [--reply-timeout=SECONDS]\n");
      return 2;
    }
  }
  CloseInheritedFds();
  // Root serves, and writes into, only a machine root that root owns.
  if (std::string why = platform::MachineRootRefusal(); !why.empty()) {
    Log("refused: %s", why.c_str());
    return 1;
  }
  if (!foreground && !Daemonize())
    return 1;

  if (!platform::EnsurePrivateDir(protocol::RunDir(), 0755)) {
    Log("the folder %s belongs to someone else or others may write it", protocol::RunDir().c_str());
    return 1;
  }
  OwnedFd lock = platform::OpenOwnerLock(protocol::RunDir() / "wmid.lock");
  if (!lock.valid()) {
    Log("cannot open the lock file: %s", std::strerror(errno));
    return 1;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    // Another wmid serves this machine root.
    return 0;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  OwnedFd stop(::signalfd(-1, &signals, SFD_CLOEXEC));

  HRESULT hr = 0;
  std::filesystem::path db = platform::MachinePath("wmi/repository.db");
  auto repository = wmi::Repository::Open(db, &hr);
  if (!repository) {
    Log("cannot open the repository %s: 0x%08X", db.c_str(), static_cast<unsigned>(hr));
    return 1;
  }
  host_options.log = [](const std::string& line) { Log("%s", line.c_str()); };
  wmi::hosting::ProviderHost providers(*repository, host_options);
  hr = wmi::cimv2::Install(*repository, providers, wmi::cimv2::Sources::FromEnvironment());
  if (FAILED(hr))
    Log("cannot create the classes of root\\cimv2: 0x%08X", static_cast<unsigned>(hr));
  // What the MOF files of the autorecover list declare and the repository lacks comes back
  // before the first client is served.
  wmi::RecoverAutorecoverMofs(*repository, ::geteuid(),
                              [](const std::string& line) { Log("%s", line.c_str()); });
  wmi::Service service(*repository, providers);
  AccessPolicy policy(platform::AdminGroupId());
  platform::registry::KeepViewPublished();
  Server server(service, policy, std::chrono::milliseconds(reply_timeout_ms));

  std::filesystem::path socket_path = protocol::SocketPath();
  OwnedFd listener = Listen(socket_path);
  if (!listener.valid()) {
    Log("cannot listen on %s: %s", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  {
    std::ofstream pid_file(protocol::PidPath(), std::ios::trunc);
    pid_file << ::getpid() << "\n";
  }
  Log("serving %s", platform::MachineRoot().c_str());

  platform::Acceptor acceptor;
  bool backing_off = false;
  for (;;) {
    // Out of descriptors, the listener stays out of the poll set a while instead of spinning.
    pollfd fds[2] = {{backing_off ? -1 : listener.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, backing_off ? platform::Acceptor::kBackOffMs : -1);
    backing_off = false;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      Log("poll failed: %s", std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0) {
      signalfd_siginfo info{};
      if (::read(stop.get(), &info, sizeof info) == sizeof info && info.ssi_signo == SIGHUP) {
        continue;
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      OwnedFd client;
      switch (acceptor.Accept(listener.get(), SOCK_CLOEXEC, &client)) {
        case platform::Acceptor::Result::kAccepted:
          server.Serve(std::move(client));
          break;
        case platform::Acceptor::Result::kExhausted:
          Log("out of file descriptors; a connection was refused");
          backing_off = true;
          break;
        case platform::Acceptor::Result::kNone:
          break;
      }
    }
  }
  // No new connections; answer what is under way, then close the repository.
  ::unlink(socket_path.c_str());
  listener.Reset();
  if (!server.Drain()) {
    // Threads still use the repository; the database stays consistent without a close.
    Log("requests still running at shutdown");
    ::_exit(1);
  }
  repository.reset();
  std::error_code ec;
  std::filesystem::remove(protocol::PidPath(), ec);
  Log("stopped");
  return 0;
}
