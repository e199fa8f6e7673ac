// Child process for the sync tests.
//   count <mutex> <file> <times>   adds 1 to the number in <file>, <times> times, each under
//                                  the named mutex
//   hold <mutex> <event>           takes the named mutex, sets the named event, then sleeps
//                                  until killed (ends by itself after a minute)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/sync.h"

namespace {

long ReadNumber(const std::string& path) {
  std::ifstream in(path);
  long value = 0;
  in >> value;
  return value;
}

int Count(const char* mutex_name, const std::string& path, int times) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name);
  if (mutex == nullptr)
    return 10;
  for (int i = 0; i < times; ++i) {
    if (WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0)
      return 11;
    long value = ReadNumber(path);
    // Give another process every chance to interleave, were the mutex not doing its job.
    SleepEx(0, FALSE);
    {
      std::ofstream out(path, std::ios::trunc);
      out << value + 1;
    }
    if (!ReleaseMutex(mutex))
      return 12;
  }
  CloseHandle(mutex);
  return 0;
}

int Hold(const char* mutex_name, const char* event_name) {
  HANDLE mutex = CreateMutexA(nullptr, FALSE, mutex_name);
  if (mutex == nullptr)
    return 20;
  if (WaitForSingleObject(mutex, 30000) != WAIT_OBJECT_0)
    return 21;
  HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, event_name);
  if (ready == nullptr || !SetEvent(ready))
    return 22;
  Sleep(60000);
  return 23;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "count" && argc == 5)
    return Count(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "hold" && argc == 4)
    return Hold(argv[2], argv[3]);
  std::fprintf(stderr, "usage: platform_sync_child count|hold ...\n");
  return 2;
}
