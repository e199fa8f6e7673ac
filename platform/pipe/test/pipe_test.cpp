// Named pipes: names, message boundaries, busy and missing pipes, broken connections, several
// instances, peer credentials and the 20-byte record exchange with a child process.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "child.h"
#include "platform/pipe.h"
#include "platform/testing.h"

namespace {

using platform::pipe::ServerPipe;

// The read mode here covers the server's end only. A client handle starts in byte read mode, so
// tests that read messages at the client call SetMessageMode first. PIPE_WAIT makes connects and
// reads block, which is why some tests run them on other threads.
constexpr DWORD kDuplexMessage = PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT;

class PipeTest : public platform::testing::MachineRootTest {
 protected:
  // A pipe name of this test: each test has its own machine root, so names may repeat.
  static std::string Path(const std::string& name) { return "\\\\.\\pipe\\" + name; }

  // Gives back INVALID_HANDLE_VALUE instead of asserting, so that tests can also check refusals
  // and their last error. The caller closes the handle.
  static HANDLE Server(const std::string& name, DWORD max_instances = PIPE_UNLIMITED_INSTANCES) {
    return CreateNamedPipeA(Path(name).c_str(), PIPE_ACCESS_DUPLEX, kDuplexMessage, max_instances,
                            512, 512, 20, nullptr);
  }
  // One attempt with no waiting. It asks for both directions, which matters for the inbound pipe
  // further down.
  static HANDLE Client(const std::string& name) {
    return CreateFileA(Path(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                       0, nullptr);
  }
  // A failed ASSERT leaves only this helper: the test is marked as failed, but its body goes on
  // after the call.
  static void Put(HANDLE pipe, const std::string& text) {
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &put, nullptr));
    ASSERT_EQ(put, text.size());
  }
  static void SetMessageMode(HANDLE pipe) {
    DWORD mode = PIPE_READMODE_MESSAGE;
    ASSERT_TRUE(SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr));
  }
  // Waits until a child has made its server instance.
  static bool WaitForServer(const std::string& name) {
    // A missing name makes WaitNamedPipeA fail without using its time-out, so the pause below is
    // what gives the child time to start: 500 rounds of 10 ms are about 5 s.
    for (int i = 0; i < 500; ++i) {
      if (WaitNamedPipeA(Path(name).c_str(), 1000))
        return true;
      usleep(10'000);
    }
    return false;
  }
};

TEST(PipeNames, ParseAndMapToSafeFileNames) {
  struct Case {
    const char* path;
    bool valid;
    const char* name;
  } cases[] = {
      {"\\\\.\\pipe\\KWORunwarden", true, "KWORunwarden"},
      {"\\\\.\\PIPE\\PYXAPipe", true, "PYXAPipe"},
      {"\\\\.\\pipe\\a\\b", true, "a\\b"},
      {"\\\\.\\pipe\\", false, ""},
      {"\\\\server\\pipe\\x", false, ""},
      {"C:\\pipe\\x", false, ""},
  };
  for (const Case& c : cases) {
    std::optional<std::string> name = platform::pipe::ParsePipePath(c.path);
    EXPECT_EQ(name.has_value(), c.valid) << c.path;
    if (name) {
      EXPECT_EQ(*name, c.name);
    }
  }
  // One character more than the 256-character names used below.
  EXPECT_FALSE(platform::pipe::ParsePipePath("\\\\.\\pipe\\" + std::string(257, 'x')));

  // This test has no fixture, so it makes its own machine root. The root has to exist before the
  // first SocketPath call, whose results are compared with a folder below it.
  platform::testing::ScopedMachineRoot root;
  std::filesystem::path folder = root.path() / "run" / "pipe";
  // Pipe names ignore case, file names on Linux do not: both spellings must lead to the same
  // socket file.
  EXPECT_EQ(platform::pipe::SocketPath("KWORunwarden"), platform::pipe::SocketPath("kworunwarden"));
  // Separators and dots must not move the file out of the folder or hide it. The length is bounded
  // too, because a Unix socket address holds a path of about 108 bytes, folder included.
  for (const std::string& hostile :
       std::vector<std::string>{"..", ".", "../x", "a/b", "/etc/passwd", std::string(256, 'y')}) {
    std::filesystem::path path = platform::pipe::SocketPath(hostile);
    EXPECT_EQ(path.parent_path(), folder) << hostile;
    EXPECT_NE(path.filename().string()[0], '.') << hostile;
    EXPECT_LT(path.filename().string().size(), 80u) << hostile;
  }
  // Both names have 256 characters and differ in the last one, so merely cutting a long name short
  // would give two pipes the same file.
  EXPECT_NE(platform::pipe::SocketPath(std::string(256, 'y')),
            platform::pipe::SocketPath(std::string(255, 'y') + "z"));
}

