// Local servers. A server offers each class it registers on a socket of its own under
// <machine root>/run/com/, named by the CLSID; a client connects there and asks for the class
// object. When nothing listens, the client starts the registered program (one starter at a
// time, under a lock file) and waits a bounded time for the socket to answer.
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
#include "platform/cmdline.h"
#include "platform/com/localserver.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/process.h"
#include "platform/text.h"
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

// Any user's server may offer classes here; the sticky bit keeps users from removing each
// other's sockets, and every connection checks its peer.
std::string ComDir() {
  std::string dir = (platform::MachineRunDir() / "com").string();
  if (::mkdir(dir.c_str(), 01777) == 0)
    ::chmod(dir.c_str(), 01777);
  return dir;
}

std::string SocketPath(REFCLSID clsid) {
  std::string name = GuidToString(clsid);
  return ComDir() + "/" + name.substr(1, name.size() - 2) + ".sock";
}

bool SomeoneListens(const sockaddr_un& address) {
  OwnedFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.get() >= 0 &&
         ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

struct Listener {
  OwnedFd fd;
  std::string path;
  ino_t inode = 0;
};

// Accepts on every listening socket of the process from one thread.
class Acceptor {
 public:
  Acceptor() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread([this] { Loop(); }).detach();
  }

  HRESULT Listen(REFCLSID clsid) {
    std::string path = SocketPath(clsid);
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
      // Another live server offers the class already; a socket nobody answers is left over.
      if (SomeoneListens(address))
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
    {
      std::lock_guard<std::mutex> guard(mutex_);
      Listener& listener = listeners_[GuidToString(clsid)];
      listener.fd = std::move(fd);
      listener.path = path;
      listener.inode = st.st_ino;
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
    // Remove the socket only while it is still ours (a successor may have replaced it).
    struct stat st {};
    if (::stat(gone.path.c_str(), &st) == 0 && st.st_ino == gone.inode)
      ::unlink(gone.path.c_str());
    Wake();
  }

 private:
  void Wake() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
  }

  void Loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      {
        std::lock_guard<std::mutex> guard(mutex_);
        for (auto& [name, listener] : listeners_)
          fds.push_back({listener.fd.get(), POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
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
        bool live = false;
        for (auto& [name, listener] : listeners_)
          live = live || listener.fd.get() == fds[i].fd;
        if (!live)
          continue;
        int client = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0)
          Channel::Adopt(client);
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
    std::string name = GuidToString(clsid);
    std::string path = ComDir() + "/" + name.substr(1, name.size() - 2) + ".lock";
    fd_ = OwnedFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (fd_.get() < 0)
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

// Asks a running server for its class object: S_OK, CO_E_SERVER_STOPPING (it is ending),
// RPC_E_DISCONNECTED (nothing answers there) or a refusal.
HRESULT AskServer(REFCLSID clsid, REFIID riid, void** ppv) {
  HRESULT hr = S_OK;
  std::shared_ptr<Channel> channel = Channel::Connect(SocketPath(clsid), &hr);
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

// Starts the registered program with "-Embedding"; the process is reaped in the background.
HRESULT StartServer(const ClassInfo& info, std::optional<platform::Process>* process) {
  if (!info.local_service.empty()) {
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
