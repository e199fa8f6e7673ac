// The client side of the wmid protocol: finding and starting wmid, a pool of connections per
// machine root, and the Session calls.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/acceptor.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/wmi.h"
#include "platform/wmi/protocol.h"

extern char** environ;

namespace platform::wmi {
namespace {

using Clock = std::chrono::steady_clock;
// How long a start of wmid may take: far beyond the second or so it takes, as on a busy machine
// it can take half a minute. A wmid that gives up says so at once (its first process's exit
// code), so the bound is only reached by one that hangs.
constexpr auto kStartWait = std::chrono::seconds(120);
constexpr int kConnectWaitSeconds = 10;

std::atomic<DWORD> g_call_timeout_ms{120000};

OwnedFd ConnectOnce(const std::filesystem::path& socket_path) {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid())
    return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket_path.string();
  if (path.size() >= sizeof addr.sun_path) {
    // Nothing can listen there: say so once, rather than only failing every call.
    static std::once_flag told;
    std::call_once(told, [&] {
      std::fprintf(stderr,
                   "wmi: cannot reach wmid: the socket path %s is %zu bytes long, over the %zu a "
                   "socket path may have; choose a shorter machine root (WENDREL_MACHINE)\n",
                   path.c_str(), path.size(), sizeof addr.sun_path - 1);
    });
    errno = ENAMETOOLONG;
    return {};
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A connect waits while wmid's queue of connections is full; the send time-out bounds that.
  timeval limit{kConnectWaitSeconds, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR)
      continue;
    return {};
  }
  timeval none{0, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  // Only root, the machine root's owner or the caller itself serves the machine's WMI.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != ::geteuid() && !platform::TrustedOwner(peer.uid))) {
    errno = EACCES;
    return {};
  }
  return fd;
}

bool FileExecutable(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// Starts wmid and waits for it to answer. The start lock keeps a second starter from starting
// another while the first one comes up; wmid's own lock settles any race that remains.
OwnedFd StartAndConnect(const std::filesystem::path& socket_path) {
  auto deadline = Clock::now() + kStartWait;
  // Only root or the machine root's owner starts wmid, in a folder no one else writes, under a
  // lock no one else can open (and so hold).
  std::filesystem::path dir = protocol::RunDir();
  if (!platform::TrustedOwner(::geteuid()) || !platform::EnsurePrivateDir(dir, 0755))
    return {};
  // A wmid that would refuse its folders is not started at all: the refusal is said here, once
  // for the process, however often it asks.
  if (std::string why = platform::MachineFolderRefusal(platform::MachineRoot() / "wmi");
      !why.empty()) {
    platform::TellRefusal(why);
    return {};
  }
  OwnedFd lock = platform::OpenOwnerLock(dir / "start.lock");
  if (!lock.valid())
    return {};
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR)
      return {};
    if (Clock::now() >= deadline)
      return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Another starter may have finished while this one waited.
  OwnedFd fd = ConnectOnce(socket_path);
  if (fd.valid())
    return fd;

  std::string program = WmidProgramPath();
  if (program.empty())
    return {};
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return {};
  // wmid forks its daemon; its first process ends once the daemon serves (0) or gave up.
  for (;;) {
    int status = 0;
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return {};
      break;
    }
    if (done < 0 && errno != EINTR)
      break;
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  while (Clock::now() < deadline) {
    fd = ConnectOnce(socket_path);
    if (fd.valid())
      return fd;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// Idle connections by socket path.
class Pool {
 public:
  // An idle connection when `reuse` and one is there (*pooled tells), else a new one.
  OwnedFd Take(const std::filesystem::path& socket_path, bool reuse, bool* pooled) {
    *pooled = reuse;
    if (reuse) {
      std::lock_guard<std::mutex> guard(mutex_);
      auto& idle = idle_[socket_path.string()];
      while (!idle.empty()) {
        OwnedFd fd = std::move(idle.back());
        idle.pop_back();
        // A connection whose wmid went away reads as closed.
        pollfd p{fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) == 0)
          return fd;
      }
    }
    *pooled = false;
    // Root and the machine root's owner come in on wmid's own socket, where no other user's
    // connections are queued.
    if (platform::TrustedOwner(::geteuid())) {
      OwnedFd own = ConnectOnce(platform::OwnSocketPath(socket_path));
      if (own.valid())
        return own;
    }
    OwnedFd fd = ConnectOnce(socket_path);
    if (fd.valid())
      return fd;
    if (errno != ENOENT && errno != ECONNREFUSED)
      return {};
    return StartAndConnect(socket_path);
  }

  void Give(const std::filesystem::path& socket_path, OwnedFd fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto& idle = idle_[socket_path.string()];
    if (idle.size() < 16)
      idle.push_back(std::move(fd));
  }

  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    idle_.clear();
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<OwnedFd>> idle_;
};

Pool& ThePool() {
  static Pool* pool = new Pool();  // outlives every static that might still call
  return *pool;
}

// Waits for the answer within the call time-out.
bool Readable(int fd) {
  auto deadline = Clock::now() + std::chrono::milliseconds(g_call_timeout_ms.load());
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return false;
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n > 0)
      return true;
    if (n < 0 && errno != EINTR)
      return false;
  }
}

