// Server instances of a pipe and the thread that pairs clients with them.
#include "listener.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/handle.h"
#include "socket_util.h"

namespace platform::pipe::detail {
namespace {

// The listeners of this process by socket file path (names differ per machine root).
std::mutex registry_mutex;
// Callers hold registry_mutex while they use the map. It is allocated once and not freed, so it
// stays usable while other static objects are destroyed at exit. The weak pointers let a listener
// die with its last ServerPipe.
std::map<std::string, std::weak_ptr<Listener>>& Registry() {
  static auto* registry = new std::map<std::string, std::weak_ptr<Listener>>();
  return *registry;
}

// Connecting to a Unix socket on Linux needs write permission on its file, so these modes decide
// who can reach the pipe. OwnerAndGroup, like a value outside the enum, ends up at 0660.
mode_t ModeOf(FileAccess access) {
  switch (access) {
    case FileAccess::Owner:
      return 0600;
    case FileAccess::Everyone:
      return 0666;
    case FileAccess::OwnerAndGroup:
      break;
  }
  return 0660;
}

// The result of the send is ignored: a client that gets no greeting sees the socket close or its
// wait run out, and Greet reports ERROR_PIPE_BUSY. MSG_DONTWAIT matters because AcceptClient calls
// this with mutex_ held, and MSG_NOSIGNAL keeps a vanished client from raising SIGPIPE.
void SendGreeting(int fd, const GreetingRecord& record) {
  unsigned char bytes[kGreetingSize];
  EncodeGreeting(record, bytes);
  // A fresh connection always has room for one small message.
  (void)::send(fd, bytes, sizeof bytes, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace

// Only works out the names; Start opens the descriptors, so that a failure can come back as an
// error code.
Listener::Listener(std::string_view name, const ServerOptions& options)
    : name_(name),
      options_(options),
      socket_file_(SocketFileName(name)),
      wait_file_(WaitSocketFileName(name)) {}

// Runs wholly under registry_mutex, so two threads creating the same name cannot both start a
// listener. When a live listener exists, the new instance joins it and of the options passed here
// only first_instance is looked at; the rest stay as the first creator set them.
std::shared_ptr<Listener> Listener::Join(std::string_view name, const ServerOptions& options,
                                         DWORD& error, std::shared_ptr<Instance>& instance) {
  std::string key = (PipeFolder() / SocketFileName(name)).string();
  std::lock_guard<std::mutex> lock(registry_mutex);
  auto& registry = Registry();
  for (auto entry = registry.begin(); entry != registry.end();) {
    // An expired entry for this key is kept on purpose: finding it below shows that this process
    // served the name before, which makes Start wait for the lock.
    if (entry->first != key && entry->second.expired()) {
      entry = registry.erase(entry);
    } else {
      ++entry;
    }
  }
  auto found = registry.find(key);
  bool ours_before = found != registry.end();
  if (ours_before) {
    if (std::shared_ptr<Listener> live = found->second.lock()) {
      if (options.first_instance) {
        error = ERROR_ACCESS_DENIED;
        return nullptr;
      }
      error = live->AddInstance(instance);
      return error == ERROR_SUCCESS ? live : nullptr;
    }
  }
  std::shared_ptr<Listener> listener(new Listener(name, options));
  // A listener of ours that is going away may still hold the lock for a moment.
  error = listener->Start(ours_before);
  if (error != ERROR_SUCCESS)
    return nullptr;
  registry[key] = listener;
  error = listener->AddInstance(instance);
  return error == ERROR_SUCCESS ? listener : nullptr;
}

// The limit is the one given by the listener's first creator: with max_instances 2, a third call
// gets ERROR_PIPE_BUSY until Remove frees a slot. A new instance starts in kListening, so a client
// can be paired with it before Connect is called.
DWORD Listener::AddInstance(std::shared_ptr<Instance>& instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.max_instances != PIPE_UNLIMITED_INSTANCES &&
      instances_.size() >= options_.max_instances) {
    return ERROR_PIPE_BUSY;
  }
  instance = std::make_shared<Instance>();
  instances_.push_back(instance);
  return ERROR_SUCCESS;
}

// Takes the lock first, then replaces the socket files, then starts the thread. After an early
// return the destructor cleans up whatever was reached, guided by bound_ and by whether thread_ is
// joinable.
DWORD Listener::Start(bool wait_for_lock) {
  std::filesystem::path folder = PipeFolder();
  folder_fd_.Reset(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd_.valid())
    return Win32ErrorFromErrno(errno);
  std::string lock_file = LockFileName(name_);
  lock_fd_.Reset(::openat(folder_fd_.get(), lock_file.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock_fd_.valid())
    return Win32ErrorFromErrno(errno);
  // The lock belongs to the open file, not to the process, so an older listener of this same
  // process blocks it too. With wait_for_lock there are up to 40 pauses before giving up; without
  // it the first EWOULDBLOCK ends the attempt.
  for (unsigned round = 0;; ++round) {
    if (::flock(lock_fd_.get(), LOCK_EX | LOCK_NB) == 0)
      break;
    if (errno == EINTR)
      continue;
    // Another process serves this pipe.
    if (errno != EWOULDBLOCK || !wait_for_lock || round >= 40)
      return ERROR_ACCESS_DENIED;
    PollPause(round);
  }
  // Whoever held the lock before has gone; what it left behind is stale.
  ::unlinkat(folder_fd_.get(), socket_file_.c_str(), 0);
  ::unlinkat(folder_fd_.get(), wait_file_.c_str(), 0);

  mode_t mode = ModeOf(options_.access);
  main_fd_ = MakeSocket();
  wait_fd_ = MakeSocket();
  wake_fd_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!main_fd_.valid() || !wait_fd_.valid() || !wake_fd_.valid()) {
    return Win32ErrorFromErrno(errno);
  }
  int failed = BindAs(main_fd_.get(), folder_fd_.get(), socket_file_, mode);
  if (failed == 0) {
    // bound_ is still false if this second bind fails, so the destructor would leave the first
    // socket file behind; it is removed here instead.
    failed = BindAs(wait_fd_.get(), folder_fd_.get(), wait_file_, mode);
    if (failed != 0)
      ::unlinkat(folder_fd_.get(), socket_file_.c_str(), 0);
  }
  if (failed != 0)
    return Win32ErrorFromErrno(failed);
  // Set before listen, so that a failure there still has the destructor remove both files.
  bound_ = true;
  if (::listen(main_fd_.get(), SOMAXCONN) != 0 || ::listen(wait_fd_.get(), SOMAXCONN) != 0) {
    return Win32ErrorFromErrno(errno);
  }
  // Started last, because Run reads the descriptors without a lock and relies on them not changing
  // any more.
  thread_ = std::thread(&Listener::Run, this);
  return ERROR_SUCCESS;
}

// The thread is joined before instances_ is walked, which is why no lock is taken here. The socket
// files go while the lock is still held; otherwise a new server could bind its own files and have
// them deleted.
Listener::~Listener() {
  if (thread_.joinable()) {
    std::uint64_t one = 1;
    (void)::write(wake_fd_.get(), &one, sizeof one);
    thread_.join();
  }
  for (const auto& instance : instances_) {
    if (instance->connection)
      instance->connection->Shutdown();
  }
  if (bound_) {
    ::unlinkat(folder_fd_.get(), socket_file_.c_str(), 0);
    ::unlinkat(folder_fd_.get(), wait_file_.c_str(), 0);
  }
}

// Waits on both listening sockets and on wake_fd_, which the destructor writes to in order to end
// the loop.
void Listener::Run() {
  pollfd watched[3] = {
      {main_fd_.get(), POLLIN, 0}, {wait_fd_.get(), POLLIN, 0}, {wake_fd_.get(), POLLIN, 0}};
  bool backing_off = false;
  for (;;) {
    // Out of descriptors, the listening sockets stay out of the poll a while instead of
    // spinning on a connection that cannot be taken.
    watched[0].fd = backing_off ? -1 : main_fd_.get();
    // poll skips entries with a negative descriptor, so during a back-off only wake_fd_ can end
    // the wait early.
    watched[1].fd = backing_off ? -1 : wait_fd_.get();
    for (pollfd& entry : watched)
      entry.revents = 0;
    int timeout = backing_off ? Acceptor::kBackOffMs : -1;
    backing_off = false;
    if (::poll(watched, 3, timeout) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (watched[2].revents != 0)
      return;
    if (watched[0].revents != 0)
      backing_off = !AcceptClient() || backing_off;
    // The call stands on the left of || so that it runs even when AcceptClient has just failed.
    // Swapped, a true backing_off would skip it and leave the prober waiting.
    if (watched[1].revents != 0)
      backing_off = !AnswerWait() || backing_off;
  }
}

// True does not mean that a client was taken, only that descriptors have not run out; callers
// still have to test client->valid().
bool Listener::Take(int listener, OwnedFd* client) {
  return acceptor_.Accept(listener, SOCK_NONBLOCK | SOCK_CLOEXEC, client) !=
         Acceptor::Result::kExhausted;
}

// Returns false only when Take reports exhaustion. A client that is dropped, denied or told the
// pipe is busy counts as handled, so Run does not back off for it.
bool Listener::AcceptClient() {
  OwnedFd client;
  if (!Take(main_fd_.get(), &client))
    return false;
  if (!client.valid())
    return true;
  std::optional<PeerCredentials> peer = CredentialsOf(client.get());
  if (!peer)
    return true;
  GreetingRecord greeting;
  greeting.message_type = options_.message_type;
  greeting.server_reads = (options_.direction & PIPE_ACCESS_INBOUND) != 0;
  greeting.server_writes = (options_.direction & PIPE_ACCESS_OUTBOUND) != 0;
  greeting.server_pid = static_cast<DWORD>(::getpid());
  greeting.default_timeout_ms = options_.default_timeout_ms;
  // Root is let in alongside the server's own effective user.
  if (options_.same_user_only && peer->uid != ::geteuid() && peer->uid != 0) {
    greeting.kind = Greeting::kDenied;
    SendGreeting(client.get(), greeting);
    return true;
  }
  // Held from the search to the change of phase, so the chosen instance cannot be removed or
  // disconnected in between.
  std::lock_guard<std::mutex> lock(mutex_);
  auto free = std::find_if(instances_.begin(), instances_.end(), [](const auto& instance) {
    return instance->phase == Instance::Phase::kListening;
  });
  if (free == instances_.end()) {
    greeting.kind = Greeting::kBusy;
    SendGreeting(client.get(), greeting);
    return true;
  }
  greeting.kind = Greeting::kAccepted;
  // Sent before mutex_ is released and ConnectionOf can hand out the connection, so the greeting
  // is the first packet the client reads, ahead of any data from the server.
  SendGreeting(client.get(), greeting);
  (*free)->connection = std::make_shared<Connection>(std::move(client), *peer);
  (*free)->phase = Instance::Phase::kConnected;
  // All instances share one condition variable, so every waiter is woken and checks its own phase;
  // notify_one could wake the wrong one.
  changed_.notify_all();
  return true;
}

// Reports a free instance without reserving it. Another client may take it before the prober
// connects, so kFree is a hint and opening can still end in kBusy.
bool Listener::AnswerWait() {
  OwnedFd client;
  if (!Take(wait_fd_.get(), &client))
    return false;
  if (!client.valid())
    return true;
  GreetingRecord greeting;
  greeting.default_timeout_ms = options_.default_timeout_ms;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool any_free = std::any_of(instances_.begin(), instances_.end(), [](const auto& instance) {
      return instance->phase == Instance::Phase::kListening;
    });
    greeting.kind = any_free ? Greeting::kFree : Greeting::kBusy;
  }
  SendGreeting(client.get(), greeting);
  return true;
}

// A disconnected instance becomes available to AcceptClient again here. If a client was paired
// earlier, the result is ERROR_PIPE_CONNECTED, or ERROR_NO_DATA when that client has already
// closed its end.
DWORD Listener::Connect(Instance& instance, DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (instance.phase == Instance::Phase::kDisconnected) {
    instance.phase = Instance::Phase::kListening;
  }
  if (instance.phase == Instance::Phase::kConnected) {
    return instance.connection->PeerClosed() ? ERROR_NO_DATA : ERROR_PIPE_CONNECTED;
  }
  auto connected = [&] { return instance.phase != Instance::Phase::kListening; };
  if (timeout_ms == INFINITE) {
    changed_.wait(lock, connected);
  } else if (!changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), connected)) {
    // The phase stays kListening, so a client may still be paired after the time-out and the next
    // Connect then reports it.
    return ERROR_SEM_TIMEOUT;
  }
  return instance.phase == Instance::Phase::kConnected ? ERROR_SUCCESS : ERROR_PIPE_NOT_CONNECTED;
}

// Succeeds even without a client. AcceptClient passes over the instance until Connect puts it back
// to kListening.
DWORD Listener::Disconnect(Instance& instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (instance.connection) {
    instance.connection->Shutdown();
    instance.connection.reset();
  }
  instance.phase = Instance::Phase::kDisconnected;
  return ERROR_SUCCESS;
}

// Hands out a shared pointer so that reads and writes run without mutex_. If Disconnect drops the
// instance's own reference meanwhile, the object lives on until the caller is done with it.
std::shared_ptr<Connection> Listener::ConnectionOf(const Instance& instance, DWORD& error) {
  std::lock_guard<std::mutex> lock(mutex_);
  switch (instance.phase) {
    case Instance::Phase::kListening:
      error = ERROR_PIPE_LISTENING;
      return nullptr;
    case Instance::Phase::kDisconnected:
      error = ERROR_PIPE_NOT_CONNECTED;
      return nullptr;
    case Instance::Phase::kConnected:
      break;
  }
  error = ERROR_SUCCESS;
  return instance.connection;
}

// Besides ending the connection, this gives the slot back to the max_instances count.
void Listener::Remove(const std::shared_ptr<Instance>& instance) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (instance->connection) {
    instance->connection->Shutdown();
    instance->connection.reset();
  }
  instances_.erase(std::remove(instances_.begin(), instances_.end(), instance), instances_.end());
}

}  // namespace platform::pipe::detail
