// Physical page allocations in memory files and the windows that show them.
#include "page_pool.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <mutex>

namespace platform::memory {

namespace {

// The kernel's answers that mean "not that much": worth trying again with fewer pages.
bool MeansTooMuch(int err) {
  return err == ENOMEM || err == ENOSPC || err == EAGAIN || err == EPERM || err == EFBIG;
}

DWORD MappingError(int err) {
  return err == ENOMEM || err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : Win32ErrorFromErrno(err);
}

#ifndef MREMAP_DONTUNMAP
#define MREMAP_DONTUNMAP 4
#endif

// At most this many runs are kept: each is a mapping of its own, and the process's mappings are
// limited (vm.max_map_count, 65530 by default).
constexpr std::size_t kMaximumKeptRuns = 8192;

std::atomic<bool> g_keep_runs{true};

// Address space of `bytes` that nothing shows, `offset` bytes past a multiple of `align`; the
// rest of what was reserved to find it is given back. Null when there is none.
void* ReserveAligned(std::size_t bytes, std::size_t align, std::size_t offset) {
  const std::size_t total = bytes + align;
  void* raw = ::mmap(nullptr, total, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  std::uintptr_t at = start - start % align + offset % align;
  if (at < start)
    at += align;
  const std::size_t head = at - start;
  if (head != 0)
    ::munmap(raw, head);
  if (total - head - bytes != 0)
    ::munmap(reinterpret_cast<void*>(at + bytes), total - head - bytes);
  return reinterpret_cast<void*>(at);
}

// Moves the mapping of `bytes` at `from` to `to` with its page tables; `from` keeps a mapping
// without pages, so that no other code can take its address meanwhile.
bool MoveMapping(void* from, std::size_t bytes, void* to) {
  void* done = ::mremap(from, bytes, bytes, MREMAP_MAYMOVE | MREMAP_FIXED | MREMAP_DONTUNMAP, to);
  if (done != MAP_FAILED)
    return true;
  if (errno == EINVAL)
    RunCache::Disable();
  return false;
}

std::size_t OffsetIn(const void* address, std::size_t span) {
  return reinterpret_cast<std::uintptr_t>(address) % span;
}

}  // namespace

std::size_t PageSize() {
  static const std::size_t size = [] {
    long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
  }();
  return size;
}

namespace {

// The memory nodes the process may allocate on (Mems_allowed_list), as a mask of the first 64.
std::uint64_t AllowedNodes() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Mems_allowed_list:", 0) != 0)
      continue;
    std::uint64_t mask = 0;
    std::istringstream list(line.substr(18));
    for (std::string range; std::getline(list, range, ',');) {
      unsigned long first = 0;
      unsigned long last = 0;
      const int got = std::sscanf(range.c_str(), "%lu-%lu", &first, &last);
      if (got < 1)
        continue;
      if (got == 1)
        last = first;
      for (unsigned long node = first; node <= last && node < 64; ++node)
        mask |= std::uint64_t{1} << node;
    }
    return mask;
  }
  return 0;
}

// On a machine of several memory nodes the pages of an allocation are spread over all of them,
// page by page: every worker, wherever its processor is, then meets the same share of near and
// far memory in every buffer, and workers of one pass take equally long.
void InterleaveOverNodes(void* view, std::size_t bytes) {
  constexpr int kInterleave = 3;  // MPOL_INTERLEAVE
  static const std::uint64_t nodes = AllowedNodes();
  if (__builtin_popcountll(nodes) < 2)
    return;
  unsigned long mask = static_cast<unsigned long>(nodes);
  // A failure leaves the kernel's own placement; the test runs all the same.
  ::syscall(SYS_mbind, view, bytes, kInterleave, &mask, sizeof mask * 8 + 1, 0);
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

// Asks for huge pages for a mapping of a memory file: where the kernel gives memory files huge
// pages (transparent_hugepage/shmem_enabled), a window then needs one page table entry for 2 MB
// instead of 512. Elsewhere the mapping stays as it is.
void AskForHugePages(void* at, std::size_t bytes) {
  ::madvise(at, bytes, MADV_HUGEPAGE);
}

// Maps `bytes` of `fd` from `offset` at `at` read/write, with every page table entry made now.
void* MapPopulated(void* at, std::size_t bytes, int fd, off_t offset) {
  void* done = ::mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, offset);
  if (done == MAP_FAILED)
    return done;
  // Huge pages are asked for before the entries are made, which only then can be huge ones.
  AskForHugePages(done, bytes);
  if (::madvise(done, bytes, MADV_POPULATE_WRITE) == 0)
    return done;
  // A kernel before 5.14: the mapping's own populate.
  return ::mmap(at, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd,
                offset);
}

}  // namespace

