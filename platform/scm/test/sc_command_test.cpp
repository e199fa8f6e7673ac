// The `sc` command: in this process for its outputs and results, and as the real program for
// its exit status.
#include <unistd.h>

#include <sstream>
#include <utility>

#include "platform/machine.h"
#include "platform/process.h"
#include "sc_command.h"
#include "scm_fixture.h"

namespace scm_test {
namespace {

// A code of -1 means that no result came: the program did not spawn or did not end in time.
// Program puts both output streams in `out` and leaves `err` empty.
struct ScResult {
  int code = -1;
  std::string out;
  std::string err;
};

class ScmCommandTest : public ScmTest {
 protected:
  // The code is RunScCommand's own result, such as 1060, not the exit status that the program
  // makes of it.
  ScResult Sc(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    ScResult result;
    result.code = platform::scm::RunScCommand(args, out, err);
    result.out = out.str();
    result.err = err.str();
    return result;
  }

  // Runs a command that must succeed, and gives its output.
  std::string Ok(const std::vector<std::string>& args) {
    ScResult result = Sc(args);
    EXPECT_EQ(result.code, 0) << args[0] << ": " << result.err;
    EXPECT_EQ(result.err, "");
    return result.out;
  }

  // Runs a command that must fail with `code` and one "sc: " line.
  void Fails(const std::vector<std::string>& args, int code) {
    // The error must be exactly one line: it starts with "sc: " and holds a single newline.
    ScResult result = Sc(args);
    EXPECT_EQ(result.code, code) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_EQ(result.err.rfind("sc: ", 0), 0u) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }

