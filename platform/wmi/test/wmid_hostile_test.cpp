// wmid against an unprivileged local user: oversized and half-sent frames, many idle
// connections and counts that promise more than the frame holds end only the user's own
// connections, and root's calls go on being answered.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/acceptor.h"
#include "platform/machine.h"
#include "platform/owned_fd.h"
#include "platform/test_user.h"
#include "platform/wmi/protocol.h"
#include "wmi_fixture.h"

namespace platform::wmi::testing {
namespace {

using protocol::Op;

OwnedFd Dial() {
  OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = protocol::SocketPath().string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return {};
  return fd;
}

// A header announcing `size` bytes of payload, and none of them.
bool SendHeader(int fd, Op op, std::uint32_t size) {
  std::uint8_t header[protocol::kHeaderSize] = {
      'W', 'M', 'I', '1', static_cast<std::uint8_t>(protocol::kVersion & 0xFF),
      static_cast<std::uint8_t>(protocol::kVersion >> 8)};
  header[6] = static_cast<std::uint8_t>(static_cast<std::uint16_t>(op) & 0xFF);
  for (int i = 0; i < 4; ++i)
    header[8 + i] = static_cast<std::uint8_t>(size >> (8 * i));
  return ::send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
}

std::vector<std::uint8_t> Head() {
  Writer w;
  protocol::RequestHead head;
  head.nameSpace = "root\\QEVV1";
  protocol::WriteHead(w, head);
  return w.bytes();
}

// True when wmid closes the connection (within two seconds) instead of waiting for more.
bool ClosedByPeer(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, 2000) != 1)
    return false;
  char byte;
  return ::recv(fd, &byte, 1, 0) == 0;
}

// True when a connect request is answered (within two seconds).
bool Answered(int fd) {
  if (!protocol::SendFrame(fd, Op::kConnect, Head()))
    return false;
  pollfd entry{fd, POLLIN, 0};
  Op op;
  std::vector<std::uint8_t> reply;
  return ::poll(&entry, 1, 2000) == 1 && protocol::ReceiveFrame(fd, &op, &reply);
}

class WmidAgainstLocalUser : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    if (!user_.valid())
      GTEST_SKIP() << "no second local user: " << user_.why();
    // The test's own machine root: the user may pass through it to reach the socket.
    ::chmod(machine_root().c_str(), 0711);
    MakeSchema();
  }

  platform::testing::ScopedTestUser user_;
};

TEST_F(WmidAgainstLocalUser, OversizedOrHalfSentFrames_EndOnlyTheirConnection) {
  int rc = user_.RunAs([] {
    // A write payload far over an unprivileged caller's limit, and the largest frame there is.
    struct Case {
      Op op;
      std::uint32_t size;
    } cases[] = {{Op::kPutClass, 20u << 20}, {Op::kGetObject, protocol::kMaxPayload}};
    for (const Case& c : cases) {
      OwnedFd fd = Dial();
      if (!fd.valid() || !SendHeader(fd.get(), c.op, c.size) || !ClosedByPeer(fd.get()))
        return 10 + static_cast<int>(c.op);
    }
    // A write denied before its payload is decoded: the answer is access denied, not a parse.
    OwnedFd fd = Dial();
    std::vector<std::uint8_t> put = Head();
    put.resize(put.size() + 1000, 0xFF);
    Op op;
    std::vector<std::uint8_t> reply;
    HRESULT hr = 0;
    if (!protocol::SendFrame(fd.get(), Op::kPutClass, put) ||
        !protocol::ReceiveFrame(fd.get(), &op, &reply) || !Reader(reply).I32(&hr))
      return 20;
    return hr == static_cast<HRESULT>(WBEM_E_ACCESS_DENIED) ? 0 : 21;
  });
  EXPECT_EQ(rc, 0);
  ASSERT_GT(WmidPid(), 0);
  Object o;
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
}

TEST_F(WmidAgainstLocalUser, ManyIdleConnections_AreBoundedAndRootIsServed) {
  pid_t wmid = WmidPid();
  ASSERT_GT(wmid, 0);
  long before = ProcStatusValue(wmid, "VmRSS:");
  std::vector<OwnedFd> held;  // filled in the child's copy, kept until it is released
  platform::testing::HeldByUser attacker(user_, [&held] {
    int answered = 0;
    for (int i = 0; i < 60; ++i) {
      OwnedFd fd = Dial();
      if (fd.valid() && Answered(fd.get())) {
        ++answered;
        // Then a header announcing almost the limit, and nothing after it.
        SendHeader(fd.get(), Op::kGetObject, protocol::kUnprivilegedLimit - 16);
        held.push_back(std::move(fd));
      }
    }
    return answered;
  });
  int answered = attacker.Ready();
  // One user gets a bounded share; the rest of its connections are refused.
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 60);
  Object o;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Announced sizes are not allocated ahead of their bytes.
  EXPECT_LT(ProcStatusValue(wmid, "VmRSS:") - before, 32 * 1024);
  EXPECT_EQ(attacker.Release(), answered);
}

