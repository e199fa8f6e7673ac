// Modules as ELF objects: bases from dladdr, names from the loader's list, loading with dlopen
// behind a per-process table of LoadLibrary counts.
#include <dlfcn.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "buffer_copy.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/text.h"

namespace platform {
namespace {

struct DlClose {
  void operator()(void* handle) const {
    if (handle != nullptr)
      dlclose(handle);
  }
};
using DlHandle = std::unique_ptr<void, DlClose>;

// What LoadLibrary loaded: one dlopen reference per module, and how many loads it stands for.
class LoadedModules {
 public:
  HMODULE Add(DlHandle handle, HMODULE base) {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = modules_.try_emplace(base);
    if (inserted)
      it->second.handle = std::move(handle);
    ++it->second.loads;
    return base;
  }

  // The handle to unload when this was the last load, through `released`; false when the
  // module was not loaded by LoadLibrary.
  bool Release(HMODULE base, DlHandle& released) {
    std::lock_guard lock(mutex_);
    auto it = modules_.find(base);
    if (it == modules_.end())
      return false;
    if (--it->second.loads == 0) {
      released = std::move(it->second.handle);
      modules_.erase(it);
    }
    return true;
  }

 private:
  struct Entry {
    DlHandle handle;
    unsigned loads = 0;
  };
  std::mutex mutex_;
  std::map<HMODULE, Entry> modules_;
};

LoadedModules& Loaded() {
  static auto* table = new LoadedModules;  // stays for static destructors that free modules
  return *table;
}

std::string ExecutablePath() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

// The file mapped at `base`, from the kernel's list of mappings.
std::string MappedFile(HMODULE base) {
  std::ifstream maps("/proc/self/maps");
  auto wanted = reinterpret_cast<std::uintptr_t>(base);
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t start = std::strtoull(line.c_str(), nullptr, 16);
    if (start != wanted)
      continue;
    std::size_t slash = line.find('/');
    return slash == std::string::npos ? std::string() : line.substr(slash);
  }
  return std::string();
}

HMODULE BaseOfHandle(void* handle) {
  link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr)
    return nullptr;
  return ModuleOfAddress(map->l_ld);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

// The names a Windows module name may have here: as given, then for "x.dll" "x.so" and "x".
std::vector<std::string> NameForms(std::string name) {
  for (char& c : name) {
    if (c == '\\')
      c = '/';
  }
  std::vector<std::string> forms{name};
  if (EndsWithNoCase(name, ".dll")) {
    std::string stem = name.substr(0, name.size() - 4);
    forms.push_back(stem + ".so");
    forms.push_back(stem);
  }
  return forms;
}

struct ObjectSearch {
  std::vector<std::string> names;
  HMODULE found = nullptr;
};

int MatchObject(dl_phdr_info* info, std::size_t, void* data) {
  auto* search = static_cast<ObjectSearch*>(data);
  std::string path = (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0')
                         ? std::string(info->dlpi_name)
                         : std::string();
  const void* inside = nullptr;
  for (int i = 0; i < info->dlpi_phnum && inside == nullptr; ++i) {
    if (info->dlpi_phdr[i].p_type == PT_LOAD) {
      inside = reinterpret_cast<const void*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
    }
  }
  if (inside == nullptr)
    return 0;
  HMODULE base = ModuleOfAddress(inside);
  if (path.empty() && base == ExecutableModule())
    path = ExecutablePath();
  if (path.empty())
    return 0;
  std::string file = std::filesystem::path(path).filename().string();
  for (const std::string& name : search->names) {
    std::error_code ec1, ec2;
    bool match = name.find('/') == std::string::npos
                     ? EqualsNoCase(file, name)
                     : std::filesystem::weakly_canonical(path, ec1) ==
                               std::filesystem::weakly_canonical(name, ec2) &&
                           !ec1 && !ec2;
    if (match) {
      search->found = base;
      return 1;
    }
  }
  return 0;
}

bool IsElfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  in.read(magic, sizeof magic);
  return in.gcount() == 4 && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
         magic[3] == 'F';
}

}  // namespace

HMODULE ModuleOfAddress(const void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0)
    return nullptr;
  return info.dli_fbase;
}

