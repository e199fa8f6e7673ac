// Resources of our binaries: the entries of the ".wendrel_resources" section, each the magic,
// its type, its name and its size in decimal (all NUL-terminated), then the bytes. Entries are
// found by their magic, so that padding the linker or a sanitizer puts between them is passed
// over.
#include "platform/resource.h"

#include <charconv>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "elf_section.h"
#include "platform/error.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

constexpr std::string_view kSectionName = ".wendrel_resources";
constexpr std::string_view kEntryMagic{"WENDREL-RESOURCE-1\0", 19};
constexpr std::uint64_t kMaxSection = 16 * 1024 * 1024;

struct Resource {
  std::string type;
  std::string name;
  std::string data;
};

using ModuleResources = std::list<Resource>;

// Takes one NUL-terminated text at `pos`; false at the end of the bytes.
bool NextText(std::string_view bytes, std::size_t& pos, std::string_view& text) {
  std::size_t end = bytes.find('\0', pos);
  if (end == std::string_view::npos)
    return false;
  text = bytes.substr(pos, end - pos);
  pos = end + 1;
  return true;
}

DWORD ParseEntries(std::string_view bytes, ModuleResources& out) {
  std::size_t pos = 0;
  for (;;) {
    std::size_t start = bytes.find(kEntryMagic, pos);
    if (start == std::string_view::npos)
      return out.empty() ? ERROR_RESOURCE_DATA_NOT_FOUND : ERROR_SUCCESS;
    pos = start + kEntryMagic.size();
    std::string_view type, name, size_text;
    if (!NextText(bytes, pos, type) || !NextText(bytes, pos, name) ||
        !NextText(bytes, pos, size_text)) {
      return ERROR_INVALID_DATA;
    }
    std::size_t size = 0;
    auto [end, error] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size);
    if (error != std::errc() || end != size_text.data() + size_text.size() || size_text.empty() ||
        size > bytes.size() - pos) {
      return ERROR_INVALID_DATA;
    }
    out.push_back(Resource{std::string(type), std::string(name), std::string(bytes.substr(pos, size))});
    pos += size;
  }
}

// Every module's resources, read once; the entries never move, so their addresses are the
// handles.
class ResourceStore {
 public:
  static ResourceStore& Instance() {
    static auto* store = new ResourceStore;  // outlives every static destructor that may ask
    return *store;
  }

  const Resource* Find(HMODULE module, std::string_view name, std::string_view type,
                       DWORD& error) {
    if (module == nullptr)
      module = platform::ExecutableModule();
    std::string path = platform::ModuleFilePath(module);
    if (path.empty()) {
      error = ERROR_MOD_NOT_FOUND;
      return nullptr;
    }
    // The running program's own file, even when its path has been replaced since.
    if (module == platform::ExecutableModule())
      path = "/proc/self/exe";
    std::lock_guard<std::mutex> hold(lock_);
    auto key = std::make_pair(module, path);
    auto it = modules_.find(key);
    if (it == modules_.end()) {
      std::string bytes;
      bool program = false;
      error = platform::ReadElfSection(path, kSectionName, kMaxSection, bytes, program);
      if (error == ERROR_RESOURCE_TYPE_NOT_FOUND)
        error = ERROR_RESOURCE_DATA_NOT_FOUND;
      ModuleResources entries;
      if (error == ERROR_SUCCESS)
        error = ParseEntries(bytes, entries);
      if (error != ERROR_SUCCESS)
        return nullptr;
      it = modules_.emplace(key, std::move(entries)).first;
      for (const Resource& entry : it->second)
        known_.insert(&entry);
    }
    bool type_seen = false;
    for (const Resource& entry : it->second) {
      if (!platform::EqualsNoCase(entry.type, type))
        continue;
      type_seen = true;
      if (platform::EqualsNoCase(entry.name, name)) {
        error = ERROR_SUCCESS;
        return &entry;
      }
    }
    error = type_seen ? ERROR_RESOURCE_NAME_NOT_FOUND : ERROR_RESOURCE_TYPE_NOT_FOUND;
    return nullptr;
  }

  const Resource* Known(HRSRC handle) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = known_.find(reinterpret_cast<const Resource*>(handle));
    return it != known_.end() ? *it : nullptr;
  }

 private:
  std::mutex lock_;
  std::map<std::pair<HMODULE, std::string>, ModuleResources> modules_;
  std::set<const Resource*> known_;
};

std::string ResourceName(LPCSTR name) {
  if (IS_INTRESOURCE(name))
    return "#" + std::to_string(reinterpret_cast<ULONG_PTR>(name));
  return name;
}

}  // namespace

HRSRC FindResourceA(HMODULE module, LPCSTR name, LPCSTR type) {
  if (name == nullptr || type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  DWORD error = ERROR_SUCCESS;
  const Resource* found =
      ResourceStore::Instance().Find(module, ResourceName(name), ResourceName(type), error);
  if (found == nullptr) {
    SetLastError(error);
    return nullptr;
  }
  return reinterpret_cast<HRSRC>(const_cast<Resource*>(found));
}

HGLOBAL LoadResource(HMODULE /*module*/, HRSRC resource) {
  const Resource* entry = ResourceStore::Instance().Known(resource);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return const_cast<char*>(entry->data.data());
}

LPVOID LockResource(HGLOBAL data) {
  return data;
}

DWORD SizeofResource(HMODULE /*module*/, HRSRC resource) {
  const Resource* entry = ResourceStore::Instance().Known(resource);
  if (entry == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return static_cast<DWORD>(entry->data.size());
}

BOOL FreeResource(HGLOBAL /*data*/) {
  return FALSE;  // as on Windows: nothing to free, and the result says so
}
