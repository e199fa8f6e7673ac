// Asks the test handler service itself, past WMI, to start a program, as the user it runs as:
// member_call [--for-root] <test name> <command line>. With --for-root the call is made while the
// thread impersonates root, as a process of root's speaking for its client would make it. Exit 0
// when the service started it, 1 when the service refused the caller (E_ACCESSDENIED), 2 for any
// other outcome.
// member_call --daily <count> <test name> <command line> <seconds after midnight> asks for
// `count` daily starts instead and prints "accepted=N", the distinct client ids it was given as
// "distinct=N" and the HRESULT of the first start that was refused as "refused=0x..." (exit 0
// when every call was answered).
// member_call --cleanup, member_call --stop <client id> and member_call --tools <command> ask
// for the service's Cleanup, StopTest and HandleTools, with the exits of a start.
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/token.h"
#include "runwarden/RunwardenInterfaces.h"

namespace {

using platform::com::ComBstr;

int ExitOf(HRESULT hr) {
  return hr == S_OK ? 0 : hr == E_ACCESSDENIED ? 1 : 2;
}

// The calls without a start: the service's Cleanup, StopTest and HandleTools.
int OtherCall(ICKWO_Runwarden& service, std::string_view call, const char* argument) {
  const unsigned long number = argument != nullptr ? std::strtoul(argument, nullptr, 0) : 0;
  HRESULT hr = E_INVALIDARG;
  if (call == "--cleanup" && argument == nullptr)
    hr = service.Cleanup();
  else if (call == "--stop" && argument != nullptr)
    hr = service.StopTest(static_cast<DWORD>(number));
  else if (call == "--tools" && argument != nullptr)
    hr = service.HandleTools(static_cast<INT>(number));
  else
    return 2;
  std::printf("%s: 0x%08X\n", call.data(), static_cast<unsigned>(hr));
  return ExitOf(hr);
}

int StartNow(ICKWO_Runwarden& service, bool for_root, const char* test_name,
             const char* command_line) {
  DWORD id = 0;
  ComBstr name = ComBstr::FromUtf8(test_name);
  ComBstr command = ComBstr::FromUtf8(command_line);
  if (for_root)
    platform::SetThreadToken(0, 0, {});
  const HRESULT hr = service.StartTest(name, command, 0, 0, 0, &id);
  platform::ClearThreadToken();
  std::printf("StartTest: 0x%08X, id 0x%08X\n", static_cast<unsigned>(hr),
              static_cast<unsigned>(id));
  return ExitOf(hr);
}

int ScheduleDaily(ICKWO_Runwarden& service, long count, const char* test_name,
                  const char* command_line, UINT time) {
  constexpr UINT kDaily = 2;
  ComBstr name = ComBstr::FromUtf8(test_name);
  ComBstr command = ComBstr::FromUtf8(command_line);
  long accepted = 0;
  HRESULT refused = S_OK;
  std::set<DWORD> ids;
  for (long i = 0; i < count; ++i) {
    DWORD id = 0;
    const HRESULT hr = service.StartTest(name, command, kDaily, 0, time, &id);
    if (SUCCEEDED(hr)) {
      ++accepted;
      ids.insert(id);
    } else if (refused == S_OK) {
      refused = hr;
    }
  }
  std::printf("accepted=%ld\ndistinct=%zu\nrefused=0x%08X\n", accepted, ids.size(),
              static_cast<unsigned>(refused));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool daily = argc == 6 && std::string_view(argv[1]) == "--daily";
  const bool for_root = argc == 4 && std::string_view(argv[1]) == "--for-root";
  const bool other = argc >= 2 && argc <= 3 && std::string_view(argv[1]).substr(0, 2) == "--";
  if (!daily && !other && argc != (for_root ? 4 : 3))
    return 2;
  const long count = daily ? std::strtol(argv[2], nullptr, 10) : 0;
  if (daily && (count < 1 || count > 1000))
    return 2;
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 2;
  RegisterRunwardenInterfaces();
  int exit_code = 2;
  {
    platform::com::ComPtr<ICKWO_Runwarden> service;
    HRESULT hr = CoCreateInstance(CLSID_CKWO_Runwarden, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_ICKWO_Runwarden, reinterpret_cast<void**>(&service));
    if (FAILED(hr)) {
      std::printf("CoCreateInstance: 0x%08X\n", static_cast<unsigned>(hr));
    } else if (other) {
      exit_code = OtherCall(*service.Get(), argv[1], argc == 3 ? argv[2] : nullptr);
    } else if (daily) {
      exit_code = ScheduleDaily(*service.Get(), count, argv[3], argv[4],
                                static_cast<UINT>(std::strtoul(argv[5], nullptr, 10)));
    } else {
      exit_code =
          StartNow(*service.Get(), for_root, argv[for_root ? 2 : 1], argv[for_root ? 3 : 2]);
    }
  }
  CoUninitialize();
  return exit_code;
}
