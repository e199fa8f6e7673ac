// Process enumeration and module names of a process, against real children.
#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "child_runner.h"
#include "platform/process_list.h"
#include "platform/testing.h"

namespace {

using process_test::ChildPath;
using process_test::CloseProcess;

// Each test gets its own child, already loaded when SetUp returns because StartReadyChild waits
// for its "ready" line, so the module tests find its libraries mapped. The child sleeps 20
// seconds, which bounds how long a test may count on it.
class ProcessListTest : public platform::testing::MachineRootTest {
 protected:
  void SetUp() override { child_ = process_test::StartReadyChild(20000); }
  void TearDown() override {
    // Ends the child's sleep early; waiting before the handles are closed keeps it from running on
    // into the next test.
    TerminateProcess(child_.hProcess, 0);
    WaitForSingleObject(child_.hProcess, 20000);
    CloseProcess(child_);
  }
  PROCESS_INFORMATION child_{};
};

TEST_F(ProcessListTest, Snapshot_FindsTheChildByNameWithItsParent) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32 entry{};
  entry.dwSize = sizeof entry;
  bool found = false;
  int seen = 0;
  // The entry is reused for every step, so dwSize has to be set once before the first call.
  for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
    ++seen;
    if (entry.th32ProcessID != child_.dwProcessId)
      continue;
    found = true;
    // Longer than the kernel's 15-character process name: the program file gives it whole.
    EXPECT_STREQ(entry.szExeFile, "process_test_child");
    EXPECT_EQ(entry.th32ParentProcessID, static_cast<DWORD>(::getpid()));
    EXPECT_GE(entry.cntThreads, 1u);
  }
  // The last call before this was the Process32Next that returned FALSE, so the error tells a
  // normal end of the list from a failure.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  EXPECT_TRUE(found);
  // At least this test process and its child.
  EXPECT_GE(seen, 2);

  // A dwSize smaller than the structure must be refused.
  entry.dwSize = 4;
  EXPECT_FALSE(Process32First(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(CloseHandle(snapshot));
}

TEST_F(ProcessListTest, EnumProcesses_ListsTheChildAndFitsTheBuffer) {
  std::vector<DWORD> ids(4096);
  DWORD returned = 0;
  ASSERT_TRUE(EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &returned));
  // The returned size is in bytes: 40 bytes mean 10 ids. With more than 4096 processes the list
  // would be cut and the lookups below could miss.
  ids.resize(returned / sizeof(DWORD));
  EXPECT_NE(std::find(ids.begin(), ids.end(), child_.dwProcessId), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<DWORD>(::getpid())), ids.end());

  // With room for two ids the call still succeeds and reports 8 bytes, so a completely filled
  // buffer is the caller's only hint that ids were left out.
  DWORD two[2] = {};
  ASSERT_TRUE(EnumProcesses(two, sizeof two, &returned));
  EXPECT_EQ(returned, sizeof two);
}