std::string DirOf(const std::string& path) {
  auto pos = path.rfind('/');
  return pos == std::string::npos ? std::string(".") : path.substr(0, pos);
}

}  // namespace

std::string WmidProgramPath() {
  if (const char* env = std::getenv("WENDREL_WMID"); env != nullptr && *env != '\0') {
    return FileExecutable(env) ? std::string(env) : std::string();
  }
  std::vector<std::string> dirs;
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    dirs.push_back(DirOf(exe));
  }
  Dl_info info{};
  if (::dladdr(reinterpret_cast<const void*>(&WmidProgramPath), &info) != 0 &&
      info.dli_fname != nullptr) {
    dirs.push_back(DirOf(info.dli_fname));
  }
  for (const std::string& dir : dirs) {
    for (const std::string& candidate :
         {dir + "/wmid", dir + "/../platform/wmid", dir + "/platform/wmid"}) {
      if (FileExecutable(candidate))
        return candidate;
    }
  }
  return "";
}

void SetCallTimeout(DWORD milliseconds) {
  g_call_timeout_ms = milliseconds;
}

void ResetConnections() {
  ThePool().Clear();
}

namespace {

// One frame of the answer to `op`, its HRESULT taken off the front into *hr. *unread (when
// given) tells that wmid closed the connection without reading the request.
HRESULT Answer(int fd, int op, std::vector<std::uint8_t>* reply, HRESULT* hr,
               bool* unread = nullptr) {
  if (!Readable(fd))
    return WBEM_E_TIMED_OUT;
  protocol::Op answered = static_cast<protocol::Op>(op);
  if (!protocol::ReceiveFrame(fd, &answered, reply) || answered != static_cast<protocol::Op>(op)) {
    if (unread != nullptr)
      *unread = answered == protocol::Op::kClosing;
    return WBEM_E_TRANSPORT_FAILURE;
  }
  Reader r(*reply);
  if (!r.I32(hr))
    return WBEM_E_TRANSPORT_FAILURE;
  return WBEM_S_NO_ERROR;
}

// Sends a request on a pooled (or new) connection and reads the first frame of its answer. A
// pooled connection that wmid closed for its silence just then never had the request read: the
// request goes once more on a new connection.
HRESULT Ask(const protocol::RequestHead& head, int op, const std::vector<std::uint8_t>& args,
            OwnedFd* fd, std::vector<std::uint8_t>* first, HRESULT* answered) {
  Writer w;
  protocol::WriteHead(w, head);
  w.bytes().insert(w.bytes().end(), args.begin(), args.end());
  for (bool reuse = true;; reuse = false) {
    bool pooled = false;
    *fd = ThePool().Take(protocol::SocketPath(), reuse, &pooled);
    if (!fd->valid())
      return WBEM_E_TRANSPORT_FAILURE;
    bool unread = true;
    HRESULT hr = WBEM_E_TRANSPORT_FAILURE;
    if (protocol::SendFrame(fd->get(), static_cast<protocol::Op>(op), w.bytes())) {
      unread = false;
      hr = Answer(fd->get(), op, first, answered, &unread);
    }
    if (!unread || !pooled)
      return hr;
  }
}

}  // namespace

HRESULT Session::Run(int op, LONG flags, const std::vector<std::uint8_t>& args,
                     std::vector<std::uint8_t>* reply) {
  OwnedFd fd;
  HRESULT answered;
  if (HRESULT hr = Ask({nameSpace_, flags, context_}, op, args, &fd, reply, &answered); FAILED(hr))
    return hr;
  ThePool().Give(protocol::SocketPath(), std::move(fd));
  reply->erase(reply->begin(), reply->begin() + 4);
  return answered;
}

