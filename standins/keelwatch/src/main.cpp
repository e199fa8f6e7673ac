// Keelwatch, the stand-in for the server management software: a COM local server in the
// multithreaded apartment. "/RegServer" registers the class and the product's registry keys
// (its program and data folders), "/UnregServer" removes them; otherwise it serves until no
// client has held an object for 10 seconds.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "CKeelwatchSwitch.h"
#include "keelwatch/Wire.h"
#include "platform/com/localserver.h"
#include "platform/com/registration.h"
#include "platform/com/runtime.h"
#include "platform/registry.h"

namespace {

constexpr DWORD kIdleMilliseconds = 10000;

platform::com::ClassRegistration ClassRegistration() {
  platform::com::ClassRegistration reg;
  reg.clsid = keelwatch::CLSID_KeelwatchSwitch;
  reg.description = "Keelwatch Switch";
  reg.prog_id = keelwatch::kProgId;
  reg.version_independent_prog_id = keelwatch::kViProgId;
  return reg;
}

bool HasSwitch(int argc, char** argv, const char* name) {
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if ((arg[0] == '/' || arg[0] == '-') && strcasecmp(arg + 1, name) == 0)
      return true;
  }
  return false;
}

LONG SetString(const std::string& key, const char* name, const std::string& value) {
  HKEY handle = nullptr;
  LONG result = RegCreateKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &handle, nullptr);
  if (result != ERROR_SUCCESS)
    return result;
  result = RegSetValueExA(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
  RegCloseKey(handle);
  return result;
}

// The product's folders: the program's own folder holds "ERRMSG.INI".
int RegisterProductKeys() {
  const std::string folder =
      std::filesystem::path(platform::com::ThisModulePath()).parent_path().string();
  const std::string product = keelwatch::kProductKey;
  if (SetString(product + "\\Setup", "FileRoot", folder) != ERROR_SUCCESS ||
      SetString(product + "\\Setup", "BinRoot", folder) != ERROR_SUCCESS ||
      SetString(product + "\\DATA", "FileErrMsg", "ERRMSG.INI") != ERROR_SUCCESS) {
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (HasSwitch(argc, argv, "Embedding")) {
    // Started by an activation: the activator's output is none of this server's business.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; null >= 0 && fd <= 2; ++fd)
      ::dup2(null, fd);
  }
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
    return 1;
  int exit_code = 0;
  {
    platform::com::LocalServerModule server(
        {{ClassRegistration(), &platform::com::LocalClassFactory<keelwatch::CKeelwatchSwitch>}},
        std::nullopt);
    if (server.HandleRegistrationSwitch(argc, argv, &exit_code)) {
      if (exit_code == 0 && HasSwitch(argc, argv, "RegServer"))
        exit_code = RegisterProductKeys();
      if (exit_code == 0 && HasSwitch(argc, argv, "UnregServer"))
        RegDeleteTreeA(HKEY_LOCAL_MACHINE, keelwatch::kProductKey);
    } else if (FAILED(server.RegisterClassObjects())) {
      exit_code = 2;
    } else {
      server.Run(kIdleMilliseconds);
    }
  }
  CoUninitialize();
  return exit_code;
}