// ---- PageAllocation ----

PageAllocation::PageAllocation(OwnedFd fd, void* view, std::size_t pages)
    : fd_(std::move(fd)), view_(view), pages_(pages), live_(pages, true), live_count_(pages) {
  static std::atomic<std::uint64_t> serials{0};
  serial_ = ++serials;
}

PageAllocation::~PageAllocation() {
  if (view_ != nullptr)
    ::munmap(view_, pages_ * PageSize());
}

std::unique_ptr<PageAllocation> PageAllocation::Create(std::size_t pages, int* err) {
  const std::size_t bytes = pages * PageSize();
  OwnedFd fd(::memfd_create("wendrel-physical-pages", MFD_CLOEXEC));
  if (!fd.valid()) {
    *err = errno;
    return nullptr;
  }
  if (::ftruncate(fd.get(), static_cast<off_t>(bytes)) != 0) {
    *err = errno;
    return nullptr;
  }
  void* view = ::mmap(nullptr, bytes, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (view == MAP_FAILED) {
    *err = errno;
    return nullptr;
  }
  InterleaveOverNodes(view, bytes);
  AskForHugePages(view, bytes);
  // Every page is made up front, so that the test later meets no allocation failure of its own.
  if (::fallocate(fd.get(), 0, 0, static_cast<off_t>(bytes)) != 0) {
    *err = errno;
    ::munmap(view, bytes);
    return nullptr;
  }
  // The system call itself: sanitizer runtimes turn the library's mlock into a no-op.
  if (::syscall(SYS_mlock, view, bytes) != 0) {
    *err = errno;
    ::munmap(view, bytes);
    return nullptr;
  }
  // The file's pages were made one by one; where huge pages are to be had, they become huge
  // ones now (and stay locked), not later behind the test's back.
  ::madvise(view, bytes, MADV_COLLAPSE);
  return std::unique_ptr<PageAllocation>(new PageAllocation(std::move(fd), view, pages));
}

void PageAllocation::MarkFreed(std::size_t page) {
  if (live_[page]) {
    live_[page] = false;
    --live_count_;
  }
}

void PageAllocation::Release(std::size_t first, std::size_t count) {
  // The pages leave the file and every mapping of it; what remains stays locked.
  ::fallocate(fd_.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
              static_cast<off_t>(first * PageSize()), static_cast<off_t>(count * PageSize()));
}

// ---- RunCache ----

RunCache::Slot::~Slot() {
  if (at != nullptr)
    ::munmap(at, count * PageSize());
}

std::size_t RunCache::TableSpan() {
  return PageSize() / sizeof(std::uint64_t) * PageSize();
}

bool RunCache::Enabled() {
  return g_keep_runs.load(std::memory_order_relaxed);
}

void RunCache::Disable() {
  g_keep_runs.store(false, std::memory_order_relaxed);
}

std::unique_ptr<RunCache::Slot> RunCache::NewSlot(const PageAllocation* allocation,
                                                  std::size_t page, std::size_t count,
                                                  std::size_t offset) {
  void* at = ReserveAligned(count * PageSize(), TableSpan(), offset);
  if (at == nullptr)
    return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->allocation = allocation;
  slot->serial = allocation->serial();
  slot->page = page;
  slot->count = count;
  slot->at = at;
  return slot;
}

std::unique_ptr<RunCache::Slot> RunCache::Take(const PageAllocation* allocation, std::size_t page,
                                               std::size_t count) {
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    Slot& slot = **it;
    if (slot.serial == allocation->serial() && slot.page == page && slot.count == count) {
      std::unique_ptr<Slot> taken = std::move(*it);
      kept_.erase(it);
      kept_bytes_ -= count * PageSize();
      return taken;
    }
  }
  return nullptr;
}

void RunCache::Keep(std::unique_ptr<Slot> slot, std::size_t budget) {
  std::list<std::unique_ptr<Slot>> gone;
  std::lock_guard lock(mutex_);
  kept_bytes_ += slot->count * PageSize();
  kept_.push_back(std::move(slot));
  while (!kept_.empty() && (kept_bytes_ > budget || kept_.size() > kMaximumKeptRuns)) {
    kept_bytes_ -= kept_.front()->count * PageSize();
    gone.splice(gone.end(), kept_, kept_.begin());
  }
}