  // The real program, with its output.
  ScResult Program(const std::vector<std::string>& args) {
    // One pipe takes both streams, so messages and errors arrive in the order written.
    platform::PipeEnds out = platform::MakePipe();
    platform::SpawnOptions options;
    options.program = WENDREL_HELPER_SC;
    options.argv = {options.program.string()};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.std_output = platform::ChildStream::Fd(out.write.get());
    options.std_error = platform::ChildStream::Fd(out.write.get());
    std::optional<platform::Process> child = platform::Spawn(options);
    ScResult result;
    if (!child)
      return result;
    // While this process holds a write end, the read loop below would never see the end of the
    // output.
    out.write.Reset();
    char chunk[512];
    // Drain the pipe before waiting: a child blocked on a full pipe could not exit.
    for (ssize_t n; (n = ::read(out.read.get(), chunk, sizeof chunk)) > 0;)
      result.out.append(chunk, static_cast<std::size_t>(n));
    if (child->Wait(kWaitMs))
      result.code = static_cast<int>(child->ExitCode().value_or(255));
    return result;
  }
};

// The newline pins the end of the line, so "DEPENDENCIES : " matches only an empty list. The start
// is not pinned.
bool Has(const std::string& text, const std::string& line) {
  return text.find(line + "\n") != std::string::npos;
}

TEST_F(ScmCommandTest, CreateConfigQueryDelete) {
  std::string path = ImagePath("Svc");
  EXPECT_EQ(Ok({"create", "Svc", "binPath=", path, "start=", "auto", "depend=", "RpcSs/Other",
                "DisplayName=", "My Service"}),
            "CreateService SUCCESS\n");
  Ok({"description", "Svc", "Does things."});
  // Asks in lower case: the lookup ignores case, and the output must show the name as it was
  // created.
  std::string config = Ok({"qc", "svc"});
  EXPECT_TRUE(Has(config, "SERVICE_NAME: Svc")) << config;
  EXPECT_TRUE(Has(config, "START_TYPE : 2 auto")) << config;
  EXPECT_TRUE(Has(config, "BINARY_PATH_NAME : " + path)) << config;
  EXPECT_TRUE(Has(config, "DISPLAY_NAME : My Service")) << config;
  EXPECT_TRUE(Has(config, "DESCRIPTION : Does things.")) << config;
  EXPECT_TRUE(Has(config, "DEPENDENCIES : RpcSs/Other")) << config;

  // A lone "/" as the dependency list clears it.
  Ok({"config", "Svc", "start=", "disabled", "depend=", "/"});
  config = Ok({"qc", "Svc"});
  EXPECT_TRUE(Has(config, "START_TYPE : 4 disabled")) << config;
  EXPECT_TRUE(Has(config, "DEPENDENCIES : ")) << config;

  std::string query = Ok({"query", "Svc"});
  EXPECT_TRUE(Has(query, "STATE : 1 STOPPED")) << query;
  // 1077 is ERROR_SERVICE_NEVER_STARTED, the exit code of a service that has not yet run.
  EXPECT_TRUE(Has(query, "WIN32_EXIT_CODE : 1077 (0x435)")) << query;
  Fails({"start", "Svc"}, ERROR_SERVICE_DISABLED);

  EXPECT_EQ(Ok({"delete", "Svc"}), "DeleteService SUCCESS\n");
  Fails({"query", "Svc"}, ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ScmCommandTest, RefusesBadCommandsWithOneLine) {
  // Here the value is joined to its option in one argument; elsewhere it follows as a separate
  // one. Both forms must work.
  Ok({"create", "Svc", "binPath=" + ImagePath("Svc")});
  struct Case {
    std::vector<std::string> args;
    int code;
  };
  // The Svc created above is never started, which gives the duplicate name and the inactive stop
  // their errors. The Other cases must fail on their options, before a service is created.
  const Case cases[] = {
      {{}, ERROR_INVALID_PARAMETER},
      {{"frobnicate"}, ERROR_INVALID_PARAMETER},
      {{"create", "Other"}, ERROR_INVALID_PARAMETER},
      {{"create", "Other", "binPath="}, ERROR_INVALID_PARAMETER},
      {{"create", "Other", "binPath=", "/bin/true", "colour=", "red"}, ERROR_INVALID_PARAMETER},
      {{"create", "Other", "binPath=", "/bin/true", "start=", "sometimes"},
       ERROR_INVALID_PARAMETER},
      {{"create", "Svc", "binPath=", "/bin/true"}, ERROR_SERVICE_EXISTS},
      {{"create", "a\\b", "binPath=", "/bin/true"}, ERROR_INVALID_NAME},
      {{"config", "Svc"}, ERROR_INVALID_PARAMETER},
      {{"stop", "Svc"}, ERROR_SERVICE_NOT_ACTIVE},
      {{"control", "Svc", "loud"}, ERROR_INVALID_PARAMETER},
      {{"start", "Nobody"}, ERROR_SERVICE_DOES_NOT_EXIST},
      {{"delete", "Nobody"}, ERROR_SERVICE_DOES_NOT_EXIST},
  };
  for (const Case& c : cases)
    Fails(c.args, c.code);
  // Pins the full wording once; Fails checks just the prefix and the line count.
  ScResult missing = Sc({"query", "Nobody"});
  EXPECT_EQ(missing.err,
            "sc: OpenService failed (1060): The specified service does not exist as an "
            "installed service.\n");
}

TEST_F(ScmCommandTest, StartControlStop) {
  Ok({"create", "Svc", "binPath=", ImagePath("Svc")});
  std::string started = Ok({"start", "Svc", "one", "two"});
  EXPECT_TRUE(Has(started, "SERVICE_NAME: Svc")) << started;
  WaitFor("Svc", SERVICE_RUNNING);
  Fails({"start", "Svc"}, ERROR_SERVICE_ALREADY_RUNNING);
  std::string queried = Ok({"queryex", "Svc"});
  EXPECT_TRUE(Has(queried, "STATE : 4 RUNNING")) << queried;
  EXPECT_TRUE(Has(queried, "CONTROLS : STOPPABLE, PAUSABLE")) << queried;
  // A running service must show a real process id.
  EXPECT_EQ(queried.find("PID : 0\n"), std::string::npos) << queried;
  EXPECT_TRUE(Has(Ok({"pause", "Svc"}), "STATE : 7 PAUSED"));
  EXPECT_TRUE(Has(Ok({"continue", "Svc"}), "STATE : 4 RUNNING"));
  Ok({"control", "Svc", "200"});
  // The test service handles its own control 200 but not 201, and the handler's refusal must come
  // back as sc's result.
  Fails({"control", "Svc", "201"}, ERROR_CALL_NOT_IMPLEMENTED);
  Ok({"interrogate", "Svc"});
  // The service's thread may have reported stopped by the time its handler returned.
  std::string stopping = Ok({"stop", "Svc"});
  EXPECT_TRUE(Has(stopping, "STATE : 3 STOP_PENDING") || Has(stopping, "STATE : 1 STOPPED"))
      << stopping;
  // Wait for the end before reading the events and the final state, since stop may return while
  // the service is still stopping.
  WaitEnded("Svc");
  std::vector<std::string> events = Events("Svc");
  // Must be an ASSERT: the range below would run past the end of a shorter list.
  ASSERT_GE(events.size(), 4u);
  // The service's main gets its own name as the first argument, so "one" and "two" make a count of
  // 3.
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
            (std::vector<std::string>{"main 3", "arg Svc", "arg one", "arg two"}));
  EXPECT_TRUE(Has(Ok({"query", "Svc"}), "STATE : 1 STOPPED"));
}

TEST_F(ScmCommandTest, Program_ExitsWithTheErrorAndBoots) {
  ScResult created = Program({"create", "Auto", "binPath=", ImagePath("Auto"), "start=", "auto"});
  EXPECT_EQ(created.code, 0) << created.out;
  ScResult missing = Program({"query", "Nobody"});
  // An exit status has one byte, so 1060 cannot pass as it is; it is shown as 1060 - 900 = 160.
  EXPECT_EQ(missing.code, 160);
  EXPECT_NE(missing.out.find("(1060)"), std::string::npos) << missing.out;

  ScResult boot = Program({"boot"});
  EXPECT_EQ(boot.code, 0) << boot.out;
  // The whole output is compared: Auto is the one service here and starts at boot.
  EXPECT_EQ(boot.out, "Auto: started\n");
  WaitFor("Auto", SERVICE_RUNNING);
  ScResult query = Program({"query", "Auto"});
  EXPECT_EQ(query.code, 0);
  EXPECT_TRUE(Has(query.out, "STATE : 4 RUNNING")) << query.out;
  EXPECT_EQ(Program({"stop", "Auto"}).code, 0);
  WaitEnded("Auto");

  ScResult unit = Program({"unit", "Auto", "/opt/wendrel"});
  EXPECT_EQ(unit.code, 0);
  // The unit's name is folded to lower case, while ExecStart keeps the name as created.
  EXPECT_TRUE(Has(unit.out, "# wendrel-auto.service")) << unit.out;
  EXPECT_TRUE(Has(unit.out, "ExecStart=\"/opt/wendrel/platform/wsvc\" --foreground \"Auto\""))
      << unit.out;
}

// A folder that the service state lives in (run/ or run/scm; Windows/ too for a start) handed to
// another user while the service runs: root's sc says the refusal once and fails (exit 5); it
// shows no state, since what such a folder gives is the other user's to make up.
TEST_F(ScmCommandTest, Program_AFolderOfAnotherUser_IsAnErrorNeverAState) {
  constexpr uid_t kStranger = 54321;
  Ok({"create", "Svc", "binPath=", ImagePath("Svc")});
  Ok({"start", "Svc"});
  WaitFor("Svc", SERVICE_RUNNING);
  const std::filesystem::path root = platform::MachineRoot();
  // The start case changes this folder's owner, so it has to exist first.
  std::filesystem::create_directories(root / "Windows");
  const struct {
    const char* folder;
    std::vector<std::string> args;
  } cases[] = {
      {"run", {"query", "Svc"}},           {"run/scm", {"query", "Svc"}},
      {"run/scm", {"queryex", "Svc"}},     {"run/scm", {"query"}},
      {"run/scm", {"interrogate", "Svc"}}, {"Windows", {"start", "Svc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + ": " + c.args[0]);
    const std::filesystem::path folder = root / c.folder;
    // Giving a folder to another user takes root; without it the test stops here.
    ASSERT_EQ(::chown(folder.c_str(), kStranger, kStranger), 0);
    ScResult result = Program(c.args);
    // Give the folder back before the checks, so that a failed one cannot leave it with the
    // stranger for the next case.
    ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0);
    EXPECT_EQ(result.code, 5) << result.out;
    EXPECT_EQ(result.out.find("STATE"), std::string::npos) << result.out;
    const std::string refusal =
        "wendrel: refused: " + folder.string() + " belongs to uid " + std::to_string(kStranger);
    const std::size_t said = result.out.find(refusal);
    EXPECT_NE(said, std::string::npos) << result.out;
    // Searches on from just after the first refusal, to prove that it is said once.
    EXPECT_EQ(result.out.find(refusal, said + 1), std::string::npos) << result.out;
  }
  // With the owners restored the service still answers as running, so the refusals did it no harm.
  EXPECT_TRUE(Has(Program({"query", "Svc"}).out, "STATE : 4 RUNNING"));
}

// Results up to 99 stay as they are, 1051 to 1099 lose 900, and the others here become 255. The
// cases 256, 1024 and 1280 matter because their low byte is 0: passed on raw, they would read as
// success.
TEST(ScExitStatus, EveryFailureIsNonZeroAndTheServiceErrorsStayApart) {
  const std::pair<int, int> cases[] = {
      {0, 0},      {5, 5},      {87, 87},    {99, 99},    {1051, 151}, {1056, 156},
      {1060, 160}, {1062, 162}, {1073, 173}, {1099, 199}, {100, 255},  {256, 255},
      {1024, 255}, {1050, 255}, {1100, 255}, {1280, 255}, {-1, 255},
  };
  for (const auto& [result, status] : cases)
    EXPECT_EQ(platform::scm::ScExitStatus(result), status) << result;
}

TEST_F(ScmCommandTest, Help_ForTheToolAndEachCommand_ExitsZero) {
  ScResult tool = Program({"/?"});
  EXPECT_EQ(tool.code, 0);
  EXPECT_NE(tool.out.find("sc create NAME binPath= PATH"), std::string::npos) << tool.out;
  EXPECT_NE(tool.out.find("160: the service does not exist"), std::string::npos) << tool.out;
  for (const char* command : {"query", "qc", "start", "stop", "create", "config", "unit"}) {
    std::string help = Ok({command, "/?"});
    EXPECT_EQ(help.rfind(std::string("sc ") + command, 0), 0u) << help;
  }
  // A help switch after a complete command gives the same text as help alone, and the command is
  // not run.
  EXPECT_EQ(Ok({"create", "Svc", "binPath=", "/bin/true", "-?"}), Ok({"create", "/?"}));
  Fails({"query", "Svc"}, ERROR_SERVICE_DOES_NOT_EXIST);  // help created nothing
  // Asking for help does not excuse an unknown command.
  Fails({"frobnicate", "/?"}, ERROR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace scm_test
