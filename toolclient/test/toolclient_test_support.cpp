// Fixtures of the tool client tests.
#include "toolclient_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/registry.h"
#include "toolclient/ToolProgram.h"

// POSIX leaves it to the program to declare this; StartProgram hands it to the child as its
// environment.
extern char** environ;

namespace toolclient_test {

// Reset precedes SetProgramFolder, so the folder set here is the one in force when the test body
// starts.
void ToolClientTest::SetUp() {
  toolclient::ToolProgram::Instance().Reset();
  std::filesystem::create_directories(program_folder());
  std::filesystem::create_directories(logfiles());
  toolclient::ToolProgram::Instance().SetProgramFolder(program_folder());
}

void ToolClientTest::TearDown() {
  toolclient::ToolProgram::Instance().Reset();
}

// The ASSERT ends this function but not the calling test, which goes on with the failure recorded.
void WriteFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A missing file reads as an empty string, the same as an empty one.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

platform::registry::Key ParamKey() {
  platform::registry::Key machine;
  platform::registry::Key key;
  EXPECT_EQ(platform::registry::Key::OpenRoot(platform::registry::Root::LocalMachine, machine),
            ERROR_SUCCESS);
  EXPECT_EQ(machine.Create("SOFTWARE\\Norvane\\Wendrel\\Param", KEY_ALL_ACCESS, key),
            ERROR_SUCCESS);
  return key;
}

}  // namespace

void SetParamString(const char* name, const std::string& value) {
  EXPECT_EQ(ParamKey().SetString(name, value), ERROR_SUCCESS);
}

void SetParamDword(const char* name, DWORD value) {
  EXPECT_EQ(ParamKey().SetDword(name, value), ERROR_SUCCESS);
}

// The condition is tested before the clock, so it runs at least once even with a limit of 0. After
// the deadline it is asked once more, in case it came true while this thread was not running.
bool WaitUntil(const std::function<bool()>& condition, int limit_ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    if (condition())
      return true;
    if (std::chrono::steady_clock::now() >= until)
      return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Child StartChild(const std::vector<std::string>& args, const std::filesystem::path& output) {
  return StartProgram(WENDREL_HELPER_TOOLCLIENT_TEST_CHILD, args, output);
}

// The path is used as given, without a PATH search. A failed spawn leaves pid at -1, which
// WaitChild turns into -1.
Child StartProgram(const std::string& program_path, const std::vector<std::string>& args,
                   const std::filesystem::path& output) {
  std::string program = program_path;
  std::vector<std::string> copies = args;
  // posix_spawn wants writable char pointers, so argv points into local copies; they must stay
  // unchanged until the spawn returns.
  std::vector<char*> argv{program.data()};
  for (std::string& arg : copies)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Has to follow the open above: it makes standard error a copy of descriptor 1, which by then is
  // the output file.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  Child child;
  if (posix_spawn(&child.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

// Gives the raw wait status, not the exit code: an exit with 2 arrives as 512, while 0 does mean a
// normal exit with 0.
int WaitChild(Child child, int limit_ms) {
  // Passing -1 on to waitpid would wait for any child of this process.
  if (child.pid <= 0)
    return -1;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    int status = 0;
    pid_t done = waitpid(child.pid, &status, WNOHANG);
    if (done == child.pid)
      return status;
    if (done < 0)
      return -1;
    if (std::chrono::steady_clock::now() >= until)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // SIGKILL cannot be caught, so the blocking waitpid below returns and reaps the child instead of
  // leaving a zombie.
  kill(child.pid, SIGKILL);
  int status = 0;
  waitpid(child.pid, &status, 0);
  return -1;
}

}  // namespace toolclient_test