TEST_F(WmidAgainstLocalUser, UsersFlockOnTheStartLock_BlocksNothing) {
  ASSERT_TRUE(StopWmid());
  ResetConnections();
  const std::string lock_path = (protocol::RunDir() / "start.lock").string();
  ::unlink(lock_path.c_str());
  int old = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(old, 0);
  ::fchmod(old, 0644);
  ::close(old);
  platform::testing::HeldByUser holder(user_, [&] {
    int lock = ::open(lock_path.c_str(), O_RDONLY);
    return lock >= 0 && ::flock(lock, LOCK_EX) == 0 ? 0 : 10;
  });
  ASSERT_EQ(holder.Ready(), 0);

  Object o;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  struct stat st {};
  ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(holder.Release(), 0);
  EXPECT_EQ(user_.RunAs([&] { return ::open(lock_path.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0)
      << "only root opens the new lock file";
}

// The repository and its side files open to wmid alone: no user can hold a lock in them that
// would block wmid's writes.
TEST_F(WmidAgainstLocalUser, RepositoryAndItsSideFiles_OpenOnlyToWmid) {
  ASSERT_GT(WmidPid(), 0);
  const std::string db = platform::MachinePath("wmi/repository.db").string();
  // Its shared-memory index too, which its reading connections share with its writer.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string file = db + suffix;
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 077, 0u) << file;
    EXPECT_EQ(user_.RunAs([&] { return ::open(file.c_str(), O_RDONLY) < 0 ? 0 : 1; }), 0) << file;
  }
}

std::chrono::steady_clock::duration Timed(const std::function<void()>& body) {
  auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::steady_clock::now() - start;
}

// A write elsewhere in the namespace: what wmid kept decoded of it is dropped.
void DropKept(Session& s) {
  Instance one;
  one.className = "CKwo_SingleTestResult";
  one.Set("ID", Value::Signed(1));
  ASSERT_EQ(s.PutInstance(one, 0, nullptr), WBEM_S_NO_ERROR);
}

// Root's uncached read of the whole class, and its small call, with nothing under way: what
// root's calls beside a user's requests are measured against.
struct RootTimes {
  std::chrono::steady_clock::duration read = std::chrono::steady_clock::duration::max();
  std::chrono::steady_clock::duration small = std::chrono::steady_clock::duration::max();
  // Root may wait for one read of the repository under way, never behind every queued one.
  std::chrono::steady_clock::duration Bound() const {
    return small + 2 * read + std::chrono::milliseconds(500);
  }
};

RootTimes MeasureRoot(Session& s, const char* small_path) {
  RootTimes t;
  Object o;
  for (int i = 0; i < 2; ++i) {
    DropKept(s);
    std::vector<Object> all;
    t.read =
        std::min(t.read, Timed([&] { EXPECT_EQ(s.EnumInstances("CKwo_SingleTest", 0, &all), 0); }));
    t.small = std::min(t.small, Timed([&] { EXPECT_EQ(s.GetObject(small_path, 0, &o), 0); }));
  }
  DropKept(s);
  return t;
}

// Replies that a user asks for and never reads: wmid holds no more of them than the user's
// share (the rest are answered WBEM_E_OUT_OF_MEMORY), and root goes on being served. A reply
// holds its objects and a frame at a time, and a frame carries at least one whole row: a row
// of 17 MiB lets only a few replies be held at once.
TEST_F(WmidAgainstLocalUser, UnreadLargeReplies_HoldOnlyTheUsersShare) {
  auto s = Open();
  const std::string large(17u << 20, 'r');
  for (std::uint32_t id = 1; id <= 1; ++id) {
    Instance inst;
    inst.className = "CKwo_SingleTest";
    inst.Set("ID", Value::Signed(id));
    inst.Set("TestName", Value::String(large));
    ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR) << id;
  }
  const RootTimes root = MeasureRoot(*s, "CKwo_SingleTest.ID=1");
  Object o;
  constexpr int kConnections = 8;
  std::vector<OwnedFd> asked;  // filled in the child's copy
  platform::testing::HeldByUser reader(user_, [&asked] {
    Writer w;
    protocol::WriteHead(w, protocol::RequestHead{"root\\QEVV1", 0, {}});
    w.Str("WQL");
    w.Str("SELECT * FROM CKwo_SingleTest");
    for (int i = 0; i < kConnections; ++i) {
      OwnedFd fd = Dial();
      if (!fd.valid() || !protocol::SendFrame(fd.get(), Op::kExecQuery, w.bytes()))
        return 1;
      asked.push_back(std::move(fd));
    }
    // Every reply has begun to come (the whole one, or its refusal) before any is read.
    for (OwnedFd& fd : asked) {
      pollfd entry{fd.get(), POLLIN, 0};
      if (::poll(&entry, 1, 20000) != 1)
        return 2;
    }
    return 0;
  });
  ASSERT_EQ(reader.Ready(), 0);
  auto during =
      Timed([&] { EXPECT_EQ(s->GetObject("CKwo_SingleTest.ID=1", 0, &o), WBEM_S_NO_ERROR); });
  EXPECT_LT(during, root.Bound()) << "root waited " << std::chrono::duration<double>(during).count()
                                  << " s; its read "
                                  << std::chrono::duration<double>(root.read).count() << " s";
  EXPECT_EQ(reader.Release(), 0);

  // Read to the end this time: how many came whole, how many were refused. wmid gives the
  // share back as it finds the closed connections of the first round and the replies just
  // taken, so a round that finds it all held is tried again a few times.
  int rc = 0;
  for (int round = 0; round < 5 && rc / 10 == 0; ++round) {
    if (round > 0)
      std::this_thread::sleep_for(std::chrono::seconds(1));
    rc = user_.RunAs(
        [] {
          Writer w;
          protocol::WriteHead(w, protocol::RequestHead{"root\\QEVV1", 0, {}});
          w.Str("WQL");
          w.Str("SELECT * FROM CKwo_SingleTest");
          std::vector<OwnedFd> fds;
          for (int i = 0; i < kConnections; ++i) {
            fds.push_back(Dial());
            if (!protocol::SendFrame(fds.back().get(), Op::kExecQuery, w.bytes()))
              return 99;
          }
          // Every answer has begun (its first frame, or its refusal) before any is read.
          for (OwnedFd& fd : fds) {
            pollfd entry{fd.get(), POLLIN, 0};
            if (::poll(&entry, 1, 60000) != 1)
              return 97;
          }
          int whole = 0, refused = 0;
          for (OwnedFd& fd : fds) {
            Op op;
            std::vector<std::uint8_t> reply;
            HRESULT hr = 0;
            if (!protocol::ReceiveFrame(fd.get(), &op, &reply) || !Reader(reply).I32(&hr))
              return 98;
            whole += hr == WBEM_S_NO_ERROR;
            refused += hr == static_cast<HRESULT>(WBEM_E_OUT_OF_MEMORY);
          }
          return whole * 10 + refused;
        },
        120000);  // eight large queries, one read of the repository at a time
  }
  EXPECT_GE(rc / 10, 1) << rc;
  EXPECT_LE(rc / 10, 4) << "replies held at once beyond the user's share: " << rc;
  EXPECT_EQ(rc / 10 + rc % 10, kConnections) << rc;
}

