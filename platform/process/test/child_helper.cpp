// The child program of the process tests. Its first argument picks what it does:
//   exit N | exitprocess N | signal N | sleep MS     end in a chosen way
//   ready MS       print "ready" once loaded, then sleep MS
//   argv | cwd | env NAME | fds                      print what it was started with
//   orphan MS      start a grandchild sleeping MS, print its id and end (it becomes a non-child)
//   zombie MS      fork a child that ends at once, print its id, leave it unreaped for MS
//   privileges [drop-ipc-lock] [as-nobody]          print the privilege answers it gets
#include <dirent.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/token.h"

namespace {

int Number(int argc, char** argv, int index) {
  return index < argc ? std::atoi(argv[index]) : 0;
}

void SleepMs(int ms) {
  ::usleep(static_cast<useconds_t>(ms) * 1000);
}

bool ReadCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

void DropFromEffective(int capability) {
  __user_cap_data_struct data[2] = {};
  if (!ReadCapabilities(data))
    return;
  data[capability / 32].effective &= ~(1u << (capability % 32));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  ::syscall(SYS_capset, &header, data);
}

int Privileges(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "drop-ipc-lock") == 0)
      DropFromEffective(CAP_IPC_LOCK);
    if (std::strcmp(argv[i], "as-nobody") == 0 && ::geteuid() == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0)
        return 3;
    }
  }
  __user_cap_data_struct data[2] = {};
  ReadCapabilities(data);
  unsigned long long caps =
      (static_cast<unsigned long long>(data[1].effective) << 32) | data[0].effective;
  std::printf("uid %u\ncaps %llx\n", static_cast<unsigned>(::geteuid()), caps);

  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) {
    return 4;
  }
  for (const char* name : {"SeLockMemoryPrivilege", "SeDebugPrivilege", "SeShutdownPrivilege",
                           "SeBackupPrivilege", "SeSecurityPrivilege", "SeTcbPrivilege",
                           "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege"}) {
    TOKEN_PRIVILEGES request{};
    request.PrivilegeCount = 1;
    if (!LookupPrivilegeValueA(nullptr, name, &request.Privileges[0].Luid))
      return 5;
    request.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    SetLastError(12345);
    BOOL adjusted = AdjustTokenPrivileges(token, FALSE, &request, 0, nullptr, nullptr);
    DWORD error = GetLastError();
    std::printf("%s %d %d %u\n", name, platform::HasPrivilege(name) ? 1 : 0, adjusted, error);
  }
  CloseHandle(token);
  return 0;
}

int ListDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr)
    return 2;
  std::vector<int> fds;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.')
      continue;
    int fd = std::atoi(entry->d_name);
    if (fd != ::dirfd(dir))
      fds.push_back(fd);
  }
  ::closedir(dir);
  for (std::size_t i = 0; i < fds.size(); ++i)
    std::printf(i == 0 ? "%d" : " %d", fds[i]);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int result = 0;
  if (mode == "exit") {
    return Number(argc, argv, 2);
  } else if (mode == "exitprocess") {
    ExitProcess(static_cast<UINT>(Number(argc, argv, 2)));
  } else if (mode == "signal") {
    ::raise(Number(argc, argv, 2));
    result = 99;
  } else if (mode == "sleep") {
    SleepMs(Number(argc, argv, 2));
  } else if (mode == "ready") {
    std::printf("ready\n");
    std::fflush(stdout);
    SleepMs(Number(argc, argv, 2));
  } else if (mode == "argv") {
    for (int i = 0; i < argc; ++i)
      std::printf("[%s]\n", argv[i]);
  } else if (mode == "cwd") {
    char buffer[4096];
    std::printf("%s\n", ::getcwd(buffer, sizeof buffer) ? buffer : "?");
  } else if (mode == "env") {
    const char* value = argc > 2 ? std::getenv(argv[2]) : nullptr;
    std::printf("%s\n", value ? value : "<unset>");
  } else if (mode == "fds") {
    result = ListDescriptors();
  } else if (mode == "orphan") {
    platform::SpawnOptions options;
    options.program = "/proc/self/exe";
    options.argv = {argv[0], "sleep", argc > 2 ? argv[2] : "0"};
    // Nothing of ours stays open in it: the test reads our output until its end.
    options.std_input = platform::ChildStream::Null();
    options.std_output = platform::ChildStream::Null();
    options.std_error = platform::ChildStream::Null();
    std::optional<platform::Process> child = platform::Spawn(options);
    if (!child)
      return 2;
    std::printf("%d\n", static_cast<int>(child->pid()));
  } else if (mode == "zombie") {
    pid_t child = ::fork();
    if (child == 0)
      ::_exit(0);
    std::printf("%d\n", static_cast<int>(child));
    std::fflush(stdout);
    SleepMs(Number(argc, argv, 2));
  } else if (mode == "privileges") {
    result = Privileges(argc, argv);
  } else {
    result = 2;
  }
  std::fflush(stdout);
  return result;
}
