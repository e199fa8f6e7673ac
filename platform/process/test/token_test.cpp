// Tokens and privileges: answers consistent with the uid and capabilities the test runs with,
// privilege adjustment in children that hold less, the thread token hook, sessions.
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "child_runner.h"
#include "platform/cmdline.h"
#include "platform/session.h"
#include "platform/testing.h"
#include "platform/text.h"
#include "platform/token.h"

namespace {

// Checks the Windows-style token and privilege calls against what Linux says about the same
// process. The expected answers come from the effective uid and from capget, so the tests hold
// both for root and for an ordinary user, with some steps run only as root. The table kPrivileges
// and ExpectedHeld carry the mapping, and are used for the test process as well as for children
// that gave up rights and print their own answers. Other tests cover access rights on token
// handles, the token of a single thread, session ids and starting a process with a token. Handles
// from OpenOwnToken are closed by the test that opened them.
class ProcessTokenTest : public platform::testing::MachineRootTest {};

// The effective capabilities as the kernel reports them to capget, apart from /proc.
std::uint64_t EffectiveCapabilities() {
  // Version 3 of the interface returns 64 capability bits as two 32-bit halves, so the data array
  // needs two elements. The pid 0 means the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return 0;
  // The second element is the high half: capability 37 is bit 5 of data[1]. The cast comes before
  // the shift because shifting a 32-bit value by 32 is undefined.
  return (static_cast<std::uint64_t>(data[1].effective) << 32) | data[0].effective;
}

// One row of the expected mapping: a privilege name, the low part of its LUID, and the Linux right
// that decides whether it is held.
struct PrivilegeCase {
  const char* name;
  DWORD luid;
  int capability;  // -1: uid 0
};
// The children are expected to report exactly these names, so a row added here needs a matching
// answer from the child, or the size check in the test of the children fails.
const PrivilegeCase kPrivileges[] = {
    {"SeLockMemoryPrivilege", 4, CAP_IPC_LOCK},    {"SeDebugPrivilege", 20, CAP_SYS_PTRACE},
    {"SeShutdownPrivilege", 19, CAP_SYS_BOOT},     {"SeBackupPrivilege", 17, CAP_DAC_READ_SEARCH},
    {"SeSecurityPrivilege", 8, CAP_AUDIT_CONTROL}, {"SeTcbPrivilege", 7, -1},
    {"SeAssignPrimaryTokenPrivilege", 3, -1},      {"SeIncreaseQuotaPrivilege", 5, -1},
};

// A negative capability is tested first because it cannot be a shift count. Otherwise the one bit
// is picked out: CAP_IPC_LOCK is 14, so caps of 0x4000 shifted right by 14 gives 1, which means
// held.
bool ExpectedHeld(const PrivilegeCase& c, uid_t uid, std::uint64_t caps) {
  return c.capability < 0 ? uid == 0 : ((caps >> c.capability) & 1u) != 0;
}

// The caller owns the handle and must close it. If opening fails the test is marked as failed and
// null is returned.
HANDLE OpenOwnToken(DWORD access) {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), access, &token));
  return token;
}

