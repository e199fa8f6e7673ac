// The supervisor of one running service: starts its program, carries controls to the
// dispatcher in it and its status back, answers the service's clients on its socket, kills a
// service that does not stop in time, and records how the run ended.
#pragma once

#include <deque>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "platform/acceptor.h"
#include "platform/owned_fd.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "run_files.h"
#include "wire.h"

namespace platform::scm {

class Supervisor {
 public:
  struct Options {
    std::string name;
    std::vector<std::string> args;  // the start arguments after the name
    int outcome_fd = -1;            // the starter's pipe for the one result line; -1: none
  };

  explicit Supervisor(Options options);
  // Returns the program's exit code: 0 once a started service has ended, 1 when it could not be
  // started.
  int Run();

 private:
  struct Client {
    OwnedFd fd;
    ULONGLONG deadline = 0;
    uid_t uid = 0;
  };
  struct PendingControl {
    OwnedFd client;  // invalid for a stop of our own
    DWORD code = 0;
    std::uint32_t seq = 0;
    ULONGLONG deadline = 0;
    bool sent = false;
  };

  DWORD Prepare();
  DWORD Launch();
  void Serve();
  void Finish();

  void ReportOutcome(DWORD code);
  void OnSignal();
  void OnChannel();
  void OnListener(int listener, bool own);
  void OnClient(Client& client);
  void HandleControl(OwnedFd client, DWORD code, const detail::Peer& peer);
  void SendNextControl();
  void Answer(PendingControl& control, DWORD code);
  void RequestStop();
  void CheckDeadlines();
  void CheckSocketStillOurs();
  void CloseChannel();
  int PollTimeout() const;
  void Kill();
  std::vector<std::string> ServiceEnvironment(int channel_fd) const;

  Options options_;
  detail::RunFiles files_;
  Timeouts timeouts_;
  ServiceConfig config_;
  std::optional<detail::FileLock> lock_;
  OwnedFd listener_;
  OwnedFd own_listener_;  // root's and our own user's: no one else's connections queue there
  ino_t own_socket_inode_ = 0;
  Acceptor acceptor_;
  ULONGLONG listen_again_ = 0;  // out of descriptors: the listener rests until then
  ino_t socket_inode_ = 0;
  OwnedFd signals_;
  OwnedFd log_;
  OwnedFd channel_;
  std::optional<Process> service_;
  ServiceStatus status_;
  bool connected_ = false;
  bool reported_stopped_ = false;
  bool killed_ = false;
  bool stop_requested_ = false;
  ULONGLONG hello_deadline_ = 0;
  std::optional<ULONGLONG> kill_deadline_;
  ULONGLONG next_socket_check_ = 0;
  std::list<Client> clients_;
  std::deque<PendingControl> controls_;
  std::uint32_t next_seq_ = 1;
};

}  // namespace platform::scm
