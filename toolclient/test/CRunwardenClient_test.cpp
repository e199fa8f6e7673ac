/*
 * Checks the pipe client with which a program answers its service, with the test playing the
 * service. The server sends a command record and reads one answer, while the client's own thread
 * answers and keeps the connected, paused, stopped and ended states that the test reads. The first
 * exchange asks for the program's id; most tests run it through StartConnected and then send
 * further commands. Other tests cover a missing service, a busy pipe, an overlong record and the
 * waits of the program's own threads, which run in futures so that a hang shows as a timeout.
 */
#include "toolclient/CRunwardenClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "platform/pipe.h"
#include "toolclient/ToolProgram.h"
#include "toolclient_test_support.h"

namespace {

using platform::pipe::ServerPipe;
using toolclient_test::ToolClientTest;
using toolclient_test::WaitUntil;

// Differs from the other ids sent in these tests (0 and 0x77), so an answer shows whether the
// client put in its own id or returned the one it got.
constexpr DWORD kClientId = 0x0200;
constexpr DWORD kServerHandle = 0x1234;

// The service's end of one pipe instance.
class TestServer {
 public:
  explicit TestServer(DWORD max_instances = PIPE_UNLIMITED_INSTANCES) {
    platform::pipe::ServerOptions options;
    options.max_instances = max_instances;
    options.access = platform::pipe::FileAccess::Owner;
    DWORD error = ERROR_SUCCESS;
    pipe_ = ServerPipe::Create("KWORunwarden", options, error);
    EXPECT_TRUE(pipe_) << error;
  }

  // ERROR_PIPE_CONNECTED means that the client opened the pipe before Connect was called, which is
  // a success as well.
  bool Accept() {
    DWORD result = pipe_->Connect(10000);
    return result == ERROR_SUCCESS || result == ERROR_PIPE_CONNECTED;
  }

  DWORD Send(const void* data, DWORD size) {
    DWORD done = 0;
    return pipe_->WriteFor(data, size, done, 5000);
  }

  // An answer of the wrong size becomes ERROR_INVALID_DATA, so a success means a whole record. The
  // time limit makes a client that never answers fail the test and not hang it.
  DWORD Receive(CommData& answer) {
    DWORD done = 0;
    answer = {};
    DWORD error = pipe_->ReadFor(&answer, sizeof answer, done, 10000);
    if (error == ERROR_SUCCESS && done != sizeof answer)
      error = ERROR_INVALID_DATA;
    return error;
  }

  // One exchange of the service: the record out, the answer back.
  std::optional<CommData> Exchange(DWORD command, DWORD unique_id = 0) {
    // The handle and the 7 are arbitrary nonzero values that the client must return unchanged. The
    // state goes out as 0, so a running or paused state in the answer comes from the client.
    CommData record{kServerHandle, 7, unique_id, command, 0};
    if (Send(&record, sizeof record) != ERROR_SUCCESS)
      return std::nullopt;
    CommData answer{};
    if (Receive(answer) != ERROR_SUCCESS)
      return std::nullopt;
    return answer;
  }

  ServerPipe& pipe() { return *pipe_; }
  // Gives up the server's end, as if the service had gone. No other method may be called
  // afterwards, since they all use the pipe.
  void Close() { pipe_.reset(); }

 private:
  std::shared_ptr<ServerPipe> pipe_;
};

class ToolClientRunwarden : public ToolClientTest {
 protected:
  // A client connected to `server` and past its first exchange.
  void StartConnected(TestServer& server, CRunwardenClient& client) {
    ASSERT_TRUE(client.StartThread(kClientId));
    ASSERT_TRUE(server.Accept());
    std::optional<CommData> first = server.Exchange(PROGIDREQUEST);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->eState, CLIENT_RUNNING);
    // The answer can arrive before the client's connected state is visible to this thread, so the
    // state is waited for and not read once.
    ASSERT_TRUE(WaitUntil([&] { return client.IsConnected() != FALSE; }));
  }
};

