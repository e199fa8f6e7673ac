// One platform call in the machine root of WENDREL_MACHINE, in a process of its own, so that a
// call that dies (SIGBUS on a full disk) is seen as such: prints "code=<the call's error>" and,
// for an object it got, "used=1" when the object then works as its kind does.
//
//   create-mutex|create-semaphore|create-event|create-timer NAME
//   open-mutex|open-semaphore|open-event|open-timer NAME
//   report-event SOURCE BYTES      an event with a text of BYTES characters
//   set-value KEY NAME BYTES       a REG_BINARY value of BYTES bytes under HKLM\KEY
//   get-value KEY NAME             prints code= and size=
//   put-instance NAMESPACE CLASS KEY BYTES    an instance with a text of BYTES characters
//   compile MOF                    prints the compile's result as code=, its status as status=
//   fill-instances NAMESPACE CLASS BYTES MAX  instances "1", "2", ... with texts of BYTES
//                                  characters until a put fails or MAX are stored: prints the
//                                  failure as code= (0 when none) and how many were stored=
//   fill-values KEY BYTES MAX      the same with REG_BINARY values under HKCU\KEY
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/com.h"
#include "platform/eventlog.h"
#include "platform/registry.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/wmi.h"
#include "platform/wmi/lang/mof_client.h"

namespace {

// Waits for the object once and gives it back as its kind does; whether that worked.
bool Use(const std::string& kind, HANDLE object) {
  if (kind == "event") {
    return SetEvent(object) && WaitForSingleObject(object, 1000) == WAIT_OBJECT_0;
  }
  if (kind == "timer") {
    LARGE_INTEGER due{};
    due.QuadPart = -10000;  // 1 ms from now
    return SetWaitableTimer(object, &due, 0, nullptr, nullptr, FALSE) &&
           WaitForSingleObject(object, 5000) == WAIT_OBJECT_0;
  }
  if (WaitForSingleObject(object, 1000) != WAIT_OBJECT_0)
    return false;
  return kind == "mutex" ? ReleaseMutex(object) != FALSE
                         : ReleaseSemaphore(object, 1, nullptr) != FALSE;
}

int NamedObject(const std::string& verb, const std::string& kind, const char* name) {
  HANDLE object = nullptr;
  if (verb == "create") {
    if (kind == "mutex")
      object = CreateMutexA(nullptr, FALSE, name);
    else if (kind == "semaphore")
      object = CreateSemaphoreA(nullptr, 1, 1, name);
    else if (kind == "event")
      object = CreateEventA(nullptr, TRUE, FALSE, name);
    else if (kind == "timer")
      object = CreateWaitableTimerA(nullptr, TRUE, name);
  } else {
    if (kind == "mutex")
      object = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
    else if (kind == "semaphore")
      object = OpenSemaphoreA(SYNCHRONIZE | SEMAPHORE_MODIFY_STATE, FALSE, name);
    else if (kind == "event")
      object = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, name);
    else if (kind == "timer")
      object = OpenWaitableTimerA(SYNCHRONIZE | TIMER_MODIFY_STATE, FALSE, name);
  }
  // ERROR_ALREADY_EXISTS for a create that opened an existing object.
  std::printf("code=%u\n", static_cast<unsigned>(GetLastError()));
  if (object != nullptr) {
    std::printf("used=%d\n", Use(kind, object) ? 1 : 0);
    CloseHandle(object);
  }
  return 0;
}

int ReportEventOf(const char* source_name, std::size_t bytes) {
  HANDLE source = RegisterEventSourceA(nullptr, source_name);
  if (source == nullptr) {
    std::printf("code=%u\n", static_cast<unsigned>(GetLastError()));
    return 0;
  }
  std::string text(bytes, 'x');
  LPCSTR strings[] = {text.c_str()};
  BOOL reported = ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 1, nullptr, 1, 0, strings,
                               nullptr);
  std::printf("code=%u\n", static_cast<unsigned>(reported ? ERROR_SUCCESS : GetLastError()));
  DeregisterEventSource(source);
  return 0;
}

int SetValue(const char* key_name, const char* name, std::size_t bytes) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
  if (rc == ERROR_SUCCESS) {
    std::vector<BYTE> data(bytes, 0x5A);
    rc = RegSetValueExA(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
    RegCloseKey(key);
  }
  std::printf("code=%ld\n", static_cast<long>(rc));
  return 0;
}

