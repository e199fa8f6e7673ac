// Physical pages and windows: contents survive remapping, a window shows exactly the frames
// mapped into it, freeing hides pages from windows, and bad calls change nothing.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/memory.h"
#include "platform/process.h"
#include "platform/testing.h"

namespace {

using platform::memory::LockedViewOf;
using platform::memory::PageFrame;
using platform::memory::PageSize;

// Reads through the kernel, so that a page that shows nothing gives an error instead of a fault.
bool Readable(const void* address) {
  char byte = 0;
  iovec local{&byte, 1};
  // The call wants a non-const pointer, though it only reads from the remote side.
  iovec remote{const_cast<void*>(address), 1};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == 1;
}

// Locked memory of this process in kB. The 6 skips "VmLck:", and strtoull passes over the blanks
// that follow; without such a line the result is 0.
std::size_t LockedKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmLck:", 0) == 0)
      return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// Pages allocated for one test and freed at its end.
class Pages {
 public:
  // The count goes in as the number wanted and comes back as the number granted, which can be
  // lower, so the list is cut to it. A failed allocation leaves the list empty, and the destructor
  // then frees nothing.
  explicit Pages(ULONG_PTR count) : frames_(count) {
    ULONG_PTR got = count;
    ok_ = AllocateUserPhysicalPages(GetCurrentProcess(), &got, frames_.data()) == TRUE;
    frames_.resize(ok_ ? got : 0);
  }
  ~Pages() {
    if (!frames_.empty()) {
      ULONG_PTR count = frames_.size();
      FreeUserPhysicalPages(GetCurrentProcess(), &count, frames_.data());
    }
  }
  bool ok() const { return ok_; }
  std::vector<ULONG_PTR>& frames() { return frames_; }
  // Points into the list, so that a mapping call can read a run of consecutive frames from frame i
  // on.
  ULONG_PTR* at(std::size_t i) { return frames_.data() + i; }
  // For a test that has freed the frames itself; the destructor then does not try to free them a
  // second time.
  void Forget() { frames_.clear(); }

 private:
  std::vector<ULONG_PTR> frames_;
  bool ok_ = false;
};

class Window {
 public:
  // Reserves only addresses. The pages show nothing and cannot be read until frames are mapped
  // into them; a failed reservation leaves the base null.
  explicit Window(std::size_t pages)
      : base_(VirtualAlloc(nullptr, pages * PageSize(), MEM_RESERVE | MEM_PHYSICAL,
                           PAGE_READWRITE)) {}
  ~Window() {
    // MEM_RELEASE takes the whole reservation and requires a size of 0.
    if (base_ != nullptr)
      VirtualFree(base_, 0, MEM_RELEASE);
  }
  // The index is not checked; a value past the window gives an address outside it.
  std::byte* page(std::size_t i) const { return static_cast<std::byte*>(base_) + i * PageSize(); }
  void* base() const { return base_; }

 private:
  void* base_;
};

// Byte i is seed + 7 * i cut to 8 bits, so seed 100 gives 100, 107, 114 and so on. Two different
// seeds differ in every byte, which means a page shown in the wrong place cannot pass PageHolds.
void FillPage(std::byte* page, unsigned char seed) {
  for (std::size_t i = 0; i < PageSize(); ++i)
    page[i] = static_cast<std::byte>(seed + i * 7);
}

bool PageHolds(const std::byte* page, unsigned char seed) {
  for (std::size_t i = 0; i < PageSize(); ++i) {
    if (page[i] != static_cast<std::byte>(seed + i * 7))
      return false;
  }
  return true;
}

class PhysicalPagesTest : public platform::testing::MachineRootTest {};

// The lines /proc/self/smaps gives for the mapping that starts at `address`, up to its VmFlags.
std::string SmapsOf(const void* address) {
  // A smaps entry opens with its start address in hex without 0x. The dash ends the number, so a
  // longer address with the same first digits does not match.
  char start[32];
  std::snprintf(start, sizeof start, "%lx-", reinterpret_cast<unsigned long>(address));
  std::ifstream in("/proc/self/smaps");
  std::string entry;
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    if (!inside && line.rfind(start, 0) == 0)
      inside = true;
    if (inside) {
      entry += line + "\n";
      // VmFlags is the last line of an entry, so reading stops before the next mapping. The result
      // stays empty if no mapping starts exactly at the address, even when one contains it.
      if (line.rfind("VmFlags:", 0) == 0)
        break;
    }
  }
  return entry;
}

