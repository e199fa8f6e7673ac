// The real file access of the drive test.
#include "platvo/TestFileAccess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/error.h"
#include "platform/owned_fd.h"

#ifndef STATX_DIOALIGN
#define STATX_DIOALIGN 0x00002000U
#endif

namespace platvo {
namespace fs = std::filesystem;
namespace {

DWORD LastErrno() {
  return platform::Win32ErrorFromErrno(errno);
}

// The alignment direct reads need on this file: what statx reports, else the common 4096.
std::size_t DirectAlignment(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN) &&
      sx.stx_dio_offset_align != 0) {
    return std::max<std::size_t>({std::size_t{sx.stx_dio_offset_align},
                                  std::size_t{sx.stx_dio_mem_align}, std::size_t{512}});
  }
  return 4096;
}

// The same file opened again through its descriptor (never by its name, which another
// process could have replaced), with other flags.
platform::OwnedFd Reopen(int fd, int flags) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  // The descriptor's link is followed on purpose: it names the open file itself.
  return platform::OwnedFd(::open(path, flags | O_CLOEXEC));
}

struct FreeDeleter {
  void operator()(BYTE* p) const { std::free(p); }
};

class PosixTestFile : public TestFile {
 public:
  PosixTestFile(fs::path path, platform::OwnedFd fd, FileSystemCalls& calls)
      : path_(std::move(path)), fd_(std::move(fd)), calls_(calls) {
    // Direct transfers where the file system has them: a write is on the drive when it
    // returns, without the cost of a synchronous write and its flush per block.
    direct_read_ = Reopen(fd_.get(), O_RDONLY | O_DIRECT);
    direct_write_ = Reopen(fd_.get(), O_WRONLY | O_DIRECT);
    if (direct_read_.valid())
      alignment_ = DirectAlignment(direct_read_.get());
  }

  const fs::path& Path() const override { return path_; }

