// Asks the test handler service itself, past WMI, to start a program, as the user it runs as:
// member_call [--for-root] <test name> <command line>. With --for-root the call is made while the
// thread impersonates root, as a process of root's speaking for its client would make it. Exit 0
// when the service started it, 1 when the service refused the caller (E_ACCESSDENIED), 2 for any
// other outcome.
#include <cstdio>
#include <string_view>

#include "platform/com/bstr.h"
#include "platform/com/ptr.h"
#include "platform/com/runtime.h"
#include "platform/text.h"
#include "platform/token.h"
#include "runwarden/RunwardenInterfaces.h"

int main(int argc, char** argv) {
  const bool for_root = argc == 4 && std::string_view(argv[1]) == "--for-root";
  if (argc != (for_root ? 4 : 3))
    return 2;
  const char* test_name = argv[for_root ? 2 : 1];
  const char* command_line = argv[for_root ? 3 : 2];
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 2;
  RegisterRunwardenInterfaces();
  int exit_code = 2;
  {
    platform::com::ComPtr<ICKWO_Runwarden> service;
    HRESULT hr = CoCreateInstance(CLSID_CKWO_Runwarden, nullptr, CLSCTX_LOCAL_SERVER,
                                  IID_ICKWO_Runwarden, reinterpret_cast<void**>(&service));
    if (SUCCEEDED(hr)) {
      DWORD id = 0;
      platform::com::ComBstr name = platform::com::ComBstr::FromUtf8(test_name);
      platform::com::ComBstr command = platform::com::ComBstr::FromUtf8(command_line);
      if (for_root)
        platform::SetThreadToken(0, 0, {});
      hr = service->StartTest(name, command, 0, 0, 0, &id);
      platform::ClearThreadToken();
      std::printf("StartTest: 0x%08X, id 0x%08X\n", static_cast<unsigned>(hr),
                  static_cast<unsigned>(id));
      exit_code = hr == S_OK ? 0 : hr == E_ACCESSDENIED ? 1 : 2;
    } else {
      std::printf("CoCreateInstance: 0x%08X\n", static_cast<unsigned>(hr));
    }
  }
  CoUninitialize();
  return exit_code;
}
