// Handles that carry bytes: the StreamObject interface that ReadFile, WriteFile and
// FlushFileBuffers dispatch on, and plain files opened with CreateFile. CreateFile on a
// "\\.\pipe\NAME" path opens the client end of a named pipe (platform/pipe.h).
#pragma once

#include <string_view>

#include "platform/access.h"
#include "platform/error.h"
#include "platform/handle.h"
#include "platform/types.h"

namespace platform {

// A kernel object that can be read and written. Each call returns a Win32 code; `done` receives
// the bytes moved even when the code is not ERROR_SUCCESS (a message read that reports
// ERROR_MORE_DATA has filled the buffer).
class StreamObject : public KernelObject {
 public:
  virtual DWORD Read(void* buffer, DWORD size, DWORD& done) = 0;
  virtual DWORD Write(const void* data, DWORD size, DWORD& done) = 0;
  virtual DWORD Flush() { return ERROR_SUCCESS; }
};

// A plain file opened with CreateFile.
class FileObject final : public StreamObject {
 public:
  FileObject(int fd, bool readable, bool writable);
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  DWORD Read(void* buffer, DWORD size, DWORD& done) override;
  DWORD Write(const void* data, DWORD size, DWORD& done) override;
  DWORD Flush() override;

  // `whence` is FILE_BEGIN, FILE_CURRENT or FILE_END; ERROR_NEGATIVE_SEEK before the start.
  DWORD Seek(LONGLONG distance, DWORD whence, ULONGLONG& position);
  DWORD Size(ULONGLONG& size) const;
  DWORD Truncate();  // the end of the file becomes the current position

  int descriptor() const { return fd_; }

 private:
  int fd_;
  bool readable_;
  bool writable_;
};

// A path as the system's code writes it (with '\' between folders) as a host path: the text as
// it is when such a file exists, else with every '\' taken for '/'. A "\\?\" prefix is dropped.
std::string HostFilePath(std::string_view path);

}  // namespace platform

// Asynchronous input and output is not offered: every entry point here that takes an
// OVERLAPPED refuses a non-null one with ERROR_NOT_SUPPORTED.
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x00000001;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x00000002;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x00000004;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x00000100;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000u;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000u;
inline constexpr DWORD FILE_FLAG_NO_BUFFERING = 0x20000000u;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000u;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000u;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFFu;

// Opens a plain file (O_CLOEXEC) or, for "\\.\pipe\NAME", the client end of a named pipe.
// Sharing modes, attributes, security attributes and the template are accepted and not applied.
// Files: CREATE_NEW gives ERROR_FILE_EXISTS for an existing file; CREATE_ALWAYS and OPEN_ALWAYS
// succeed with the last error ERROR_ALREADY_EXISTS when the file existed (0 otherwise);
// TRUNCATE_EXISTING needs GENERIC_WRITE; a folder gives ERROR_ACCESS_DENIED; other "\\.\"
// device names give ERROR_FILE_NOT_FOUND and other "\\server\" names ERROR_BAD_NETPATH.
// Pipes: ERROR_FILE_NOT_FOUND when no server has the pipe, ERROR_PIPE_BUSY when every instance
// is connected, ERROR_ACCESS_DENIED when the server refuses this user or the direction asked
// for. The client end starts in byte read mode, as on Windows. INVALID_HANDLE_VALUE on failure.
HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE template_file);
HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share_mode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD disposition, DWORD flags, HANDLE template_file);

// On any StreamObject handle; ERROR_INVALID_HANDLE for other handles. `bytes_read` and
// `bytes_written` are required. A pipe in message read mode gives one message per read; a
// message longer than the buffer gives its first part with FALSE and ERROR_MORE_DATA, and the
// rest on the next reads. A file read at its end succeeds with 0 bytes.
BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytes_read,
              LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE handle, LPCVOID data, DWORD size, LPDWORD bytes_written,
               LPOVERLAPPED overlapped);
// A file: its data reach the disk. A pipe: waits (bounded) until the peer has read everything
// written so far.
BOOL FlushFileBuffers(HANDLE handle);

// Files only (ERROR_INVALID_FUNCTION for a pipe). With `distance_high` the distance is the
// 64-bit value of both halves and the new position's high half comes back through it.
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
DWORD GetFileSize(HANDLE file, LPDWORD size_high);
BOOL SetEndOfFile(HANDLE file);

inline HANDLE CreateFile(LPCSTR name, DWORD access, DWORD share_mode,
                         LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                         HANDLE template_file) {
  return CreateFileA(name, access, share_mode, attributes, disposition, flags, template_file);
}
inline HANDLE CreateFile(LPCWSTR name, DWORD access, DWORD share_mode,
                         LPSECURITY_ATTRIBUTES attributes, DWORD disposition, DWORD flags,
                         HANDLE template_file) {
  return CreateFileW(name, access, share_mode, attributes, disposition, flags, template_file);
}
