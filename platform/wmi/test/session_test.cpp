// The client library against a real wmid in a temporary machine root: started on first use,
// shared by processes, safe against clients that die, and checked for access.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <thread>

#include "platform/child_process.h"
#include "platform/owned_fd.h"
#include "platform/wmi/protocol.h"
#include "wmi_fixture.h"

// POSIX leaves the declaration of environ to the program. ClientKilledMidRequest passes it to
// posix_spawn, so the helper inherits this process's environment, WENDREL_MACHINE included when it
// is set.
extern char** environ;

namespace platform::wmi::testing {
namespace {

class WmiSession : public WmiTest {
 protected:
  void SetUp() override {
    WmiTest::SetUp();
    MakeSchema();
  }

  // Writes ID and State as signed values, while the tests read them back as unsigned ones: what is
  // stored takes the type of the class's property, not the type given here. The caller has to
  // check the returned code.
  HRESULT PutSingleTest(Session& s, std::uint32_t id, const char* name, int state) {
    Instance inst;
    inst.className = "CKwo_SingleTest";
    inst.Set("ID", Value::Signed(id));
    inst.Set("TestName", Value::String(name));
    inst.Set("State", Value::Signed(state));
    return s.PutInstance(inst, 0, nullptr);
  }
};

// The body asks for the pid before it opens a session, so the daemon must already be up from
// SetUp. A second session then has to find the same process.
TEST_F(WmiSession, StartedOnFirstUse_OneDaemonPerMachineRoot) {
  pid_t pid = WmidPid();
  ASSERT_GT(pid, 0);
  // Signal 0 delivers nothing; a result of 0 shows that the process exists.
  EXPECT_EQ(::kill(pid, 0), 0);
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(WmidPid(), pid);
}

TEST_F(WmiSession, InstanceWrittenByOneProcess_IsReadByAnother) {
  std::string out;
  // The last two arguments are the first ID and the number of rows, here one row with ID 256.
  // TestName and State are the helper's own choice, which the checks below repeat.
  ASSERT_EQ(
      RunHelper({WENDREL_HELPER_WMI_PROBE, "put", "root\\QEVV1", "CKwo_SingleTest", "256", "1"},
                &out),
      0)
      << out;
  auto s = Open();
  Object o;
  // The path spells class and key in lower case on purpose: both are matched without regard to
  // case.
  ASSERT_EQ(s->GetObject("ckwo_singletest.id=256", 0, &o), WBEM_S_NO_ERROR);
  ASSERT_TRUE(o.instance);
  EXPECT_TRUE(*o.instance->Find("ID") == Value::Unsigned(256));
  EXPECT_TRUE(*o.instance->Find("State") == Value::Unsigned(2));
  EXPECT_TRUE(*o.instance->Find("TestName") == Value::String("MemTest"));

  ASSERT_EQ(PutSingleTest(*s, 512, "CpuTest", 6), WBEM_S_NO_ERROR);
  // The other direction: this process wrote row 512 and a new process reads it. The key is quoted
  // although ID is a number, and must still match.
  ASSERT_EQ(RunHelper({WENDREL_HELPER_WMI_PROBE, "get", "root\\QEVV1", "CKwo_SingleTest.ID=\"512\"",
                       "TestName"},
                      &out),
            0);
  EXPECT_EQ(out, "CpuTest\n");
}

TEST_F(WmiSession, MissingObjectsAndNamespaces_GiveWbemCodes) {
  auto s = Open();
  Object o;
  // A well-formed path to something absent gives "not found", even when the class itself is
  // missing. A property that is no key, or a key without a value, makes the path itself invalid.
  struct Case {
    const char* path;
    HRESULT expected;
  } cases[] = {
      {"CKwo_SingleTest.ID=1", WBEM_E_NOT_FOUND},
      {"NoSuchClass", WBEM_E_NOT_FOUND},
      {"NoSuchClass.ID=1", WBEM_E_NOT_FOUND},
      {"CKwo_SingleTest.Nope=1", WBEM_E_INVALID_OBJECT_PATH},
      {"CKwo_SingleTest.ID=", WBEM_E_INVALID_OBJECT_PATH},
      {"\\\\.\\root\\Nowhere:CKwo_SingleTest", WBEM_E_INVALID_NAMESPACE},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s->GetObject(c.path, 0, &o), c.expected) << c.path;
  }
  std::unique_ptr<Session> missing;
  EXPECT_EQ(Session::Open("root\\Nowhere", {}, &missing), WBEM_E_INVALID_NAMESPACE);
  // A name that is malformed because of its space gives the same code as a well-formed name that
  // does not exist.
  EXPECT_EQ(Session::Open("root\\bad name", {}, &missing), WBEM_E_INVALID_NAMESPACE);
  std::vector<Object> list;
  // Three different failures: text that does not parse, a class that is missing (here "invalid
  // class", where GetObject says "not found"), and a query language other than WQL.
  EXPECT_EQ(s->ExecQuery("WQL", "SELECT * FROM", 0, &list), WBEM_E_INVALID_QUERY);
  EXPECT_EQ(s->ExecQuery("WQL", "SELECT * FROM NoSuchClass", 0, &list), WBEM_E_INVALID_CLASS);
  EXPECT_EQ(s->ExecQuery("SQL", "SELECT * FROM CKwo_SingleTest", 0, &list),
            WBEM_E_INVALID_QUERY_TYPE);
}

// The class exists in root\QEVV1 while the session is open on root\cimv2. A bare class name is
// looked up in the session's namespace and fails; a full path overrides the session and gets as
// far as "not supported", which shows that the class was found there.
TEST_F(WmiSession, ExecMethod_CallsInTheNamespaceThePathNames) {
  ClassDef cls;
  cls.name = "CKwo_Methodical";
  MethodDef run;
  run.name = "Run";
  run.returnType = CIM_UINT32;
  cls.methods = {run};
  ASSERT_EQ(Open()->PutClass(cls, 0), WBEM_S_NO_ERROR);  // in root\QEVV1, and static
  auto other = Open("root\\cimv2");
  ASSERT_TRUE(other);
  struct Case {
    const char* path;
    HRESULT expected;
  } cases[] = {
      {"CKwo_Methodical", WBEM_E_INVALID_CLASS},
      {"\\\\.\\root\\QEVV1:CKwo_Methodical", WBEM_E_NOT_SUPPORTED},
      {"\\\\.\\root\\Nowhere:CKwo_Methodical", WBEM_E_INVALID_NAMESPACE},
  };
  for (const Case& c : cases) {
    Object out;
    EXPECT_EQ(other->ExecMethod(c.path, "Run", 0, nullptr, &out), c.expected) << c.path;
  }
}

// A machine root too deep for a socket path fails, and says why.
TEST_F(WmiSession, MachineRootTooLongForASocketPath_IsNamedAsTheCause) {
  // On Linux a socket path has 108 bytes. The directory name of 120 letters exceeds that by
  // itself, however short the temporary root is, yet stays within the 255 bytes allowed for one
  // name, so the directory can be created.
  std::filesystem::path deep = machine_root() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  ::setenv("WENDREL_MACHINE", deep.c_str(), 1);
  // The child copies the environment when it is spawned, so the variable is changed just around
  // this call and set back before the checks.
  platform::testing::ChildResult result = platform::testing::Run(
      {WENDREL_HELPER_WMI_PROBE, "get", "root\\QEVV1", "CKwo_SingleTest.ID=1", "TestName"});
  ::setenv("WENDREL_MACHINE", machine_root().c_str(), 1);
  EXPECT_NE(result.exit_code, 0);
  // The message must hold the complete path that was too long, so that a user can see which
  // setting led to it.
  EXPECT_NE(result.err.find("socket path " + (deep / "run/wmi/wmid.sock").string()),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("shorter machine root"), std::string::npos) << result.err;
}

TEST_F(WmiSession, WmidThatGivesUp_FailsItsStarterAtOnce) {
  // A machine root whose repository wmid cannot open: the wmid started for it ends at once.
  std::filesystem::path broken = machine_root() / "broken";
  // This creates repository.db as a directory, so opening it as a database file fails.
  std::filesystem::create_directories(broken / "wmi/repository.db");
  ::setenv("WENDREL_MACHINE", broken.c_str(), 1);
  // A steady clock, so that a change of the system time during the run cannot distort the measured
  // span.
  const auto start = std::chrono::steady_clock::now();
  platform::testing::ChildResult result = platform::testing::Run(
      {WENDREL_HELPER_WMI_PROBE, "get", "root\\QEVV1", "CKwo_SingleTest.ID=1", "TestName"});
  const auto took = std::chrono::steady_clock::now() - start;
  ::setenv("WENDREL_MACHINE", machine_root().c_str(), 1);
  EXPECT_NE(result.exit_code, 0);
  // Its starter hears so from it and does not wait out its bound of two minutes for a wmid to
  // serve.
  EXPECT_LT(took, std::chrono::seconds(60));
}

TEST_F(WmiSession, Query_WithNotEqualAndAnd_Over1000Instances) {
  auto s = Open();
  for (std::uint32_t id = 1; id <= 1000; ++id) {
    // Multiples of 3 are named Krellin, and even IDs have state 6. ID 4 therefore matches the
    // query below, ID 6 fails on its name and ID 5 on its state.
    ASSERT_EQ(PutSingleTest(*s, id, id % 3 == 0 ? "Krellin" : "MemTest", id % 2 ? 2 : 6),
              WBEM_S_NO_ERROR);
  }
  std::vector<Object> list;
  ASSERT_EQ(
      s->ExecQuery("WQL", "SELECT * FROM CKwo_SingleTest WHERE TestName <> 'Krellin' AND State = 6",
                   0, &list),
      WBEM_S_NO_ERROR);
  // Counts the matches with the same rule that wrote the rows: 500 even IDs less the 166 multiples
  // of 6 leave 334.
  std::size_t expected = 0;
  for (std::uint32_t id = 1; id <= 1000; ++id)
    expected += (id % 3 != 0 && id % 2 == 0);
  EXPECT_EQ(list.size(), expected);
  for (const Object& o : list) {
    EXPECT_TRUE(*o.instance->Find("State") == Value::Unsigned(6));
  }
  // The list still holds the rows of the first query; the size of 1 below also shows that a query
  // replaces the contents instead of appending.
  ASSERT_EQ(s->ExecQuery("WQL", "SELECT TestName FROM CKwo_SingleTest WHERE ID = \"7\"", 0, &list),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].instance->Find("State"), nullptr);  // not selected
  EXPECT_NE(list[0].instance->Find("ID"), nullptr);     // keys stay for the path
}