// A peer that asks for a reply and reads none of it is dropped when the send has waited its
// 30 s, measured from when the reply began to come, and not a second timeout later; root is
// served meanwhile.
TEST_F(WmidAgainstLocalUser, PeerThatDoesNotRead_IsDroppedAndRootIsServed) {
  Instance inst;
  inst.className = "CKwo_SingleTest";
  inst.Set("ID", Value::Signed(1));
  inst.Set("TestName", Value::String(std::string(4u << 20, 'r')));  // far over the buffers
  ASSERT_EQ(Open()->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR);
  Writer request;
  protocol::WriteHead(request, protocol::RequestHead{"root\\QEVV1", 0, {}});
  request.Str("CKwo_SingleTest.ID=1");
  int began[2];
  ASSERT_EQ(::pipe2(began, O_CLOEXEC), 0);
  OwnedFd began_read(began[0]), began_write(began[1]);
  int dropped_after = -1;  // seconds, or 250 and up for what went wrong
  std::thread peer([&] {
    dropped_after = user_.RunAs(
        [&] {
          OwnedFd fd = Dial();
          if (!fd.valid() || !protocol::SendFrame(fd.get(), Op::kGetObject, request.bytes()))
            return 250;
          pollfd reply{fd.get(), POLLIN, 0};
          if (::poll(&reply, 1, 20000) != 1)
            return 251;
          const auto start = std::chrono::steady_clock::now();
          if (::write(began_write.get(), "x", 1) != 1)
            return 252;
          pollfd hangup{fd.get(), POLLRDHUP, 0};
          if (::poll(&hangup, 1, 120000) != 1)
            return 253;
          auto waited = std::chrono::duration_cast<std::chrono::seconds>(
              std::chrono::steady_clock::now() - start);
          return static_cast<int>(std::min<long>(waited.count(), 249));
        },
        150000);
  });
  pollfd ready{began_read.get(), POLLIN, 0};
  const bool begun = ::poll(&ready, 1, 30000) == 1;
  if (begun) {
    Object o;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Open()->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
  peer.join();
  ASSERT_TRUE(begun) << dropped_after;
  EXPECT_GE(dropped_after, 29) << "dropped before the send timeout";
  EXPECT_LT(dropped_after, 250) << "not dropped";
  EXPECT_LT(dropped_after, 50) << "the send waited past its timeout";
}

// `count` instances of CKwo_SingleTest, IDs from 1, each with a TestName of `bytes` bytes.
void PutRows(Session& s, std::uint32_t count, std::size_t bytes) {
  const std::string name(bytes, 'n');
  for (std::uint32_t id = 1; id <= count; ++id) {
    Instance inst;
    inst.className = "CKwo_SingleTest";
    inst.Set("ID", Value::Signed(id));
    inst.Set("TestName", Value::String(name));
    ASSERT_EQ(s.PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR) << id;
  }
}

// The rows are all there as they were put.
void ExpectRows(Session& s, std::uint32_t count, std::size_t bytes) {
  std::vector<Object> list;
  ASSERT_EQ(s.EnumInstances("CKwo_SingleTest", 0, &list), WBEM_S_NO_ERROR);
  ASSERT_EQ(list.size(), count);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(list[i].instance->Find("ID")->AsUnsigned(), i + 1u);
    EXPECT_EQ(list[i].instance->Find("TestName")->AsString(), std::string(bytes, 'n'));
  }
}

