// The thread's last error and the errno to Win32 mapping.
#include <cerrno>

#include "platform/error.h"

namespace {
// Keeps one last-error code for each thread, starting at ERROR_SUCCESS, and turns errno values
// into Win32 codes. After a failed system call, SetLastErrorFromErrno maps errno, stores the
// result for the calling thread and returns it.
thread_local DWORD t_last_error = ERROR_SUCCESS;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

namespace platform {

// Several errno values share one code, such as EPIPE and ECONNRESET, so the mapping cannot be
// reversed. Values without a case become ERROR_GEN_FAILURE, not success.
DWORD Win32ErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return ERROR_SUCCESS;
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case EACCES:
    case EPERM:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case EBADF:
      return ERROR_INVALID_HANDLE;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EINVAL:
      return ERROR_INVALID_PARAMETER;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case EPIPE:
      return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case EBUSY:
      return ERROR_BUSY;
    case ETIMEDOUT:
      return ERROR_TIMEOUT;
    // EWOULDBLOCK has the same value on Linux, so this case covers it too.
    case EAGAIN:
      return ERROR_NO_DATA;
    case ECONNREFUSED:
      return ERROR_CONNECTION_REFUSED;
    case ENOTCONN:
      return ERROR_PIPE_NOT_CONNECTED;
    case ECONNRESET:
      return ERROR_BROKEN_PIPE;
    case ENOEXEC:
      return ERROR_BAD_EXE_FORMAT;
    case ENOSYS:
    case EOPNOTSUPP:
      return ERROR_NOT_SUPPORTED;
    case EIO:
      return ERROR_GEN_FAILURE;
    case ECHILD:
      return ERROR_WAIT_NO_CHILDREN;
    case ESRCH:
      return ERROR_INVALID_PARAMETER;
    case EFAULT:
      return ERROR_NOACCESS;
    case EINTR:
      return ERROR_OPERATION_ABORTED;
    case EMSGSIZE:
      return ERROR_MORE_DATA;
    case EDEADLK:
      return ERROR_LOCK_VIOLATION;
    case ESPIPE:
      return ERROR_SEEK;
    default:
      return ERROR_GEN_FAILURE;
  }
}

// Reads errno at once; another library call between the failure and this one could change it.
DWORD SetLastErrorFromErrno() { return SetLastErrorFromErrno(errno); }

DWORD SetLastErrorFromErrno(int err) {
  DWORD code = Win32ErrorFromErrno(err);
  SetLastError(code);
  return code;
}

}  // namespace platform