// Asks twice, as the Windows call is meant to be used: the first call has no room and must fail
// while reporting the size, the second fills a buffer of that size. Callers cast the bytes to the
// matching TOKEN_ type, so the vector must outlive such a pointer.
std::vector<BYTE> TokenRecord(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD needed = 0;
  EXPECT_FALSE(GetTokenInformation(token, kind, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> record(needed);
  EXPECT_TRUE(GetTokenInformation(token, kind, record.data(), needed, &needed));
  return record;
}

std::string SidText(PSID sid) {
  LPSTR text = nullptr;
  // A failed conversion gives "?", which matches no expected SID, so the comparison fails with
  // readable text instead of building a string from null.
  if (!ConvertSidToStringSidA(sid, &text))
    return "?";
  std::string result = text;
  // The text was allocated by the conversion and belongs to the caller, so it is copied first and
  // then released with LocalFree.
  LocalFree(text);
  return result;
}

TEST_F(ProcessTokenTest, Privileges_MatchTheUidAndCapabilities) {
  const uid_t uid = ::geteuid();
  const std::uint64_t caps = EffectiveCapabilities();
  HANDLE token = OpenOwnToken(TOKEN_QUERY);
  // The array is read through a pointer into this buffer, so the record has to stay in scope for
  // the whole loop.
  std::vector<BYTE> record = TokenRecord(token, TokenPrivileges);
  auto* privileges = reinterpret_cast<TOKEN_PRIVILEGES*>(record.data());
  for (const PrivilegeCase& c : kPrivileges) {
    SCOPED_TRACE(c.name);
    LUID luid{};
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, c.name, &luid));
    EXPECT_EQ(luid.LowPart, c.luid);
    bool listed = false;
    for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
      listed = listed || privileges->Privileges[i].Luid.LowPart == c.luid;
    }
    // Two separate paths must agree with the expected value: the direct question by name and the
    // list inside the token. A privilege that is not held must be missing from the list, not
    // merely disabled.
    EXPECT_EQ(platform::HasPrivilege(c.name), ExpectedHeld(c, uid, caps));
    EXPECT_EQ(listed, ExpectedHeld(c, uid, caps));
  }
  CloseHandle(token);

  LUID luid{};
  // An empty system name means the local system just as null does, and privilege names match
  // without regard to case.
  EXPECT_TRUE(LookupPrivilegeValueA("", "selockmemoryprivilege", &luid));
  EXPECT_EQ(luid.LowPart, 4u);
  EXPECT_FALSE(LookupPrivilegeValueA(nullptr, "SeNoSuchPrivilege", &luid));
  EXPECT_EQ(GetLastError(), ERROR_NO_SUCH_PRIVILEGE);
  EXPECT_FALSE(platform::HasPrivilege("SeNoSuchPrivilege"));
}

TEST_F(ProcessTokenTest, Identity_RootIsLocalSystemAndAdministrator) {
  const bool root = ::geteuid() == 0;
  EXPECT_EQ(platform::IsLocalSystem(), root);
  EXPECT_EQ(platform::IsAdministrator(), root);

  HANDLE token = OpenOwnToken(TOKEN_QUERY);
  TOKEN_ELEVATION elevation{};
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length));
  EXPECT_EQ(elevation.TokenIsElevated != 0, root);

  // The comparisons a caller makes: the user against LocalSystem, the groups against the
  // administrators.
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID system = nullptr;
  PSID admins = nullptr;
  ASSERT_TRUE(
      AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
  // The count of 2 says that only the first two numbers after it belong to the SID; the remaining
  // zeros are fillers that do not show up in the text S-1-5-32-544.
  ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS,
                                       0, 0, 0, 0, 0, 0, &admins));
  EXPECT_EQ(SidText(system), "S-1-5-18");
  EXPECT_EQ(SidText(admins), "S-1-5-32-544");

  BYTE user_buffer[256];
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user_buffer, sizeof user_buffer, &length));
  PSID user = reinterpret_cast<TOKEN_USER*>(user_buffer)->User.Sid;
  // EqualSid returns a BOOL, and the comparison with FALSE turns it into a bool that can be
  // matched with root.
  EXPECT_EQ(EqualSid(user, system) != FALSE, root);
  if (!root) {
    // A user other than root is shown as a SID that ends in the uid: uid 1000 gives S-1-22-1-1000.
    EXPECT_EQ(SidText(user), "S-1-22-1-" + std::to_string(::geteuid()));
  }

  std::vector<BYTE> record = TokenRecord(token, TokenGroups);
  auto* groups = reinterpret_cast<TOKEN_GROUPS*>(record.data());
  bool enabled_admin = false;
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (EqualSid(groups->Groups[i].Sid, admins)) {
      // Finding the administrators in the list is not enough, since a group can be listed without
      // being enabled; the attribute decides.
      enabled_admin = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) != 0;
    }
  }
  EXPECT_EQ(enabled_admin, root);
  BOOL member = FALSE;
  // A null token asks about the caller's own rights, so this must agree with the group list read
  // above.
  ASSERT_TRUE(CheckTokenMembership(nullptr, admins, &member));
  EXPECT_EQ(member != FALSE, root);

  FreeSid(system);
  FreeSid(admins);
  CloseHandle(token);
}