std::vector<std::uint8_t> EnumRequest(LONG flags, const char* class_name = "CKwo_SingleTest") {
  Writer w;
  protocol::WriteHead(w, protocol::RequestHead{"root\\QEVV1", flags, {}});
  w.Str(class_name);
  return w.bytes();
}

// Sends `connections` requests (`request(i)` the payload of the i-th, all of `op`) on connections
// of their own, kept in `asked`, writes a byte to `told`, and waits until every answer has begun
// to come (its first frame, or its refusal) before any is read. 0, else the step that failed.
int AskAndReadNothing(int connections, Op op,
                      const std::function<std::vector<std::uint8_t>(int)>& request, int told,
                      std::vector<OwnedFd>* asked) {
  for (int i = 0; i < connections; ++i) {
    OwnedFd fd = Dial();
    if (!fd.valid() || !protocol::SendFrame(fd.get(), op, request(i)))
      return 1;
    asked->push_back(std::move(fd));
  }
  if (::write(told, "x", 1) != 1)
    return 2;
  for (OwnedFd& fd : *asked) {
    pollfd entry{fd.get(), POLLIN, 0};
    if (::poll(&entry, 1, 25000) != 1)
      return 3;
  }
  return 0;
}

// Large enumerations a user asks for on many connections and never reads. What their objects
// hold counts against the user's share whether wmid kept them decoded or not: a class over the
// cache's bound, and one of which the deep and the shallow list do not both fit in the cache
// (so that each pushes the other out while unread replies still hold it), leave wmid no larger
// than the share and the cache together. The repository is held only for the read of the
// stored rows, so root's call waits for no user's replies: it takes no longer than two of
// root's own uncached reads of the class.
TEST_F(WmidAgainstLocalUser, UnreadLargeEnumerations_HoldOnlyTheShareAndRootIsServed) {
  struct Case {
    const char* what;
    std::uint32_t rows;  // of 1 MiB each; each case adds to the one before
    int connections;
    bool alternate;  // deep and shallow in turn
  } cases[] = {
      {"deep and shallow pushing each other out", 34, 16, true},
      {"over the cache's bound", 70, 12, false},
  };
  constexpr std::size_t kRow = 1u << 20;
  constexpr long kShareAndCacheKiB = (64 + 64) * 1024;
  auto s = Open();
  const pid_t wmid = WmidPid();
  ASSERT_GT(wmid, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PutRows(*s, c.rows, kRow);
    const RootTimes root = MeasureRoot(*s, "CKwo_SingleTestResult.ID=1");
    Object o;
    const long before = ProcStatusValue(wmid, "VmRSS:");

    int sent[2];
    ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
    OwnedFd sent_read(sent[0]), sent_write(sent[1]);
    std::vector<OwnedFd> asked;  // filled in the child's copy
    platform::testing::HeldByUser reader(user_, [&] {
      return AskAndReadNothing(
          c.connections, Op::kEnumInstances,
          [&](int i) { return EnumRequest(c.alternate && i % 2 == 1 ? WBEM_FLAG_SHALLOW : 0); },
          sent_write.get(), &asked);
    });
    pollfd ready{sent_read.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 30000), 1);
    // Root's call while the user's requests are under way.
    auto during = Timed([&] { EXPECT_EQ(s->GetObject("CKwo_SingleTestResult.ID=1", 0, &o), 0); });
    EXPECT_LT(during, root.Bound())
        << "root waited " << std::chrono::duration<double>(during).count() << " s; its read "
        << std::chrono::duration<double>(root.read).count() << " s";
    EXPECT_EQ(reader.Ready(), 0);
    const long grown = ProcStatusValue(wmid, "VmRSS:") - before;
    EXPECT_LT(grown, kShareAndCacheKiB) << "wmid grew by " << grown / 1024 << " MiB";
    EXPECT_EQ(reader.Release(), 0);
  }
  ExpectRows(*s, cases[1].rows, kRow);
}

