// Writing and removing the HKEY_CLASSES_ROOT entries of servers.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/com/registration.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace platform::com {
namespace {

using platform::registry::Key;
using platform::registry::Root;

bool Classes(Key& root) {
  return Key::OpenRoot(Root::ClassesRoot, root) == ERROR_SUCCESS;
}

// Sets the default value (and other values) of a key, creating it; false with the last error.
bool Write(const Key& root, const std::string& path, std::string_view name, std::string_view text) {
  Key key;
  LONG rc = root.Create(path, KEY_ALL_ACCESS, key);
  if (rc == ERROR_SUCCESS)
    rc = key.SetString(name, text);
  if (rc != ERROR_SUCCESS) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

// For keys whose mere presence is the information, such as Programmable.
bool CreateOnly(const Key& root, const std::string& path) {
  Key key;
  LONG rc = root.Create(path, KEY_ALL_ACCESS, key);
  if (rc != ERROR_SUCCESS)
    SetLastError(static_cast<DWORD>(rc));
  return rc == ERROR_SUCCESS;
}

bool RemoveTree(const Key& root, const std::string& path) {
  LONG rc = root.DeleteTree(path);
  // A missing key counts as removed, so unregistering twice succeeds.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    SetLastError(static_cast<DWORD>(rc));
    return false;
  }
  return true;
}

// A missing key, an unreadable value and an empty one all give an empty string; UnregisterServer
// takes that as "no class claims this name".
std::string ReadDefault(const Key& root, const std::string& path) {
  Key key;
  std::string text;
  if (root.Open(path, KEY_READ, key) != ERROR_SUCCESS)
    return {};
  if (key.GetString("", text) != ERROR_SUCCESS)
    return {};
  // Stored text may carry its terminating NULs, which would make the comparison with a CLSID fail:
  // "abc\0\0" becomes "abc".
  while (!text.empty() && text.back() == '\0')
    text.pop_back();
  return text;
}

// The entries every server has; `server_key` is InprocServer32 or LocalServer32.
HRESULT RegisterClass(const ClassRegistration& reg, const std::string& server_key,
                      const std::string& server_value) {
  Key root;
  if (!Classes(root))
    return SELFREG_E_CLASS;
  const std::string clsid = GuidToString(reg.clsid);
  const std::string base = "CLSID\\" + clsid;
  // `ok` chains the writes: the first failure skips all later ones, so its last error survives.
  // What was written before it stays.
  bool ok = Write(root, base, "", reg.description);
  ok = ok && Write(root, base + "\\" + server_key, "", server_value);
  // A threading model only means something for a server loaded into the caller's process, so it is
  // ignored for LocalServer32.
  if (ok && !reg.threading_model.empty() && server_key == "InprocServer32") {
    ok = Write(root, base + "\\" + server_key, "ThreadingModel", reg.threading_model);
  }
  if (ok && !reg.prog_id.empty())
    ok = Write(root, base + "\\ProgID", "", reg.prog_id);
  if (ok && !reg.version_independent_prog_id.empty()) {
    ok = Write(root, base + "\\VersionIndependentProgID", "", reg.version_independent_prog_id);
  }
  if (ok && reg.programmable)
    ok = CreateOnly(root, base + "\\Programmable");
  if (ok && reg.app_id)
    ok = Write(root, base, "AppID", GuidToString(*reg.app_id));
  if (ok && reg.type_lib)
    ok = Write(root, base + "\\TypeLib", "", GuidToString(*reg.type_lib));
  // The way back from name to class: the CLSID key names the ProgID above, and the ProgID key
  // names the CLSID here.
  if (ok && !reg.prog_id.empty()) {
    ok = Write(root, reg.prog_id, "", reg.description) &&
         Write(root, reg.prog_id + "\\CLSID", "", clsid);
  }
  if (ok && !reg.version_independent_prog_id.empty()) {
    const std::string& vi = reg.version_independent_prog_id;
    ok = Write(root, vi, "", reg.description) && Write(root, vi + "\\CLSID", "", clsid);
    // Leads from the version-independent name to the current one, for example from Lib.Thing to
    // Lib.Thing.1.
    if (ok && !reg.prog_id.empty())
      ok = Write(root, vi + "\\CurVer", "", reg.prog_id);
  }
  return ok ? S_OK : SELFREG_E_CLASS;
}

}  // namespace

HRESULT RegisterInprocServer(const ClassRegistration& reg, const std::string& module_path) {
  return RegisterClass(reg, "InprocServer32", module_path);
}

HRESULT RegisterLocalServer(const ClassRegistration& reg, const std::string& command_line) {
  return RegisterClass(reg, "LocalServer32", command_line);
}

