// wmid: the WMI service of one machine root. Listens on run/wmi/wmid.sock, serves each
// connection on a thread of its own (calls re-enter through providers), and stops on SIGTERM
// or SIGINT after the requests under way are answered.
//
//   wmid [--foreground] [--provider-timeout=SECONDS] [--provider-idle=SECONDS]
//        [--reply-timeout=SECONDS] [--request-timeout=SECONDS]
//        [--object-cache=MIB] [--class-cache=MIB]
//
// Providers get 60 seconds to complete a call and are released after 300 idle seconds, a peer
// 60 seconds to take a whole reply and 30 seconds to send its next whole request, unless the
// options (or WENDREL_WMI_PROVIDER_TIMEOUT / WENDREL_WMI_PROVIDER_IDLE /
// WENDREL_WMI_REPLY_TIMEOUT / WENDREL_WMI_REQUEST_TIMEOUT, in milliseconds) say otherwise.
// It keeps up to 64 MiB of decoded instances and class lists and 16 MiB of resolved classes
// (the options, 1 to 4096 MiB, or WENDREL_WMI_OBJECT_CACHE / WENDREL_WMI_CLASS_CACHE, 64 to
// 4194304 KiB).
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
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
// A connection that has sent no whole request this long after it came or after its last
// answer is closed: a silent connection holds a thread and a place in its user's share.
constexpr std::chrono::milliseconds kDefaultRequestTimeout{30000};

bool Trusted(uid_t uid) {
  return uid == 0 || uid == ::geteuid();
}

// The bounds of the caches a setting may give, in KiB (the options give whole MiB).
constexpr std::size_t kMinCacheKiB = 64;
constexpr std::size_t kMaxCacheKiB = std::size_t{4} << 20;

// A whole decimal number from `min` to `max`, nothing else.
bool InRange(const char* text, std::size_t min, std::size_t max, std::size_t* out) {
  if (text[0] < '0' || text[0] > '9')
    return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != 0 || errno == ERANGE || value < min || value > max)
    return false;
  *out = static_cast<std::size_t>(value);
  return true;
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

// Room held at the end of the log for the lines still to come: a full disk leaves its lines
// (what failed for want of room among them) a place to go.
constexpr off_t kLogRoom = 256 * 1024;
constexpr off_t kLogRoomLow = 64 * 1024;

void KeepLogRoom() {
  struct stat st {};
  if (::fstat(STDERR_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
    return;
  if (static_cast<off_t>(st.st_blocks) * 512 - st.st_size < kLogRoomLow)
    ::fallocate(STDERR_FILENO, FALLOC_FL_KEEP_SIZE, st.st_size, kLogRoom);
}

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
  KeepLogRoom();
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

// Gives the heaps' free pages back to the system a moment after a large answer has let go of
// its objects: small objects freed in the middle of a heap stay with the process otherwise.
// Requests ending close together are given back together.
class HeapTrimmer {
 public:
  static HeapTrimmer& Get() {
    static HeapTrimmer* trimmer = new HeapTrimmer();  // its thread runs until the process ends
    return *trimmer;
  }
  void Wanted() {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      wanted_ = true;
    }
    wake_.notify_one();
  }

 private:
  HeapTrimmer() {
    std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        wake_.wait(lock, [this] { return wanted_; });
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        lock.lock();
        wanted_ = false;
        lock.unlock();
        ::malloc_trim(0);
        lock.lock();
      }
    }).detach();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool wanted_ = false;
};

// An answer whose objects held this much has the heaps trimmed after it.
constexpr std::size_t kTrimAfterBytes = 4u << 20;

