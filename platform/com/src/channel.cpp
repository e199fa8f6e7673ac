// Channels: one Unix stream socket between two processes, frames with a length in front, a
// reader thread per channel, requests served in the target object's apartment, and replies
// matched to the calls waiting for them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>
#include <optional>
#include <system_error>

#include "activation.h"
#include "platform/machine.h"
#include "remoting.h"

namespace platform::com::internal {

std::atomic<size_t> g_incoming_calls{0};

thread_local const IncomingCall* t_incoming = nullptr;

IncomingCall::IncomingCall(ULONGLONG channel, ULONGLONG object)
    : channel_id(channel), oid(object), previous(t_incoming) {
  t_incoming = this;
}

IncomingCall::~IncomingCall() {
  t_incoming = previous;
}

const IncomingCall* CurrentIncomingCall() {
  return t_incoming;
}

namespace {

std::atomic<ULONGLONG> g_next_channel_id{1};
std::atomic<DWORD> g_call_timeout{600000};
constexpr int kSendTimeoutMs = 30000;
constexpr int kConnectWaitMs = 10000;

// ---- Worker threads ----------------------------------------------------------------------

class WorkerPool {
 public:
  void Post(std::function<void()> task) {
    std::unique_lock<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    if (idle_ > 0) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    lock.unlock();
    std::thread([this] { Work(); }).detach();
  }

 private:
  void Work() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (tasks_.empty()) {
        ++idle_;
        bool woke =
            wake_.wait_for(lock, std::chrono::seconds(20), [this] { return !tasks_.empty(); });
        --idle_;
        if (!woke)
          break;
      }
      std::function<void()> task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
    --threads_;
    lock.unlock();
    CoUninitialize();
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  int idle_ = 0;
  int threads_ = 0;
};

WorkerPool& Workers() {
  static WorkerPool* pool = new WorkerPool();  // its threads outlive every static object
  return *pool;
}

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable; false when `deadline` passes first or the wait fails.
bool ReadableBy(int fd, Clock::time_point deadline) {
  for (;;) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());  // never early
    if (left.count() <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
    if (ready > 0)
      return true;
    if (ready < 0 && errno != EINTR)
      return false;
  }
}

// With a deadline, the bytes must all have come by then.
bool ReadFully(int fd, void* data, size_t size, const Clock::time_point* deadline = nullptr) {
  auto* bytes = static_cast<BYTE*>(data);
  while (size > 0) {
    if (deadline != nullptr && !ReadableBy(fd, *deadline))
      return false;
    ssize_t n = ::recv(fd, bytes, size, 0);
    if (n == 0)
      return false;
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    bytes += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool WriteFully(int fd, const BYTE* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // A peer that reads nothing for this long is taken for dead.
        pollfd p{fd, POLLOUT, 0};
        int ready = ::poll(&p, 1, kSendTimeoutMs);
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP)) != 0)
          return false;
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

CallerIdentity PeerOf(int fd) {
  CallerIdentity peer;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
  } else {
    peer.uid = static_cast<uid_t>(-1);
    peer.gid = static_cast<gid_t>(-1);
  }
  gid_t groups[256];
  socklen_t groups_length = sizeof groups;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups, &groups_length) == 0) {
    peer.groups.assign(groups, groups + groups_length / sizeof(gid_t));
  }
  return peer;
}

constexpr ULONG kMaxClientGroups = 65536;

void PutU32(std::vector<BYTE>& out, ULONG value) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

