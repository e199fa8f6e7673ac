// Start-up: the settings file's switch, the lock-pages privilege and its message box, the
// display platform, and the program itself in a process of its own without a display.
#include <gtest/gtest.h>

#include <cstdlib>

#include "program_test_support.h"
#include "toolclient/ToolProgram.h"

namespace {

using namespace dravik::program;
using dravik::program::testing::DravikTest;

using dravik::program::testing::kEventStart;

// The message box text is compared whole. Adjacent literals join without a separator, so the blank
// at the end of each piece belongs to the text.
constexpr const char* kPrivilegeText =
    "This application must have the <Lock Pages in Memory privilege> to run. To obtain this "
    "privilege, an administrator must add <Lock Pages in Memory> to the user's User Rights "
    "Assignments. For more information on how to do this, see \"User Rights\" in the operating "
    "system help";

class DravikStartUp : public DravikTest {};

TEST_F(DravikStartUp, MemTestOff_NoWindowNoLogButTheStartEvent) {
  // The cast gives both list elements the type const char*; with a bare nullptr the element type
  // of the list could not be deduced.
  for (const char* ini : {"[MemTest]\nMemTest=0\n", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(ini != nullptr ? ini : "(no file)");
    std::filesystem::remove(program_folder() / "Crondel.ini");
    if (ini != nullptr)
      WriteIni(ini);
    app = std::make_unique<CViewApp>(Environment(Args({"-id=0x0100"})));
    EXPECT_FALSE(app->StartUp());
    // ShutDown is also called after a StartUp that returned false, since the handler's end wait is
    // expected from runs that never had a dialog.
    app->ShutDown();
    app.reset();
  }
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "MemTest.log"));
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "DravikOk.log"));
  // Two runs leave two start events and neither a stop nor an end event, because no test was
  // begun.
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart, kEventStart}));
  EXPECT_EQ(handler.started_id.load(), 0x100u);
  EXPECT_EQ(handler.starts.load(), 2);
  // The service is told that the program has ended.
  EXPECT_EQ(handler.end_waits.load(), 2);
}

// A null code marks a case in which StartUp succeeds and neither a record nor a message box
// appears.
struct PrivilegeCase {
  const char* name;
  int failing;  // 0 open, 1 lookup, 2 adjust, 3 not assigned, 4 not assigned but allowance
  const char* code;
  const char* message;
};
// Test listings show the case's name, not its bytes.
void PrintTo(const PrivilegeCase& c, std::ostream* os) {
  *os << c.name;
}

class DravikPrivilege : public DravikTest, public ::testing::WithParamInterface<PrivilegeCase> {
 protected:
  PrivilegeCalls Calls(int failing) {
    PrivilegeCalls calls;
    // The token stays null even on success, so no real token is opened or changed by the test.
    calls.open_process_token = [failing](HANDLE, DWORD, PHANDLE token) -> BOOL {
      *token = nullptr;
      if (failing == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      return TRUE;
    };
    calls.lookup_privilege_value = [failing](LPCSTR, LPCSTR name, PLUID luid) -> BOOL {
      EXPECT_STREQ(name, "SeLockMemoryPrivilege");
      *luid = LUID{4, 0};
      if (failing == 1) {
        SetLastError(ERROR_NO_SUCH_PRIVILEGE);
        return FALSE;
      }
      return TRUE;
    };
    calls.adjust_token_privileges = [failing](HANDLE, BOOL disable_all, PTOKEN_PRIVILEGES state,
                                              DWORD, PTOKEN_PRIVILEGES, PDWORD) -> BOOL {
      EXPECT_FALSE(disable_all);
      EXPECT_EQ(state->PrivilegeCount, 1u);
      EXPECT_EQ(state->Privileges[0].Attributes, SE_PRIVILEGE_ENABLED);
      if (failing == 2) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
      }
      // As on Windows, the adjust call returns TRUE even when the privilege was not granted, and
      // only the last error tells. Cases 3 and 4 both take this path.
      SetLastError(failing >= 3 ? ERROR_NOT_ALL_ASSIGNED : ERROR_SUCCESS);
      return TRUE;
    };
    // Only case 4 has a lock allowance that makes up for the missing privilege, which is why the
    // same adjust result fails in case 3 and passes here.
    calls.lock_allowance_suffices = [failing] { return failing == 4; };
    return calls;
  }
};

