// Data files opened without blocking, checked to be regular files and read with a size limit.
#include "data_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/owned_fd.h"

namespace glyphor {
namespace {

using platform::OwnedFd;

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; on a regular file it has no
// effect.
OwnedFd OpenRegular(const std::filesystem::path& path, off_t* size) {
  OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd.valid())
    return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return OwnedFd(-1);
  if (size != nullptr)
    *size = st.st_size;
  return fd;
}

}  // namespace

bool CanOpenForReading(const std::filesystem::path& path) {
  return OpenRegular(path, nullptr).valid();
}

DataFileStatus ReadDataFile(const std::filesystem::path& path, std::string& contents) {
  off_t size = 0;
  OwnedFd fd = OpenRegular(path, &size);
  if (!fd.valid())
    return DataFileStatus::kCannotOpen;
  if (size < 0 || static_cast<std::size_t>(size) > kMaxDataFileBytes) {
    return DataFileStatus::kCannotRead;
  }
  contents.clear();
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return DataFileStatus::kCannotRead;
    }
    if (n == 0)
      break;
    if (contents.size() + static_cast<std::size_t>(n) > kMaxDataFileBytes) {
      return DataFileStatus::kCannotRead;
    }
    contents.append(buffer, static_cast<std::size_t>(n));
  }
  return DataFileStatus::kOk;
}

}  // namespace glyphor