// The same from many users at once: eight users outside the admin group, sixteen connections
// each, ask for a subclass of 1 MiB rows deep and shallow by turns and read nothing. wmid holds
// no more than all users' shares together and the cache, root's call waits for none of them,
// and once the users have gone wmid gives the memory back, down to what the cache may keep.
TEST_F(WmidAgainstLocalUser, UnreadLargeRepliesOfManyUsers_HoldOnlyTheTotalAndRootIsServed) {
  constexpr int kUsers = 8;
  constexpr int kConnections = 16;
  constexpr std::uint32_t kRows = 36;  // of each class
  constexpr std::size_t kRow = 1u << 20;
  constexpr long kTotalAndCacheKiB = (256 + 64) * 1024;
  constexpr long kCacheKiB = 64 * 1024;
#if defined(__SANITIZE_ADDRESS__)
  // The address sanitizer keeps freed blocks mapped in its quarantine (256 MiB by default): a
  // small one for this wmid, so that what it holds is what it uses.
  ASSERT_TRUE(StopWmid());
  ResetConnections();
  const char* options = std::getenv("ASAN_OPTIONS");
  const std::string kept_options = options != nullptr ? options : "";
  ::setenv("ASAN_OPTIONS", (kept_options + ":quarantine_size_mb=16").c_str(), 1);
  auto s = Open();
  if (options != nullptr)
    ::setenv("ASAN_OPTIONS", kept_options.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
#else
  auto s = Open();
#endif
  ASSERT_TRUE(s);
  ClassDef sub;
  sub.name = "CKwo_SingleTestSub";
  sub.superclass = "CKwo_SingleTest";
  ASSERT_EQ(s->PutClass(sub, 0), WBEM_S_NO_ERROR);
  const std::string name(kRow, 'n');
  for (std::uint32_t id = 1; id <= 2 * kRows; ++id) {
    Instance inst;
    inst.className = id <= kRows ? "CKwo_SingleTest" : "CKwo_SingleTestSub";
    inst.Set("ID", Value::Signed(id));
    inst.Set("TestName", Value::String(name));
    ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR) << id;
  }
  std::vector<std::unique_ptr<platform::testing::ScopedTestUser>> users;
  for (int i = 0; i < kUsers; ++i) {
    users.push_back(std::make_unique<platform::testing::ScopedTestUser>());
    ASSERT_TRUE(users.back()->valid()) << users.back()->why();
  }
  const RootTimes root = MeasureRoot(*s, "CKwo_SingleTestResult.ID=1");
  const pid_t wmid = WmidPid();
  ASSERT_GT(wmid, 0);
  const long before = ProcStatusValue(wmid, "VmRSS:");

  // Each user's child is forked once the one before it waits; then all ask at once.
  int sent[2], go[2];
  ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  OwnedFd sent_read(sent[0]), sent_write(sent[1]), go_read(go[0]), go_write(go[1]);
  auto next_byte = [](int fd) {
    pollfd entry{fd, POLLIN, 0};
    char byte;
    return ::poll(&entry, 1, 30000) == 1 && ::read(fd, &byte, 1) == 1;
  };
  std::vector<std::unique_ptr<platform::testing::HeldByUser>> readers;
  for (auto& user : users) {
    readers.push_back(std::make_unique<platform::testing::HeldByUser>(*user, [&] {
      if (::write(sent_write.get(), "w", 1) != 1 || !next_byte(go_read.get()))
        return 4;
      std::vector<OwnedFd> asked;  // kept in the child until it is released
      return AskAndReadNothing(
          kConnections, Op::kEnumInstances,
          [](int i) {
            return EnumRequest(i % 2 == 1 ? WBEM_FLAG_SHALLOW : 0, "CKwo_SingleTestSub");
          },
          sent_write.get(), &asked);
    }));
    ASSERT_TRUE(next_byte(sent_read.get()));
  }
  ASSERT_EQ(::write(go_write.get(), std::string(kUsers, 'g').data(), kUsers), kUsers);
  for (int i = 0; i < kUsers; ++i)
    ASSERT_TRUE(next_byte(sent_read.get()));
  Object o;
  auto during = Timed([&] { EXPECT_EQ(s->GetObject("CKwo_SingleTestResult.ID=1", 0, &o), 0); });
  EXPECT_LT(during, root.Bound()) << "root waited " << std::chrono::duration<double>(during).count()
                                  << " s; its read "
                                  << std::chrono::duration<double>(root.read).count() << " s";
  long most = 0;
  for (auto& reader : readers) {
    EXPECT_EQ(reader->Ready(), 0);
    most = std::max(most, ProcStatusValue(wmid, "VmRSS:") - before);
  }
  EXPECT_LT(most, kTotalAndCacheKiB) << "wmid grew by " << most / 1024 << " MiB";
  for (auto& reader : readers)
    EXPECT_EQ(reader->Release(), 0);
  // The users are gone: what their replies held goes back as wmid finds their connections
  // closed.
  long after = ProcStatusValue(wmid, "VmRSS:") - before;
  for (int round = 0; round < 300 && after >= kCacheKiB; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ProcStatusValue(wmid, "VmRSS:") - before;
  }
  EXPECT_LT(after, kCacheKiB) << "wmid kept " << after / 1024 << " MiB";
}