// Rows that take several frames: every row comes, once and in the order they were written,
// and the caller sees them a frame's batch at a time.
TEST_F(WmiSession, ListSpanningFrames_ComesWholeAndInOrder) {
  auto s = Open();
  const std::string name(1000, 'n');
  constexpr std::uint32_t kRows = 300;  // about ten frames
  for (std::uint32_t id = 1; id <= kRows; ++id)
    ASSERT_EQ(PutSingleTest(*s, id, name.c_str(), 2), WBEM_S_NO_ERROR);
  // Keyed by query text so that the frame sizes can be judged after the loop. The reference taken
  // into the map below stays valid, because std::map does not move its elements on insertion.
  std::map<std::string, std::vector<std::size_t>> frames;  // objects per frame
  for (const char* query : {"SELECT * FROM CKwo_SingleTest", "SELECT ID FROM CKwo_SingleTest"}) {
    std::vector<std::uint64_t> ids;
    std::vector<std::size_t>& batches = frames[query];
    ASSERT_EQ(s->ExecQuery("WQL", query, 0,
                           [&](std::vector<Object>& batch) {
                             batches.push_back(batch.size());
                             for (const Object& o : batch)
                               ids.push_back(o.instance->Find("ID")->AsUnsigned());
                             // With true returned for each batch, the list runs on to its last
                             // row.
                             return true;
                           }),
              WBEM_S_NO_ERROR)
        << query;
    // Stops the test before front() and max_element below could be applied to an empty vector.
    ASSERT_FALSE(batches.empty());
    std::vector<std::uint64_t> expected(kRows);
    // Fills 1 to 300. Comparing the whole sequence catches a lost, repeated or misplaced row in
    // one check.
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(ids, expected) << query;
  }
  // Frames are cut by size: the first ones small, so that reading starts early, then growing.
  // The cut-down rows of the second query (about 12 KiB) fit the first three (4 + 8 + 16 KiB);
  // the whole rows (about 1 KiB each) come four to the first frame, about thirty to a full one.
  EXPECT_LE(frames["SELECT ID FROM CKwo_SingleTest"].size(), 3u);
  const std::vector<std::size_t>& whole = frames["SELECT * FROM CKwo_SingleTest"];
  // 300 rows at about thirty to a full frame make ten frames or more. The two bounds after this
  // leave some room around four and thirty, so that a few bytes more or less in a row do not
  // matter.
  EXPECT_GE(whole.size(), 10u);
  EXPECT_LE(whole.front(), 5u);
  EXPECT_GE(*std::max_element(whole.begin(), whole.end()), 25u);
  std::vector<Object> list;
  // The same rows through the call that collects them into one list, which has to join the frames
  // in order: the last row is ID 300.
  ASSERT_EQ(s->EnumInstances("CKwo_SingleTest", 0, &list), WBEM_S_NO_ERROR);
  ASSERT_EQ(list.size(), kRows);
  EXPECT_EQ(list.back().instance->Find("ID")->AsUnsigned(), kRows);
  // The connection was read to its end and serves the next call.
  Object o;
  EXPECT_EQ(s->GetObject("CKwo_SingleTest.ID=7", 0, &o), WBEM_S_NO_ERROR);
}