TEST_F(PipeTest, MessagesKeepTheirBoundaries_LongOnesGiveMoreData) {
  HANDLE server = Server("boundaries");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  HANDLE client = Client("boundaries");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  // FALSE with ERROR_PIPE_CONNECTED is a success here: the client opened the pipe before this
  // call, and the two ends can already talk.
  ASSERT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  SetMessageMode(client);

  Put(server, "first");
  // An empty write is a message of its own: its read succeeds with 0 bytes and does not run on
  // into the next message.
  Put(server, "");
  Put(server, std::string(25, 'x') + "END");
  // The reads use a 10-byte buffer. The last message has 25 + 3 = 28 bytes, so it arrives as 10,
  // 10 and 8: the first two reads fail with ERROR_MORE_DATA yet deliver their bytes, and the third
  // ends the message.
  struct Step {
    BOOL result;
    DWORD error;
    std::string text;
  } steps[] = {
      {TRUE, 0, "first"},
      {TRUE, 0, ""},
      {FALSE, ERROR_MORE_DATA, std::string(10, 'x')},
      {FALSE, ERROR_MORE_DATA, std::string(10, 'x')},
      {TRUE, 0, "xxxxxEND"},
  };
  for (const Step& step : steps) {
    char buffer[10];
    DWORD got = 99;
    SetLastError(0);
    BOOL result = ReadFile(client, buffer, sizeof buffer, &got, nullptr);
    EXPECT_EQ(result, step.result);
    if (!result) {
      EXPECT_EQ(GetLastError(), step.error);
    }
    EXPECT_EQ(std::string(buffer, got), step.text);
  }

  // Byte read mode takes what is there across messages.
  DWORD byte_mode = PIPE_READMODE_BYTE;
  ASSERT_TRUE(SetNamedPipeHandleState(client, &byte_mode, nullptr, nullptr));
  // A write has queued its message at the other end by the time it returns: both are there.
  Put(server, "ab");
  Put(server, "cd");
  char buffer[16];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "abcd");

  CloseHandle(client);
  CloseHandle(server);
}