std::size_t SmapsKb(const std::string& entry, const std::string& field) {
  // The newline in front ties the match to the start of a line, so that a field is not found
  // inside a longer name. The 2 added below skips that newline and the colon. A missing field
  // counts as 0.
  std::size_t at = entry.find("\n" + field + ":");
  return at == std::string::npos ? 0 : std::strtoull(entry.c_str() + at + field.size() + 2,
                                                     nullptr, 10);
}

// Whether the kernel gives memory files huge pages where a mapping asks for them.
bool MemoryFilesMayHaveHugePages() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/shmem_enabled");
  std::string setting((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The file lists all settings and puts brackets around the one in force.
  return setting.find("[advise]") != std::string::npos ||
         setting.find("[always]") != std::string::npos ||
         setting.find("[within_size]") != std::string::npos ||
         setting.find("[force]") != std::string::npos;
}

TEST_F(PhysicalPagesTest, ContentsSurviveRemappingAndMatchTheLockedView) {
  Pages pages(64);
  ASSERT_TRUE(pages.ok()) << GetLastError();
  ASSERT_EQ(pages.frames().size(), 64u);
  Window window(32);
  ASSERT_NE(window.base(), nullptr);

  // Both halves pass through the same 32 pages, so the second mapping replaces the first. Each
  // frame is filled with its own index as seed, 0 to 63.
  for (int half = 0; half < 2; ++half) {
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 32, pages.at(half * 32)));
    for (std::size_t i = 0; i < 32; ++i)
      FillPage(window.page(i), static_cast<unsigned char>(half * 32 + i));
  }
  // A null frame list takes pages off the window.
  ASSERT_TRUE(MapUserPhysicalPages(window.base(), 32, nullptr));
  EXPECT_FALSE(Readable(window.page(0)));

  ASSERT_TRUE(MapUserPhysicalPages(window.base(), 32, pages.at(0)));
  // The window shows only frames 0 to 31 now; the other half can be checked through the locked
  // view alone.
  for (std::size_t i = 0; i < 64; ++i) {
    auto* view = static_cast<const std::byte*>(LockedViewOf(pages.frames()[i]));
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(PageHolds(view, static_cast<unsigned char>(i))) << "frame " << i;
    if (i < 32) {
      EXPECT_TRUE(PageHolds(window.page(i), static_cast<unsigned char>(i))) << "page " << i;
    }
  }
}

TEST_F(PhysicalPagesTest, FramesInAnyOrderShowWhereTheyAreMapped) {
  Pages pages(16);
  ASSERT_TRUE(pages.ok());
  // Marks frame i with seed 100 + i through a window of its own, which is released before the next
  // one.
  for (std::size_t i = 0; i < 16; ++i) {
    Window scratch(1);
    ASSERT_TRUE(MapUserPhysicalPages(scratch.base(), 1, pages.at(i)));
    FillPage(scratch.page(0), static_cast<unsigned char>(100 + i));
  }
  // Mixes single frames with the consecutive run 3, 4, 5, so one call has to place both. Frame 15
  // was marked with 115, frame 3 with 103.
  std::vector<ULONG_PTR> shuffled = {pages.frames()[15], pages.frames()[3], pages.frames()[4],
                                     pages.frames()[5], pages.frames()[0]};
  Window window(8);
  ASSERT_TRUE(MapUserPhysicalPages(window.page(2), shuffled.size(), shuffled.data()));
  const unsigned char expected[] = {115, 103, 104, 105, 100};
  for (std::size_t i = 0; i < shuffled.size(); ++i)
    EXPECT_TRUE(PageHolds(window.page(2 + i), expected[i])) << "page " << 2 + i;
  // The five frames cover pages 2 to 6; the pages on either side must stay empty.
  EXPECT_FALSE(Readable(window.page(0)));
  EXPECT_FALSE(Readable(window.page(7)));
}