// Stands in for wmid on the machine root's socket: answers Connect, and answers a query with one
// frame of objects, then an error frame or the end of the connection.
class ScriptedWmid {
 public:
  explicit ScriptedWmid(std::optional<HRESULT> then_error) : then_error_(then_error) {
    std::string path = protocol::SocketPath().string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    listener_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // On failure the listener is dropped, which makes valid() false, and no thread is started; the
    // destructor allows for that by asking joinable().
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 4) != 0) {
      listener_.Reset();
      return;
    }
    // Started last, because Serve reads listener_ and then_error_ from the new thread.
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedWmid() {
    if (thread_.joinable())
      thread_.join();
    ::unlink(protocol::SocketPath().c_str());
  }
  bool valid() const { return listener_.valid(); }

 private:
  // True once there is something to read or the peer has hung up. The bound of ten seconds lets
  // the thread end, and the destructor with it, when a client fails to show up.
  static bool Wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) == 1;
  }
  void Serve() {
    if (!Wait(listener_.get()))
      return;
    OwnedFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    protocol::Op op;
    std::vector<std::uint8_t> request;
    while (Wait(fd.get()) && protocol::ReceiveFrame(fd.get(), &op, &request)) {
      // Anything but a query, Connect included, is answered with a bare success code, which is
      // enough for Session::Open.
      if (op != protocol::Op::kExecQuery) {
        Writer ok;
        ok.I32(WBEM_S_NO_ERROR);
        protocol::SendFrame(fd.get(), op, ok.bytes());
        continue;
      }
      protocol::SendFrame(fd.get(), op, FirstFrame());
      // Leaving the function closes fd through its owner, so the client meets the end of the
      // stream after a frame that promised more.
      if (!then_error_)
        return;  // the connection ends mid-list
      Writer error;
      error.I32(*then_error_);
      protocol::SendFrame(fd.get(), op, error.bytes());
    }
  }
  // A frame that says more follow.
  static std::vector<std::uint8_t> FirstFrame() {
    // Built with the real ListFrameWriter, so the bytes have the form that the client expects and
    // no second encoding has to be kept in step.
    auto cls = std::make_shared<ClassDef>();
    cls->name = "CKwo_SingleTest";
    cls->properties = {Prop("ID", CIM_UINT32, true), Prop("TestName", CIM_STRING)};
    std::vector<std::uint8_t> first;
    protocol::ListFrameWriter list([&first](std::vector<std::uint8_t>& frame) {
      first = frame;
      return true;
    });
    // Adds rows until the writer hands over a frame, which it does when one is full. The list is
    // left unfinished, and that is why this frame announces more. Names of 1000 letters keep the
    // number of rows small.
    for (std::uint32_t id = 1; first.empty(); ++id) {
      auto inst = std::make_shared<Instance>();
      inst->className = cls->name;
      inst->Set("ID", Value::Unsigned(id));
      inst->Set("TestName", Value::String(std::string(1000, 't')));
      list.Add({cls, inst});
    }
    return first;
  }

  // A value is sent as an error frame after the first frame; an empty optional ends the connection
  // instead.
  std::optional<HRESULT> then_error_;
  OwnedFd listener_;
  std::thread thread_;
};