TEST_F(ProcessTokenTest, GetTokenInformation_NeedsQueryAccessAndRoom) {
  // The handle is valid but lacks TOKEN_QUERY, so the refusal has to come from the access it was
  // opened with and not from the process's rights.
  HANDLE token = OpenOwnToken(TOKEN_ADJUST_PRIVILEGES);
  DWORD type = 0;
  DWORD length = 0;
  EXPECT_FALSE(GetTokenInformation(token, TokenType, &type, sizeof type, &length));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(token);

  token = OpenOwnToken(TOKEN_QUERY);
  // Four bytes cannot hold a TOKEN_USER. The call must still report the needed length, on which
  // the first step of TokenRecord relies.
  BYTE small[4];
  EXPECT_FALSE(GetTokenInformation(token, TokenUser, small, sizeof small, &length));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_GT(length, sizeof small);
  ASSERT_TRUE(GetTokenInformation(token, TokenType, &type, sizeof type, &length));
  EXPECT_EQ(type, static_cast<DWORD>(TokenPrimary));
  // A primary token has no impersonation level, so the question fails even with query access and
  // enough room.
  EXPECT_FALSE(GetTokenInformation(token, TokenImpersonationLevel, &type, sizeof type, &length));
  CloseHandle(token);
  // The closed handle is used on purpose. Nothing is opened in between, so this test cannot have
  // given its value to a new handle.
  EXPECT_FALSE(GetTokenInformation(token, TokenType, &type, sizeof type, &length));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTokenTest, AdjustTokenPrivileges_EnablesHeldAndReportsTheRest) {
  HANDLE token = OpenOwnToken(TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
  LUID change_notify{};
  ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeChangeNotifyPrivilege", &change_notify));

  // Everyone holds this one: disabling and enabling it both succeed, with the previous state.
  TOKEN_PRIVILEGES request{1, {{change_notify, 0}}};
  TOKEN_PRIVILEGES previous{};
  DWORD length = 0;
  // A leftover value makes sure that the ERROR_SUCCESS below was set by the call. Callers depend
  // on this, because the return value alone does not tell whether everything was assigned.
  SetLastError(77);
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &request, sizeof previous, &previous, &length));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_EQ(previous.PrivilegeCount, 1u);
  EXPECT_NE(previous.Privileges[0].Attributes & SE_PRIVILEGE_ENABLED, 0u);

  PRIVILEGE_SET check{1, PRIVILEGE_SET_ALL_NECESSARY, {{change_notify, 0}}};
  // Starts as TRUE so that the expected FALSE must have been written by the check. The check
  // succeeds as a call even when the answer is no.
  BOOL granted = TRUE;
  ASSERT_TRUE(PrivilegeCheck(token, &check, &granted));
  EXPECT_FALSE(granted);

  // The same request is turned round to enable the privilege, which also leaves it as the test
  // found it.
  request.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  ASSERT_TRUE(AdjustTokenPrivileges(token, FALSE, &request, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
  ASSERT_TRUE(PrivilegeCheck(token, &check, &granted));
  EXPECT_TRUE(granted);

  // A privilege the token does not have: TRUE, and the last error says so.
  TOKEN_PRIVILEGES unknown{1, {{{999, 0}, SE_PRIVILEGE_ENABLED}}};
  EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &unknown, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOT_ALL_ASSIGNED);
  CloseHandle(token);

  token = OpenOwnToken(TOKEN_QUERY);
  EXPECT_FALSE(AdjustTokenPrivileges(token, FALSE, &request, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseHandle(token);
}

// What a child answers for each privilege: held, the adjustment's result and its last error.
struct ChildAnswers {
  uid_t uid = 0;
  std::uint64_t caps = 0;
  // Keyed by privilege name; the three numbers stand in the order the child prints them.
  std::map<std::string, std::array<unsigned long, 3>> privileges;
};

// Starts the child with the given options and reads its answers word by word. A line is "uid" with
// a number, "caps" with a hexadecimal number, or a privilege name followed by three decimal
// numbers.
ChildAnswers AskChild(const std::string& options) {
  process_test::RunResult result = process_test::RunChild("privileges " + options);
  EXPECT_TRUE(result.started);
  EXPECT_EQ(result.exit_code, 0u) << result.output;
  ChildAnswers answers;
  std::istringstream lines(result.output);
  std::string key;
  while (lines >> key) {
    if (key == "uid") {
      lines >> answers.uid;
    } else if (key == "caps") {
      // The switch to hexadecimal stays in force on the stream, so it is undone at once; otherwise
      // the numbers after it would be read in the wrong base.
      lines >> std::hex >> answers.caps >> std::dec;
    } else {
      auto& values = answers.privileges[key];
      lines >> values[0] >> values[1] >> values[2];
    }
  }
  return answers;
}

TEST_F(ProcessTokenTest, AdjustTokenPrivileges_InChildrenThatHoldLess) {
  struct Mode {
    const char* options;
    bool needs_root;
  };
  const Mode modes[] = {{"", false}, {"drop-ipc-lock", false}, {"as-nobody", true}};
  for (const Mode& mode : modes) {
    // Only root can become another user, so this mode is passed over for everyone else.
    if (mode.needs_root && ::geteuid() != 0)
      continue;
    SCOPED_TRACE(mode.options);
    ChildAnswers answers = AskChild(mode.options);
    // Checked before the lookups, because operator[] on the map would quietly add a missing name
    // with three zeros.
    ASSERT_EQ(answers.privileges.size(), std::size(kPrivileges));
    for (const PrivilegeCase& c : kPrivileges) {
      SCOPED_TRACE(c.name);
      const auto& [held, adjusted, error] = answers.privileges[c.name];
      // The expectation uses the uid and capabilities the child reported about itself, not those
      // of the test process, which may hold more.
      bool expected = ExpectedHeld(c, answers.uid, answers.caps);
      EXPECT_EQ(held != 0, expected);
      EXPECT_EQ(adjusted, 1u);  // TRUE either way, as the system's callers expect
      EXPECT_EQ(error, expected ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    }
    // The checks above compare the child only with its own report, so they would also pass if the
    // option had dropped nothing. This one, and the next for the other mode, demand that the right
    // is really gone.
    if (std::string(mode.options) == "drop-ipc-lock") {
      EXPECT_EQ(answers.privileges["SeLockMemoryPrivilege"][2], ERROR_NOT_ALL_ASSIGNED);
    }
    if (std::string(mode.options) == "as-nobody") {
      EXPECT_EQ(answers.privileges["SeTcbPrivilege"][2], ERROR_NOT_ALL_ASSIGNED);
    }
  }
}

TEST_F(ProcessTokenTest, ThreadToken_SetByTheHookAndDroppedByRevert) {
  HANDLE token = nullptr;
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);

  // Gives a token to the calling thread only; the first number appears as the user in the SID
  // below.
  platform::SetThreadToken(4321, 4322, {4323});
  ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  BYTE buffer[256];
  DWORD length = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length));
  EXPECT_EQ(SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid), "S-1-22-1-4321");
  DWORD level = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &length));
  EXPECT_EQ(level, static_cast<DWORD>(SecurityImpersonation));
  // Starts as elevated, so the expected 0 must come from the call, even when the test runs as
  // root.
  TOKEN_ELEVATION elevation{1};
  ASSERT_TRUE(GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &length));
  EXPECT_EQ(elevation.TokenIsElevated, 0u);
  // The two questions look at different things while the thread token is set: IsAdministrator
  // follows the thread, IsLocalSystem still follows the process.
  EXPECT_FALSE(platform::IsAdministrator());
  EXPECT_EQ(platform::IsLocalSystem(), ::geteuid() == 0);  // the process is unchanged
  CloseHandle(token);

  bool other_thread_has_token = true;
  // A new thread must not see the token, which shows that it is kept per thread. The join comes
  // before the result is read, since the lambda writes it through a reference.
  std::thread([&] {
    HANDLE other = nullptr;
    other_thread_has_token = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &other);
  }).join();
  EXPECT_FALSE(other_thread_has_token);

  // After the revert the thread has no token of its own, and IsAdministrator answers for the
  // process again.
  EXPECT_TRUE(RevertToSelf());
  EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
  EXPECT_EQ(GetLastError(), ERROR_NO_TOKEN);
  EXPECT_EQ(platform::IsAdministrator(), ::geteuid() == 0);
}