TEST_P(DravikPrivilege, FailureRecord_AndTheMessageBoxOnlyWhenStartedByHand) {
  const PrivilegeCase& c = GetParam();
  WriteIdleIni();
  for (bool by_handler : {false, true}) {
    SCOPED_TRACE(by_handler ? "started by the handler" : "started by hand");
    // The ToolProgram instance is shared by the whole process, so the second pass would otherwise
    // start with the state of the first. Reset comes before the folder is set again.
    toolclient::ToolProgram::Instance().Reset();
    toolclient::ToolProgram::Instance().SetProgramFolder(program_folder());
    // Without this the record of the first pass would still be there and the count of one below
    // would fail in the second.
    std::filesystem::remove(logfiles() / "Error.log");
    messages.clear();
    // The -id argument is what makes a run count as started by the handler; such a run must not
    // open a message box that nobody is there to close.
    DravikEnvironment environment = Environment(by_handler ? Args({"-id=0x0100"}) : Args());
    environment.privilege_calls = [this, &c] { return Calls(c.failing); };
    app = std::make_unique<CViewApp>(environment);
    bool started = app->StartUp();
    app->ShutDown();
    app.reset();
    if (c.code == nullptr) {
      EXPECT_TRUE(started);
      EXPECT_TRUE(ErrorRecords().empty());
      EXPECT_TRUE(messages.empty());
      continue;
    }
    EXPECT_FALSE(started);
    // The size is asserted rather than expected, so a missing or additional record ends the test
    // before its content is compared.
    ASSERT_EQ(ErrorRecords().size(), 1u);
    EXPECT_TRUE(HasError(c.code, c.message));
    if (by_handler) {
      EXPECT_TRUE(messages.empty());
    } else {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].first, "Information");
      EXPECT_EQ(messages[0].second, kPrivilegeText);
    }
  }
}

// Adjust and NotAssigned share the code 0x607 and differ only in the message. The names become
// parts of the test names, so they must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    DravikStartUp, DravikPrivilege,
    ::testing::Values(
        PrivilegeCase{"OpenToken", 0, "0x605", "Cannot open process token !!"},
        PrivilegeCase{"Lookup", 1, "0x606", "Cannot get privilege value for SeLockMemoryPrivilege"},
        PrivilegeCase{"Adjust", 2, "0x607", "Cannot adjust token privileges !!"},
        PrivilegeCase{"NotAssigned", 3, "0x607",
                      "Cannot enable SE_LOCK_MEMORY privilege, please check the local policy !!"},
        PrivilegeCase{"NotAssignedButLockAllowance", 4, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<PrivilegeCase>& info) { return info.param.name; });

// The program file in a fake installation, started without a display; its exit code, or -1
// when it did not end in time.
class DravikProcess : public DravikTest {
 protected:
  // The program is copied into the fake program folder so that it runs beside the settings file
  // written there; an earlier copy is overwritten. The named display variables are kept from the
  // process, and its output goes to a file under the machine root.
  int RunProgram(const std::vector<std::string>& args) {
    const std::filesystem::path program = program_folder() / "Dravik";
    std::filesystem::copy_file(WENDREL_HELPER_DRAVIK, program,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> argv = {program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return dravik::program::testing::RunProcess(argv, 60000,
                                                {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
                                                machine_root() / "dravik.out");
  }
};

TEST_F(DravikProcess, MemTestOff_EndsAtOnceWithTheStartEvent) {
  WriteIni("[MemTest]\nMemTest=0\n");
  EXPECT_EQ(RunProgram({"-id=0x0100"}), 0);
  EXPECT_EQ(EventIds(), (std::vector<DWORD>{kEventStart}));
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "MemTest.log"));
}

TEST_F(DravikProcess, CommandLineThatDoesNotFit_DialogOnTheOffscreenPlatformEndsWith255) {
  WriteIdleIni();
  // The argument is 301 characters long, the dash and 300 letters, and the error record must
  // repeat it in full.
  const std::string too_long = "-" + std::string(300, 'x');
  EXPECT_EQ(RunProgram({"-id=0x0100", too_long}), 255);
  EXPECT_TRUE(HasError("0x506", "Parse the Command Line " + too_long + " failed !"));
  std::string log = MemTestLog();
  // A process of its own cannot use the manual clock, so only the start of the line is compared
  // and not its date.
  EXPECT_EQ(log.rfind("MemTest started: ", 0), 0u) << log;
  EXPECT_FALSE(std::filesystem::exists(logfiles() / "DravikOk.log"));
}

}  // namespace
