// The WMI test fixture.
#include "wmi_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/wmi/protocol.h"

// Backs the WMI tests with a real daemon process, which it finds through its pid file and judges
// from /proc. Each test starts and ends by resetting the client's connections; at the end the
// daemon is stopped first, and a stop that needs SIGKILL fails the test. The process helpers share
// one pattern: signal or spawn, poll against a steady-clock deadline, then give up in a defined
// way. Sessions opened here also build the test schema.
extern char** environ;

namespace platform::wmi::testing {
namespace {

// The state letter of a /proc stat file ("pid (name) S ..."), '?' when it cannot be read.
char StateOf(const std::filesystem::path& stat_file) {
  std::ifstream stat(stat_file);
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The name may itself hold parentheses, so the last one counts: in "12 (a) b) S 1" it is at
  // index 8, and the state letter is two further on, at 10.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

bool Gone(pid_t pid) {
  // Signal 0 delivers nothing; it only asks whether the pid can be signalled.
  if (::kill(pid, 0) != 0)
    return true;
  // A daemon whose parent does not reap it stays a zombie: it has ended all the same.
  return StateOf("/proc/" + std::to_string(pid) + "/stat") == 'Z';
}

}  // namespace

void WmiTest::SetUp() {
  ::setenv("WENDREL_WMID", WENDREL_HELPER_WMID, 1);
  ResetConnections();
}

void WmiTest::TearDown() {
  EXPECT_TRUE(StopWmid());
  ResetConnections();
}

long ProcStatusValue(pid_t pid, const char* key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    // The key must include its colon, as whole tokens are compared: "Threads: 3" gives 3 for
    // "Threads:". A unit such as kB is dropped.
    if (name == key && status >> value)
      return value;
  }
  return 0;
}

pid_t WmidPid() {
  std::ifstream file(protocol::PidPath());
  long pid = 0;
  if (!(file >> pid))
    return 0;
  return static_cast<pid_t>(pid);
}

pid_t WmiTest::WmidPid() const {
  // Without the qualifier the member would find itself first and recurse forever.
  return testing::WmidPid();
}

bool WmiTest::StopWmid() {
  pid_t pid = WmidPid();
  // No daemon counts as stopped, so a test that never started one passes. The check also keeps 0
  // and negative values from kill, which would signal whole process groups.
  if (pid <= 0 || Gone(pid))
    return true;
  ::kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (std::chrono::steady_clock::now() < deadline) {
    if (Gone(pid))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  // False even though SIGKILL was sent: the caller learns that SIGTERM was not enough.
  return false;
}

bool StopWhole(pid_t pid) {
  if (::kill(pid, SIGSTOP) != 0)
    return false;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec))
      all = all && StateOf(task.path() / "stat") == 'T';
    // An unreadable task directory leaves the loop without entries and all still true, so the
    // error code must be checked too. A thread that ends between listing and reading gives '?',
    // which costs another round.
    if (!ec && all)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(pid, SIGCONT);
  return false;
}

// The namespace is put through a root session before the default Open() connects to it. A failed
// ASSERT leaves only this function, not the calling test.
void WmiTest::MakeSchema() {
  auto s = Open("root");
  ASSERT_TRUE(s);
  Instance ns;
  ns.className = "__NAMESPACE";
  ns.Set("Name", Value::String("QEVV1"));
  ASSERT_EQ(s->PutInstance(ns, 0, nullptr), WBEM_S_NO_ERROR);
  auto q = Open();
  ASSERT_TRUE(q);
  ClassDef single;
  single.name = "CKwo_SingleTest";
  single.properties = {Prop("ID", CIM_UINT32, true), Prop("TestName", CIM_STRING),
                       Prop("State", CIM_UINT16), Prop("CurrentAction", CIM_STRING),
                       Prop("CurrentProgress", CIM_UINT32)};
  ASSERT_EQ(q->PutClass(single, 0), WBEM_S_NO_ERROR);
  ClassDef result;
  result.name = "CKwo_SingleTestResult";
  result.properties = {Prop("ID", CIM_UINT32, true), Prop("TestName", CIM_STRING),
                       Prop("TestResult", CIM_UINT16)};
  ASSERT_EQ(q->PutClass(result, 0), WBEM_S_NO_ERROR);
  ClassDef link;
  link.name = "CKWO_ManagedSingleTestResult";
  link.qualifiers.Set({"association", Value::Boolean(true), kDefaultFlavor});
  PropertyDef a = Prop("Antecedent", CIM_REFERENCE, true);
  a.refClass = "CKwo_SingleTest";
  PropertyDef d = Prop("Dependent", CIM_REFERENCE, true);
  d.refClass = "CKwo_SingleTestResult";
  link.properties = {a, d};
  ASSERT_EQ(q->PutClass(link, 0), WBEM_S_NO_ERROR);
}

// A failure is recorded but does not end the test, so callers must check the pointer before using
// it.
std::unique_ptr<Session> WmiTest::Open(const char* ns) {
  std::unique_ptr<Session> s;
  HRESULT hr = Session::Open(ns, {}, &s);
  EXPECT_EQ(hr, WBEM_S_NO_ERROR) << std::hex << hr;
  return s;
}

// The first argument must be present and be the program's path, as posix_spawn does not search
// PATH. Only standard output is captured.
int WmiTest::RunHelper(const std::vector<std::string>& args, std::string* out) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses close-on-exec, while the original pipe ends close in the
  // helper at exec. With the parent's write end closed as well, the read below can reach end of
  // file.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return -1;
  }
  std::string text;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    // The 100 ms limit lets the deadline be checked even when the helper prints nothing.
    pollfd p{pipe_fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
      if (n <= 0)
        break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out != nullptr)
    *out = text;
  // A helper ended by a signal, including the SIGKILL at the deadline, gives -1, the same as one
  // that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace platform::wmi::testing