TEST_F(ProcessListTest, ModuleNames_OfAProcessHandle) {
  HANDLE h = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, child_.dwProcessId);
  ASSERT_NE(h, nullptr);
  char text[MAX_PATH] = {};
  // The result is the length without the NUL, 18 here.
  EXPECT_EQ(GetModuleBaseNameA(h, nullptr, text, MAX_PATH), std::strlen("process_test_child"));
  EXPECT_STREQ(text, "process_test_child");
  EXPECT_EQ(GetModuleFileNameExA(h, nullptr, text, MAX_PATH), ChildPath().size());
  EXPECT_EQ(text, ChildPath());

  // Cut to fit, NUL included.
  EXPECT_EQ(GetModuleBaseNameA(h, nullptr, text, 5), 4u);
  EXPECT_STREQ(text, "proc");

  // The size goes in as the buffer's capacity and comes back as the path's length without the NUL.
  DWORD size = MAX_PATH;
  ASSERT_TRUE(QueryFullProcessImageNameA(h, 0, text, &size));
  EXPECT_EQ(size, ChildPath().size());
  EXPECT_EQ(text, ChildPath());
  // Unlike the base name above, a path that does not fit is an error and is not cut.
  size = 4;
  EXPECT_FALSE(QueryFullProcessImageNameA(h, 0, text, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

  HMODULE modules[64] = {};
  DWORD needed = 0;
  ASSERT_TRUE(EnumProcessModules(h, modules, sizeof modules, &needed));
  EXPECT_GE(needed, 2 * sizeof(HMODULE));  // the program and at least the C library
  EXPECT_EQ(GetModuleBaseNameA(h, modules[0], text, MAX_PATH), std::strlen("process_test_child"));
  EXPECT_STREQ(text, "process_test_child");
  CloseHandle(h);
}

TEST_F(ProcessListTest, ModuleSnapshot_FirstEntryIsTheProgramFile) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, child_.dwProcessId);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  MODULEENTRY32 entry{};
  entry.dwSize = sizeof entry;
  ASSERT_TRUE(Module32First(snapshot, &entry));
  EXPECT_EQ(entry.szExePath, ChildPath());
  EXPECT_STREQ(entry.szModule, "process_test_child");
  EXPECT_EQ(entry.th32ProcessID, child_.dwProcessId);
  bool has_c_library = false;
  // Module32First has already consumed the program's entry, so this walks the remaining modules.
  // Comparing seven characters accepts a versioned name such as libc.so.6.
  while (Module32Next(snapshot, &entry)) {
    has_c_library = has_c_library || std::strncmp(entry.szModule, "libc.so", 7) == 0;
  }
  EXPECT_TRUE(has_c_library);
  CloseHandle(snapshot);

  // This id is 2147483632, far above the largest pid Linux hands out, so no process can have it.
  EXPECT_EQ(CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, 0x7FFFFFF0u), INVALID_HANDLE_VALUE);
}

TEST_F(ProcessListTest, Zombies_AreNotListed) {
  // The child forks a process that ends at once and leaves it unreaped for a while.
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = write_end;
  PROCESS_INFORMATION parent{};
  std::string command = process_test::ChildCommand("zombie 20000");
  ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &startup, &parent));
  // With our copy of the write end closed, the read below sees the end of the pipe if the child
  // dies before printing.
  CloseHandle(write_end);
  int fd = platform::LookupHandleAs<platform::DescriptorObject>(read_end)->descriptor();
  std::string line;
  char c = 0;
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 20000) == 1 && ::read(fd, &c, 1) == 1 && c != '\n')
    line.push_back(c);
  pid_t zombie = static_cast<pid_t>(std::strtol(line.c_str(), nullptr, 10));
  // Rejects both an empty line, which parses as 0, and the -1 the child prints when its fork
  // fails.
  ASSERT_GT(zombie, 0);

  // Wait until the kernel shows it as ended.
  bool is_zombie = false;
  // At most 2000 waits of 5 ms, about 10 seconds, which stays within the 20 seconds the parent
  // leaves its child unreaped.
  for (int i = 0; i < 2000 && !is_zombie; ++i) {
    std::ifstream stat("/proc/" + std::to_string(zombie) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself contain one, so the last is taken. In
    // "123 (a) b) Z 1" it is at index 9 and the state letter two further, at 11.
    std::size_t close = text.rfind(')');
    is_zombie = close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    if (!is_zombie)
      Sleep(5);
  }
  ASSERT_TRUE(is_zombie);
  for (const platform::ProcessEntry& entry : platform::ListProcesses()) {
    EXPECT_NE(entry.pid, zombie);
  }
  EXPECT_FALSE(platform::DescribeProcess(zombie));

  // The parent has to live until the checks are done: once it ends, the zombie can be reaped, and
  // its absence from the list would prove nothing.
  TerminateProcess(parent.hProcess, 0);
  WaitForSingleObject(parent.hProcess, 20000);
  CloseProcess(parent);
  CloseHandle(read_end);
}

// Needs no child, hence no fixture. The lookup uses plain names, so it succeeds only while these
// functions keep C linkage and stay visible to the dynamic linker.
TEST(ProcessListNames, EntryPointsResolveByName) {
  for (const char* name : {"EnumProcesses", "EnumProcessModules", "GetModuleBaseNameA",
                           "GetModuleFileNameExA", "CreateToolhelp32Snapshot", "Process32First",
                           "Process32Next", "Module32First", "Module32Next"}) {
    EXPECT_NE(::dlsym(RTLD_DEFAULT, name), nullptr) << name;
  }
}

}  // namespace
