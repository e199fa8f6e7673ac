// Physical memory for the memory test: locked pages held outside the program's address space and
// shown through windows that the caller maps them into a portion at a time. On Linux an allocation
// is a memory file, populated and locked through a read-only view; a window maps the file's pages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/error.h"
#include "platform/types.h"

using PULONG_PTR = ULONG_PTR*;

namespace platform::memory {

// Names one allocated page; never 0. Pages of one allocation have consecutive frame numbers.
using PageFrame = ULONG_PTR;

std::size_t PageSize();

// How much memory the calling process may still lock.
struct LockAllowance {
  bool unlimited = false;  // CAP_IPC_LOCK, or no RLIMIT_MEMLOCK
  ULONGLONG bytes = 0;     // when limited: RLIMIT_MEMLOCK less what the process has locked
  ULONGLONG limit = 0;     // when limited: RLIMIT_MEMLOCK itself
};
LockAllowance QueryLockAllowance();

// The lock-pages privilege: CAP_IPC_LOCK ("SeLockMemoryPrivilege"), or an RLIMIT_MEMLOCK that
// lets the process lock at least `bytes` (by default one line bounce section of the memory
// test, 4 MB).
inline constexpr ULONGLONG kMinimumLockBytes = 4194304;
bool HoldsLockPagesPrivilege(ULONGLONG bytes = kMinimumLockBytes);

// Allocates up to `count` locked pages and appends their frames to `frames`. When the lock
// allowance or the kernel gives fewer, fewer frames are appended and the result is still
// ERROR_SUCCESS. ERROR_PRIVILEGE_NOT_HELD when the process may lock no page at all,
// ERROR_NOT_ENOUGH_MEMORY when not even one page could be had.
DWORD AllocatePages(std::size_t count, std::vector<PageFrame>& frames);

// Frees allocated pages; they disappear from every window that shows them. Nothing is freed
// (ERROR_INVALID_PARAMETER) when one of the frames is not allocated.
DWORD FreePages(std::span<const PageFrame> frames);

// The number of pages allocated and not yet freed in this process.
std::size_t AllocatedPageCount();

// Where the allocation's own locked, read-only view shows a page; null for a frame that is not
// allocated. For inspection only: tests compare the physical frames behind a window with it.
const void* LockedViewOf(PageFrame frame);
// The frame a window made by VirtualAlloc(MEM_RESERVE | MEM_PHYSICAL) shows at the page of
// `address`; 0 for none or an address outside such a window. For inspection only.
PageFrame FrameShownAt(const void* address);

// A reserved range of address space that shows allocated pages where they are mapped and
// nothing elsewhere (an access there faults). Mapping replaces what was mapped before.
//
// A run of pages that leaves the window is kept mapped elsewhere, page tables and all, and moved
// back whole the next time a window shows the same run: the first access to a freshly built
// mapping costs a fault per page on some machines (a hypervisor fills its shadow tables page by
// page), the access to a moved one does not.
class PageWindow {
 public:
  // Reserves `bytes` (rounded up to whole pages). Null with *error set on failure.
  static std::unique_ptr<PageWindow> Reserve(std::size_t bytes, DWORD* error);
  ~PageWindow();
  PageWindow(const PageWindow&) = delete;
  PageWindow& operator=(const PageWindow&) = delete;

  void* base() const { return base_; }
  std::size_t size() const { return pages_ * PageSize(); }
  std::size_t pages() const { return pages_; }
  bool Contains(const void* address) const;

  // Maps `frames` one after the other from the page at `address`. ERROR_INVALID_PARAMETER when
  // the address is not a page of the window, the frames do not fit or one is not allocated;
  // nothing changes then. After a failing system call the pages asked for show nothing.
  DWORD Map(void* address, std::span<const PageFrame> frames);
  // Shows nothing in `pages` pages from `address`.
  DWORD Unmap(void* address, std::size_t pages);

