// File operations of the trace library.
#include "trace_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string_view>

#include "platform/error.h"
#include "platform/text.h"

namespace vesktrace {
namespace {

// Opens, writes and moves files through raw POSIX descriptors, each held in a move-only owner that
// closes it on scope exit. Appending and creating both go through OpenRegularForWrite and then
// hand their bytes to WriteAll. MoveReplacing tries a rename first and turns to CopyThenRemove
// only when the two names lie on different file systems. No descriptor outlives the call that
// opened it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  // The source gives up its descriptor, since two owners would close the same number twice and
  // could hit a file opened in between.
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor& operator=(FileDescriptor&&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Opens for writing without following a link; refuses anything but a regular file with a single
// name, so that a link planted in place of the trace file cannot redirect the write.
FileDescriptor OpenRegularForWrite(const std::string& path, int extra_flags) {
  // O_NONBLOCK keeps the open from waiting on a FIFO at this path; it either fails here or is
  // refused by the type check.
  FileDescriptor fd(::open(
      path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | extra_flags, 0666));
  if (!fd.valid())
    return fd;
  struct stat st {};
  // Looks at the open descriptor, not the path, so the file examined is the very one written to.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink > 1) {
    return FileDescriptor();
  }
  return fd;
}

bool WriteAll(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // A write may take fewer bytes than asked: with 10 to go and 6 taken, the next round sends the
    // last 4.
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void SyncFolderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // "logs/a.trc" gives "logs", "/a.trc" gives "/" and a bare "a.trc" gives ".".
  std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
  FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    ::fsync(dir.get());
}

DWORD CopyThenRemove(const std::string& from, const std::string& to) {
  FileDescriptor source(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!source.valid())
    return platform::Win32ErrorFromErrno(errno);
  // The old target goes first because O_EXCL below refuses an existing name, links included; a
  // missing target is no error.
  if (::unlink(to.c_str()) != 0 && errno != ENOENT)
    return platform::Win32ErrorFromErrno(errno);
  FileDescriptor target(
      ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!target.valid())
    return platform::Win32ErrorFromErrno(errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(source.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return platform::Win32ErrorFromErrno(errno);
    if (n == 0)
      break;
    if (!WriteAll(target.get(), buffer, static_cast<std::size_t>(n))) {
      return platform::Win32ErrorFromErrno(errno);
    }
  }
  // The copy must be on disk before the source goes, or a crash could lose both. A failure up to
  // here leaves the source in place.
  if (::fsync(target.get()) != 0)
    return platform::Win32ErrorFromErrno(errno);
  if (::unlink(from.c_str()) != 0)
    return platform::Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

}  // namespace

std::size_t AppendUtf16WithCrLf(const char* text, std::size_t size, std::u16string& out) {
  std::size_t counted = 0;
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII runs are the common case; they need no decoding.
    std::size_t run = i;
    while (run < size && static_cast<unsigned char>(text[run]) < 0x80)
      ++run;
    for (; i < run; ++i) {
      if (text[i] == '\n')
        out.push_back(u'\r');
      // "ab\n" pushes four units but counts three.
      out.push_back(static_cast<char16_t>(text[i]));
      ++counted;
    }
    if (i == size)
      break;
    std::size_t end = i;
    // Multibyte UTF-8 characters hold only bytes from 0x80 up, so ending the run at an ASCII byte
    // never splits one.
    while (end < size && static_cast<unsigned char>(text[end]) >= 0x80)
      ++end;
    std::u16string wide = platform::Utf8ToUtf16(std::string_view(text + i, end - i));
    out += wide;
    counted += wide.size();
    i = end;
  }
  return counted;
}

bool AppendUnits(const std::string& path, const std::u16string& units) {
  FileDescriptor fd = OpenRegularForWrite(path, O_APPEND);
  if (!fd.valid())
    return false;
  std::string bytes;
  bytes.reserve(units.size() * 2);
  // Low byte first whatever the host's byte order: U+20AC goes out as AC 20.
  for (char16_t u : units) {
    bytes.push_back(static_cast<char>(u & 0xFF));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return WriteAll(fd.get(), bytes.data(), bytes.size());
}

bool CreateWithByteOrderMark(const std::string& path) {
  FileDescriptor fd = OpenRegularForWrite(path, 0);
  if (!fd.valid())
    return false;
  // Truncated only after the checks above, so a link or a second name is never emptied.
  if (::ftruncate(fd.get(), 0) != 0)
    return false;
  static constexpr unsigned char kBom[] = {0xFF, 0xFE};
  return WriteAll(fd.get(), kBom, sizeof kBom);
}

bool EntryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

DWORD MoveReplacing(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0)
    return platform::Win32ErrorFromErrno(errno);
  if (!S_ISREG(st.st_mode))
    return ERROR_ACCESS_DENIED;
  if (::rename(from.c_str(), to.c_str()) == 0) {
    SyncFolderOf(to);
    return ERROR_SUCCESS;
  }
  if (errno != EXDEV)
    return platform::Win32ErrorFromErrno(errno);
  return CopyThenRemove(from, to);
}

}  // namespace vesktrace