// Bytes taken from the shares as one request's objects are read, given back together when
// the request is answered: the request holds them until then.
class RequestHold : public wmi::MemoryBudget {
 public:
  RequestHold(MemoryShares& shares, const wmi::Caller& caller, protocol::Op op)
      : shares_(shares), caller_(caller), op_(op) {}
  ~RequestHold() {
    shares_.Give(caller_.uid, bytes_);
    if (bytes_ >= kTrimAfterBytes)
      HeapTrimmer::Get().Wanted();
  }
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
  Server(wmi::Service& service, const AccessPolicy& policy, std::chrono::milliseconds replyTimeout,
         std::chrono::milliseconds requestTimeout)
      : service_(service),
        policy_(policy),
        replyTimeout_(replyTimeout),
        requestTimeout_(requestTimeout) {}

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
    caller.trusted = Trusted(cred.uid);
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
      for (;;) {
        const auto deadline = std::chrono::steady_clock::now() + requestTimeout_;
        protocol::Received received =
            protocol::ReceiveRequestBy(fd, caller.privileged, &op, &request, admit, deadline);
        if (received == protocol::Received::kSilent)
          protocol::SendClosing(fd);  // a request sent from now on is not read: sent again
        if (received != protocol::Received::kRequest)
          break;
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
  const std::chrono::milliseconds requestTimeout_;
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

OwnedFd Listen(const std::filesystem::path& path, mode_t mode) {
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
  // Each request is checked against the caller's credentials, wherever it came in.
  ::chmod(text.c_str(), mode);
  if (::listen(fd.get(), 128) != 0)
    return {};
  return fd;
}

// A connection on root's own socket from anyone else came in the moment before its mode was
// set: it is dropped.
bool TrustedPeer(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && Trusted(cred.uid);
}

// What the users' shares bound is what wmid holds: a large block (a row's text, a frame) is
// mapped for itself and goes back to the system the moment it is freed. By default the
// allocator raises that threshold to the largest block freed, after which such blocks come from
// the heaps of the threads that made them and stay there once freed, for a next one of their
// size that may never come to that thread.
void KeepLargeBlocksApart() {
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void CloseInheritedFds() {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536)
    max = 65536;
  for (int fd = 3; fd < max; ++fd)
    ::close(fd);
}

// Runs in the background: detached from the starter's session and its terminal and pipes, so
// a starter waiting for its own children's output is not held up by wmid. The first process
// ends once the daemon serves (exit code 0) or has given up (1), so that its starter knows
// which without waiting on the socket; `ready` is the daemon's end of that pipe.
bool Daemonize(OwnedFd& ready) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0)
    return false;
  pid_t pid = ::fork();
  if (pid < 0)
    return false;
  if (pid > 0) {
    ::close(ends[1]);
    // Bounded, though the starter has its own bound and the daemon answers or ends long before.
    pollfd entry{ends[0], POLLIN, 0};
    char served = 0;
    bool ok = ::poll(&entry, 1, 600000) == 1 && ::read(ends[0], &served, 1) == 1;
    ::_exit(ok ? 0 : 1);
  }
  ::close(ends[0]);
  ready.Reset(ends[1]);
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

// Tells the first process that a wmid serves this machine root.
void TellServing(OwnedFd& ready) {
  if (ready.valid()) {
    [[maybe_unused]] ssize_t ignored = ::write(ready.get(), "1", 1);
    ready.Reset();
  }
}

// A wmid that a test started (WENDREL_TESTING) ends with its test: when the test's machine
// root is removed, or when the test program that WENDREL_TEST_PID names has ended, as when its
// time-out killed it. Outside tests nothing is watched.
class TestEndWatch {
 public:
  TestEndWatch() {
    const char* testing = std::getenv("WENDREL_TESTING");
    if (testing == nullptr || *testing == '\0')
      return;
    root_.Reset(::open(platform::MachineRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const char* text = std::getenv("WENDREL_TEST_PID");
    char* end = nullptr;
    const long pid = text != nullptr ? std::strtol(text, &end, 10) : 0;
    if (text == nullptr || end == text || *end != '\0' || pid <= 1 || pid > 0x3FFFFFFF)
      return;
    test_.Reset(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
    test_gone_ = !test_.valid() && errno == ESRCH;
  }
  // The descriptor that becomes readable when the test program ends, -1 for none.
  int TestFd() const { return test_.valid() ? test_.get() : -1; }
  // How often the machine root is looked at, -1 for never.
  int CheckMs() const { return root_.valid() ? 1000 : -1; }
  // What ended the test, nullptr while it goes on.
  const char* Ended(short test_events) const {
    struct stat st {};
    if (test_gone_ || test_events != 0)
      return "the test program that started it has ended";
    if (root_.valid() && (::fstat(root_.get(), &st) != 0 || st.st_nlink == 0))
      return "its machine root was removed";
    return nullptr;
  }

 private:
  OwnedFd root_;
  OwnedFd test_;
  bool test_gone_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  KeepLargeBlocksApart();
  bool foreground = false;
  wmi::hosting::HostOptions host_options = wmi::hosting::HostOptions::FromEnvironment();
  DWORD reply_timeout_ms = static_cast<DWORD>(kDefaultReplyTimeout.count());
  DWORD request_timeout_ms = static_cast<DWORD>(kDefaultRequestTimeout.count());
  for (auto [name, out] : {std::pair{"WENDREL_WMI_REPLY_TIMEOUT", &reply_timeout_ms},
                           std::pair{"WENDREL_WMI_REQUEST_TIMEOUT", &request_timeout_ms}}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0)
      continue;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != 0 || value == 0 || value > 86400000ul || *text == '-') {
      std::fprintf(stderr, "wmid: %s must be 1 to 86400000 ms\n", name);
      return 2;
    }
    *out = static_cast<DWORD>(value);
  }
  std::size_t object_cache_bytes = wmi::kDefaultObjectCacheBytes;
  std::size_t class_cache_bytes = wmi::kDefaultResolvedClassBytes;
  for (auto [name, out] : {std::pair{"WENDREL_WMI_OBJECT_CACHE", &object_cache_bytes},
                           std::pair{"WENDREL_WMI_CLASS_CACHE", &class_cache_bytes}}) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == 0)
      continue;
    std::size_t kib = 0;
    if (!InRange(text, kMinCacheKiB, kMaxCacheKiB, &kib)) {
      std::fprintf(stderr, "wmid: %s must be %zu to %zu KiB\n", name, kMinCacheKiB, kMaxCacheKiB);
      return 2;
    }
    *out = kib << 10;
  }
  auto mebibytes = [](const std::string& text, std::size_t* out) {
    std::size_t mib = 0;
    if (!InRange(text.c_str(), 1, kMaxCacheKiB >> 10, &mib))
      return false;
    *out = mib << 20;
    return true;
  };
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
    } else if (arg.rfind("--request-timeout=", 0) == 0) {
      valid = seconds(arg.substr(18), &request_timeout_ms);
    } else if (arg.rfind("--object-cache=", 0) == 0) {
      valid = mebibytes(arg.substr(15), &object_cache_bytes);
    } else if (arg.rfind("--class-cache=", 0) == 0) {
      valid = mebibytes(arg.substr(14), &class_cache_bytes);
    } else {
      valid = false;
    }
    if (!valid) {
      std::fprintf(stderr,
                   "usage: wmid [--foreground] [--provider-timeout=SECONDS] "
                   "[--provider-idle=SECONDS] [--reply-timeout=SECONDS] "
                   "[--request-timeout=SECONDS] [--object-cache=MIB] [--class-cache=MIB]\n");
      return 2;
    }
  }
  CloseInheritedFds();
  // Root serves, and writes into, only a machine root that root owns.
  if (std::string why = platform::MachineRootRefusal(); !why.empty()) {
    platform::TellRefusal(why);
    return 1;
  }
  // Nor a folder of it that someone else owns: its log, repository and socket would be theirs to
  // swap, plant or read. Said before the daemon's output goes to its log.
  for (const char* folder : {"wmi", "run/wmi"}) {
    if (std::string why = platform::MachineFolderRefusal(platform::MachineRoot() / folder);
        !why.empty()) {
      platform::TellRefusal(why);
      return 1;
    }
  }
  OwnedFd ready;
  if (!foreground && !Daemonize(ready))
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
    TellServing(ready);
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
  auto repository =
      wmi::Repository::Open(db, &hr, wmi::kMaxClassDepth, object_cache_bytes, class_cache_bytes);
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
  service.SetLog([](const std::string& line) { Log("%s", line.c_str()); });
  AccessPolicy policy(platform::AdminGroupId());
  platform::registry::KeepViewPublished();
  Server server(service, policy, std::chrono::milliseconds(reply_timeout_ms),
                std::chrono::milliseconds(request_timeout_ms));

  std::filesystem::path socket_path = protocol::SocketPath();
  OwnedFd listener = Listen(socket_path, 0666);  // every local user may connect
  if (!listener.valid()) {
    Log("cannot listen on %s: %s", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  // Named once: at the end the machine root may be gone, and must not be made anew.
  const std::filesystem::path pid_path = protocol::PidPath();
  // Root's and wmid's own user's connections come in here, never behind a flood of others'.
  std::filesystem::path own_path = platform::OwnSocketPath(socket_path);
  OwnedFd own_listener = Listen(own_path, 0600);
  if (!own_listener.valid())
    Log("cannot listen on %s: %s", own_path.c_str(), std::strerror(errno));
  {
    std::ofstream pid_file(pid_path, std::ios::trunc);
    pid_file << ::getpid() << "\n";
  }
  Log("serving %s", platform::MachineRoot().c_str());
  TellServing(ready);

  HeapTrimmer::Get();  // its thread from the start, not in the middle of a request
  platform::Acceptor acceptor;
  TestEndWatch test_end;
  bool backing_off = false;
  for (;;) {
    // Out of descriptors, the listeners stay out of the poll set a while instead of spinning.
    pollfd fds[4] = {{stop.get(), POLLIN, 0},
                     {backing_off ? -1 : own_listener.get(), POLLIN, 0},
                     {backing_off ? -1 : listener.get(), POLLIN, 0},
                     {test_end.TestFd(), POLLIN, 0}};
    int n = ::poll(fds, 4, backing_off ? platform::Acceptor::kBackOffMs : test_end.CheckMs());
    backing_off = false;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      Log("poll failed: %s", std::strerror(errno));
      break;
    }
    if (const char* why = test_end.Ended(fds[3].revents)) {
      Log("stopping: %s", why);
      break;
    }
    if (fds[0].revents != 0) {
      signalfd_siginfo info{};
      if (::read(stop.get(), &info, sizeof info) == sizeof info && info.ssi_signo == SIGHUP) {
        continue;
      }
      break;
    }
    // One connection from each socket a turn: however fast others connect, root's socket is
    // looked at again after each of theirs.
    for (int i = 1; i < 3 && !backing_off; ++i) {
      if ((fds[i].revents & POLLIN) == 0)
        continue;
      OwnedFd client;
      switch (acceptor.Accept(fds[i].fd, SOCK_CLOEXEC, &client)) {
        case platform::Acceptor::Result::kAccepted:
          if (fds[i].fd != own_listener.get() || TrustedPeer(client.get()))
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
  if (own_listener.valid())
    ::unlink(own_path.c_str());
  listener.Reset();
  own_listener.Reset();
  if (!server.Drain()) {
    // Threads still use the repository; the database stays consistent without a close.
    Log("requests still running at shutdown");
    ::_exit(1);
  }
  repository.reset();
  std::error_code ec;
  std::filesystem::remove(pid_path, ec);
  Log("stopped");
  return 0;
}
