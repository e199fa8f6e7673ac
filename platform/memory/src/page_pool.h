// The process's physical pages: every allocation and every window, under one lock so that a page
// is never freed while a window is being mapped with it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <vector>

#include "platform/memory.h"
#include "platform/owned_fd.h"

namespace platform::memory {

// One allocation: a memory file of `pages` pages, populated and locked through a read-only
// view. The view keeps the pages resident; windows map the same file pages read/write.
class PageAllocation {
 public:
  // Exactly `pages` pages, or null with the errno that stopped it in *err.
  static std::unique_ptr<PageAllocation> Create(std::size_t pages, int* err);
  ~PageAllocation();
  PageAllocation(const PageAllocation&) = delete;
  PageAllocation& operator=(const PageAllocation&) = delete;

  int fd() const { return fd_.get(); }
  // Never the same for two allocations of the process, also when one takes the other's place.
  std::uint64_t serial() const { return serial_; }
  std::size_t pages() const { return pages_; }
  const std::byte* view() const { return static_cast<const std::byte*>(view_); }
  bool live(std::size_t page) const { return live_[page]; }
  std::size_t live_count() const { return live_count_; }

  void MarkFreed(std::size_t page);
  // Gives the memory of freed pages back to the system.
  void Release(std::size_t first, std::size_t count);

 private:
  PageAllocation(OwnedFd fd, void* view, std::size_t pages);

  OwnedFd fd_;
  std::uint64_t serial_ = 0;
  void* view_ = nullptr;
  std::size_t pages_ = 0;
  std::vector<bool> live_;
  std::size_t live_count_ = 0;
};

// Mappings of runs of pages that no window shows at present, each kept at an address of its own
// with its page tables, so that a window can take the run back by moving them (mremap) instead
// of building a new mapping. A run is kept at an address with the same offset from a page
// table's span as where it was shown, so that the kernel moves whole page tables.
class RunCache {
 public:
  struct Slot {
    const PageAllocation* allocation = nullptr;
    std::uint64_t serial = 0;  // the allocation's
    std::size_t page = 0;   // the run's first page in the allocation
    std::size_t count = 0;  // pages
    void* at = nullptr;     // where the run is mapped while kept
    ~Slot();
  };

  // The bytes one page table maps (512 pages of 4 KB: 2 MB).
  static std::size_t TableSpan();
  // Whether kept runs can be moved at all (MREMAP_DONTUNMAP on shared mappings, Linux 5.13).
  static bool Enabled();
  static void Disable();

  // A reserved address for a run to be kept at, `offset` bytes past a page table's span; null
  // when no address space is left.
  static std::unique_ptr<Slot> NewSlot(const PageAllocation* allocation, std::size_t page,
                                       std::size_t count, std::size_t offset);
  // Takes the kept run out of the cache for the caller to move; null when none is kept.
  std::unique_ptr<Slot> Take(const PageAllocation* allocation, std::size_t page,
                             std::size_t count);
  // Keeps a run the caller has moved to its slot; the runs kept longest go when more than
  // `budget` bytes or too many runs are kept.
  void Keep(std::unique_ptr<Slot> slot, std::size_t budget);
  // Forgets the kept runs that hold a page `stale` names.
  void Drop(const std::function<bool(const Slot&)>& stale);
  std::size_t KeptRuns() const;

 private:
  mutable std::mutex mutex_;
  std::list<std::unique_ptr<Slot>> kept_;  // longest kept first
  std::size_t kept_bytes_ = 0;
};

class PagePool {
 public:
  static PagePool& Instance();

  DWORD Allocate(std::size_t count, std::vector<PageFrame>& frames);
  DWORD Free(std::span<const PageFrame> frames);
  std::size_t AllocatedPages() const;
  const void* ViewOf(PageFrame frame) const;

  void Register(PageWindow* window);
  void Unregister(PageWindow* window);

  struct Location {
    const PageAllocation* allocation = nullptr;
    std::size_t page = 0;
  };
  // A live frame's place; the caller holds the lock.
  std::optional<Location> Find(PageFrame frame) const;

  std::shared_mutex& mutex() const { return mutex_; }
  RunCache& runs() { return runs_; }
  // Bytes allocated, for the cache's budget; read without the lock.
  std::size_t AllocatedBytes() const { return allocated_bytes_.load(); }

 private:
  PageAllocation* FindAllocation(PageFrame frame, std::size_t* page) const;

  mutable std::shared_mutex mutex_;
  std::map<PageFrame, std::unique_ptr<PageAllocation>> allocations_;  // by first frame
  std::set<PageWindow*> windows_;
  PageFrame next_frame_ = 1;
  RunCache runs_;
  std::atomic<std::size_t> allocated_bytes_{0};
};

// A run of one allocation's pages that a window shows as one mapping.
struct PageWindow::Resident {
  std::size_t first = 0;  // window page
  std::size_t count = 0;
  const PageAllocation* allocation = nullptr;
  std::size_t page = 0;  // the allocation's page shown at `first`
  // The kept run's slot it came from, whose address it goes back to.
  std::unique_ptr<RunCache::Slot> slot;
};

}  // namespace platform::memory