// A peer that takes every frame in time but the whole reply only at a trickle is cut when the
// reply's own bound is spent, long before the reply could be taken whole; root is served
// meanwhile and nothing in the repository changes.
TEST_F(WmidAgainstLocalUser, TrickleReader_IsCutAfterTheWholeReplyBound) {
  constexpr int kBoundMs = 3000;
  ASSERT_TRUE(StopWmid());
  ResetConnections();
  ::setenv("WENDREL_WMI_REPLY_TIMEOUT", std::to_string(kBoundMs).c_str(), 1);
  constexpr std::uint32_t kRows = 400;
  constexpr std::size_t kRow = 16u << 10;  // two to a frame
  auto s = Open();
  ::unsetenv("WENDREL_WMI_REPLY_TIMEOUT");
  ASSERT_TRUE(s);
  PutRows(*s, kRows, kRow);
  // Seconds (tenths) until the connection was cut; 250 and up for what went wrong.
  int cut_after = user_.RunAs(
      [] {
        OwnedFd fd = Dial();
        if (!fd.valid() || !protocol::SendFrame(fd.get(), Op::kEnumInstances, EnumRequest(0)))
          return 250;
        pollfd reply{fd.get(), POLLIN, 0};
        if (::poll(&reply, 1, 30000) != 1)
          return 251;
        // 8 KiB each 100 ms: a 32 KiB frame in half a second, the whole reply in a minute and
        // more.
        const auto start = std::chrono::steady_clock::now();
        std::size_t taken = 0;
        char buffer[8192];
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
          ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
          if (n <= 0) {
            if (taken >= kRows * kRow)
              return 252;  // the reply came whole
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start);
            return static_cast<int>(std::min<long>(waited.count() / 100, 249));
          }
          taken += static_cast<std::size_t>(n);
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return 253;  // still being served
      },
      60000);
  EXPECT_GE(cut_after, kBoundMs / 100 - 5) << "cut before the reply's bound";
  EXPECT_LT(cut_after, 250) << "not cut: " << cut_after;
  Object o;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s->GetObject("CKwo_SingleTest.ID=1", 0, &o), WBEM_S_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  ExpectRows(*s, kRows, kRow);
}

