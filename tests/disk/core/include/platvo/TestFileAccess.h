// How the drive test reaches the file system: its temp folder, its temporary files, the free
// space. The worker sees only this interface, so that tests can cap the free space and inject
// read and write faults; PosixFileAccess is the real one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

#include "platform/owned_fd.h"
#include "platform/types.h"
#include "platform/volumes.h"

namespace platvo {

// One temporary file, open for the test. Results are Win32 error codes (0 for success).
class TestFile {
 public:
  virtual ~TestFile() = default;
  virtual const std::filesystem::path& Path() const = 0;
  // Reserves the file's blocks on the drive (no sparse file).
  virtual DWORD Reserve(std::uint64_t size) = 0;
  // Writes through to the drive: the bytes have reached it when the call returns.
  virtual DWORD Write(std::uint64_t offset, const BYTE* data, std::size_t size,
                      std::size_t* written) = 0;
  // Reads what the drive holds, not what the cache keeps; `*read` may come back short.
  virtual DWORD Read(std::uint64_t offset, BYTE* data, std::size_t size, std::size_t* read) = 0;
  // Drops the file's cached pages, so that the next read must reach the drive.
  virtual void Evict() = 0;
  // Makes the file's blocks and their allocation durable, and with them whatever the drive's
  // cache still holds of earlier files; an error here is a write the drive did not keep.
  virtual DWORD Flush() = 0;
};

// The temp folder of one run, and the folder that holds it, each opened once without following
// a link and held until the run lets it go: the run's files are made, opened and removed only
// relative to it, and the folder is removed only where it still stands under its name. Runs of
// several drives each hold their own.
class TempFolder {
 public:
  TempFolder(std::filesystem::path path, platform::OwnedFd parent, platform::OwnedFd folder)
      : m_path(std::move(path)), m_parent(std::move(parent)), m_folder(std::move(folder)) {}
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The path the run named it by: for texts only, never opened again.
  const std::filesystem::path& Path() const { return m_path; }
  // Its name in the folder that holds it.
  std::string Name() const { return m_path.filename().string(); }
  int Descriptor() const { return m_folder.get(); }
  int ParentDescriptor() const { return m_parent.get(); }

 private:
  std::filesystem::path m_path;
  platform::OwnedFd m_parent;
  platform::OwnedFd m_folder;
};

// The file system operations of the drive test; they keep nothing of a run, so that the workers
// of several drives share one.
class FileAccess {
 public:
  virtual ~FileAccess() = default;
  virtual bool FolderExists(const std::filesystem::path& folder) = 0;
  // Makes the folder (one that exists already is taken) and opens it; null, with the error
  // code, when it cannot be made or opened as a folder.
  virtual std::unique_ptr<TempFolder> OpenFolder(const std::filesystem::path& folder,
                                                 DWORD* error) = 0;
  // Removes the folder when it is empty and still the one under its name.
  virtual void RemoveFolder(TempFolder& folder) = 0;
  virtual std::optional<platform::volumes::Space> FreeSpace(const std::filesystem::path& path) = 0;
  // A new, empty file with a name of its own in the folder: `prefix`, four hexadecimal digits,
  // ".tmp". Null, with the error code, when none can be created.
  virtual std::unique_ptr<TestFile> CreateTempFile(TempFolder& folder, const std::string& prefix,
                                                   DWORD* error) = 0;
  // Removes the file of that name from the folder.
  virtual void Remove(TempFolder& folder, const std::filesystem::path& file) = 0;
  // Removes files of `prefix` that no live run holds (left by a run that was killed); returns
  // how many went.
  virtual int RemoveStale(TempFolder& folder, const std::string& prefix) = 0;
};

// The system calls under the real file access. Tests replace single calls to fail as a failing
// drive does (EIO, short transfers, a full folder), so that the code above them is the real one.
class FileSystemCalls {
 public:
  virtual ~FileSystemCalls() = default;
  // Opens `path` relative to the folder `dir` (AT_FDCWD: the current one).
  virtual int Open(int dir, const char* path, int flags, mode_t mode);
  virtual int Unlink(int dir, const char* name);
  virtual ssize_t Pread(int fd, void* buffer, std::size_t size, off_t offset);
  virtual ssize_t Pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
  virtual int Fdatasync(int fd);
  // Drops the cached pages of the range (0 length: to the end); 0 or an errno value.
  virtual int DropCache(int fd, off_t offset, off_t length);

  // The calls themselves.
  static FileSystemCalls& Real();
};

// The file system itself: files made with O_CREAT|O_EXCL|O_NOFOLLOW, reserved with fallocate,
// written with O_DIRECT where the block's place and size suit the drive's alignment (else with
// O_DSYNC), read back through O_DIRECT (or after dropping the cached pages of the block where
// the file system has no direct reads); each file is locked while its run holds it. Direct
// transfers straight from the caller's memory need it aligned to 4096 bytes. Everything of a run
// goes through its TempFolder, so a folder swapped in under its name (a link, another folder)
// while the run goes, as whoever may write the drive's root can do, is never worked in or
// removed.
class PosixFileAccess : public FileAccess {
 public:
  explicit PosixFileAccess(FileSystemCalls& calls = FileSystemCalls::Real()) : m_calls(calls) {}

  bool FolderExists(const std::filesystem::path& folder) override;
  std::unique_ptr<TempFolder> OpenFolder(const std::filesystem::path& folder,
                                         DWORD* error) override;
  void RemoveFolder(TempFolder& folder) override;
  std::optional<platform::volumes::Space> FreeSpace(const std::filesystem::path& path) override;
  std::unique_ptr<TestFile> CreateTempFile(TempFolder& folder, const std::string& prefix,
                                           DWORD* error) override;
  void Remove(TempFolder& folder, const std::filesystem::path& file) override;
  int RemoveStale(TempFolder& folder, const std::string& prefix) override;

 private:
  FileSystemCalls& m_calls;
};

}  // namespace platvo
