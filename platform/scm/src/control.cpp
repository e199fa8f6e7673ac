// The client side of running services: asking a service's supervisor for its status, sending
// it controls, starting a supervisor for a service, and the start of the auto-start services.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <set>

#include "platform/clock.h"
#include "platform/machine.h"
#include "platform/module.h"
#include "platform/private_files.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/text.h"
#include "platform/trust.h"
#include "run_files.h"
#include "wire.h"

namespace platform::scm {
namespace {

// Bounds each connect on its own, in milliseconds: a trusted caller whose first socket fails can
// spend it twice in one attempt.
constexpr int kConnectMs = 5000;
// The reply wait for a status query. Control works out a longer one from the start timeout,
// because a handler has to return first.
constexpr int kQueryReplyMs = 10000;
// The supervisor may wait this long for the previous run's supervisor to let go of the lock.
constexpr DWORD kSupervisorSlackMs = 15000;

// The outcome after all attempts. Callers turn kNotRunning into a stopped status, so it must not
// stand for a mere failure to get an answer.
enum class Asked { kAnswered, kNotRunning, kFailed };

// A connection the supervisor closed without a word: it was ending, or asked again it answers.
constexpr int kAskAttempts = 4;

// The outcome of a single attempt. Only kUnanswered makes AskSupervisor try again; the other three
// end the loop.
enum class Once { kAnswered, kNotRunning, kFailed, kUnanswered };

// Root and the machine root's owner reach the supervisor on its own socket, where no other
// user's connections are queued; everyone else, and a supervisor without it, on the other.
OwnedFd ConnectToSupervisor(const detail::RunFiles& files) {
  if (TrustedOwner(::geteuid())) {
    OwnedFd own = detail::ConnectTo(files.own_socket, kConnectMs);
    if (own.valid())
      return own;
  }
  // When this connect fails too, its errno is the one AskOnce reads, so nothing that may change
  // errno belongs after it.
  return detail::ConnectTo(files.socket, kConnectMs);
}

Once AskOnce(const detail::RunFiles& files, const detail::Message& request, int reply_ms,
             detail::Message& reply, DWORD& error) {
  OwnedFd fd = ConnectToSupervisor(files);
  if (!fd.valid()) {
    int err = errno;
    // No socket file, or a file with no listener behind it: both mean that no supervisor is there.
    // Other errors leave the state unknown and must be reported as failures.
    if (err == ENOENT || err == ECONNREFUSED)
      return Once::kNotRunning;
    error = err == EAGAIN || err == ETIMEDOUT || err == EINPROGRESS ? ERROR_SERVICE_REQUEST_TIMEOUT
                                                                    : Win32ErrorFromErrno(err);
    return Once::kFailed;
  }
  detail::Peer peer;
  // The user at the other end is checked before anything is sent or read, so a status is only
  // taken from a process whose user MayManage accepts.
  if (!detail::PeerOf(fd.get(), peer) || !detail::MayManage(peer.uid)) {
    error = ERROR_ACCESS_DENIED;
    return Once::kFailed;
  }
  // A supervisor that refuses the connection has said why before closing it: read that even
  // when the request could no longer be sent.
  bool sent = detail::SendMessage(fd.get(), request);
  // A failed send makes the wait 0, which picks up a refusal already queued without waiting for a
  // reply to a request that never left.
  switch (detail::ReceiveMessage(fd.get(), reply, sent ? reply_ms : 0)) {
    case detail::Received::kMessage:
      if (reply.kind != detail::Kind::kReply) {
        error = ERROR_INVALID_DATA;
        return Once::kFailed;
      }
      return Once::kAnswered;
    case detail::Received::kTimeout:
      // A request that was not sent can be tried again. One that was sent but not answered in time
      // is not repeated, since the supervisor may still be acting on it.
      if (!sent)
        return Once::kUnanswered;
      error = ERROR_SERVICE_REQUEST_TIMEOUT;
      return Once::kFailed;
    case detail::Received::kBad:
      error = ERROR_INVALID_DATA;
      return Once::kFailed;
    case detail::Received::kClosed:
      break;
  }
  return Once::kUnanswered;
}

// One request to the service's supervisor. kNotRunning only when nobody listens at its socket;
// a supervisor that keeps closing the connection unanswered is an error, never a state.
Asked AskSupervisor(std::string_view name, const detail::Message& request, int reply_ms,
                    detail::Message& reply, DWORD& error) {
  detail::RunFiles files = detail::FilesOf(name);
  for (int attempt = 0;; ++attempt) {
    switch (AskOnce(files, request, reply_ms, reply, error)) {
      case Once::kAnswered:
        return Asked::kAnswered;
      case Once::kNotRunning:
        return Asked::kNotRunning;
      case Once::kFailed:
        return Asked::kFailed;
      case Once::kUnanswered:
        break;
    }
    // The fourth unanswered attempt (attempt == 3) ends here without a further sleep, and error is
    // set because AskOnce leaves it alone for kUnanswered.
    if (attempt + 1 >= kAskAttempts) {
      error = ERROR_PIPE_NOT_CONNECTED;
      return Asked::kFailed;
    }
    // The pause doubles: 10, 20, then 40 ms, so the retries add at most about 70 ms of sleep to
    // the time spent in the attempts themselves.
    Sleep(10u << attempt);
  }
}

// Builds on the defaults of ServiceStatus: state stopped, no process, and
// ERROR_SERVICE_NEVER_STARTED, which stays when no record of a last run can be read.
ServiceStatus StoppedStatus(const ServiceConfig& config) {
  ServiceStatus status;
  status.type = config.type;
  if (std::optional<detail::LastRun> last =
          detail::ReadLastRun(detail::FilesOf(config.name).status)) {
    status.win32_exit_code = last->win32_exit_code;
    status.service_exit_code = last->service_exit_code;
  }
  return status;
}

// Asks the supervisor first and falls back to the recorded last run only when nobody listens. An
// answer fills `out` even if its code is an error; when asking fails, `out` is left untouched.
DWORD StatusOf(const ServiceConfig& config, ServiceStatus& out) {
  detail::Message request;
  request.kind = detail::Kind::kQuery;
  detail::Message reply;
  DWORD error = ERROR_SUCCESS;
  switch (AskSupervisor(config.name, request, kQueryReplyMs, reply, error)) {
    case Asked::kAnswered:
      out = reply.status;
      return reply.code;
    case Asked::kNotRunning:
      out = StoppedStatus(config);
      return ERROR_SUCCESS;
    case Asked::kFailed:
      break;
  }
  return error;
}

// The supervisor program: beside this library in the build tree, in the installation's
// platform folder beside its lib folder.
std::optional<std::filesystem::path> SupervisorProgram() {
  // Only the address of this static matters: it lies in the module this code is linked into, which
  // leads to that module's file and folder.
  static const int anchor = 0;
  std::string library = ModuleFilePath(ModuleOfAddress(&anchor));
  if (library.empty())
    return std::nullopt;
  std::filesystem::path dir = std::filesystem::path(library).parent_path();
  // For a library in /x/lib this tries /x/lib/wsvc, then /x/lib/../platform/wsvc. The first one
  // that may be executed wins.
  for (const std::filesystem::path& candidate : {dir / "wsvc", dir / ".." / "platform" / "wsvc"}) {
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

// Reads the supervisor's one result line, waiting at most `milliseconds`.
DWORD ReadOutcome(int fd, DWORD milliseconds) {
  std::string line;
  ULONGLONG start = GetTickCount64();
  // The line may arrive in pieces, so reading goes on until a newline. The size limit ends the
  // loop for output that never contains one.
  while (line.find('\n') == std::string::npos && line.size() < 32) {
    ULONGLONG elapsed = GetTickCount64() - start;
    if (elapsed >= milliseconds)
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    pollfd entry{fd, POLLIN, 0};
    // Waits only for what is left of the bound, so interruptions and partial reads do not extend
    // the total.
    int ready = ::poll(&entry, 1, static_cast<int>(milliseconds - elapsed));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    char buffer[32];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    // End of file or a read error stops the reading, and what has arrived so far is still judged
    // below.
    if (n <= 0)
      break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  DWORD code = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), code);
  // "0\n" gives 0, while "12" cut off before its newline, an empty line or a number too large for
  // DWORD gives ERROR_PROCESS_ABORTED. Reading *end is valid even at the end of the text, where
  // std::string keeps a null character.
  if (ec != std::errc() || end == line.data() || *end != '\n')
    return ERROR_PROCESS_ABORTED;
  return code;
}

// Spawns the supervisor with its standard output on a pipe and returns the code it reports there,
// so success means the supervisor said so, not merely that it was spawned.
DWORD LaunchSupervisor(const ServiceConfig& config, const std::vector<std::string>& args,
                       const Timeouts& timeouts) {
  std::optional<std::filesystem::path> program = SupervisorProgram();
  if (!program)
    return ERROR_FILE_NOT_FOUND;
  PipeEnds outcome = MakePipe();
  if (!outcome.read.valid())
    return GetLastError();
  SpawnOptions options;
  options.program = *program;
  // The service's own arguments follow "--", which keeps them apart from the supervisor's.
  options.argv = {program->string(), "--start", config.name, "--"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.std_input = ChildStream::Null();
  options.std_output = ChildStream::Fd(outcome.write.get());
  options.std_error = ChildStream::Null();
  // Away from our session: a signal to our terminal or process group does not reach it.
  options.new_session = true;
  std::optional<Process> supervisor = Spawn(options);
  if (!supervisor)
    return GetLastError();
  // Our copy of the write end must be closed before reading. Otherwise a supervisor that ends
  // without a word would never show as end of file, and the read would last the whole bound.
  outcome.write.Reset();
  // With the default start timeout this is 30000 + 15000 = 45000 ms.
  return ReadOutcome(outcome.read.get(), timeouts.start_ms + kSupervisorSlackMs);
}

// A service that is paused, pausing or continuing satisfies its dependents; one that is still
// starting or already stopping does not.
bool CountsAsRunning(DWORD state) {
  return state == SERVICE_RUNNING || state == SERVICE_PAUSED || state == SERVICE_PAUSE_PENDING ||
         state == SERVICE_CONTINUE_PENDING;
}

// Declared ahead because it and BringUpDependency call each other. `starting` holds the folded
// names of the services on the current dependency path, shared through the whole recursion.
DWORD StartWithDependencies(const std::string& name, const std::vector<std::string>& args,
                            std::set<std::string>& starting, const Timeouts& timeouts);

// Starts one dependency unless it runs, and waits until it does.
DWORD BringUpDependency(const std::string& dependency, std::set<std::string>& starting,
                        const Timeouts& timeouts) {
  // With a depending on b and b on a, starting a puts both names in the set, and b's dependency on
  // a is caught here before the recursion can loop.
  if (starting.count(FoldCase(dependency)))
    return ERROR_CIRCULAR_DEPENDENCY;
  ServiceConfig config;
  if (ServiceDatabase::Read(dependency, config) != ERROR_SUCCESS)
    return ERROR_SUCCESS;  // not one of ours: the platform provides it
  if (config.marked_for_delete)
    return ERROR_SERVICE_DEPENDENCY_DELETED;
  ServiceStatus status;
  if (StatusOf(config, status) != ERROR_SUCCESS)
    return ERROR_SERVICE_DEPENDENCY_FAIL;
  // Only a stopped dependency is launched. One found in another state, such as start pending, goes
  // straight to the wait below.
  if (status.state == SERVICE_STOPPED) {
    DWORD rc = StartWithDependencies(config.name, {}, starting, timeouts);
    // A cycle keeps its own code all the way up to the first caller, whereas other start failures
    // become ERROR_SERVICE_DEPENDENCY_FAIL.
    if (rc == ERROR_CIRCULAR_DEPENDENCY)
      return rc;
    // ERROR_SERVICE_ALREADY_RUNNING means it left the stopped state between the query and the
    // start, so waiting for it is still right.
    if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_ALREADY_RUNNING)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
  }
  // The clock starts only now, so each dependency gets the full start timeout to reach running,
  // apart from the time its launch took.
  ULONGLONG start = GetTickCount64();
  for (unsigned round = 0;; ++round) {
    if (StatusOf(config, status) != ERROR_SUCCESS)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    if (CountsAsRunning(status.state))
      return ERROR_SUCCESS;
    // A dependency that stops or is stopping will not reach running by itself, so the wait ends
    // early instead of using up the timeout.
    if (status.state == SERVICE_STOPPED || status.state == SERVICE_STOP_PENDING ||
        GetTickCount64() - start >= timeouts.start_ms)
      return ERROR_SERVICE_DEPENDENCY_FAIL;
    Sleep(round < 20 ? 10 : 50);
  }
}

DWORD StartWithDependencies(const std::string& name, const std::vector<std::string>& args,
                            std::set<std::string>& starting, const Timeouts& timeouts) {
  ServiceConfig config;
  if (DWORD rc = ServiceDatabase::Read(name, config); rc != ERROR_SUCCESS)
    return rc;
  if (config.marked_for_delete)
    return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (config.start_type == SERVICE_DISABLED)
    return ERROR_SERVICE_DISABLED;
  ServiceStatus status;
  if (DWORD rc = StatusOf(config, status); rc != ERROR_SUCCESS)
    return rc;
  // Checked before the dependencies are touched: starting an active service brings up nothing
  // else.
  if (status.state != SERVICE_STOPPED)
    return ERROR_SERVICE_ALREADY_RUNNING;
  starting.insert(FoldCase(config.name));
  for (const std::string& dependency : config.dependencies) {
    if (!dependency.empty() && dependency.front() == SC_GROUP_IDENTIFIER)
      continue;  // load order groups are not kept here: nothing to wait for
    if (DWORD rc = BringUpDependency(dependency, starting, timeouts); rc != ERROR_SUCCESS)
      return rc;
  }
  // Taken off the path once its dependencies run, so a shared dependency is no cycle: if a needs b
  // and c, and both need d, d may be met twice. Early returns leave the name in the set, which
  // does no harm because the whole start is then given up.
  starting.erase(FoldCase(config.name));
  return LaunchSupervisor(config, args, timeouts);
}

}  // namespace

DWORD QueryStatus(std::string_view name, ServiceStatus& out) {
  ServiceConfig config;
  if (DWORD rc = ServiceDatabase::Read(name, config); rc != ERROR_SUCCESS)
    return rc;
  return StatusOf(config, out);
}

DWORD Start(std::string_view name, const std::vector<std::string>& args) {
  if (DWORD rc = CheckServiceName(name); rc != ERROR_SUCCESS)
    return rc;
  if (!CallerOwnsMachine())
    return ERROR_ACCESS_DENIED;
  // Each argument and the name count one extra byte for a separator. The name "spool" with
  // arguments "a" and "bc" needs 2 + 3 + 6 = 11 bytes, which must fit in one message payload.
  std::size_t total = 0;
  for (const std::string& arg : args)
    total += arg.size() + 1;
  if (total + name.size() + 1 > detail::kMaxPayload)
    return ERROR_INVALID_PARAMETER;
  // A fresh set for each call. The caller's rights were checked once above and are not checked
  // again for the dependencies.
  std::set<std::string> starting;
  return StartWithDependencies(std::string(name), args, starting, ReadTimeouts());
}

bool CallerMayControlServices() {
  return CallerOwnsMachine() || InAdminGroup(::geteuid(), ::getegid());
}

DWORD Control(std::string_view name, DWORD control, ServiceStatus& out) {
  ServiceConfig config;
  if (DWORD rc = ServiceDatabase::Read(name, config); rc != ERROR_SUCCESS)
    return rc;
  // Together with the test below, 1 to 10 except 5 (shutdown) and 128 to 255 pass, while 0, 11 to
  // 127 and 256 upwards are refused.
  bool user_control = control >= SERVICE_USER_CONTROL_FIRST && control <= SERVICE_USER_CONTROL_LAST;
  // Shutdown comes from the system alone.
  if (!user_control && (control == 0 || control == SERVICE_CONTROL_SHUTDOWN ||
                        control > SERVICE_CONTROL_NETBINDDISABLE))
    return ERROR_INVALID_PARAMETER;
  if (control != SERVICE_CONTROL_INTERROGATE && !CallerMayControlServices())
    return ERROR_ACCESS_DENIED;
  if (control == SERVICE_CONTROL_STOP) {
    std::vector<std::string> dependents;
    if (Dependents(config.name, dependents) == ERROR_SUCCESS) {
      for (const std::string& dependent : dependents) {
        ServiceStatus status;
        // Any state but stopped blocks the stop, so a dependent that is still starting or stopping
        // counts as well.
        if (QueryStatus(dependent, status) == ERROR_SUCCESS && status.state != SERVICE_STOPPED) {
          // Fills `out` so the caller sees the current status along with the refusal; the result
          // of this query does not change the returned error.
          StatusOf(config, out);
          return ERROR_DEPENDENT_SERVICES_RUNNING;
        }
      }
    }
  }
  // start_ms sets the reply bound below: the default 30000 gives 2 * 30000 + 5000 = 65000 ms.
  Timeouts timeouts = ReadTimeouts();
  detail::Message request;
  request.kind = detail::Kind::kControl;
  request.code = control;
  detail::Message reply;
  DWORD error = ERROR_SUCCESS;
  // The supervisor answers within its own bound; the slack covers its queue.
  int reply_ms = static_cast<int>(2 * timeouts.start_ms + 5000);
  switch (AskSupervisor(config.name, request, reply_ms, reply, error)) {
    case Asked::kAnswered:
      out = reply.status;
      return reply.code;
    case Asked::kNotRunning:
      // The caller gets the last run's exit codes in `out` together with the error.
      out = StoppedStatus(config);
      return ERROR_SERVICE_NOT_ACTIVE;
    case Asked::kFailed:
      break;
  }
  return error;
}

DWORD WaitForState(std::string_view name, DWORD state, DWORD milliseconds, ServiceStatus& out) {
  ULONGLONG start = GetTickCount64();
  // The state is tested before the time, so a bound of 0 still makes one query. On WAIT_TIMEOUT
  // `out` holds the last status seen.
  for (unsigned round = 0;; ++round) {
    if (DWORD rc = QueryStatus(name, out); rc != ERROR_SUCCESS)
      return rc;
    if (out.state == state)
      return ERROR_SUCCESS;
    if (GetTickCount64() - start >= milliseconds)
      return WAIT_TIMEOUT;
    Sleep(round < 20 ? 10 : 50);
  }
}

// Finds direct dependents only, by reading the settings of each listed service. One that cannot be
// read is skipped, and the break keeps a service that names the dependency twice from being listed
// twice.
DWORD Dependents(std::string_view name, std::vector<std::string>& out) {
  out.clear();
  std::vector<std::string> names;
  if (DWORD rc = ServiceDatabase::List(names); rc != ERROR_SUCCESS)
    return rc;
  for (const std::string& candidate : names) {
    ServiceConfig config;
    if (ServiceDatabase::Read(candidate, config) != ERROR_SUCCESS)
      continue;
    for (const std::string& dependency : config.dependencies) {
      if (EqualsNoCase(dependency, name)) {
        out.push_back(config.name);
        break;
      }
    }
  }
  return ERROR_SUCCESS;
}

std::vector<BootResult> StartAutoServices() {
  std::vector<std::string> names;
  // Dependencies may be written in another case than the service's own name, so lookups and marks
  // all use the folded name.
  std::map<std::string, ServiceConfig> autos;  // by folded name
  if (ServiceDatabase::List(names) == ERROR_SUCCESS) {
    for (const std::string& name : names) {
      ServiceConfig config;
      if (ServiceDatabase::Read(name, config) == ERROR_SUCCESS &&
          config.start_type == SERVICE_AUTO_START && !config.marked_for_delete)
        autos.emplace(FoldCase(name), std::move(config));
    }
  }
  // Dependencies first (depth first, in creation order); the members of a cycle are set aside.
  enum class Mark { kNone, kVisiting, kDone };
  std::map<std::string, Mark> marks;
  std::set<std::string> cyclic;
  std::vector<std::string> order;
  std::vector<std::string> stack;
  // The lambda receives itself as `self`, since it cannot name itself to recurse. `stack` is the
  // path from the first service to the current one.
  auto visit = [&](auto& self, const std::string& key) -> void {
    // A key not seen before is created as kNone, the enumerator with value 0. The reference stays
    // valid while the recursion adds keys, because std::map does not move its elements.
    Mark& mark = marks[key];
    if (mark == Mark::kDone)
      return;
    // Meeting a service still being visited closes a cycle, made up of the top of the stack down
    // to that service. With a needing b, b needing c and c needing b, the stack is a, b, c: c and
    // b are marked, a is not.
    if (mark == Mark::kVisiting) {
      for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        cyclic.insert(*it);
        if (*it == key)
          break;
      }
      return;
    }
    mark = Mark::kVisiting;
    stack.push_back(key);
    for (const std::string& dependency : autos.at(key).dependencies) {
      std::string folded = FoldCase(dependency);
      // Dependencies that are not auto-start services have no place in this order; Start brings
      // them up when a service needs them.
      if (autos.count(folded))
        self(self, folded);
    }
    stack.pop_back();
    marks[key] = Mark::kDone;
    // Added only after its dependencies have been visited, which is what puts them earlier in
    // `order`.
    order.push_back(key);
  };
  for (const std::string& name : names) {
    std::string key = FoldCase(name);
    if (autos.count(key))
      visit(visit, key);
  }
  std::vector<BootResult> results;
  for (const std::string& key : order) {
    const ServiceConfig& config = autos.at(key);
    BootResult result{config.name, ERROR_SUCCESS};
    if (cyclic.count(key)) {
      result.error = ERROR_CIRCULAR_DEPENDENCY;
    } else {
      result.error = Start(config.name);
      // An earlier Start in this loop may have brought this service up as a dependency, so finding
      // it active is a success.
      if (result.error == ERROR_SERVICE_ALREADY_RUNNING)
        result.error = ERROR_SUCCESS;
    }
    results.push_back(std::move(result));
  }
  return results;
}

// The views point to string literals, so they stay valid for the life of the program.
std::string_view StateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
    default:
      return "UNKNOWN";
  }
}

}  // namespace platform::scm
