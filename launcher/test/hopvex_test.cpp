// The session launcher with a session source of the test's own: the started program runs with
// the session's display environment, the given command line and a session of its own; without
// a session or a command line nothing starts and the exit code says so.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>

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

// Without root the session change is refused: nothing starts, and the exit code says so. The
// helper gives up root when it has it, so this runs (and is asserted) under every account.
TEST_F(HopvexTest, Launch_WithoutRoot_IsRefused) {
  const std::filesystem::path open_folder = machine_root() / "open";
  std::filesystem::create_directories(open_folder);
  std::filesystem::permissions(
      machine_root(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  std::filesystem::permissions(open_folder, std::filesystem::perms::all);
  const std::filesystem::path started = open_folder / "child.txt";
  platform::testing::ChildResult run =
      platform::testing::Run({WENDREL_HELPER_HOPVEX_UNPRIVILEGED_LAUNCHER,
                              WENDREL_HELPER_HOPVEX_TEST_CHILD, started.string()});
  EXPECT_EQ(run.exit_code, hopvex::kExitNotStarted) << run.err;
  EXPECT_FALSE(std::filesystem::exists(started));
}

// logind's state files of the test's own, below a run folder of its own.
class LogindSessionTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override {
    run_ = machine_root() / "run";
    home_ = machine_root() / "home";
    runtime_ = run_ / "user" / std::to_string(uid_);
    for (const auto& folder : {run_ / "systemd/seats", run_ / "systemd/sessions", runtime_, home_})
      std::filesystem::create_directories(folder);
  }
  void Write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void Seat(const std::string& active, const std::string& type, const std::string& display) {
    Write(run_ / "systemd/seats/seat0",
          "IS_SEAT0=1\nACTIVE=" + active + "\nACTIVE_UID=" + std::to_string(uid_) + "\n");
    Write(run_ / "systemd/sessions" / active,
          "UID=" + std::to_string(uid_) + "\nTYPE=" + type + "\nDISPLAY=" + display + "\n");
  }
  std::optional<hopvex::ConsoleSession> Ask() {
    hopvex::LogindSessionSource source(run_, [this](uid_t) { return home_; });
    return source.ActiveConsoleSession();
  }
  std::vector<std::string> Environment() {
    std::optional<hopvex::ConsoleSession> session = Ask();
    return session ? session->environment : std::vector<std::string>{"no session"};
  }
  // A listening socket at `path`, as a compositor leaves it.
  bool MakeSocket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    bool made = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
      ::close(fd);
    return made;
  }

  const uid_t uid_ = ::getuid();
  std::filesystem::path run_, home_, runtime_;
};

TEST_F(LogindSessionTest, Seat0_X11AndWayland_TheirDisplays) {
  EXPECT_FALSE(Ask()) << "no seat file";
  Seat("c1", "x11", ":0");
  EXPECT_FALSE(Ask()) << "a session name that is no number";

  Seat("7", "x11", ":1");
  std::optional<hopvex::ConsoleSession> x11 = Ask();
  ASSERT_TRUE(x11);
  EXPECT_EQ(x11->id, 7u);
  EXPECT_EQ(x11->environment,
            (std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_.string(), "DISPLAY=:1"}));

  ASSERT_TRUE(MakeSocket(runtime_ / "wayland-2"));
  ASSERT_TRUE(MakeSocket(runtime_ / "wayland-1"));
  Write(runtime_ / "wayland-1.lock", "");
  // A link named like a socket is no socket of the session's.
  std::filesystem::create_symlink(runtime_ / "wayland-2", runtime_ / "wayland-0");
  Seat("8", "wayland", "");
  EXPECT_EQ(Environment(), (std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_.string(),
                                                     "WAYLAND_DISPLAY=wayland-1"}));
}

// The Xauthority file a root program is pointed at: only a regular file of the session's user,
// never a link the user planted (to a file of root's, or anywhere else).
TEST_F(LogindSessionTest, Xauthority_OnlyTheUsersOwnRegularFile) {
  Seat("5", "x11", ":0");
  const std::filesystem::path gdm = runtime_ / "gdm" / "Xauthority";
  const std::filesystem::path home = home_ / ".Xauthority";
  const std::string runtime_entry = "XDG_RUNTIME_DIR=" + runtime_.string();
  auto with = [&](const std::filesystem::path& file) {
    return std::vector<std::string>{runtime_entry, "DISPLAY=:0", "XAUTHORITY=" + file.string()};
  };
  const std::vector<std::string> without{runtime_entry, "DISPLAY=:0"};

  EXPECT_EQ(Environment(), without);
  Write(home, "cookie");
  EXPECT_EQ(Environment(), with(home));
  Write(gdm, "cookie");
  EXPECT_EQ(Environment(), with(gdm)) << "the display manager's file first";

  std::filesystem::remove(gdm);
  std::filesystem::create_symlink(home, gdm);
  EXPECT_EQ(Environment(), with(home)) << "a link to the user's own file";
  std::filesystem::remove(home);
  std::filesystem::create_symlink("/etc/shadow", home);
  EXPECT_EQ(Environment(), without) << "links to files of others";
  std::filesystem::remove(home);
  std::filesystem::create_directories(home);
  EXPECT_EQ(Environment(), without) << "a folder";
  std::filesystem::remove(home);
  Write(home, "cookie");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(home.c_str(), uid_ + 4242, static_cast<gid_t>(-1)), 0);
    EXPECT_EQ(Environment(), without) << "another user's file";
  }
}

TEST_F(HopvexTest, Program_WithoutArguments_ExitsWithItsCode) {
  platform::testing::ChildResult run = platform::testing::Run({WENDREL_HELPER_HOPVEX});
  EXPECT_EQ(run.exit_code, hopvex::kExitNoCommandLine);
  EXPECT_TRUE(run.out.empty());
}

}  // namespace
