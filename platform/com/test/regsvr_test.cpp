// The regsvr program: what it loads, and its exit codes.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "platform/com/runtime.h"
#include "platform/testing.h"

namespace {

using platform::testing::ChildResult;

class RegsvrTest : public platform::testing::MachineRootTest {
 protected:
  // Takes the switches and modules only and puts the helper program's path in front, since Run
  // expects a whole command line. The vector is taken by value, so the insertion changes this copy
  // and not the caller's list.
  ChildResult Regsvr(std::vector<std::string> args) {
    args.insert(args.begin(), WENDREL_HELPER_REGSVR);
    return platform::testing::Run(args);
  }
};

TEST_F(RegsvrTest, ExitCodes_TellWhatFailed) {
  const std::string server = WENDREL_HELPER_COMTESTSERVER;
  const std::string failing = WENDREL_HELPER_REGSVRFAILINGMODULE;
  const std::string no_export = WENDREL_PLATFORM_BASE_LIBRARY;
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;  // on standard error
  };
  // An empty message means that nothing at all may be written to standard error; any other text
  // has to appear somewhere in it. The last row names a failing module before a good one and still
  // expects 5, so a later success must not hide the failure.
  const Case cases[] = {
      {{server}, 0, ""},
      {{"/u", server}, 0, ""},
      {{}, 1, "usage: regsvr"},
      {{"/x", server}, 1, "unknown switch /x"},
      {{"-n", server}, 1, "unknown switch -n"},
      {{"/nonexistent/module.so"}, 3, "cannot load"},
      {{no_export}, 4, "has no DllRegisterServer export"},
      {{"/u", failing}, 4, "has no DllUnregisterServer export"},
      {{failing}, 5, "DllRegisterServer of"},
      {{failing, server}, 5, "failed: 0x80004005"},
  };
  for (const Case& c : cases) {
    ChildResult result = Regsvr(c.args);
    // The usage row has no arguments, so reading args[0] there would run past the end of the
    // vector.
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(result.exit_code, c.code) << shown << ": " << result.err;
    if (*c.message == '\0')
      EXPECT_EQ(result.err, "") << shown;
    else
      EXPECT_NE(result.err.find(c.message), std::string::npos) << shown << ": " << result.err;
  }
}

// With /s the exit code is the only sign of failure. Joining both streams lets one comparison
// check that neither got any text.
TEST_F(RegsvrTest, SilentAndHelp) {
  ChildResult silent = Regsvr({"/s", WENDREL_HELPER_REGSVRFAILINGMODULE});
  EXPECT_EQ(silent.exit_code, 5);
  EXPECT_EQ(silent.out + silent.err, "");
  ChildResult help = Regsvr({"/?"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Exit codes:"), std::string::npos) << help.out;
}

TEST_F(RegsvrTest, BareName_IsLookedUpInTheCurrentFolderFirst) {
  std::filesystem::path folder = machine_root() / "modules";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(WENDREL_HELPER_COMTESTSERVER, folder / "Local.so");
  std::error_code ec;
  std::filesystem::path before = std::filesystem::current_path();
  // The current folder belongs to the whole test process, so it is put back before the checks,
  // whatever the child returned.
  std::filesystem::current_path(folder);
  ChildResult result = Regsvr({"Local.so"});
  std::filesystem::current_path(before, ec);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find((folder / "Local.so").string()), std::string::npos) << result.out;
}

}  // namespace
