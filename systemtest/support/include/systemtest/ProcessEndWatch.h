// How every process of a machine root ends, told by the kernel (its process events connector,
// which needs CAP_NET_ADMIN): also processes that are nobody's child here (the service, wmid,
// the test programs), and also those that live for a moment only.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace systemtest {

class ProcessEndWatch {
 public:
  struct End {
    pid_t pid = 0;
    std::string name;  // its comm when it was seen
    int status = 0;    // as waitpid gives it
  };

  // Watches the processes that run with WENDREL_MACHINE set to `root` (those running now
  // included) and those they start. See ok() and error().
  explicit ProcessEndWatch(const std::filesystem::path& root);
  ~ProcessEndWatch();
  ProcessEndWatch(const ProcessEndWatch&) = delete;
  ProcessEndWatch& operator=(const ProcessEndWatch&) = delete;

  bool ok() const;
  std::string error() const;

  // The processes that have ended so far.
  std::vector<End> Ends() const;
  // Those ended by a signal, but for the signals in `by_design` (such as the SIGTERM and
  // SIGKILL with which the system ends what does not stop), as "name (pid): signal N" lines.
  std::vector<std::string> SignalDeaths(const std::set<int>& by_design) const;

  // A sanitizer runtime reports a crash and exits with a code of its own: these options have
  // it leave such signals to the process, so that its end shows the signal. Appended to
  // ASAN_OPTIONS for what this process starts from now on.
  static void LeaveCrashSignalsToTheProcess();

 private:
  void Run();
  void Handle(const void* event);
  bool Ours(pid_t pid) const;

  std::string root_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<pid_t, std::string> watched_;  // with the name each was last seen under
  std::vector<End> ends_;
  std::string error_;
};

}  // namespace systemtest