void RunCache::Drop(const std::function<bool(const Slot&)>& stale) {
  std::list<std::unique_ptr<Slot>> gone;
  std::lock_guard lock(mutex_);
  for (auto it = kept_.begin(); it != kept_.end();) {
    auto next = std::next(it);
    if (stale(**it)) {
      kept_bytes_ -= (*it)->count * PageSize();
      gone.splice(gone.end(), kept_, it);
    }
    it = next;
  }
}

std::size_t RunCache::KeptRuns() const {
  std::lock_guard lock(mutex_);
  return kept_.size();
}

// ---- PagePool ----

PagePool& PagePool::Instance() {
  // Never destroyed: windows held in static objects may still unregister during exit.
  static PagePool* pool = new PagePool;
  return *pool;
}

DWORD PagePool::Allocate(std::size_t count, std::vector<PageFrame>& frames) {
  if (count == 0)
    return ERROR_INVALID_PARAMETER;
  std::size_t want = count;
  LockAllowance allowance = QueryLockAllowance();
  if (!allowance.unlimited) {
    std::size_t room = static_cast<std::size_t>(allowance.bytes / PageSize());
    if (room == 0)
      return allowance.limit < PageSize() ? ERROR_PRIVILEGE_NOT_HELD : ERROR_NOT_ENOUGH_MEMORY;
    want = std::min(want, room);
  }
  std::unique_ptr<PageAllocation> allocation;
  int err = 0;
  while (want > 0) {
    allocation = PageAllocation::Create(want, &err);
    if (allocation)
      break;
    if (!MeansTooMuch(err))
      return Win32ErrorFromErrno(err);
    want /= 2;
  }
  if (!allocation)
    return err == EPERM ? ERROR_PRIVILEGE_NOT_HELD : ERROR_NOT_ENOUGH_MEMORY;

  std::unique_lock lock(mutex_);
  PageFrame first = next_frame_;
  // A gap between allocations keeps their frames from looking consecutive.
  next_frame_ += want + 1;
  frames.reserve(frames.size() + want);
  for (std::size_t i = 0; i < want; ++i)
    frames.push_back(first + i);
  allocations_.emplace(first, std::move(allocation));
  allocated_bytes_ += want * PageSize();
  return ERROR_SUCCESS;
}

PageAllocation* PagePool::FindAllocation(PageFrame frame, std::size_t* page) const {
  auto it = allocations_.upper_bound(frame);
  if (it == allocations_.begin())
    return nullptr;
  --it;
  if (frame - it->first >= it->second->pages())
    return nullptr;
  *page = frame - it->first;
  return it->second.get();
}

std::optional<PagePool::Location> PagePool::Find(PageFrame frame) const {
  std::size_t page = 0;
  PageAllocation* allocation = FindAllocation(frame, &page);
  if (allocation == nullptr || !allocation->live(page))
    return std::nullopt;
  return Location{allocation, page};
}

DWORD PagePool::Free(std::span<const PageFrame> frames) {
  std::vector<PageFrame> sorted(frames.begin(), frames.end());
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return ERROR_INVALID_PARAMETER;

  std::unique_lock lock(mutex_);
  for (PageFrame frame : sorted) {
    if (!Find(frame))
      return ERROR_INVALID_PARAMETER;
  }
  for (PageFrame frame : sorted) {
    std::size_t page = 0;
    FindAllocation(frame, &page)->MarkFreed(page);
  }
  auto is_freed = [this](PageFrame frame) {
    std::size_t page = 0;
    PageAllocation* allocation = FindAllocation(frame, &page);
    return allocation != nullptr && !allocation->live(page);
  };
  for (PageWindow* window : windows_)
    window->HideFrames(is_freed);
  runs_.Drop([](const RunCache::Slot& slot) {
    for (std::size_t page = slot.page; page < slot.page + slot.count; ++page) {
      if (!slot.allocation->live(page))
        return true;
    }
    return false;
  });
  allocated_bytes_ -= sorted.size() * PageSize();

  // Whole allocations go at once; the pages of partly freed ones go run by run.
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t page = 0;
    PageAllocation* allocation = FindAllocation(sorted[i], &page);
    std::size_t run = 1;
    while (i + run < sorted.size() && sorted[i + run] == sorted[i] + run &&
           page + run < allocation->pages())
      ++run;
    if (allocation->live_count() != 0)
      allocation->Release(page, run);
    i += run;
  }
  for (auto it = allocations_.begin(); it != allocations_.end();) {
    if (it->second->live_count() == 0)
      it = allocations_.erase(it);
    else
      ++it;
  }
  return ERROR_SUCCESS;
}

