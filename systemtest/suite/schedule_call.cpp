// Asks the test handler service itself, past WMI, for `count` daily starts of one program, as
// the user it runs as: schedule_call <count> <test name> <command line> <seconds after
// midnight>. Prints "accepted=N", the distinct client ids it was given as "distinct=N" and the
// HRESULT of the first start that was refused as "refused=0x...". Exit 0 when every call was
// answered, 2 when the service could not be reached.
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/com/bstr.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "runwarden/RunwardenInterfaces.h"

int main(int argc, char** argv) {
  if (argc != 5)
    return 2;
  const long count = std::strtol(argv[1], nullptr, 10);
  const UINT time = static_cast<UINT>(std::strtoul(argv[4], nullptr, 10));
  if (count < 1 || count > 1000 || FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 2;
  RegisterRunwardenInterfaces();
  int exit_code = 2;
  {
    platform::com::ComPtr<ICKWO_Runwarden> service;
    HRESULT hr = CoCreateInstance(CLSID_CKWO_Runwarden, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_ICKWO_Runwarden, reinterpret_cast<void**>(&service));
    if (SUCCEEDED(hr)) {
      platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(argv[2]);
      platform::com::ComBstr command = platform::com::ComBstr::FromUtf8(argv[3]);
      long accepted = 0;
      HRESULT refused = S_OK;
      std::set<DWORD> ids;
      constexpr UINT kDaily = 2;
      for (long i = 0; i < count; ++i) {
        DWORD id = 0;
        hr = service->StartTest(name, command, kDaily, 0, time, &id);
        if (SUCCEEDED(hr)) {
          ++accepted;
          ids.insert(id);
        } else if (refused == S_OK) {
          refused = hr;
        }
      }
      std::printf("accepted=%ld\ndistinct=%zu\nrefused=0x%08X\n", accepted, ids.size(),
                  static_cast<unsigned>(refused));
      exit_code = 0;
    } else {
      std::printf("CoCreateInstance: 0x%08X\n", static_cast<unsigned>(hr));
    }
  }
  CoUninitialize();
  return exit_code;
}