  DWORD Reserve(std::uint64_t size) override {
    if (::fallocate(fd_.get(), 0, 0, static_cast<off_t>(size)) == 0)
      return 0;
    DWORD error = LastErrno();
    // Without fallocate, every block is written once so that none is left sparse.
    if (errno != EOPNOTSUPP)
      return error;
    std::vector<BYTE> zeros(1 << 20);
    for (std::uint64_t at = 0; at < size;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(zeros.size(), size - at));
      ssize_t w = calls_.Pwrite(fd_.get(), zeros.data(), n, static_cast<off_t>(at));
      if (w <= 0)
        return w < 0 ? LastErrno() : ERROR_DISK_FULL;
      at += static_cast<std::uint64_t>(w);
    }
    return 0;
  }

  DWORD Write(std::uint64_t offset, const BYTE* data, std::size_t size,
              std::size_t* written) override {
    *written = 0;
    while (*written < size) {
      const std::uint64_t at = offset + *written;
      const BYTE* from = data + *written;
      std::size_t left = size - *written;
      // Direct writes take the aligned whole units; the synchronous descriptor what is left.
      int fd = fd_.get();
      if (direct_write_.valid() && left >= alignment_ && Aligned(at, from, alignment_)) {
        fd = direct_write_.get();
        left = left / alignment_ * alignment_;
      }
      ssize_t w = calls_.Pwrite(fd, from, left, static_cast<off_t>(at));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0)
        return LastErrno();
      if (w == 0)
        return ERROR_DISK_FULL;
      *written += static_cast<std::size_t>(w);
    }
    return 0;
  }

  DWORD Read(std::uint64_t offset, BYTE* data, std::size_t size, std::size_t* read) override {
    *read = 0;
    if (!direct_read_.valid()) {
      DropCachedPages(offset, size);
      return ReadAll(fd_.get(), offset, data, size, read);
    }
    if (Aligned(offset, data, size))
      return ReadAll(direct_read_.get(), offset, data, size, read);
    // Direct reads cover whole aligned units; the block is copied out of them.
    std::uint64_t start = offset / alignment_ * alignment_;
    std::uint64_t end = (offset + size + alignment_ - 1) / alignment_ * alignment_;
    std::size_t span = static_cast<std::size_t>(end - start);
    if (span > bounce_size_) {
      bounce_.reset(static_cast<BYTE*>(std::aligned_alloc(alignment_, span)));
      bounce_size_ = bounce_ ? span : 0;
      if (!bounce_)
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    std::size_t got = 0;
    DWORD error = ReadAll(direct_read_.get(), start, bounce_.get(), span, &got);
    std::size_t lead = static_cast<std::size_t>(offset - start);
    if (got > lead) {
      *read = std::min(size, got - lead);
      std::memcpy(data, bounce_.get() + lead, *read);
    }
    return error;
  }

  void Evict() override {
    calls_.Fdatasync(fd_.get());
    calls_.DropCache(fd_.get(), 0, 0);
  }

  DWORD Flush() override { return calls_.Fdatasync(fd_.get()) == 0 ? 0 : LastErrno(); }

 private:
  bool Aligned(std::uint64_t offset, const BYTE* data, std::size_t size) const {
    return offset % alignment_ == 0 && size % alignment_ == 0 &&
           reinterpret_cast<std::uintptr_t>(data) % alignment_ == 0;
  }

  // The pages that hold the range, whole: a page the range only touches would otherwise stay.
  // The writes were synchronous, so the pages are clean and go.
  void DropCachedPages(std::uint64_t offset, std::size_t size) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    const std::uint64_t end = (offset + size + page - 1) / page * page;
    calls_.DropCache(fd_.get(), static_cast<off_t>(start), static_cast<off_t>(end - start));
  }

  // Short transfers are continued; `*read` comes back short only at the end of the file, or
  // with the error, as far as the bytes before it.
  DWORD ReadAll(int fd, std::uint64_t offset, BYTE* data, std::size_t size, std::size_t* read) {
    *read = 0;
    while (*read < size) {
      ssize_t r = calls_.Pread(fd, data + *read, size - *read, static_cast<off_t>(offset + *read));
      if (r < 0 && errno == EINTR)
        continue;
      if (r < 0)
        return LastErrno();
      if (r == 0)
        break;
      *read += static_cast<std::size_t>(r);
    }
    return 0;
  }

  fs::path path_;
  platform::OwnedFd fd_;
  FileSystemCalls& calls_;
  platform::OwnedFd direct_read_;
  platform::OwnedFd direct_write_;
  std::size_t alignment_ = 4096;
  std::unique_ptr<BYTE, FreeDeleter> bounce_;
  std::size_t bounce_size_ = 0;
};

bool HasTempName(const std::string& name, const std::string& prefix) {
  if (name.size() != prefix.size() + 8 || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - 4, 4, ".tmp") != 0)
    return false;
  for (std::size_t i = prefix.size(); i < prefix.size() + 4; ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])))
      return false;
  }
  return true;
}

}  // namespace

int FileSystemCalls::Open(int dir, const char* path, int flags, mode_t mode) {
  return ::openat(dir, path, flags, mode);
}

int FileSystemCalls::Unlink(int dir, const char* name) {
  return ::unlinkat(dir, name, 0);
}

ssize_t FileSystemCalls::Pread(int fd, void* buffer, std::size_t size, off_t offset) {
  return ::pread(fd, buffer, size, offset);
}

ssize_t FileSystemCalls::Pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}

int FileSystemCalls::Fdatasync(int fd) {
  return ::fdatasync(fd);
}

int FileSystemCalls::DropCache(int fd, off_t offset, off_t length) {
  return ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
}

FileSystemCalls& FileSystemCalls::Real() {
  static FileSystemCalls calls;
  return calls;
}