ULONG GetU32(const BYTE* at) {
  ULONG value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// A server we connect to runs as ourselves, as root, or as the owner of the machine root.
bool TrustedServer(const CallerIdentity& peer) {
  const std::vector<uid_t> trusted = AccessPolicy::Default().uids;
  return std::find(trusted.begin(), trusted.end(), peer.uid) != trusted.end();
}

// The largest frame a peer may send: the whole limit for ourselves, root and the machine
// root's owner; less for other callers the process admits, and just enough to be refused for
// those it does not.
constexpr size_t kAdmittedFrame = 4u << 20;
constexpr size_t kRefusedFrame = 64u << 10;
constexpr size_t kReadChunk = 64u << 10;

size_t FrameLimitFor(const CallerIdentity& peer) {
  if (TrustedServer(peer))
    return kMaxFrame;
  return Admits(ProcessAccessPolicy(), peer) ? kAdmittedFrame : kRefusedFrame;
}

// Connections a server keeps from its callers: in all, from callers other than ourselves, root
// and the machine root's owner, and from each such caller. Each has a reader thread.
constexpr int kMaxAccepted = 512;
constexpr int kMaxUnprivileged = 256;
constexpr int kMaxPerUser = 32;

class AcceptedConnections {
 public:
  bool Add(const CallerIdentity& peer) {
    std::lock_guard<std::mutex> guard(mutex_);
    bool trusted = TrustedServer(peer);
    if (all_ >= kMaxAccepted ||
        (!trusted && (unprivileged_ >= kMaxUnprivileged || per_user_[peer.uid] >= kMaxPerUser)))
      return false;
    ++all_;
    if (!trusted) {
      ++unprivileged_;
      ++per_user_[peer.uid];
    }
    return true;
  }

  void Remove(const CallerIdentity& peer) {
    std::lock_guard<std::mutex> guard(mutex_);
    --all_;
    if (TrustedServer(peer))
      return;
    --unprivileged_;
    if (--per_user_[peer.uid] <= 0)
      per_user_.erase(peer.uid);
  }

 private:
  std::mutex mutex_;
  int all_ = 0;
  int unprivileged_ = 0;
  std::map<uid_t, int> per_user_;
};

AcceptedConnections& Accepted() {
  static AcceptedConnections* accepted = new AcceptedConnections();  // used by reader threads
  return *accepted;
}

}  // namespace

void RunOnWorker(std::function<void()> task) {
  Workers().Post(std::move(task));
}

void RunInApartment(const std::shared_ptr<StaQueue>& apartment, std::function<void(bool)> task) {
  if (apartment) {
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(task));
    if (apartment->Post([shared](bool run) { (*shared)(run); }))
      return;
    // The apartment has ended: its objects can only be given up, not called.
    (*shared)(false);
    return;
  }
  auto shared = std::make_shared<std::function<void(bool)>>(std::move(task));
  RunOnWorker([shared] { (*shared)(true); });
}

DWORD CallTimeout() {
  return g_call_timeout.load();
}

DWORD RequestTimeout() {
  static const DWORD timeout = [] {
    constexpr DWORD kDefault = 30000;
    const char* text = std::getenv("WENDREL_COM_REQUEST_TIMEOUT");
    if (text == nullptr || *text == '\0')
      return kDefault;
    char* end = nullptr;
    unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || *text == '-' || value == 0 || value > 86400000ul) {
      std::fprintf(stderr,
                   "com: WENDREL_COM_REQUEST_TIMEOUT must be 1 to 86400000 ms; %u ms it is\n",
                   static_cast<unsigned>(kDefault));
      return kDefault;
    }
    return static_cast<DWORD>(value);
  }();
  return timeout;
}

// ---- Channel -------------------------------------------------------------------------------

Channel::Channel(int fd)
    : id_(g_next_channel_id++), fd_(fd), peer_(PeerOf(fd)), whole_frame_at_(Clock::now()) {}

Channel::~Channel() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::shared_ptr<Channel> Channel::Connect(const std::string& path, HRESULT* hr) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *hr = HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *hr = HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
    return nullptr;
  }
  // A connect waits while the server's queue of connections is full; the send time-out bounds
  // that wait, and the frames' own waits bound the sends after it.
  timeval limit{kConnectWaitMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    *hr = RPC_E_DISCONNECTED;
    return nullptr;
  }
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  std::shared_ptr<Channel> channel(new Channel(fd));
  if (!TrustedServer(channel->peer_)) {
    *hr = E_ACCESSDENIED;
    return nullptr;
  }
  channel->initiated_ = true;
  channel->Start();
  *hr = S_OK;
  return channel;
}

