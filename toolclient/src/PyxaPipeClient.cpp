// The status pipe client thread. The server lies outside the system, so the client answers only
// a server that runs as root or as this program's user.
#include "toolclient/PyxaPipeClient.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "pipe_session.h"
#include "text_util.h"
#include "toolclient/ToolProgram.h"

namespace {

using toolclient::ToolProgram;

constexpr DWORD kBusyWaitMs = 20000;

// What the thread and StopPyxaPipeClient share.
struct ThreadEnd {
  std::mutex mutex;
  std::condition_variable ended;
  // Set as the last thing the thread does. std::thread has no join with a time limit, so waiting
  // for this flag stands in for one, and the join after it is short.
  bool done = false;
};

// Owns at most one thread. mutex_ keeps Start, Stop and the destructor apart, and whenever thread_
// is joinable, end_ points to that thread's state.
class ClientThread {
 public:
  ClientThread() {
    // The program object must outlive this one, which ends the thread at process end.
    ToolProgram::Instance();
  }
  ~ClientThread() {
    // A std::thread destroyed while joinable ends the whole process, so the thread is told to quit
    // and then joined without a time limit.
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable()) {
      ToolProgram::Instance().Quit();
      thread_.join();
    }
  }

  BOOL Start(const PyxaClientOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that has finished remains joinable until joined. Ended(0) only polls: a running
    // client makes Start return FALSE, a finished one is joined, since assigning over a joinable
    // std::thread would terminate the program.
    if (thread_.joinable()) {
      if (!Ended(0))
        return FALSE;
      thread_.join();
    }
    // Each thread gets a fresh state, so the done flag of the one before cannot be taken for its
    // own.
    end_ = std::make_shared<ThreadEnd>();
    try {
      // The options are copied and the state is shared by value, because the caller's options may
      // be gone while the thread still runs.
      thread_ = std::thread([options, end = end_] {
        ConnectAndCommunicateWithPipe(options);
        std::lock_guard<std::mutex> lock(end->mutex);
        end->done = true;
        end->ended.notify_all();
      });
    } catch (const std::system_error& error) {
      end_.reset();
      char text[128];
      std::snprintf(text, sizeof text, "CreateThread failed !! \nLastError = %d ",
                    error.code().value());
      ToolProgram::Instance().ShowMessage("Client.exe", text);
      return FALSE;
    }
    return TRUE;
  }

  // Only waits and does not ask the thread to quit; the end must come from Quit, the server or a
  // pipe failure. After a timeout the thread is still owned, so Stop can be called again. With no
  // thread the answer is TRUE at once.
  BOOL Stop(DWORD milliseconds) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable())
      return TRUE;
    if (!Ended(milliseconds))
      return FALSE;
    thread_.join();
    end_.reset();
    return TRUE;
  }

 private:
  // The caller holds mutex_ and has checked that thread_ is joinable, so end_ is set. The flag is
  // tested before waiting, so an end that came earlier is not missed.
  bool Ended(DWORD milliseconds) {
    std::unique_lock<std::mutex> lock(end_->mutex);
    return end_->ended.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [this] { return end_->done; });
  }

  std::mutex mutex_;
  std::thread thread_;
  std::shared_ptr<ThreadEnd> end_;
};

ClientThread& Client() {
  static ClientThread client;
  return client;
}

void DebugLine(const PyxaClientOptions& options, const char* what, const PyxaPipeMsg& message) {
  if (!options.debug_log)
    return;
  std::string line = toolclient::detail::Format(
      "PYXAPipe %s: ProgID %lu, lParam %lu, third word %lu", what,
      static_cast<unsigned long>(message.ProgID), static_cast<unsigned long>(message.lParam),
      static_cast<unsigned long>(message.Reserved));
  options.debug_log(line.c_str());
}

bool TrustedServer(const platform::pipe::ClientPipe& pipe) {
  std::optional<platform::pipe::PeerCredentials> peer = pipe.Peer();
  // A server whose credentials cannot be had is refused like one of another user.
  return peer && (peer->uid == 0 || peer->uid == ::geteuid());
}

}  // namespace

BOOL StartPyxaPipeClient(DWORD tool_id) {
  return StartPyxaPipeClient(tool_id, PyxaClientOptions{});
}

BOOL StartPyxaPipeClient(DWORD tool_id, const PyxaClientOptions& options) {
  ToolProgram& program = ToolProgram::Instance();
  // The status is cleared before the thread starts, so its first answer cannot carry an error or a
  // finish left from an earlier run.
  program.ClearErrorSeen();
  program.ForgetPendingClose();
  program.SetFinished(false);
  program.SetToolId(tool_id);
  return Client().Start(options);
}

BOOL StopPyxaPipeClient(DWORD milliseconds) {
  return Client().Stop(milliseconds);
}

// Returns 255 when no connection came about or the server was refused. It returns 0 for a quit and
// also when a read or write fails after the connection was made.
DWORD ConnectAndCommunicateWithPipe(const PyxaClientOptions& options) {
  ToolProgram& program = ToolProgram::Instance();
  // Handed to the connecting and reading helpers so that a quit can end their waits too; without
  // check_quit_before_connect the connecting one gets an empty function instead.
  toolclient::detail::Cancelled quitting = [&program] { return program.IsQuitting(); };
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::pipe::ClientPipe> pipe = toolclient::detail::ConnectToPipe(
      PYXA_PIPE_NAME, kBusyWaitMs,
      options.check_quit_before_connect ? quitting : toolclient::detail::Cancelled(), error);
  if (!pipe)
    return error == ERROR_CANCELLED ? 0 : 255;
  if (!TrustedServer(*pipe))
    return 255;
  // A quit that arrived during the connecting ends the client before it answers a request.
  if (program.IsQuitting())
    return 0;
  // Byte mode would still deliver whole records; a failure here changes nothing.
  pipe->SetReadMode(platform::pipe::ReadMode::Message);

  while (!program.IsQuitting()) {
    PyxaPipeMsg request{};
    if (toolclient::detail::ReadOneMessage(*pipe, &request, sizeof request, quitting) !=
        ERROR_SUCCESS) {
      break;
    }
    DebugLine(options, "read", request);
    bool quit = request.lParam == PYXA_QUIT;
    PyxaPipeMsg answer{};
    answer.ProgID = program.ToolId();
    // The error is tested before the finish, so a program with both reports the error first.
    if (program.TakeErrorSeen()) {
      answer.lParam = PYXA_ERROR_RECORDED;
    } else if (program.Finished()) {
      answer.lParam = PYXA_FINISHED;
    } else {
      answer.lParam = PYXA_RUNNING;
    }
    answer.Reserved = quit ? options.quit_answer_reserved : 0;
    // The answer to a quit request goes out before the quit is acted on, so the server has it
    // before the program begins to close.
    if (toolclient::detail::WriteOneMessage(*pipe, &answer, sizeof answer) != ERROR_SUCCESS)
      break;
    DebugLine(options, "wrote", answer);
    if (quit) {
      if (options.on_quit) {
        options.on_quit();
      } else {
        // Without a handler of its own the program is asked to close its main window. If none is
        // set yet, ToolProgram remembers the request and SetMainWindow delivers it.
        program.SetEndReason(3);
        program.PostCloseToMainWindow();
      }
      break;
    }
  }
  return 0;
}