TEST_F(ProcessTokenTest, SessionId_NeedsTcbEnabled) {
  HANDLE own = OpenOwnToken(TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_PRIVILEGES);
  HANDLE primary = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                               &primary));
  DWORD session = 7;
  // This fails for root too: the privilege is held but not yet enabled, and holding it is not
  // enough.
  EXPECT_FALSE(SetTokenInformation(primary, TokenSessionId, &session, sizeof session));
  EXPECT_EQ(GetLastError(), ERROR_PRIVILEGE_NOT_HELD);

  if (::geteuid() == 0) {
    LUID tcb{};
    ASSERT_TRUE(LookupPrivilegeValueA(nullptr, "SeTcbPrivilege", &tcb));
    TOKEN_PRIVILEGES enable{1, {{tcb, SE_PRIVILEGE_ENABLED}}};
    // The privilege is enabled through own, yet it permits a change to primary, so the check
    // concerns the caller's token and not the one being changed.
    ASSERT_TRUE(AdjustTokenPrivileges(own, FALSE, &enable, 0, nullptr, nullptr));
    // The adjustment returns TRUE even if the privilege was not assigned, so only the last error
    // proves that it is now enabled.
    ASSERT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_TRUE(SetTokenInformation(primary, TokenSessionId, &session, sizeof session));
    DWORD read_back = 0;
    DWORD length = 0;
    ASSERT_TRUE(
        GetTokenInformation(primary, TokenSessionId, &read_back, sizeof read_back, &length));
    EXPECT_EQ(read_back, 7u);
    // Disabled again so that the process's token does not carry the enabled privilege into later
    // tests.
    enable.Privileges[0].Attributes = 0;
    ASSERT_TRUE(AdjustTokenPrivileges(own, FALSE, &enable, 0, nullptr, nullptr));
  }
  CloseHandle(primary);
  CloseHandle(own);
}