std::shared_ptr<Channel> Channel::Adopt(int fd) {
  std::shared_ptr<Channel> channel(new Channel(fd));
  if (!Accepted().Add(channel->peer_))
    return nullptr;  // the channel closes the socket: the caller has enough connections
  channel->counted_ = true;
  channel->Start();
  return channel;
}

namespace {

// Reader threads outlive static destruction, so the registry is never destroyed.
struct ChannelRegistry {
  std::mutex mutex;
  std::map<ULONGLONG, std::weak_ptr<Channel>> channels;
};

ChannelRegistry& Channels() {
  static ChannelRegistry* registry = new ChannelRegistry();
  return *registry;
}

}  // namespace

std::shared_ptr<Channel> Channel::Find(ULONGLONG id) {
  std::lock_guard<std::mutex> guard(Channels().mutex);
  auto it = Channels().channels.find(id);
  return it == Channels().channels.end() ? nullptr : it->second.lock();
}

void Channel::Start() {
  std::shared_ptr<Channel> self = shared_from_this();
  {
    std::lock_guard<std::mutex> guard(Channels().mutex);
    Channels().channels[id_] = self;
  }
  try {
    std::thread([self] { self->ReaderLoop(); }).detach();
  } catch (const std::system_error&) {
    // No thread for it: the connection ends as though its peer had closed it.
    closed_.store(true);
    FinishReading();
  }
}

void Channel::ProxyRemoved() {
  if (--proxies_ == 0)
    CloseIfIdle();
}

void Channel::CloseIfIdle() {
  if (initiated_ && proxies_.load() == 0 && !ChannelHasExports(id_))
    Close();
}

void Channel::Close() {
  if (closed_.exchange(true))
    return;
  ::shutdown(fd_, SHUT_RDWR);  // ends the reader, which gives everything back
}

bool Channel::Send(const FrameHeader& header, const std::vector<BYTE>& payload) {
  if (closed_.load())
    return false;
  ULONG length = static_cast<ULONG>(sizeof header + payload.size());
  std::vector<BYTE> frame(sizeof length + length);
  std::memcpy(frame.data(), &length, sizeof length);
  std::memcpy(frame.data() + sizeof length, &header, sizeof header);
  if (!payload.empty()) {
    std::memcpy(frame.data() + sizeof length + sizeof header, payload.data(), payload.size());
  }
  std::lock_guard<std::mutex> guard(write_mutex_);
  if (!WriteFully(fd_, frame.data(), frame.size())) {
    Close();
    return false;
  }
  return true;
}

bool Channel::HoldsNothing() {
  if (proxies_.load() > 0 || serving_.load() > 0 || ChannelHasExports(id_))
    return false;
  std::lock_guard<std::mutex> guard(pending_mutex_);
  return pending_.empty();
}

bool Channel::AwaitFrame(Clock::time_point* by) {
  const auto bound = std::chrono::milliseconds(RequestTimeout());
  for (Clock::time_point from = whole_frame_at_;; from = Clock::now()) {
    if (ReadableBy(fd_, from + bound)) {
      *by = HoldsNothing() ? from + bound : Clock::now() + bound;
      return true;
    }
    if (closed_.load())
      return false;
    // A caller that holds our objects, or waits for us, may be quiet for as long as it likes.
    if (HoldsNothing())
      return false;
  }
}

