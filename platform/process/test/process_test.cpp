// Starting, waiting for and ending processes through the Windows-shaped entry points and Spawn.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "child_runner.h"
#include "platform/cmdline.h"
#include "platform/testing.h"

namespace {

using process_test::ChildCommand;
using process_test::ChildPath;
using process_test::CloseProcess;
using process_test::RunChild;
using process_test::RunProcess;
using process_test::RunRequest;
using process_test::StartChild;

// Runs a small helper program, the child, and checks what the process layer reports about its
// start, its running and its end. Many tests fill a RunRequest or pass a command tail, let
// RunProcess or RunChild start the child, and compare its printed output, exit code or start
// error. Tests that need the live process take a PROCESS_INFORMATION from StartChild and hand it
// to CloseProcess when they are done with its handles. The last two tests use platform::Spawn and
// so hold a Process object instead of handles. The scoped helpers put back the current folder and
// environment variables, which the whole test process shares, so one test does not disturb the
// next.
class ProcessTest : public platform::testing::MachineRootTest {};

// Changes the current folder for one test and goes back.
class ScopedCurrentFolder {
 public:
  explicit ScopedCurrentFolder(const std::filesystem::path& folder)
      : previous_(std::filesystem::current_path()) {
    // The initializer list has already saved the old folder, so the change must stay in the body.
    // The current folder belongs to the process, not to the thread, so other threads see the
    // change too.
    std::filesystem::current_path(folder);
  }
  ~ScopedCurrentFolder() { std::filesystem::current_path(previous_); }

 private:
  std::filesystem::path previous_;
};

// Sets an environment variable for one test and puts the old value back.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    // The old value is copied into a string because the pointer from getenv may stop being valid
    // once setenv runs. A variable that was not set leaves previous_ empty.
    if (const char* old = std::getenv(name))
      previous_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    // A variable that was absent is removed again rather than set to an empty string, since a
    // child could tell the two apart.
    if (previous_) {
      setenv(name_, previous_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name has to outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::optional<std::string> previous_;
};

// Recovers the arguments the child printed, one per line in square brackets, and skips other
// lines. The brackets keep blanks and empty arguments visible: "[two words]" gives "two words" and
// "[]" gives an empty string. An argument with a line break would not survive, as neither half has
// both brackets.
std::vector<std::string> PrintedArguments(const std::string& output) {
  std::vector<std::string> args;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // The size test comes first because front and back are undefined on an empty line. It also
    // keeps size() - 2 from wrapping round.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      args.push_back(line.substr(1, line.size() - 2));
    }
  }
  return args;
}

