// Local servers. A server offers each class it registers on a socket of its own, named by the
// CLSID: in <machine root>/run/com/ when it runs as root or as the machine root's owner, else in
// run/users/<uid>/, a folder only that user reaches. A client asks the machine's folder first and,
// when it is not root or the owner, its own folder next; it never looks into another user's.
// When nothing listens, the client starts the registered program (one starter at a time, under
// a lock file only its owner can open) and waits a bounded time for the socket to answer.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "activation.h"
#include "platform/acceptor.h"
#include "platform/cmdline.h"
#include "platform/com/localserver.h"
#include "platform/com/security.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/token.h"
#include "remoting.h"

namespace platform::com::internal {
namespace {

std::atomic<DWORD> g_activation_timeout{30000};

struct ServiceStarter {
  std::mutex mutex;
  std::function<HRESULT(const std::string&)> start;
};

ServiceStarter& Starter() {
  static ServiceStarter* starter = new ServiceStarter();  // activations may run during exit
  return *starter;
}

// The folder of the machine's own servers: only root or the machine root's owner writes it.
// An empty string when it does not check out (a folder left writable by others that the caller
// cannot put right).
std::string MachineComDir() {
  std::filesystem::path dir = platform::MachineRunDir() / "com";
  if (platform::TrustedOwner(::geteuid())) {
    if (!platform::EnsurePrivateDir(dir, 0755))
      return {};
    // Where the other users' servers make their folders; the sticky bit keeps them apart.
    platform::EnsurePrivateDir(platform::MachineRunDir() / "users", 01777);
    return dir.string();
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !platform::TrustedOwner(st.st_uid) || (st.st_mode & 022) != 0)
    return {};
  return dir.string();
}

// The folder of the caller's own servers and start locks: the machine's for root and the owner,
// run/users/<uid> (0700) for everyone else.
std::string OwnComDir() {
  if (platform::TrustedOwner(::geteuid()))
    return MachineComDir();
  std::filesystem::path dir = platform::MachineRunDir() / "users" / std::to_string(::geteuid());
  if (!platform::EnsurePrivateDir(dir, 0700, ::geteuid()))
    return {};
  return dir.string();
}

std::string StemOf(REFCLSID clsid) {
  std::string name = GuidToString(clsid);
  return name.substr(1, name.size() - 2);
}

// A socket file in the machine's folder that root or the owner did not make was left there by
// a user while the folder was open to all: nothing the caller may trust answers there.
bool UntrustedSocketFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 &&
         (!S_ISSOCK(st.st_mode) ||
          (st.st_uid != ::geteuid() && !platform::TrustedOwner(st.st_uid)));
}

bool SomeoneListens(const sockaddr_un& address) {
  OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.get() >= 0 &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

struct Socket {
  OwnedFd fd;
  std::string path;
  ino_t inode = 0;
};

// A class's sockets: the one its callers reach and, for the machine's own servers, the one
// only root and the server's own user reach, where no other user's connections queue.
struct Listener {
  Socket open;
  Socket own;
};

// Binds and listens at `path`, mode 0600, replacing a socket file left there.
bool BindOwnSocket(const std::string& path, Socket* socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path)
    return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0)
    return false;
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    return false;
  struct stat st {};
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0 ||
      ::stat(path.c_str(), &st) != 0) {
    ::unlink(path.c_str());
    return false;
  }
  socket->fd = std::move(fd);
  socket->path = path;
  socket->inode = st.st_ino;
  return true;
}

// Removes a socket file while it is still the one we bound (a successor may have replaced it).
void RemoveSocketFile(const Socket& socket) {
  struct stat st {};
  if (!socket.path.empty() && ::stat(socket.path.c_str(), &st) == 0 && st.st_ino == socket.inode)
    ::unlink(socket.path.c_str());
}

// Someone other than root and ourselves on the own socket came in before its mode was set.
bool TrustedCaller(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
         (cred.uid == 0 || cred.uid == ::geteuid());
}