// Connections that say nothing: eight users hold 32 each, all that users outside the admin group
// may hold together, and a ninth user is refused. Once the request time-out (short here) has
// passed since they came, wmid tells each of them that it closes them and does; the ninth user
// is served then, and root's session, idle all the while, goes on.
TEST_F(WmidAgainstLocalUser, SilentConnections_AreClosedAfterTheBoundAndANewUserIsServed) {
  static constexpr int kBoundMs = 8000;
  constexpr int kHolders = 8;
  constexpr int kPerUser = 32;
  ASSERT_TRUE(StopWmid());
  ResetConnections();
  ::setenv("WENDREL_WMI_REQUEST_TIMEOUT", std::to_string(kBoundMs).c_str(), 1);
  auto s = Open();
  ::unsetenv("WENDREL_WMI_REQUEST_TIMEOUT");
  ASSERT_TRUE(s);
  Object o;
  ASSERT_EQ(s->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);

  std::vector<std::unique_ptr<platform::testing::ScopedTestUser>> holders;
  for (int i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<platform::testing::ScopedTestUser>());
    ASSERT_TRUE(holders.back()->valid()) << holders.back()->why();
  }
  platform::testing::ScopedTestUser ninth;
  ASSERT_TRUE(ninth.valid()) << ninth.why();
  int dialed[2];
  ASSERT_EQ(::pipe2(dialed, O_CLOEXEC), 0);
  OwnedFd dialed_read(dialed[0]), dialed_write(dialed[1]);
  // Each holder: 0 when every connection was told and closed, not before the bound; else what
  // went wrong.
  // One holder after another, each once the one before it has dialed: no two children are
  // forked at once.
  std::vector<std::unique_ptr<platform::testing::HeldByUser>> held;
  for (auto& user : holders) {
    held.push_back(std::make_unique<platform::testing::HeldByUser>(*user, [&] {
      std::vector<OwnedFd> fds;
      std::vector<std::chrono::steady_clock::time_point> came;
      for (int i = 0; i < kPerUser; ++i) {
        came.push_back(std::chrono::steady_clock::now());  // before wmid can have taken it
        fds.push_back(Dial());
        if (!fds.back().valid())
          return 1;
      }
      if (::write(dialed_write.get(), "x", 1) != 1)
        return 2;
      for (int i = 0; i < kPerUser; ++i) {
        pollfd told{fds[i].get(), POLLIN, 0};
        if (::poll(&told, 1, 10 * kBoundMs) != 1)
          return 3;  // never closed
        if (std::chrono::steady_clock::now() - came[i] < std::chrono::milliseconds(kBoundMs))
          return 4;  // closed before its time
        Op op;
        std::vector<std::uint8_t> frame;
        if (!protocol::ReceiveFrame(fds[i].get(), &op, &frame) || op != Op::kClosing)
          return 5;
        char byte;
        if (::recv(fds[i].get(), &byte, 1, 0) != 0)
          return 6;
      }
      return 0;
    }));
    pollfd entry{dialed_read.get(), POLLIN, 0};
    char byte;
    ASSERT_EQ(::poll(&entry, 1, 30000), 1);
    ASSERT_EQ(::read(dialed_read.get(), &byte, 1), 1);
  }
  auto ninth_served = [&] {
    return ninth.RunAs([] {
      OwnedFd fd = Dial();
      return fd.valid() && Answered(fd.get()) ? 0 : 1;
    });
  };
  EXPECT_EQ(ninth_served(), 1) << "the users' connections left room for another";
  for (auto& holder : held)
    EXPECT_EQ(holder->Ready(), 0);
  EXPECT_EQ(ninth_served(), 0);
  EXPECT_EQ(s->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  for (auto& holder : held)
    holder->Release();
}