// A list that fails after its first frame, by an error frame or a connection that ends, is a
// failure for the caller, never the rows that came before it as a short success.
TEST_F(WmiTest, ListFailingAfterItsFirstFrame_IsAFailure) {
  struct Case {
    std::optional<HRESULT> then;
    HRESULT expected;
  } cases[] = {{WBEM_E_OUT_OF_MEMORY, WBEM_E_OUT_OF_MEMORY},
               {std::nullopt, WBEM_E_TRANSPORT_FAILURE}};
  for (const Case& c : cases) {
    ResetConnections();
    for (bool batched : {false, true}) {
      ScriptedWmid wmid(c.then);
      ASSERT_TRUE(wmid.valid());
      std::unique_ptr<Session> s;
      ASSERT_EQ(Session::Open("root\\QEVV1", {}, &s), WBEM_S_NO_ERROR);
      const char* query = "SELECT * FROM CKwo_SingleTest";
      if (batched) {
        std::size_t first = 0;
        EXPECT_EQ(s->ExecQuery("WQL", query, 0,
                               [&](std::vector<Object>& batch) {
                                 // Keeps the size of the first batch that is not empty; later
                                 // batches do not overwrite it.
                                 first = first ? first : batch.size();
                                 return true;
                               }),
                  c.expected);
        EXPECT_GT(first, 0u) << "the first frame's rows came before the failure";
      } else {
        // Starts with one element so that the check for an empty list proves the failed call
        // cleared it, and did not just leave it untouched.
        std::vector<Object> list(1);
        EXPECT_EQ(s->ExecQuery("WQL", query, 0, &list), c.expected);
        EXPECT_TRUE(list.empty());
      }
      ResetConnections();  // ends the stand-in's connection
    }
  }
}