int GetValue(const char* key_name, const char* name) {
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_name, 0, KEY_READ, &key);
  DWORD size = 0;
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExA(key, name, nullptr, nullptr, nullptr, &size);
    RegCloseKey(key);
  }
  std::printf("code=%ld\nsize=%u\n", static_cast<long>(rc), static_cast<unsigned>(size));
  return 0;
}

HRESULT PutNamed(platform::wmi::Session& session, const char* class_name, const std::string& key,
                 std::size_t bytes) {
  platform::wmi::Instance instance;
  instance.className = class_name;
  instance.Set("Name", platform::wmi::Value::String(key));
  instance.Set("Text", platform::wmi::Value::String(std::string(bytes, 'x')));
  std::string path;
  return session.PutInstance(instance, 0, &path);
}

int PutInstance(const char* name_space, const char* class_name, const char* key,
                std::size_t bytes) {
  std::unique_ptr<platform::wmi::Session> session;
  HRESULT hr = platform::wmi::Session::Open(name_space, {}, &session);
  if (SUCCEEDED(hr))
    hr = PutNamed(*session, class_name, key, bytes);
  std::printf("code=0x%08X\n", static_cast<unsigned>(hr));
  return 0;
}

int FillInstances(const char* name_space, const char* class_name, std::size_t bytes, unsigned max) {
  std::unique_ptr<platform::wmi::Session> session;
  HRESULT hr = platform::wmi::Session::Open(name_space, {}, &session);
  unsigned stored = 0;
  while (SUCCEEDED(hr) && stored < max) {
    hr = PutNamed(*session, class_name, std::to_string(stored + 1), bytes);
    stored += SUCCEEDED(hr) ? 1 : 0;
  }
  std::printf("code=0x%08X\nstored=%u\n", static_cast<unsigned>(SUCCEEDED(hr) ? S_OK : hr), stored);
  return 0;
}

int FillValues(const char* key_name, std::size_t bytes, unsigned max) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(HKEY_CURRENT_USER, key_name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr);
  unsigned stored = 0;
  const std::vector<BYTE> data(bytes, 0x5A);
  while (rc == ERROR_SUCCESS && stored < max) {
    const std::string name = "v" + std::to_string(stored + 1);
    rc = RegSetValueExA(key, name.c_str(), 0, REG_BINARY, data.data(),
                        static_cast<DWORD>(data.size()));
    stored += rc == ERROR_SUCCESS ? 1 : 0;
  }
  if (key != nullptr)
    RegCloseKey(key);
  std::printf("code=%ld\nstored=%u\n", static_cast<long>(rc), stored);
  return 0;
}

// As mofcomp compiles: a failed compile is S_FALSE with the failure in the status.
int Compile(const char* file) {
  platform::com::ComPtr<IMofCompiler> compiler;
  HRESULT hr = platform::wmi::lang::CreateMofCompiler(IID_IMofCompiler,
                                                      reinterpret_cast<void**>(&compiler));
  WBEM_COMPILE_STATUS_INFO info{};
  if (SUCCEEDED(hr)) {
    std::wstring mof = platform::Utf8ToWide(file);
    hr = compiler->CompileFile(mof.data(), nullptr, nullptr, nullptr, nullptr,
                               WBEM_FLAG_DONT_ADD_TO_LIST, 0, 0, &info);
  }
  std::printf("code=0x%08X\nstatus=0x%08X\n", static_cast<unsigned>(hr),
              static_cast<unsigned>(info.hRes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  const std::string what = argv[1];
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (const std::size_t dash = what.find('-'); dash != std::string::npos &&
                                               (what.starts_with("create-") ||
                                                what.starts_with("open-"))) {
    return NamedObject(what.substr(0, dash), what.substr(dash + 1), argv[2]);
  }
  if (what == "report-event" && argc == 4)
    return ReportEventOf(argv[2], std::strtoul(argv[3], nullptr, 10));
  if (what == "set-value" && argc == 5)
    return SetValue(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10));
  if (what == "get-value" && argc == 4)
    return GetValue(argv[2], argv[3]);
  if (what == "put-instance" && argc == 6) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return PutInstance(argv[2], argv[3], argv[4], std::strtoul(argv[5], nullptr, 10));
  }
  if (what == "fill-instances" && argc == 6) {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return FillInstances(argv[2], argv[3], std::strtoul(argv[4], nullptr, 10),
                         static_cast<unsigned>(std::strtoul(argv[5], nullptr, 10)));
  }
  if (what == "fill-values" && argc == 5) {
    return FillValues(argv[2], std::strtoul(argv[3], nullptr, 10),
                      static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)));
  }
  if (what == "compile") {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    return Compile(argv[2]);
  }
  return 2;
}