TEST_F(ProcessTest, CommandLine_ArgumentsReachTheChildAsSplit) {
  struct Case {
    std::string tail;
    std::vector<std::string> expected;
  };
  // The strings are escaped once for C++, so the child's view needs unescaping first. In the
  // fourth case the tail holds end followed by four backslashes and a closing quote: before a
  // quote each pair becomes one, which leaves two. The two backslashes in back\\slash are not
  // followed by a quote and stay two, as do those that open the server path.
  const Case cases[] = {
      {"argv plain words", {"argv", "plain", "words"}},
      {"argv \"two words\" \"\"", {"argv", "two words", ""}},
      {"argv \"q\\\"x\" a\\\"b", {"argv", "q\"x", "a\"b"}},
      {"argv back\\\\slash \"end\\\\\\\\\"", {"argv", "back\\\\slash", "end\\\\"}},
      {"argv \\\\server\\share \"tab\there\"", {"argv", "\\\\server\\share", "tab\there"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    process_test::RunResult result = RunChild(c.tail);
    ASSERT_TRUE(result.started);
    // The child prints its own program name as well, so the path that ChildCommand puts in front
    // of the tail is expected first.
    std::vector<std::string> expected{ChildPath()};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(PrintedArguments(result.output), expected);
    // The same line is split directly too, which ties SplitCommandLine to what a started child
    // really receives.
    EXPECT_EQ(platform::SplitCommandLine(ChildCommand(c.tail)), expected);
  }
}

// With an application name given, the command line no longer chooses the program, but its first
// token still becomes argv[0]. A leading blank ends that token at once, so argv[0] is empty and
// "argv" moves to position 1, where the child looks for its command.
TEST_F(ProcessTest, CommandLine_WithApplicationName_LeadingBlankGivesEmptyProgramName) {
  RunRequest request;
  std::string child = ChildPath();
  // The request holds a bare pointer, so the string must live until RunProcess returns.
  request.application = child.c_str();
  request.command_line = " argv -id=0x0100";
  process_test::RunResult result = RunProcess(request);
  ASSERT_TRUE(result.started);
  EXPECT_EQ(PrintedArguments(result.output), (std::vector<std::string>{"", "argv", "-id=0x0100"}));
}

// Names the same child in three ways: by its real path, by a quoted first token ending in .exe,
// and by an application name ending in .exe. Exit code 7 shows that the child itself ran and read
// its arguments.
TEST_F(ProcessTest, ProgramName_ExeSuffixIsDroppedWhenTheFileLacksIt) {
  std::string with_exe = ChildPath() + ".exe";
  process_test::RunResult by_command = RunChild("exit 7");
  RunRequest request;
  request.command_line = "\"" + with_exe + "\" exit 7";
  process_test::RunResult by_token = RunProcess(request);
  RunRequest by_name_request;
  by_name_request.application = with_exe.c_str();
  // Here "x" only fills argv[0]; the program comes from the application name.
  by_name_request.command_line = "x exit 7";
  process_test::RunResult by_application = RunProcess(by_name_request);
  for (const auto& result : {by_command, by_token, by_application}) {
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 7u);
  }
}

TEST_F(ProcessTest, ProgramName_BareNameIsFoundBesideTheExecutableAndOnPathNeverInTheFolder) {
  // The test program and the child are built into the same folder.
  std::filesystem::path here = machine_root();
  std::filesystem::create_directories(here / "cwd");
  std::filesystem::create_directories(here / "bin");
  // The two links have different names, so a hit tells which folder it came from: local_child
  // exists only in the current folder, path_child only in the PATH folder.
  std::filesystem::create_symlink(ChildPath(), here / "cwd" / "local_child");
  std::filesystem::create_symlink(ChildPath(), here / "bin" / "path_child");
  ScopedCurrentFolder folder(here / "cwd");
  // Empty and relative entries would name the current folder: they are passed over.
  ScopedEnvironment path("PATH", ":.:" + (here / "bin").string());

  struct Case {
    const char* name;
    std::filesystem::path expected;
  };
  // An empty expected path means the name must not be found. Since local_child does exist in the
  // current folder, its two cases fail only if the search looks there, be it by default or through
  // the empty or "." entry of PATH.
  const Case cases[] = {
      {"process_test_child", ChildPath()},
      {"process_test_child.exe", ChildPath()},
      {"local_child", {}},
      {"local_child.exe", {}},
      {"path_child.exe", here / "bin" / "path_child"},
      {"no_such_child", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::filesystem::path> found = platform::ResolveProgram(c.name, true);
    if (c.expected.empty()) {
      EXPECT_FALSE(found);
      EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    } else {
      ASSERT_TRUE(found);
      // For path_child the expected value is the link in bin, not the file it points to, so the
      // search has to return the path as found without resolving links.
      EXPECT_EQ(*found, c.expected);
    }
  }
  // Without searching, only the current folder counts.
  EXPECT_FALSE(platform::ResolveProgram("path_child", false));
  EXPECT_TRUE(platform::ResolveProgram("local_child", false));

  RunRequest request;
  // The same bare name goes through a real start, to show that process creation uses the search
  // and not just ResolveProgram.
  request.command_line = "process_test_child exit 5";
  process_test::RunResult result = RunProcess(request);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 5u);
}

TEST_F(ProcessTest, ExitCode_ReportsHowTheChildEnded) {
  struct Case {
    const char* arguments;
    DWORD expected;
  };
  // An exit keeps only its low eight bits, so 300 is reported as 300 - 256 = 44. A death by signal
  // N is reported as 128 + N: 143 for signal 15 and 137 for signal 9.
  const Case cases[] = {
      {"exit 0", 0},        {"exit 3", 3},           {"exit 300", 300 & 0xFF},
      {"exitprocess 9", 9}, {"signal 15", 128 + 15}, {"signal 9", 128 + 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    process_test::RunResult result = RunChild(c.arguments);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, c.expected);
  }
}

// Follows one child from running to ended. The 50 ms wait must expire while the child sleeps 300
// ms, and the long wait must then return at its end, well before its own limit of 20 seconds.
TEST_F(ProcessTest, Wait_TimesOutWhileRunningAndSignalsAtTheEnd) {
  PROCESS_INFORMATION info = StartChild("sleep 300");
  ULONGLONG start = GetTickCount64();
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 50), WAIT_TIMEOUT);
  ULONGLONG waited = GetTickCount64() - start;
  // The lower bound is 5 ms under the requested 50 to allow for rounding of the tick count. The
  // wide upper bound only catches a wait that ignores its limit, so a busy machine does not fail
  // the test.
  EXPECT_GE(waited, 45u);
  EXPECT_LT(waited, 5000u);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  // The thread handle has to follow the process: a wait of 0 only polls, so it must be signaled
  // already, and it gives the same exit code.
  EXPECT_EQ(WaitForSingleObject(info.hThread, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_TRUE(GetExitCodeThread(info.hThread, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
  CloseProcess(info);
}

// The code passed to TerminateProcess must win over the one derived from the signal: 42 is
// expected here, not 128 + 9 = 137.
TEST_F(ProcessTest, Terminate_GivesTheCodeAndFailsOnceEnded) {
  PROCESS_INFORMATION info = StartChild("sleep 20000");
  EXPECT_TRUE(TerminateProcess(info.hProcess, 42));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 42u);
  // A second attempt must fail and leave the recorded end alone. The thread handle is valid but of
  // the wrong kind, which gives a different error from a process that has ended.
  EXPECT_FALSE(TerminateProcess(info.hProcess, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(TerminateProcess(info.hThread, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseProcess(info);
}

TEST_F(ProcessTest, WaitForMultiple_AnyGivesTheFirstToEndAllWaitsForBoth) {
  PROCESS_INFORMATION slow = StartChild("sleep 20000");
  PROCESS_INFORMATION fast = StartChild("sleep 100");
  // The order matters: a wait for any reports the index of the handle that ended, so fast at index
  // 1 gives WAIT_OBJECT_0 + 1.
  HANDLE both[] = {slow.hProcess, fast.hProcess};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 20000), WAIT_OBJECT_0 + 1);
  // The fast child has ended but the slow one has not, so a wait for all runs into its limit. The
  // earlier wait does not use up the ended state, or the last wait for both could not succeed.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 50), WAIT_TIMEOUT);
  EXPECT_TRUE(TerminateProcess(slow.hProcess, 1));
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 20000), WAIT_OBJECT_0);
  CloseProcess(slow);
  CloseProcess(fast);
}

TEST_F(ProcessTest, Descriptors_OnlyStandardStreamsPassUnlessInherited) {
  // A descriptor without close-on-exec: the kind that would leak into every child.
  int leaky = ::open("/dev/null", O_RDONLY);
  // If a standard stream were closed, open would return its number, and the leaked descriptor
  // could not be told from a stream the child is meant to have.
  ASSERT_GE(leaky, 3);
  for (BOOL inherit : {FALSE, TRUE}) {
    SCOPED_TRACE(inherit);
    RunRequest request;
    request.command_line = ChildCommand("fds");
    request.inherit_handles = inherit;
    process_test::RunResult result = RunProcess(request);
    ASSERT_TRUE(result.started);
    std::istringstream numbers(result.output);
    std::vector<int> fds;
    int fd = 0;
    while (numbers >> fd)
      fds.push_back(fd);
    if (inherit) {
      // With inheritance only the presence of this descriptor is checked, because the test process
      // may hold others that pass as well.
      EXPECT_NE(std::find(fds.begin(), fds.end(), leaky), fds.end()) << result.output;
    } else {
      EXPECT_EQ(fds, (std::vector<int>{0, 1, 2})) << result.output;
    }
  }
  ::close(leaky);
}

TEST_F(ProcessTest, Environment_BlockAndFolderReachTheChild) {
  // A block is a run of strings that each end in a zero, with one more zero after the last. The
  // literal writes the zero after OTHER=1 and the compiler adds the final one.
  static const char kBlock[] = "WENDREL_PROBE=from block\0OTHER=1\0";
  RunRequest request;
  request.command_line = ChildCommand("env WENDREL_PROBE");
  request.environment = kBlock;
  EXPECT_EQ(RunProcess(request).output, "from block\n");

  static const wchar_t kWideBlock[] = L"WENDREL_PROBE=wide \u00e9\0";
  request.environment = kWideBlock;
  // The flag tells that the block holds wide characters. The child prints UTF-8, so the single
  // character U+00E9 comes back as the two bytes C3 A9.
  request.flags = CREATE_UNICODE_ENVIRONMENT;
  EXPECT_EQ(RunProcess(request).output, "wide \xc3\xa9\n");

  {
    ScopedEnvironment probe("WENDREL_PROBE", "inherited");
    // A null block means that the child gets the environment of the test process. The flags are
    // cleared as well, since the request still carries the wide setting from the step before.
    request.environment = nullptr;
    request.flags = 0;
    EXPECT_EQ(RunProcess(request).output, "inherited\n");
  }

  RunRequest folder;
  folder.command_line = ChildCommand("cwd");
  // The child prints its folder with symbolic links resolved, so the root must be in that form
  // too, or a linked temporary folder would make the texts differ.
  std::string root = std::filesystem::canonical(machine_root()).string();
  folder.current_directory = root.c_str();
  EXPECT_EQ(RunProcess(folder).output, root + "\n");
}

TEST_F(ProcessTest, Create_FailsCleanly) {
  std::filesystem::path plain = machine_root() / "not_executable";
  // The temporary stream closes at the end of the statement, so the file is complete before any
  // start. It gets no execute permission, which separates "found but not allowed" from "not
  // found".
  std::ofstream(plain) << "data";
  // The cases below keep pointers into this string and the next one, so both must stay alive and
  // unchanged through the loop.
  std::string plain_text = plain.string();
  std::string missing_folder = (machine_root() / "missing").string();
  struct Case {
    const char* what;
    const char* application;
    std::string command_line;
    DWORD flags;
    const char* folder;
    DWORD expected;
  };
  // Each case breaks one thing, so the error code shows which check refused the start. The missing
  // folder and suspended cases use a valid child command, which proves that the folder or the flag
  // alone stops it. A line of blanks counts as empty.
  const Case cases[] = {
      {"unknown program", nullptr, "no_such_program_at_all arg", 0, nullptr, ERROR_FILE_NOT_FOUND},
      {"missing path", "/nonexistent/folder/prog", "prog", 0, nullptr, ERROR_FILE_NOT_FOUND},
      {"not executable", plain_text.c_str(), "x", 0, nullptr, ERROR_ACCESS_DENIED},
      {"missing folder", nullptr, ChildCommand("exit 0"), 0, missing_folder.c_str(),
       ERROR_DIRECTORY},
      {"suspended", nullptr, ChildCommand("exit 0"), CREATE_SUSPENDED, nullptr,
       ERROR_NOT_SUPPORTED},
      {"empty command line", nullptr, "   ", 0, nullptr, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunRequest request;
    request.application = c.application;
    request.command_line = c.command_line;
    request.flags = c.flags;
    request.current_directory = c.folder;
    process_test::RunResult result = RunProcess(request);
    EXPECT_FALSE(result.started);
    EXPECT_EQ(result.error, c.expected);
  }
}

TEST_F(ProcessTest, AcceptedFlags_StartTheChild) {
  // These flags must neither stop the start nor change the result; the values are combined to show
  // that they are accepted together as well.
  for (DWORD flags :
       {NORMAL_PRIORITY_CLASS, CREATE_NO_WINDOW | DETACHED_PROCESS | NORMAL_PRIORITY_CLASS,
        CREATE_NEW_CONSOLE, CREATE_NEW_PROCESS_GROUP | IDLE_PRIORITY_CLASS}) {
    SCOPED_TRACE(flags);
    RunRequest request;
    request.command_line = ChildCommand("exit 4");
    request.flags = flags;
    process_test::RunResult result = RunProcess(request);
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 4u);
  }
}

// No one waits for this child and both handles are closed, so the process layer itself has to
// collect it.
TEST_F(ProcessTest, ClosedHandles_ChildIsStillReaped) {
  PROCESS_INFORMATION info = StartChild("exit 0");
  DWORD pid = info.dwProcessId;
  CloseProcess(info);
  bool gone = false;
  // A zombie still has its /proc entry, so the stat file disappears only after the child is
  // reaped. The loop polls up to 2000 times with 5 ms pauses, about 10 seconds, and stops as soon
  // as the file is gone.
  for (int i = 0; i < 2000 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    gone = !stat.is_open();
    if (!gone)
      Sleep(5);
  }
  EXPECT_TRUE(gone) << "child " << pid << " was left a zombie";
}

// The id of a grandchild started by the child, which then ends: a process that is not ours.
DWORD StartNonChild(int sleep_ms) {
  // The child prints the id of the process it leaves behind. Output without a number makes strtoul
  // return 0, which is never a valid id here.
  process_test::RunResult result = RunChild("orphan " + std::to_string(sleep_ms));
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u);
  return static_cast<DWORD>(std::strtoul(result.output.c_str(), nullptr, 10));
}

TEST_F(ProcessTest, OpenProcess_NonChildCanBeWaitedForAndTerminated) {
  DWORD short_lived = StartNonChild(300);
  ASSERT_NE(short_lived, 0u);
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, short_lived);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  // Only a parent can collect an exit status on Linux, so the end of a foreign process can be seen
  // but its code cannot.
  EXPECT_FALSE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
  CloseHandle(h);

  DWORD long_lived = StartNonChild(20000);
  h = OpenProcess(PROCESS_TERMINATE, FALSE, long_lived);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(TerminateProcess(h, 5));
  EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
  // This time the code is known even for a foreign process, because it was given to
  // TerminateProcess through this same handle.
  EXPECT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 5u);
  CloseHandle(h);

  // Without PROCESS_TERMINATE the handle cannot end the process.
  DWORD other = StartNonChild(20000);
  h = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, other);
  ASSERT_NE(h, nullptr);
  EXPECT_FALSE(TerminateProcess(h, 1));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(h);
  ::kill(static_cast<pid_t>(other), SIGKILL);
}