TEST_F(PhysicalPagesTest, MappingOverPartOfARunKeepsTheRestShown) {
  Pages pages(12);
  ASSERT_TRUE(pages.ok());
  // Here the seed is the frame's index, so the numbers in the steps name both the frame and its
  // contents.
  for (std::size_t i = 0; i < 12; ++i) {
    Window scratch(1);
    ASSERT_TRUE(MapUserPhysicalPages(scratch.base(), 1, pages.at(i)));
    FillPage(scratch.page(0), static_cast<unsigned char>(i));
  }
  Window window(8);
  // Each step maps (or with no frames unmaps) a run at a page; afterwards the window shows
  // `shown` (page by page, -1 for nothing).
  struct Step {
    std::size_t at;
    // Indexes into the allocation, not frame numbers. When empty, the step takes off as many pages
    // as the next field says.
    std::vector<std::size_t> frames;
    std::size_t unmap;
    std::vector<int> shown;
  } const steps[] = {
      {0, {0, 1, 2, 3, 4, 5, 6, 7}, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {3, {8, 9}, 0, {0, 1, 2, 8, 9, 5, 6, 7}},
      {1, {}, 3, {0, -1, -1, -1, 9, 5, 6, 7}},
      {0, {10, 11}, 0, {10, 11, -1, -1, 9, 5, 6, 7}},
      {0, {}, 8, {-1, -1, -1, -1, -1, -1, -1, -1}},
      // The pieces come back as the runs they were left as.
      {0, {0, 1, 2}, 0, {0, 1, 2, -1, -1, -1, -1, -1}},
      {5, {5, 6, 7}, 0, {0, 1, 2, -1, -1, 5, 6, 7}},
      {2, {9}, 0, {0, 1, 9, -1, -1, 5, 6, 7}},
      {0, {0, 1, 2, 3, 4, 5, 6, 7}, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {2, {2, 3, 4}, 0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {4, {8, 9}, 0, {0, 1, 2, 3, 8, 9, 6, 7}},
  };
  int step = 0;
  // The steps build on each other, so their order matters. The second puts frames 8 and 9 on pages
  // 3 and 4, splitting the run 0 to 7 into 0 to 2 and 5 to 7. The third takes off pages 1 to 3:
  // frame 8 goes, while frame 9 stays on page 4.
  for (const Step& s : steps) {
    SCOPED_TRACE(step++);
    if (s.frames.empty()) {
      ASSERT_TRUE(MapUserPhysicalPages(window.page(s.at), s.unmap, nullptr));
    } else {
      std::vector<ULONG_PTR> frames;
      for (std::size_t f : s.frames)
        frames.push_back(pages.frames()[f]);
      ASSERT_TRUE(MapUserPhysicalPages(window.page(s.at), frames.size(), frames.data()));
    }
    for (std::size_t i = 0; i < 8; ++i) {
      if (s.shown[i] < 0) {
        EXPECT_FALSE(Readable(window.page(i))) << "page " << i;
        // A page that shows nothing reports frame 0.
        EXPECT_EQ(platform::memory::FrameShownAt(window.page(i)), 0u) << "page " << i;
      } else {
        EXPECT_TRUE(PageHolds(window.page(i), static_cast<unsigned char>(s.shown[i])))
            << "page " << i;
        EXPECT_EQ(platform::memory::FrameShownAt(window.page(i)),
                  pages.frames()[static_cast<std::size_t>(s.shown[i])])
            << "page " << i;
      }
    }
  }
}

// The mappings of allocations' memory files in this process.
int PageFileMappings() {
  // Counts mappings, not pages: a run shown in one piece is one line here, and a run kept for
  // later still counts.
  std::ifstream in("/proc/self/maps");
  int count = 0;
  for (std::string line; std::getline(in, line);)
    count += line.find("wendrel-physical-pages") != std::string::npos ? 1 : 0;
  return count;
}

TEST_F(PhysicalPagesTest, RunsOfFreedPagesAreNeverShownAgainAndTheirMemoryGoes) {
  // A run shown and taken off again is kept mapped for a later showing; once its pages are
  // freed, new pages (even in an allocation at the old one's place) show their own contents,
  // and nothing holds the old memory any more.
  const int before = PageFileMappings();
  // The window outlives the pages of each round, so anything it still kept of a freed run would
  // show up in the final count.
  Window window(8);
  for (int round = 0; round < 3; ++round) {
    Pages pages(8);
    ASSERT_TRUE(pages.ok());
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 8, pages.at(0)));
    for (std::size_t i = 0; i < 8; ++i)
      FillPage(window.page(i), static_cast<unsigned char>(round * 8 + i));
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 8, nullptr));
    // Shown again without being filled again, so the contents must come from the pages themselves.
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 8, pages.at(0)));
    for (std::size_t i = 0; i < 8; ++i) {
      const auto seed = static_cast<unsigned char>(round * 8 + i);
      EXPECT_TRUE(PageHolds(window.page(i), seed)) << "round " << round << " page " << i;
      // The window showed this allocation's own pages, not those of an earlier one.
      EXPECT_TRUE(PageHolds(static_cast<const std::byte*>(LockedViewOf(pages.frames()[i])), seed))
          << "round " << round << " page " << i;
    }
    // At the end of the round the pages are freed while their run is kept but not shown, which is
    // the case this test is about.
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 8, nullptr));
  }
  EXPECT_EQ(PageFileMappings(), before);
}

