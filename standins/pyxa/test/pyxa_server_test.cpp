// The status server stand-in: its options, and a run against a client that answers as the
// status pipe client of a test program does.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/pipe.h"
#include "platform/testing.h"
#include "pyxa/pyxa_server.h"

// Tests the option parser in process and the server as a separate program. The parser test is a
// table of argument lists with the expected result. The server test spawns the program with its
// output sent to a file, plays the client over the pipe for three requests, waits for the exit and
// then searches the file for the printed lines. The order matters: the file is read after the
// server has ended, when its output is complete.
extern char** environ;

namespace {

// A refused list must also leave a message in `error`. The schedule is compared for accepted lists
// only; {0} is the default.
TEST(PyxaOptions, Parse) {
  struct Case {
    std::vector<std::string> args;
    bool valid;
    std::vector<DWORD> schedule;
  } cases[] = {
      {{}, true, {0}},
      {{"--schedule=0,0,15", "--interval=10", "--clients=1"}, true, {0, 0, 15}},
      {{"--run-for=500", "--reply-timeout=100"}, true, {0}},
      {{"--schedule="}, false, {}},
      {{"--schedule=1,,2"}, false, {}},
      {{"--interval=ten"}, false, {}},
      {{"--clients=0"}, false, {}},
      {{"--colour=red"}, false, {}},
  };
  for (const Case& c : cases) {
    std::string error;
    std::optional<pyxa::Options> options = pyxa::ParseOptions(c.args, error);
    EXPECT_EQ(options.has_value(), c.valid) << testing::PrintToString(c.args);
    if (options) {
      EXPECT_EQ(options->schedule, c.schedule);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

class PyxaServerTest : public platform::testing::MachineRootTest {};

TEST_F(PyxaServerTest, PollsAClientUntilItAnswersTheQuitRequest) {
  std::string output = (machine_root() / "server.out").string();
  std::string program = WENDREL_HELPER_PYXASERVER;
  // One client and a final 15 let the server end by itself. The run time of 20 s is a backstop in
  // case the client never gets through.
  std::vector<std::string> args = {program, "--schedule=0,0,15", "--interval=10", "--clients=1",
                                   "--run-for=20000"};
  // posix_spawn wants writable strings and a closing null pointer. The pointers lead into `args`,
  // which must not change until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 of the child is opened on the file, so the lines the server prints to standard
  // output land there.
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t server = -1;
  ASSERT_EQ(posix_spawn(&server, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // The client side, as a test program has it: an error recorded before the second request.
  const std::string path = "\\\\.\\pipe\\PYXAPipe";
  HANDLE pipe = INVALID_HANDLE_VALUE;
  // The server needs a moment to create its pipe: up to 500 tries, 10 ms apart, allow it about 5
  // s.
  for (int i = 0; i < 500 && pipe == INVALID_HANDLE_VALUE; ++i) {
    pipe = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
      usleep(10'000);
  }
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  struct stat st {};
  ASSERT_EQ(stat(platform::pipe::SocketPath("PYXAPipe").c_str(), &st), 0);
  // The socket behind the pipe must be open to its owner and nobody else, as Serve asks for with
  // FileAccess::Owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // In message mode one ReadFile returns one record, which matches the server's one write per
  // request.
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
  std::vector<DWORD> requests;
  DWORD answers[] = {pyxa::kRunning, pyxa::kErrorRecorded, pyxa::kFinished};
  for (DWORD answer : answers) {
    pyxa::PyxaPipeMsg message{};
    DWORD moved = 0;
    ASSERT_TRUE(ReadFile(pipe, &message, sizeof message, &moved, nullptr)) << GetLastError();
    requests.push_back(message.lParam);
    // The id 793 has no meaning to the server; it is there to be found again in the printed lines.
    pyxa::PyxaPipeMsg reply{793, answer, 0};
    ASSERT_TRUE(WriteFile(pipe, &reply, sizeof reply, &moved, nullptr));
  }
  EXPECT_EQ(requests, (std::vector<DWORD>{0, 0, 15}));
  // After the quit request the server ends the session.
  pyxa::PyxaPipeMsg message{};
  DWORD moved = 0;
  // The server has disconnected after the third answer, so this read must fail instead of waiting
  // for a fourth request.
  EXPECT_FALSE(ReadFile(pipe, &message, sizeof message, &moved, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(pipe);

  int status = -1;
  // Polls for up to 2000 times 5 ms, about 10 s, so that a server that hangs fails the test
  // instead of blocking it. In that case `status` keeps its -1, which WIFEXITED does not take for
  // a normal exit.
  for (int i = 0; i < 2000 && waitpid(server, &status, WNOHANG) == 0; ++i)
    usleep(5000);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(output);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("request 0 -> ProgID 793 status 13 (running)"), std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("request 0 -> ProgID 793 status 14 (error recorded)"),
            std::string::npos);
  EXPECT_NE(text.str().find("request 15 -> ProgID 793 status 17 (finished)"), std::string::npos);
  EXPECT_NE(text.str().find("disconnected (quit answered)"), std::string::npos);
}

}  // namespace
