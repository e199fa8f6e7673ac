/*
 * Drives the tool side of the status pipe from the server's end: a test opens the pipe, starts the
 * client thread and exchanges fixed-size messages with it. StatusServer must exist before
 * StartPyxaPipeClient, because a client that finds no pipe ends its thread at once. Client and
 * tests share the ToolProgram singleton, which holds the error-seen flag, the finished flag, the
 * end reason and the main window callback. StopPyxaPipeClient waits for the thread but does not
 * tell it to end; a quit request or ToolProgram's Quit does that.
 */
#include "toolclient/PyxaPipeClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/pipe.h"
#include "pyxa/pyxa_server.h"
#include "toolclient/CErrorLog.h"
#include "toolclient/ToolProgram.h"
#include "toolclient_test_support.h"

namespace {

using platform::pipe::ServerPipe;
using toolclient::ToolProgram;
using toolclient_test::ToolClientTest;
using toolclient_test::WaitUntil;

// The status server's end of one pipe instance.
class StatusServer {
 public:
  // Passing 1 for max_instances lets a test occupy the pipe's single instance and so keep a later
  // client waiting. A failed creation is reported with EXPECT, as ASSERT returns from its function
  // and cannot be used in a constructor.
  explicit StatusServer(DWORD max_instances = PIPE_UNLIMITED_INSTANCES) {
    platform::pipe::ServerOptions options;
    options.max_instances = max_instances;
    options.access = platform::pipe::FileAccess::Owner;
    options.same_user_only = true;
    DWORD error = ERROR_SUCCESS;
    pipe_ = ServerPipe::Create("PYXAPipe", options, error);
    EXPECT_TRUE(pipe_) << error;
  }

  // ERROR_PIPE_CONNECTED counts as success: the client thread is started first and may have
  // connected before Connect is called.
  bool Accept() {
    DWORD result = pipe_->Connect(10000);
    return result == ERROR_SUCCESS || result == ERROR_PIPE_CONNECTED;
  }

  // One round trip: the request goes into the second word, lParam, and the answer brings the
  // status back in the same word. A failed write, a failed read or an answer of the wrong size
  // gives nullopt, so callers check the optional before they look at fields.
  std::optional<PyxaPipeMsg> Ask(DWORD request) {
    PyxaPipeMsg message{0, request, 0};
    DWORD done = 0;
    if (pipe_->WriteFor(&message, sizeof message, done, 5000) != ERROR_SUCCESS)
      return std::nullopt;
    PyxaPipeMsg answer{};
    if (pipe_->ReadFor(&answer, sizeof answer, done, 10000) != ERROR_SUCCESS ||
        done != sizeof answer) {
      return std::nullopt;
    }
    return answer;
  }

  // Tries to read one byte past the last answer; once the client has closed its end this gives
  // ERROR_BROKEN_PIPE rather than data.
  DWORD ReadEnd() {
    char byte = 0;
    DWORD done = 0;
    return pipe_->ReadFor(&byte, 1, done, 10000);
  }

 private:
  std::shared_ptr<ServerPipe> pipe_;
};

class ToolClientPyxa : public ToolClientTest {
 protected:
  // Quit has to come first, since StopPyxaPipeClient would otherwise wait out its limit on a
  // client that is still serving. The base class resets ToolProgram last, when the thread no
  // longer uses it.
  void TearDown() override {
    ToolProgram::Instance().Quit();
    EXPECT_TRUE(StopPyxaPipeClient(10000));
    ToolClientTest::TearDown();
  }

  // Sets the error-seen flag the way a tool does, through a written error record. The ASSERT
  // leaves this helper alone, so a caller that must not go on wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  void RecordError() {
    CErrorLog log;
    log.Init("DRAVIK", TRUE);
    log.SetToolError(0x600);
    ASSERT_EQ(log.Write("an error"), 0);
  }
};

