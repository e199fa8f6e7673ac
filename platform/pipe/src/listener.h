// The server side of one pipe name in this process: the socket files, the thread that hands
// each arriving client to a free instance (or turns it away as busy), and the instances.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection.h"
#include "platform/acceptor.h"
#include "platform/owned_fd.h"
#include "platform/pipe.h"

namespace platform::pipe::detail {

struct Instance {
  enum class Phase { kListening, kConnected, kDisconnected };
  Phase phase = Phase::kListening;
  std::shared_ptr<Connection> connection;
};

class Listener {
 public:
  // The listener of `name` with a new instance in it; started when this process has none.
  static std::shared_ptr<Listener> Join(std::string_view name, const ServerOptions& options,
                                        DWORD& error, std::shared_ptr<Instance>& instance);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  DWORD Connect(Instance& instance, DWORD timeout_ms);
  DWORD Disconnect(Instance& instance);
  std::shared_ptr<Connection> ConnectionOf(const Instance& instance, DWORD& error);
  void Remove(const std::shared_ptr<Instance>& instance);

  const std::string& name() const { return name_; }

 private:
  Listener(std::string_view name, const ServerOptions& options);
  DWORD Start(bool wait_for_lock);
  DWORD AddInstance(std::shared_ptr<Instance>& instance);
  void Run();
  // False when the process is out of descriptors (the caller backs off).
  bool AcceptClient();
  bool AnswerWait();
  bool Take(int listener, OwnedFd* client);

  std::string name_;
  ServerOptions options_;
  std::string socket_file_;
  std::string wait_file_;
  // The lock is given back last, after the socket files are gone.
  OwnedFd lock_fd_;
  OwnedFd folder_fd_;
  OwnedFd main_fd_;
  OwnedFd wait_fd_;
  OwnedFd wake_fd_;
  Acceptor acceptor_;  // keeps a spare descriptor for running out
  bool bound_ = false;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Instance>> instances_;
};

}  // namespace platform::pipe::detail