// System class names begin with two underscores, which the bound filters out. '_' is 0x5F, 'C'
// 0x43 and 'c' 0x63, so a plain byte comparison would drop the CKwo classes too; the comparison
// has to ignore case.
TEST_F(WmiSession, MetaClassQuery_ListsNonSystemClasses) {
  auto s = Open();
  std::vector<Object> list;
  ASSERT_EQ(
      s->ExecQuery("WQL", "SELECT * FROM meta_class WHERE __CLASS > \"__zzzzzzzzzzz\"", 0, &list),
      WBEM_S_NO_ERROR);
  std::vector<std::string> names;
  for (const Object& o : list)
    names.push_back(o.classDef->name);
  EXPECT_EQ(names, (std::vector<std::string>{"CKWO_ManagedSingleTestResult", "CKwo_SingleTest",
                                             "CKwo_SingleTestResult"}));
}

TEST_F(WmiSession, AssociatorsOf_FollowsReferencesBothWays) {
  auto s = Open();
  ASSERT_EQ(PutSingleTest(*s, 256, "MemTest", 2), WBEM_S_NO_ERROR);
  for (int id : {0, 1}) {
    Instance r;
    r.className = "CKwo_SingleTestResult";
    r.Set("ID", Value::Signed(id));
    ASSERT_EQ(s->PutInstance(r, 0, nullptr), WBEM_S_NO_ERROR);
    Instance link;
    link.className = "CKWO_ManagedSingleTestResult";
    // One end of the link is a full path with a machine name and the other a relative path; both
    // forms have to lead to their objects.
    link.Set("Antecedent", Value::String("\\\\HOST\\root\\QEVV1:CKwo_SingleTest.ID=256"));
    link.Set("Dependent", Value::String("CKwo_SingleTestResult.ID=" + std::to_string(id)));
    ASSERT_EQ(s->PutInstance(link, 0, nullptr), WBEM_S_NO_ERROR);
  }
  std::vector<Object> list;
  // Spells the class in another case and quotes the key, unlike the stored reference, so objects
  // must be matched by identity and not by path text. The result holds the objects at the far end
  // of the links, not the links.
  ASSERT_EQ(s->ExecQuery("WQL",
                         "ASSOCIATORS OF {CKWO_SingleTest.ID=\"256\"} WHERE AssocClass = "
                         "CKWO_ManagedSingleTestResult",
                         0, &list),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].classDef->name, "CKwo_SingleTestResult");
  ASSERT_EQ(s->ExecQuery("WQL",
                         "ASSOCIATORS OF {CKwo_SingleTestResult.ID=1} WHERE ResultClass = "
                         "CKwo_SingleTest",
                         0, &list),
            WBEM_S_NO_ERROR);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(*list[0].instance->Find("ID") == Value::Unsigned(256));
  // REFERENCES OF gives the link objects themselves; result 1 appears in one of the two.
  ASSERT_EQ(s->ExecQuery("WQL", "REFERENCES OF {CKwo_SingleTestResult.ID=1}", 0, &list),
            WBEM_S_NO_ERROR);
  EXPECT_EQ(list.size(), 1u);
}