TEST_F(ToolClientPyxa, StatusRequests_AnswerRunningErrorAndFinished) {
  StatusServer server;
  ToolProgram::Instance().SetErrorSeen();  // from before the client started: cleared
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  // A second start is refused while the first client is running.
  EXPECT_FALSE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  ASSERT_TRUE(server.Accept());
  struct Step {
    std::function<void()> before;
    DWORD status;
  } const steps[] = {
      {[] {}, PYXA_RUNNING},
      {[this] { RecordError(); }, PYXA_ERROR_RECORDED},
      {[] {}, PYXA_RUNNING},  // answering 14 consumed the flag
      {[] { ToolProgram::Instance().SetFinished(true); }, PYXA_FINISHED},
      {[this] { RecordError(); }, PYXA_ERROR_RECORDED},
      {[] {}, PYXA_FINISHED},
  };
  // The steps run on one connection and build on each other. A recorded error outranks the
  // finished state, but for one answer: after SetFinished the answers go finished, error recorded,
  // finished.
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    steps[i].before();
    // Alternates between 0 and 7 to show that a request other than PYXA_QUIT is answered as a
    // plain status request, whatever its number.
    std::optional<PyxaPipeMsg> answer = server.Ask(i % 2 == 0 ? 0 : 7);
    ASSERT_TRUE(answer) << i;
    EXPECT_EQ(answer->ProgID, PYXA_TOOL_ID_MEMORY) << i;
    EXPECT_EQ(answer->lParam, steps[i].status) << i;
    EXPECT_EQ(answer->Reserved, 0u) << i;
  }
  EXPECT_FALSE(ToolProgram::Instance().ErrorSeen());
}

TEST_F(ToolClientPyxa, QuitRequest_AnswersThenClosesTheProgram) {
  StatusServer server;
  std::atomic<int> closes{0};
  ToolProgram::Instance().SetMainWindow([&closes] { ++closes; });
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  ASSERT_TRUE(server.Accept());
  ASSERT_NO_FATAL_FAILURE(RecordError());
  // A quit is answered with the current status before it takes effect, so the error recorded just
  // above still reaches the server.
  std::optional<PyxaPipeMsg> answer = server.Ask(PYXA_QUIT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->lParam, PYXA_ERROR_RECORDED);
  EXPECT_EQ(answer->Reserved, 0u);
  // No Quit is called here: the quit request alone must end the thread. Waiting for it also makes
  // the close count and end reason final before they are checked.
  EXPECT_TRUE(StopPyxaPipeClient(10000));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(ToolProgram::Instance().EndReason(), 3);
  EXPECT_EQ(server.ReadEnd(), ERROR_BROKEN_PIPE);
}

// A program starts its status client before its dialog exists; a quit that comes in between
// reaches the dialog once it is there.
TEST_F(ToolClientPyxa, QuitBeforeTheMainWindow_ClosesItWhenItComes) {
  StatusServer server;
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  ASSERT_TRUE(server.Accept());
  // The close this causes has no window to go to yet, so ToolProgram has to keep it until
  // SetMainWindow is called.
  ASSERT_TRUE(server.Ask(PYXA_QUIT));
  EXPECT_TRUE(StopPyxaPipeClient(10000));
  EXPECT_EQ(ToolProgram::Instance().EndReason(), 3);
  std::atomic<int> closes{0};
  ToolProgram::Instance().SetMainWindow([&closes] { ++closes; });
  EXPECT_EQ(closes.load(), 1);
  ToolProgram::Instance().SetMainWindow(nullptr);
  ToolProgram::Instance().SetMainWindow([&closes] { ++closes; });
  EXPECT_EQ(closes.load(), 1);  // delivered once

  // A new status client starts a new run: what an earlier one left is forgotten.
  ToolProgram::Instance().SetMainWindow(nullptr);
  // With no window set this leaves another close pending. The start below must drop it, so the
  // window set afterwards is not closed and the count stays at 1.
  ToolProgram::Instance().PostCloseToMainWindow();
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  ToolProgram::Instance().SetMainWindow([&closes] { ++closes; });
  EXPECT_EQ(closes.load(), 1);
  ToolProgram::Instance().SetMainWindow(nullptr);
}

