// The status server stand-in: one thread per connected program, each sending the requests of
// the schedule and printing the answers.
#include "pyxa/pyxa_server.h"

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/pipe.h"

namespace pyxa {
namespace {

using platform::pipe::ServerPipe;

// Serves a named pipe and polls each connected program with a schedule of requests, one thread per
// program. Serve runs the accepting loop: it joins finished sessions, keeps one instance listening
// while more sessions are wanted, checks who connected and starts RunSession on a thread of its
// own. The sessions share one Printer, whose mutex keeps their lines whole, and one StopFlags,
// which Pause and the loops look at. Options come from ParseOptions, which leans on Number for
// strict decimal input, and must stay unchanged while Serve runs.
std::optional<DWORD> Number(std::string_view text) {
  DWORD value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so the end is compared as well: "10x"
  // is refused, not read as 10. A number too large for a DWORD comes back as an error.
  if (text.empty() || error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

// Serialises the lines of the sessions.
class Printer {
 public:
  explicit Printer(std::ostream& out) : out_(out) {}
  void Line(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    // std::endl flushes each line, so a reader of a redirected output sees it without waiting for
    // the server to end.
    out_ << text << std::endl;
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// Set by the caller (a signal) or by the server itself when its run is over.
struct StopFlags {
  const std::atomic<bool>& outside;
  std::atomic<bool> ending{false};
  bool Set() const { return outside.load() || ending.load(); }
};

// Sleeps up to `ms`, in short steps so that a stop is seen soon.
void Pause(DWORD ms, const StopFlags& stop) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stop.Set() && std::chrono::steady_clock::now() < until) {
    auto left = until - std::chrono::steady_clock::now();
    // Sleeps for the smaller of the time left and 20 ms: a pause of 50 ms takes about three steps,
    // and a stop is noticed after one of them at the latest.
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(20)));
  }
}

// Runs one program's session from the connection to the disconnect. Each turn waits the interval,
// sends one request and waits for its answer; `reason` records why the loop ended and is printed
// last. It stays "stopped" when a stop flag ends the loop.
void RunSession(std::shared_ptr<ServerPipe> pipe, const Options& options, Printer& printer,
                const StopFlags& stop) {
  std::optional<platform::pipe::PeerCredentials> peer = pipe->Peer();
  std::string who = "pid " + std::to_string(peer ? peer->pid : 0);
  printer.Line("connected: " + who + " uid " + std::to_string(peer ? peer->uid : 0));
  std::string reason = "stopped";
  for (std::size_t i = 0; !stop.Set(); ++i) {
    Pause(options.interval_ms, stop);
    if (stop.Set())
      break;
    // The index is held at the last entry, so with 0,0,15 the turns use entries 0, 1, 2, 2 and so
    // on. The schedule must not be empty, or size() - 1 would wrap; ParseOptions refuses an empty
    // one.
    DWORD request = options.schedule[std::min(i, options.schedule.size() - 1)];
    while (options.ready && !stop.Set() && !options.ready(request))
      Pause(20, stop);
    // The wait above also ends on a stop, in which case the request must not go out.
    if (stop.Set())
      break;
    PyxaPipeMsg message{0, request, 0};
    DWORD moved = 0;
    DWORD error = pipe->WriteFor(&message, sizeof message, moved, options.reply_timeout_ms);
    if (error != ERROR_SUCCESS) {
      reason = "cannot send (error " + std::to_string(error) + ")";
      break;
    }
    PyxaPipeMsg answer{};
    error = pipe->ReadFor(&answer, sizeof answer, moved, options.reply_timeout_ms);
    if (error == ERROR_BROKEN_PIPE) {
      reason = "the program closed the pipe";
      break;
    }
    if (error == ERROR_SEM_TIMEOUT) {
      reason = "no answer";
      break;
    }
    // An answer longer than the record still counts as an answer: its record is read.
    if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
      reason = "read failed (error " + std::to_string(error) + ")";
      break;
    }
    // The rest of an overlong message is read away here, or the next turn would take it for the
    // answer to its own request. The loop ends at the first result other than ERROR_MORE_DATA, a
    // failure included.
    if (error == ERROR_MORE_DATA) {
      char rest[256];
      while (pipe->ReadFor(rest, sizeof rest, moved, options.reply_timeout_ms) == ERROR_MORE_DATA) {
      }
    }
    printer.Line(who + ": request " + std::to_string(request) + " -> ProgID " +
                 std::to_string(answer.ProgID) + " status " + std::to_string(answer.lParam) + " (" +
                 StatusName(answer.lParam) + ")");
    if (request == kQuitRequest) {
      reason = "quit answered";
      break;
    }
  }
  // Flushed first, because disconnecting a named pipe discards what the client has not read yet.
  // The wait is bounded so that a program that has stopped reading cannot hold up the end of the
  // session.
  pipe->FlushFor(1000);
  pipe->Disconnect();
  printer.Line(who + ": disconnected (" + reason + ")");
}

// The flag is shared with the running thread, so Serve can see that a session is over without
// blocking in join. The thread has to be joined before the entry is erased: destroying a joinable
// std::thread ends the process.
struct Session {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace

const char* const kUsage =
    "Usage: PyxaServer [--interval=MS] [--schedule=L,L,...] [--clients=N] [--run-for=MS]\n"
    "                  [--reply-timeout=MS]\n"
    "  --interval       time between two requests to a program (default 1000)\n"
    "  --schedule       lParam of the requests in order; the last one repeats, and 15 (quit)\n"
    "                   ends the session after its answer (default 0, a status request)\n"
    "  --clients        end after N sessions (default: until stopped)\n"
    "  --run-for        end after MS milliseconds (default: until stopped)\n"
    "  --reply-timeout  how long to wait for an answer (default 5000)\n";

// Takes arguments of the form "--name=value" and starts from the defaults in Options, so an option
// that is left out keeps its default. The first bad argument ends the parsing with `error` set; a
// repeated option replaces the earlier value.
std::optional<Options> ParseOptions(const std::vector<std::string>& args, std::string& error) {
  Options options;
  for (const std::string& arg : args) {
    std::size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    std::string_view value =
        equals == std::string::npos ? std::string_view() : std::string_view(arg).substr(equals + 1);
    std::optional<DWORD> number = Number(value);
    if (name == "--schedule") {
      options.schedule.clear();
      while (!value.empty()) {
        std::size_t comma = value.find(',');
        std::optional<DWORD> entry = Number(value.substr(0, comma));
        // An empty entry is no number, so "1,,2" is refused. A comma at the very end leaves
        // nothing to read, so "0,15," gives the same as "0,15".
        if (!entry) {
          error = "bad schedule: " + arg;
          return std::nullopt;
        }
        options.schedule.push_back(*entry);
        value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
      }
      if (options.schedule.empty()) {
        error = "empty schedule";
        return std::nullopt;
      }
      continue;
    }
    if (equals == std::string::npos || !number) {
      error = "bad option: " + arg;
      return std::nullopt;
    }
    // A zero for --clients or --reply-timeout falls through to the error below, while --interval
    // and --run-for accept it. With --run-for=0 the server ends before it takes a connection.
    if (name == "--interval") {
      options.interval_ms = *number;
    } else if (name == "--clients" && *number > 0) {
      options.clients = *number;
    } else if (name == "--run-for") {
      options.run_for_ms = *number;
    } else if (name == "--reply-timeout" && *number > 0) {
      options.reply_timeout_ms = *number;
    } else {
      error = "bad option: " + arg;
      return std::nullopt;
    }
  }
  return options;
}

const char* StatusName(DWORD status) {
  switch (status) {
    case kRunning:
      return "running";
    case kErrorRecorded:
      return "error recorded";
    case kFinished:
      return "finished";
    default:
      return "unknown";
  }
}

int Serve(const Options& options, std::ostream& out, const std::atomic<bool>& outside_stop) {
  Printer printer(out);
  StopFlags stop{outside_stop};
  platform::pipe::ServerOptions pipe_options;
  pipe_options.access = platform::pipe::FileAccess::Owner;
  pipe_options.same_user_only = true;
  // Without a run time this is simply the present moment; the loop looks at it only when
  // run_for_ms is set.
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.run_for_ms.value_or(0));
  std::list<Session> sessions;
  unsigned ended = 0;
  std::shared_ptr<ServerPipe> listening;
  int result = 0;
  printer.Line(std::string("PyxaServer: serving \\\\.\\pipe\\") + kPipeName);
  while (!stop.Set()) {
    if (options.run_for_ms && std::chrono::steady_clock::now() >= deadline)
      break;
    // Joins the sessions that have reported their end and counts them. It comes before the client
    // limit is tested, so that the limit sees the current numbers.
    for (auto it = sessions.begin(); it != sessions.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = sessions.erase(it);
        ++ended;
      } else {
        ++it;
      }
    }
    if (options.clients && ended >= *options.clients)
      break;
    // Ended and running sessions together must not pass the limit: with --clients=1 the first
    // connection closes the listening instance, and a second program finds none to connect to.
    if (options.clients && ended + sessions.size() >= *options.clients) {
      // Every session still wanted is running: no new instance until one ends.
      listening.reset();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    if (!listening) {
      DWORD error = ERROR_SUCCESS;
      listening = ServerPipe::Create(kPipeName, pipe_options, error);
      if (!listening) {
        printer.Line("PyxaServer: cannot serve the pipe (error " + std::to_string(error) + ")");
        result = 1;
        break;
      }
    }
    // Waits at most 100 ms, so that stop flags, the deadline and finished sessions are looked at
    // again even when nobody connects.
    DWORD connected = listening->Connect(100);
    if (connected == ERROR_SEM_TIMEOUT)
      continue;
    // Moving the instance out leaves `listening` empty, so a later turn creates a fresh one for
    // the next program.
    std::shared_ptr<ServerPipe> pipe = std::move(listening);
    // ERROR_PIPE_CONNECTED means that the program came before Connect was called, which is a
    // connection like any other.
    if (connected != ERROR_SUCCESS && connected != ERROR_PIPE_CONNECTED)
      continue;
    std::optional<platform::pipe::PeerCredentials> peer = pipe->Peer();
    // A peer that cannot be identified is refused too. A refused connection makes no Session, so
    // it does not count towards --clients.
    if (!peer || (peer->uid != ::geteuid() && peer->uid != 0)) {
      printer.Line("refused: pid " + std::to_string(peer ? peer->pid : 0) + " (another user)");
      continue;
    }
    Session& session = sessions.emplace_back();
    // The pipe and the flag are captured by value and live as long as the thread needs them.
    // Options, printer and stop are references to what Serve holds or was given, which is why
    // Serve joins every thread before it returns.
    session.thread = std::thread([pipe, &options, &printer, &stop, done = session.done] {
      RunSession(pipe, options, printer, stop);
      done->store(true);
    });
  }
  // Closed before the joins, so that no program connects to an instance that nobody will serve any
  // more.
  listening.reset();
  // Each wait in a session is bounded, and the flag ends their pauses.
  stop.ending.store(true);
  for (Session& session : sessions)
    session.thread.join();
  return result;
}

}  // namespace pyxa