TEST_F(ProcessTokenTest, CreateProcessAsUser_RunsWithAPrimaryTokenOfOurOwn) {
  HANDLE own = OpenOwnToken(TOKEN_DUPLICATE | TOKEN_QUERY);
  HANDLE primary = nullptr;
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation, TokenPrimary,
                               &primary));
  ASSERT_TRUE(DuplicateTokenEx(own, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                               TokenImpersonation, &impersonation));
  // The call takes a pointer to writable text, so the command is kept in a string of its own and
  // passed with data().
  std::wstring command = platform::Utf8ToWide(process_test::ChildCommand("exit 6"));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  // An impersonation token made from the very same source must be refused, so its type alone is
  // the cause. The same command then starts with the primary token.
  EXPECT_FALSE(CreateProcessAsUserW(impersonation, nullptr, command.data(), nullptr, nullptr, FALSE,
                                    0, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(GetLastError(), ERROR_BAD_TOKEN_TYPE);
  ASSERT_TRUE(CreateProcessAsUserW(primary, nullptr, command.data(), nullptr, nullptr, FALSE,
                                   NORMAL_PRIORITY_CLASS, nullptr, nullptr, &startup, &info));
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 20000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 6u);
  process_test::CloseProcess(info);
  CloseHandle(impersonation);
  CloseHandle(primary);
  CloseHandle(own);
}

TEST_F(ProcessTokenTest, ActiveConsoleSession_FromTheSeatFile) {
  struct Case {
    const char* content;
    std::optional<DWORD> expected;
  };
  // The first case has ACTIVE_UID next to ACTIVE, so the whole key has to match. A session name
  // such as c2 is not a number and gives no value, just like a file without the key.
  const Case cases[] = {
      {"# This is private data.\nACTIVE=3\nACTIVE_UID=1000\n", 3},
      {"ACTIVE=c2\n", std::nullopt},
      {"CAN_GRAPHICAL=1\n", std::nullopt},
  };
  std::filesystem::path seat = machine_root() / "seat0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Opening the stream truncates the file, so nothing remains of the previous case, and the
    // temporary closes it before it is read.
    std::ofstream(seat) << c.content;
    EXPECT_EQ(platform::ActiveConsoleSession(seat), c.expected);
  }
  EXPECT_EQ(platform::ActiveConsoleSession(machine_root() / "missing"), std::nullopt);
  // The real session depends on the machine, so the test only checks that this starting value was
  // overwritten.
  DWORD session = 0xDEAD;
  EXPECT_TRUE(ProcessIdToSessionId(static_cast<DWORD>(::getpid()), &session));
  EXPECT_NE(session, 0xDEADu);
}

}  // namespace