// Accepts on every listening socket of the process from one thread.
class Acceptor {
 public:
  Acceptor() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Loop(); }).detach();
  }

  HRESULT Listen(REFCLSID clsid) {
    std::string dir = OwnComDir();
    if (dir.empty())
      return E_ACCESSDENIED;
    std::string path = dir + "/" + StemOf(clsid) + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
      return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0)
      return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (errno != EADDRINUSE)
        return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
      // Another live server offers the class already; a socket nobody answers is left over,
      // and so is one that someone else put into the caller's folder.
      if (!UntrustedSocketFile(path) && SomeoneListens(address))
        return CO_E_OBJISREG;
      ::unlink(path.c_str());
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
      }
    }
    ::chmod(path.c_str(), 0666);  // who may call is decided per call, by the access policy
    if (::listen(fd.get(), 64) != 0) {
      ::unlink(path.c_str());
      return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
    }
    struct stat st {};
    ::stat(path.c_str(), &st);
    Listener listener;
    listener.open.fd = std::move(fd);
    listener.open.path = path;
    listener.open.inode = st.st_ino;
    // Without it root's callers come in on the other socket, as everyone else.
    if (platform::TrustedOwner(::geteuid()))
      BindOwnSocket(platform::OwnSocketPath(path).string(), &listener.own);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      listeners_[GuidToString(clsid)] = std::move(listener);
    }
    Wake();
    return S_OK;
  }

  void Stop(REFCLSID clsid) {
    Listener gone;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = listeners_.find(GuidToString(clsid));
      if (it == listeners_.end())
        return;
      gone = std::move(it->second);
      listeners_.erase(it);
    }
    RemoveSocketFile(gone.open);
    RemoveSocketFile(gone.own);
    Wake();
  }

 private:
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  }

  void Loop() {
    platform::Acceptor accepting;
    bool backing_off = false;
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      {
        // Out of descriptors, the listeners stay out of the poll a while instead of spinning.
        // Root's sockets first; one connection from each socket a turn, so that however fast
        // others connect, root's sockets are looked at again after each of theirs.
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [name, listener] : listeners_) {
          if (listener.own.fd.valid())
            fds.push_back({backing_off ? -1 : listener.own.fd.get(), POLLIN, 0});
        }
        for (auto& [name, listener] : listeners_)
          fds.push_back({backing_off ? -1 : listener.open.fd.get(), POLLIN, 0});
      }
      int timeout = backing_off ? platform::Acceptor::kBackOffMs : -1;
      backing_off = false;
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        return;
      if (fds[0].revents != 0) {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t ignored = ::read(wake_.get(), &value, sizeof value);
      }
      std::lock_guard<std::mutex> guard(mutex_);
      for (size_t i = 1; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0)
          continue;
        // The descriptor may have been closed since the poll: accept only from a live one.
        bool live = false, own = false;
        for (auto& [name, listener] : listeners_) {
          live = live || listener.open.fd.get() == fds[i].fd;
          own = own || (listener.own.fd.valid() && listener.own.fd.get() == fds[i].fd);
        }
        if (!live && !own)
          continue;
        OwnedFd client;
        switch (accepting.Accept(fds[i].fd, SOCK_CLOEXEC, &client)) {
          case platform::Acceptor::Result::kAccepted:
            if (!own || TrustedCaller(client.get()))
              Channel::Adopt(client.Release());  // refused (and closed) over the caller's bound
            break;
          case platform::Acceptor::Result::kExhausted:
            backing_off = true;
            break;
          case platform::Acceptor::Result::kNone:
            break;
        }
      }
    }
  }

  OwnedFd wake_;
  std::mutex mutex_;
  std::map<std::string, Listener> listeners_;
};

Acceptor& Accepting() {
  static Acceptor* acceptor = new Acceptor();  // its thread runs until the process ends
  return *acceptor;
}

// A lock file held while one activation checks for and starts a server.
class StartLock {
 public:
  StartLock(REFCLSID clsid, DWORD timeout) {
    std::string dir = OwnComDir();
    if (dir.empty())
      return;
    fd_ = platform::OpenOwnerLock(dir + "/" + StemOf(clsid) + ".lock");
    if (!fd_.valid())
      return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (unsigned round = 0;; ++round) {
      if (::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(round < 10 ? 5 : 20));
    }
  }
  ~StartLock() {
    if (held_)
      ::flock(fd_.get(), LOCK_UN);
  }
  bool held() const { return held_; }

 private:
  OwnedFd fd_;
  bool held_ = false;
};

// Asks a running server for its class object at one socket: S_OK, CO_E_SERVER_STOPPING (it is
// ending), RPC_E_DISCONNECTED (nothing answers there) or a refusal.
HRESULT AskServerAt(const std::string& path, REFCLSID clsid, REFIID riid, void** ppv) {
  HRESULT hr = S_OK;
  std::shared_ptr<Channel> channel = Channel::Connect(path, &hr);
  if (!channel)
    return hr;
  FrameHeader header{};
  header.kind = static_cast<BYTE>(FrameKind::kGetClassObject);
  header.impersonation_level = static_cast<BYTE>(ProcessImpersonationLevel());
  header.iid = riid;
  CallWriter request(channel.get());
  request.Guid(clsid);
  std::vector<BYTE> reply;
  hr = channel->Request(header, request.data(), &reply);
  if (SUCCEEDED(hr)) {
    CallReader reader(channel.get(), reply);
    hr = reader.Interface(riid, ppv);
    if (SUCCEEDED(hr) && *ppv == nullptr)
      hr = E_NOINTERFACE;
  }
  if (FAILED(hr))
    channel->Close();
  return hr;
}