TEST_F(ProcessTest, OpenProcess_OwnChildKeepsItsExitCode) {
  PROCESS_INFORMATION info = StartChild("sleep 200");
  // Opened while the child still runs. After the first handles are closed, this one alone must
  // keep the exit status available, although someone else in the process layer may do the reaping.
  HANDLE second = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, info.dwProcessId);
  ASSERT_NE(second, nullptr);
  CloseProcess(info);
  EXPECT_EQ(WaitForSingleObject(second, 20000), WAIT_OBJECT_0);
  // Starts at 1 so that the expected 0 can only come from the call.
  DWORD code = 1;
  EXPECT_TRUE(GetExitCodeProcess(second, &code));
  EXPECT_EQ(code, 0u);
  CloseHandle(second);
}

TEST_F(ProcessTest, OpenProcess_RefusesIdsWithoutAProcess) {
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // The id 0x7FFFFFF0 is far above the largest id Linux gives out, yet still positive as a signed
  // pid, so it names no process and no process group.
  EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, 0x7FFFFFF0u), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(GetProcessId(GetCurrentProcess()), static_cast<DWORD>(::getpid()));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(GetCurrentProcess(), &code));
  EXPECT_EQ(code, STILL_ACTIVE);
}

TEST_F(ProcessTest, Spawn_CapturesOutputWithEnvironmentAndFolder) {
  platform::PipeEnds pipe = platform::MakePipe();
  ASSERT_TRUE(pipe.read.valid());
  platform::SpawnOptions options;
  options.program = ChildPath();
  options.argv = {"child", "env", "ONLY_VAR"};
  // The list is the environment the child sees, and the child prints the value of ONLY_VAR from
  // it.
  options.environment = std::vector<std::string>{"ONLY_VAR=spawned"};
  options.working_directory = machine_root();
  options.std_output = platform::ChildStream::Fd(pipe.write.get());
  std::optional<platform::Process> process = platform::Spawn(options);
  ASSERT_TRUE(process);
  // The parent must close its own write end before reading. While any writer is open the pipe has
  // no end, and ReadUntilEnd would wait forever.
  pipe.write.Reset();
  EXPECT_EQ(process_test::ReadUntilEnd(pipe.read.get()), "spawned\n");
  EXPECT_TRUE(process->Wait(20000));
  EXPECT_EQ(process->ExitCode(), std::optional<DWORD>(0));
  EXPECT_TRUE(process->is_child());
}

