// ReadFile, WriteFile and FlushFileBuffers on stream handles, and plain files for CreateFile.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

#include "platform/host_path.h"
#include "platform/pipe.h"
#include "platform/stream.h"
#include "platform/text.h"

namespace platform {

// ---- plain files ----

FileObject::FileObject(int fd, bool readable, bool writable)
    : fd_(fd), readable_(readable), writable_(writable) {}

FileObject::~FileObject() {
  if (fd_ >= 0)
    ::close(fd_);
}

// Repeats short reads until the buffer is full or the file ends, so success with done below size
// means the end was reached. On an error, done still counts the bytes read before it.
DWORD FileObject::Read(void* buffer, DWORD size, DWORD& done) {
  done = 0;
  if (!readable_)
    return ERROR_ACCESS_DENIED;
  auto* out = static_cast<char*>(buffer);
  while (done < size) {
    ssize_t got = ::read(fd_, out + done, size - done);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return Win32ErrorFromErrno(errno);
    }
    if (got == 0)
      break;
    done += static_cast<DWORD>(got);
  }
  return ERROR_SUCCESS;
}

// Continues after a partial write from where it stopped. If the disk fills midway, done holds what
// was written before the error.
DWORD FileObject::Write(const void* data, DWORD size, DWORD& done) {
  done = 0;
  if (!writable_)
    return ERROR_ACCESS_DENIED;
  const auto* in = static_cast<const char*>(data);
  while (done < size) {
    ssize_t put = ::write(fd_, in + done, size - done);
    if (put < 0) {
      if (errno == EINTR)
        continue;
      return errno == ENOSPC ? ERROR_DISK_FULL : Win32ErrorFromErrno(errno);
    }
    done += static_cast<DWORD>(put);
  }
  return ERROR_SUCCESS;
}

DWORD FileObject::Flush() {
  if (!writable_)
    return ERROR_ACCESS_DENIED;
  return ::fsync(fd_) == 0 ? ERROR_SUCCESS : Win32ErrorFromErrno(errno);
}

// Leaves position untouched on failure.
DWORD FileObject::Seek(LONGLONG distance, DWORD whence, ULONGLONG& position) {
  int how = 0;
  switch (whence) {
    case FILE_BEGIN:
      how = SEEK_SET;
      break;
    case FILE_CURRENT:
      how = SEEK_CUR;
      break;
    case FILE_END:
      how = SEEK_END;
      break;
    default:
      return ERROR_INVALID_PARAMETER;
  }
  off_t result = ::lseek(fd_, static_cast<off_t>(distance), how);
  // The origin is valid by now, so EINVAL is taken to mean a target before the start of the file.
  if (result < 0)
    return errno == EINVAL ? ERROR_NEGATIVE_SEEK : Win32ErrorFromErrno(errno);
  position = static_cast<ULONGLONG>(result);
  return ERROR_SUCCESS;
}

DWORD FileObject::Size(ULONGLONG& size) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0)
    return Win32ErrorFromErrno(errno);
  size = static_cast<ULONGLONG>(st.st_size);
  return ERROR_SUCCESS;
}

// Cuts or extends the file to the current position, which itself stays put; an extended part reads
// as zeros.
DWORD FileObject::Truncate() {
  if (!writable_)
    return ERROR_ACCESS_DENIED;
  off_t here = ::lseek(fd_, 0, SEEK_CUR);
  if (here < 0 || ::ftruncate(fd_, here) != 0)
    return Win32ErrorFromErrno(errno);
  return ERROR_SUCCESS;
}

std::string HostFilePath(std::string_view path) {
  if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\")
    path.remove_prefix(4);
  return HostPath(path).string();
}

}  // namespace platform