// Asks the machine's server of the class and, for a caller other than root and the owner, the
// caller's own one.
HRESULT AskServer(REFCLSID clsid, REFIID riid, void** ppv) {
  HRESULT hr = RPC_E_DISCONNECTED;
  std::string machine = MachineComDir();
  if (!machine.empty()) {
    std::string path = machine + "/" + StemOf(clsid) + ".sock";
    // Root and the owner come in on the server's own socket, where no other user's connections
    // queue; a server without one is asked on the other.
    std::string own = platform::OwnSocketPath(path).string();
    if (platform::TrustedOwner(::geteuid()) && !UntrustedSocketFile(own)) {
      hr = AskServerAt(own, clsid, riid, ppv);
      if (hr != RPC_E_DISCONNECTED)
        return hr;
    }
    if (UntrustedSocketFile(path)) {
      if (platform::TrustedOwner(::geteuid()))
        ::unlink(path.c_str());
    } else {
      hr = AskServerAt(path, clsid, riid, ppv);
      if (hr != RPC_E_DISCONNECTED)
        return hr;
    }
  }
  if (platform::TrustedOwner(::geteuid()))
    return hr;
  std::string own = OwnComDir();
  if (own.empty())
    return hr;
  return AskServerAt(own + "/" + StemOf(clsid) + ".sock", clsid, riid, ppv);
}

// Starts the registered program with "-Embedding"; the process is reaped in the background.
HRESULT StartServer(const ClassInfo& info, std::optional<platform::Process>* process) {
  if (!info.local_service.empty()) {
    // Whoever the thread acts for (an impersonated client) must be one who may start services:
    // an activation by anyone else finds a stopped service stopped.
    std::optional<platform::Identity> client = platform::ThreadIdentity();
    const CallerIdentity* caller = CurrentCaller();
    uid_t acting = client ? client->uid : caller != nullptr ? caller->uid : ::geteuid();
    if (!platform::TrustedOwner(acting))
      return HRESULT_FROM_WIN32(ERROR_SERVICE_NOT_ACTIVE);
    std::function<HRESULT(const std::string&)> starter;
    {
      std::lock_guard<std::mutex> guard(Starter().mutex);
      starter = Starter().start;
    }
    return starter ? starter(info.local_service) : CO_E_SERVER_EXEC_FAILURE;
  }
  std::vector<std::string> args = platform::SplitCommandLine(info.local_server);
  if (args.empty())
    return CO_E_APPNOTFOUND;
  auto program = platform::ResolveProgram(args[0], true);
  if (!program)
    return CO_E_APPNOTFOUND;
  args.push_back("-Embedding");
  platform::SpawnOptions options;
  options.program = *program;
  options.argv = args;
  options.std_input = platform::ChildStream::Null();
  options.new_process_group = true;
  *process = platform::Spawn(options);
  return process->has_value() ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

}  // namespace

HRESULT PublishClass(REFCLSID clsid) {
  return Accepting().Listen(clsid);
}

void UnpublishClass(REFCLSID clsid) {
  Accepting().Stop(clsid);
}

HRESULT GetLocalServerClassObject(REFCLSID clsid, const ClassInfo& info, REFIID riid, void** ppv) {
  const DWORD timeout = g_activation_timeout.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return ms.count() <= 0 ? DWORD{0} : static_cast<DWORD>(ms.count());
  };
  HRESULT hr = AskServer(clsid, riid, ppv);
  if (hr != RPC_E_DISCONNECTED && hr != CO_E_SERVER_STOPPING)
    return hr;

  StartLock lock(clsid, timeout);
  if (!lock.held())
    return CO_E_SERVER_EXEC_FAILURE;
  std::optional<platform::Process> process;
  bool started = false;
  for (unsigned round = 0;; ++round) {
    hr = AskServer(clsid, riid, ppv);
    if (hr != RPC_E_DISCONNECTED && hr != CO_E_SERVER_STOPPING)
      return hr;
    if (!started) {
      // Give a server that is just ending a moment to go before starting the next one.
      if (hr == CO_E_SERVER_STOPPING)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      hr = StartServer(info, &process);
      if (FAILED(hr))
        return hr;
      started = true;
      continue;
    }
    if (process && process->HasEnded()) {
      // It may have handed over to another instance before ending; ask once more.
      hr = AskServer(clsid, riid, ppv);
      return SUCCEEDED(hr) ? hr : CO_E_SERVER_EXEC_FAILURE;
    }
    if (left() == 0)
      return CO_E_SERVER_EXEC_FAILURE;
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::min<DWORD>(round < 20 ? 10 : 50, left())));
  }
}

}  // namespace platform::com::internal