  // The frame shown at a page of the window; 0 for none.
  PageFrame FrameAt(std::size_t page) const;

 private:
  friend class PagePool;
  struct Resident;
  PageWindow(void* base, std::size_t pages);
  DWORD ReserveRange(std::size_t first, std::size_t count);
  // Takes every mapping off `count` pages from `first`: runs wholly inside are kept for later
  // when `keep` is set, the rest of a run that reaches outside stays. Then reserves the pages.
  DWORD ClearRange(std::size_t first, std::size_t count, bool keep);
  // Called by the pool, locked exclusively: hides the pages whose frames are being freed.
  void HideFrames(const std::function<bool(PageFrame)>& is_freed);

  void* base_ = nullptr;
  std::size_t pages_ = 0;
  mutable std::mutex mutex_;
  std::vector<PageFrame> frames_;
  // The runs the window shows, each one mapping, by first page.
  std::vector<Resident> residents_;
};

// Memory figures of the machine and of the process's memory control group.
struct MemoryStatus {
  ULONGLONG total = 0;      // MemTotal
  ULONGLONG available = 0;  // MemAvailable
  // The tightest memory limit of the process's control group and its ancestors, with that
  // group's usage; none when no group limits memory.
  std::optional<ULONGLONG> cgroup_limit;
  std::optional<ULONGLONG> cgroup_usage;

  // What can be had without going beyond the group's limit: the available memory, no more than
  // the room left below the limit.
  ULONGLONG Usable() const;
  // The machine's memory or the group's limit, whichever is smaller.
  ULONGLONG Ceiling() const;
};

// Where the figures come from; tests point these at fixtures.
struct MemoryStatusSources {
  std::filesystem::path meminfo = "/proc/meminfo";
  std::filesystem::path self_cgroup = "/proc/self/cgroup";
  std::filesystem::path mountinfo = "/proc/self/mountinfo";
};

// Null when /proc/meminfo cannot be read; a missing or unreadable control group only leaves the
// group figures empty. Both cgroup v2 (memory.max, memory.current) and v1
// (memory.limit_in_bytes, memory.usage_in_bytes) hierarchies are read.
std::optional<MemoryStatus> ReadMemoryStatus(const MemoryStatusSources& sources = {});

}  // namespace platform::memory

// ---- Windows-shaped entry points ----

inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_RESERVE = 0x00002000;
inline constexpr DWORD MEM_DECOMMIT = 0x00004000;
inline constexpr DWORD MEM_RELEASE = 0x00008000;
inline constexpr DWORD MEM_PHYSICAL = 0x00400000;

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

// Supported: MEM_RESERVE | MEM_PHYSICAL with PAGE_READWRITE (a window for physical pages) and
// MEM_RESERVE | MEM_COMMIT (zero-filled memory), each at an address of the system's choice
// (`address` null). Other kinds: null with ERROR_INVALID_PARAMETER.
LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect);
// MEM_RELEASE with size 0 and the base VirtualAlloc returned; releasing a window leaves its
// pages allocated. Else FALSE with ERROR_INVALID_PARAMETER (MEM_DECOMMIT: ERROR_NOT_SUPPORTED).
BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType);

// The calling process only (GetCurrentProcess() or a handle to it). *numberOfPages asks for a
// count and receives the count allocated, which may be smaller; the frames go to pageArray.
BOOL AllocateUserPhysicalPages(HANDLE process, PULONG_PTR numberOfPages, PULONG_PTR pageArray);
// Maps the frames into a window made by VirtualAlloc(MEM_RESERVE | MEM_PHYSICAL) from the page
// at virtualAddress; a null pageArray unmaps that many pages instead.
BOOL MapUserPhysicalPages(PVOID virtualAddress, ULONG_PTR numberOfPages, PULONG_PTR pageArray);
// *numberOfPages receives the count freed (all or, on failure, none).
BOOL FreeUserPhysicalPages(HANDLE process, PULONG_PTR numberOfPages, PULONG_PTR pageArray);