std::size_t PagePool::AllocatedPages() const {
  std::shared_lock lock(mutex_);
  std::size_t count = 0;
  for (const auto& entry : allocations_)
    count += entry.second->live_count();
  return count;
}

const void* PagePool::ViewOf(PageFrame frame) const {
  std::shared_lock lock(mutex_);
  std::optional<Location> location = Find(frame);
  if (!location)
    return nullptr;
  return location->allocation->view() + location->page * PageSize();
}

void PagePool::Register(PageWindow* window) {
  std::unique_lock lock(mutex_);
  windows_.insert(window);
}

void PagePool::Unregister(PageWindow* window) {
  std::unique_lock lock(mutex_);
  windows_.erase(window);
}

// ---- PageWindow ----

PageWindow::PageWindow(void* base, std::size_t pages)
    : base_(base), pages_(pages), frames_(pages, 0) {}

std::unique_ptr<PageWindow> PageWindow::Reserve(std::size_t bytes, DWORD* error) {
  const std::size_t page = PageSize();
  const std::size_t pages = (bytes + page - 1) / page;
  if (pages == 0) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // At a page table's span, so that runs move in and out with whole page tables.
  void* base = ReserveAligned(pages * page, RunCache::TableSpan(), 0);
  if (base == nullptr) {
    *error = MappingError(errno);
    return nullptr;
  }
  std::unique_ptr<PageWindow> window(new PageWindow(base, pages));
  PagePool::Instance().Register(window.get());
  *error = ERROR_SUCCESS;
  return window;
}

PageWindow::~PageWindow() {
  PagePool::Instance().Unregister(this);
  residents_.clear();
  ::munmap(base_, size());
}

bool PageWindow::Contains(const void* address) const {
  auto* byte = static_cast<const std::byte*>(address);
  auto* base = static_cast<const std::byte*>(base_);
  return byte >= base && byte < base + size();
}

PageFrame PageWindow::FrameAt(std::size_t page) const {
  std::lock_guard lock(mutex_);
  return page < pages_ ? frames_[page] : 0;
}