namespace platform::com {

void SetActivationTimeout(DWORD milliseconds) {
  internal::g_activation_timeout.store(milliseconds);
}

DWORD ActivationTimeout() {
  return internal::g_activation_timeout.load();
}

void SetServiceStarter(std::function<HRESULT(const std::string& service_name)> starter) {
  std::lock_guard<std::mutex> guard(internal::Starter().mutex);
  internal::Starter().start = std::move(starter);
}

// ---- LocalServerModule ------------------------------------------------------------------------

LocalServerModule::LocalServerModule(std::vector<Class> classes,
                                     std::optional<AppIdRegistration> app_id)
    : classes_(std::move(classes)), app_id_(std::move(app_id)) {}

LocalServerModule::~LocalServerModule() {
  RevokeClassObjects();
}

bool LocalServerModule::HandleRegistrationSwitch(int argc, char** argv, int* exit_code) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
      continue;
    arg.remove_prefix(1);
    HRESULT hr = S_OK;
    if (EqualsNoCase(arg, "RegServer")) {
      hr = RegisterServer();
    } else if (EqualsNoCase(arg, "UnregServer")) {
      hr = UnregisterServer();
    } else {
      continue;
    }
    *exit_code = SUCCEEDED(hr) ? 0 : static_cast<int>(hr);
    return true;
  }
  return false;
}

HRESULT LocalServerModule::RegisterServer() {
  char path[4096];
  ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0)
    return HRESULT_FROM_WIN32(platform::Win32ErrorFromErrno(errno));
  const std::string command =
      platform::QuoteArgument(std::string(path, static_cast<size_t>(length)));
  if (app_id_) {
    HRESULT hr = RegisterAppId(*app_id_);
    if (FAILED(hr))
      return hr;
  }
  for (const Class& c : classes_) {
    HRESULT hr = RegisterLocalServer(c.registration, command);
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT LocalServerModule::UnregisterServer() {
  HRESULT result = S_OK;
  for (auto it = classes_.rbegin(); it != classes_.rend(); ++it) {
    HRESULT hr = platform::com::UnregisterServer(it->registration);
    if (FAILED(hr))
      result = hr;
  }
  if (app_id_) {
    HRESULT hr = UnregisterAppId(*app_id_);
    if (FAILED(hr))
      result = hr;
  }
  return result;
}

HRESULT LocalServerModule::RegisterClassObjects(DWORD flags) {
  for (const Class& c : classes_) {
    ComPtr<IUnknown> factory;
    HRESULT hr = c.create_factory(IID_IUnknown, reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
      return hr;
    DWORD cookie = 0;
    hr = CoRegisterClassObject(c.registration.clsid, factory.Get(), CLSCTX_LOCAL_SERVER,
                               flags | REGCLS_SUSPENDED, &cookie);
    if (FAILED(hr))
      return hr;
    cookies_.push_back(cookie);
  }
  return CoResumeClassObjects();
}

void LocalServerModule::RevokeClassObjects() {
  for (DWORD cookie : cookies_)
    CoRevokeClassObject(cookie);
  cookies_.clear();
}

void LocalServerModule::RunUntilIdle(const std::function<bool()>& module_busy,
                                     DWORD idle_milliseconds) {
  auto busy = [&] { return module_busy() || ExportedObjectCount() > 0 || IncomingCallCount() > 0; };
  auto last_busy = std::chrono::steady_clock::now();
  for (;;) {
    if (CurrentApartment() == Apartment::kSingleThreaded) {
      PumpApartment(20);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto now = std::chrono::steady_clock::now();
    if (busy()) {
      last_busy = now;
    } else if (now - last_busy >= std::chrono::milliseconds(idle_milliseconds)) {
      break;
    }
  }
  RevokeClassObjects();
  // Calls that arrived just before the class objects went are still answered.
  while (IncomingCallCount() > 0) {
    if (CurrentApartment() == Apartment::kSingleThreaded) {
      PumpApartment(10);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

}  // namespace platform::com