TEST_F(WmiSession, DeleteNamespace_RemovesItsChildren) {
  // A namespace is deleted as a __NAMESPACE instance of its parent, hence the second session on
  // root.
  auto root = Open("root");
  auto q = Open();
  Instance sub;
  sub.className = "__NAMESPACE";
  sub.Set("Name", Value::String("Sub"));
  ASSERT_EQ(q->PutInstance(sub, 0, nullptr), WBEM_S_NO_ERROR);
  ASSERT_EQ(PutSingleTest(*q, 1, "MemTest", 2), WBEM_S_NO_ERROR);
  std::vector<Object> children;
  ASSERT_EQ(q->EnumInstances("__NAMESPACE", 0, &children), WBEM_S_NO_ERROR);
  ASSERT_EQ(children.size(), 1u);
  EXPECT_TRUE(*children[0].instance->Find("Name") == Value::String("Sub"));

  ASSERT_EQ(root->DeleteInstance("__NAMESPACE.Name=\"qevv1\"", 0), WBEM_S_NO_ERROR);
  std::unique_ptr<Session> gone;
  EXPECT_EQ(Session::Open("root\\QEVV1", {}, &gone), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(Session::Open("root\\QEVV1\\Sub", {}, &gone), WBEM_E_INVALID_NAMESPACE);
  Object o;
  // The session opened before the deletion is still there, but its calls must report the missing
  // namespace and not serve the old row.
  EXPECT_EQ(q->GetObject("CKwo_SingleTest.ID=1", 0, &o), WBEM_E_INVALID_NAMESPACE);
  EXPECT_EQ(root->DeleteInstance("__NAMESPACE.Name=\"QEVV1\"", 0), WBEM_E_NOT_FOUND);
}

TEST_F(WmiSession, ManyClientProcesses_LoseNoWrite) {
  ASSERT_TRUE(StopWmid());  // every client starts out without a running wmid
  ResetConnections();
  // The processes get separate ID ranges, for example 600 to 799 for p = 3, so the final count of
  // 3200 falls short if a single write is lost.
  constexpr int kProcesses = 16, kWrites = 200;
  std::vector<std::thread> threads;
  std::vector<int> codes(kProcesses, -1);
  for (int p = 0; p < kProcesses; ++p) {
    // p is captured by value because the loop goes on changing it. Each thread writes its own
    // element of codes, so no lock is needed, and -1 remains if a helper's result was not stored.
    threads.emplace_back([&, p] {
      codes[p] = RunHelper({WENDREL_HELPER_WMI_PROBE, "put", "root\\QEVV1", "CKwo_SingleTest",
                            std::to_string(p * kWrites), std::to_string(kWrites)});
    });
  }
  for (auto& t : threads)
    t.join();
  for (int p = 0; p < kProcesses; ++p)
    EXPECT_EQ(codes[p], 0) << p;
  auto s = Open();
  std::vector<Object> all;
  ASSERT_EQ(s->EnumInstances("CKwo_SingleTest", 0, &all), WBEM_S_NO_ERROR);
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kProcesses * kWrites));
}