HRESULT UnregisterServer(const ClassRegistration& reg) {
  Key root;
  if (!Classes(root))
    return SELFREG_E_CLASS;
  const std::string clsid = GuidToString(reg.clsid);
  bool ok = true;
  // A ProgID that meanwhile names another class belongs to that class now.
  for (const std::string* prog_id : {&reg.version_independent_prog_id, &reg.prog_id}) {
    // An empty name would hand RemoveTree the path of the root itself.
    if (prog_id->empty())
      continue;
    std::string named = ReadDefault(root, *prog_id + "\\CLSID");
    // RemoveTree stands before `&& ok` so that it runs even after an earlier failure; the other
    // way round, the first failure would leave the remaining keys behind.
    if (named.empty() || EqualsNoCase(named, clsid))
      ok = RemoveTree(root, *prog_id) && ok;
  }
  ok = RemoveTree(root, "CLSID\\" + clsid) && ok;
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT RegisterAppId(const AppIdRegistration& reg) {
  Key root;
  if (!Classes(root))
    return SELFREG_E_CLASS;
  const std::string app_id = GuidToString(reg.app_id);
  const std::string base = "AppID\\" + app_id;
  bool ok = Write(root, base, "", reg.name);
  if (ok) {
    Key key;
    if (root.Open(base, KEY_ALL_ACCESS, key) == ERROR_SUCCESS) {
      // An empty `local_service` deletes the value, so registering again as an ordinary server
      // leaves no old service name. That the value was not there is no error.
      LONG rc = reg.local_service.empty() ? key.DeleteValue("LocalService")
                                          : key.SetString("LocalService", reg.local_service);
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
        SetLastError(static_cast<DWORD>(rc));
        ok = false;
      }
    }
  }
  // A second key, named after the file, lets the AppID be found from the executable's name.
  if (ok && !reg.file_name.empty())
    ok = Write(root, "AppID\\" + reg.file_name, "AppID", app_id);
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT UnregisterAppId(const AppIdRegistration& reg) {
  Key root;
  if (!Classes(root))
    return SELFREG_E_CLASS;
  bool ok = RemoveTree(root, "AppID\\" + GuidToString(reg.app_id));
  if (!reg.file_name.empty())
    ok = RemoveTree(root, "AppID\\" + reg.file_name) && ok;
  return ok ? S_OK : SELFREG_E_CLASS;
}

HRESULT RegisterTypeLibrary(const TypeLibRegistration& reg) {
  Key root;
  if (!Classes(root))
    return SELFREG_E_TYPELIB;
  const std::string base = "TypeLib\\" + GuidToString(reg.lib_id) + "\\" + reg.version;
  // Version 1.0 gives TypeLib\<lib id>\1.0\0\linux, where 0 is the neutral locale and the last
  // part names the platform.
  bool ok =
      Write(root, base, "", reg.help_string) && Write(root, base + "\\0\\linux", "", reg.path);
  return ok ? S_OK : SELFREG_E_TYPELIB;
}

HRESULT UnregisterTypeLibrary(const TypeLibRegistration& reg) {
  Key root;
  if (!Classes(root))
    return SELFREG_E_TYPELIB;
  const std::string lib = "TypeLib\\" + GuidToString(reg.lib_id);
  bool ok = RemoveTree(root, lib + "\\" + reg.version);
  Key rest;
  std::vector<std::string> versions;
  // The library's own key goes only with its last version: with 1.0 and 2.0 registered, removing
  // 1.0 keeps it and removing 2.0 then deletes it.
  if (root.Open(lib, KEY_READ, rest) == ERROR_SUCCESS && rest.SubKeyNames(versions) == 0 &&
      versions.empty()) {
    ok = RemoveTree(root, lib) && ok;
  }
  return ok ? S_OK : SELFREG_E_TYPELIB;
}

// Finds the loaded module that contains `address`, so a module can pass the address of something
// of its own. Empty when no module contains it.
std::string ModulePathOf(const void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0 || info.dli_fname == nullptr)
    return {};
  std::string path = info.dli_fname;
  if (!path.empty() && path.front() == '/')
    return path;
  // The main program reports the name it was started by; ask the kernel for its full path.
  if (path.empty() || path == program_invocation_name) {
    char buffer[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n > 0)
      return std::string(buffer, static_cast<size_t>(n));
  }
  std::error_code ec;
  // Resolved against the current directory at the time of this call: lib/x.so under /srv gives
  // /srv/lib/x.so. With `ec` a failure gives an empty path instead of throwing.
  return std::filesystem::absolute(path, ec).string();
}

HRESULT RegisterModule(std::span<const ClassRegistration> classes,
                       const std::optional<AppIdRegistration>& app_id,
                       const std::string& module_path) {
  // The AppID comes first, so that it exists before classes refer to it. The first failure ends
  // the registration, and entries already made stay.
  if (app_id) {
    HRESULT hr = RegisterAppId(*app_id);
    if (FAILED(hr))
      return hr;
  }
  for (const ClassRegistration& reg : classes) {
    HRESULT hr = RegisterInprocServer(reg, module_path);
    if (FAILED(hr))
      return hr;
  }
  return S_OK;
}

HRESULT UnregisterModule(std::span<const ClassRegistration> classes,
                         const std::optional<AppIdRegistration>& app_id) {
  HRESULT result = S_OK;
  // Undoes RegisterModule in reverse: for classes A and B it removes B, A, then the AppID. It
  // carries on past failures and returns the last one.
  for (auto it = classes.rbegin(); it != classes.rend(); ++it) {
    HRESULT hr = UnregisterServer(*it);
    if (FAILED(hr))
      result = hr;
  }
  if (app_id) {
    HRESULT hr = UnregisterAppId(*app_id);
    if (FAILED(hr))
      result = hr;
  }
  return result;
}

}  // namespace platform::com