// The frames of a list until its last one or a failure. The connection goes back to the pool
// only when the answer was read to its end; one left half-read is closed, and wmid drops the
// rest.
HRESULT Session::RunList(int op, LONG flags, const std::vector<std::uint8_t>& args,
                         const ObjectBatch& each) {
  OwnedFd fd;
  std::vector<std::uint8_t> frame;
  HRESULT answered;
  if (HRESULT hr = Ask({nameSpace_, flags, context_}, op, args, &fd, &frame, &answered); FAILED(hr))
    return hr;
  protocol::ListFrameReader list;
  std::vector<protocol::WireObject> objects;
  std::vector<Object> batch;
  for (bool complete = false, first = true; !complete; first = false) {
    if (!first) {
      if (HRESULT hr = Answer(fd.get(), op, &frame, &answered); FAILED(hr))
        return hr;
    }
    if (FAILED(answered)) {
      ThePool().Give(protocol::SocketPath(), std::move(fd));
      return answered;
    }
    Reader r(std::span<const std::uint8_t>(frame).subspan(4));
    objects.clear();
    if (!list.Read(r, &objects, &complete))
      return WBEM_E_TRANSPORT_FAILURE;
    batch.clear();
    batch.reserve(objects.size());
    for (protocol::WireObject& o : objects)
      batch.push_back({std::move(o.classDef), std::move(o.instance), nameSpace_});
    if (!each(batch))
      return WBEM_E_CALL_CANCELLED;
  }
  ThePool().Give(protocol::SocketPath(), std::move(fd));
  return WBEM_S_NO_ERROR;
}

HRESULT Session::Open(std::string_view nameSpace, const CallContext& context,
                      std::unique_ptr<Session>* out) {
  out->reset();
  std::string_view text = nameSpace;
  // "\\.\root\x" and "//./root/x": this machine only.
  if (text.size() > 2 && (text.substr(0, 2) == "\\\\" || text.substr(0, 2) == "//")) {
    std::size_t end = text.find_first_of("\\/", 2);
    if (end == std::string_view::npos)
      return WBEM_E_INVALID_NAMESPACE;
    std::string_view server = text.substr(2, end - 2);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    if (server != "." && !NameEquals(server, "localhost") && !NameEquals(server, host)) {
      return WBEM_E_TRANSPORT_FAILURE;
    }
    text.remove_prefix(end + 1);
  }
  auto ns = NamespaceName::Parse(text);
  if (!ns)
    return WBEM_E_INVALID_NAMESPACE;
  std::unique_ptr<Session> session(new Session(ns->text, context));
  std::vector<std::uint8_t> reply;
  HRESULT hr = session->Run(static_cast<int>(protocol::Op::kConnect), 0, {}, &reply);
  if (FAILED(hr))
    return hr;
  *out = std::move(session);
  return WBEM_S_NO_ERROR;
}

namespace {

HRESULT ReadOne(const std::vector<std::uint8_t>& reply, const std::string& ns, Object* out) {
  Reader r(reply);
  protocol::WireObject o;
  if (!protocol::ReadObject(r, &o))
    return WBEM_E_TRANSPORT_FAILURE;
  out->classDef = std::move(o.classDef);
  out->instance = std::move(o.instance);
  out->nameSpace = ns;
  return WBEM_S_NO_ERROR;
}

// A list's batches gathered into one vector, which holds the whole list only on success.
ObjectBatch Gather(std::vector<Object>* out) {
  out->clear();
  return [out](std::vector<Object>& batch) {
    if (out->empty()) {
      out->swap(batch);
    } else {
      out->insert(out->end(), std::make_move_iterator(batch.begin()),
                  std::make_move_iterator(batch.end()));
    }
    return true;
  };
}

HRESULT Gathered(HRESULT hr, std::vector<Object>* out) {
  if (FAILED(hr))
    out->clear();
  return hr;
}

std::vector<std::uint8_t> Args(const std::function<void(Writer&)>& fill) {
  Writer w;
  fill(w);
  return std::move(w.bytes());
}

}  // namespace

