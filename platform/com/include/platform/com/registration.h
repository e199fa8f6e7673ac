// Registration of servers in HKEY_CLASSES_ROOT: the CLSID key with its server key, the ProgIDs
// (the version-independent one with CurVer), the AppID and type library entries. What
// DllRegisterServer and "/RegServer" write, and what DllUnregisterServer and "/UnregServer"
// remove again.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "platform/com/guid.h"
#include "platform/types.h"

namespace platform::com {

struct ClassRegistration {
  CLSID clsid{};
  std::string description;  // default value of the CLSID and ProgID keys
  std::string prog_id;      // versioned, such as "KiVell.KiVellImpl.1.01"; may be empty
  std::string version_independent_prog_id;  // such as "KiVell.KiVellImpl"; may be empty
  std::string threading_model;              // in-process only: "Both", "Apartment", "Free"
  std::optional<GUID> app_id;
  std::optional<GUID> type_lib;
  bool programmable = false;
};

struct AppIdRegistration {
  GUID app_id{};
  std::string name;           // default value of AppID\{..}
  std::string file_name;      // "KiVell.DLL", "Runwarden.EXE": AppID\<file> has AppID = {..}
  std::string local_service;  // LocalService when the program runs as a service
};

struct TypeLibRegistration {
  GUID lib_id{};
  std::string version;  // "1.0"
  std::string help_string;
  std::string path;  // the module or program holding it
};

// Each returns S_OK, or SELFREG_E_CLASS when a key cannot be written (the registry's error is
// the last error).
HRESULT RegisterInprocServer(const ClassRegistration& reg, const std::string& module_path);
HRESULT RegisterLocalServer(const ClassRegistration& reg, const std::string& command_line);
// Removes the CLSID key and the ProgIDs that name this CLSID; missing keys are not an error.
HRESULT UnregisterServer(const ClassRegistration& reg);
HRESULT RegisterAppId(const AppIdRegistration& reg);
HRESULT UnregisterAppId(const AppIdRegistration& reg);
HRESULT RegisterTypeLibrary(const TypeLibRegistration& reg);
HRESULT UnregisterTypeLibrary(const TypeLibRegistration& reg);

// The file of the module (shared library or program) that holds `address`.
std::string ModulePathOf(const void* address);

// The path of the module this header is compiled into. Of internal linkage: a program exports
// its symbols to the modules it loads, and its copy of an inline function would stand in for
// theirs, naming the program instead.
static inline std::string ThisModulePath() {
  return ModulePathOf(reinterpret_cast<const void*>(&ThisModulePath));
}

// A module's DllRegisterServer / DllUnregisterServer in one call each.
HRESULT RegisterModule(std::span<const ClassRegistration> classes,
                       const std::optional<AppIdRegistration>& app_id,
                       const std::string& module_path);
HRESULT UnregisterModule(std::span<const ClassRegistration> classes,
                         const std::optional<AppIdRegistration>& app_id);

}  // namespace platform::com

inline constexpr HRESULT SELFREG_E_TYPELIB = static_cast<HRESULT>(0x80040200u);
inline constexpr HRESULT SELFREG_E_CLASS = static_cast<HRESULT>(0x80040201u);