TEST_F(ToolClientRunwarden, FirstRecord_AnswersTheIdAndRunning) {
  TestServer server;
  CRunwardenClient client;
  ASSERT_TRUE(client.StartThread(kClientId));
  // A second start is refused while the first thread is there.
  EXPECT_FALSE(client.StartThread(kClientId));
  ASSERT_TRUE(server.Accept());
  std::optional<CommData> answer = server.Exchange(PROGIDREQUEST);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->hndPipe, kServerHandle);
  EXPECT_EQ(answer->reserved, 7u);
  EXPECT_EQ(answer->UniqueID, kClientId);
  EXPECT_EQ(answer->Command, static_cast<DWORD>(PROGIDREQUEST));
  EXPECT_EQ(answer->eState, static_cast<DWORD>(CLIENT_RUNNING));
}

// An answer carries the state after the command: RESUME gives 1, running, and not the separate
// resumed state 3. The unknown command 9 changes nothing and is still answered. PING returns the
// id it was sent, here 0x77, while PROGIDREQUEST replaces it with the client's own.
TEST_F(ToolClientRunwarden, Commands_AreAnsweredWithTheState) {
  struct Step {
    DWORD command;
    DWORD unique_id;
    DWORD state;
    DWORD returned_id;
    bool paused;
  };
  const std::vector<std::vector<Step>> cases = {
      {{PAUSE, kClientId, 2, kClientId, true}, {PING, kClientId, 2, kClientId, true}},
      {{PAUSE, kClientId, 2, kClientId, true},
       {RESUME, kClientId, 1, kClientId, false},
       {PING, kClientId, 1, kClientId, false}},
      {{9, kClientId, 1, kClientId, false}, {PING, 0x77, 1, 0x77, false}},
      {{PROGIDREQUEST, 0x77, 1, kClientId, false}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    TestServer server;
    CRunwardenClient client;
    // An ASSERT inside a helper leaves only the helper, so this wrapper is needed to end the test
    // as well. Each case gets a new server and client, so no pause is carried over to the next
    // one.
    ASSERT_NO_FATAL_FAILURE(StartConnected(server, client));
    for (const Step& step : cases[i]) {
      std::optional<CommData> answer = server.Exchange(step.command, step.unique_id);
      ASSERT_TRUE(answer) << "case " << i;
      EXPECT_EQ(answer->Command, step.command) << "case " << i;
      EXPECT_EQ(answer->eState, step.state) << "case " << i << " command " << step.command;
      EXPECT_EQ(answer->UniqueID, step.returned_id) << "case " << i;
      EXPECT_EQ(client.IsPaused() != FALSE, step.paused) << "case " << i;
      EXPECT_FALSE(client.IsStopped());
    }
  }
}

TEST_F(ToolClientRunwarden, Stop_AnswersStoppedAndEndsTheThread) {
  TestServer server;
  CRunwardenClient client;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server, client));
  std::optional<CommData> answer = server.Exchange(STOP, kClientId);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->eState, static_cast<DWORD>(CLIENT_STOPPED));
  EXPECT_TRUE(client.IsStopped());
  // The stopped state is already set when the answer arrives, but the thread ends a little later,
  // so its end is waited for.
  EXPECT_TRUE(WaitUntil([&] { return client.HasEnded() != FALSE; }));
  EXPECT_FALSE(client.IsConnected());
  CommData more{};
  // The client has closed its end, so the server finds a broken pipe and no further answer.
  EXPECT_EQ(server.Receive(more), ERROR_BROKEN_PIPE);
  auto start = std::chrono::steady_clock::now();
  // After a stop there is no poll left to wait for, so WaitForEnd returns at once. WaitWhilePaused
  // gives 0, which tells the caller not to go on.
  EXPECT_EQ(client.WaitForEnd(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(client.WaitWhilePaused(), 0);
}

// WaitForEnd holds the program until the service has heard of its end. The next command, whatever
// it asks, is answered with the ended state: this PAUSE gets CLIENT_ENDED and not CLIENT_PAUSED.
TEST_F(ToolClientRunwarden, WaitForEnd_ReturnsAfterTheEndedAnswer) {
  TestServer server;
  CRunwardenClient client;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server, client));
  // The future is declared after the client, so on an early return it is destroyed first, and its
  // destructor waits for the worker that still uses the client.
  std::future<int> ended = std::async(std::launch::async, [&] { return client.WaitForEnd(); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::optional<CommData> answer = server.Exchange(PAUSE, kClientId);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->eState, static_cast<DWORD>(CLIENT_ENDED));
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 1);
  EXPECT_TRUE(client.HasEnded());
}