// The signal that ended a child, which tells a crash from an exit with the same code: none for
// an exit (also one with code 128 + N), the signal for a death by it, SIGKILL for our Terminate.
TEST_F(ProcessTest, EndSignal_TellsADeathBySignalFromAnExit) {
  struct Case {
    std::vector<std::string> arguments;
    bool terminate;
    std::optional<int> expected;
  };
  // Exit code 135 equals 128 + 7, so by the code alone it would look like a death by signal 7; the
  // empty result tells them apart. The sleeping child is ended by Terminate(1) and must report
  // signal 9, whatever code was passed.
  const Case cases[] = {
      {{"exit", "0"}, false, std::nullopt},
      {{"exit", "135"}, false, std::nullopt},
      {{"signal", "6"}, false, 6},
      {{"signal", "15"}, false, 15},
      {{"sleep", "30000"}, true, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1]);
    platform::SpawnOptions options;
    options.program = ChildPath();
    options.argv = {"child"};
    options.argv.insert(options.argv.end(), c.arguments.begin(), c.arguments.end());
    std::optional<platform::Process> process = platform::Spawn(options);
    ASSERT_TRUE(process);
    EXPECT_EQ(process->EndSignal(), std::nullopt) << "before its end";
    if (c.terminate) {
      EXPECT_TRUE(process->Terminate(1));
    }
    ASSERT_TRUE(process->Wait(20000));
    EXPECT_EQ(process->EndSignal(), c.expected);
  }
}

}  // namespace
