// Child process: adds 1 to the DWORD HKLM\SOFTWARE\Norvane\Wendrel\Param\Counter, <times>
// times, each read-modify-write under the named mutex "CThreadInfo::GetNextFreeId", the way
// the test programs share their instance counters.
#include <cstdio>
#include <cstdlib>

#include "platform/registry.h"
#include "platform/sync.h"

// Takes the mutex, reads the DWORD, adds 1, writes it back and releases, once per round. The read
// and the write must stay within one hold of the mutex: two processes that read the same value
// would both write the same successor, and an increment would be lost. Each failing step returns
// an exit code of its own, 10 to 15, which the parent can read.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: registry_counter_child <times>\n");
    return 2;
  }
  int times = std::atoi(argv[1]);
  HANDLE mutex = CreateMutexA(nullptr, FALSE, "Global\\CThreadInfo::GetNextFreeId");
  if (mutex == nullptr)
    return 10;
  for (int i = 0; i < times; ++i) {
    if (WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0)
      return 11;
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvane\\Wendrel\\Param", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
      return 12;
    DWORD value = 0;
    DWORD size = sizeof(value);
    LONG rc =
        RegQueryValueExA(key, "Counter", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    // A missing value counts as 0, so the first increment stores 1.
    if (rc != ERROR_SUCCESS && rc != static_cast<LONG>(ERROR_FILE_NOT_FOUND))
      return 13;
    ++value;
    if (RegSetValueExA(key, "Counter", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                       sizeof(value)) != ERROR_SUCCESS)
      return 14;
    RegCloseKey(key);
    if (!ReleaseMutex(mutex))
      return 15;
  }
  CloseHandle(mutex);
  return 0;
}