bool Channel::ReadFrame(FrameHeader* header, std::vector<BYTE>* payload) {
  // The frames of an accepted connection come whole within the request time-out, counted for
  // one that holds nothing for its peer from the connect or its last whole frame: a caller that
  // says nothing, or trickles a byte now and then, keeps no thread and no place among the
  // connections for longer.
  std::optional<Clock::time_point> deadline;
  if (!initiated_) {
    deadline.emplace();
    if (!AwaitFrame(&*deadline))
      return false;
  }
  const Clock::time_point* by = deadline ? &*deadline : nullptr;
  ULONG length = 0;
  if (!ReadFully(fd_, &length, sizeof length, by))
    return false;
  if (length < sizeof(FrameHeader) || length > FrameLimitFor(peer_))
    return false;
  if (!ReadFully(fd_, header, sizeof *header, by))
    return false;
  // Grown as the bytes arrive: a size announced alone takes no memory.
  const size_t size = length - sizeof *header;
  payload->clear();
  while (payload->size() < size) {
    const size_t at = payload->size();
    const size_t chunk = std::min(size - at, kReadChunk);
    payload->resize(at + chunk);
    if (!ReadFully(fd_, payload->data() + at, chunk, by))
      return false;
  }
  whole_frame_at_ = Clock::now();
  return true;
}

HRESULT Channel::Request(const FrameHeader& request, const std::vector<BYTE>& payload,
                         std::vector<BYTE>* reply) {
  auto pending = std::make_shared<PendingCall>();
  pending->waiter = CurrentStaQueue();
  FrameHeader header = request;
  header.call_id = next_call_id_++;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    if (closed_.load())
      return RPC_E_DISCONNECTED;
    pending_.emplace(header.call_id, pending);
  }
  auto forget = [&] {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    pending_.erase(header.call_id);
  };
  if (!Send(header, payload)) {
    forget();
    return RPC_E_DISCONNECTED;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CallTimeout());
  if (pending->waiter) {
    // A single-threaded apartment serves the calls that reach it while it waits (callbacks).
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(pending->mutex);
        if (pending->done)
          break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        break;
      pending->waiter->WaitForTask(static_cast<DWORD>(std::min<long long>(left.count(), 1000)));
      pending->waiter->RunPending();
    }
  } else {
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->done_cv.wait_until(lock, deadline, [&] { return pending->done; });
  }
  std::lock_guard<std::mutex> guard(pending->mutex);
  if (!pending->done) {
    forget();
    return RPC_E_TIMEOUT;
  }
  if (reply != nullptr)
    *reply = std::move(pending->payload);
  return pending->hr;
}

void Channel::SendRelease(ULONGLONG oid, ULONG count) {
  FrameHeader header{};
  header.kind = static_cast<BYTE>(FrameKind::kRelease);
  header.oid = oid;
  header.method = count;
  Send(header, {});
}

void Channel::SendReply(ULONGLONG call_id, HRESULT hr, const std::vector<BYTE>& payload) {
  FrameHeader header{};
  header.kind = static_cast<BYTE>(FrameKind::kReply);
  header.call_id = call_id;
  header.hr = hr;
  Send(header, payload);
}

void Channel::FailPending() {
  std::map<ULONGLONG, std::shared_ptr<PendingCall>> orphans;
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    orphans.swap(pending_);
  }
  for (auto& [id, pending] : orphans) {
    {
      std::lock_guard<std::mutex> guard(pending->mutex);
      pending->done = true;
      pending->hr = RPC_E_DISCONNECTED;
    }
    pending->done_cv.notify_all();
    if (pending->waiter)
      pending->waiter->Post([](bool) {});
  }
}

void Channel::ReaderLoop() {
  try {
    ReadFrames();
  } catch (const std::bad_alloc&) {
    // Out of memory for one caller's frame: only its connection ends.
  }
  // The peer sees the end at once, not when the last reference to the channel goes.
  ::shutdown(fd_, SHUT_RDWR);
  FinishReading();
}

