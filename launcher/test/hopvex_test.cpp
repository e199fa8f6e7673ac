// The session launcher with a session source of the test's own: the started program runs with
// the session's display environment, the given command line and a session of its own; without
// a session or a command line nothing starts and the exit code says so.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/Hopvex.h"
#include "platform/child_process.h"
#include "platform/cmdline.h"
#include "platform/handle.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/token.h"

namespace {

class FixedSessionSource : public hopvex::SessionSource {
 public:
  explicit FixedSessionSource(std::optional<hopvex::ConsoleSession> session)
      : session_(std::move(session)) {}
  std::optional<hopvex::ConsoleSession> ActiveConsoleSession() override {
    ++asked_;
    return session_;
  }
  int asked() const { return asked_; }

 private:
  std::optional<hopvex::ConsoleSession> session_;
  int asked_ = 0;
};

class HopvexTest : public platform::testing::MachineRootTest {
 protected:
  std::wstring ChildCommandLine(const std::vector<std::string>& args) {
    std::vector<std::string> all = {WENDREL_HELPER_HOPVEX_TEST_CHILD, output_.string()};
    all.insert(all.end(), args.begin(), args.end());
    return platform::Utf8ToWide(platform::JoinCommandLine(all));
  }
  std::vector<std::string> OutputLines(const char* prefix) {
    std::ifstream in(output_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(prefix, 0) == 0)
        lines.push_back(line.substr(std::string(prefix).size()));
    return lines;
  }

  std::filesystem::path output_ = machine_root() / "child.txt";
};

TEST_F(HopvexTest, Launch_ActiveSession_ChildGetsSessionEnvironmentAndCommandLine) {
  if (!platform::HasPrivilege("SeTcbPrivilege"))
    GTEST_SKIP() << "moving a token into a session needs uid 0";
  setenv("DISPLAY", ":99", 1);
  setenv("HOPVEX_TEST_MARK", "kept", 1);
  FixedSessionSource sessions(hopvex::ConsoleSession{
      7, {"DISPLAY=:42", "XDG_RUNTIME_DIR=/run/user/4242", "XAUTHORITY=/tmp/hopvex.auth"}});
  std::vector<std::string> args = {"plain", "with blank", "quote\"inside", "back\\slash\\"};

  hopvex::LaunchResult result = hopvex::RunLauncher(ChildCommandLine(args), sessions);
  unsetenv("DISPLAY");
  unsetenv("HOPVEX_TEST_MARK");

  ASSERT_EQ(result.exit_code, hopvex::kExitStarted);
  ASSERT_TRUE(result.process);
  ASSERT_EQ(WaitForSingleObject(result.process.Get(), 20000), WAIT_OBJECT_0);
  DWORD child_exit = 99;
  ASSERT_TRUE(GetExitCodeProcess(result.process.Get(), &child_exit));
  ASSERT_EQ(child_exit, 0u);

  EXPECT_EQ(OutputLines("arg="), args);
  std::vector<std::string> env = OutputLines("env=");
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("DISPLAY=:42"));
  EXPECT_FALSE(has("DISPLAY=:99"));
  EXPECT_TRUE(has("XDG_RUNTIME_DIR=/run/user/4242"));
  EXPECT_TRUE(has("XAUTHORITY=/tmp/hopvex.auth"));
  EXPECT_TRUE(has("HOPVEX_TEST_MARK=kept"));
  EXPECT_EQ(OutputLines("sid="), std::vector<std::string>{"1"});
}

TEST_F(HopvexTest, Launch_NoSessionOrNoCommandLine_StartsNothingAndFails) {
  FixedSessionSource no_session(std::nullopt);
  hopvex::LaunchResult without_session = hopvex::RunLauncher(ChildCommandLine({}), no_session);
  EXPECT_EQ(without_session.exit_code, hopvex::kExitNoSession);
  EXPECT_FALSE(without_session.process);

  FixedSessionSource session(hopvex::ConsoleSession{3, {}});
  hopvex::LaunchResult without_command = hopvex::RunLauncher(L"", session);
  EXPECT_EQ(without_command.exit_code, hopvex::kExitNoCommandLine);
  EXPECT_FALSE(without_command.process);
  EXPECT_EQ(session.asked(), 0);
}

TEST_F(HopvexTest, Launch_MissingProgram_FailsAsNotStarted) {
  if (!platform::HasPrivilege("SeTcbPrivilege"))
    GTEST_SKIP() << "moving a token into a session needs uid 0";
  FixedSessionSource sessions(hopvex::ConsoleSession{3, {}});
  hopvex::LaunchResult result =
      hopvex::RunLauncher((machine_root() / L"no-such-program").wstring(), sessions);
  EXPECT_EQ(result.exit_code, hopvex::kExitNotStarted);
  EXPECT_FALSE(result.process);
}

TEST_F(HopvexTest, Program_WithoutArguments_ExitsWithItsCode) {
  platform::testing::ChildResult run = platform::testing::Run({WENDREL_HELPER_HOPVEX});
  EXPECT_EQ(run.exit_code, hopvex::kExitNoCommandLine);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