TEST_F(ToolClientPyxa, QuitRequest_ProgramsOwnEndAndThirdWord) {
  StatusServer server;
  std::atomic<int> ends{0};
  PyxaClientOptions options;
  // With an on_quit of its own the program takes over its ending: the callback runs once and
  // EndReason stays 0 instead of becoming 3.
  options.on_quit = [&ends] { ++ends; };
  options.quit_answer_reserved = PYXA_QUIT;
  std::vector<std::string> lines;
  options.debug_log = [&lines](const char* line) { lines.emplace_back(line); };
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_SERVER_MANAGEMENT, options));
  ASSERT_TRUE(server.Accept());
  std::optional<PyxaPipeMsg> status = server.Ask(0);
  ASSERT_TRUE(status);
  // quit_answer_reserved applies to the quit answer; a status answer on the same connection keeps
  // 0 in the third word.
  EXPECT_EQ(status->Reserved, 0u);
  std::optional<PyxaPipeMsg> answer = server.Ask(PYXA_QUIT);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->ProgID, PYXA_TOOL_ID_SERVER_MANAGEMENT);
  EXPECT_EQ(answer->Reserved, PYXA_QUIT);
  EXPECT_TRUE(StopPyxaPipeClient(10000));
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(ToolProgram::Instance().EndReason(), 0);
  // Two exchanges, one status and one quit, leave four log lines. The vector has no lock, so it is
  // read after the client thread has been waited for.
  EXPECT_EQ(lines.size(), 4u);
}

TEST_F(ToolClientPyxa, QuitEvent_EndsTheClientConnectedOrWaiting) {
  struct Case {
    const char* name;
    bool busy;
  } const cases[] = {{"connected", false}, {"pipe busy", true}};
  for (const Case& c : cases) {
    // Gives the second case a fresh program state, without the Quit that ended the first.
    ToolProgram::Instance().Reset();
    StatusServer server(c.busy ? 1 : PIPE_UNLIMITED_INSTANCES);
    std::shared_ptr<platform::pipe::ClientPipe> other;
    if (c.busy) {
      DWORD error = ERROR_SUCCESS;
      // Takes the one instance there is, so the status client finds the pipe busy. Accept below
      // then completes for this connection, which is why nothing is asked in the busy case.
      other = platform::pipe::ClientPipe::Open("PYXAPipe", true, true, error);
      ASSERT_TRUE(other) << error;
    }
    ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_PROCESSOR)) << c.name;
    ASSERT_TRUE(server.Accept()) << c.name;
    if (!c.busy) {
      std::optional<PyxaPipeMsg> answer = server.Ask(0);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->ProgID, PYXA_TOOL_ID_PROCESSOR);
    }
    // The short wait has to time out: neither a connected nor a waiting client ends before Quit is
    // called.
    EXPECT_FALSE(StopPyxaPipeClient(100)) << c.name;
    ToolProgram::Instance().Quit();
    EXPECT_TRUE(StopPyxaPipeClient(10000)) << c.name;
  }
}

TEST_F(ToolClientPyxa, NoServer_ThreadEndsAtOnce) {
  // The start itself succeeds without a pipe; the thread then ends with no Quit needed.
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  EXPECT_TRUE(StopPyxaPipeClient(10000));
}

TEST_F(ToolClientPyxa, StatusServerStandIn_PollsAndQuits) {
  std::atomic<int> closes{0};
  ToolProgram::Instance().SetMainWindow([&closes] { ++closes; });
  pyxa::Options options;
  options.interval_ms = 10;
  options.schedule = {pyxa::kStatusRequest, pyxa::kStatusRequest, pyxa::kQuitRequest};
  options.clients = 1;
  options.run_for_ms = 30000;
  std::ostringstream out;
  std::atomic<bool> stop{false};
  std::thread server([&] { pyxa::Serve(options, out, stop); });
  // Serve creates the pipe on its own thread, and a client started earlier would find none and
  // end. A result other than ERROR_FILE_NOT_FOUND, even a timeout, shows that the pipe exists.
  ASSERT_TRUE(WaitUntil(
      [] { return platform::pipe::WaitForInstance("PYXAPipe", 10) != ERROR_FILE_NOT_FOUND; }));
  ASSERT_TRUE(StartPyxaPipeClient(PYXA_TOOL_ID_MEMORY));
  // Serve writes to `out` from its thread, so the text is read after the join.
  server.join();
  EXPECT_TRUE(StopPyxaPipeClient(10000));
  std::string text = out.str();
  EXPECT_NE(text.find(": request 0 -> ProgID 793 status 13 (running)"), std::string::npos) << text;
  EXPECT_NE(text.find(": request 15 -> ProgID 793 status 13 (running)"), std::string::npos) << text;
  EXPECT_NE(text.find("disconnected (quit answered)"), std::string::npos) << text;
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(ToolProgram::Instance().EndReason(), 3);
}

}  // namespace