void Channel::ReadFrames() {
  FrameHeader header{};
  std::vector<BYTE> payload;
  while (ReadFrame(&header, &payload)) {
    if (header.kind == static_cast<BYTE>(FrameKind::kReply)) {
      std::shared_ptr<PendingCall> pending;
      {
        std::lock_guard<std::mutex> guard(pending_mutex_);
        auto it = pending_.find(header.call_id);
        if (it == pending_.end())
          continue;  // its caller gave up waiting
        pending = it->second;
        pending_.erase(it);
      }
      {
        std::lock_guard<std::mutex> guard(pending->mutex);
        pending->done = true;
        pending->hr = header.hr;
        pending->payload = std::move(payload);
      }
      pending->done_cv.notify_all();
      if (pending->waiter)
        pending->waiter->Post([](bool) {});
      payload = {};
      continue;
    }
    Dispatch(header, std::move(payload));
    payload = {};
  }
}

void Channel::FinishReading() {
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    closed_.store(true);
  }
  FailPending();
  DropChannelExports(id_);
  if (counted_)
    Accepted().Remove(peer_);
  std::lock_guard<std::mutex> guard(Channels().mutex);
  Channels().channels.erase(id_);
}

// The client's identity goes last, so that it is taken off before the parameters are read:
// uid, gid, the groups, their number.
void AppendClient(std::vector<BYTE>& payload, uid_t uid, gid_t gid,
                  const std::vector<gid_t>& groups) {
  const size_t count = std::min<size_t>(groups.size(), kMaxClientGroups);
  PutU32(payload, static_cast<ULONG>(uid));
  PutU32(payload, static_cast<ULONG>(gid));
  for (size_t i = 0; i < count; ++i)
    PutU32(payload, static_cast<ULONG>(groups[i]));
  PutU32(payload, static_cast<ULONG>(count));
}

bool TakeClient(std::vector<BYTE>& payload, CallerIdentity* client) {
  if (payload.size() < 3 * sizeof(ULONG))
    return false;
  const ULONG count = GetU32(payload.data() + payload.size() - sizeof(ULONG));
  if (count > kMaxClientGroups || payload.size() < (3 + size_t{count}) * sizeof(ULONG))
    return false;
  const size_t start = payload.size() - (3 + size_t{count}) * sizeof(ULONG);
  const BYTE* at = payload.data() + start;
  client->uid = static_cast<uid_t>(GetU32(at));
  client->gid = static_cast<gid_t>(GetU32(at + sizeof(ULONG)));
  client->groups.clear();
  for (ULONG i = 0; i < count; ++i)
    client->groups.push_back(static_cast<gid_t>(GetU32(at + (2 + i) * sizeof(ULONG))));
  payload.resize(start);
  return true;
}