TEST_F(PhysicalPagesTest, PagesLieOnEveryMemoryNode) {
  // Workers on any processor then meet the same share of near and far memory.
  std::ifstream status("/proc/self/status");
  std::string nodes;
  for (std::string line; std::getline(status, line);) {
    // 18 is the length of the prefix, so what is left is the blank and the list.
    if (line.rfind("Mems_allowed_list:", 0) == 0)
      nodes = line.substr(18);
  }
  nodes.erase(0, nodes.find_first_not_of(" \t"));
  // A list such as "0-1" or "0,2" has a dash or a comma; a lone number means a single node, where
  // there is nothing to spread over.
  if (nodes.find_first_of(",-") == std::string::npos)
    GTEST_SKIP() << "one memory node (" << nodes << ")";
  Pages pages(256);
  ASSERT_TRUE(pages.ok());
  std::set<int> seen;
  for (ULONG_PTR frame : pages.frames()) {
    int node = -1;
    constexpr unsigned long kNodeOfAddress = 1 | 2;  // MPOL_F_NODE | MPOL_F_ADDR
    // With these flags the call returns the node holding the page at the address instead of a
    // policy. The locked view serves as the address, so no window is needed.
    ASSERT_EQ(::syscall(SYS_get_mempolicy, &node, nullptr, 0,
                        const_cast<void*>(LockedViewOf(frame)), kNodeOfAddress),
              0);
    seen.insert(node);
  }
  // Two different nodes are enough to pass, however many the list allows.
  EXPECT_GE(seen.size(), 2u) << nodes;
}

TEST_F(PhysicalPagesTest, WindowsAndTheLockedViewAskForHugePages) {
  constexpr std::size_t kPages = 4096;  // 16 MB: whole huge pages at any alignment
  Pages pages(kPages);
  ASSERT_TRUE(pages.ok());
  Window window(kPages);
  ASSERT_NE(window.base(), nullptr);
  ASSERT_TRUE(MapUserPhysicalPages(window.base(), kPages, pages.at(0)));
  const std::string shown = SmapsOf(window.base());
  ASSERT_NE(shown.find("VmFlags:"), std::string::npos) << "no mapping at the window";
  // The kernel writes hg among the VmFlags of a mapping that was advised to use huge pages.
  EXPECT_NE(shown.find(" hg"), std::string::npos) << shown;
  // Nothing has touched the window yet, so a full Rss means that mapping it already filled in
  // every page. With 4 KB pages that is 4096 * 4 = 16384 kB.
  EXPECT_EQ(SmapsKb(shown, "Rss"), kPages * PageSize() / 1024) << "not populated when mapped";
  const std::string locked = SmapsOf(LockedViewOf(pages.frames()[0]));
  EXPECT_NE(locked.find(" hg"), std::string::npos) << locked;
  // Asking for huge pages can be checked on any kernel, but getting them depends on this setting,
  // so only the last check is skipped.
  if (!MemoryFilesMayHaveHugePages())
    GTEST_SKIP() << "this kernel gives memory files no huge pages (shmem_enabled)";
  EXPECT_GT(SmapsKb(shown, "ShmemPmdMapped") + SmapsKb(shown, "FilePmdMapped"), 0u) << shown;
}

