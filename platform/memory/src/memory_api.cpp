// The Windows-shaped entry points of physical memory: address space reservations by base
// address, and the physical page calls over the page pool.
#include <sys/mman.h>

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/memory.h"
#include "platform/process.h"
#include "platform/sysinfo.h"

namespace {

using platform::memory::PageFrame;
using platform::memory::PageSize;
using platform::memory::PageWindow;

// One VirtualAlloc result: a window for physical pages, or ordinary memory.
struct Region {
  // Length rounded up to whole pages; VirtualFree hands it to munmap.
  std::size_t bytes = 0;
  // Null for ordinary memory, which is how VirtualFree and WindowAt tell the two kinds apart.
  std::unique_ptr<PageWindow> window;
};

class RegionTable {
 public:
  // The table is never destroyed, so calls made while static objects are torn down at exit still
  // find it.
  static RegionTable& Instance() {
    static RegionTable* table = new RegionTable;
    return *table;
  }

  // Held exclusively to add or remove a region. Held shared for as long as a window found through
  // WindowAt is in use, since removal could otherwise destroy the window under its user.
  std::shared_mutex mutex;
  // Keyed by base address; the ordering is what lets WindowAt search by an inner address.
  std::map<std::uintptr_t, Region> regions;

  // The window holding `address`; the caller holds the mutex.
  PageWindow* WindowAt(const void* address) {
    // upper_bound finds the first region that starts after the address, so the one before it is
    // the only candidate. With regions at 0x10000 and 0x40000, address 0x12000 finds 0x40000 and
    // steps back to 0x10000. Contains then rejects an address in the gap behind that region.
    auto it = regions.upper_bound(reinterpret_cast<std::uintptr_t>(address));
    if (it == regions.begin())
      return nullptr;
    --it;
    PageWindow* window = it->second.window.get();
    return window != nullptr && window->Contains(address) ? window : nullptr;
  }
};

bool IsCurrentProcess(HANDLE process) {
  if (process == GetCurrentProcess())
    return true;
  // Asking for the process id may set the last error, so the caller's value is put back; this
  // check is a question and not a failure.
  DWORD saved = GetLastError();
  bool ours = GetProcessId(process) == GetCurrentProcessId();
  SetLastError(saved);
  return ours;
}

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
  if (address != nullptr || size == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Rounds up to whole pages: with 4096-byte pages, 5000 bytes become 9095 / 4096 = 2 pages, or
  // 8192 bytes.
  const std::size_t bytes = (size + PageSize() - 1) / PageSize() * PageSize();
  Region region;
  region.bytes = bytes;
  void* base = nullptr;
  if (allocationType == (MEM_RESERVE | MEM_PHYSICAL) && protect == PAGE_READWRITE) {
    DWORD error = ERROR_SUCCESS;
    region.window = PageWindow::Reserve(bytes, &error);
    if (!region.window) {
      SetLastError(error);
      return nullptr;
    }
    base = region.window->base();
  } else if ((allocationType == (MEM_RESERVE | MEM_COMMIT) || allocationType == MEM_COMMIT) &&
             (protect == PAGE_READWRITE || protect == PAGE_READONLY || protect == PAGE_NOACCESS)) {
    int prot = protect == PAGE_READWRITE  ? PROT_READ | PROT_WRITE
               : protect == PAGE_READONLY ? PROT_READ
                                          : PROT_NONE;
    // Anonymous private mappings start zero-filled, as committed memory must.
    base = ::mmap(nullptr, bytes, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
  } else {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  RegionTable& table = RegionTable::Instance();
  // The lock covers just the insertion, so reserving address space does not hold up other threads'
  // mapping calls.
  std::unique_lock lock(table.mutex);
  table.regions.emplace(reinterpret_cast<std::uintptr_t>(base), std::move(region));
  return base;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
  if (freeType == MEM_DECOMMIT)
    return Fail(ERROR_NOT_SUPPORTED);
  if (freeType != MEM_RELEASE || size != 0)
    return Fail(ERROR_INVALID_PARAMETER);
  // Declared outside the locked block, so a window is destroyed on return, after the lock is
  // released. The entry also leaves the table before its address range is given up: otherwise
  // another thread could be handed the same base while the old key still stood, and its emplace
  // would insert nothing.
  Region region;
  {
    RegionTable& table = RegionTable::Instance();
    std::unique_lock lock(table.mutex);
    // An exact match on the base; an address inside a region is not found.
    auto it = table.regions.find(reinterpret_cast<std::uintptr_t>(address));
    if (it == table.regions.end())
      return Fail(ERROR_INVALID_ADDRESS);
    region = std::move(it->second);
    table.regions.erase(it);
  }
  if (!region.window)
    ::munmap(address, region.bytes);
  return TRUE;
}

BOOL AllocateUserPhysicalPages(HANDLE process, PULONG_PTR numberOfPages, PULONG_PTR pageArray) {
  if (numberOfPages == nullptr || pageArray == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  if (!IsCurrentProcess(process)) {
    *numberOfPages = 0;
    return Fail(ERROR_NOT_SUPPORTED);
  }
  std::vector<PageFrame> frames;
  // *numberOfPages is the request here and the result below. The frames are collected in a vector
  // first, so pageArray stays untouched on failure.
  DWORD error = platform::memory::AllocatePages(*numberOfPages, frames);
  if (error != ERROR_SUCCESS) {
    *numberOfPages = 0;
    return Fail(error);
  }
  // May copy fewer frames than were asked for, but pageArray needs room for the full request.
  std::copy(frames.begin(), frames.end(), pageArray);
  *numberOfPages = frames.size();
  return TRUE;
}

BOOL MapUserPhysicalPages(PVOID virtualAddress, ULONG_PTR numberOfPages, PULONG_PTR pageArray) {
  RegionTable& table = RegionTable::Instance();
  // Shared: workers map their own windows at the same time; only VirtualFree excludes them.
  std::shared_lock lock(table.mutex);
  // The address may lie anywhere in a window here; Map and Unmap check page alignment and fit
  // themselves.
  PageWindow* window = table.WindowAt(virtualAddress);
  if (window == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  DWORD error =
      pageArray == nullptr
          ? window->Unmap(virtualAddress, numberOfPages)
          : window->Map(virtualAddress, std::span<const PageFrame>(pageArray, numberOfPages));
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

namespace platform::memory {

PageFrame FrameShownAt(const void* address) {
  RegionTable& table = RegionTable::Instance();
  std::shared_lock lock(table.mutex);
  PageWindow* window = table.WindowAt(address);
  if (window == nullptr)
    return 0;
  // The division rounds down, so any byte of a page names that page: with 4096-byte pages, offset
  // 5000 is page 1.
  const auto offset = static_cast<std::size_t>(static_cast<const std::byte*>(address) -
                                               static_cast<const std::byte*>(window->base()));
  return window->FrameAt(offset / PageSize());
}

}  // namespace platform::memory

BOOL FreeUserPhysicalPages(HANDLE process, PULONG_PTR numberOfPages, PULONG_PTR pageArray) {
  // A null array is accepted together with a count of 0, which makes an empty span.
  if (numberOfPages == nullptr || (pageArray == nullptr && *numberOfPages != 0))
    return Fail(ERROR_INVALID_PARAMETER);
  if (!IsCurrentProcess(process)) {
    *numberOfPages = 0;
    return Fail(ERROR_NOT_SUPPORTED);
  }
  // Freeing is all or nothing, so on success *numberOfPages already holds the count freed and is
  // left as it is.
  DWORD error = platform::memory::FreePages(std::span<const PageFrame>(pageArray, *numberOfPages));
  if (error != ERROR_SUCCESS) {
    *numberOfPages = 0;
    return Fail(error);
  }
  return TRUE;
}