TEST_F(ToolClientRunwarden, WaitForEnd_IsBoundedWhenTheServiceNeverPolls) {
  TestServer server;
  CRunwardenClient client;
  ASSERT_NO_FATAL_FAILURE(StartConnected(server, client));
  // Shortens the wait to 200 ms, so the result arrives without any command from the server. Only
  // the wait ends then: the pipe thread stays and can answer the later PING.
  client.SetEndWaitLimit(200);
  std::future<int> ended = std::async(std::launch::async, [&] { return client.WaitForEnd(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(ended.get(), 1);
  // The next poll still hears that the program has ended.
  std::optional<CommData> answer = server.Exchange(PING, kClientId);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->eState, static_cast<DWORD>(CLIENT_ENDED));
}

// One way to end a pause: `result` is what WaitWhilePaused returns, 1 to go on and 0 to give up,
// and `paused_after` is whether the client still reports a pause then.
struct PausedEnd {
  const char* name;
  std::function<void(TestServer&)> end;
  int result;
  bool paused_after;
};

// A resume and a lost service both let the worker go on and clear the pause. A stop and the end of
// the program wake it with 0 and leave the paused state set, so the result and not IsPaused tells
// the worker what to do.
TEST_F(ToolClientRunwarden, WaitWhilePaused_WakesForEveryEndOfThePause) {
  const PausedEnd cases[] = {
      {"resume", [](TestServer& s) { ASSERT_TRUE(s.Exchange(RESUME, kClientId)); }, 1, false},
      {"stop", [](TestServer& s) { ASSERT_TRUE(s.Exchange(STOP, kClientId)); }, 0, true},
      {"service gone", [](TestServer& s) { s.Close(); }, 1, false},
      {"program quits", [](TestServer&) { toolclient::ToolProgram::Instance().Quit(); }, 0, true},
  };
  for (const PausedEnd& c : cases) {
    // The program object is shared by all cases and tests, so each round starts from a reset one
    // and sets the folder again after the reset.
    toolclient::ToolProgram::Instance().Reset();
    toolclient::ToolProgram::Instance().SetProgramFolder(program_folder());
    TestServer server;
    CRunwardenClient client;
    ASSERT_NO_FATAL_FAILURE(StartConnected(server, client));
    ASSERT_TRUE(server.Exchange(PAUSE, kClientId));
    ASSERT_TRUE(client.IsPaused());
    std::future<int> worker =
        std::async(std::launch::async, [&] { return client.WaitWhilePaused(); });
    // The worker must still be waiting after 100 ms; without this check a wait that returned at
    // once would pass the cases that expect its value.
    EXPECT_EQ(worker.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << c.name;
    c.end(server);
    ASSERT_EQ(worker.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
    EXPECT_EQ(worker.get(), c.result) << c.name;
    EXPECT_EQ(client.IsPaused() != FALSE, c.paused_after) << c.name;
  }
}

// No server exists, so the client cannot connect. Both waits must return 1 quickly, so that a
// program started without its service runs on, and none of the four states may be set.
TEST_F(ToolClientRunwarden, NoService_ThreadEndsAndNothingWaits) {
  CRunwardenClient client;
  ASSERT_TRUE(client.StartThread(kClientId));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.WaitWhilePaused(), 1);
  EXPECT_EQ(client.WaitForEnd(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(client.IsConnected());
  EXPECT_FALSE(client.IsPaused());
  EXPECT_FALSE(client.IsStopped());
  EXPECT_FALSE(client.HasEnded());
}

TEST_F(ToolClientRunwarden, LongerRecord_IsReadWholeAndAnsweredOnce) {
  TestServer server;
  CRunwardenClient client;
  ASSERT_TRUE(client.StartThread(kClientId));
  ASSERT_TRUE(server.Accept());
  // Seven values: the five fields of a record and two more. The client must read all of them as
  // one message.
  DWORD longer[7] = {kServerHandle, 0, 0, PROGIDREQUEST, 0, 0xAAAA, 0xBBBB};
  ASSERT_EQ(server.Send(longer, sizeof longer), ERROR_SUCCESS);
  CommData answer{};
  ASSERT_EQ(server.Receive(answer), ERROR_SUCCESS);
  EXPECT_EQ(answer.UniqueID, kClientId);
  // The tail of the long record was not taken for a record of its own.
  std::optional<CommData> next = server.Exchange(PAUSE, kClientId);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Command, static_cast<DWORD>(PAUSE));
  EXPECT_EQ(next->eState, static_cast<DWORD>(CLIENT_PAUSED));
}

TEST_F(ToolClientRunwarden, BusyPipe_ConnectsWhenAnInstanceIsFree) {
  // With a single instance, the other client keeps the pipe busy, and the client under test has to
  // wait for it to become free.
  TestServer server(1);
  DWORD error = ERROR_SUCCESS;
  std::shared_ptr<platform::pipe::ClientPipe> other =
      platform::pipe::ClientPipe::Open("KWORunwarden", true, true, error);
  ASSERT_TRUE(other) << error;
  ASSERT_TRUE(server.Accept());
  CRunwardenClient client;
  ASSERT_TRUE(client.StartThread(kClientId));
  // The client must not be connected within 200 ms, which shows that it really met the busy pipe
  // before the instance was freed.
  EXPECT_FALSE(WaitUntil([&] { return client.IsConnected() != FALSE; }, 200));
  other.reset();
  // Closing the other client is not enough: the server has to disconnect its end before the same
  // instance can accept a new client.
  server.pipe().Disconnect();
  ASSERT_TRUE(server.Accept());
  std::optional<CommData> answer = server.Exchange(PROGIDREQUEST);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->UniqueID, kClientId);
}

TEST_F(ToolClientRunwarden, Destructor_EndsAConnectedThread) {
  TestServer server;
  auto start = std::chrono::steady_clock::now();
  {
    // The inner block ends the client's life while the server still exists, so the destructor has
    // to stop a thread that is waiting on a live connection. The broken pipe afterwards shows that
    // the client's end was closed.
    CRunwardenClient client;
    ASSERT_NO_FATAL_FAILURE(StartConnected(server, client));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  CommData more{};
  EXPECT_EQ(server.Receive(more), ERROR_BROKEN_PIPE);
}

// The last pair of each table is the first number past the known ones, 5 for commands and 6 for
// states, and must give "unknown".
TEST(ToolClientRunwardenNames, CommandAndStateNames) {
  const std::pair<DWORD, const char*> commands[] = {
      {0, "PROGIDREQUEST"}, {1, "PAUSE"}, {2, "RESUME"}, {3, "STOP"}, {4, "PING"}, {5, "unknown"}};
  for (const auto& [code, name] : commands)
    EXPECT_STREQ(CRunwardenClient::CommandName(code), name);
  const std::pair<DWORD, const char*> states[] = {{0, "not started"}, {1, "running"}, {2, "paused"},
                                                  {3, "resumed"},     {4, "stopped"}, {5, "ended"},
                                                  {6, "unknown"}};
  for (const auto& [code, name] : states)
    EXPECT_STREQ(CRunwardenClient::StateName(code), name);
}

}  // namespace