TEST_F(WmiSession, ClientKilledMidRequest_LeavesWmidServing) {
  auto s = Open();
  std::vector<char*> argv = {const_cast<char*>(WENDREL_HELPER_WMI_PROBE), const_cast<char*>("hang"),
                             nullptr};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec; the copy made as descriptor 1 is not, so the helper keeps
  // just its standard output. The parent closes its own write end so that a helper that dies early
  // shows up as end of file.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ASSERT_EQ(spawned, 0);
  // It says so once it has connected and sent half a request; then it is killed.
  std::string said;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (said.find("hanging\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    // Waits in steps of 100 ms so that the deadline is looked at even when the helper stays
    // silent. The text is gathered over several reads, since the line may arrive in pieces.
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0)
      continue;
    char buffer[64];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0)
      break;
    said.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Checked after the kill and the waitpid, so that a failure here leaves neither a running helper
  // nor a zombie.
  ASSERT_NE(said.find("hanging\n"), std::string::npos) << "it never sent its half request";
  ASSERT_EQ(PutSingleTest(*s, 5, "MemTest", 2), WBEM_S_NO_ERROR);
  Object o;
  EXPECT_EQ(s->GetObject("CKwo_SingleTest.ID=5", 0, &o), WBEM_S_NO_ERROR);
}

TEST_F(WmiSession, NonRootClient_CannotDeleteNamespace) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to drop to another user";
  // The other user must reach the socket below the test's private machine root.
  ::chmod(machine_root().c_str(), 0755);
  ::chmod((machine_root() / "run").c_str(), 0755);
  ::chmod((machine_root() / "run" / "wmi").c_str(), 0755);
  std::string out;
  // The last argument names the user to run as. The helper prints the HRESULT and still exits with
  // 0, so the refusal is read from its output.
  ASSERT_EQ(RunHelper({WENDREL_HELPER_WMI_PROBE, "deletens", "root", "QEVV1", "65534"}, &out), 0)
      << out;
  EXPECT_EQ(out, "0x80041003\n");
  std::unique_ptr<Session> still;
  EXPECT_EQ(Session::Open("root\\QEVV1", {}, &still), WBEM_S_NO_ERROR);
  // The same request without the change of user succeeds, which shows that the refusal above came
  // from the user and not from the request.
  ASSERT_EQ(RunHelper({WENDREL_HELPER_WMI_PROBE, "deletens", "root", "QEVV1"}, &out), 0);
  EXPECT_EQ(out, "0x00000000\n");
}

}  // namespace
}  // namespace platform::wmi::testing