HRESULT Session::GetObject(std::string_view path, LONG flags, Object* out) {
  std::vector<std::uint8_t> reply;
  HRESULT hr = Run(static_cast<int>(protocol::Op::kGetObject), flags,
                   Args([&](Writer& w) { w.Str(path); }), &reply);
  if (FAILED(hr))
    return hr;
  // An object read through an absolute path lives where the path says.
  std::string ns = nameSpace_;
  if (path.substr(0, 2) == "\\\\" || path.substr(0, 2) == "//") {
    std::size_t start = path.find_first_of("\\/", 2);
    std::size_t colon = path.find(':');
    if (start != std::string_view::npos && colon != std::string_view::npos && colon > start) {
      if (auto parsed = NamespaceName::Parse(path.substr(start + 1, colon - start - 1))) {
        ns = parsed->text;
      }
    }
  }
  return ReadOne(reply, ns, out);
}

HRESULT Session::PutClass(const ClassDef& declared, LONG flags) {
  std::vector<std::uint8_t> reply;
  return Run(static_cast<int>(protocol::Op::kPutClass), flags,
             Args([&](Writer& w) { w.Class(declared); }), &reply);
}

HRESULT Session::DeleteClass(std::string_view className, LONG flags) {
  std::vector<std::uint8_t> reply;
  return Run(static_cast<int>(protocol::Op::kDeleteClass), flags,
             Args([&](Writer& w) { w.Str(className); }), &reply);
}

HRESULT Session::EnumClasses(std::string_view superclass, LONG flags, std::vector<Object>* out) {
  return Gathered(EnumClasses(superclass, flags, Gather(out)), out);
}

HRESULT Session::EnumClasses(std::string_view superclass, LONG flags, const ObjectBatch& each) {
  return RunList(static_cast<int>(protocol::Op::kEnumClasses), flags,
                 Args([&](Writer& w) { w.Str(superclass); }), each);
}

HRESULT Session::PutInstance(const Instance& instance, LONG flags, std::string* relPath) {
  std::vector<std::uint8_t> reply;
  HRESULT hr = Run(static_cast<int>(protocol::Op::kPutInstance), flags,
                   Args([&](Writer& w) { w.Inst(instance); }), &reply);
  if (FAILED(hr))
    return hr;
  Reader r(reply);
  std::string path;
  if (!r.Str(&path))
    return WBEM_E_TRANSPORT_FAILURE;
  if (relPath != nullptr)
    *relPath = std::move(path);
  return hr;
}

HRESULT Session::DeleteInstance(std::string_view path, LONG flags) {
  std::vector<std::uint8_t> reply;
  return Run(static_cast<int>(protocol::Op::kDeleteInstance), flags,
             Args([&](Writer& w) { w.Str(path); }), &reply);
}

HRESULT Session::EnumInstances(std::string_view className, LONG flags, std::vector<Object>* out) {
  return Gathered(EnumInstances(className, flags, Gather(out)), out);
}

HRESULT Session::EnumInstances(std::string_view className, LONG flags, const ObjectBatch& each) {
  return RunList(static_cast<int>(protocol::Op::kEnumInstances), flags,
                 Args([&](Writer& w) { w.Str(className); }), each);
}

HRESULT Session::ExecQuery(std::string_view language, std::string_view query, LONG flags,
                           std::vector<Object>* out) {
  return Gathered(ExecQuery(language, query, flags, Gather(out)), out);
}

HRESULT Session::ExecQuery(std::string_view language, std::string_view query, LONG flags,
                           const ObjectBatch& each) {
  return RunList(static_cast<int>(protocol::Op::kExecQuery), flags, Args([&](Writer& w) {
                   w.Str(language);
                   w.Str(query);
                 }),
                 each);
}

HRESULT Session::ExecMethod(std::string_view path, std::string_view method, LONG flags,
                            const Instance* in, Object* out) {
  std::vector<std::uint8_t> reply;
  HRESULT hr = Run(static_cast<int>(protocol::Op::kExecMethod), flags, Args([&](Writer& w) {
                     w.Str(path);
                     w.Str(method);
                     w.U8(in != nullptr ? 1 : 0);
                     if (in != nullptr)
                       w.Inst(*in);
                   }),
                   &reply);
  if (FAILED(hr))
    return hr;
  Reader r(reply);
  std::uint8_t has_out = 0;
  if (!r.U8(&has_out))
    return WBEM_E_TRANSPORT_FAILURE;
  *out = Object();
  if (has_out) {
    auto cls = std::make_shared<ClassDef>();
    auto inst = std::make_shared<Instance>();
    if (!r.Class(cls.get()) || !r.Inst(inst.get()))
      return WBEM_E_TRANSPORT_FAILURE;
    out->classDef = std::move(cls);
    out->instance = std::move(inst);
    out->nameSpace = nameSpace_;
  }
  return hr;
}

}  // namespace platform::wmi
