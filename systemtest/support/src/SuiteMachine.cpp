/*
 * Builds a complete installation below the test's machine root, registers its parts and takes it
 * down again. SetUp copies programs and configuration, shortens the tests in the copied
 * configuration, writes the registry settings and then runs the registration programs, each of
 * which must exit with 0. Tests may afterwards adapt the configuration and start or stop the
 * service. The waiting here is polling through WaitFor, both for child processes and for service
 * states.
 */
#include "systemtest/SuiteMachine.h"

#include "platform/wmi_testing.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/affinity.h"
#include "platform/registry.h"
#include "platform/scm.h"
#include "platform/wmi.h"
#include "systemtest/MemoryPass.h"

extern char** environ;

namespace systemtest {

namespace fs = std::filesystem;

namespace {

// Replaces the first occurrence and leaves later ones alone. A missing text is a fatal failure,
// but that returns from this helper and not from its caller, whose next steps still run.
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

// Polls every 50 ms and asks once more after the deadline, so a condition that came true during
// the last sleep still counts and a time of 0 makes one check. `done` is not called again once it
// has returned true, which lets it reap a child.
bool WaitFor(const std::function<bool()>& done, int milliseconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Linux cuts the name in comm to 15 characters, so a longer `name` never matches. A process that
// ends before its file is read is passed over; 0 means none was found.
pid_t ProcessNamed(const fs::path& root, const std::string& name) {
  for (pid_t pid : platform::testing::ProcessesOfMachine(root)) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name)
      return pid;
  }
  return 0;
}

// The first argument must be there and be a path, since posix_spawn does not search PATH. A
// program that cannot start, is killed by a signal or outlasts the time gives -1, which no exit
// status (0 to 255) can equal.
int RunProgram(const std::vector<std::string>& args, int milliseconds) {
  std::vector<char*> argv;
  for (const std::string& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
    return -1;
  int status = 0;
  // A successful waitpid has already reaped the child; after a time-out the kill needs a blocking
  // one, or a zombie would remain.
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, milliseconds)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

platform::testing::ChildResult RunProgramAs(const platform::testing::ScopedTestUser& user,
                                            const std::vector<std::string>& args,
                                            int milliseconds) {
  platform::testing::ChildResult result;
  int out[2];
  // Not inherited by what the program starts (wmid lives on): the reader ends with the program.
  if (::pipe2(out, O_CLOEXEC) != 0)
    return result;
  // The reader drains the pipe while the child runs, so that a talkative program never blocks.
  std::string text;
  // read returns 0 when every write end is closed. That takes the end of the child as well as the
  // close of this process's own copy before the join; without that close the join would wait for
  // ever.
  std::thread reader([&] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
  });
  result.exit_code = user.RunAs(
      [&] {
        ::close(out[0]);
        platform::testing::ChildResult run = platform::testing::Run(args);
        // Standard error follows standard output as a whole, whatever their order in time, and
        // both arrive in `out` of the result.
        const std::string all = run.out + run.err;
        if (::write(out[1], all.data(), all.size()) < 0)
          return 125;
        return run.exit_code;
      },
      milliseconds);
  ::close(out[1]);
  reader.join();
  ::close(out[0]);
  result.out = std::move(text);
  return result;
}

void SuiteMachineTest::SetUp() {
  ::setenv("WENDREL_WMID", SUITE_HELPER_WMID, 1);
  ::setenv("WENDREL_WMIPRVHOST", SUITE_HELPER_WMIPRVHOST, 1);
  ::setenv("WENDREL_WMI_PROVIDER_TIMEOUT", "60000", 1);
  // The service and the test program it starts inherit this: no display.
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  platform::wmi::ResetConnections();

  // The copies below throw when their target exists, so each test needs a machine root without an
  // earlier installation.
  install_ = machine_root() / "install";
  for (const char* folder : {"Bin", "Tests", "Logfiles"})
    fs::create_directories(install_ / folder);
  fs::copy_file(SUITE_HELPER_RUNWARDEN, install_ / "Bin" / "Runwarden");
  fs::copy_file(SUITE_HELPER_DRAVIK, install_ / "Tests" / "Dravik");
  fs::copy_file(SUITE_HELPER_NUMBREL, install_ / "Tests" / "Numbrel");
  fs::copy_file(SUITE_DRAVIK_INI, install_ / "Tests" / "Crondel.ini");
  fs::copy(SUITE_CONFIG_DIR, install_ / "Config", fs::copy_options::recursive);
  // The diagnostics program's pages, for the system tests that show it.
  fs::copy(SUITE_HTML_DIR, install_ / "HTML", fs::copy_options::recursive);
  // Edits the copy made above; the source configuration is left untouched.
  ASSERT_NO_FATAL_FAILURE(ShortenQuickLevel(install_ / "Config" / "ToolInfo.xml"));
  fs::create_directories(install_ / "Config" / "Features");
  fs::copy_file(SUITE_FEATURE_LIST, install_ / "Config" / "Features" / "QEV.WinYORB_1.00.xml");

  SetString("SOFTWARE\\Norvane\\Wendrel", "WendrelRoot", install_.string());
  SetString("SOFTWARE\\Norvane\\Common", "DependencyTables",
            (install_ / "Config" / "Features").string());
  SetString("SOFTWARE\\Norvane\\Common", "ComponentRoot", (install_ / "Components").string());
  // The suite settings register writes: a new suite cleans up the results of earlier runs.
  SetDword("SOFTWARE\\Norvane\\Wendrel\\Param", "CleanUpWMIOnNewTestsuite", 1);

  // Registration as the installation does it.
  ASSERT_EQ(RunProgram({SUITE_HELPER_WMIC, "/regserver"}), 0);
  ASSERT_EQ(RunProgram({SUITE_HELPER_MOFCOMP, SUITE_QEVV1_MOF}), 0);
  ASSERT_EQ(RunProgram({SUITE_HELPER_REGSVR, "/s", SUITE_HELPER_XMLDOM, SUITE_HELPER_KIVELL,
                        SUITE_HELPER_KIBORQ, SUITE_HELPER_KITROP, SUITE_HELPER_KIGANT,
                        SUITE_HELPER_MUVELL, SUITE_HELPER_ZOTROP, SUITE_HELPER_ZOGANT,
                        SUITE_HELPER_GLYPHOR}),
            0);
  for (const char* server :
       {SUITE_HELPER_ZOVELL, SUITE_HELPER_MUGANT, SUITE_HELPER_MUTROP, SUITE_HELPER_WEBORQ}) {
    ASSERT_EQ(RunProgram({server, "/RegServer"}), 0) << server;
  }
  // Runs the copy in Bin, after the settings and the servers are in place.
  ASSERT_EQ(RunProgram({(install_ / "Bin" / "Runwarden").string(), "/Service"}), 0);
}

void SuiteMachineTest::TearDown() {
  StopService();
  // Listed after the service had its chance to stop, so this holds what is left. All get SIGTERM
  // before the first wait and can end side by side; one that is still there after its 10 seconds
  // is killed.
  std::vector<pid_t> pids = platform::testing::ProcessesOfMachine(machine_root());
  for (pid_t pid : pids)
    ::kill(pid, SIGTERM);
  for (pid_t pid : pids) {
    if (!WaitFor([pid] { return platform::testing::ProcessGone(pid); }, 10000))
      ::kill(pid, SIGKILL);
  }
  platform::wmi::ResetConnections();
}

// The least memory, house numbers only, on one processor, without the rest after each window,
// for a few seconds (a test time of two seconds or less has no end) that leave it to test its
// buffer once, as a run must to pass (MemoryTestSeconds measures that here).
void SuiteMachineTest::ShortenQuickLevel(const fs::path& file) {
  std::string text = ReadFile(file);
  DWORD_PTR affinity = platform::ProcessAffinity();
  char lowest[16];
  // A number and its two's complement share just the lowest set bit: a mask of 0xC (processors 2
  // and 3) gives 0X00000004. The ten characters and the terminating null fit the buffer.
  std::snprintf(lowest, sizeof lowest, "0X%08X", static_cast<unsigned>(affinity & (~affinity + 1)));
  ReplaceAll(text, "-MAXMEM=100", std::string("-MAXMEM=1 -AFFINITY=") + lowest);
  // If MemoryTestSeconds gives 5, the options become \"-DURATION=5 -FULL -SUBTESTS=0X00000001\".
  // SetQuickDuration looks for this duration later, so the two must keep the same form.
  ReplaceAll(text, "-DURATION=300 -SUBTESTS=0X00000007",
             "-DURATION=" + std::to_string(MemoryTestSeconds()) + " -FULL -SUBTESTS=0X00000001");
  // The processor stress test on the same processor, for three seconds of short phases.
  ReplaceAll(text, "-ACTION=3000 -PAUSE=3000",
             std::string("-ACTION=200 -PAUSE=200 -AFFINITY=") + lowest);
  ReplaceAll(text, "CmdArgs=\"-DURATION=60\"", "CmdArgs=\"-DURATION=3\"");
  std::ofstream(file, std::ios::trunc) << text;
}

void SuiteMachineTest::SetQuickDuration(int seconds) {
  fs::path file = install_ / "Config" / "ToolInfo.xml";
  std::string text = ReadFile(file);
  // The space at the end keeps 3 from matching the start of 30, and passes over the stress test's
  // duration, which a quote follows. As the old value is the one ShortenQuickLevel wrote, a second
  // call with another duration finds nothing and fails.
  ReplaceAll(text, "-DURATION=" + std::to_string(MemoryTestSeconds()) + " ",
             "-DURATION=" + std::to_string(seconds) + " ");
  std::ofstream(file, std::ios::trunc) << text;
}

namespace {

// The value of the attribute `name` in the tag that begins at `at`; nothing when it has none.
std::optional<std::string> AttributeOf(const std::string& text, std::size_t at,
                                       const std::string& name) {
  const std::size_t end = text.find('>', at);
  const std::string tag = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  // The leading space keeps a search for Name from stopping inside TestName. The attribute must
  // therefore follow a space, not a line break, and have double quotes.
  const std::string key = " " + name + "=\"";
  const std::size_t begin = tag.find(key);
  if (begin == std::string::npos)
    return std::nullopt;
  const std::size_t value = begin + key.size();
  // In <ToolInfo Exe=\"Dravik\"> the key begins at 9 and is 6 long, so the value starts at 15; the
  // quote at 21 gives a length of 6.
  return tag.substr(value, tag.find('"', value) - value);
}

}  // namespace

// Deselects, in each suite file, the tools whose program is not in the Tests folder. It works on
// the files as they are now, so programs and tools that a test adds must be there before.
void SuiteMachineTest::SelectOnlyInstalledTools() {
  const std::string tools = ReadFile(install_ / "Config" / "ToolInfo.xml");
  // The program of each tool: its Exe, or its Toolname.
  std::map<std::string, std::string> program_of;
  // The space after the tag name passes over the enclosing <ToolInfos> element.
  for (std::size_t at = tools.find("<ToolInfo "); at != std::string::npos;
       at = tools.find("<ToolInfo ", at + 1)) {
    std::optional<std::string> name = AttributeOf(tools, at, "Toolname");
    if (name)
      program_of[*name] = AttributeOf(tools, at, "Exe").value_or(*name);
  }
  for (const fs::directory_entry& entry :
       fs::directory_iterator(install_ / "Config" / "TestSuites")) {
    std::string text = ReadFile(entry.path());
    for (std::size_t at = text.find("<Tool "); at != std::string::npos;
         at = text.find("<Tool ", at + 1)) {
      std::optional<std::string> name = AttributeOf(text, at, "Toolname");
      // A tool without a name, or with one that ToolInfo.xml does not know, ends up at end() and
      // is deselected too.
      auto program = name ? program_of.find(*name) : program_of.end();
      if (program != program_of.end() && fs::exists(install_ / "Tests" / program->second))
        continue;
      const std::size_t end = text.find('>', at);
      const std::size_t selected = text.find("Selected=\"True\"", at);
      // The search may run on into a later tag, so a hit counts when it lies before the end of
      // this one. 15 is the length of Selected=\"True\".
      if (selected != std::string::npos && selected < end)
        text.replace(selected, 15, "Selected=\"False\"");
    }
    std::ofstream(entry.path(), std::ios::trunc) << text;
  }
}

void SuiteMachineTest::SetString(const char* key, const char* name, const std::string& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  // The size includes the terminating null, as REG_SZ data should. A failure here is non-fatal, so
  // that the key is still closed.
  EXPECT_EQ(RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>(value.size() + 1)),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

void SuiteMachineTest::SetDword(const char* key, const char* name, DWORD value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &handle, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(RegSetValueExA(handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                           sizeof value),
            ERROR_SUCCESS);
  RegCloseKey(handle);
}

// Returns 0 when the manager, the service or its status cannot be reached; no real state has that
// value, SERVICE_STOPPED being 1. It must stay static, as lambdas without a capture call it.
DWORD SuiteMachineTest::ServiceState() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return 0;
  SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  bool known = service != nullptr && QueryServiceStatus(service, &status);
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return known ? status.dwCurrentState : 0;
}

bool SuiteMachineTest::StartService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return false;
  SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_START | SERVICE_QUERY_STATUS);
  // StartServiceA can return while the service is still starting, hence the wait for the running
  // state below. The error is printed before the handles are closed, since closing may change the
  // last error.
  bool started = service != nullptr && StartServiceA(service, 0, nullptr);
  // Why, for the test's output: a start that fails says nothing else.
  if (!started)
    std::fprintf(stderr, "the service's start failed: error %lu\n",
                 static_cast<unsigned long>(GetLastError()));
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(manager);
  if (!started)
    return false;
  if (WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30000))
    return true;
  std::fprintf(stderr, "the service did not reach running within 30 s: state %lu\n",
               static_cast<unsigned long>(ServiceState()));
  return false;
}

bool SuiteMachineTest::StartServiceAgain() {
  // A start can be refused because the service is already running or on its way there, so the
  // state decides. When StartService itself timed out, this adds another 30 seconds.
  return StartService() || WaitFor([] { return ServiceState() == SERVICE_RUNNING; }, 30000);
}

// Returns quietly when the service is unknown or does not take the stop, so TearDown can call it
// in any state. The outcome of the wait is not reported; a test that depends on it has to ask
// ServiceState.
void SuiteMachineTest::StopService() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (manager == nullptr)
    return;
  SC_HANDLE service = OpenServiceA(manager, kService, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (service != nullptr) {
    SERVICE_STATUS status{};
    if (ControlService(service, SERVICE_CONTROL_STOP, &status))
      WaitFor([] { return ServiceState() == SERVICE_STOPPED; }, 30000);
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
}

}  // namespace systemtest