TEST_F(PipeTest, MissingPipe_FileNotFound) {
  EXPECT_EQ(Client("nobody"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The time-out applies to a pipe whose instances are all taken. With no instance at all the
  // error is ERROR_FILE_NOT_FOUND, not ERROR_SEM_TIMEOUT.
  EXPECT_FALSE(WaitNamedPipeA(Path("nobody").c_str(), 20000));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  // Once the last instance is gone the name is free again.
  HANDLE server = Server("gone");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  CloseHandle(server);
  EXPECT_EQ(Client("gone"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeTest, AllInstancesTaken_Busy_WaitSucceedsWhenOneFrees) {
  HANDLE server = Server("busy", 1);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // The limit of one instance is reached, so a second server end is refused with the same error
  // that a client gets when no instance is free.
  EXPECT_EQ(Server("busy", 1), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);

  HANDLE first = Client("busy");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Client("busy"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
  EXPECT_FALSE(WaitNamedPipeA(Path("busy").c_str(), 30));
  EXPECT_EQ(GetLastError(), ERROR_SEM_TIMEOUT);

  auto waiter =
      std::async(std::launch::async, [] { return WaitNamedPipeA(Path("busy").c_str(), 20000); });
  // Makes it likely that the waiter is already blocked when the instance becomes free; nothing
  // checks that it is.
  usleep(50'000);
  ASSERT_TRUE(DisconnectNamedPipe(server));
  // After a disconnection the instance must be connected again to take a new client. The lambda
  // hands back the error itself because the last error belongs to the thread that made the call.
  auto connected = std::async(std::launch::async, [server] {
    return ConnectNamedPipe(server, nullptr) ? ERROR_SUCCESS : GetLastError();
  });
  EXPECT_TRUE(waiter.get());
  HANDLE second = INVALID_HANDLE_VALUE;
  // A successful wait reserves nothing, so opening the pipe can still fail and is tried up to 100
  // times.
  for (int i = 0; i < 100 && second == INVALID_HANDLE_VALUE; ++i)
    second = Client("busy");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  // ERROR_SUCCESS means the connect call was already waiting when the second client came; a client
  // that came first would have given ERROR_PIPE_CONNECTED.
  EXPECT_EQ(connected.get(), ERROR_SUCCESS);

  // The first client was cut off by the disconnection.
  char buffer[4];
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(first, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(first);
  CloseHandle(second);
  CloseHandle(server);
}

TEST_F(PipeTest, PeerGone_BrokenPipe) {
  HANDLE server = Server("gone");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  pid_t child = pipe_test::SpawnHelper({"hello-and-exit", Path("gone")});
  ASSERT_GT(child, 0);
  BOOL connected = ConnectNamedPipe(server, nullptr);
  // The child runs at its own pace: it may connect during the call (TRUE), before it
  // (ERROR_PIPE_CONNECTED), or have connected and left already (ERROR_NO_DATA).
  EXPECT_TRUE(connected || GetLastError() == ERROR_PIPE_CONNECTED ||
              GetLastError() == ERROR_NO_DATA);
  // The child must be gone before the reads below, since the second one expects a broken pipe and
  // would otherwise wait for more data.
  EXPECT_EQ(pipe_test::WaitChild(child, 10000), 0);

  // What the client wrote before it went is still there; then the pipe is broken.
  char buffer[16];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(std::string(buffer, got), "hello");
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  DWORD put = 0;
  // The same lost peer shows as ERROR_NO_DATA to a writer and as ERROR_BROKEN_PIPE to a reader.
  EXPECT_FALSE(WriteFile(server, "x", 1, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);

  // Back to listening after a disconnection.
  ASSERT_TRUE(DisconnectNamedPipe(server));
  // Once disconnected, the instance has no client at all, and the error changes from
  // ERROR_BROKEN_PIPE to ERROR_PIPE_NOT_CONNECTED.
  EXPECT_FALSE(ReadFile(server, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
  CloseHandle(server);

  // The server going away breaks the client's end too.
  server = Server("gone2");
  HANDLE client = Client("gone2");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  CloseHandle(server);
  EXPECT_FALSE(ReadFile(client, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(client);
}

TEST_F(PipeTest, ConnectBeforeTheCall_PipeConnectedOrNoData) {
  HANDLE server = Server("early");
  HANDLE client = Client("early");
  ASSERT_NE(client, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(ConnectNamedPipe(server, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

  // The first instance is taken by `client`, so the next open lands on this one. Its client leaves
  // before the connect call, which turns ERROR_PIPE_CONNECTED into ERROR_NO_DATA.
  HANDLE other = Server("early");
  HANDLE quitter = Client("early");
  ASSERT_NE(quitter, INVALID_HANDLE_VALUE);
  CloseHandle(quitter);
  EXPECT_FALSE(ConnectNamedPipe(other, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NO_DATA);

  // The bounded forms end by their time-outs.
  HANDLE third = Server("early");
  // The object behind the handle offers calls with a time limit, and these return the error
  // directly instead of setting the last error.
  auto pipe = platform::LookupHandleAs<ServerPipe>(third);
  ASSERT_TRUE(pipe);
  EXPECT_EQ(pipe->Connect(30), ERROR_SEM_TIMEOUT);
  // The first instance still has its silent client, so the read runs into its 30 ms limit instead
  // of finding a broken pipe.
  auto connected = platform::LookupHandleAs<ServerPipe>(server);
  char buffer[4];
  DWORD got = 0;
  EXPECT_EQ(connected->ReadFor(buffer, sizeof buffer, got, 30), ERROR_SEM_TIMEOUT);
  for (HANDLE h : {server, client, other, third})
    CloseHandle(h);
}

TEST_F(PipeTest, RecordExchangeWithChildProcess_AndPeerCredentials) {
  HANDLE server = Server("KWORunwarden");
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  pid_t child = pipe_test::SpawnHelper({"answer", Path("KWORunwarden"), "0x200"});
  ASSERT_GT(child, 0);
  if (!ConnectNamedPipe(server, nullptr)) {
    ASSERT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);
  }

  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeClientProcessId(server, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(child));
  auto peer = platform::LookupHandleAs<ServerPipe>(server)->Peer();
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->uid, getuid());
  EXPECT_EQ(peer->gid, getgid());

  // The record has 32-bit fields, so only the low 32 bits of the handle go into it; the child must
  // send the same word back.
  auto handle_word = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(server));
  struct Exchange {
    DWORD command;
    DWORD unique_id;  // expected in the answer
    DWORD state;
  } exchanges[] = {{0, 0x200, 1}, {1, 0x200, 2}, {4, 0x200, 2}, {2, 0x200, 1}, {3, 0x200, 4}};
  // Command 0 goes out with id 0 and the answer supplies it: {handle, 0, 0, 0, 0} comes back as
  // {handle, 0, 0x200, 0, 1}. Later records carry 0x200 themselves. Command 3 has to be last,
  // because the child's exit is awaited after its answer.
  for (const Exchange& exchange : exchanges) {
    DWORD record[5] = {handle_word, 0, exchange.command == 0 ? 0 : 0x200u, exchange.command, 0};
    DWORD put = 0;
    ASSERT_TRUE(WriteFile(server, record, sizeof record, &put, nullptr));
    DWORD answer[5] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server, answer, sizeof answer, &got, nullptr)) << GetLastError();
    // Five DWORDs of 4 bytes each, received as one message.
    ASSERT_EQ(got, 20u);
    EXPECT_EQ(answer[0], handle_word);
    EXPECT_EQ(answer[1], 0u);
    EXPECT_EQ(answer[2], exchange.unique_id);
    EXPECT_EQ(answer[3], exchange.command);
    EXPECT_EQ(answer[4], exchange.state);
  }
  EXPECT_EQ(pipe_test::WaitChild(child, 10000), 0);
  // Flushing comes before disconnecting, which discards whatever the client has not read. Here the
  // client has already ended, and both calls must still succeed.
  EXPECT_TRUE(FlushFileBuffers(server));
  EXPECT_TRUE(DisconnectNamedPipe(server));
  CloseHandle(server);
}

TEST_F(PipeTest, SeveralInstancesServedAtOnce) {
  constexpr int kClients = 4;
  std::vector<HANDLE> servers;
  // All instances exist before the first child starts, so each child finds the name and a free
  // instance.
  for (int i = 0; i < kClients; ++i) {
    servers.push_back(Server("many"));
    ASSERT_NE(servers.back(), INVALID_HANDLE_VALUE);
  }
  std::vector<pid_t> children;
  for (int i = 0; i < kClients; ++i) {
    // The ids are passed in decimal: "256" for the first child, "1024" for the fourth.
    children.push_back(
        pipe_test::SpawnHelper({"answer", Path("many"), std::to_string(0x100 * (i + 1))}));
  }
  std::vector<std::future<DWORD>> ids;
  for (HANDLE server : servers) {
    // Each instance gets its own thread because the calls block. Results 1 to 5 tell which step
    // failed and cannot be mistaken for an id, as those start at 0x100.
    ids.push_back(std::async(std::launch::async, [server]() -> DWORD {
      if (!ConnectNamedPipe(server, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED)
        return 1;
      DWORD record[5] = {};
      // The answer overwrites the record that was sent, so the id received for command 0 goes out
      // again with command 3. State 4 is the expected answer to that last command.
      for (DWORD command : {0u, 3u}) {
        record[3] = command;
        DWORD moved = 0;
        if (!WriteFile(server, record, sizeof record, &moved, nullptr))
          return 2;
        if (!ReadFile(server, record, sizeof record, &moved, nullptr))
          return 3;
        if (command == 3)
          return record[4] == 4 ? record[2] : 4;
      }
      return 5;
    }));
  }
  std::vector<DWORD> got;
  for (auto& id : ids)
    got.push_back(id.get());
  // Which child reaches which instance is not fixed, so the ids are compared in sorted order.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<DWORD>{0x100, 0x200, 0x300, 0x400}));
  for (pid_t child : children)
    EXPECT_EQ(pipe_test::WaitChild(child, 10000), 0);
  for (HANDLE server : servers)
    CloseHandle(server);
}

TEST_F(PipeTest, ServerInAnotherProcess_OwnsTheName) {
  pid_t child = pipe_test::SpawnHelper({"serve", Path("echo")});
  ASSERT_GT(child, 0);
  // Without this wait the Server call below could come first and take the name itself.
  ASSERT_TRUE(WaitForServer("echo"));
  // The refusal is about ownership, not the number of instances: hence ERROR_ACCESS_DENIED and not
  // ERROR_PIPE_BUSY.
  EXPECT_EQ(Server("echo"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  HANDLE client = Client("echo");
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
  ULONG pid = 0;
  ASSERT_TRUE(GetNamedPipeServerProcessId(client, &pid));
  EXPECT_EQ(pid, static_cast<ULONG>(child));
  SetMessageMode(client);
  Put(client, "ping");
  char buffer[32];
  DWORD got = 0;
  ASSERT_TRUE(ReadFile(client, buffer, sizeof buffer, &got, nullptr)) << GetLastError();
  EXPECT_EQ(std::string(buffer, got), "echo:ping");
  EXPECT_EQ(pipe_test::WaitChild(child, 10000), 0);
  CloseHandle(client);
}

TEST_F(PipeTest, SocketFileModeAndDirection) {
  struct Case {
    platform::pipe::FileAccess access;
    mode_t mode;
  } cases[] = {{platform::pipe::FileAccess::Owner, 0600},
               {platform::pipe::FileAccess::OwnerAndGroup, 0660},
               {platform::pipe::FileAccess::Everyone, 0666}};
  for (const Case& c : cases) {
    platform::pipe::ServerOptions options;
    options.access = c.access;
    DWORD error = 0;
    // The pipe is destroyed at the end of each round, which frees the name for the next one.
    auto pipe = ServerPipe::Create("mode", options, error);
    ASSERT_TRUE(pipe) << error;
    struct stat st {};
    ASSERT_EQ(stat(platform::pipe::SocketPath("mode").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    // The mode has to be exact whatever the umask: under 022, a plain creation would turn 0666
    // into 0644.
    EXPECT_EQ(st.st_mode & 0777, c.mode);
  }

  // An inbound pipe takes no readers and cannot be written by its server.
  HANDLE inbound = CreateNamedPipeA(Path("in").c_str(), PIPE_ACCESS_INBOUND, kDuplexMessage, 1, 0,
                                    0, 0, nullptr);
  ASSERT_NE(inbound, INVALID_HANDLE_VALUE);
  // Client asks to read as well as to write, and the read half is what an inbound pipe refuses.
  EXPECT_EQ(Client("in"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  DWORD put = 0;
  EXPECT_FALSE(WriteFile(inbound, "x", 1, &put, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(inbound);

  // Message read mode needs a message pipe.
  EXPECT_EQ(CreateNamedPipeA(Path("bytes").c_str(), PIPE_ACCESS_DUPLEX,
                             PIPE_TYPE_BYTE | PIPE_READMODE_MESSAGE, 1, 0, 0, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PipeTest, SameUserOnly_RefusesOtherUsers) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root to start a child as another user";
  // The other user must reach the socket: open the folders on the way.
  chmod(machine_root().c_str(), 0755);
  chmod((machine_root() / "run").c_str(), 0755);
  platform::pipe::ServerOptions options;
  // With the socket file open to everyone, its mode cannot be what stops the child: the two rounds
  // differ in same_user_only alone.
  options.access = platform::pipe::FileAccess::Everyone;
  // The child's exit code is the error it got from opening the pipe, 0 for none.
  struct Case {
    bool same_user_only;
    int exit_code;
  } cases[] = {{false, 0}, {true, static_cast<int>(ERROR_ACCESS_DENIED)}};
  for (const Case& c : cases) {
    options.same_user_only = c.same_user_only;
    DWORD error = 0;
    auto pipe = ServerPipe::Create("guarded", options, error);
    ASSERT_TRUE(pipe) << error;
    pid_t child = pipe_test::SpawnHelper({"open-as", "65534", Path("guarded")});
    EXPECT_EQ(pipe_test::WaitChild(child, 10000), c.exit_code);
  }
}

}  // namespace