bool PosixFileAccess::FolderExists(const fs::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<TempFolder> PosixFileAccess::OpenFolder(const fs::path& folder, DWORD* error) {
  const fs::path parent_path = folder.parent_path();
  const std::string name = folder.filename().string();
  if (parent_path.empty() || name.empty() || name == "." || name == "..") {
    *error = ERROR_INVALID_NAME;
    return nullptr;
  }
  // The drive's folder is the system's mount path; the temp folder below it is where others may
  // have put something, so it is made and opened only relative to that descriptor.
  platform::OwnedFd parent(m_calls.Open(AT_FDCWD, parent_path.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!parent.valid()) {
    *error = LastErrno();
    return nullptr;
  }
  if (::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
    *error = LastErrno();
    return nullptr;
  }
  platform::OwnedFd fd(m_calls.Open(parent.get(), name.c_str(),
                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A file or a link holds the folder's name.
    *error = !fd.valid() && errno != ENOTDIR && errno != ELOOP ? LastErrno() : ERROR_ALREADY_EXISTS;
    return nullptr;
  }
  *error = 0;
  return std::make_unique<TempFolder>(folder, std::move(parent), std::move(fd));
}

void PosixFileAccess::RemoveFolder(TempFolder& folder) {
  // Only the folder this run holds, still under its name: a link there is never followed, and
  // a folder put in its place is left alone. Only an empty folder goes. (The system removes a
  // folder only by name: the look and the removal follow each other at once.)
  struct stat held {}, named {};
  const std::string name = folder.Name();
  if (::fstat(folder.Descriptor(), &held) != 0 ||
      ::fstatat(folder.ParentDescriptor(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino)
    return;
  ::unlinkat(folder.ParentDescriptor(), name.c_str(), AT_REMOVEDIR);
}

std::optional<platform::volumes::Space> PosixFileAccess::FreeSpace(const fs::path& path) {
  return platform::volumes::QuerySpace(path);
}

std::unique_ptr<TestFile> PosixFileAccess::CreateTempFile(TempFolder& folder,
                                                          const std::string& prefix, DWORD* error) {
  static std::atomic<unsigned> next{static_cast<unsigned>(std::random_device{}())};
  *error = ERROR_FILE_EXISTS;
  // As many tries as there are names; a full folder gives ERROR_FILE_EXISTS.
  for (int tries = 0; tries < 0x10000; ++tries) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%04X.tmp", prefix.c_str(), next.fetch_add(1) & 0xFFFF);
    platform::OwnedFd fd(m_calls.Open(folder.Descriptor(), name,
                                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_DSYNC | O_CLOEXEC,
                                      0600));
    if (!fd.valid()) {
      if (errno == EEXIST)
        continue;
      *error = LastErrno();
      return nullptr;
    }
    // Held while this run owns the file; a killed run's files lose their lock.
    ::flock(fd.get(), LOCK_EX | LOCK_NB);
    *error = 0;
    return std::make_unique<PosixTestFile>(folder.Path() / name, std::move(fd), m_calls);
  }
  return nullptr;
}

void PosixFileAccess::Remove(TempFolder& folder, const fs::path& file) {
  const std::string name = file.filename().string();
  if (!name.empty())
    m_calls.Unlink(folder.Descriptor(), name.c_str());
}

int PosixFileAccess::RemoveStale(TempFolder& folder, const std::string& prefix) {
  // The listing reads a descriptor of its own of the same folder.
  platform::OwnedFd listing(
      ::openat(folder.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
  if (!dir)
    return 0;
  listing.Release();
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_type == DT_REG && HasTempName(entry->d_name, prefix))
      names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  int removed = 0;
  for (const std::string& name : names) {
    platform::OwnedFd fd(
        m_calls.Open(folder.Descriptor(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
      continue;  // a live run's file
    if (m_calls.Unlink(folder.Descriptor(), name.c_str()) == 0)
      ++removed;
  }
  return removed;
}

}  // namespace platvo