DWORD PageWindow::ReserveRange(std::size_t first, std::size_t count) {
  void* at = static_cast<std::byte*>(base_) + first * PageSize();
  void* done = ::mmap(at, count * PageSize(), PROT_NONE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  std::fill_n(frames_.begin() + static_cast<std::ptrdiff_t>(first), count, PageFrame{0});
  return done == MAP_FAILED ? MappingError(errno) : ERROR_SUCCESS;
}

DWORD PageWindow::ClearRange(std::size_t first, std::size_t count, bool keep) {
  const std::size_t page = PageSize();
  const std::size_t end = first + count;
  RunCache& runs = PagePool::Instance().runs();
  std::vector<Resident> staying;
  for (Resident& resident : residents_) {
    const std::size_t resident_end = resident.first + resident.count;
    if (resident_end <= first || resident.first >= end) {
      staying.push_back(std::move(resident));
      continue;
    }
    if (resident.first >= first && resident_end <= end) {
      if (!keep || !RunCache::Enabled())
        continue;
      // The whole run leaves: it is kept mapped elsewhere, with its page tables.
      void* at = static_cast<std::byte*>(base_) + resident.first * page;
      const std::size_t offset = OffsetIn(at, RunCache::TableSpan());
      std::unique_ptr<RunCache::Slot> slot = std::move(resident.slot);
      if (!slot || OffsetIn(slot->at, RunCache::TableSpan()) != offset)
        slot = RunCache::NewSlot(resident.allocation, resident.page, resident.count, offset);
      if (slot && MoveMapping(at, resident.count * page, slot->at))
        runs.Keep(std::move(slot), PagePool::Instance().AllocatedBytes());
      continue;
    }
    // The run reaches outside: what lies outside stays shown, as a run of its own.
    if (resident.first < first) {
      Resident before;
      before.first = resident.first;
      before.count = first - resident.first;
      before.allocation = resident.allocation;
      before.page = resident.page;
      staying.push_back(std::move(before));
    }
    if (resident_end > end) {
      Resident after;
      after.first = end;
      after.count = resident_end - end;
      after.allocation = resident.allocation;
      after.page = resident.page + (end - resident.first);
      staying.push_back(std::move(after));
    }
  }
  residents_ = std::move(staying);
  return ReserveRange(first, count);
}

DWORD PageWindow::Map(void* address, std::span<const PageFrame> frames) {
  if (!Contains(address))
    return ERROR_INVALID_PARAMETER;
  const std::size_t page = PageSize();
  const std::size_t offset =
      static_cast<std::size_t>(static_cast<std::byte*>(address) - static_cast<std::byte*>(base_));
  if (offset % page != 0 || frames.size() > pages_ - offset / page)
    return ERROR_INVALID_PARAMETER;
  const std::size_t first = offset / page;

  PagePool& pool = PagePool::Instance();
  std::shared_lock pool_lock(pool.mutex());
  std::vector<PagePool::Location> locations;
  locations.reserve(frames.size());
  for (PageFrame frame : frames) {
    std::optional<PagePool::Location> location = pool.Find(frame);
    if (!location)
      return ERROR_INVALID_PARAMETER;
    locations.push_back(*location);
  }

  std::lock_guard lock(mutex_);
  // What the pages showed goes first, kept for later where it was a whole run. Pages that show
  // nothing are reserved already.
  const bool showing = std::any_of(residents_.begin(), residents_.end(), [&](const Resident& r) {
    return r.first < first + frames.size() && r.first + r.count > first;
  });
  if (showing)
    ClearRange(first, frames.size(), true);
  // One mapping per run of consecutive pages of one file: a worker's slice maps in one call.
  for (std::size_t i = 0; i < locations.size();) {
    std::size_t run = 1;
    while (i + run < locations.size() && locations[i + run].allocation == locations[i].allocation &&
           locations[i + run].page == locations[i].page + run)
      ++run;
    void* at = static_cast<std::byte*>(base_) + (first + i) * page;
    Resident resident;
    resident.first = first + i;
    resident.count = run;
    resident.allocation = locations[i].allocation;
    resident.page = locations[i].page;
    // A run shown before comes back with its page tables; else a new mapping, populated.
    resident.slot = RunCache::Enabled()
                        ? pool.runs().Take(resident.allocation, resident.page, resident.count)
                        : nullptr;
    if (resident.slot && !MoveMapping(resident.slot->at, run * page, at))
      resident.slot.reset();
    if (!resident.slot) {
      void* done = MapPopulated(at, run * page, locations[i].allocation->fd(),
                                static_cast<off_t>(locations[i].page * page));
      if (done == MAP_FAILED) {
        int err = errno;
        ClearRange(first, locations.size(), false);
        return MappingError(err);
      }
    }
    residents_.push_back(std::move(resident));
    std::copy_n(frames.begin() + static_cast<std::ptrdiff_t>(i), run,
                frames_.begin() + static_cast<std::ptrdiff_t>(first + i));
    i += run;
  }
  return ERROR_SUCCESS;
}

DWORD PageWindow::Unmap(void* address, std::size_t pages) {
  if (!Contains(address))
    return ERROR_INVALID_PARAMETER;
  const std::size_t offset =
      static_cast<std::size_t>(static_cast<std::byte*>(address) - static_cast<std::byte*>(base_));
  if (offset % PageSize() != 0 || pages > pages_ - offset / PageSize())
    return ERROR_INVALID_PARAMETER;
  // Under the pool's lock, as a map: the runs kept must not meet a free half way.
  std::shared_lock pool_lock(PagePool::Instance().mutex());
  std::lock_guard lock(mutex_);
  return pages == 0 ? ERROR_SUCCESS : ClearRange(offset / PageSize(), pages, true);
}

void PageWindow::HideFrames(const std::function<bool(PageFrame)>& is_freed) {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < pages_;) {
    if (frames_[i] == 0 || !is_freed(frames_[i])) {
      ++i;
      continue;
    }
    std::size_t run = 1;
    while (i + run < pages_ && frames_[i + run] != 0 && is_freed(frames_[i + run]))
      ++run;
    ClearRange(i, run, false);
    i += run;
  }
}

// ---- the area's functions ----

DWORD AllocatePages(std::size_t count, std::vector<PageFrame>& frames) {
  return PagePool::Instance().Allocate(count, frames);
}

DWORD FreePages(std::span<const PageFrame> frames) {
  return PagePool::Instance().Free(frames);
}

std::size_t AllocatedPageCount() {
  return PagePool::Instance().AllocatedPages();
}

const void* LockedViewOf(PageFrame frame) {
  return PagePool::Instance().ViewOf(frame);
}

}  // namespace platform::memory