namespace {

BOOL FailWith(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HANDLE FailHandle(DWORD error) {
  SetLastError(error);
  return INVALID_HANDLE_VALUE;
}

// Translates the Win32 access and disposition into open flags, then wraps the descriptor in a
// FileObject behind a handle. The last error is set on success too, because it tells callers
// whether the file was there before.
HANDLE OpenPlainFile(std::string_view name, DWORD access, DWORD disposition, DWORD flags) {
  bool readable = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
  bool writable = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
  int open_flags = O_CLOEXEC | O_NOCTTY;
  // With neither access asked for, the file is opened read-only, yet the FileObject gets both
  // flags false and refuses reads and writes.
  open_flags |= readable && writable ? O_RDWR : writable ? O_WRONLY : O_RDONLY;
  switch (disposition) {
    case CREATE_NEW:
      open_flags |= O_CREAT | O_EXCL;
      break;
    case CREATE_ALWAYS:
      open_flags |= O_CREAT | O_TRUNC;
      break;
    case OPEN_EXISTING:
      break;
    case OPEN_ALWAYS:
      open_flags |= O_CREAT;
      break;
    // O_TRUNC goes without O_CREAT, so a missing file is an error here and is not created.
    case TRUNCATE_EXISTING:
      if (!writable)
        return FailHandle(ERROR_INVALID_PARAMETER);
      open_flags |= O_TRUNC;
      break;
    default:
      return FailHandle(ERROR_INVALID_PARAMETER);
  }
  std::string path = platform::HostFilePath(name);
  struct stat before {};
  // Checked before the open, since open with O_CREAT does not tell whether it made the file.
  bool existed = ::stat(path.c_str(), &before) == 0;
  // Linux would let a folder be opened for reading, so it has to be turned away here.
  if (existed && S_ISDIR(before.st_mode))
    return FailHandle(ERROR_ACCESS_DENIED);
  if (existed && disposition == CREATE_NEW)
    return FailHandle(ERROR_FILE_EXISTS);
  int fd = ::open(path.c_str(), open_flags, 0666);
  if (fd < 0) {
    // Reached when another process creates the file between the stat and the open; O_EXCL catches
    // that case.
    if (errno == EEXIST)
      return FailHandle(ERROR_FILE_EXISTS);
    if (errno == EISDIR)
      return FailHandle(ERROR_ACCESS_DENIED);
    return FailHandle(platform::Win32ErrorFromErrno(errno));
  }
  // The name disappears at once, while the data stays usable through the descriptor until it is
  // closed.
  if ((flags & FILE_FLAG_DELETE_ON_CLOSE) != 0)
    ::unlink(path.c_str());
  // The FileObject owns fd from here and closes it in its destructor, so the failure path below
  // must not close it again.
  HANDLE handle =
      platform::InsertHandle(std::make_shared<platform::FileObject>(fd, readable, writable));
  if (handle == nullptr)
    return INVALID_HANDLE_VALUE;
  bool reports_existing = disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
  SetLastError(reports_existing && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

// Sets the last error itself, so callers just return their failure value. The shared pointer they
// hold keeps the object alive during the call, even if another thread closes the handle.
std::shared_ptr<platform::StreamObject> StreamOf(HANDLE handle) {
  std::shared_ptr<platform::StreamObject> stream =
      platform::LookupHandleAs<platform::StreamObject>(handle);
  if (!stream)
    SetLastError(ERROR_INVALID_HANDLE);
  return stream;
}

// Separates two failures: a handle that is no stream gives ERROR_INVALID_HANDLE, a stream that is
// not a plain file gives ERROR_INVALID_FUNCTION.
std::shared_ptr<platform::FileObject> FileOf(HANDLE handle) {
  std::shared_ptr<platform::StreamObject> stream = StreamOf(handle);
  if (!stream)
    return nullptr;
  auto file = std::dynamic_pointer_cast<platform::FileObject>(stream);
  if (!file)
    SetLastError(ERROR_INVALID_FUNCTION);
  return file;
}

}  // namespace

// Picks the kind of object from the start of the name. The order of the tests matters: the pipe
// prefix also begins with \\.\, and that in turn begins with \\, so the narrower form has to come
// first.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD /*share_mode*/,
                   LPSECURITY_ATTRIBUTES /*attributes*/, DWORD disposition, DWORD flags,
                   HANDLE /*template_file*/) {
  if (name == nullptr || *name == '\0')
    return FailHandle(ERROR_PATH_NOT_FOUND);
  if ((flags & FILE_FLAG_OVERLAPPED) != 0)
    return FailHandle(ERROR_NOT_SUPPORTED);
  std::string_view text(name);
  if (platform::pipe::IsPipePath(text)) {
    std::optional<std::string> pipe_name = platform::pipe::ParsePipePath(text);
    if (!pipe_name)
      return FailHandle(ERROR_INVALID_NAME);
    // A client can only open a pipe, not create one, so other dispositions are refused before any
    // connection is tried.
    if (disposition != OPEN_EXISTING)
      return FailHandle(ERROR_INVALID_PARAMETER);
    bool read = (access & (GENERIC_READ | GENERIC_ALL)) != 0;
    bool write = (access & (GENERIC_WRITE | GENERIC_ALL)) != 0;
    DWORD error = ERROR_SUCCESS;
    std::shared_ptr<platform::pipe::ClientPipe> pipe =
        platform::pipe::ClientPipe::Open(*pipe_name, read, write, error);
    if (!pipe)
      return FailHandle(error);
    HANDLE handle = platform::InsertHandle(std::move(pipe));
    if (handle == nullptr)
      return INVALID_HANDLE_VALUE;
    SetLastError(ERROR_SUCCESS);
    return handle;
  }
  // Other device names, such as \\.\COM1, are reported as not found.
  if (text.size() >= 4 && text.substr(0, 4) == "\\\\.\\")
    return FailHandle(ERROR_FILE_NOT_FOUND);
  if (text.size() >= 2 && text.substr(0, 2) == "\\\\" && text.substr(0, 4) != "\\\\?\\") {
    return FailHandle(ERROR_BAD_NETPATH);
  }
  return OpenPlainFile(text, access, disposition, flags);
}

// Converts the name to UTF-8 and leaves the remaining checks, including the one for an empty name,
// to CreateFileA.
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE template_file) {
  if (name == nullptr)
    return FailHandle(ERROR_PATH_NOT_FOUND);
  std::string narrow = platform::WideToUtf8(name);
  return CreateFileA(narrow.c_str(), access, share_mode, attributes, disposition, flags,
                     template_file);
}

// Overlapped calls are refused, so the count is the caller's sole way to learn the length and must
// be given. It is not reset when Read fails, so a failed call can still report bytes that were
// stored.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytes_read,
              LPOVERLAPPED overlapped) {
  if (overlapped != nullptr)
    return FailWith(ERROR_NOT_SUPPORTED);
  if (bytes_read == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER);
  *bytes_read = 0;
  if (buffer == nullptr && size > 0)
    return FailWith(ERROR_INVALID_PARAMETER);
  std::shared_ptr<platform::StreamObject> stream = StreamOf(handle);
  if (!stream)
    return FALSE;
  DWORD error = stream->Read(buffer, size, *bytes_read);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

// Same order of checks as ReadFile. After a failure the count can be above zero, and a caller that
// retries should resume from there.
BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD bytes_written,
               LPOVERLAPPED overlapped) {
  if (overlapped != nullptr)
    return FailWith(ERROR_NOT_SUPPORTED);
  if (bytes_written == nullptr)
    return FailWith(ERROR_INVALID_PARAMETER);
  *bytes_written = 0;
  if (data == nullptr && size > 0)
    return FailWith(ERROR_INVALID_PARAMETER);
  std::shared_ptr<platform::StreamObject> stream = StreamOf(handle);
  if (!stream)
    return FALSE;
  DWORD error = stream->Write(data, size, *bytes_written);
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

BOOL FlushFileBuffers(HANDLE handle) {
  std::shared_ptr<platform::StreamObject> stream = StreamOf(handle);
  if (!stream)
    return FALSE;
  DWORD error = stream->Flush();
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}

// Returns the low half of the new position and puts the high half in distance_high when that is
// given.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
  std::shared_ptr<platform::FileObject> object = FileOf(file);
  if (!object)
    return INVALID_SET_FILE_POINTER;
  LONGLONG move = distance;
  if (distance_high != nullptr) {
    // With a high part the low part counts as unsigned, so the sign comes from the high part
    // alone. Low -6 with high -1 moves by -6, but low -6 with high 0 moves forward by 4294967290.
    move =
        static_cast<LONGLONG>((static_cast<ULONGLONG>(static_cast<DWORD>(*distance_high)) << 32) |
                              static_cast<DWORD>(distance));
  }
  ULONGLONG position = 0;
  DWORD error = object->Seek(move, method, position);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_SET_FILE_POINTER;
  }
  if (distance_high != nullptr) {
    *distance_high = static_cast<LONG>(position >> 32);
  } else if (position > std::numeric_limits<DWORD>::max()) {
    // The position does not fit the result; Windows reports that as an invalid argument.
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_SET_FILE_POINTER;
  }
  // A valid position can equal INVALID_SET_FILE_POINTER; callers tell by the last error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(position);
}

// The size is split in two: a file of 4294967301 bytes returns 5 and stores 1 in size_high. A low
// half can equal INVALID_FILE_SIZE, so the last error is cleared on success to tell the two apart.
DWORD GetFileSize(HANDLE file, LPDWORD size_high) {
  std::shared_ptr<platform::FileObject> object = FileOf(file);
  if (!object)
    return INVALID_FILE_SIZE;
  ULONGLONG size = 0;
  DWORD error = object->Size(size);
  if (error != ERROR_SUCCESS) {
    SetLastError(error);
    return INVALID_FILE_SIZE;
  }
  if (size_high != nullptr)
    *size_high = static_cast<DWORD>(size >> 32);
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size);
}

// Works from the file pointer, so callers place it with SetFilePointer first.
BOOL SetEndOfFile(HANDLE file) {
  std::shared_ptr<platform::FileObject> object = FileOf(file);
  if (!object)
    return FALSE;
  DWORD error = object->Truncate();
  return error == ERROR_SUCCESS ? TRUE : FailWith(error);
}