HMODULE ExecutableModule() {
  static HMODULE base = ModuleOfAddress(reinterpret_cast<const void*>(getauxval(AT_ENTRY)));
  return base;
}

std::string ModuleFilePath(HMODULE module) {
  if (module == nullptr || module == ExecutableModule())
    return ExecutablePath();
  Dl_info info{};
  if (dladdr(module, &info) == 0 || info.dli_fbase != module) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return std::string();
  }
  if (info.dli_fname != nullptr && info.dli_fname[0] == '/')
    return info.dli_fname;
  // A module loaded by a relative name: the kernel knows the file it mapped.
  std::string path = MappedFile(module);
  if (path.empty())
    SetLastError(ERROR_MOD_NOT_FOUND);
  return path;
}

}  // namespace platform

HMODULE GetModuleHandleA(LPCSTR name) {
  if (name == nullptr)
    return platform::ExecutableModule();
  platform::ObjectSearch search{platform::NameForms(name)};
  dl_iterate_phdr(platform::MatchObject, &search);
  if (search.found == nullptr)
    SetLastError(ERROR_MOD_NOT_FOUND);
  return search.found;
}

HMODULE GetModuleHandleW(LPCWSTR name) {
  if (name == nullptr)
    return platform::ExecutableModule();
  return GetModuleHandleA(platform::WideToUtf8(name).c_str());
}

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
  std::string path = platform::ModuleFilePath(module);
  if (path.empty())
    return 0;
  return platform::detail::CopyTruncated<char>(path, buffer, size);
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD size) {
  std::string path = platform::ModuleFilePath(module);
  if (path.empty())
    return 0;
  return platform::detail::CopyTruncated<wchar_t>(platform::Utf8ToWide(path), buffer, size);
}

HMODULE LoadLibraryA(LPCSTR name) {
  if (name == nullptr || *name == '\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::filesystem::path beside_executable =
      std::filesystem::path(platform::ExecutablePath()).parent_path();
  bool found_file = false;
  bool found_elf = false;
  for (const std::string& form : platform::NameForms(name)) {
    std::string candidate = form;
    std::error_code ec;
    if (form.find('/') != std::string::npos) {
      if (!std::filesystem::exists(form, ec))
        continue;
    } else if (std::filesystem::exists(beside_executable / form, ec)) {
      candidate = (beside_executable / form).string();
    }
    platform::DlHandle handle(dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
      if (std::filesystem::exists(candidate, ec)) {
        found_file = true;
        found_elf = found_elf || platform::IsElfFile(candidate);
      }
      continue;
    }
    HMODULE base = platform::BaseOfHandle(handle.get());
    if (base == nullptr)
      continue;
    return platform::Loaded().Add(std::move(handle), base);
  }
  // A file that is no ELF object is a bad image; one that is but cannot be loaded lacks a
  // library it needs.
  SetLastError(found_file && !found_elf ? ERROR_BAD_EXE_FORMAT : ERROR_MOD_NOT_FOUND);
  return nullptr;
}

HMODULE LoadLibraryW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  return LoadLibraryA(platform::WideToUtf8(name).c_str());
}

FARPROC GetProcAddress(HMODULE module, LPCSTR name) {
  // Names below 0x10000 are ordinals, which ELF objects do not have.
  if (module == nullptr || name == nullptr || reinterpret_cast<std::uintptr_t>(name) < 0x10000) {
    SetLastError(module == nullptr ? ERROR_MOD_NOT_FOUND : ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  platform::DlHandle handle;
  if (module == platform::ExecutableModule()) {
    handle.reset(dlopen(nullptr, RTLD_NOW));
  } else {
    std::string path = platform::ModuleFilePath(module);
    if (path.empty())
      return nullptr;
    // Already loaded: this only takes a reference for the look-up.
    handle.reset(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD));
  }
  if (!handle) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  void* symbol = dlsym(handle.get(), name);
  // dlsym also searches the module's dependencies; an export of one of them is not this
  // module's.
  if (symbol == nullptr || platform::ModuleOfAddress(symbol) != module) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  platform::DlHandle released;
  if (!platform::Loaded().Release(module, released)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  return TRUE;
}