TEST_F(PhysicalPagesTest, PagesAreLockedWhileAllocated) {
  std::size_t before = LockedKb();
  {
    Pages pages(256);
    ASSERT_TRUE(pages.ok());
    // 256 pages of 4 KB are 1024 kB. More is accepted here, but after the free the figure must be
    // back exactly where it was.
    EXPECT_GE(LockedKb(), before + 256 * PageSize() / 1024);
  }
  EXPECT_EQ(LockedKb(), before);
}

TEST_F(PhysicalPagesTest, FreeingHidesPagesFromWindowsAndKeepsTheRest) {
  Pages pages(8);
  ASSERT_TRUE(pages.ok());
  // Taken after the allocation, so it already includes these eight pages.
  std::size_t allocated = platform::memory::AllocatedPageCount();
  Window window(8);
  ASSERT_TRUE(MapUserPhysicalPages(window.base(), 8, pages.at(0)));
  for (std::size_t i = 0; i < 8; ++i)
    FillPage(window.page(i), static_cast<unsigned char>(i));

  // Two neighbours and a single page, all inside one mapped run, so that freeing has to cut the
  // run and leave 0, 1, 4, 5 and 7 shown.
  std::vector<ULONG_PTR> gone = {pages.frames()[2], pages.frames()[3], pages.frames()[6]};
  ULONG_PTR count = gone.size();
  ASSERT_TRUE(FreeUserPhysicalPages(GetCurrentProcess(), &count, gone.data()));
  // The count comes back as the number of pages freed.
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(platform::memory::AllocatedPageCount(), allocated - 3);
  for (std::size_t i = 0; i < 8; ++i) {
    bool freed = i == 2 || i == 3 || i == 6;
    EXPECT_EQ(Readable(window.page(i)), !freed) << "page " << i;
    if (!freed) {
      EXPECT_TRUE(PageHolds(window.page(i), static_cast<unsigned char>(i)));
    }
  }
  // A freed frame can no longer be mapped, and freeing it again frees nothing.
  EXPECT_FALSE(MapUserPhysicalPages(window.base(), 1, gone.data()));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Frames 0 and 1 are still allocated but 2 is gone. The call frees all or nothing: the count
  // returns as 0 and page 0 stays readable.
  std::vector<ULONG_PTR> rest = {pages.frames()[0], pages.frames()[1], pages.frames()[2]};
  count = rest.size();
  EXPECT_FALSE(FreeUserPhysicalPages(GetCurrentProcess(), &count, rest.data()));
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(Readable(window.page(0)));

  std::vector<ULONG_PTR> left = {pages.frames()[0], pages.frames()[1], pages.frames()[4],
                                 pages.frames()[5], pages.frames()[7]};
  count = left.size();
  ASSERT_TRUE(FreeUserPhysicalPages(GetCurrentProcess(), &count, left.data()));
  // Both calls together have freed all eight frames, so the destructor must not free them again.
  pages.Forget();
  EXPECT_EQ(platform::memory::AllocatedPageCount(), allocated - 8);
  EXPECT_FALSE(Readable(window.page(0)));
}

TEST_F(PhysicalPagesTest, ReleasingAWindowKeepsItsPages) {
  Pages pages(4);
  ASSERT_TRUE(pages.ok());
  {
    // The inner block destroys the window before the pages, and the locked view then shows that
    // the write reached the frame and outlasted the window.
    Window window(4);
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 4, pages.at(0)));
    FillPage(window.page(1), 42);
  }
  EXPECT_TRUE(PageHolds(static_cast<const std::byte*>(LockedViewOf(pages.frames()[1])), 42));
}