// Root's calls come in on wmid's own socket, which no other user can reach: with the socket every
// user connects to moved aside, root's calls on new connections are answered and the user's find
// nothing; so however fast a user connects there, root's connections never queue behind theirs.
TEST_F(WmidAgainstLocalUser, RootsOwnSocket_ServesRootWithoutTheSharedOne) {
  auto s = Open();
  Object o;
  ASSERT_EQ(s->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  const std::string shared = protocol::SocketPath().string();
  const std::string own = platform::OwnSocketPath(shared).string();
  struct stat st {};
  ASSERT_EQ(::lstat(own.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto user_connects = [&](const std::string& path) {
    return user_.RunAs([&] {
      OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : errno;
    });
  };
  EXPECT_EQ(user_connects(own), EACCES);
  const std::string aside = shared + ".aside";
  ASSERT_EQ(::rename(shared.c_str(), aside.c_str()), 0);
  ResetConnections();
  EXPECT_EQ(s->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  EXPECT_EQ(user_connects(shared), ENOENT);
  ASSERT_EQ(::rename(aside.c_str(), shared.c_str()), 0);
  EXPECT_EQ(user_connects(shared), 0);
}

// A member of the admin group: a flood of its connections leaves root's reserve, and requests
// announced near the frame limit are refused beyond the member's share of memory.
class WmidAgainstMember : public WmiTest {
 protected:
  void SetUp() override {
    if (!group_.valid())
      GTEST_SKIP() << "no group of its own: " << group_.why();
    ::setenv("WENDREL_ADMIN_GROUP", group_.name().c_str(), 1);
    member_ = std::make_unique<platform::testing::ScopedTestUser>(
        std::vector<std::string>{group_.name()});
    if (!member_->valid())
      GTEST_SKIP() << "no second local user: " << member_->why();
    WmiTest::SetUp();
    ::chmod(machine_root().c_str(), 0711);
    MakeSchema();
  }
  void TearDown() override {
    WmiTest::TearDown();
    member_.reset();
    ::unsetenv("WENDREL_ADMIN_GROUP");
  }

  platform::testing::ScopedTestGroup group_;
  std::unique_ptr<platform::testing::ScopedTestUser> member_;
};

TEST_F(WmidAgainstMember, ConnectionFloodAndLargeAnnouncements_LeaveRootServed) {
  ASSERT_GT(WmidPid(), 0);  // started with the group in force
  Object o;
  ASSERT_EQ(Open()->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  std::vector<OwnedFd> held;
  platform::testing::HeldByUser flood(*member_, [&held] {
    int answered = 0;
    for (int i = 0; i < 700; ++i) {
      OwnedFd fd = Dial();
      if (!fd.valid() || !Answered(fd.get()))
        break;
      ++answered;
      held.push_back(std::move(fd));
    }
    return std::min(answered, 255);
  });
  int answered = flood.Ready();
  EXPECT_GT(answered, 0);
  EXPECT_LT(answered, 255) << "one member took connections without a cap";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Open()->GetObject("CKwo_SingleTest", 0, &o), WBEM_S_NO_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(flood.Release(), answered);

  // Eight requests announced just under the frame limit, none of their bytes sent: only the
  // member's share is taken, the rest are refused at once.
  int refused = member_->RunAs([] {
    std::vector<OwnedFd> fds;
    int closed = 0;
    for (int i = 0; i < 8; ++i) {
      fds.push_back(Dial());
      if (!SendHeader(fds.back().get(), Op::kPutClass, protocol::kMaxPayload - 1))
        return 99;
    }
    for (OwnedFd& fd : fds)
      closed += ClosedByPeer(fd.get());
    return closed;
  });
  EXPECT_GE(refused, 6);
  EXPECT_LT(refused, 8);
}

class WmidFrames : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    MakeSchema();
  }
};

// Counts far beyond the bytes that follow them are refused before anything is sized from them.
TEST_F(WmidFrames, CountsBeyondTheFrame_AreRefusedForRootToo) {
  Writer w;
  protocol::WriteHead(w, protocol::RequestHead{"root\\QEVV1", 0, {}});
  w.Str("Huge");
  w.Str("");
  w.U32(0);           // qualifiers
  w.U32(0x0FFFFFFF);  // properties, with none sent
  OwnedFd fd = Dial();
  Op op;
  std::vector<std::uint8_t> reply;
  HRESULT hr = 0;
  ASSERT_TRUE(protocol::SendFrame(fd.get(), Op::kPutClass, w.bytes()));
  ASSERT_TRUE(protocol::ReceiveFrame(fd.get(), &op, &reply));
  ASSERT_TRUE(Reader(reply).I32(&hr));
  EXPECT_EQ(hr, static_cast<HRESULT>(WBEM_E_INVALID_PARAMETER));
}

// Instances that together are more than one frame can carry come in several frames: the query
// gets them all, in order, and the connection goes on serving.
TEST_F(WmidFrames, ReplyOverTheFrameLimit_ComesWholeInFrames) {
  auto s = Open();
  const std::string large(9u << 20, 'x');
  for (std::uint32_t id = 1; id <= 8; ++id) {
    Instance inst;
    inst.className = "CKwo_SingleTest";
    inst.Set("ID", Value::Signed(id));
    inst.Set("TestName", Value::String(large));
    ASSERT_EQ(s->PutInstance(inst, 0, nullptr), WBEM_S_NO_ERROR) << id;
  }
  std::vector<Object> list;
  ASSERT_EQ(s->ExecQuery("WQL", "SELECT * FROM CKwo_SingleTest", 0, &list), WBEM_S_NO_ERROR);
  ASSERT_EQ(list.size(), 8u);
  for (std::uint32_t i = 0; i < 8; ++i) {
    EXPECT_EQ(list[i].instance->Find("ID")->AsUnsigned(), i + 1u);
    EXPECT_EQ(list[i].instance->Find("TestName")->AsString().size(), large.size());
  }
  Object o;
  EXPECT_EQ(s->GetObject("CKwo_SingleTest.ID=1", 0, &o), WBEM_S_NO_ERROR);
}

}  // namespace
}  // namespace platform::wmi::testing
