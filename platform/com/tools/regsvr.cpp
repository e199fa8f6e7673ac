// regsvr: registers or unregisters the COM classes of an in-process module by calling its
// DllRegisterServer or DllUnregisterServer export, as installation scripts do.
//   regsvr [/u] [/s] MODULE...
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

using RegisterFunction = HRESULT (*)();

bool IsSwitch(const char* arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && platform::EqualsNoCase(arg + 1, name);
}

int Run(const std::string& module, bool unregister, bool silent) {
  const char* export_name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  HMODULE handle = LoadLibraryA(module.c_str());
  if (handle == nullptr) {
    std::fprintf(stderr, "ERROR: cannot load %s (error %u)\n", module.c_str(), GetLastError());
    return 1;
  }
  auto function = reinterpret_cast<RegisterFunction>(GetProcAddress(handle, export_name));
  if (function == nullptr) {
    std::fprintf(stderr, "ERROR: %s has no %s export\n", module.c_str(), export_name);
    FreeLibrary(handle);
    return 1;
  }
  HRESULT hr = function();
  FreeLibrary(handle);
  if (FAILED(hr)) {
    std::fprintf(stderr, "ERROR: %s of %s failed: 0x%08X\n", export_name, module.c_str(),
                 static_cast<unsigned>(hr));
    return 1;
  }
  if (!silent) std::printf("%s in %s succeeded.\n", export_name, module.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::vector<std::string> modules;
  for (int i = 1; i < argc; ++i) {
    if (std::strchr(argv[i], '/') != nullptr && argv[i][0] != '/') {
      // A path relative to the current folder, not a switch.
      modules.push_back(std::filesystem::absolute(argv[i]).string());
    } else if (IsSwitch(argv[i], "u")) {
      unregister = true;
    } else if (IsSwitch(argv[i], "s")) {
      silent = true;
    } else {
      modules.emplace_back(argv[i]);
    }
  }
  if (modules.empty()) {
    std::fprintf(stderr, "usage: regsvr [/u] [/s] MODULE...\n");
    return 1;
  }
  int rc = 0;
  for (const std::string& module : modules) rc |= Run(module, unregister, silent);
  return rc;
}
