// regsvr: registers or unregisters the COM classes of an in-process module by calling its
// DllRegisterServer or DllUnregisterServer export, as installation scripts do.
//   regsvr [/u] [/s] MODULE...
// A bare module name is looked up in the current folder first, then where the loader looks.
// Exit codes: 0 done, 1 bad command line, 3 a module cannot be loaded, 4 it lacks the export,
// 5 the export failed; with several modules, the code of the first failure.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/com/unknown.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

enum ExitCode {
  kDone = 0,
  kBadArguments = 1,
  kCannotLoad = 3,
  kNoEntryPoint = 4,
  kRegistrationFailed = 5,
};

constexpr char kUsage[] =
    "usage: regsvr [/u] [/s] MODULE...\n"
    "  Calls DllRegisterServer (with /u DllUnregisterServer) of each module.\n"
    "  /u  unregister        /s  silent: no messages, errors included\n"
    "  A bare module name is looked up in the current folder first.\n"
    "Exit codes: 0 done, 1 bad command line, 3 a module cannot be loaded,\n"
    "  4 it has no such export, 5 the export failed.\n";

using RegisterFunction = HRESULT (*)();

bool IsSwitch(const std::string& arg, const char* name) {
  return (arg[0] == '/' || arg[0] == '-') && platform::EqualsNoCase(arg.substr(1), name);
}

// A short word after '/' or '-' is a switch; an absolute path (another '/' in it, or an
// existing file) is a module.
bool LooksLikeSwitch(const std::string& arg) {
  if (arg.size() < 2 || (arg[0] != '/' && arg[0] != '-'))
    return false;
  if (arg[0] == '/' && arg.find('/', 1) != std::string::npos)
    return false;
  std::error_code ec;
  return !std::filesystem::is_regular_file(arg, ec);
}

std::string ModulePath(const std::string& arg) {
  std::error_code ec;
  if (arg.find('/') != std::string::npos)
    return std::filesystem::absolute(arg, ec).string();
  std::filesystem::path here = std::filesystem::current_path(ec) / arg;
  if (!ec && std::filesystem::is_regular_file(here, ec))
    return here.string();
  return arg;
}

int Run(const std::string& module, bool unregister, bool silent) {
  const char* export_name = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  HMODULE handle = LoadLibraryA(module.c_str());
  if (handle == nullptr) {
    if (!silent)
      std::fprintf(stderr, "ERROR: cannot load %s (error %u)\n", module.c_str(), GetLastError());
    return kCannotLoad;
  }
  auto function = reinterpret_cast<RegisterFunction>(GetProcAddress(handle, export_name));
  if (function == nullptr) {
    if (!silent)
      std::fprintf(stderr, "ERROR: %s has no %s export\n", module.c_str(), export_name);
    FreeLibrary(handle);
    return kNoEntryPoint;
  }
  HRESULT hr = function();
  FreeLibrary(handle);
  if (FAILED(hr)) {
    if (!silent)
      std::fprintf(stderr, "ERROR: %s of %s failed: 0x%08X\n", export_name, module.c_str(),
                   static_cast<unsigned>(hr));
    return kRegistrationFailed;
  }
  if (!silent)
    std::printf("%s in %s succeeded.\n", export_name, module.c_str());
  return kDone;
}

}  // namespace

int main(int argc, char** argv) {
  bool unregister = false;
  bool silent = false;
  std::vector<std::string> modules;
  std::string unknown;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.empty())
      continue;
    if (arg == "/?" || arg == "-?" || arg == "--help") {
      std::printf("%s", kUsage);
      return kDone;
    }
    if (!LooksLikeSwitch(arg)) {
      modules.push_back(ModulePath(arg));
    } else if (IsSwitch(arg, "u")) {
      unregister = true;
    } else if (IsSwitch(arg, "s")) {
      silent = true;
    } else if (unknown.empty()) {
      unknown = arg;
    }
  }
  if (!unknown.empty() || modules.empty()) {
    if (!silent) {
      if (!unknown.empty())
        std::fprintf(stderr, "ERROR: unknown switch %s\n", unknown.c_str());
      std::fprintf(stderr, "%s", kUsage);
    }
    return kBadArguments;
  }
  int first_failure = kDone;
  for (const std::string& module : modules) {
    int rc = Run(module, unregister, silent);
    if (first_failure == kDone)
      first_failure = rc;
  }
  return first_failure;
}
