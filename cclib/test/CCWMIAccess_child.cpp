// A program for the WMI client tests that connects in a process of its own: under the file name
// the test gave it (the client decides by that name whether it runs inside WMI), and with
// tracing switched on, so that the test can read every line a connect wrote.
//
//   <program> locator <namespace> <lInProvider> <blanket result, hex>
//   <program> credentials <trace file> <namespace> <user> <password>
//     (then, when connected, reads the class "__NAMESPACE")
//
// Prints "hr=0x...", then "locator=administrative|ordinary|none", "user=...",
// "password=given|none", one per line; exit code 0, or 2 for a usage error.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "CCWMIAccess_fakes.h"
#include "cclib/CCWMIAccess.h"
#include "platform/com/runtime.h"
#include "trace/CCVeskTrace.h"

namespace {

void Report(HRESULT hr, const cclib_wmi_test::LocatorRecorder& recorder) {
  std::printf("hr=0x%08X\n", static_cast<unsigned>(hr));
  auto records = recorder.records();
  if (records.empty()) {
    std::printf("locator=none\n");
  } else {
    const auto& last = records.back();
    std::printf("locator=%s\nuser=%s\npassword=%s\n",
                last.administrative ? "administrative" : "ordinary", last.user.c_str(),
                last.password_given ? "given" : "none");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  std::string mode = argv[1];
  if (CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK)
    return 3;
  int code = 0;
  {
    auto script = std::make_shared<cclib_wmi_test::ServicesScript>();
    if (mode == "locator" && argc == 5) {
      script->blanket = static_cast<HRESULT>(std::strtoul(argv[4], nullptr, 16));
      cclib_wmi_test::LocatorRecorder recorder(script);
      CCWMIAccess access;
      HRESULT hr = access.ConnectToNamespace(argv[2], std::atoi(argv[3]), nullptr);
      Report(hr, recorder);
    } else if (mode == "credentials" && argc == 6) {
      gg_trace.Enable_By_Param(argv[2], TRACE_LEVEL_VERBOSECC, 0);
      cclib_wmi_test::LocatorRecorder recorder(script);
      CCWMIAccess access;
      HRESULT hr = access.ConnectToNamespace(argv[3], argv[4], argv[5]);
      if (SUCCEEDED(hr))
        access.GetObject("__NAMESPACE");
      Report(hr, recorder);
    } else {
      code = 2;
    }
  }
  CoUninitialize();
  return code;
}
