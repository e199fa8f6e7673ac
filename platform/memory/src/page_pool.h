// The process's physical pages: every allocation and every window, under one lock so that a page
// is never freed while a window is being mapped with it.
#pragma once

#include <cstddef>
#include <map>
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
  void* view_ = nullptr;
  std::size_t pages_ = 0;
  std::vector<bool> live_;
  std::size_t live_count_ = 0;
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

 private:
  PageAllocation* FindAllocation(PageFrame frame, std::size_t* page) const;

  mutable std::shared_mutex mutex_;
  std::map<PageFrame, std::unique_ptr<PageAllocation>> allocations_;  // by first frame
  std::set<PageWindow*> windows_;
  PageFrame next_frame_ = 1;
};

}  // namespace platform::memory