// Requests run in the target object's apartment, never on the reader thread: the object's
// code may call back over this very channel.
void Channel::Dispatch(const FrameHeader& header, std::vector<BYTE> payload) {
  std::shared_ptr<Channel> self = shared_from_this();
  const auto kind = static_cast<FrameKind>(header.kind);
  const bool wants_reply = kind != FrameKind::kRelease;
  if (!Admits(ProcessAccessPolicy(), peer_)) {
    if (wants_reply)
      SendReply(header.call_id, E_ACCESSDENIED, {});
    return;
  }
  CallerIdentity caller = peer_;
  caller.impersonation_level = header.impersonation_level;
  if (kind == FrameKind::kCall && (header.reserved & kFrameAsClient) != 0) {
    CallerIdentity client;
    if (!TakeClient(payload, &client)) {
      SendReply(header.call_id, RPC_E_INVALID_DATA, {});
      return;
    }
    // Only a process that may speak for its clients names the one it calls for.
    if (peer_.uid == 0 || peer_.uid == ::geteuid()) {
      caller.uid = client.uid;
      caller.gid = client.gid;
      caller.groups = std::move(client.groups);
    }
  }

  switch (kind) {
    case FrameKind::kRelease: {
      std::shared_ptr<StaQueue> apartment;
      FindExport(header.oid, IID_NULL, nullptr, &apartment);
      ULONGLONG channel = id_;
      RunInApartment(apartment, [channel, oid = header.oid, count = header.method](bool) {
        ReleaseExport(oid, channel, count);
      });
      return;
    }
    case FrameKind::kQueryInterface:
    case FrameKind::kCall: {
      std::shared_ptr<StaQueue> apartment;
      HRESULT hr = FindExport(header.oid, IID_NULL, nullptr, &apartment);
      if (FAILED(hr)) {
        SendReply(header.call_id, hr, {});
        return;
      }
      StubMethod stub = nullptr;
      if (kind == FrameKind::kCall) {
        const InterfaceMarshaller* marshaller = FindMarshaller(header.iid);
        if (marshaller == nullptr || header.method >= marshaller->stub.size() ||
            marshaller->stub[header.method] == nullptr) {
          SendReply(header.call_id, marshaller == nullptr ? E_NOINTERFACE : RPC_E_INVALIDMETHOD,
                    {});
          return;
        }
        stub = marshaller->stub[header.method];
      }
      ++g_incoming_calls;
      ++serving_;
      auto shared_payload = std::make_shared<std::vector<BYTE>>(std::move(payload));
      RunInApartment(apartment, [self, header, caller, stub, shared_payload](bool run) {
        HRESULT result = RPC_E_DISCONNECTED;
        CallWriter out(self.get());
        if (run) {
          ScopedCallContext context(caller);
          IncomingCall incoming{self->id(), header.oid};
          // The object's own QueryInterface runs here too, in its apartment.
          ComPtr<IUnknown> target;
          result = FindExport(header.oid, header.iid, std::addressof(target), nullptr);
          if (SUCCEEDED(result) && stub != nullptr) {
            CallReader in(self.get(), *shared_payload);
            result = stub(target.Get(), in, out);
            if (!in.ok() && SUCCEEDED(result))
              result = RPC_E_INVALID_DATA;
          }
        }
        // A failed call's out parameters go too: some interfaces (IDispatch::Invoke) report
        // details of a failure through them.
        self->SendReply(header.call_id, result, out.data());
        --self->serving_;
        --g_incoming_calls;
      });
      return;
    }
    case FrameKind::kGetClassObject: {
      CallReader in(this, payload);
      CLSID clsid = in.Guid();
      if (!in.ok()) {
        SendReply(header.call_id, RPC_E_INVALID_DATA, {});
        return;
      }
      ComPtr<IUnknown> factory;
      std::shared_ptr<StaQueue> apartment;
      if (FAILED(FindRegisteredClass(clsid, CLSCTX_LOCAL_SERVER, true, std::addressof(factory),
                                     &apartment))) {
        // Revoked meanwhile: the server is ending and the caller starts another.
        SendReply(header.call_id, CO_E_SERVER_STOPPING, {});
        return;
      }
      ++g_incoming_calls;
      ++serving_;
      RunInApartment(apartment, [self, header, caller, factory](bool run) {
        HRESULT hr = RPC_E_DISCONNECTED;
        CallWriter out(self.get());
        if (run) {
          ScopedCallContext context(caller);
          hr = out.Interface(factory.Get(), header.iid);
        }
        self->SendReply(header.call_id, hr, SUCCEEDED(hr) ? out.data() : std::vector<BYTE>());
        --self->serving_;
        --g_incoming_calls;
      });
      return;
    }
    default:
      if (wants_reply)
        SendReply(header.call_id, RPC_E_INVALID_DATA, {});
      return;
  }
}

}  // namespace platform::com::internal

namespace platform::com {

void SetCallTimeout(DWORD milliseconds) {
  internal::g_call_timeout.store(milliseconds);
}

size_t IncomingCallCount() {
  return internal::g_incoming_calls.load();
}

}  // namespace platform::com