TEST_F(PhysicalPagesTest, BadCallsFailAndChangeNothing) {
  Pages pages(4);
  ASSERT_TRUE(pages.ok());
  Window window(4);
  // Gives the window a known state, against which the failed calls are checked at the end.
  ASSERT_TRUE(MapUserPhysicalPages(window.base(), 2, pages.at(0)));
  FillPage(window.page(0), 9);
  // The first frame is valid and the second is not. If frames were mapped before all of them had
  // been checked, page 0 would show frame 2 and lose its contents.
  std::vector<ULONG_PTR> unknown = {pages.frames()[2], 0x7FFFFFFF};
  alignas(8) static char ordinary[4096];

  // Two rows miss the end of the four-page window by one: two pages from page 3, and three pages
  // from page 2.
  struct Case {
    const char* name;
    void* address;
    ULONG_PTR count;
    ULONG_PTR* frames;
  } const cases[] = {
      {"outside any window", ordinary, 1, pages.at(0)},
      {"not a page boundary", window.page(0) + 8, 1, pages.at(0)},
      {"more pages than fit", window.page(3), 2, pages.at(0)},
      {"unknown frame", window.page(0), 2, unknown.data()},
      {"unmapping past the end", window.page(2), 3, nullptr},
  };
  for (const Case& c : cases) {
    // Cleared so that the error of the case before cannot make this one pass.
    SetLastError(0);
    EXPECT_FALSE(MapUserPhysicalPages(c.address, c.count, c.frames)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
  }
  EXPECT_TRUE(PageHolds(window.page(0), 9));
  DWORD error = ERROR_SUCCESS;
  // Reserve reports its error through the pointer, so it is checked there and not with
  // GetLastError.
  EXPECT_EQ(platform::memory::PageWindow::Reserve(0, &error), nullptr);
  EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST_F(PhysicalPagesTest, VirtualAllocTakesOnlyWhatItSupports) {
  struct Case {
    const char* name;
    LPVOID address;
    SIZE_T size;
    DWORD type;
    DWORD protect;
    bool ok;
  } const cases[] = {
      {"window", nullptr, 65536, MEM_RESERVE | MEM_PHYSICAL, PAGE_READWRITE, true},
      {"committed", nullptr, 10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, true},
      {"window, read-only", nullptr, 65536, MEM_RESERVE | MEM_PHYSICAL, PAGE_READONLY, false},
      {"reserve only", nullptr, 65536, MEM_RESERVE, PAGE_READWRITE, false},
      {"size 0", nullptr, 0, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE, false},
      {"chosen address", reinterpret_cast<LPVOID>(0x10000000), 4096, MEM_RESERVE | MEM_COMMIT,
       PAGE_READWRITE, false},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    LPVOID base = VirtualAlloc(c.address, c.size, c.type, c.protect);
    EXPECT_EQ(base != nullptr, c.ok) << c.name;
    if (base == nullptr) {
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.name;
      continue;
    }
    // Only committed memory can be touched, as a window has no frames yet. The last byte asked
    // for, number 9999 of 10000, must read as zero and be writable.
    if (c.type & MEM_COMMIT) {
      auto* bytes = static_cast<unsigned char*>(base);
      EXPECT_EQ(bytes[c.size - 1], 0) << c.name;
      bytes[c.size - 1] = 1;
    }
    // A size other than 0 and an address other than the base are both refused. Neither may release
    // anything, or the proper release at the end would fail.
    EXPECT_FALSE(VirtualFree(base, c.size, MEM_RELEASE)) << c.name;
    EXPECT_FALSE(VirtualFree(static_cast<char*>(base) + 4096, 0, MEM_RELEASE)) << c.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
    EXPECT_TRUE(VirtualFree(base, 0, MEM_RELEASE)) << c.name;
  }
}

TEST_F(PhysicalPagesTest, AllocationNeedsItsArgumentsAndOurProcess) {
  ULONG_PTR count = 4;
  ULONG_PTR frames[4] = {};
  EXPECT_FALSE(AllocateUserPhysicalPages(GetCurrentProcess(), nullptr, frames));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(AllocateUserPhysicalPages(GetCurrentProcess(), &count, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  count = 0;
  EXPECT_FALSE(AllocateUserPhysicalPages(GetCurrentProcess(), &count, frames));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Set again because the calls also write to the count; the next one must turn this 4 into 0 when
  // it fails.
  count = 4;
  EXPECT_FALSE(AllocateUserPhysicalPages(reinterpret_cast<HANDLE>(0x1234), &count, frames));
  EXPECT_EQ(count, 0u);
}

// PFNs in /proc/self/pagemap are shown to CAP_SYS_ADMIN only; without it they read as 0.
std::optional<std::uint64_t> PhysicalFrameOf(int pagemap, const void* address) {
  std::uint64_t entry = 0;
  // The pagemap file has one 8-byte entry for each virtual page. With 4 KB pages, address 0x10000
  // is page 16 and its entry is at offset 128.
  off_t offset = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / PageSize() * 8);
  if (::pread(pagemap, &entry, sizeof entry, offset) != sizeof entry)
    return std::nullopt;
  // Bit 63 tells whether the page is in memory; without it the lower bits hold no frame number.
  if (!(entry >> 63 & 1))
    return std::nullopt;
  // The frame number is in bits 0 to 54; the bits above are flags.
  std::uint64_t pfn = entry & ((std::uint64_t{1} << 55) - 1);
  // A hidden number reads as 0 and is returned as unknown, otherwise two hidden pages would
  // compare as equal.
  return pfn == 0 ? std::nullopt : std::optional<std::uint64_t>(pfn);
}

TEST_F(PhysicalPagesTest, WindowMapsExactlyThePhysicalFramesOfTheSliceAsked) {
  Pages pages(48);
  ASSERT_TRUE(pages.ok());
  int pagemap = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (pagemap < 0)
    GTEST_SKIP() << "/proc/self/pagemap is not readable";
  Window window(16);
  // Slices shown again come back as they were kept.
  const std::size_t slices[] = {0, 32, 16, 0, 32};
  // The 48 frames form three slices of 16. Slices 0 and 32 are each shown twice, with others in
  // between.
  for (std::size_t slice : slices) {
    ASSERT_TRUE(MapUserPhysicalPages(window.base(), 16, pages.at(slice)));
    for (std::size_t i = 0; i < 16; ++i) {
      std::optional<std::uint64_t> shown = PhysicalFrameOf(pagemap, window.page(i));
      std::optional<std::uint64_t> locked =
          PhysicalFrameOf(pagemap, LockedViewOf(pages.frames()[slice + i]));
      // Skipping returns from the test at once, so the file has to be closed first.
      if (!shown || !locked) {
        ::close(pagemap);
        GTEST_SKIP() << "physical frame numbers are hidden from this process";
      }
      EXPECT_EQ(*shown, *locked) << "slice " << slice << " page " << i;
      if (i > 0) {
        // The frame at the same position in the next slice, wrapping at the end: slice 32 with i =
        // 1 gives 49 % 48 = 1. It has to differ, which shows that the match above is not just the
        // same number everywhere.
        std::optional<std::uint64_t> other =
            PhysicalFrameOf(pagemap, LockedViewOf(pages.frames()[(slice + 16 + i) % 48]));
        EXPECT_NE(*shown, other.value_or(0)) << "slice " << slice << " page " << i;
      }
    }
  }
  ::close(pagemap);
}

TEST_F(PhysicalPagesTest, WorkersMapTheirOwnWindowsWhileOthersAllocateAndFree) {
  constexpr int kThreads = 4;
  std::vector<std::thread> threads;
  // Each thread has its own counter and the vector never grows, so no lock is needed. The counters
  // are read only after the threads are joined.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      // Declared before the window, so the window is released first and the pages are freed last.
      Pages pages(8);
      Window window(8);
      if (!pages.ok() || window.base() == nullptr) {
        ++failures[t];
        return;
      }
      for (int round = 0; round < 50; ++round) {
        if (!MapUserPhysicalPages(window.base(), 8, pages.at(0)))
          ++failures[t];
        // The seed changes with every round, so contents left from an earlier round on the same
        // page do not pass.
        FillPage(window.page(round % 8), static_cast<unsigned char>(t + round));
        if (!PageHolds(window.page(round % 8), static_cast<unsigned char>(t + round)))
          ++failures[t];
        // Freed at the end of each round, so allocations come and go while the other threads map
        // and unmap.
        Pages churn(2);
        if (!MapUserPhysicalPages(window.base(), 8, nullptr))
          ++failures[t];
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
